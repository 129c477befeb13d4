// Requests the memory manager hands the miniport (GART locks and maps, reserved regions, recovery log, memory moves, probes, objects, waits): sent by the real sender on a booted machine, checked by what the receiver did.
#include <gtest/gtest.h>

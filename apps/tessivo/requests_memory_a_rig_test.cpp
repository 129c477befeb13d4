// Requests the memory manager hands the miniport (clocks, AGP and process mappings, kernel buffers, registers, processes): sent by the real sender on a booted machine, checked by what the receiver did.
#include <gtest/gtest.h>

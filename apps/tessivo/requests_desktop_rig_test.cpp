// Requests the drivers hand the miniport while the desktop is drawn (memory, pools, access ranges, clocks, options, registers, resets, sync block, shared values, colours, overlays, and the spanning driver's requests): sent by the real sender on a booted machine, checked by what the receiver did.
#include <gtest/gtest.h>

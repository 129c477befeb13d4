// Requests the display driver hands the miniport (timings, adapters, black box, messages, bus, capabilities, theater, rotation tracking, view flags): sent by the real sender on a booted machine, checked by what the receiver did.
#include <gtest/gtest.h>

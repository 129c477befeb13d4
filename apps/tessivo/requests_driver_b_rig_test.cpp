// Requests the display driver hands the miniport (gamma, children, events, objects, user pages, clock gating, host bridge, 3D defaults, power management, shared video memory): sent by the real sender on a booted machine, checked by what the receiver did.
#include <gtest/gtest.h>

// Requests the multimedia library and the configuration tool hand the miniport and the display layer: sent by the real sender on a booted machine, checked by what the receiver did.
#include <gtest/gtest.h>

// The component-video mode table: two variants of 25 modes on the 720x480, 1280x720 and 1920x1080
// rasters, each a CRTC timing and its mode. The controller object's mode set and the CRT library's CV
// object both read it.
#pragma once

#include "gco/gco.h"

struct CV_MODE_ENTRY {
  GCO_CRTC_TIMING Timing;
  DAL_MODE Mode;
};
constexpr ULONG CV_MODE_COUNT = 25;
extern const CV_MODE_ENTRY CV_MODE_TABLE[2][CV_MODE_COUNT];

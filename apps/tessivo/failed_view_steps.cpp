/*
 * Turns a width and height into a zero-initialised DEVMODEW and returns what the display's
 * change_mode answers.
 */
#include "failed_view_steps.h"

#include "gdi/host.h"

namespace tessivo_test {

bool ChangeMode(sim::gdi::DisplayDevice& display, ULONG width, ULONG height) {
  DEVMODEW m{};
  m.dmSize = sizeof m;
  m.dmSpecVersion = DM_SPECVERSION;
  // Members count only when flagged here, so each mode value set below has its bit.
  m.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  m.dmPelsWidth = width;
  m.dmPelsHeight = height;
  m.dmBitsPerPel = 32;
  m.dmDisplayFrequency = 60;
  return display.change_mode(m);
}

}  // namespace tessivo_test

// Display selection: which displays each view shows and on which controller, the checks a display type
// must pass to join a controller, and the object-map entries that record a selection.
#include <cstring>

#include "dal_set_mode.h"

namespace {

// Default-device order: CRT, second-DAC CRT, DFP, external DFP, LCD, component video, TV.
constexpr ULONG kDefaultOrder[] = {DAL_DISPLAY_CRT,     DAL_DISPLAY_CRT2NDDAC, DAL_DISPLAY_DFP, DAL_DISPLAY_DFPEXTTMDS,
                                   DAL_DISPLAY_LCD,     DAL_DISPLAY_CV,        DAL_DISPLAY_TV};
static_assert(sizeof kDefaultOrder / sizeof kDefaultOrder[0] == DAL_MAX_DISPLAYS);

// The index of the first registered display of the type, or DAL_MAX_DISPLAYS.
ULONG FirstOfType(DAL_INSTANCE* inst, ULONG type) {
  const ULONG bit = ulDALFirstDisplayOfType(inst, type);
  return bit ? static_cast<ULONG>(__builtin_ctz(bit)) : DAL_MAX_DISPLAYS;
}

}  // namespace

extern "C" {

ULONG ulDALDefaultDisplay(DAL_INSTANCE* inst) {
  if (!inst) return 0;
  if (bDALRule(inst, DALRULE_SETLCDASDEFAULTDEVICE) && FirstOfType(inst, DAL_DISPLAY_LCD) < DAL_MAX_DISPLAYS)
    return FirstOfType(inst, DAL_DISPLAY_LCD);
  if (bDALRule(inst, DALRULE_SETCVASDEFAULTDEVICE) && FirstOfType(inst, DAL_DISPLAY_CV) < DAL_MAX_DISPLAYS)
    return FirstOfType(inst, DAL_DISPLAY_CV);
  for (ULONG type : kDefaultOrder)
    if (FirstOfType(inst, type) < DAL_MAX_DISPLAYS) return FirstOfType(inst, type);
  return 0;
}

ULONG ulDALTypesToDisplayMask(DAL_INSTANCE* inst, ULONG types) {
  if (!inst) return 0;
  ULONG mask = 0;
  for (ULONG type : kDefaultOrder)
    if (types & type) mask |= ulDALFirstDisplayOfType(inst, type);
  return mask;
}

}  // extern "C"

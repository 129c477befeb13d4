// The frame shared by the display-object libraries: the entries the display layer calls through the
// miniport's display-entry list, family routing, and the walk over a library's list of display types.
#include <cstring>

#include "gdo/gdo.h"

namespace {

constexpr bool In(ULONG f, ULONG lo, ULONG hi) { return f >= lo && f <= hi; }

// Families whose analog and flat-panel outputs are programmed through registers.
constexpr bool RegisterFamily(ULONG f) {
  return In(f, 5, 8) || f == 22 || f == 23 || In(f, 25, 27) || In(f, 42, 49) || In(f, 51, 59);
}
constexpr bool CmdTableFamily(ULONG f) { return f == 60 || f == 61; }
constexpr bool LcdFamily(ULONG f) {
  return In(f, 5, 8) || f == 22 || f == 23 || f == 25 || f == 26 || In(f, 42, 49) || In(f, 51, 57) || f == 59;
}

bool Usable(PVOID state, const MP_ADAPTER_INFO* info, const GDO_INTERFACE* gdo) {
  return state && info && gdo && gdo->ulSize == GDO_INTERFACE_SIZE;
}

using PFN_INIT = BOOL (*)(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*);

BOOL Route(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo, PFN_INIT registers,
           PFN_INIT commands) {
  if (!Usable(state, info, gdo)) return FALSE;
  const ULONG f = info->ulChipFamily;
  if (f == 50) return TRUE;  // no object of this library on that family
  if (RegisterFamily(f)) return registers(miniport, state, info, gdo);
  if (CmdTableFamily(f)) return commands(miniport, state, info, gdo);
  return FALSE;
}

}  // namespace

LONG lGXOCreateNext(GXO_TYPE_LIST* list, PFN_GXO_BUILDER builder, PVOID miniport, PVOID state,
                    const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  if (!list || !list->pEntries || !builder) return -1;
  while (list->ulCursor < list->ulCount) {
    const ULONG i = list->ulCursor++;
    GXO_TYPE_ENTRY& e = list->pEntries[i];
    if (builder(miniport, state, info, gdo, e.ulType)) {
      e.ulStatus = GXO_TYPE_BUILT;
      return LONG(i);
    }
    e.ulStatus = GXO_TYPE_NOT_BUILT;
  }
  return -1;
}

void vGXORelease(PVOID) {}

void vGDOSetDpmsByBios(GXO_STATE_START* s, ULONG featureSet, ULONG displays, ULONG powerState) {
  if (!s) return;
  VIDEO_X86_BIOS_ARGUMENTS a{};
  if (featureSet & 0x4) {
    if (!(powerState & 0x80)) return;
    a.Eax = 0x4F10;
    a.Ebx = (powerState & 1) ? 0x0081 : 0x0481;
  } else {
    a.Eax = 0xA08E;
    // The mapping reads only the common part, which every object's state begins with.
    a.Ecx = powerState | ulGCOMapDisplaysForBios(reinterpret_cast<GCO_STATE*>(s), displays) << 8;
  }
  bMPCallVideoBios(s->pvMiniport, &a);
}

extern "C" {

BOOL bCRTEnable(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  return Route(miniport, state, info, gdo, bCRTInitObject, bCRTInitObjectCmd);
}

BOOL bDFPEnable(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  return Route(miniport, state, info, gdo, bDFPInitObject, bDFPInitObjectCmd);
}

BOOL bLCDEnable(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  if (!Usable(state, info, gdo)) return FALSE;
  const ULONG f = info->ulChipFamily;
  if (LcdFamily(f)) return bLCDBuildInterface(miniport, state, info, gdo);
  if (CmdTableFamily(f)) return bLCDBuildInterfaceCmd(miniport, state, info, gdo);
  return FALSE;
}

}  // extern "C"

// The controller operations the display layer calls for notices and questions: events, controller
// properties, the TMDS option and coherent-mode slots, the system-BIOS calls (display information,
// scratch state, displays on and off), and the command-table object's mode-set slots.
#include <algorithm>
#include <iterator>
#include <cstring>

#include "gco/gco.h"
#include "gco/gco_mode.h"
#include "gco/gco_rom.h"

namespace {

GCO_STATE* S(PVOID p) { return static_cast<GCO_STATE*>(p); }

constexpr ULONG kBiosFunctionInfo = 0xA08F, kBiosFunctionState = 0xA08B, kBiosFunctionOption = 0xA082,
                kBiosFunctionOnOff = 0xA084;

// A system-BIOS call with the registers zeroed first; TRUE when bits 8-15 of the returned Eax are 0.
bool CallBios(PVOID miniport, ULONG eax, ULONG ebx, ULONG ecx, VIDEO_X86_BIOS_ARGUMENTS* out = nullptr) {
  VIDEO_X86_BIOS_ARGUMENTS a{};
  a.Eax = eax, a.Ebx = ebx, a.Ecx = ecx;
  const BOOL called = bMPCallVideoBios(miniport, &a);
  if (out) *out = a;
  return called && !(a.Eax & 0xFF00);
}

// A BIOS display word decoded into the layer's bits: bit 0 LCD, 1 CRT, 2 TV, 3 DFP, 5 second CRT.
ULONG DecodeLegacy(ULONG w, bool extra) {
  ULONG out = 0;
  if (w & 0x1) out |= 0x2;
  if (w & 0x2) out |= 0x1;
  if (w & 0x4) out |= 0x4;
  if (w & 0x8) out |= 0x8;
  if (w & 0x20) out |= 0x10;
  if (extra) out |= 0x20;
  return out;
}

ULONG Bit(ULONG v, ULONG from, ULONG to) { return (v >> from & 1) << to; }

}  // namespace

void vGCOInitEventState(GCO_STATE* s) {
  s->ucRequester = 0;
  s->aulTmdsOptionDefault[0] = (s->ulRules1 & GCORULE_IntTMDSReduceBlankTiming) ? 1 : 0;
  s->aulTmdsOptionDefault[1] = (s->ulRules1 & GCORULE_ExtTMDSReduceBlankTiming) ? 1 : 0;
  ULONG v = 0;
  s->ulRomValue5 = bGCOReadRomValue5(&s->Start, &v) ? v : 0;
}

// ---- events ----

ULONG ulGCOSetEvent(PVOID state, ULONG c, ULONG event, ULONG value) {
  GCO_STATE* s = S(state);
  if (!s) return 0;
  const bool busyEvents = (s->ulRules1 & GCORULE_DisableHotKeyIfDDExclusiveMode) && GcoFeature(s, 1, 0x40);
  switch (event) {
    case 1:
      if (busyEvents) {
        s->ucRequester |= 0x1;
        vGCOSetBusyScratchBit(s, TRUE);
      }
      return 1;
    case 2:
      if (busyEvents) {
        s->ucRequester &= ~0x1;
        if (!s->ucRequester) vGCOSetBusyScratchBit(s, FALSE);
      }
      return 1;
    case 3: vGCOSetEventScratchBit(s, TRUE); return 1;
    case 4: vGCOSetEventScratchBit(s, FALSE); return 1;
    case 5: {
      const UCHAR current = s->ucCurrentLevel, requested = s->ucRequestedLevel;
      if (current == 0 || current == 1) return 1;
      s->ucRequestedLevel = 1;
      ulGCOSwitchPowerState(s, 1, bGCOPowerSwitchForce(s, current, 1));
      if (!value) s->ucCurrentLevel = current, s->ucRequestedLevel = requested;
      return 1;
    }
    case 6: {
      if (!bGCOValidController(s, c)) return 0;
      const ULONG old = s->aulSurfaceLayout[c];
      s->aulSurfaceLayout[c] = value;
      if (GcoFeature(s, 2, 0x2)) {
        if (value > 3) return 0;
        static constexpr ULONG kBits[4] = {0, 0x8000, 0x2000, 0xA000};
        vGCOField(s, c ? 202 : 138, 0xA000, kBits[value]);
      }
      // The FIFO is reprogrammed when the layout enters or leaves the group {2, 3}, the one question the
      // FIFO routines ask of it. For 0-3 that is a move between {0, 1} and {2, 3}; a value above 3 (taken
      // only without feature word 2 bit 0x2) belongs with {0, 1}, as the FIFO routines treat it: 3 -> 4
      // reprograms, 1 -> 4 does not.
      if (bGCOSurfaceLayout23(old) != bGCOSurfaceLayout23(value)) {
        const DAL_MODE& m = s->aCurrentMode[c];
        if (GcoFeature(s, 3, 0x100))
          vGCOSetDisplayRequestSize(s, c, ulGCOGetControllerBpp(s, c), m.ulWidth / 8);
        else if (m.ulWidth)
          vGCOProgramDisplayFifo(s, c, ulGCOGetPixelClock(s, c), &m, m.ulWidth / 8);
      }
      return 1;
    }
    // Events 7 and 11 come after the regulator lost its registers: the list runs again even when it is the
    // one run last.
    case 7:
      if (s->usDefaultList && s->bLegacyPowerTable) {
        ULONG list = s->usDefaultList;
        if (s->ulPerStateLists & 0x2) list = s->ausLevelList[std::clamp<ULONG>(s->ucCurrentLevel, 1, GCO_MAX_POWER_LEVELS)];
        s->usLastList = 0;
        if (list) ulGCORunRomRegisterList(s, list);
      }
      return 1;
    case 11: {
      const ULONG level = std::clamp<ULONG>(s->ucCurrentLevel, 1, GCO_MAX_POWER_LEVELS);
      s->ulPerStateLists = value ? s->ulPerStateLists | 0x2 : s->ulPerStateLists & ~0x2u;
      const ULONG list = value ? s->ausLevelList[level] : s->usDefaultList;
      s->usLastList = 0;
      if (list) ulGCORunRomRegisterList(s, list);
      return 1;
    }
    default: return 0;
  }
}

// ---- properties ----

ULONG ulGCOGetControllerProperty(PVOID state, ULONG c, ULONG type, PVOID recordArg) {
  GCO_STATE* s = S(state);
  if (!s) return 0;
  // The record of each property carries its size first; a record of another size is not filled.
  auto* value = static_cast<GCO_PROPERTY_VALUE*>(recordArg);
  auto exact = [&] { return value && value->ulSize == sizeof *value; };
  switch (type) {
    case GCO_PROPERTY_DISPLAY_TYPES:
      if (!exact()) return 0;
      if (GcoCmdRom(&s->Start)) {
        value->ulValue = ulGCOReadScratchDisplayBits(&s->Start);
      } else {
        const ULONG v = ulGCORead(s, 9);
        value->ulValue = Bit(v, 0, 1) | Bit(v, 1, 0) | (v & 0xC) | Bit(v, 5, 4) | Bit(v, 7, 5);
      }
      return 1;
    case GCO_PROPERTY_POWER_LEVEL: {
      auto* r = static_cast<GCO_PROPERTY_POWER*>(recordArg);
      if (!r || r->ulSize < sizeof *r) return 0;
      r->ulLevel = s->ulVoltageKind, r->ulLine = s->ulVoltageLine, r->ulAddress = s->ulVoltageAddress;
      r->ulFlag = s->ulVoltageFlag;
      return 1;
    }
    case GCO_PROPERTY_CONTROLLER_ON:
      if (!exact()) return 0;
      value->ulValue = bGCOValidController(s, c) ? bGCOIsControllerEnabled(s, c) : 0;
      return 1;
    case GCO_PROPERTY_SPECIAL_STATES:
      if (!exact()) return 0;
      value->ulValue = ulGCOGetScratchField(s);
      return 1;
    case GCO_PROPERTY_DDC_LINE:
      if (!value || value->ulSize < sizeof *value) return 0;
      value->ulValue = s->ulRomValue5;
      return 1;
    case GCO_PROPERTY_POWER_NOTICE:
      CallBios(s->Start.pvMiniport, kBiosFunctionInfo, 0x1400 | ulGCOGetScratchField(s), 0);
      return 1;
    case GCO_PROPERTY_PROFILE_NOTICE: CallBios(s->Start.pvMiniport, kBiosFunctionInfo, 0x9400, 0); return 1;
    default: return 0;
  }
}

// ---- TMDS options ----

ULONG vGCOGetTmdsOption(PVOID state, GCO_OPTION_RANGE* range, ULONG type) {
  GCO_STATE* s = S(state);
  if (!s || !range) return 0;
  *range = GCO_OPTION_RANGE{s->aulTmdsOptionDefault[type == GDO_DISPLAY_DFP ? 0 : 1], 0, 1, 1};
  return 1;
}

void vGCOSetTmdsOption(PVOID state, ULONG on, ULONG type) {
  GCO_STATE* s = S(state);
  if (!s) return;
  const ULONG bit = type == GDO_DISPLAY_DFP ? GCORULE_IntTMDSReduceBlankTiming : GCORULE_ExtTMDSReduceBlankTiming;
  s->ulRules1 = on ? s->ulRules1 | bit : s->ulRules1 & ~bit;
}

ULONG vGCOGetTmdsCoherentMode(PVOID state, GCO_OPTION_RANGE* range) {
  GCO_STATE* s = S(state);
  if (!s || !range) return 0;
  *range = GCO_OPTION_RANGE{s->aulCoherentMode[0], 0, 1, 1};
  return 1;
}

void vGCOSetTmdsCoherentMode(PVOID state, ULONG value) {
  GCO_STATE* s = S(state);
  if (!s) return;
  s->aulCoherentMode[0] = s->aulCoherentMode[1] = value;
  ulGCOSetRegisterBits(s, 169, 0x10000000, value != 0);
}

// ---- the ROM's GPIO routines ----
//
// The legacy video ROM names two GPIO routines: the power line of the panel in its LVDS information
// (panel table +40 register, +42 bit; the routine of type 1 drives it high, the register's neighbours
// set as its enables) and the flat panel's power-on GPIO sequence (the clock information table of
// revision 6 or above names at +23 a record whose second word is the sequence: three steps {mask, value,
// delay} on registers 102-104; the other routine, types 2, 4 and 8, runs it). A command-table ROM
// names neither.

namespace {

ULONG Le32(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
ULONG Le16(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }

ULONG PanelGpioRoutine(GCO_STATE* s) {
  const ULONG i = s->Panel.usGpioRegister;
  if (!s->bPanelValid || i < 1 || i + 1 >= GCO_REGISTER_COUNT) return 0;
  const ULONG bit = 1u << s->Panel.ucGpioBit;
  for (ULONG r : {i - 1, i + 1, i}) ulGCOSetRegisterBits(s, r, bit, TRUE);
  return 1;
}

ULONG FlatPanelGpioRoutine(GCO_STATE* s) {
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  const ULONG table = ulGCOLegacyHeaderWord(rom, 66);
  UCHAR t[25], record[6], q[31];
  if (!table || !bGCOReadRom(rom, table, t, sizeof t) || t[0] <= 5) return 0;
  const ULONG at = Le16(t + 23);
  if (!at || !bGCOReadRom(rom, at, record, sizeof record)) return 0;
  const ULONG on = Le16(record + 2);
  // Only a GPIO record (a register table's first byte is 2) that lies wholly within the image.
  if (!on || !bGCOReadRom(rom, on, q, sizeof q) || q[0] == 2) return 0;
  const ULONG common = Le32(q + 1) & Le32(q + 11) & Le32(q + 21);
  ulGCOSetRegisterBits(s, 102, ~common, TRUE);
  for (ULONG step = 0; step < 3; ++step) {
    const UCHAR* p = q + 1 + 10 * step;
    const ULONG mask = Le32(p), value = Le32(p + 4);
    vGCOWrite(s, 103, (ulGCORead(s, 103) & mask) | value);
    ulGCOSetRegisterBits(s, 104, ~mask, TRUE);
    vGCOStallMicroseconds(1000 * Le16(p + 8));
  }
  vGCOWrite(s, 102, ulGCORead(s, 102) & common);
  return 1;
}

}  // namespace

ULONG ulGCOSetGPIOState(PVOID state, ULONG flag, ULONG type) {
  GCO_STATE* s = S(state);
  if (!s || flag || GcoCmdRom(&s->Start)) return 0;
  const ULONG f = s->Start.AdapterInfo.ulChipFamily;
  if (type == 1) {
    if (f == 46 || f == 55) ulGCOSetRegisterBits(s, 4, 0x1000000, TRUE);
    return PanelGpioRoutine(s);
  }
  if (type == 2 || type == 4 || type == 8) return FlatPanelGpioRoutine(s);
  return 0;
}

// ---- the system BIOS ----

ULONG ulGCOGetSystemBiosInfo(PVOID state, ULONG displays, GCO_SYSTEM_BIOS_INFO* out) {
  GCO_STATE* s = S(state);
  if (!s || !out || !GcoFeature(s, 1, 0x40)) return 0;
  const ULONG m = ulGCOMapDisplaysForBios(s, displays) & 0xFF;
  VIDEO_X86_BIOS_ARGUMENTS a{};
  if (CallBios(s->Start.pvMiniport, kBiosFunctionInfo, m | 0x8900, 1, &a)) {
    out->ulBootDisplays = DecodeLegacy(a.Ebx, a.Ebx & 0x20);
    const ULONG second = (a.Ecx >> 8) & 0xFF;
    out->ulSecondDisplays = DecodeLegacy(second, a.Ecx & 0x8000);
    return 1;
  }
  for (ULONG ebx : {m | 0x8800u, m | 0x0800u}) {
    if (CallBios(s->Start.pvMiniport, kBiosFunctionInfo, ebx, 1, &a)) {
      out->ulBootDisplays = DecodeLegacy(a.Ebx, a.Ebx & 0x20);
      return 1;
    }
  }
  return 0;
}

ULONG ulGCOGetSystemBiosInfoCmd(PVOID state, ULONG displays, GCO_SYSTEM_BIOS_INFO* out) {
  auto* st = GxoStart(state);
  if (!st || !out || !bGCOSystemBiosCalls(st)) return 0;
  const ULONG ecx = (displays & 0x1F) | Bit(displays, 5, 7) | Bit(displays, 6, 8);
  VIDEO_X86_BIOS_ARGUMENTS a{};
  if (!CallBios(st->pvMiniport, kBiosFunctionInfo, 0x8900, ecx, &a)) return 0;
  const ULONG b = a.Ebx;
  out->ulBootDisplays = Bit(b, 0, 0) | Bit(b, 1, 1) | Bit(b, 2, 2) | Bit(b, 3, 3) | Bit(b, 4, 4) | Bit(b, 7, 5) | Bit(b, 8, 6);
  return 1;
}

void vGCOUpdateBiosState(PVOID state, const GCO_DRIVEN_TYPES* driven, ULONG count, ULONG scratchFlags, ULONG flags) {
  GCO_STATE* s = S(state);
  if (!s || !GcoFeature(s, 1, 0x10) || (count && !driven)) return;
  const ULONG* words = count ? driven->aulTypes : nullptr;
  struct Map {
    ULONG dal, low, high;
  };
  static constexpr Map kMap[] = {{GDO_DISPLAY_LCD, 0x1, 0x1000000},  {GDO_DISPLAY_CRT, 0x2, 0x2000000},
                                 {GDO_DISPLAY_TV, 0x4, 0x4000000},   {GDO_DISPLAY_DFP, 0x8, 0x8000000},
                                 {GDO_DISPLAY_CRT2, 0x20, 0x20000000}, {GDO_DISPLAY_CV, 0x40, 0x40000000},
                                 {GDO_DISPLAY_DFPX, 0x80, 0x80000000}};
  ULONG set = 0, groups = 0;
  count = std::min<ULONG>(count, std::size(driven->aulTypes));
  for (ULONG c = 0; c < std::min<ULONG>(count, GCO_MAX_CONTROLLERS); ++c) {
    for (const Map& m : kMap) {
      if (!(words[c] & m.dal)) continue;
      set |= (c == 0 ? m.low : m.low << 8) | m.high;
      groups |= (c == 0 ? 0xFF : 0xFF00) | 0xFF000000;
    }
  }
  if (groups) vGCOWrite(s, 9, (ulGCORead(s, 9) & ~groups) | set);
  if (scratchFlags) {
    const ULONG f = scratchFlags;
    const ULONG v = (ulGCORead(s, 8) & ~0x1B0Bu) | Bit(f, 0, 1) | Bit(f, 3, 3) | Bit(f, 4, 9) | Bit(f, 5, 11) | Bit(f, 6, 12);
    vGCOWrite(s, 8, v);
  }
  if (!GcoFeature(s, 1, 0x40)) return;
  const ULONG d0 = count ? words[0] : 0;
  if (flags & 0x1) {
    const ULONG r8 = ulGCORead(s, 8);
    ULONG ecx = 0;
    for (ULONG c = 0; c < std::min<ULONG>(count, GCO_MAX_CONTROLLERS); ++c)
      ecx |= ((words[c] & GDO_DISPLAY_LCD) ? 1 : 0) | ((words[c] & GDO_DISPLAY_CRT) ? 2 : 0) |
             ((words[c] & GDO_DISPLAY_TV) ? 4 : 0) | ((words[c] & GDO_DISPLAY_DFP) ? 8 : 0);
    ecx |= ((r8 & 0x4) ? 0x100 : 0) | ((r8 & 0x2) ? 0x200 : 0) | ((r8 & 0x30) ? 0x400 : 0) | ((r8 & 0x8) ? 0x800 : 0);
    CallBios(s->Start.pvMiniport, kBiosFunctionState, 0x8000, ecx);
  }
  // Whether the panel has expansion on: the layer's display words carry only display types, so the
  // controller's expansion scratch bits (set by the mode set from its expansion flag) say it.
  if (d0 & (GDO_DISPLAY_LCD | GDO_DISPLAY_DFP | GDO_DISPLAY_DFPX)) {
    CallBios(s->Start.pvMiniport, kBiosFunctionState, 0x8100, bGCOGetExpansionScratch(s, 0) ? 1 : 0);
    CallBios(s->Start.pvMiniport, kBiosFunctionOption, 0x0307, bGCOGetAspectScratch(s) ? 1 : 0);
  }
}

void vGCOUpdateBiosStateCmdRom(PVOID state, const GCO_DRIVEN_TYPES* driven, ULONG count, ULONG scratchFlags,
                               ULONG flags) {
  GCO_STATE* s = S(state);
  if (!s || (count && !driven)) return;
  // The scratch update's flags are the connected display types (register 4, read back below as the
  // connected displays), as the legacy form keeps them in register 8; not the report flag.
  vGCOWriteBiosScratchState(&s->Start, count ? driven->aulTypes : nullptr,
                            std::min<ULONG>(count, std::size(driven->aulTypes)), scratchFlags);
  if (!GcoFeature(s, 1, 0x40) || !(flags & 0x1)) return;
  const ULONG r7 = ulGCORead(s, 7), r4 = ulGCORead(s, 4);
  const ULONG ecx = Bit(r7, 1, 1) | Bit(r7, 0, 0) | Bit(r7, 2, 2) | Bit(r7, 3, 3) | Bit(r7, 4, 4) | Bit(r7, 7, 7) |
                    Bit(r7, 8, 8);
  const ULONG edx = Bit(r4, 1, 0) | Bit(r4, 18, 1) | Bit(r4, 16, 3) | Bit(r4, 9, 4) | ((r4 & 0xC00) ? 4 : 0) |
                    Bit(r4, 17, 7) | Bit(r4, 12, 8);
  VIDEO_X86_BIOS_ARGUMENTS a{};
  a.Eax = kBiosFunctionState, a.Ebx = 0x8000, a.Ecx = ecx, a.Edx = edx;
  bMPCallVideoBios(s->Start.pvMiniport, &a);
  if (ecx & 0x4) CallBios(s->Start.pvMiniport, kBiosFunctionState, 0x8200, ulGCORead(s, 6) & 0xF);
  const bool panel = ((ecx & 0x2) && !(r7 & 0x20000)) || ((ecx & 0x8) && !(r7 & 0x80000)) ||
                     ((ecx & 0x80) && !(r7 & 0x800000));
  // Expansion asked for on controller 0: its expansion scratch bits, as in the legacy form.
  if (panel) CallBios(s->Start.pvMiniport, kBiosFunctionState, 0x8100, (count && bGCOGetExpansionScratch(s, 0)) ? 1 : 0);
}

void vGCONotifyDisplaysOnOff(PVOID state, ULONG displays, ULONG on) {
  GCO_STATE* s = S(state);
  if (!s || !GcoFeature(s, 1, 0x40)) return;
  CallBios(s->Start.pvMiniport, kBiosFunctionOnOff, on ? 0x4500 : 0x0500, ulGCOMapDisplaysForBios(s, displays));
}

// ---- the command-table object's mode set ----

namespace {

GCO_CMD_STATE* C(PVOID p) { return static_cast<GCO_CMD_STATE*>(p); }
bool Skip(GCO_CMD_STATE* s) { return (s->Start.ulObjectFlags & (GXO_FLAG_TEST_ENVIRONMENT | GXO_FLAG_ADAPTER_BIT1)) != 0; }
bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const UCHAR*>(p);
  return std::all_of(b, b + n, [](UCHAR x) { return x == 0; });
}

// The set-pixel-clock routine: {pixel clock, reference divider, feedback divider}, post divider, fraction.
BOOL SetPixelClock(GCO_CMD_STATE* s, ULONG c, ULONG clock, const GCO_PLL_SETTING& pll) {
  const USHORT record[3] = {USHORT(clock), pll.usRefDiv, pll.usFbDiv};
  return bGCORunRomTable12(&s->Start, c, record, pll.ucPostDiv, pll.usFbFrac);
}

// Whether the controller already runs the PLL it keeps, as the ROM reports it. A kept record without
// dividers (none given: the ROM works them out from the clock) never matches.
bool PllIsCurrent(GCO_CMD_STATE* s, ULONG c) {
  const GCO_PLL_SETTING& want = s->aPll[c];
  GCO_PLL_SETTING now;
  if (!want.usRefDiv || !want.usFbDiv || !bGCORunRomTable36(&s->Start, c, &now)) return false;
  return now.usRefDiv == want.usRefDiv && now.usFbDiv == want.usFbDiv && now.usFbFrac == want.usFbFrac &&
         now.ucPostDiv == want.ucPostDiv;
}


// The timing's horizontal borders are characters; the ROM's overscan routine takes pixels.
ULONG HBorderPixels(USHORT characters) { return ULONG(characters) * 8; }

// The controller fetches the view's surface: its start, its pitch (in units of 8 bytes) and the mode's
// pixel format (bits 8-11 of the controller's general control).
void SetSurface(GCO_CMD_STATE* s, ULONG c, const DAL_MODE& mode, const GCO_CMD_SURFACE& surface) {
  ULONG format = 0;
  switch (mode.ulBitsPerPixel) {
    case 8: format = 2; break;
    case 15: format = 3; break;
    case 16: format = 4; break;
    case 24: format = 5; break;
    case 32: format = 6; break;
    default: return;  // a depth the controller cannot fetch: the surface is left alone
  }
  PVOID regs = GcoRegisters(&s->Start);
  const ULONG general = c ? 254 : 20, base = c ? 201 : 137, pitch = c ? 203 : 139;
  vGCOWriteRegister(regs, base, surface.ulStart & 0x0FFFFFFFu);
  vGCOWriteRegister(regs, pitch, (ulGCOReadRegister(regs, pitch) & ~0x7FFu) | ((surface.ulPitchBytes / 8) & 0x7FF));
  vGCOWriteRegister(regs, general, (ulGCOReadRegister(regs, general) & ~0xF00u) | format << 8);
}


}  // namespace

void vGCOSetCmdTableCentring(GCO_CMD_STATE* s, ULONG c, const DAL_MODE* mode, const DAL_MODE* size) {
  if (!s || c >= GCO_MAX_CONTROLLERS || !mode || !size) return;
  const GCO_CRTC_TIMING& t = s->aTiming[c];
  const ULONG W = t.usHDisplay, H = t.usVDisplay;
  vGCOSetExpansionScratch(s, c, FALSE);
  ULONG d = 1, e = 1;
  const DAL_MODE* centred = size;
  if (mode->ulWidth == size->ulWidth && mode->ulHeight == size->ulHeight) {
    if ((t.usFlags & 0x1) && mode->ulWidth == W && mode->ulHeight * 2 == H) {
      e = 2;
    } else if (!(s->Start.ulOptionBits & 0x4) && mode->ulWidth && mode->ulHeight) {
      d = e = std::max<ULONG>(std::min(W / mode->ulWidth, H / mode->ulHeight), 1);
    }
    centred = mode;
  }
  const ULONG w = std::min<ULONG>(d * centred->ulWidth, W), h = std::min<ULONG>(e * centred->ulHeight, H);
  const ULONG top = (H - h) >> 1, bottom = H - h - top, left = (W - w) >> 1, right = W - w - left;
  const GCO_OVERSCAN overscan{HBorderPixels(t.usLeftBorder) + left, HBorderPixels(t.usRightBorder) + right,
                              t.usTopBorder + top, t.usBottomBorder + bottom};
  bGCORunRomTable40(&s->Start, c, &overscan);
}

ULONG ulGCOSetModeCmdTable(PVOID state, DAL_MODE* mode, ULONG c, ULONG displays, PVOID displayRecord,
                           const GCO_PLL_SETTING* pll, GCO_CMD_SURFACE* surface) {
  GCO_CMD_STATE* s = C(state);
  if (!s || c >= s->ulControllerCount || c >= GCO_MAX_CONTROLLERS) return FALSE;
  if (!(displays & 0x7F)) {
    if (!Skip(s)) SetPixelClock(s, c, 0, s->aPll[c]);
    bGCORomEnableCrtc(&s->Start, c, 0);
    s->aPll[c] = {}, s->aMode[c] = {}, s->aTiming[c] = {};
    s->aulControllerFlags[c] &= ~0x8u;
    s->aulDisplayWord[c] = 0;
    s->aulControllerWord[c] = 8;
    return 1;
  }
  // No display record: refused before any hardware is touched (the layer attaches one and retries). The
  // record is the layer's 52-byte display programming entry; its timing follows the display's words.
  if (!displayRecord || !mode) return FALSE;
  GCO_CRTC_TIMING t = static_cast<const GCO_DISPLAY_ENTRY*>(displayRecord)->Timing;
  // Every display asked for must be one the ROM lists.
  static constexpr ULONG kBits[] = {GDO_DISPLAY_CRT, GDO_DISPLAY_LCD, GDO_DISPLAY_TV, GDO_DISPLAY_DFP,
                                    GDO_DISPLAY_CRT2, GDO_DISPLAY_DFPX, GDO_DISPLAY_CV};
  for (ULONG b : kBits)
    if ((displays & b) && !ulGCOGetRomDeviceEntry(GcoRom(&s->Start), b)) return FALSE;
  // A record that carries no timing (not complete) or an insane one is refused.
  if (!bGCOIsTimingComplete(&t) || !bGCOIsTimingSane(&t)) return FALSE;
  if (t.usFlags & 0x10) {
    t.usFlags &= ~0x10;
    const GCO_TIMING_ENTRY* row = nullptr;
    if (bGCOFindMode(mode, &row))
      t.usFlags = USHORT((t.usFlags & ~0xC) | (row->Timing.usFlags & 0xC));
    else
      t.usFlags |= 0xC;
  }
  vGCOSetModeChangeBit(s, TRUE);
  if (!Skip(s)) {
    if (pll && !AllZero(pll, sizeof *pll)) s->aPll[c] = *pll;
    if (!PllIsCurrent(s, c)) SetPixelClock(s, c, t.usPixelClock, s->aPll[c]);
  }
  bGCORomSetCrtcTiming(&s->Start, c, &t);
  s->aTiming[c] = t;
  const GCO_OVERSCAN borders{HBorderPixels(t.usLeftBorder), HBorderPixels(t.usRightBorder), t.usTopBorder,
                             t.usBottomBorder};
  bGCORunRomTable40(&s->Start, c, &borders);
  vGCOSetCmdTableCentring(s, c, mode, mode);
  for (ULONG b : kBits)
    if (displays & b) bGCORomSelectCrtcSource(&s->Start, c, b);
  s->aulDisplayWord[c] = displays;
  bGCORomEnableCrtc(&s->Start, c, 1);
  if (surface && surface->ulPitchBytes) SetSurface(s, c, *mode, *surface);
  s->aMode[c] = *mode;
  return 1;
}

void vGCOPreModeChangeCmd(PVOID state, DAL_MODE*, ULONG) {
  if (GCO_CMD_STATE* s = C(state)) vGCOSetModeChangeBit(s, TRUE);
}

void vGCOPostModeChangeCmd(PVOID state, PVOID, ULONG) {
  GCO_CMD_STATE* s = C(state);
  if (!s) return;
  vGCOSetModeChangeBit(s, FALSE);
  CallBios(s->Start.pvMiniport, kBiosFunctionInfo, 0x8300, 0);
}

// The command-table object answers the timing its mode set stored (the answers as the register-programmed
// object gives them).
ULONG ulGCOServiceRequestCmd(PVOID state, DAL_SERVICE_REQUEST* r) {
  GCO_CMD_STATE* s = C(state);
  if (!s || !r || r->ulSubType != 4) return DAL_SERVICE_NOT_SUPPORTED;
  if (r->ulController >= s->ulControllerCount || r->ulController >= GCO_MAX_CONTROLLERS) return DAL_SERVICE_FAILED;
  std::memcpy(&r->ulFlags, &s->aTiming[r->ulController], sizeof(GCO_CRTC_TIMING));
  return 0;
}

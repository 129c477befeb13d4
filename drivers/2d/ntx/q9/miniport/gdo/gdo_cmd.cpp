// The CRT, flat-panel and LCD objects of chips whose video ROM carries command tables: the outputs are
// switched by running the ROM's tables through the miniport, the layer answers the questions the
// register-programmed objects settle themselves (a type's availability, the adjustment groups, the
// panel's output format), and the monitor is found by the layer over DDC on the line of record word 17.
#include <cstring>

#include "gdo/gdo.h"

namespace {

// ROM command tables of the outputs.
constexpr ULONG kCrtDacSetup = 24, kCrt2DacSetup = 25, kCrtOutput = 68, kCrt2Output = 69;
constexpr ULONG kDfpEncoder = 30, kDfpOutput = 66;
constexpr ULONG kBlankRevisionByte = 7;  // the revision of table 34 (blanking)
// Questions to the layer (type DAL_SERVICE_OBJECT).
constexpr ULONG kAskType = 4, kAskAdjust = 1, kAskOutputFormat = 8;
constexpr ULONG kGroupPosition = 2, kGroupSize = 3, kGroupPicture = 7;
constexpr ULONG kOptionColourTemperature = 0x1000, kOptionDfpEmulatedEdid = 0x100, kOptionDfpxEmulatedEdid = 0x200;
constexpr ULONG kTestFlags = GXO_FLAG_TEST_ENVIRONMENT | GXO_FLAG_ADAPTER_BIT1;
constexpr ULONG kMaxClock = 40000;       // 400 MHz
constexpr ULONG kDualLinkClock = 16500;  // above this a panel needs both links

CRT_CMD_STATE* C(PVOID state) { return static_cast<CRT_CMD_STATE*>(state); }
DFP_CMD_STATE* D(PVOID state) { return static_cast<DFP_CMD_STATE*>(state); }
LCD_CMD_STATE* L(PVOID state) { return static_cast<LCD_CMD_STATE*>(state); }

// Runs a command table with `block` in a zeroed parameter area (the table may declare more bytes than
// the block has: it reads zeros). A failed run is not reported: the output goes on as if it had run.
void RunTable(const GXO_STATE_START* s, const void* block, ULONG length, ULONG table) {
  UCHAR area[256] = {};
  if (length > sizeof area) return;
  std::memcpy(area, block, length);
  (void)ulMPExecuteRomTable(s->pvMiniport, area, table);
}

// The layer's answer to a question about a display type, or about the output format of a controller:
// the controller object's request routine with the objects' own request type.
BOOL AskLayer(PFN_DAL_OBJECT_SERVICE service, PVOID owner, ULONG subtype, ULONG controller, ULONG value) {
  return ulGCOCallDalServiceEx(service, owner, controller, value, subtype, DAL_SERVICE_OBJECT) ? TRUE : FALSE;
}

// A question about an adjustment group, which travels in the request's last field.
BOOL Ask(PFN_DAL_OBJECT_SERVICE service, PVOID owner, ULONG subtype, ULONG controller, ULONG value, ULONG last) {
  if (!service) return FALSE;
  DAL_SERVICE_REQUEST r{};
  r.ulSize = DAL_SERVICE_REQUEST_SIZE;
  r.ulValue = value;
  r.ulType = DAL_SERVICE_OBJECT;
  r.ulSubType = subtype;
  r.ulController = controller;
  r.ulResult = last;
  return service(owner, &r) == DAL_SERVICE_DONE ? TRUE : FALSE;
}

// The common start, with the marker of a command-table ROM.
void InitObject(PVOID state, PVOID miniport, const MP_ADAPTER_INFO* info) {
  vGXOInitDisplayObject(state, miniport, info);
  if (bGCOIsCmdTableRom(info)) GxoStart(state)->ulOptionBits |= GXO_OPTION_CMD_TABLE_ROM;
}

// Resets the record for a new attempt, keeping what the layer wrote (size, owner, service).
void ResetRecord(GDO_INTERFACE* gdo) {
  const ULONG size = gdo->ulSize;
  PVOID owner = gdo->pvOwner;
  PFN_DAL_OBJECT_SERVICE service = gdo->pfnService;
  std::memset(gdo, 0, sizeof(*gdo));
  gdo->ulSize = size, gdo->pvOwner = owner, gdo->pfnService = service;
}

// The ROM must carry command tables and, for a typed object, a device entry of the type; the family
// must have a command-table row.
bool RomServes(const GXO_STATE_START* s, ULONG type) {
  if (!GcoCmdRom(s) || !pGCOFindCmdTableFamily(s->AdapterInfo.ulChipFamily)) return false;
  return !type || ulGCOGetRomDeviceEntry(GcoRom(s), type);
}

BOOL ReturnTrue3(PVOID, DAL_MODE*, ULONG) { return TRUE; }
BOOL ulGXOReturnZero1(PVOID) { return FALSE; }
void NoOp2(PVOID, LONG) {}
void NoOpRange(PVOID, GXO_ADJUST_RANGE*, ULONG) {}
void NoOpPosition(PVOID, LONG, LONG) {}
void NoOpController(PVOID, ULONG) {}

void Fill(GXO_ADJUST_RANGE* r, LONG def, LONG lo, LONG hi, LONG step) {
  if (r) *r = {def, lo, hi, step};
}

// ---- CRT and CRT2 ----

// Whether the layer handles an adjustment group (position, size, picture) of this output.
BOOL bCRTCmdIsAdjustable(const CRT_CMD_STATE* s, ULONG group) {
  return Ask(s->pfnService, s->pvOwner, kAskAdjust, 0, s->ulDisplayType, group);
}

void vCRTRunDacTables(CRT_CMD_STATE* s, bool on) {
  const bool second = s->ulDisplayType == GDO_DISPLAY_CRT2;
  const ULONG setup = second ? kCrt2DacSetup : kCrtDacSetup, output = second ? kCrt2Output : kCrtOutput;
  const UCHAR setupOn[4] = {0, 0, 1, 1}, outputOn[4] = {1, 0, 0, 0}, off[4] = {};
  if (on) {
    RunTable(&s->Start, setupOn, sizeof setupOn, setup);
    RunTable(&s->Start, outputOn, sizeof outputOn, output);
  } else {
    RunTable(&s->Start, off, sizeof off, output);
    RunTable(&s->Start, off, sizeof off, setup);
  }
}

// The slots named for a result answer 1 once they ran (a table run that fails is not reported), 0
// for what they refuse.
ULONG ulCRTEnableOutputCmd(PVOID state, ULONG) {
  CRT_CMD_STATE* s = C(state);
  if (!s) return 0;
  vCRTRunDacTables(s, true);
  return 1;
}
ULONG ulCRTDisableOutputCmd(PVOID state, ULONG) {
  CRT_CMD_STATE* s = C(state);
  if (!s) return 0;
  vCRTRunDacTables(s, false);
  return 1;
}

// Blanking through command table 34 for the object's own controller: one routine for the CRT and the
// flat-panel objects, whose states agree up to the display type.
static_assert(offsetof(CRT_CMD_STATE, ulDisplayType) == offsetof(DFP_CMD_STATE, ulDisplayType));
void vGXOBlankCmd(PVOID state, ULONG, ULONG blank) {
  if (!state) return;
  const ULONG type = static_cast<const CRT_CMD_STATE*>(state)->ulDisplayType;
  if (type == GDO_DISPLAY_DFP || type == GDO_DISPLAY_DFPX) {
    if (DFP_CMD_STATE* s = D(state)) bGCOBlankByBios(&s->Start, s->ulController, blank);
  } else if (CRT_CMD_STATE* s = C(state)) {
    bGCOBlankByBios(&s->Start, s->ulController, blank);
  }
}

ULONG ulCRTSetModeCmd(PVOID state, DAL_MODE* mode, ULONG controller, PFN_GXO_TIMING_CALLBACK, PVOID) {
  CRT_CMD_STATE* s = C(state);
  if (!s || controller >= GCO_MAX_CONTROLLERS) return 0;
  s->ulController = controller;
  GCO_CRTC_TIMING t{};
  if (ulGCOCallDalService(s->pfnService, s->pvOwner, controller, s->ulDisplayType, &t)) s->Timing = t;
  if (mode) s->Mode = *mode;
  return 1;
}

BOOL bCRTIsModeSupportedExCmd(PVOID state, DAL_MODE* mode, GCO_CRTC_TIMING* timing, ULONG) {
  CRT_CMD_STATE* s = C(state);
  if (!s || !mode) return FALSE;
  return !timing || timing->usPixelClock <= s->ulMaxClock ? TRUE : FALSE;
}

// Without a test environment the layer finds the monitor over DDC.
BOOL bCRTDetectDisplayCmd(PVOID state) {
  const CRT_CMD_STATE* s = C(state);
  return s && (s->Start.ulObjectFlags & kTestFlags) ? TRUE : FALSE;
}

ULONG ulCRTSetDpmsStateCmd(PVOID state, ULONG power) {
  CRT_CMD_STATE* s = C(state);
  if (!s || power < 1 || power > 4) return 0;
  vCRTRunDacTables(s, power == 1);
  return 1;
}

BOOL bCRTEnableSiblingCmd(PVOID miniport, PVOID state, PVOID previous, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo);

ULONG ulCRTGetConnectorInfoCmd(PVOID state, GDO_CONNECTOR_INFO* info) {
  const CRT_CMD_STATE* s = C(state);
  if (!s || !info) return 0;
  *info = GDO_CONNECTOR_INFO{};
  info->ulConnector = GDO_CONNECTOR_CRT;
  info->ulConnectorKind = s->ulConnectorKind;
  return 1;
}

void vCRTGetCSyncRangeCmd(PVOID, GXO_ADJUST_RANGE* r, ULONG) { Fill(r, 0, 0, 1, 1); }
void vCRTGetHSyncRangeCmd(PVOID, GXO_ADJUST_RANGE* r, ULONG) { Fill(r, 0, 0, 1, 1); }
void vCRTGetVSyncRangeCmd(PVOID, GXO_ADJUST_RANGE* r, ULONG) { Fill(r, 0, 0, 1, 1); }
void vCRTGetSizeRangeCmd(PVOID, GXO_ADJUST_RANGE* r, ULONG) {
  if (r) r[0] = {0, -10, 10, 1}, r[1] = {0, -5, 5, 1};
}
void vCRTSetSizeCmd(PVOID, LONG, LONG) {}
void vGXOGetOutputFormatRangeCmd(PVOID, GXO_ADJUST_RANGE* r, ULONG) { Fill(r, 0, 0, 0, 1); }
void vCRTGetBrightnessRangeCmd(PVOID, GXO_ADJUST_RANGE* r, ULONG) { Fill(r, 0, -100, 100, 1); }
void vCRTGetAdjustment22RangeCmd(PVOID, GXO_ADJUST_RANGE* r, ULONG) { Fill(r, 0, -45, 45, 1); }
void vCRTGetColorTemperatureRangeCmd(PVOID, GXO_ADJUST_RANGE* r, ULONG) { Fill(r, 6500, 1000, 10000, 100); }
ULONG ulReserved420(PVOID, ULONG, DAL_TIMING_OPTIONS*, ULONG) { return 0; }
ULONG ulSetTimingAdjustment(PVOID, ULONG, PULONG, PULONG, ULONG) { return 0; }
ULONG ulReserved428(PVOID, ULONG, PVOID, ULONG) { return TRUE; }

BOOL bCRTCreateNextCmd(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  CRT_CMD_STATE* s = C(state);
  if (!s || !s->pList) return FALSE;
  const LONG built = lGXOCreateNext(s->pList, bCRTBuildInterfaceCmd, miniport, state, info, gdo);
  return built < 0 ? FALSE : TRUE;
}

BOOL bCRTEnableSiblingCmd(PVOID miniport, PVOID state, PVOID previous, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  CRT_CMD_STATE* s = C(state);
  const CRT_CMD_STATE* p = C(previous);
  if (!s || !p || !p->pList || !info || !gdo || gdo->ulSize != GDO_INTERFACE_SIZE) return FALSE;
  std::memset(s, 0, sizeof(*s));
  s->pList = p->pList;
  return bCRTCreateNextCmd(miniport, state, info, gdo);
}

// ---- flat panel ----

ULONG ulDFPEnableOutputCmd(PVOID state, ULONG) {
  const DFP_CMD_STATE* s = D(state);
  const UCHAR on[4] = {1, 0, 0, 0};
  if (!s || s->ulDisplayType != GDO_DISPLAY_DFP) return 0;
  RunTable(&s->Start, on, sizeof on, kDfpOutput);
  return 1;
}
ULONG ulDFPDisableOutputCmd(PVOID state, ULONG) {
  const DFP_CMD_STATE* s = D(state);
  const UCHAR off[4] = {};
  if (!s || s->ulDisplayType != GDO_DISPLAY_DFP) return 0;
  RunTable(&s->Start, off, sizeof off, kDfpOutput);
  return 1;
}

// The encoder is set up for the controller's timing: the clock, and whether it needs both links.
ULONG ulDFPSetModeCmd(PVOID state, DAL_MODE*, ULONG controller, PFN_GXO_TIMING_CALLBACK, PVOID) {
  DFP_CMD_STATE* s = D(state);
  if (!s || controller >= GCO_MAX_CONTROLLERS) return 0;
  s->ulController = controller;
  GCO_CRTC_TIMING t{};
  if (ulGCOCallDalService(s->pfnService, s->pvOwner, controller, s->ulDisplayType, &t)) s->Timing = t;
  if (s->ulDisplayType != GDO_DISPLAY_DFP) return 1;
  const USHORT clock = s->Timing.usPixelClock;
  const UCHAR flags = UCHAR((clock > kDualLinkClock ? 0x1 : 0) | (s->ulPanelFormat == 1 ? 0x2 : 0));
  const UCHAR block[4] = {UCHAR(clock), UCHAR(clock >> 8), flags, 1};
  RunTable(&s->Start, block, sizeof block, kDfpEncoder);
  return 1;
}

// A timing the encoder can send: one link up to 165 MHz, both links (command table 30's flag) up to
// twice that. Answering FALSE for every timing, as a constant slot would, leaves the panel no mode.
BOOL bDFPIsModeSupportedExCmd(PVOID state, DAL_MODE* mode, GCO_CRTC_TIMING* timing, ULONG) {
  if (!state || !mode) return FALSE;
  return !timing || timing->usPixelClock <= 2 * kDualLinkClock ? TRUE : FALSE;
}

BOOL ulDFPReadDdcBlockCmd(PVOID state, DAL_EDID* block) {
  const DFP_CMD_STATE* s = D(state);
  if (!s || !block) return FALSE;
  return ulDFPReadEmulatedEdid(
      s->Start.pvMiniport, s->ulDisplayType == GDO_DISPLAY_DFPX ? "DFPxOption_EmulatedEdid" : "DFPOption_EmulatedEdid",
      block);
}

// The panel format flag the identification gives (1: a 24-bit panel).
ULONG ulDFPInitializeDeviceCmd(PVOID state, DAL_EDID* block) {
  DFP_CMD_STATE* s = D(state);
  if (!s || !block) return 0;
  s->ulPanelFormat = ulDFPIsPanelFormat18(block);
  return s->ulPanelFormat;
}

ULONG ulDFPGetConnectorInfoCmd(PVOID state, GDO_CONNECTOR_INFO* info) {
  const DFP_CMD_STATE* s = D(state);
  if (!s || !info) return 0;
  *info = GDO_CONNECTOR_INFO{};
  info->ulConnector = GDO_CONNECTOR_DFP;
  info->ulConnectorKind = s->ulConnectorKind;
  return 1;
}

// The layer decides whether the controller can send the format; the object keeps it only when it can
// (1, else 0).
ULONG ulDFPSetOutputFormatCmd(PVOID state, LONG format) {
  DFP_CMD_STATE* s = D(state);
  if (!s || !AskLayer(s->pfnService, s->pvOwner, kAskOutputFormat, s->ulController, format == 2 ? 1 : 0)) return 0;
  s->ulOutputFormat = ULONG(format);
  return 1;
}

BOOL bDFPCreateNextCmd(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  DFP_CMD_STATE* s = D(state);
  if (!s || !s->pList) return FALSE;
  return lGXOCreateNext(s->pList, bDFPBuildInterfaceCmd, miniport, state, info, gdo) < 0 ? FALSE : TRUE;
}

BOOL bDFPEnableSiblingCmd(PVOID miniport, PVOID state, PVOID previous, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  DFP_CMD_STATE* s = D(state);
  const DFP_CMD_STATE* p = D(previous);
  if (!s || !p || !p->pList || !info || !gdo || gdo->ulSize != GDO_INTERFACE_SIZE) return FALSE;
  std::memset(s, 0, sizeof(*s));
  s->pList = p->pList;
  return bDFPCreateNextCmd(miniport, state, info, gdo);
}

// ---- LCD ----

void vLCDBlankCmd(PVOID state, ULONG controller, ULONG blank) {
  const LCD_CMD_STATE* s = L(state);
  if (s && controller < GCO_MAX_CONTROLLERS) bGCOBlankByBios(&s->Start, controller, blank);
}
void vLCDSetModeCmd(PVOID, DAL_MODE*, ULONG, PFN_GXO_TIMING_CALLBACK, PVOID) {}
ULONG ulLCDGetModeListCmd(PVOID, DAL_MODE*, ULONG) { return 0; }
BOOL bLCDGetModeTimingCmd(PVOID, DAL_MODE*, GCO_CRTC_TIMING*, ULONG, ULONG) { return FALSE; }
void vGXONoOp6(PVOID, DAL_MODE*, ULONG, PFN_GXO_TIMING_CALLBACK, PVOID, ULONG) {}

}  // namespace

BOOL bCRTBuildInterfaceCmd(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo, ULONG type) {
  CRT_CMD_STATE* s = C(state);
  if (!s || !info || !gdo) return FALSE;
  // Every attempt starts from a clean object and record.
  vGXOResetKeepingTypes(s);
  ResetRecord(gdo);

  InitObject(s, miniport, info);
  if (!RomServes(&s->Start, type) || (type != GDO_DISPLAY_CRT && type != GDO_DISPLAY_CRT2)) return FALSE;
  if (!AskLayer(gdo->pfnService, gdo->pvOwner, kAskType, 0, type)) return FALSE;
  gdo->ulVersion = GDO_VERSION;
  gdo->ulDisplayType = type;
  s->pvOwner = gdo->pvOwner, s->pfnService = gdo->pfnService, s->ulDisplayType = type;
  s->ulMaxClock = kMaxClock;
  if (type == GDO_DISPLAY_CRT) {
    gdo->pszName = "Q9 CRT";
  } else {
    // The second CRT shares the TV DAC: it excludes the TV and component video.
    gdo->pszName = "Q9 CRT2";
    gdo->ulDisplayFlags |= 0x4;
    gdo->ulExclusionMask = GDO_DISPLAY_TV | GDO_DISPLAY_CV;
  }
  gdo->ulOptionCaps |= 0x30;
  gdo->ulActiveAtStart = 0;

  gdo->Release = vGXORelease;
  gdo->Enable = bCRTEnable;
  // Both output slots always: the layer calls them without a capability bit.
  gdo->DisableOutput = GdoSlot<ulCRTDisableOutputCmd>::Call;
  gdo->EnableOutput = GdoSlot<ulCRTEnableOutputCmd>::Call;
  gdo->SetMode = GdoSlot<ulCRTSetModeCmd>::Call;
  gdo->IsModeSupported = ReturnTrue3;
  gdo->IsModeSupportedEx = bCRTIsModeSupportedExCmd, gdo->ulCapsB |= GDO_B_MODE_SUPPORTED_EX;
  gdo->DetectDisplay = bCRTDetectDisplayCmd;
  gdo->SetDpmsState = GdoSlot<ulCRTSetDpmsStateCmd>::Call, gdo->ulCapsA |= GDO_A_DPMS;
  gdo->EnableSibling = bCRTEnableSiblingCmd, gdo->ulCapsB |= GDO_B_SIBLING;
  gdo->GetConnectorInfo = ulCRTGetConnectorInfoCmd, gdo->ulCapsB |= GDO_B_CONNECTOR_INFO;
  if (s->Start.aucRomRevisions[kBlankRevisionByte]) gdo->Blank = vGXOBlankCmd, gdo->ulCapsA |= GDO_A_BLANK;
  gdo->GetCSyncRange = vCRTGetCSyncRangeCmd, gdo->SetCSync = NoOp2;
  gdo->GetHSyncRange = vCRTGetHSyncRangeCmd, gdo->SetHSync = NoOp2;
  gdo->GetVSyncRange = vCRTGetVSyncRangeCmd, gdo->SetVSync = NoOp2;
  gdo->ulCapsA |= 0x100000 | 0x40000 | 0x80000;
  gdo->GetOutputFormatRange = vGXOGetOutputFormatRangeCmd, gdo->SetOutputFormat = NoOp2;
  gdo->ulCapsA |= 0x8000 | 0x20000;
  gdo->Reserved420 = ulReserved420, gdo->SetTimingAdjustment = ulSetTimingAdjustment;
  gdo->Reserved428 = ulReserved428, gdo->ulCapsB |= GDO_B_TIMING_ADJUSTMENT;

  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  s->ulConnectorKind = ulGCOGetRomDeviceType(rom, type);
  s->ulConnectorId = ulGCOGetRomConnectorId(rom, type);
  gdo->ulDdcLine = ulGDORomDdcEngineLine(&s->Start, s->ulConnectorId);

  // The adjustment groups the layer handles for this output.
  if (bCRTCmdIsAdjustable(s, kGroupPosition)) {
    gdo->GetPositionRange = NoOpRange, gdo->SetPosition = NoOpPosition;
    gdo->ulCapsA |= 0x30;
  }
  if (bCRTCmdIsAdjustable(s, kGroupSize)) {
    gdo->GetSizeRange = vCRTGetSizeRangeCmd, gdo->SetSize = vCRTSetSizeCmd;
    gdo->ulCapsA |= 0xC0;
  }
  if (bCRTCmdIsAdjustable(s, kGroupPicture)) {
    gdo->GetBrightnessRange = vCRTGetBrightnessRangeCmd, gdo->SetBrightness = NoOp2;
    gdo->GetContrastRange = vCRTGetRangeDefault100, gdo->SetContrast = NoOp2;
    gdo->GetAdjustment22Range = vCRTGetAdjustment22RangeCmd, gdo->SetAdjustment22 = NoOp2;
    gdo->GetAdjustment23Range = vCRTGetRangeDefault100, gdo->SetAdjustment23 = NoOp2;
    gdo->ulCapsA |= 0x1 | 0x8 | 0x400000 | 0x800000;
    if (s->Start.ulOptionBits & kOptionColourTemperature) {
      gdo->GetColorTemperatureRange = vCRTGetColorTemperatureRangeCmd, gdo->SetColorTemperature = NoOp2;
      gdo->ulCapsA |= 0x1000000;
    }
  }
  return TRUE;
}

BOOL bCRTInitObjectCmd(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  CRT_CMD_STATE* s = C(state);
  if (!s) return FALSE;
  std::memset(s, 0, sizeof(*s));
  s->aEntries[0] = {sizeof(GXO_TYPE_ENTRY), GDO_DISPLAY_CRT, GXO_TYPE_NOT_TRIED, 0};
  s->aEntries[1] = {sizeof(GXO_TYPE_ENTRY), GDO_DISPLAY_CRT2, GXO_TYPE_NOT_TRIED, 0};
  s->aEntries[2] = {};  // an empty entry: builds nothing
  s->List = {3, 0, s->aEntries};
  s->pList = &s->List;
  return bCRTCreateNextCmd(miniport, state, info, gdo);
}

BOOL bDFPBuildInterfaceCmd(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo, ULONG type) {
  DFP_CMD_STATE* s = D(state);
  if (!s || !info || !gdo) return FALSE;
  vGXOResetKeepingTypes(s);
  ResetRecord(gdo);

  InitObject(s, miniport, info);
  // Only the internal panel is driven through the command tables. The builder does not wait for a ROM
  // table revision in byte 12 of the state: no table's revision is kept there, so such a wait would
  // leave these chips without a flat panel.
  if (type != GDO_DISPLAY_DFP || !RomServes(&s->Start, type)) return FALSE;
  s->pvOwner = gdo->pvOwner, s->pfnService = gdo->pfnService, s->ulDisplayType = type;
  gdo->ulVersion = GDO_VERSION;
  gdo->ulDisplayType = type;
  gdo->ulOptionCaps = 2;
  gdo->pszName = "Q9 DFP";
  gdo->ulDeviceWord = 0x10000000;
  gdo->ulCapsB |= GDO_B_SIBLING | GDO_B_MODE_SUPPORTED_EX;
  gdo->Release = vGXORelease;
  gdo->Enable = bDFPEnable;
  gdo->DisableOutput = GdoSlot<ulDFPDisableOutputCmd>::Call;
  gdo->EnableOutput = GdoSlot<ulDFPEnableOutputCmd>::Call;
  gdo->SetMode = GdoSlot<ulDFPSetModeCmd>::Call;
  gdo->IsModeSupported = ReturnTrue3;
  gdo->IsModeSupportedEx = bDFPIsModeSupportedExCmd;
  gdo->EnableSibling = bDFPEnableSiblingCmd;

  gdo->DetectDisplay = ulGXOReturnZero1;
  if (s->Start.aucRomRevisions[kBlankRevisionByte]) gdo->Blank = vGXOBlankCmd, gdo->ulCapsA |= GDO_A_BLANK;
  gdo->InitializeDevice = GdoSlot<ulDFPInitializeDeviceCmd>::Call, gdo->ulCapsB |= GDO_B_INITIALIZE_DEVICE;
  gdo->IsHotPluggable = ulGXOReturnZero1, gdo->ulCapsB |= GDO_B_HOT_PLUGGABLE;
  gdo->GetFrameModulation = NoOpRange, gdo->SetFrameModulation = NoOp2, gdo->ulCapsA |= 0x200000;
  gdo->GetConnectorInfo = ulDFPGetConnectorInfoCmd, gdo->ulCapsB |= GDO_B_CONNECTOR_INFO;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  s->ulConnectorKind = ulGCOGetRomDeviceType(rom, type);
  s->ulConnectorId = ulGCOGetRomConnectorId(rom, type);
  if (s->Start.ulOptionBits & (type == GDO_DISPLAY_DFP ? kOptionDfpEmulatedEdid : kOptionDfpxEmulatedEdid))
    gdo->ReadDdcBlock = ulDFPReadDdcBlockCmd, gdo->ulCapsA |= GDO_A_READ_DDC_BLOCK;
  else
    gdo->ulDdcLine = ulGDORomDdcEngineLine(&s->Start, s->ulConnectorId);

  if (!AskLayer(s->pfnService, s->pvOwner, kAskType, 0, type)) return FALSE;
  s->ulOutputFormat = 0;
  gdo->GetOutputFormatRange = vGXOGetOutputFormatRangeCmd;
  gdo->SetOutputFormat = GdoSlot<ulDFPSetOutputFormatCmd>::Call;
  gdo->ulCapsA |= 0x8000;
  return TRUE;
}

BOOL bDFPInitObjectCmd(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  DFP_CMD_STATE* s = D(state);
  if (!s) return FALSE;
  std::memset(s, 0, sizeof(*s));
  s->aEntries[0] = {sizeof(GXO_TYPE_ENTRY), GDO_DISPLAY_DFP, GXO_TYPE_NOT_TRIED, 0};
  s->aEntries[1] = {sizeof(GXO_TYPE_ENTRY), GDO_DISPLAY_DFPX, GXO_TYPE_NOT_TRIED, 0};
  s->List = {2, 0, s->aEntries};
  s->pList = &s->List;
  return bDFPCreateNextCmd(miniport, state, info, gdo);
}

BOOL bLCDBuildInterfaceCmd(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  LCD_CMD_STATE* s = L(state);
  if (!s || !info || !gdo) return FALSE;
  std::memset(s, 0, sizeof(*s));
  ResetRecord(gdo);
  InitObject(s, miniport, info);
  if (!RomServes(&s->Start, 0)) return FALSE;
  s->pvOwner = gdo->pvOwner;
  gdo->ulVersion = GDO_VERSION;
  gdo->ulDisplayType = GDO_DISPLAY_LCD;
  gdo->pszName = "Q9 LCD";
  gdo->Release = vGXORelease;
  gdo->Enable = bLCDEnable;
  if (s->Start.aucRomRevisions[kBlankRevisionByte]) gdo->Blank = vLCDBlankCmd, gdo->ulCapsA |= GDO_A_BLANK;
  gdo->SetDpmsState = NoOpController, gdo->ulCapsA |= GDO_A_DPMS;
  gdo->DisableOutput = NoOpController;
  gdo->EnableOutput = NoOpController;
  gdo->SetMode = vLCDSetModeCmd;
  gdo->IsModeSupported = ReturnTrue3;
  gdo->DetectDisplay = ulGXOReturnZero1;
  gdo->GetModeList = ulLCDGetModeListCmd;
  gdo->GetModeTiming = bLCDGetModeTimingCmd;
  gdo->ulCapsB |= GDO_B_MODE_LIST | GDO_B_MODE_TIMING;
  gdo->SetModeExtended = vGXONoOp6, gdo->ulCapsB |= GDO_B_SET_MODE_EXTENDED;
  gdo->ulDisplayFlags |= 0x2;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  s->ulConnectorKind = ulGCOGetRomDeviceType(rom, GDO_DISPLAY_LCD);
  s->ulConnectorId = ulGCOGetRomConnectorId(rom, GDO_DISPLAY_LCD);
  gdo->ulDdcLine = ulGDORomDdcEngineLine(&s->Start, s->ulConnectorId);
  return TRUE;
}

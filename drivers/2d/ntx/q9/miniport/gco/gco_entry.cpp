// The controller object's entry and its two builders. The slots come from two filler tables, one per
// builder: a slot the builder's table gives no filler stays empty, and a capability bit is set only with
// the slots it announces.
#include <cstring>
#include <type_traits>

#include "gco/gco.h"

namespace {

// Both builders write this same number into ulVersion, so a caller sees one interface version
// whichever of the two built the object.
constexpr ULONG kVersion = GCO_INTERFACE_VERSION;

// The do-nothing fillers of the slot tables: each answers its slot's type with nothing, 0 or 1 (the
// number in a name counts the arguments of the routine it stands for).
template <class F, int V>
struct Answer;
// The partial specialisation takes the slot's function pointer type apart into its result R and
// arguments A, so one template yields a matching routine for whatever signature a slot has. A type
// that is not a plain function pointer finds only the undefined primary template and fails to
// compile.
template <class R, class... A, int V>
struct Answer<R (*)(A...), V> {
  // The arguments are unnamed because nothing reads them. For a void slot the if constexpr branch
  // is discarded, since R(V) would otherwise return a value from a void routine; for the others V
  // is converted to R, so a BOOL slot with V = 1 answers TRUE.
  static R Call(A...) {
    if constexpr (!std::is_void_v<R>) return R(V);
  }
};
// The template argument is the slot's own type, as in vGCONoOp3<decltype(I::PreModeChange)>, so a
// changed slot signature carries through without touching this line. The digit in the name is not
// checked against the signature.
template <class F>
constexpr F vGCONoOp3 = Answer<F, 0>::Call;
template <class F>
constexpr F vGXONoOp2 = Answer<F, 0>::Call;
template <class F>
constexpr F vGXONoOp3 = Answer<F, 0>::Call;
template <class F>
constexpr F vGXONoOp4 = Answer<F, 0>::Call;
template <class F>
constexpr F vGXONoOp5 = Answer<F, 0>::Call;
template <class F>
constexpr F ulGCOReturnZero4 = Answer<F, 0>::Call;
template <class F>
constexpr F ulGCOReturnZero6 = Answer<F, 0>::Call;
template <class F>
constexpr F ulGCOReturnZero7 = Answer<F, 0>::Call;
template <class F>
constexpr F ulGXOReturnZero3 = Answer<F, 0>::Call;
// These two answer 1 instead of 0, for slots whose do-nothing reply has to read as success.
template <class F>
constexpr F bGXOReturnTrue3 = Answer<F, 1>::Call;
template <class F>
constexpr F bGXOReturnTrue4 = Answer<F, 1>::Call;
using I = GCO_INTERFACE;

// ---- filler tables (a slot not named has no filler and stays empty) ----
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Register-programmed object.
constexpr GCO_INTERFACE MakeRegisterFillers() {
  // The value initialisation leaves each pointer null until it is assigned below. Slots::Offer
  // relies on that null to recognise a slot without a filler, so a line removed here also
  // withdraws the capability bit of any group that contains the slot.
  GCO_INTERFACE g{};
  g.GetMemoryBandwidth = vGCOGetMemoryBandwidth;
  g.GetCurrentModeBandwidth = vGCOGetCurrentModeBandwidth;
  // Both extra-bandwidth slots get the same routine. They are offered as part of one group of
  // eight, so both need a filler for the bandwidth bit to be set.
  g.GetExtraBandwidth = ulGCOGetExtraBandwidth;
  g.GetExtraBandwidth2 = ulGCOGetExtraBandwidth;
  g.Release = vGCORelease;
  g.Enable = bGCOEnable;
  g.EnumModes = ulGCOEnumModes;
  g.GetCrtcLine = ulGCOGetCrtcLine;
  g.GetBiosDataTable = ulGCOGetBiosDataTable;
  g.GetBiosInfoTable = ulGCOGetBiosInfoTable;
  g.GetDisplayOffset = ulGCOGetDisplayOffset;
  g.IsModeInModeTable = bGCOIsModeInModeTable;
  g.SetAdjustmentTimings = ulGCOSetAdjustmentTimings;
  // The mode-change notices do nothing on this object but are still non-null, so a caller can call
  // them without a test. The command-table object fills the same two slots with working routines.
  g.PreModeChange = vGCONoOp3<decltype(I::PreModeChange)>;
  g.PostModeChange = vGCONoOp3<decltype(I::PostModeChange)>;
  g.SetDfpSize = vGCOSetDfpSize;
  g.SetMode = ulGCOSetMode;
  g.SetPaletteEntries = vGCOSetPaletteEntries;
  // A do-nothing filler still counts as a filler: with its hook set, SetDisplayOffset is installed
  // and announced although the call has no effect.
  g.SetDisplayOffset = vGCONoOp3<decltype(I::SetDisplayOffset)>;
  g.EnableOverlay = vGCOEnableOverlay;
  g.GetCrtcTimings = ulGCOGetCrtcTimings;
  g.GetControllerState = ulGCOGetControllerState;
  g.SetModeExtended = ulGCOSetModeExtended;
  g.IsDeviceMappingSupported = bGCOIsDeviceMappingSupported;
  g.AccessRegister = ulGCOAccessRegister;
  g.GetModeTiming = bGCOGetModeTiming;
  g.ValidateMode = bGCOValidateMode;
  g.ReprogramDisplayFifo = ulGCOReprogramDisplayFifo;
  g.GetClockInfo = vGCOGetClockInfo;
  g.SetClocks = ulGCOSetClocks;
  g.GetModeBandwidth = vGCOGetModeBandwidth;
  g.GetModePeakBandwidth = vGCOGetModePeakBandwidth;
  g.GetCurrentBandwidth = bGCOGetCurrentTiming;
  g.ServiceRequest = ulGCOServiceRequest;
  g.GetCenteredTiming = bGCOGetCenteredTiming;
  g.IsModeBandwidthAllowed = bGCOIsModeBandwidthAllowed;
  g.CalculateCvtTiming = ulGCOCalculateCvtTiming;
  g.CalculateGtfTiming = ulGCOCalculateGtfTiming;
  g.GetDefaultGamma = vGCOGetDefaultGamma;
  g.GetDefaultGamma16 = vGCOGetDefaultGamma16;
  g.GetTextCursorBlinkRange = vGCOGetTextCursorBlinkRange;
  g.GetOvBrightnessRange = vGCOGetOvBrightnessRange;
  g.SetGamma = vGCOSetGamma;
  g.SetGamma16 = vGCOSetGamma16;
  g.SetTextCursorBlink = vGCOSetTextCursorBlink;
  g.SetOvBrightness = vGCOSetOvBrightness;
  g.GetOvGammaRange = vGCOGetOvGammaRange;
  g.SetOvGamma = vGCOSetOvGamma;
  g.GetOvContrastRange = vGCOGetOvContrastRange;
  g.SetOvContrast = vGCOSetOvContrast;
  g.GetOvSaturationRange = vGCOGetOvSaturationRange;
  g.SetOvSaturation = vGCOSetOvSaturation;
  g.GetOvHueRange = vGCOGetOvHueRange;
  g.SetOvHue = vGCOSetOvHue;
  g.GetOvAlphaRange = vGCOGetOvAlphaRange;
  g.SetOvAlpha = vGCOSetOvAlpha;
  g.GetOvAlphaPerPixRange = vGCOGetOvAlphaPerPixRange;
  g.SetOvAlphaPerPix = vGCOSetOvAlphaPerPix;
  g.GetCrc = ulGCOGetCrc;
  g.AllocOverlay = ulGCOAllocOverlay;
  g.FreeOverlay = vGCOFreeOverlay;
  g.TestHarness = ulGCOTestHarness;
  g.GetCrtcWindow = ulGCOGetCrtcWindow;
  g.SetCrtcWindow = vGCOSetCrtcWindow;
  g.SetOffsetControl = vGCOSetOffsetControl;
  g.SetPrimarySurface = ulGCOSetPrimarySurface;
  g.GetPowerStates = ulGCOGetPowerStates;
  // The same routine serves both filler tables. No capability bit goes with this slot, so a caller
  // can tell its presence only from the pointer.
  g.EnableI2cEngine = bI2CEnable;
  g.SetEvent = ulGCOSetEvent;
  g.GetControllerProperty = ulGCOGetControllerProperty;
  g.GetTmdsOption = vGCOGetTmdsOption;
  g.SetTmdsOption = vGCOSetTmdsOption;
  g.GetTmdsCoherentMode = vGCOGetTmdsCoherentMode;
  g.SetTmdsCoherentMode = vGCOSetTmdsCoherentMode;
  g.GetSystemBiosInfo = ulGCOGetSystemBiosInfo;
  g.SetGPIOState = ulGCOSetGPIOState;
  g.UpdateBiosState = vGCOUpdateBiosState;
  g.NotifyDisplaysOnOff = vGCONotifyDisplaysOnOff;
  g.SetPowerState = ulGCOSetPowerState;
  g.GetPowerStateInfo = ulGCOGetPowerStateInfo;
  return g;
}
// The table is evaluated at compile time and has static lifetime, which Slots needs because it
// keeps only a reference to it.
constexpr GCO_INTERFACE kRegisterFillers = MakeRegisterFillers();

// Command-table object: its do-nothing slots, and its own readers.
constexpr GCO_INTERFACE kCommandFillers = {
    .Release = vGCORelease,
    .Enable = bGCOEnable,
    .EnumModes = ulGCOEnumModesCmd,
    .GetCrtcLine = vGXONoOp3<decltype(I::GetCrtcLine)>,
    .GetDefaultGamma16 = vGCOGetDefaultGamma16,
    .GetBiosDataTable = ulGCOGetBiosDataTableCmd,
    .GetBiosInfoTable = ulGCOGetBiosInfoTableCmd,
    .GetDisplayOffset = vGXONoOp3<decltype(I::GetDisplayOffset)>,
    .PreModeChange = vGCOPreModeChangeCmd,
    .PostModeChange = vGCOPostModeChangeCmd,
    .SetGamma16 = vGCOSetGamma16Cmd,
    .SetMode = ulGCOReturnZero6<decltype(I::SetMode)>,
    .SetPaletteEntries = vGCOSetPaletteEntriesCmd,
    .GetCrtcTimings = vGXONoOp3<decltype(I::GetCrtcTimings)>,
    .UpdateBiosState = vGXONoOp5<decltype(I::UpdateBiosState)>,
    .IsDeviceMappingSupported = bGCOIsDeviceMappingSupportedCmd,
    .GetCrc = ulGXOReturnZero3<decltype(I::GetCrc)>,
    .GetModeTiming = bGCOGetModeTimingCmd,
    .ValidateMode = ulGCOReturnZero4<decltype(I::ValidateMode)>,
    .SetOverlayFormat = ulGCOSetOverlayFormatCmd,
    .FreeOverlay = vGCOFreeOverlayCmd,
    .GetSystemBiosInfo = ulGCOGetSystemBiosInfoCmd,
    .SetGPIOState = vGXONoOp3<decltype(I::SetGPIOState)>,
    .GetClockInfo = vGXONoOp2<decltype(I::GetClockInfo)>,
    .SetEvent = bGXOReturnTrue4<decltype(I::SetEvent)>,
    .GetControllerProperty = vGXONoOp4<decltype(I::GetControllerProperty)>,
    .SetModeCmdTable = ulGCOSetModeCmdTable,
    .ServiceRequest = ulGCOServiceRequestCmd,
    .Reserved452 = ulGCOReturnZero7<decltype(I::Reserved452)>,
    .Reserved456 = vGXONoOp3<decltype(I::Reserved456)>,
    .Reserved460 = ulGCOReturnZero4<decltype(I::Reserved460)>,
    .Reserved464 = bGXOReturnTrue3<decltype(I::Reserved464)>,
    .Reserved468 = bGXOReturnTrue3<decltype(I::Reserved468)>,
    .EnableI2cEngine = bI2CEnable,
};
#pragma GCC diagnostic pop

// The family-5 variant of GetControllerState and the command-table ROM variants of UpdateBiosState
// and GetSystemBiosInfo.
constexpr decltype(GCO_INTERFACE::GetControllerState) kGetControllerStateSingle = ulGCOGetControllerStateSingle;
// This replaces the filler table's routine on a command-table ROM. It is typed by the slot, so a
// mismatch in signature is a compile error here and not at the place of use.
constexpr decltype(GCO_INTERFACE::UpdateBiosState) kUpdateBiosStateCmdRom = vGCOUpdateBiosStateCmdRom;
constexpr decltype(GCO_INTERFACE::GetSystemBiosInfo) kGetSystemBiosInfoCmdRom = ulGCOGetSystemBiosInfoCmd;

// Installs slots from a filler table and announces them: every slot must have its filler, else nothing
// is installed and the bit stays clear.
class Slots {
 public:
  // Neither argument is copied: g is the record being filled and fillers must outlive the Slots
  // object. The constructor installs nothing, so the record stays unchanged until the first Offer.
  Slots(GCO_INTERFACE* g, const GCO_INTERFACE& fillers) : g_(g), f_(fillers) {}

  // The slots arrive as a pack of member pointers, each naming the same field in two records: it
  // is read from the filler table f_ and written to the caller's record g_. The bit argument may
  // hold several bits, which are then set together for the whole group.
  template <class... M>
  bool Offer(ULONG* word, ULONG bit, bool condition, M GCO_INTERFACE::*... slots) {
    // All fillers are tested before the first one is copied, so a group is never half installed.
    // With the three power slots, one null filler would leave the other two uninstalled as well
    // and GCO_H_POWER_STATES clear.
    if (!condition || !((f_.*slots != nullptr) && ...)) return false;
    ((g_->*slots = f_.*slots), ...);
    // A null word is how slots without a capability bit are offered: the pointer is installed and
    // nothing is announced. With a word, the bit is ORed in, so repeating an offer changes
    // nothing.
    if (word) *word |= bit;
    // The result tells the caller that the group really went in. The bandwidth set-up and the
    // coherent mode default depend on it.
    return true;
  }
  // A slot with a filler other than the table's (a family variant).
  template <class F>
  bool OfferVariant(ULONG* word, ULONG bit, bool condition, F GCO_INTERFACE::*slot, F filler) {
    // The filler table is not consulted here; only the filler passed in has to be non-null. A
    // variant can thus be installed for a slot that the table leaves empty.
    if (!condition || !filler) return false;
    g_->*slot = filler;
    if (word) *word |= bit;
    return true;
  }

 private:
  GCO_INTERFACE* g_;
  const GCO_INTERFACE& f_;
};

// Both ends are included: In(f, 5, 8) accepts 5, 6, 7 and 8.
constexpr bool In(ULONG f, ULONG lo, ULONG hi) { return f >= lo && f <= hi; }

// The fallback applies only when the read fails. A value that is present but zero comes back as
// zero, so callers that test for nonzero treat it like an absent one when their fallback is 0. It
// reads through s->Start.pvMiniport, which must be set before the first call.
ULONG Dword(GCO_STATE* s, PCSTR name, ULONG fallback) {
  ULONG v = 0;
  return bGCOReadRegistryDwordIf(s->Start.pvMiniport, name, &v) ? v : fallback;
}

// Rule word 2: any nonzero present value sets its bit, zero clears it, absent takes the default.
ULONG ReadRules2(PVOID miniport) {
  // The word starts at zero, so clearing a bit matters only where an earlier row has set the same
  // one. In that case the row order decides: the later present value wins.
  ULONG word = 0;
  for (const GXO_HOOK_ROW& row : GCO_RULE_TABLE2) {
    ULONG v = 0;
    if (bGCOReadRegistryDwordIf(miniport, row.pszName, &v))
      word = v ? word | row.ulBit : word & ~row.ulBit;
    else if (row.ulDefault)
      word |= row.ulBit;
  }
  return word;
}

// Up to four pairs of a capability row's table that are not all zero.
void CopyPairs(GCO_PAIR_TABLE* out, const GCO_PAIR* pairs) {
  *out = {};
  // Zero pairs are skipped and the rest move up, so a pair's index in the result can differ from
  // its index in the row. For example (0,0), (5,7), (0,0), (9,0) gives ulCount 2 with (5,7) at 0
  // and (9,0) at 1. A pair with just one nonzero half is kept. The source must hold four pairs.
  for (ULONG i = 0; i < 4; ++i)
    if (pairs[i].ulLimit || pairs[i].ulValue) out->aPairs[out->ulCount++] = pairs[i];
}

// An absent value leaves the feature set read earlier in the builder standing, while a present one
// replaces it entirely, even when it is zero.
void SetFeatureSetFrom(GCO_STATE* s, PCSTR name) {
  ULONG v = 0;
  if (bGCOReadRegistryDwordIf(s->Start.pvMiniport, name, &v)) s->ulFeatureSet = v;
}

// The device id of family 8 whose third TMDS pair table gets a second value of 0xBC00.
constexpr ULONG kFamily8SpecialDevice = 0x5A48;
// The device id of families 46-59 without the power-state slots.
constexpr ULONG kNoPowerStatesDevice = 0x5C48;

// ---- the per-family additions of the register-programmed builder ----

// Whether the video ROM holds a power table the levels can be read from: the legacy table (header
// +104) or data table 14 of a command-table ROM.
bool PowerTableAvailable(GCO_STATE* s) {
  // The test is a trial read: the same kind of reader that would deliver the table is run into
  // local buffers, and only its success is used. Nothing is stored in the state, so the call can
  // be repeated freely.
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  if (GcoCmdRom(&s->Start)) {
    GCO_ROM_POWER_STATES t;
    return bGCOReadRomPowerTable(rom, &t) != FALSE;
  }
  // The entry buffer is sized for GCO_MAX_POWER_LEVELS entries, and that same count is passed to
  // the reader as its limit. Change the two together, or the reader may be told of room that is
  // not there.
  UCHAR h[GCO_POWER_HEADER_BYTES];
  UCHAR e[GCO_MAX_POWER_LEVELS * GCO_POWER_ENTRY_BYTES];
  return bGCOReadRomLegacyPowerTable(rom, h, e, GCO_MAX_POWER_LEVELS) != FALSE;
}

// Holds what the family additions need and applies them in Run. It is an aggregate filled by
// position in bGCOBuildInterface, so the order of the fields must match that braced list. It has
// to run after the hooks, rule words, ROM panel data and first bandwidth calculation, all of which
// its steps read or correct.
struct FamilyStep {
  GCO_STATE* s;
  GCO_INTERFACE* g;
  // This is the builder's own Slots object, so the additions draw on the register filler table and
  // land in the same record as g.
  Slots& slots;
  ULONG family, revision;
  bool rowThirdPairs;  // the row's third TMDS pair table was copied (no registry override)

  // Feature words are counted from 1 here and from 0 in the array: F(4) is aulFeature[3]. The
  // builder's own code indexes the array directly, so the same word appears there with a number
  // one lower.
  ULONG& F(int n) { return s->Header.aulFeature[n - 1]; }
  bool Hook(ULONG bit) const { return (s->ulHooks & bit) != 0; }
  // The valid flag is tested first because the panel type means something only after a successful
  // panel read; without a panel the answer is false.
  bool PanelFlag() const { return s->bPanelValid && (s->Panel.ucPanelType & 0x10); }
  bool NoPowerDevice() const { return s->Start.AdapterInfo.ulDeviceId == kNoPowerStatesDevice; }

  void OffsetControl() { slots.Offer(&g->ulCapsH, GCO_H_OFFSET_CONTROL, true, &GCO_INTERFACE::SetOffsetControl); }
  void Property() { slots.Offer(&g->ulCapsH, GCO_H_CONTROLLER_PROPERTY, true, &GCO_INTERFACE::GetControllerProperty); }
  // The hook decides whether the slot exists at all, and the kind of ROM only which routine fills
  // it. Both ways set the same capability bit, so a caller does not see the difference.
  void SystemBiosInfo() {
    if (GcoCmdRom(&s->Start))
      slots.OfferVariant(&g->ulCapsH, GCO_H_SYSTEM_BIOS_INFO, Hook(GCOHOOK_GetSystemBIOSInfo),
                         &GCO_INTERFACE::GetSystemBiosInfo, kGetSystemBiosInfoCmdRom);
    else
      slots.Offer(&g->ulCapsH, GCO_H_SYSTEM_BIOS_INFO, Hook(GCOHOOK_GetSystemBIOSInfo),
                  &GCO_INTERFACE::GetSystemBiosInfo);
  }
  void Gpio() { slots.Offer(&g->ulCapsH, GCO_H_GPIO_STATE, Hook(GCOHOOK_SetGPIOState), &GCO_INTERFACE::SetGPIOState); }
  // The levels are built and the three power slots installed when `condition` holds.
  void PowerSlotsIf(bool condition) {
    // Returning here also skips building the levels, so the state is left without freshly built
    // levels exactly when the slots are not offered by this call.
    if (!condition) return;
    ulGCOBuildPowerLevels(s);
    // The levels are built before this offer, so the slots are not announced ahead of the data
    // they work on.
    slots.Offer(&g->ulCapsH, GCO_H_POWER_STATES, true, &GCO_INTERFACE::GetPowerStates, &GCO_INTERFACE::SetPowerState,
                &GCO_INTERFACE::GetPowerStateInfo);
  }
  // On the power hook.
  void PowerSlots() { PowerSlotsIf(Hook(GCOHOOK_QuellarSupport)); }
  // Families 45 and 54: when the ROM has a power table; families 52, 53 and 56-59 as they do, but on a
  // command-table ROM only with the power hook too.
  void PowerSlotsFromTable(bool hookOnCmdRom) {
    // With hookOnCmdRom false this is simply true. With it true, an older ROM still passes without
    // the hook, and a command-table ROM passes only when the power hook is set.
    const bool hook = !hookOnCmdRom || !GcoCmdRom(&s->Start) || Hook(GCOHOOK_QuellarSupport);
    // The ROM read comes last, so the excluded device and a missing hook are settled without
    // touching the ROM.
    PowerSlotsIf(!NoPowerDevice() && hook && PowerTableAvailable(s));
  }
  // The memory bandwidth of the interface record again, now that the family's feature bits are known.
  void RecomputeBandwidth() {
    // Without the bandwidth group the three records are not this routine's to fill, and
    // GetMemoryBandwidth may be null.
    if (!(g->ulCapsS & GCO_S_BANDWIDTH) || !g->GetMemoryBandwidth) return;
    // The builder has already calculated this once, but before Run changed the feature words. A
    // family that sets bits relevant to bandwidth must therefore set them before it calls this.
    g->GetMemoryBandwidth(s, &g->FirstAvailable);
    g->SecondAvailable = g->Reference = g->FirstAvailable;
  }
  void DropRmxOnPanelFlag() {
    // This takes back bit 0, which the RMX rule or the capability row may have set for controller
    // 0. The GCO_S_RMX bit in the interface's capability word is not touched.
    if (PanelFlag()) g->aulControllerCaps[0] &= ~0x1u;
  }
  void Window() {
    slots.Offer(&g->ulCapsH, GCO_H_GET_CRTC_WINDOW | GCO_H_SET_CRTC_WINDOW, true, &GCO_INTERFACE::GetCrtcWindow,
                &GCO_INTERFACE::SetCrtcWindow);
  }
  void Standard() { s->ulOverlayGammaSet = 0; }
  // Besides choosing gamma set 1, this widens both base masks from the builder's default of 27
  // bits (0x7FFFFFF) to 28 bits (0xFFFFFFF). Either choice must be made before
  // vGCOInitOverlayAdjustments, which follows Run.
  void Wide() {
    s->ulOverlayGammaSet = 1;
    s->aulDisplayBaseMask[0] = s->aulDisplayBaseMask[1] = 0xFFFFFFF;
  }
  void DacxAndFraction() {
    if (bGCOCvUsesDacx(s->Start.pvMiniport, FALSE)) F(1) |= 0x4000000;
    if (s->ulRules1 & GCORULE_FracFbDivSupport) F(2) |= 0x1;
  }

  // Family 6 (and 7 without the 0x280000 default).
  void DacDefault6(bool withDefault) {
    // Revisions 0 and 1 take the fixed adjustment and never consult the registry. Later revisions
    // take it when NX41_PA12N is nonzero, else 0x280000 if withDefault is set. Family 7 passes
    // false, so its later revisions otherwise keep the value the builder copied from the
    // capability row.
    if (revision < 2) {
      F(4) |= 0x8000;
      s->ulDacAdjust = 0x880000;
    } else if (Dword(s, "NX41_PA12N", 0)) {
      s->ulDacAdjust = 0x880000;
    } else if (withDefault) {
      s->ulDacAdjust = 0x280000;
    }
  }
  // Family 6 from the standard list on (also family 42).
  void AsFamily6Tail() {
    Standard();
    // Families 6 and 42 have set their revision bits in the feature words by now, so the second
    // calculation sees them.
    RecomputeBandwidth();
    OffsetControl();
  }
  // Families 7 and 43 from GetControllerProperty on.
  void AsFamily7Tail(PCSTR featureSet) {
    Property();
    SystemBiosInfo();
    // The panel test needs the RMX bit to have been decided already, which the builder does before
    // it starts the family step.
    DropRmxOnPanelFlag();
    SetFeatureSetFrom(s, featureSet);
    PowerSlots();
    Gpio();
    OffsetControl();
  }
  void AsFamily23() {
    Standard();
    Property();
    Gpio();
    SystemBiosInfo();
    SetFeatureSetFrom(s, "Y5_REGASICFEATURESET");
    // Family 27 is left out because its case in Run overwrites all three records with the default
    // limit straight afterwards.
    if (family != 27) RecomputeBandwidth();
    PowerSlots();
    OffsetControl();
  }
  void AsFamily44() {
    Wide();
    if (revision == 1) F(4) |= 0x2000;
    // One offer covers three slots and three bits, so the window pair is announced only together
    // with the primary-surface slot. Families that use Window() instead get the pair without it.
    slots.Offer(&g->ulCapsH, GCO_H_GET_CRTC_WINDOW | GCO_H_SET_CRTC_WINDOW | GCO_H_PRIMARY_SURFACE, true,
                &GCO_INTERFACE::GetCrtcWindow, &GCO_INTERFACE::SetCrtcWindow, &GCO_INTERFACE::SetPrimarySurface);
    DacxAndFraction();
  }
  void AsFamily52() {
    AsFamily44();
    // The feature bits come on top of those of family 44, so this is a superset of AsFamily44 and
    // not an alternative to it.
    if (bGCOReadMcFlag(s)) F(2) |= 0x40000;
    if (s->Start.AdapterInfo.ulFlags & 0x8) F(3) |= 0x1;
    // Passing true makes the power hook a condition on command-table ROMs only; on other ROMs a
    // readable power table is enough, provided the device is not the excluded one.
    PowerSlotsFromTable(true);
    Property();
  }
  void NewerFamilySet() {
    Property();
    SystemBiosInfo();
    Gpio();
    DropRmxOnPanelFlag();
    SetFeatureSetFrom(s, "Q4_REGASICFEATURESET");
    // For the excluded device the bit is cleared outright, which also removes one that was already
    // in the record. On a command-table ROM neither branch acts, so there the power slots can come
    // only from a later step, as families 57 and 59 have in AsFamily52.
    if (NoPowerDevice())
      g->ulCapsH &= ~GCO_H_POWER_STATES;
    else if (!GcoCmdRom(&s->Start))
      PowerSlots();
    if (family == 48 && revision == 1) F(4) |= 0x1000;
    // Families 57 and 59 end up without SetOffsetControl, because AsFamily52, which they run next,
    // does not offer it either.
    if (family != 57 && family != 59) OffsetControl();
  }

  // Each family that bGCOEnable sends to the register builder has a case here. Within a case the
  // order counts: feature bits go first, then the bandwidth recalculation that depends on them.
  // When adding a family, extend this switch and the list in bGCOEnable together.
  void Run() {
    switch (family) {
      case 5:
        Standard();
        // Bit 25 of register 20 becomes the flag of controller 0: a reading of 0x02000000 gives 1,
        // and 0x01000000 gives 0. This replaces the zero the builder stored earlier.
        g->aulControllerFlags[0] = (ulGCOReadRegister(GcoRegisters(&s->Start), 20) >> 25) & 1;
        // The builder skips the ordinary GetControllerState for family 5, so this is the one place
        // where that family gets the slot and its bit.
        slots.OfferVariant(&g->ulCapsS, GCO_S_CONTROLLER_STATE, true, &GCO_INTERFACE::GetControllerState,
                           kGetControllerStateSingle);
        OffsetControl();
        break;
      case 6:
        DacDefault6(true);
        AsFamily6Tail();
        break;
      case 7:
        DacDefault6(false);
        Standard();
        RecomputeBandwidth();
        AsFamily7Tail("Y5_REGASICFEATURESET");
        break;
      case 8:
        if (s->ulRules1 & GCORULE_VKLBTVPLLWA) F(4) |= 0x80;
        if (revision == 2) F(4) |= 0x40;
        // The patch is limited to pairs taken from the row, so a registry override keeps its own
        // second value. The count test is needed because CopyPairs drops zero pairs: with a single
        // pair left, aPairs[1] would not be a valid entry.
        if (s->Start.AdapterInfo.ulDeviceId == kFamily8SpecialDevice && rowThirdPairs &&
            s->aTmdsPairs[GCO_PAIRS_PLL_CONTROL].ulCount > 1)
          s->aTmdsPairs[GCO_PAIRS_PLL_CONTROL].aPairs[1].ulValue = 0xBC00;
        // Only the gamma set is chosen here; the base masks stay at 27 bits, unlike in Wide().
        s->ulOverlayGammaSet = 1;
        OffsetControl();
        break;
      case 22:
        Standard();
        Gpio();
        // The panel bit is set before RecomputeBandwidth, so the new calculation sees it.
        if (s->bPanelValid && s->Panel.ucPanelType == 2) F(1) |= 0x100;
        SetFeatureSetFrom(s, "Y5_REGASICFEATURESET");
        RecomputeBandwidth();
        OffsetControl();
        break;
      case 23:
      case 25:
      case 26: AsFamily23(); break;
      case 27: {
        AsFamily23();
        GCO_FIXED limit;
        vGCODefaultBandwidthLimit(&limit);
        // The assignment is unconditional: family 27 reports the default limit even if the
        // bandwidth slots were not installed, and any calculated figure is discarded.
        g->FirstAvailable = g->SecondAvailable = g->Reference = limit;
        break;
      }
      case 42:
      case 43:
        // These bits go in ahead of the family tails below, both of which read or work from the
        // updated state.
        if (revision == 1) {
          F(4) |= 0x20;
          F(1) |= 0x800;
        }
        if (family == 42) AsFamily6Tail();
        else AsFamily7Tail("Q4_REGASICFEATURESET");
        break;
      case 44: AsFamily44(); break;
      case 47:
      case 49:
        // The family table gives these two no GetControllerProperty, where the capability word's list
        // (families 45-49 less 47) names 49 as well; the builder follows its family table.
        Standard();
        // The same revision means a different bit for each of the two: 0x1000 for family 47 and
        // 0x40000 for family 49.
        if (revision == 1) F(4) |= family == 47 ? 0x1000 : 0x40000;
        OffsetControl();
        break;
      case 48:
      case 51:
        Standard();
        NewerFamilySet();
        break;
      case 45:
      case 54:
        Wide();
        Window();
        DacxAndFraction();
        // Passing false drops the hook requirement altogether, so on these two families a readable
        // power table and a device other than the excluded one are enough.
        PowerSlotsFromTable(false);
        Property();
        break;
      case 46:
      case 55:
        if (family == 55 && revision == 3) F(4) |= 0x2000000;
        // NewerFamilySet goes first and leaves gamma set and masks alone; Wide() then settles both
        // for these families.
        NewerFamilySet();
        Wide();
        Window();
        DacxAndFraction();
        break;
      case 52:
      case 53:
      case 56:
      case 58: AsFamily52(); break;
      case 57:
      case 59:
        // Both steps offer GetControllerProperty. The repeat is harmless because it writes the
        // same pointer and ORs in the same bit.
        NewerFamilySet();
        AsFamily52();
        break;
      default: break;
    }
  }
};

const char* ChipName(const GCO_ASIC_CAPS* caps, const MP_ADAPTER_INFO* info) {
  // Adapter flag 0x8 changes the name of families 56 and 57 only; any other family falls through
  // to the name in its capability row.
  if (info->ulFlags & 0x8) {
    if (caps->ulFamily == 56) return "Q9-F56B";
    if (caps->ulFamily == 57) return "Q9-F57B";
  }
  return caps->pszName;
}

}  // namespace

// ---- the register-programmed builder ----

BOOL bGCOBuildInterface(PVOID miniport, PVOID block, const MP_ADAPTER_INFO* info, GCO_INTERFACE* g) {
  // The state lives in the caller's block, which must be large enough for a GCO_STATE. It is not
  // cleared as a whole: the builder sets individual fields, so anything it does not assign keeps
  // its previous contents. The capability words in g are likewise only added to, so bits already
  // there remain.
  auto* s = static_cast<GCO_STATE*>(block);
  if (!s || !info || !g) return FALSE;
  Slots slots(g, kRegisterFillers);
  const ULONG family = info->ulChipFamily, revision = info->ulAsicRevision;

  // 1-3: owner and callback, adapter, test environment and the update-all option.
  s->Header.pvOwner = g->pvOwner;
  // The owner and the callback are inputs carried in the interface record: the caller has to fill
  // them in before the build.
  s->Header.pfnService = g->pfnService;
  s->ulHooks = s->ulRules1 = s->ulRules2 = 0;
  // Resetting the counts is enough to empty the tables, since entries at or beyond ulCount do not
  // count as valid.
  for (GCO_PAIR_TABLE& t : s->aTmdsPairs) t.ulCount = 0;
  s->ulFlags = 0;
  // The adapter record is copied, so info need not outlive the call; later steps read the family,
  // device id and flags from this copy.
  s->Start.AdapterInfo = *info;
  if (bGCOIsCmdTableRom(info)) s->Start.ulOptionBits |= GXO_OPTION_CMD_TABLE_ROM;
  // This must precede the first Dword call, which reads the registry through this pointer.
  s->Start.pvMiniport = miniport;
  s->Header.pvState = s;
  bGCOIsTestEnvironment(s);
  static constexpr GXO_HOOK_ROW kUpdateAll[] = {{"UpdateAllActiveDisplays", GXO_OPTION_UPDATE_ALL_DISPLAYS, 0}};
  // The bits gathered so far are passed in because the result overwrites the whole field; starting
  // from 0 here would lose the ROM bit set above.
  s->Start.ulOptionBits = ulGCOReadRegistryBitTable(miniport, kUpdateAll, 1, s->Start.ulOptionBits);

  // 4-5: rule words, feature set, capability row.
  s->ulRules1 = ulGCOReadRegistryBitTable(miniport, GCO_RULE_TABLE, GCO_RULE_ROWS, 0);
  s->ulFeatureSet = ulGCOReadAsicFeatureSet(miniport);
  s->ulRules2 = ReadRules2(miniport);
  const GCO_ASIC_CAPS* caps = pGCOFindAsicCaps(family);
  // A family without a row ends the build here. The state block has been partly written by then,
  // but no slot has been installed in g.
  if (!caps) return FALSE;
  s->pCaps = caps;

  // 6-8: controllers, name, feature words.
  const ULONG count = ulGCOGetControllerCount(s, caps);
  s->ulControllerCount = g->ulControllerCount = count;
  // The loop is bounded by the array as well as by the count, as the reported controller count
  // itself is stored without clamping.
  for (ULONG i = 0; i < count && i < GCO_MAX_CONTROLLERS; ++i) g->aulControllerCaps[i] = caps->ulControllerCaps;
  g->pszName = ChipName(caps, info);
  g->aulControllerFlags[0] = 0;
  g->aulControllerFlags[1] = count == 2 ? 1 : 0;
  // The words are copied because the steps below set and clear bits in them, while the capability
  // row is constant data shared through pCaps.
  for (int i = 0; i < 4; ++i) s->Header.aulFeature[i] = caps->aulFeature[i];
  ulGCOReadMemoryChannels(s);  // the memory channels wired (register 80) add feature word 1 bit 0x4000 or 0x8000
  // The row's bits are ORed in after the registry was read, so a registry value of zero cannot
  // turn off a rule that the row turns on.
  s->ulRules1 |= caps->ulRuleBits;
  s->ulDacAdjust = caps->ulDacAdjust;
  s->usRowWidthLimit = caps->usWidthLimit;
  // Only the exact value 1 clears the bit; 2 leaves it as the row has it.
  if (Dword(s, "GCOOPTION_IgnoreVCutoffBug", 0) == 1) s->Header.aulFeature[3] &= ~0x400u;

  // 9-10: ROM table revisions, DAC adjustment.
  if (GcoCmdRom(&s->Start)) vGCOReadBiosOverrides(s);
  UCHAR six[6];
  // There are three sources in falling priority: the registry's six bytes, the ROM, and the
  // band-gap bytes of the row's three outputs. Either way three pairs of two bytes are filled, so
  // six bytes cover them exactly.
  if (bGCOReadDacAdjustOption(miniport, six))
    std::memcpy(s->aaucDacPairs, six, sizeof six);
  else if (!bGCOReadRomDacInfo(s))
    for (int i = 0; i < 3; ++i) std::memcpy(s->aaucDacPairs[i], caps->aOutputs[i].aucBandGap, 2);

  // 11-12: base mask, version, controller words, pixel clock of the ECP.
  vGXOSetBaseAddressMask(&s->Header);
  g->ulVersion = kVersion;
  for (ULONG i = 0; i < count && i < GCO_MAX_CONTROLLERS; ++i) s->aulStatus[i] |= 0x1;
  s->aulDisplayMask[0] = s->aulDisplayMask[1] = 0;
  s->aulPixelFormat[0] = s->aulPixelFormat[1] = 0x200;
  s->ulMaxEcpFrequency = caps->ulMaxEcpFrequency;
  // Here zero counts as absent, so a registry value of 0 leaves the row's limit in force and does
  // not set it to nothing.
  if (ULONG v = Dword(s, "GCOOPTION_MaxECPFreq", 0)) s->ulMaxEcpFrequency = v;

  // 13: the pair tables. The ROM's internal TMDS table is one table, the transmitter's: it replaces the
  // row's first only. The row's second belongs to the pixel PLL of a flat panel, which the ROM does not
  // describe, so it is copied whatever the ROM holds.
  if (!bGCOReadRomTmdsPllTable(s)) CopyPairs(&s->aTmdsPairs[GCO_PAIRS_TMDS], caps->aPairs[GCO_PAIRS_TMDS]);
  CopyPairs(&s->aTmdsPairs[GCO_PAIRS_FLAT_PANEL_PLL], caps->aPairs[GCO_PAIRS_FLAT_PANEL_PLL]);
  // Whether the row was used is remembered past this step, because the family 8 correction may
  // change only a table that came from the row.
  const bool rowThirdPairs = !bGCOReadTmdsPllOverride(s);
  if (rowThirdPairs) CopyPairs(&s->aTmdsPairs[GCO_PAIRS_PLL_CONTROL], caps->aPairs[GCO_PAIRS_PLL_CONTROL]);

  // 14: masks, controller 0's capabilities, the always-present slots.
  s->aulDisplayBaseMask[0] = s->aulDisplayBaseMask[1] = 0x7FFFFFF;
  // 0x66 sets bits 1, 2, 5 and 6, and only for controller 0; a second controller keeps just what
  // the row gives it.
  g->aulControllerCaps[0] |= 0x66;
  // These slots are assigned directly and not offered: they depend on no hook and this builder
  // sets no capability bit for them.
  g->Release = kRegisterFillers.Release;
  g->Enable = kRegisterFillers.Enable;
  g->GetDisplayOffset = kRegisterFillers.GetDisplayOffset;
  g->PreModeChange = kRegisterFillers.PreModeChange;
  g->PostModeChange = kRegisterFillers.PostModeChange;
  g->SetMode = kRegisterFillers.SetMode;
  g->SetPaletteEntries = kRegisterFillers.SetPaletteEntries;
  g->EnumModes = kRegisterFillers.EnumModes;
  g->IsModeInModeTable = kRegisterFillers.IsModeInModeTable;
  g->SetAdjustmentTimings = kRegisterFillers.SetAdjustmentTimings;
  slots.Offer(&g->ulCapsH, GCO_H_SERVICE_REQUEST, true, &GCO_INTERFACE::ServiceRequest);

  // 15: overlay working values, ROM PLL information and LCD panel.
  s->lOverlayOwner = -1;
  s->aulOverlayValues[0] = s->aulOverlayValues[1] = s->aulOverlayValues[2] = GCO_FLOAT_ONE;
  s->aulOverlayValues[3] = GCO_FLOAT_ZERO;
  vGCOInitColourTables(s);
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  if (GcoCmdRom(&s->Start)) {
    bGCOReadRomFirmwareInfo(rom, &s->RomPll, &s->ulRomFlags);
    s->bPanelValid = bGCOReadRomLcdInfoCmd(rom, &s->Panel);
  } else {
    bGCOReadRomPllInfo(rom, &s->RomPll, &s->ulRomFlags);
    // The panel reader needs a header word that bGCOReadRomPllInfo has just put into RomPll, so
    // the two reads cannot be swapped.
    s->bPanelValid = bGCOReadLcdPanelInfo(rom, s->RomPll.usHeaderWord64, &s->Panel);
  }
  // ulRomFlags is filled by either branch above, so this test must stay after both.
  if (s->ulRomFlags & GCO_ROM_FLAG_PLL) g->aulControllerCaps[0] |= 0x8000;

  // 16-18: reference divider, DAC and TMDS frequencies.
  ULONG v = 0;
  // The mere presence of GCOOPTION_RefDiv keeps GCOOPTION_SlowerEdge from being looked at. With
  // RefDiv = 0 the override field is left as it was, and SlowerEdge = 1 has no effect; without
  // RefDiv, that same SlowerEdge gives 12.
  if (bGCOReadRegistryDwordIf(miniport, "GCOOPTION_RefDiv", &v)) {
    if (v) s->usRefDivOverride = USHORT(v);
  } else if (Dword(s, "GCOOPTION_SlowerEdge", 0)) {
    s->usRefDivOverride = 12;
  }
  // The limit is held twice, in the state and in its header, and both copies must agree.
  if (ULONG dac = Dword(s, "GCOOPTION_MaxDACFreq", 0)) s->ulMaxDacFrequency = s->Header.ulMaxDacFrequency = dac;
  s->Header.pModeTable = GCO_MODE_TABLE.data();
  s->ulMaxTmdsFrequency = 16500;
  // The registry limit counts only when the rule bit is set too. Once it does, the value is taken
  // as it is, so a present zero replaces 16500.
  if ((s->ulRules1 & GCORULE_RestrictTMDSFreq) && bGCOReadRegistryDwordIf(miniport, "GCOOPTION_MaxTMDSFreq", &v))
    s->ulMaxTmdsFrequency = v;
  s->ulMaxTmdsPllOut = Dword(s, "GCOOPTION_MaxTmdsPllOutFreq", 0);
  // The pixel PLL's limits and the engine and memory clocks' (the bandwidth below reads the latter).
  vGCOInitPllLimits(s);
  vGCOInitClockLimits(s);
  s->ulHdtvSignalFormat = Dword(s, "HDTVRULE_SIGNALFORMAT", 0);

  // 19-20: memory efficiency and bandwidth factors.
  s->ulMinMemoryEfficiency = ulGCOFloatDiv(ulGCOFloatFromInt(8), ulGCOFloatFromInt(10));
  // The registry value is a percentage and the default is 8/10. A value of 65 becomes 0.65 and is
  // accepted, 100 is just accepted as 1.0, while 150 would be 1.5 and is ignored, leaving 0.8.
  if ((s->ulRules1 & GCORULE_IncreaseMinMemEff) && bGCOReadRegistryDwordIf(miniport, "GCOOPTION_MinMemEff", &v)) {
    const GCO_FLOAT q = ulGCOFloatDiv(ulGCOFloatFromInt(v), ulGCOFloatFromInt(100));
    if (lGCOFloatCompare(q, 0x34660000) >= 0 && lGCOFloatCompare(q, GCO_FLOAT_ONE) <= 0) s->ulMinMemoryEfficiency = q;
  }
  // Without the rule bit the factors in the state are not written here at all.
  if (s->ulRules2 & GCORULE_ModeBW_Efficiency)
    vGCOReadOptionRows(miniport, GCO_BW_OPTION_TABLE, GCO_BW_OPTIONS, s->aulBwFactors);

  // 21: hooks and the slots they install, in the tables' order.
  s->ulHooks = ulGCOReadRegistryBitTable(miniport, GCO_HOOK_TABLE, GCO_HOOK_ROWS, 0);
  auto hook = [&](ULONG bit) { return (s->ulHooks & bit) != 0; };
  ULONG* S = &g->ulCapsS;
  ULONG* H = &g->ulCapsH;
  ULONG* P = &g->ulCapsP;
  slots.Offer(S, GCO_S_TEXT_CURSOR_BLINK, hook(GCOHOOK_TextCursorBlinkingAdjustment), &I::GetTextCursorBlinkRange,
              &I::SetTextCursorBlink);
  slots.Offer(S, GCO_S_OV_BRIGHTNESS, hook(GCOHOOK_OvBrightnessAdjustment), &I::GetOvBrightnessRange, &I::SetOvBrightness);
  // RMX has no slot of its own: it is announced in the interface word and in the capabilities of
  // controller 0. For some families DropRmxOnPanelFlag later takes back the second of these.
  if (s->ulRules1 & GCORULE_RMXSupport) {
    *S |= GCO_S_RMX;
    g->aulControllerCaps[0] |= 0x1;
  }
  slots.Offer(S, GCO_S_OV_GAMMA, hook(GCOHOOK_OvGammaAdjustment), &I::GetOvGammaRange, &I::SetOvGamma);
  slots.Offer(S, GCO_S_OV_CONTRAST, hook(GCOHOOK_OvContrastAdjustment), &I::GetOvContrastRange, &I::SetOvContrast);
  slots.Offer(S, GCO_S_OV_SATURATION, hook(GCOHOOK_OvSaturationAdjustment), &I::GetOvSaturationRange, &I::SetOvSaturation);
  slots.Offer(S, GCO_S_OV_HUE, hook(GCOHOOK_OvHueAdjustment), &I::GetOvHueRange, &I::SetOvHue);
  slots.Offer(S, GCO_S_GET_CRC, hook(GCOHOOK_GetCrc), &I::GetCrc);
  slots.Offer(S, GCO_S_ACCESS_REGISTER, true, &I::AccessRegister);
  slots.Offer(S, GCO_S_GET_MODE_TIMING, hook(GCOHOOK_GetModeTiming), &I::GetModeTiming);
  slots.Offer(S, GCO_S_SET_MODE_EXTENDED, hook(GCOHOOK_SetModeExtended), &I::SetModeExtended);
  slots.Offer(S, GCO_S_DEVICE_MAPPING, hook(GCOHOOK_IsDeviceMappingSupported), &I::IsDeviceMappingSupported);
  // Family 5 gets no UpdateBiosState whatever its ROM; for the others the ROM kind picks the
  // routine and the bit is the same.
  if (family != 5) {
    if (GcoCmdRom(&s->Start))
      slots.OfferVariant(S, GCO_S_UPDATE_BIOS_STATE, true, &I::UpdateBiosState, kUpdateBiosStateCmdRom);
    else
      slots.Offer(S, GCO_S_UPDATE_BIOS_STATE, true, &I::UpdateBiosState);
  }
  slots.Offer(S, GCO_S_GAMMA16, hook(GCOHOOK_Gamma16Correction), &I::GetDefaultGamma16, &I::SetGamma16);
  if (family != 5) slots.Offer(S, GCO_S_CONTROLLER_STATE, true, &I::GetControllerState);
  slots.Offer(S, GCO_S_CRTC_TIMINGS, hook(GCOHOOK_GetCrtcTimings), &I::GetCrtcTimings);
  slots.Offer(S, GCO_S_ENABLE_OVERLAY, hook(GCOHOOK_EnableOverlay), &I::EnableOverlay);
  slots.Offer(S, GCO_S_DFP_SIZE, hook(GCOHOOK_SetDfpSize), &I::SetDfpSize);
  slots.Offer(S, GCO_S_SET_DISPLAY_OFFSET, hook(GCOHOOK_SetDisplayOffset), &I::SetDisplayOffset);
  slots.Offer(S, GCO_S_BIOS_INFO_TABLE, hook(GCOHOOK_GetBiosTables), &I::GetBiosInfoTable);
  slots.Offer(S, GCO_S_BIOS_DATA_TABLE, hook(GCOHOOK_GetBiosTables), &I::GetBiosDataTable);
  // The hook is tested first and the eight slots then go in together or not at all, so code that
  // sees the one bit can use the whole group.
  const bool bandwidth = hook(GCOHOOK_CalculateBandwidth) &&
                         slots.Offer(S, GCO_S_BANDWIDTH, true, &I::GetMemoryBandwidth, &I::GetCurrentModeBandwidth,
                                     &I::GetExtraBandwidth, &I::GetExtraBandwidth2, &I::GetModeBandwidth,
                                     &I::GetModePeakBandwidth, &I::GetCurrentBandwidth, &I::IsModeBandwidthAllowed);
  // The additional bits in H and P announce slots already installed by that one offer, so they are
  // set only if it succeeded.
  if (bandwidth) {
    *H |= GCO_H_PEAK_BANDWIDTH | GCO_H_MODE_BANDWIDTH;
    *P |= GCO_P_BANDWIDTH_SLOTS;
    s->ulMemoryValue = info->ulAsicValue08;
    // The state keeps addresses inside the caller's interface record. The record therefore has to
    // stay where it is for as long as the state uses these pointers; moving a copy of it elsewhere
    // would leave them behind.
    s->pMemoryBandwidth = &g->FirstAvailable;
    s->pMemoryBandwidthCopy = &g->SecondAvailable;
    g->GetMemoryBandwidth(s, &g->FirstAvailable);
    g->SecondAvailable = g->Reference = g->FirstAvailable;
  }
  // Plain gamma is offered on its own hook and also whenever the 16-bit hook is off, so at least
  // one of the two gamma pairs is installed.
  slots.Offer(S, GCO_S_GAMMA, hook(GCOHOOK_GammaCorrection) || !hook(GCOHOOK_Gamma16Correction), &I::GetDefaultGamma, &I::SetGamma);
  // GetCrtcLine has no capability bit; its hook row is the only switch the tables give it.
  slots.Offer(nullptr, 0, hook(GCOHOOK_GetCrtcLine), &I::GetCrtcLine);
  slots.Offer(H, GCO_H_VALIDATE_MODE, hook(GCOHOOK_ValidateMode), &I::ValidateMode);
  slots.Offer(H, GCO_H_OVERLAY, hook(GCOHOOK_OvAlloc), &I::AllocOverlay, &I::FreeOverlay);
  if (hook(GCOHOOK_OvAlloc)) s->ulOverlayState = 6;
  slots.Offer(H, GCO_H_TEST_HARNESS, hook(GCOHOOK_ControllerTestHarness), &I::TestHarness);
  slots.Offer(H, GCO_H_OV_ALPHA, hook(GCOHOOK_OvAlphaAdjustment), &I::GetOvAlphaRange, &I::SetOvAlpha);
  slots.Offer(H, GCO_H_CLOCK_INFO, hook(GCOGetClockInfo), &I::GetClockInfo);
  slots.Offer(H, GCO_H_SET_EVENT, hook(GCOHOOK_EnableGCOSetEvent), &I::SetEvent);
  slots.Offer(P, GCO_P_OV_ALPHA_PER_PIX, hook(GCOHOOK_OvAlphaPerPixAdjustment), &I::GetOvAlphaPerPixRange,
              &I::SetOvAlphaPerPix);
  // This slot is switched by rule word 2, not by the hook word that governs most of its
  // neighbours.
  slots.Offer(P, GCO_P_DISPLAYS_ON_OFF, (s->ulRules2 & GCOOPTION_DisplaysOnOffNotification) != 0, &I::NotifyDisplaysOnOff);

  // 22: the family's additions; the overlay adjustments once the gamma register set is chosen.
  FamilyStep{s, g, slots, family, revision, rowThirdPairs}.Run();
  vGCOInitOverlayAdjustments(s);
  // Families 47 to 49 and 51 lie between the two ranges and keep whatever these limits already
  // hold.
  if (In(family, 44, 46) || In(family, 52, 59)) {
    s->ulCriticalPointLimit = 128;
    s->ulRequestSizeLimit = 124;
  }

  // 23-25: bandwidth for the mode table, TMDS limits and the digital-CRT list, reduced blanking.
  if (Dword(s, "GCOOPTION_NOBWCALFORMODETABLE", 0) == 1)
    g->aulControllerCaps[0] &= ~0x400u, g->aulControllerCaps[1] &= ~0x400u;
  for (ULONG i = 0; i < 3; ++i)
    ulGCOReadRegistryWordList(miniport, GCO_TMDS_LIMIT_TABLE[i], reinterpret_cast<PUSHORT>(&s->aTmdsLimits[i]));
  s->ulDigitalCrtCount =
      ulGCOReadRegistryWordList2(miniport, "GCOOPTION_DigitalCrtInfo", s->aulDigitalCrt, GCO_DIGITAL_CRT_PAIRS);
  // The feature bits cleared here are the ones the two TMDS option offers test further down.
  // Moving this block below them would leave those slots installed and announced in spite of the
  // option.
  if (s->ulRules1 & GCORULE_DisableTMDSReducedBlanking) {
    s->Header.aulFeature[1] &= ~0x10u;
    s->Header.aulFeature[2] &= ~0x200u;
    s->ulRules1 &= ~GCORULE_TMDS_FITTING_RULES;
  }

  // 26: transmitter options, centred timing, I2C engine, display FIFO, clocks.
  const ULONG* fw = s->Header.aulFeature;
  slots.Offer(H, GCO_H_GET_TMDS_OPTION | GCO_H_SET_TMDS_OPTION, (fw[1] & 0x10) != 0, &I::GetTmdsOption,
              &I::SetTmdsOption);
  // Both offers name the same two slots and differ only in what they test and announce. If just
  // one feature bit is set, the slots are there but only H or only P says so; if both are, the
  // second offer rewrites identical pointers.
  slots.Offer(P, GCO_P_GET_EXT_TMDS_OPTION | GCO_P_SET_EXT_TMDS_OPTION, (fw[2] & 0x200) != 0, &I::GetTmdsOption,
              &I::SetTmdsOption);
  vGCOInitEventState(s);
  s->aulCoherentMode[0] = s->aulCoherentMode[1] = 1;
  // Both controllers default to 1. The rule bit is consulted only when the slots went in, so on an
  // object without them the mode stays 1 whatever the rule says.
  if (slots.Offer(H, GCO_H_GET_TMDS_COHERENT | GCO_H_SET_TMDS_COHERENT, (fw[1] & 0x40) && hook(GCOHOOK_TMDSiCoherentMode),
                  &I::GetTmdsCoherentMode, &I::SetTmdsCoherentMode))
    s->aulCoherentMode[0] = s->aulCoherentMode[1] = (s->ulRules1 & GCORULE_TMDSiCoherentMode) ? 1 : 0;
  slots.Offer(H, GCO_H_CENTERED_TIMING, true, &I::GetCenteredTiming);
  slots.Offer(nullptr, 0, family != 5, &I::EnableI2cEngine);
  slots.Offer(P, GCO_P_REPROGRAM_FIFO, (fw[2] & 0x20000) != 0, &I::ReprogramDisplayFifo);
  const GCO_ROM_PLL_INFO& pll = s->RomPll;
  // One usable range is enough, and a range whose maximum equals its minimum does not count. The
  // offer below also needs a nonzero reference and the feature bit, so with both ranges empty
  // SetClocks stays null.
  const bool clockRange = pll.ulMaximum2 > pll.ulMinimum2 || pll.ulMaximum3 > pll.ulMinimum3;
  slots.Offer(H, GCO_H_SET_CLOCKS, (fw[0] & 0x1000) && pll.usReference1 && clockRange, &I::SetClocks);
  s->ulIntReducedBlanking = (s->ulRules1 & GCORULE_IntTMDSReduceBlankTiming) ? 1 : 0;
  s->ulExtReducedBlanking = (s->ulRules1 & GCORULE_ExtTMDSReduceBlankTiming) ? 1 : 0;

  // 27: the single-level fallback of chips with a clock table but without the power-state hook.
  if ((s->Header.aulFeature[3] & 0x20000) && !hook(GCOHOOK_QuellarSupport)) vGCOBuildDefaultPowerLevel(s);

  // 28: set-mode delay, timing formulas, reduced TMDS timing; the mode walk and its panel filter.
  s->ulSetModeDelay = 40;
  // The delay is capped at 100: 250 becomes 100 and 30 stays 30, while a present zero replaces the
  // default 40 with no delay.
  if (bGCOReadRegistryDwordIf(miniport, "GCOOPTION_SetModeDelay", &v)) s->ulSetModeDelay = v > 100 ? 100 : v;
  slots.Offer(P, GCO_P_CVT_TIMING, true, &I::CalculateCvtTiming);
  slots.Offer(P, GCO_P_GTF_TIMING, true, &I::CalculateGtfTiming);
  if (Dword(s, "DisableReducedTMDSTiming", 0))
    s->ulFlags |= 0x1;
  else
    s->ulFlags &= ~0x1u;
  if (s->Header.aulFeature[0] & 0x40) s->Header.pfnPanelModeTest = bGCOIsPanelModeInRom;
  s->Modes.ulMaxClock = 0xFFFF;
  // The filter is copied by value, so the header's test has to be chosen before this line;
  // changing it later would not reach the mode walk. The walk is started last, with its clock
  // limit and filter in place.
  s->Modes.pfnFilter = s->Header.pfnPanelModeTest;
  vGCOStartModeWalk(&s->Modes);
  return TRUE;
}

// ---- the command-table builder ----

void vGCOCopyFirmwareInfo(GCO_CMD_STATE* s) {
  GCO_ROM_PLL_INFO pll;
  ULONG flags = 0;
  bGCOReadRomFirmwareInfo(GcoRom(&s->Start), &pll, &flags);
  // The copy begins at ucRevision and runs through the rest of the structure, crossing member
  // boundaries on purpose. The assertion after the function ties its length to the destination.
  std::memcpy(s->aucFirmware, &pll.ucRevision, sizeof s->aucFirmware);
  s->usFirmwareWord66 = pll.usHeaderWord66;
}
// If a field is added after ucRevision, the build stops here until aucFirmware is resized, which
// keeps the memcpy from cutting the data short or reading past its end.
static_assert(sizeof(GCO_ROM_PLL_INFO) - offsetof(GCO_ROM_PLL_INFO, ucRevision) == sizeof(GCO_CMD_STATE::aucFirmware));

BOOL bGCOBuildInterfaceCmd(PVOID miniport, PVOID block, const MP_ADAPTER_INFO* info, GCO_INTERFACE* g) {
  // The block is used as a GCO_CMD_STATE here, a different layout from the register builder's
  // GCO_STATE. Slots of one object must not be handed the state of the other unless they use only
  // the common start.
  auto* s = static_cast<GCO_CMD_STATE*>(block);
  if (!s || !info || !g) return FALSE;
  s->pvOwner = g->pvOwner;
  s->pfnService = g->pfnService;
  // Nothing else in this builder fills s->Start apart from one option bit, so this call must come
  // before GcoRom(&s->Start) is used below.
  vGXOInitDisplayObject(s, miniport, info);
  // Any command-table ROM with a family row builds the object (the object flags play no part).
  if (!bGCOIsCmdTableRom(info)) return FALSE;
  s->Start.ulOptionBits |= GXO_OPTION_CMD_TABLE_ROM;
  vGCOCopyFirmwareInfo(s);
  s->ulControllerCount = ulGCOGetRomControllerCount(GcoRom(&s->Start), 2);
  const GCO_CMDTABLE_FAMILY* row = pGCOFindCmdTableFamily(info->ulChipFamily);
  // Both failure exits come before the first write to g, so a refused build leaves the interface
  // record as the caller passed it.
  if (!row) return FALSE;

  // Each offer below has a true condition, so the filler table alone decides what is installed.
  // Removing a filler from kCommandFillers drops the slot together with its bit, without a compile
  // error.
  Slots slots(g, kCommandFillers);
  g->ulControllerCount = s->ulControllerCount;
  g->aulControllerFlags[0] = g->aulControllerFlags[1] = 0;
  g->pszName = row->pName->pszName;
  g->ulVersion = kVersion;
  // The fixed capability words: each bit with the slots it announces, and H's bits of no slot here.
  ULONG* S = &g->ulCapsS;
  // H is assigned below, not ORed, so that statement has to stay ahead of the first offer into H
  // or it would wipe the bits set by then. S and P keep what the record already holds.
  ULONG* H = &g->ulCapsH;
  ULONG* P = &g->ulCapsP;
  *H = GCO_H_RESERVED460 | GCO_H_RESERVED464 | GCO_H_RESERVED468;  // announce no slot of this object
  // An announced slot of this object may still be a do-nothing one: GetCrc answers 0, and
  // GetCrtcTimings leaves its arguments untouched.
  slots.Offer(S, GCO_S_GET_CRC, true, &I::GetCrc);
  slots.Offer(S, GCO_S_GET_MODE_TIMING, true, &I::GetModeTiming);
  slots.Offer(S, GCO_S_DEVICE_MAPPING, true, &I::IsDeviceMappingSupported);
  slots.Offer(S, GCO_S_UPDATE_BIOS_STATE, true, &I::UpdateBiosState);
  slots.Offer(S, GCO_S_GAMMA16, true, &I::GetDefaultGamma16, &I::SetGamma16);
  slots.Offer(S, GCO_S_CRTC_TIMINGS, true, &I::GetCrtcTimings);
  slots.Offer(S, GCO_S_BIOS_INFO_TABLE, true, &I::GetBiosInfoTable);
  slots.Offer(S, GCO_S_BIOS_DATA_TABLE, true, &I::GetBiosDataTable);
  slots.Offer(S, GCO_S_MODE_CHANGE_NOTICES, true, &I::PreModeChange, &I::PostModeChange);
  slots.Offer(H, GCO_H_VALIDATE_MODE, true, &I::ValidateMode);
  slots.Offer(H, GCO_H_SYSTEM_BIOS_INFO, true, &I::GetSystemBiosInfo);
  slots.Offer(H, GCO_H_GPIO_STATE, true, &I::SetGPIOState);
  slots.Offer(H, GCO_H_CLOCK_INFO, true, &I::GetClockInfo);
  // The filler answers 1 and does nothing else, so callers are told that the event was accepted.
  slots.Offer(H, GCO_H_SET_EVENT, true, &I::SetEvent);
  slots.Offer(H, GCO_H_CONTROLLER_PROPERTY, true, &I::GetControllerProperty);
  slots.Offer(H, GCO_H_RESERVED456, true, &I::Reserved456);
  slots.Offer(H, GCO_H_SERVICE_REQUEST, true, &I::ServiceRequest);
  slots.Offer(H, GCO_H_SET_MODE_CMD_TABLE, true, &I::SetModeCmdTable);
  slots.Offer(P, GCO_P_RESERVED452, true, &I::Reserved452);
  slots.Offer(P, GCO_P_OVERLAY_FORMAT, true, &I::SetOverlayFormat);
  // Slots without a capability bit.
  slots.Offer(nullptr, 0, true, &I::Release);
  slots.Offer(nullptr, 0, true, &I::Enable);
  slots.Offer(nullptr, 0, true, &I::EnumModes);
  slots.Offer(nullptr, 0, true, &I::GetCrtcLine);
  slots.Offer(nullptr, 0, true, &I::GetDisplayOffset);
  // SetMode is present but only answers 0; the working mode set of this object is SetModeCmdTable,
  // which has its own bit in H.
  slots.Offer(nullptr, 0, true, &I::SetMode);
  slots.Offer(nullptr, 0, true, &I::SetPaletteEntries);
  slots.Offer(nullptr, 0, true, &I::FreeOverlay);
  slots.Offer(nullptr, 0, true, &I::Reserved460);
  slots.Offer(nullptr, 0, true, &I::Reserved464);
  slots.Offer(nullptr, 0, true, &I::Reserved468);
  slots.Offer(nullptr, 0, true, &I::EnableI2cEngine);

  s->aulMapping[0] = 1, s->aulMapping[1] = 2, s->aulMapping[2] = 1, s->aulMapping[3] = 2;
  s->ulLineBufferSplit = (s->Start.ulOptionBits & GXO_OPTION_LINE_BUFFER_ADDRESS) ? 640 : 0;
  s->Modes.ulMaxClock = 0xFFFF;
  vGCOStartModeWalk(&s->Modes);
  return TRUE;
}

// ---- slots of this part ----

void vGCORelease(PVOID) {}

// The empty body is still a non-null filler, so with its hook set the slot is installed and
// GCO_S_ENABLE_OVERLAY is announced.
void vGCOEnableOverlay(PVOID, ULONG) {}

// The register-programmed object can sit on either kind of ROM, so the reader is chosen at each
// call. Buffer and length go to it unchanged, and its result is the slot's result; without a state
// the answer is 0.
ULONG ulGCOGetBiosDataTable(PVOID state, PVOID buffer, PULONG length) {
  GXO_STATE_START* s = GxoStart(state);
  if (!s) return 0;
  if (GcoCmdRom(s)) return bGCOReadRomDataTable2(GcoRom(s), buffer, length);
  return ulGCOReadBiosDataTable(GcoRom(s), buffer, length);
}

// This mirrors the data-table reader above, except that on a command-table ROM it takes table 1
// where that one takes table 2.
ULONG ulGCOGetBiosInfoTable(PVOID state, PVOID buffer, PULONG length) {
  GXO_STATE_START* s = GxoStart(state);
  if (!s) return 0;
  if (GcoCmdRom(s)) return bGCOReadRomDataTable1(GcoRom(s), buffer, length);
  return ulGCOReadBiosInfoTable(GcoRom(s), buffer, length);
}

// No test of the ROM kind is needed: the command-table builder refuses any other ROM, so a state
// it has built implies the kind.
ULONG ulGCOGetBiosDataTableCmd(PVOID state, PVOID buffer, PULONG length) {
  return state ? bGCOReadRomDataTable2(GcoRom(GxoStart(state)), buffer, length) : 0;
}

ULONG ulGCOGetBiosInfoTableCmd(PVOID state, PVOID buffer, PULONG length) {
  return state ? bGCOReadRomDataTable1(GcoRom(GxoStart(state)), buffer, length) : 0;
}

// ---- the entry ----

extern "C" BOOL bGCOEnable(PVOID miniport, PVOID block, const MP_ADAPTER_INFO* info, GCO_INTERFACE* g) {
  // The size check ties the caller's record to this layout: a record of another length is refused
  // before anything is written to it. The miniport pointer is passed on without a check.
  if (!block || !info || !g || g->ulSize != GCO_INTERFACE_SIZE) return FALSE;
  const ULONG f = info->ulChipFamily;
  // Only listed families reach a builder. Family 24, for instance, falls between the ranges and is
  // refused, and a new family must be added here as well as to the capability table and
  // FamilyStep::Run.
  if (In(f, 5, 8) || f == 22 || f == 23 || In(f, 25, 27) || In(f, 42, 49) || In(f, 51, 59))
    return bGCOBuildInterface(miniport, block, info, g) ? TRUE : FALSE;
  if (f == 60 || f == 61) return bGCOBuildInterfaceCmd(miniport, block, info, g) ? TRUE : FALSE;
  // Family 50 is reported as a success without running a builder, so its record and block stay as
  // the caller passed them. Any other unlisted family gets FALSE.
  return f == 50 ? TRUE : FALSE;
}

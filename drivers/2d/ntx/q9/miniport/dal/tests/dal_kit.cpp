/*
 * Plays both neighbours of the display layer in a test: the controller and display objects it
 * drives, and the miniport services it calls. All state sits in the one Kit that K() returns. A
 * test resets it, scripts the controller, displays and registry, then builds a Layer, which sizes
 * its memory and initializes the layer. The layer fetches the enable lists and calls their
 * entries, which fill interface records with the functions below; later calls arrive through those
 * slots, are mostly logged in order, and are answered from the script. Further doubles replace
 * routines of the layer itself and log under the name "seam".
 */
#include "dal_kit.h"

#include <cstdio>
#include <cstring>

namespace dal_kit {

namespace {

// Its value is not used. MiniportHandle gives out its address, and the miniport services compare
// the handle they receive with that address.
int g_handle_target = 0;

// Controller, displays and seams all append to one list, so the order of calls between different
// objects can be checked as well as the calls themselves.
void Log(const std::string& who, const std::string& slot, std::vector<ULONG_PTR> args = {}) {
  K().calls.push_back(Call{who, slot, std::move(args)});
}

// Pointers are logged as integers so that they fit the same argument list as plain values; a test
// compares them by address.
ULONG_PTR P(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }

// ---- controller object ----
FakeController& Ctl(PVOID) { return K().controller; }
// There is one scripted controller, so its name needs no handle. A display's name depends on the
// handle, see DName.
const std::string& CName() { return K().controller.name; }

// Logs and frees nothing: the scripted controller lives in the Kit and outlasts its release.
void GcoRelease(PVOID h) { Log(CName(), "Release", {P(h)}); }
// A null mode is accepted here and logs zero for its five words, so the argument positions stay
// the same either way.
ULONG GcoSetMode(PVOID h, DAL_MODE* mode, ULONG c, ULONG start, ULONG pitch, ULONG types) {
  Log(CName(), "SetMode", {P(h), P(mode), c, start, pitch, types, mode ? mode->ulWidth : 0, mode ? mode->ulHeight : 0,
                           mode ? mode->ulBitsPerPixel : 0, mode ? mode->ulRefreshRate : 0, mode ? mode->ulFlags : 0});
  // The hook runs after the log entry is made, so calls that the hook causes come later in the
  // list than the SetMode that set them off.
  if (Ctl(h).on_set_mode) Ctl(h).on_set_mode(c, mode);
  return 0;
}
// Needs a mode and a records block of at least 91 words, since both are read without a test.
ULONG GcoSetModeExtended(PVOID h, DAL_MODE* mode, ULONG c, ULONG start, ULONG pitch, ULONG types, PVOID records) {
  const auto* r = static_cast<const ULONG*>(records);
  std::vector<ULONG_PTR> args{P(h), c, start, pitch, types, mode->ulWidth, mode->ulHeight};
  // Seven arguments come before the records, so word w of record n is at args[7 + 13 * n + w]; the
  // first word of the third record, for instance, is args[33].
  for (int k = 0; k < 7 * 13; ++k) args.push_back(r[k]);  // the seven 52-byte records
  Log(CName(), "SetModeExtended", args);
  if (Ctl(h).on_set_mode) Ctl(h).on_set_mode(c, mode);
  return 0;
}
// Both the record and the surface may be null. A null record logs a zeroed timing, and a null
// surface logs 0xFFFFFFFF twice, which keeps it apart from a surface that starts at 0.
ULONG GcoSetModeCmdTable(PVOID h, DAL_MODE* mode, ULONG c, ULONG types, PVOID record, const GCO_PLL_SETTING*,
                         GCO_CMD_SURFACE* surface) {
  const auto* entry = static_cast<const GCO_DISPLAY_ENTRY*>(record);
  const GCO_CRTC_TIMING t = entry ? entry->Timing : GCO_CRTC_TIMING{};
  Log(CName(), "SetModeCmdTable", {P(h), c, types, mode->ulWidth, mode->ulHeight, P(record),
                                   surface ? surface->ulStart : ~0u, surface ? surface->ulPitchBytes : ~0u,
                                   t.usHDisplay, t.usVDisplay, t.usHTotal});
  return Ctl(h).cmd_table_result;
}
void GcoPreModeChange(PVOID h, DAL_MODE* mode, ULONG c) {
  Log(CName(), "PreModeChange", {P(h), c, mode->ulWidth, mode->ulHeight});
}
void GcoPostModeChange(PVOID h, PVOID mode, ULONG c) { Log(CName(), "PostModeChange", {P(h), c, P(mode)}); }
// The ramps: entries 1, 128 and 255 of each channel (the 16-bit form), or their bytes (the 8-bit form).
void GcoSetGamma16(PVOID h, ULONG c, const GCO_GAMMA_RAMP16* ramp) {
  const GCO_GAMMA_RAMP16& r = *ramp;
  // Entry 1 is logged for all three channels, entry 128 for red alone and entry 255 for red and
  // blue. GcoSetGamma uses the same argument order, so checks on the two forms can be written
  // alike.
  Log(CName(), "SetGamma16", {P(h), c, r[1].usRed, r[1].usGreen, r[1].usBlue, r[128].usRed, r[255].usRed, r[255].usBlue});
}
void GcoSetGamma(PVOID h, ULONG c, const GCO_GAMMA_RAMP* ramp) {
  const GCO_GAMMA_RAMP& r = *ramp;
  Log(CName(), "SetGamma", {P(h), c, r[1].ucRed, r[1].ucGreen, r[1].ucBlue, r[128].ucRed, r[255].ucRed, r[255].ucBlue});
}
// The colours themselves are not logged, just the range of entries that was written.
void GcoSetPaletteEntries(PVOID h, ULONG c, const GCO_COLOUR_ENTRY*, ULONG first, ULONG count) {
  Log(CName(), "SetPaletteEntries", {P(h), c, first, count});
}
void GcoSetCrtcWindow(PVOID h, ULONG c, ULONG x, ULONG y) { Log(CName(), "SetCrtcWindow", {P(h), c, x, y}); }
void GcoSetOffsetControl(PVOID h, ULONG c, ULONG v) { Log(CName(), "SetOffsetControl", {P(h), c, v}); }
void GcoGetMemoryBandwidth(PVOID h, GCO_FIXED* value) {
  Log(CName(), "GetMemoryBandwidth", {P(h)});
  *value = Ctl(h).memory_bandwidth;
}
ULONG GcoSetEvent(PVOID h, ULONG c, ULONG event, ULONG value) {
  Log(CName(), "SetEvent", {P(h), c, event, value});
  return 0;
}
ULONG GcoSetPrimarySurface(PVOID h, ULONG surface, ULONG refresh, ULONG byte1, ULONG byte2, ULONG flag) {
  Log(CName(), "SetPrimarySurface", {P(h), surface, refresh, byte1, byte2, flag});
  return 1;
}
ULONG GcoAllocOverlay(PVOID h, ULONG c, ULONG pitch, ULONG second, ULONG type) {
  Log(CName(), "AllocOverlay", {P(h), c, pitch, second, type});
  return Ctl(h).alloc_overlay_result;
}
void GcoFreeOverlay(PVOID h, ULONG c) { Log(CName(), "FreeOverlay", {P(h), c}); }
void GcoEnableOverlay(PVOID h, ULONG c) { Log(CName(), "EnableOverlay", {P(h), c}); }
// R is both the index into the scripted ranges and the second logged argument. The seven range
// slots share the name "OvRange", so that argument is what tells them apart.
template <int R>
void GcoOvRange(PVOID h, GXO_ADJUST_RANGE* range) {
  Log(CName(), "OvRange", {P(h), R});
  *range = Ctl(h).ov_ranges[R];
}
template <int R>
void GcoOvSet(PVOID h, LONG value) {
  // The cast to ULONG before widening makes a negative value log as 32 bits: -1 becomes 0xFFFFFFFF
  // and is not sign-extended to 64 bits.
  Log(CName(), "OvSet", {P(h), R, static_cast<ULONG>(value)});
}
void GcoBlinkRange(PVOID h, GXO_ADJUST_RANGE* range) {
  Log(CName(), "GetTextCursorBlinkRange", {P(h)});
  *range = Ctl(h).blink_range;
}
// N selects both the logged name and the scripted answer. The stream block must hold at least two
// words, as its first two are logged.
template <int N>
ULONG GcoExtraBandwidth(PVOID h, PVOID stream, GCO_FIXED* pair) {
  const auto* words = static_cast<const ULONG*>(stream);
  Log(CName(), N ? "GetExtraBandwidth2" : "GetExtraBandwidth", {P(h), words[0], words[1]});
  *pair = Ctl(h).stream_bandwidth[N];
  return 1;
}
// ControllerEntry installs this function just when the script has an lcd_extra hook, so the hook
// is called without a test.
ULONG GcoLcdExtra(PVOID h, DAL_MODE* mode, GCO_FIXED* pair) {
  Log(CName(), "Reserved112", {P(h), mode->ulWidth, mode->ulHeight});
  *pair = Ctl(h).lcd_extra(*mode);
  // The pair is written in both cases, and the result says whether it holds anything: {0, 5}
  // answers 1 and {0, 0} answers 0.
  return pair->ulWhole || pair->ulFraction ? 1 : 0;
}
void GcoSetBlink(PVOID h, LONG value) { Log(CName(), "SetTextCursorBlink", {P(h), static_cast<ULONG>(value)}); }
// The record as the controller object reads it: {a word not read, source width, second size, bits per
// pixel, refresh}.
void GcoCurrentModeBandwidth(PVOID h, ULONG packed, const GCO_OVERLAY_MODE* record, GCO_FIXED* pair) {
  Log(CName(), "GetCurrentModeBandwidth",
      {P(h), packed, record->ulSourceWidth, record->ulSecond, record->ulBitsPerPixel, record->ulRefreshRate});
  *pair = Ctl(h).overlay_bandwidth;
}
ULONG GcoGetCrc(PVOID h, ULONG c, ULONG flags) {
  Log(CName(), "GetCrc", {P(h), c, flags});
  return Ctl(h).crc;
}
// The length goes in as the buffer's capacity and comes out as the bytes copied. A table that does
// not fit is not cut short: 300 bytes against a capacity of 256 copies nothing, sets the length to
// 0 and answers 0.
ULONG GcoVideoBiosTable(const std::vector<UCHAR>& table, PVOID buffer, PULONG length) {
  // The capacity has to be saved first, because the next step clears the length for the failure
  // paths.
  const ULONG capacity = *length;
  *length = 0;
  if (table.empty() || table.size() > capacity) return 0;
  std::memcpy(buffer, table.data(), table.size());
  *length = static_cast<ULONG>(table.size());
  return 1;
}
ULONG GcoGetBiosInfoTable(PVOID h, PVOID buffer, PULONG length) {
  // The length is logged before the helper overwrites it, so the entry shows the capacity the
  // caller offered.
  Log(CName(), "GetBiosInfoTable", {P(h), *length});
  return GcoVideoBiosTable(Ctl(h).video_bios_info, buffer, length);
}
ULONG GcoGetBiosDataTable(PVOID h, PVOID buffer, PULONG length) {
  Log(CName(), "GetBiosDataTable", {P(h), *length});
  return GcoVideoBiosTable(Ctl(h).video_bios_data, buffer, length);
}
// The whole field record is logged, but nothing is written back to it; the scripted value is the
// function's result.
ULONG GcoAccessRegister(PVOID h, ULONG flags, ULONG reserved, GCO_REGISTER_FIELD* f) {
  Log(CName(), "AccessRegister",
      {P(h), flags, reserved, f->ulRegister, f->ulMask, f->ulValue, f->ulShift, f->ulReadBackRegister});
  return Ctl(h).register_value;
}
ULONG GcoReprogramDisplayFifo(PVOID h, ULONG c, ULONG v1, ULONG v2) {
  Log(CName(), "ReprogramDisplayFifo", {P(h), c, v1, v2});
  return Ctl(h).fifo_result;
}
ULONG GcoSetOverlayFormat(PVOID h, ULONG c, ULONG pitch, ULONG second, ULONG type, ULONG kind) {
  Log(CName(), "SetOverlayFormat", {P(h), c, pitch, second, type, kind});
  return Ctl(h).overlay_format_result;
}
void GcoNotifyDisplaysOnOff(PVOID h, ULONG types, ULONG phase) {
  Log(CName(), "NotifyDisplaysOnOff", {P(h), types, phase});
}
ULONG GcoGetPowerStates(PVOID h, PULONG current, PULONG count, GCO_POWER_STATE_TABLE* table) {
  Log(CName(), "GetPowerStates", {P(h)});
  const FakeController& c = Ctl(h);
  *current = c.power_current;
  *count = c.power_count;
  // The whole scripted table is copied whatever the count says, so the caller's table needs room
  // for all of it even when power_count is small.
  std::memcpy(table, c.power_table, sizeof c.power_table);
  return 1;
}
ULONG GcoSetPowerState(PVOID h, ULONG state) {
  Log(CName(), "SetPowerState", {P(h), state});
  return Ctl(h).set_power_result;
}
ULONG GcoGetPowerStateInfo(PVOID h, ULONG state, ULONG types, GCO_CRTC_TIMING*, DAL_MODE* mode, PULONG flags) {
  Log(CName(), "GetPowerStateInfo", {P(h), state, types, mode->ulBitsPerPixel});
  // Without a hook the answer is 1 and the caller's flags keep the value they had.
  return Ctl(h).power_info ? Ctl(h).power_info(state, *mode, flags) : 1;
}
ULONG GcoSetGPIOState(PVOID h, ULONG c, ULONG state) {
  Log(CName(), "SetGPIOState", {P(h), c, state});
  return 1;
}
void GcoReserved456(PVOID h, ULONG mask, ULONG r) { Log(CName(), "Reserved456", {P(h), mask, r}); }
ULONG GcoGetSystemBiosInfo(PVOID h, ULONG types, GCO_SYSTEM_BIOS_INFO* record) {
  Log(CName(), "GetSystemBiosInfo", {P(h), types});
  // The assertion stops the build if the record and its scripted bytes differ in size, since the
  // raw copy below would then read or write past one of them.
  static_assert(sizeof *record == sizeof FakeController::bios_info);
  std::memcpy(record, Ctl(h).bios_info, sizeof *record);
  // The record is filled before this result is returned and whatever it is, so a scripted failure
  // still leaves bytes in the caller's record.
  return Ctl(h).bios_info_result;
}
// Both type words are logged whatever the count says, so the record must be readable in full.
void GcoUpdateBiosState(PVOID h, const GCO_DRIVEN_TYPES* driven, ULONG count, ULONG connected, ULONG flag) {
  Log(CName(), "UpdateBiosState", {P(h), driven->aulTypes[0], driven->aulTypes[1], count, connected, flag});
}
ULONG GcoGetTmdsOption(PVOID h, GCO_OPTION_RANGE* four, ULONG type) {
  Log(CName(), "GetTmdsOption", {P(h), type});
  // The DFP type reads the tmds words; any other type reads tmds_ext.
  const ULONG* w = type == DAL_DISPLAY_DFP ? Ctl(h).tmds : Ctl(h).tmds_ext;
  *four = GCO_OPTION_RANGE{w[0], w[1], w[2], w[3]};
  return 0;
}
void GcoSetTmdsOption(PVOID h, ULONG value, ULONG type) { Log(CName(), "SetTmdsOption", {P(h), value, type}); }
ULONG GcoGetTmdsCoherentMode(PVOID h, GCO_OPTION_RANGE* four) {
  Log(CName(), "GetTmdsCoherentMode", {P(h)});
  const ULONG* w = Ctl(h).coherent;
  *four = GCO_OPTION_RANGE{w[0], w[1], w[2], w[3]};
  return 0;
}
void GcoSetTmdsCoherentMode(PVOID h, ULONG value) { Log(CName(), "SetTmdsCoherentMode", {P(h), value}); }
ULONG GcoReserved460(PVOID h, ULONG c, ULONG selector, GCO_SELECTION_REPLY* reply) {
  Log(CName(), "Reserved460", {P(h), c, selector});
  static_assert(sizeof *reply == sizeof FakeController::sync_reply);
  // The reply is filled even when the scripted result reports a failure, as in
  // GcoGetSystemBiosInfo.
  std::memcpy(reply, Ctl(h).sync_reply, sizeof *reply);
  return Ctl(h).sync_query;
}
ULONG GcoReserved464(PVOID h, ULONG c, PVOID) {
  Log(CName(), "Reserved464", {P(h), c});
  return 1;
}
ULONG GcoReserved468(PVOID h, ULONG c, const GCO_SELECTION_RECORD* record) {
  Log(CName(), "Reserved468", {P(h), c, record->ulReserved, record->ulSelector, record->ulValue});
  return Ctl(h).sync_set;
}
ULONG GcoSetClocks(PVOID h, const GCO_CLOCK_REQUEST* record) {
  Log(CName(), "SetClocks", {P(h), record->ulSize, record->ulLinkage, record->ulMemoryClock, record->ulEngineClock});
  return Ctl(h).set_clocks_result;
}
ULONG GcoServiceRequest(PVOID h, DAL_SERVICE_REQUEST* request) {
  Log(CName(), "ServiceRequest", {P(h), P(request), request->ulController});
  return Ctl(h).service_answer;
}
// The size word is logged as the caller set it and is left alone; the rest of the record is
// overwritten. The assertion below holds the scripted words to exactly what follows that first
// word.
void GcoGetClockInfo(PVOID h, GCO_CLOCK_INFO* record, ULONG size) {
  Log(CName(), "GetClockInfo", {P(h), record->ulSize, size});
  // The words after the size word, in the record's order.
  static_assert(sizeof *record == 4 + sizeof FakeController::clock_words);
  std::memcpy(reinterpret_cast<UCHAR*>(record) + 4, Ctl(h).clock_words, sizeof Ctl(h).clock_words);
}
BOOL GcoGetModeTiming(PVOID h, ULONG c, DAL_MODE* mode, GCO_CRTC_TIMING* timing) {
  if (!mode) {  // the current timing is asked for; this object keeps none
    Log(CName(), "GetModeTiming", {P(h), c, 0, 0, 0});
    return FALSE;
  }
  Log(CName(), "GetModeTiming", {P(h), c, mode->ulWidth, mode->ulHeight, mode->ulRefreshRate});
  // Without a hook the answer is FALSE and the timing is not written, so the caller sees a
  // controller that has no timing for the mode.
  return Ctl(h).mode_timing ? Ctl(h).mode_timing(c, *mode, timing) : FALSE;
}
ULONG GcoReserved452(PVOID h, ULONG c, ULONG types, PVOID candidate, PULONG answer, ULONG a, ULONG level) {
  Log(CName(), "Reserved452", {P(h), c, types, a, level});
  auto& f = Ctl(h).candidate_adjust;
  // The candidate reaches the hook as raw bytes, and it is up to the hook to write the answer.
  // Without one the result is 0 and the answer keeps its old value.
  return f ? f(c, types, static_cast<const UCHAR*>(candidate), answer, a, level) : 0;
}
BOOL GcoGetCenteredTiming(PVOID h, DAL_MODE* mode, DAL_MODE* reference, GCO_CRTC_TIMING* referenceTiming,
                          GCO_CRTC_TIMING* timing) {
  // For the reference timing just the address is logged, which is enough to tell a null pointer
  // from a given one. The hook does not receive it.
  Log(CName(), "GetCenteredTiming", {P(h), mode->ulWidth, mode->ulHeight, reference->ulWidth, reference->ulHeight,
                                     P(referenceTiming)});
  return Ctl(h).centred ? Ctl(h).centred(*mode, *reference, timing) : FALSE;
}
ULONG GcoGetCrtcTimings(PVOID h, ULONG c, GCO_CRTC_READBACK* readback) {
  Log(CName(), "GetCrtcTimings", {P(h), c});
  const auto* given = reinterpret_cast<const UCHAR*>(readback);
  // The caller's bytes are saved before the readback replaces them, so a test can check what the
  // layer had put in the record. Doing this after the assignment would save the script's own
  // answer.
  Ctl(h).readback_given.assign(given, given + sizeof *readback);
  *readback = Ctl(h).readback;
  return 1;
}
BOOL GcoIsModeBandwidthAllowed(PVOID h, DAL_MODE* mode, ULONG c) {
  Log(CName(), "IsModeBandwidthAllowed", {P(h), mode->ulWidth, mode->ulHeight, mode->ulRefreshRate, c});
  // A controller without this hook allows the mode. ValidateMode has the same default, so a test
  // scripts just the limits it cares about.
  return Ctl(h).bandwidth_allowed ? Ctl(h).bandwidth_allowed(*mode, c) : TRUE;
}
void GcoSetDfpSize(PVOID h, ULONG w, ULONG hgt, ULONG type) { Log(CName(), "SetDfpSize", {P(h), w, hgt, type}); }
ULONG GcoGetDisplayOffset(PVOID h, ULONG c, GCO_DISPLAY_SURFACE_INFO* record) {
  Log(CName(), "GetDisplayOffset", {P(h), c});
  static_assert(sizeof *record == sizeof FakeController::display_offset);
  std::memcpy(record, Ctl(h).display_offset, sizeof *record);
  // The base comes from scan_start and has to be set after the copy, which would otherwise
  // overwrite it with the word from display_offset.
  record->ulBase = Ctl(h).scan_start;
  return 1;
}
BOOL GcoCurrentBandwidth(PVOID h, ULONG c, ULONG, GCO_CRTC_TIMING* timing) {
  Log(CName(), "GetCurrentBandwidth", {P(h), c});
  *timing = GCO_CRTC_TIMING{};
  return TRUE;
}
ULONG GcoEnumModes(PVOID h, DAL_MODE* mode, ULONG c, ULONG position) {
  Log(CName(), "EnumModes", {P(h), c, position});
  // There is one cursor and one mode list for each of two controllers, so a higher index ends here
  // before either array is touched.
  if (c >= 2) return 0;
  // The cursor counts calls; the position is not used as an index. With three modes, positions 0,
  // 1, 2 answer the modes in order and the fourth call answers 0, but positions 0, 5 also give the
  // first two. The cursor lives in the Kit and stays at the end until position 0 is asked again.
  std::size_t& cursor = K().enum_cursor[c];
  if (position == 0) cursor = 0;  // position 0 starts the walk
  const auto& modes = Ctl(h).enum_modes[c];
  if (cursor >= modes.size()) return 0;
  *mode = modes[cursor++];
  return 1;
}
BOOL GcoValidateMode(PVOID h, ULONG c, PVOID mode, GCO_CRTC_TIMING* timing) {
  const DAL_MODE& m = *static_cast<DAL_MODE*>(mode);
  Log(CName(), "ValidateMode", {P(h), c, m.ulWidth, m.ulHeight, m.ulBitsPerPixel, m.ulRefreshRate, P(timing)});
  // Without a hook the mode is valid and the timing is left as the caller passed it. The timing's
  // address is logged, so a null one can be recognised.
  return Ctl(h).validate ? Ctl(h).validate(c, m, timing) : TRUE;
}
// Without a hook the bandwidth is zero, and the value is written in both cases.
void GcoModeBandwidth(PVOID h, DAL_MODE* mode, GCO_CRTC_TIMING*, GCO_FIXED* value, ULONG c) {
  Log(CName(), "GetModeBandwidth", {P(h), mode->ulWidth, c});
  *value = Ctl(h).bandwidth ? Ctl(h).bandwidth(*mode) : GCO_FIXED{};
}
void GcoPeakBandwidth(PVOID h, DAL_MODE* mode, GCO_CRTC_TIMING*, GCO_FIXED* value, ULONG c) {
  Log(CName(), "GetModePeakBandwidth", {P(h), mode->ulWidth, c});
  *value = Ctl(h).peak ? Ctl(h).peak(*mode) : GCO_FIXED{};
}
// Uses the same bandwidth hook as GcoModeBandwidth, so one script serves both forms and the logged
// name shows which of them the layer chose. The two peak forms share the peak hook in the same
// way.
void GcoModeBandwidthLegacy(PVOID h, DAL_MODE* mode, GCO_FIXED* value) {
  Log(CName(), "GetModeBandwidthLegacy", {P(h), mode->ulWidth});
  *value = Ctl(h).bandwidth ? Ctl(h).bandwidth(*mode) : GCO_FIXED{};
}
void GcoPeakBandwidthLegacy(PVOID h, DAL_MODE* mode, GCO_FIXED* value) {
  Log(CName(), "GetModePeakBandwidthLegacy", {P(h), mode->ulWidth});
  *value = Ctl(h).peak ? Ctl(h).peak(*mode) : GCO_FIXED{};
}
// The controller object's property records: its size first, a record of a wrong size left untouched; the
// two notices take none.
ULONG GcoGetControllerProperty(PVOID h, ULONG reserved, ULONG property, PVOID record) {
  // Without a record there is no size to read, so the log shows 0 in its place. This test must
  // come before the size is copied out of the record.
  if (property == GCO_PROPERTY_POWER_NOTICE || property == GCO_PROPERTY_PROFILE_NOTICE || !record) {
    Log(CName(), "GetControllerProperty", {P(h), reserved, property, 0});
    return 0;
  }
  ULONG size;
  std::memcpy(&size, record, sizeof size);
  Log(CName(), "GetControllerProperty", {P(h), reserved, property, size});
  // The power level has a longer record with two values and accepts any size from that record's
  // own upwards, so it is handled before the general size rule.
  if (property == GCO_PROPERTY_POWER_LEVEL) {
    if (size < sizeof(GCO_PROPERTY_POWER)) return 0;
    auto* r = static_cast<GCO_PROPERTY_POWER*>(record);
    r->ulLevel = Ctl(h).property_values[property];
    r->ulLine = Ctl(h).property_values2[property];
    return 0;
  }
  // The DDC line property also takes a record larger than GCO_PROPERTY_VALUE, while the others
  // need the exact size. With one word too many, the DDC line is still answered and the others
  // leave the record as it was.
  const bool exact = property != GCO_PROPERTY_DDC_LINE;
  // The bound on the property comes before the array is indexed. The result is 0 on success and on
  // refusal, so the caller can tell them apart just by the value in the record.
  if (property >= 8 || (exact ? size != sizeof(GCO_PROPERTY_VALUE) : size < sizeof(GCO_PROPERTY_VALUE))) return 0;
  static_cast<GCO_PROPERTY_VALUE*>(record)->ulValue = Ctl(h).property_values[property];
  return 0;
}
ULONG GcoSetAdjustmentTimings(PVOID h, ULONG c, const GXO_TIMING_ADJUST* timing) {
  Log(CName(), "SetAdjustmentTimings", {P(h), c, P(timing)});
  return Ctl(h).adjust_timings_result;
}

// Called by the layer to bring the controller up. It turns the script into the interface record:
// counts and capability words first, then the function slots. A slot that is not assigned keeps
// what the caller had put there.
BOOL ControllerEntry(PVOID mp, PVOID block, const MP_ADAPTER_INFO* info, GCO_INTERFACE* rec) {
  FakeController& c = K().controller;
  Log(c.name, "Enable", {P(mp), P(block), P(info), P(rec), rec->ulSize, P(rec->pvOwner),
                           reinterpret_cast<ULONG_PTR>(rec->pfnService)});
  // The attempt is already logged at this point, so a refused enable still shows in the calls, and
  // the record stays untouched.
  if (!c.enable_result) return FALSE;
  rec->ulVersion = GCO_INTERFACE_VERSION;
  rec->ulControllerCount = c.controllers;
  // Both entries are filled even if the script reports one controller; ulControllerCount is what
  // tells the layer how many to use.
  for (int i = 0; i < 2; ++i) {
    rec->aulControllerFlags[i] = c.running[i];
    rec->aulControllerCaps[i] = c.caps[i];
  }
  rec->ulCapsS = c.s;
  rec->ulCapsH = c.h;
  rec->ulCapsP = c.p;
  // The record points into the Kit's own string, so changing the controller's name or calling
  // Reset ends the life of this pointer.
  rec->pszName = c.name.c_str();
  rec->FirstAvailable = c.available[0];
  rec->SecondAvailable = c.available[1];
  rec->Reference = c.reference;
  rec->EnumModes = GcoEnumModes;
  rec->ValidateMode = GcoValidateMode;
  rec->GetModeBandwidth = GcoModeBandwidth;
  rec->GetModePeakBandwidth = GcoPeakBandwidth;
  rec->GetModeBandwidthLegacy = GcoModeBandwidthLegacy;
  rec->GetModePeakBandwidthLegacy = GcoPeakBandwidthLegacy;
  rec->GetControllerProperty = GcoGetControllerProperty;
  rec->SetAdjustmentTimings = GcoSetAdjustmentTimings;
  rec->Release = GcoRelease;
  rec->SetMode = GcoSetMode;
  rec->SetEvent = GcoSetEvent;
  rec->GetPowerStates = GcoGetPowerStates;
  rec->SetPowerState = GcoSetPowerState;
  rec->NotifyDisplaysOnOff = GcoNotifyDisplaysOnOff;
  rec->AllocOverlay = GcoAllocOverlay;
  rec->FreeOverlay = GcoFreeOverlay;
  rec->EnableOverlay = GcoEnableOverlay;
  rec->GetOvBrightnessRange = GcoOvRange<0>;
  rec->GetOvContrastRange = GcoOvRange<1>;
  rec->GetOvSaturationRange = GcoOvRange<2>;
  rec->GetOvHueRange = GcoOvRange<3>;
  rec->GetOvGammaRange = GcoOvRange<4>;
  rec->GetOvAlphaRange = GcoOvRange<5>;
  rec->GetOvAlphaPerPixRange = GcoOvRange<6>;
  {
    // Members and functions are matched by position, in the same order as the range slots above.
    // Setting no_ov_set[3] makes SetOvHue null while GetOvHueRange still answers, a controller
    // that reports a range it cannot set.
    PFN_GXO_SET_VALUE GCO_INTERFACE::*sets[7] = {&GCO_INTERFACE::SetOvBrightness, &GCO_INTERFACE::SetOvContrast,
                                                 &GCO_INTERFACE::SetOvSaturation, &GCO_INTERFACE::SetOvHue,
                                                 &GCO_INTERFACE::SetOvGamma,      &GCO_INTERFACE::SetOvAlpha,
                                                 &GCO_INTERFACE::SetOvAlphaPerPix};
    const PFN_GXO_SET_VALUE fns[7] = {GcoOvSet<0>, GcoOvSet<1>, GcoOvSet<2>, GcoOvSet<3>,
                                      GcoOvSet<4>, GcoOvSet<5>, GcoOvSet<6>};
    for (int r = 0; r < 7; ++r) rec->*sets[r] = c.no_ov_set[r] ? nullptr : fns[r];
  }
  // The slot has a generic function type, so the layer must cast it back to the signature of
  // GcoLcdExtra before the call. Without the hook the slot is not assigned.
  if (c.lcd_extra) rec->Reserved112 = reinterpret_cast<PFN_GXO_RESERVED>(GcoLcdExtra);
  rec->GetExtraBandwidth = GcoExtraBandwidth<0>;
  rec->GetExtraBandwidth2 = GcoExtraBandwidth<1>;
  rec->GetTextCursorBlinkRange = GcoBlinkRange;
  rec->SetTextCursorBlink = GcoSetBlink;
  rec->GetCurrentModeBandwidth = GcoCurrentModeBandwidth;
  rec->GetCrc = GcoGetCrc;
  rec->GetBiosInfoTable = GcoGetBiosInfoTable;
  rec->GetBiosDataTable = GcoGetBiosDataTable;
  rec->AccessRegister = GcoAccessRegister;
  rec->ReprogramDisplayFifo = GcoReprogramDisplayFifo;
  rec->SetOverlayFormat = GcoSetOverlayFormat;
  rec->GetPowerStateInfo = GcoGetPowerStateInfo;
  rec->SetGPIOState = GcoSetGPIOState;
  rec->Reserved452 = GcoReserved452;
  rec->Reserved456 = GcoReserved456;
  rec->GetSystemBiosInfo = GcoGetSystemBiosInfo;
  rec->UpdateBiosState = GcoUpdateBiosState;
  rec->GetTmdsOption = GcoGetTmdsOption;
  rec->SetTmdsOption = GcoSetTmdsOption;
  rec->GetTmdsCoherentMode = GcoGetTmdsCoherentMode;
  rec->SetTmdsCoherentMode = GcoSetTmdsCoherentMode;
  rec->Reserved460 = GcoReserved460;
  rec->Reserved464 = GcoReserved464;
  rec->Reserved468 = GcoReserved468;
  rec->ServiceRequest = GcoServiceRequest;
  rec->SetClocks = GcoSetClocks;
  rec->GetClockInfo = GcoGetClockInfo;
  rec->GetModeTiming = GcoGetModeTiming;
  rec->GetCenteredTiming = GcoGetCenteredTiming;
  rec->GetCrtcTimings = GcoGetCrtcTimings;
  rec->IsModeBandwidthAllowed = GcoIsModeBandwidthAllowed;
  rec->SetDfpSize = GcoSetDfpSize;
  rec->GetDisplayOffset = GcoGetDisplayOffset;
  rec->GetCurrentBandwidth = GcoCurrentBandwidth;
  rec->SetModeExtended = GcoSetModeExtended;
  rec->SetPrimarySurface = GcoSetPrimarySurface;
  rec->SetModeCmdTable = GcoSetModeCmdTable;
  rec->PreModeChange = GcoPreModeChange;
  rec->PostModeChange = GcoPostModeChange;
  rec->SetGamma = GcoSetGamma;
  rec->SetGamma16 = GcoSetGamma16;
  rec->SetPaletteEntries = GcoSetPaletteEntries;
  rec->SetCrtcWindow = GcoSetCrtcWindow;
  rec->SetOffsetControl = GcoSetOffsetControl;
  rec->GetMemoryBandwidth = GcoGetMemoryBandwidth;
  // The I2C entry is offered just when the script asks for it; otherwise the slot keeps the
  // caller's value.
  if (c.i2c_engine) rec->EnableI2cEngine = KitEnableI2cEngine;
  return TRUE;
}

// ---- display objects ----
// What the kit keeps at the start of a display's private block.
struct Block {
  // Points at an element of K().live_displays, so that container must not move its elements while
  // display handles are in use.
  FakeDisplay* object;
  const FakeDisplay* head;  // the object whose sibling list the chain walks
  // An index into head->siblings, not into the layer's display table.
  std::size_t next;         // the next sibling to build
};

// The handle is the private block the layer supplied when it enabled the display. It can be read
// this way once Build has written the Block at its start.
Block& B(PVOID h) { return *static_cast<Block*>(h); }
const std::string& DName(PVOID h) { return B(h).object->name; }

void GdoBlank(PVOID h, ULONG argument, ULONG blank) { Log(DName(h), "Blank", {P(h), argument, blank}); }
void GdoRelease(PVOID h) { Log(DName(h), "Release", {P(h)}); }
// The output status the object reports follows its output: slot 39 (EnableOutput) switches it on, on the
// controller given, slot 38 (DisableOutput) off.
void GdoDisableOutput(PVOID h, ULONG c) {
  Log(DName(h), "DisableOutput", {P(h), c});
  // The controller number is kept, so GdoGetOutputStatus reports status 0 together with the
  // controller that was last in use.
  B(h).object->lit = false;
}
void GdoEnableOutput(PVOID h, ULONG c) {
  Log(DName(h), "EnableOutput", {P(h), c});
  B(h).object->lit = true;
  B(h).object->lit_controller = c;
}
ULONG GdoGetPanelState(PVOID h) {
  Log(DName(h), "GetPanelState", {P(h)});
  return B(h).object->panel_state;
}
ULONG GdoGetConnectorInfo(PVOID h, GDO_CONNECTOR_INFO* info) {
  Log(DName(h), "GetConnectorInfo", {P(h)});
  *info = B(h).object->connector;
  return 0;
}
ULONG GdoGetEncoderInfo(PVOID h, const void*, GDO_ENCODER_INFO* reply) {
  Log(DName(h), "GetEncoderInfo", {P(h)});
  // The hook fills the reply as raw bytes. Without one the answer is 2 and the reply is not
  // written.
  return B(h).object->encoder_info ? B(h).object->encoder_info(reinterpret_cast<PUCHAR>(reply)) : 2;
}
BOOL GdoGetRefreshRates(PVOID h, DAL_REFRESH_RECORD* record, ULONG argument) {
  // The caller's size word has to be logged first, because the copy below replaces the whole
  // record including that word.
  Log(DName(h), "GetRefreshRates", {P(h), record->ulSize, argument});
  // Copies the scripted record whole; its count may claim more rates than the record holds.
  *record = B(h).object->refresh;
  return B(h).object->refresh_result;
}
void GdoSetRefreshRate(PVOID h, ULONG refresh) { Log(DName(h), "SetRefreshRate", {P(h), refresh}); }
ULONG GdoSetTvStandard(PVOID h, ULONG standard) {
  Log(DName(h), "SetTvStandard", {P(h), standard});
  return B(h).object->tv_standard_result;
}
// Adjustment slots by kind bit number: each range slot answers the script's range (two records for the
// position and size queries), each set slot logs its value.
constexpr const char* kKindNames[DAL_ADJUSTMENT_KINDS] = {
    "Brightness", "Adjustment2", "Saturation", "Contrast", "Position", "", "Size", "", "DotCrawl",
    "SvideoFilter", "CompositeFilter", "Adjustment11", "LumaFlicker", "Overscan", "TvStandards", "OutputFormat",
    "", "", "HSync", "VSync", "CSync", "FrameModulation", "Adjustment22", "Adjustment23", "ColorTemperature", ""};
// Bit picks the logged name and the scripted range. The name is built from the table, so it can
// differ from the slot: GetTvStandards logs as "GetTvStandardsRange" and GetFrameModulation as
// "GetFrameModulationRange". Searches with CallsTo need the logged form.
template <int Bit>
void GdoGetRange(PVOID h, GXO_ADJUST_RANGE* range, ULONG argument) {
  Log(DName(h), std::string("Get") + kKindNames[Bit] + "Range", {P(h), argument});
  const FakeDisplay& d = *B(h).object;
  range[0] = d.ranges[Bit];
  // Position and size each fill two records, so the caller must give room for two: Bit 4 answers
  // ranges[4] and ranges[5], Bit 6 answers ranges[6] and ranges[7]. That is why kinds 5 and 7 have
  // empty names. With one_geometry_record set, the second record is left alone.
  if ((Bit == 4 || Bit == 6) && !d.one_geometry_record) range[1] = d.ranges[Bit + 1];
}
// The logged name has no suffix here: Bit 13 logs "SetOverscan" where the query logs
// "GetOverscanRange".
template <int Bit>
void GdoSetValue(PVOID h, LONG value) {
  Log(DName(h), std::string("Set") + kKindNames[Bit], {P(h), static_cast<ULONG_PTR>(static_cast<ULONG>(value))});
}
// Position and size take two values in one call, so they cannot use the GdoSetValue template.
void GdoSetPosition(PVOID h, LONG a, LONG b) {
  Log(DName(h), "SetPosition", {P(h), static_cast<ULONG>(a), static_cast<ULONG>(b)});
}
void GdoSetSize(PVOID h, LONG a, LONG b) { Log(DName(h), "SetSize", {P(h), static_cast<ULONG>(a), static_cast<ULONG>(b)}); }
// The display index of an object's block in the layer the kit serves (7 when unknown).
ULONG IndexOf(PVOID h) {
  // The display is found by its private block, the same pointer the display slots get as their
  // handle. Before Layer::Initialize has set the instance the result is the unknown index.
  const DAL_INSTANCE* inst = K().instance;
  if (!inst) return DAL_MAX_DISPLAYS;
  // The second bound keeps the loop inside aDisplays even if the layer's count is larger than the
  // array.
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if (inst->aDisplays[i].pvPrivate == h) return i;
  return DAL_MAX_DISPLAYS;
}
BOOL GdoDetect(PVOID h) {
  Log(DName(h), "DetectDisplay", {P(h)});
  const ULONG index = IndexOf(h);
  // The connected mask goes by the layer's display index, not by display type: 5 means displays 0
  // and 2 are attached. The index test comes first, so an unknown display reads as not connected
  // and does not pick some higher bit.
  return index < DAL_MAX_DISPLAYS && (K().connected & (1u << index)) ? TRUE : FALSE;
}
// DDC line hooks on the object's wires: line 0 is the clock, line 1 the data.
ULONG GdoReadLine(PVOID h, ULONG line) {
  // Requires a scripted DDC line. Fill installs the two line hooks just for displays that have
  // one, so the pointer is not tested.
  DdcLine& l = *B(h).object->ddc;
  // Each access moves the simulated clock on by 50 ns, so a loop that polls the line makes time
  // pass on the bus model and can reach its timeout.
  K().now_ns += 50;
  l.reads++;
  // Counts the accesses made while bMPSynchronizeExecution is not running a routine, so a test can
  // check that line traffic stays inside synchronized sections.
  if (!K().inside_sync) l.outside_sync++;
  return (line == DAL_DDC_CLOCK ? l.bus.scl(K().now_ns) : l.bus.sda(K().now_ns)) ? 1 : 0;
}
void GdoWriteLine(PVOID h, ULONG value, ULONG line) {
  DdcLine& l = *B(h).object->ddc;
  K().now_ns += 50;
  l.writes++;
  if (!K().inside_sync) l.outside_sync++;
  (line == DAL_DDC_CLOCK ? l.scl_low : l.sda_low) = value == 0;
  // The bus takes the state of both wires at once, so the other wire's last state is kept in the
  // DdcLine. Writing 0 to the clock pulls it low and leaves the data as it was; a value other than
  // 0 releases the line.
  l.bus.drive(sim::hw::I2cBus::Gpio, l.scl_low, l.sda_low, K().now_ns);
}
BOOL GdoPreDdc(PVOID h) {
  Log(DName(h), "PreDDCQuery", {P(h)});
  return B(h).object->pre_ddc;
}
void GdoPostDdc(PVOID h, BOOL ok) { Log(DName(h), "PostDDCQuery", {P(h), static_cast<ULONG_PTR>(ok)}); }
ULONG GdoSetDisplayConnector(PVOID h, ULONG option) {
  Log(DName(h), "SetDisplayConnector", {P(h), option});
  // Answers 1 as long as another option follows this one. With three connector options, options 0
  // and 1 answer 1 and option 2 answers 0, which ends a walk over them.
  return option + 1 < B(h).object->connector_options ? 1 : 0;
}
ULONG GdoGetMonitorInfo(PVOID h, DAL_INF_MONITOR* record) {
  Log(DName(h), "GetMonitorInfo", {P(h)});
  const FakeDisplay& d = *B(h).object;
  // The record is written just when the scripted result is not zero; on failure the caller's bytes
  // stay.
  if (d.monitor_info_result) *record = d.os_monitor;
  return d.monitor_info_result;
}
// Not logged, like the two line hooks and GdoGetOutputStatus, so a test cannot count these calls
// through CallsTo.
BOOL GdoIsHotPluggable(PVOID h) { return B(h).object->hot_pluggable; }
void GdoInitializeDevice(PVOID h, DAL_EDID* edid) {
  Log(DName(h), "InitializeDevice", {P(h), edid->ulLength, edid->ulVersion});
}
BOOL GdoReadDdcBlock(PVOID h, DAL_EDID* edid) {
  Log(DName(h), "ReadDdcBlock", {P(h)});
  return B(h).object->read_block ? B(h).object->read_block(edid) : FALSE;
}
BOOL GdoIsModeSupportedEx(PVOID h, DAL_MODE* mode, GCO_CRTC_TIMING* timing, ULONG c) {
  Log(DName(h), "IsModeSupportedEx", {P(h), mode->ulWidth, mode->ulHeight, mode->ulRefreshRate, timing->usPixelClock, c});
  // Accepts the mode when nothing is scripted, and GdoIsModeSupported does the same. The timing
  // must not be null, since its pixel clock is logged.
  return B(h).object->supports_ex ? B(h).object->supports_ex(*mode, *timing) : TRUE;
}
void GdoGetPanelId(PVOID h, PUCHAR bytes) {
  Log(DName(h), "GetPanelId", {P(h)});
  if (B(h).object->panel_id) B(h).object->panel_id(bytes);
}
BOOL GdoIsModeSupported(PVOID h, DAL_MODE* mode, ULONG c) {
  Log(DName(h), "IsModeSupported", {P(h), mode->ulFlags, mode->ulWidth, mode->ulHeight, mode->ulBitsPerPixel,
                                    mode->ulRefreshRate, c});
  return B(h).object->supports ? B(h).object->supports(*mode) : TRUE;
}
// With five scripted modes and room for three, three are copied and 5 is returned.
ULONG GdoGetModeList(PVOID h, DAL_MODE* modes, ULONG count) {
  Log(DName(h), "GetModeList", {P(h), count});
  const auto& list = B(h).object->mode_list;
  // Answers the script's count, however many fit; the layer must keep to the room it gave.
  for (ULONG i = 0; i < list.size() && i < count; ++i) modes[i] = list[i];
  return static_cast<ULONG>(list.size());
}
BOOL GdoGetModeTiming(PVOID h, DAL_MODE* mode, GCO_CRTC_TIMING* timing, ULONG a, ULONG b) {
  Log(DName(h), "GetModeTiming", {P(h), mode->ulWidth, mode->ulHeight, mode->ulRefreshRate, a, b});
  const FakeDisplay& d = *B(h).object;
  // The hook decides both the timing and the result. Without it just the active size is filled in:
  // 1024 by 768 gives usHDisplay 1024 and usVDisplay 768, with the totals and the pixel clock at
  // zero.
  if (d.mode_timing) return d.mode_timing(*mode, timing);
  *timing = GCO_CRTC_TIMING{};
  timing->usHDisplay = static_cast<USHORT>(mode->ulWidth);
  timing->usVDisplay = static_cast<USHORT>(mode->ulHeight);
  return TRUE;
}
BOOL GdoIsCustomModeValid(PVOID h, const GDO_CUSTOM_MODE_RECORD* r) {
  Log(DName(h), "IsCustomModeValid",
      {P(h), r->ulSize, r->ulFlags, r->ulWidth, r->ulHeight, r->ulValueA, r->ulValueB, r->ulRefreshRate});
  return B(h).object->custom_valid ? B(h).object->custom_valid(*r) : TRUE;
}
ULONG GdoDeviceData(PVOID h, PVOID buffer, ULONG length, ULONG item) {
  auto* bytes = static_cast<PUCHAR>(buffer);
  // Starts at zero so that a buffer shorter than four bytes still logs a defined word. It is taken
  // before anything is written, so for the items that are read it shows what the caller had left
  // in the buffer.
  ULONG word = 0;
  std::memcpy(&word, bytes, length < 4 ? length : 4);
  Log(DName(h), "DeviceData", {P(h), item, length, word});
  // Items 1 and 5 are read; 9 asks for a pending adapter-box command and 0 hands it over; the others
  // are written.
  const FakeDisplay& d = *B(h).object;
  if ((item == 1 || item == 5) && length >= 1) bytes[0] = d.items[item];
  // Asking does not consume the command, and neither does handing it over below, so item 9 goes on
  // answering 1 until the test empties device_command.
  if (item == 9) return d.device_command.empty() ? 0 : 1;
  if (item == 0) {
    // At most the caller's length is copied, and the number of bytes copied is the answer: a
    // 6-byte command with a length of 4 hands over the first four bytes and returns 4.
    const ULONG n = static_cast<ULONG>(d.device_command.size() < length ? d.device_command.size() : length);
    std::memcpy(bytes, d.device_command.data(), n);
    return n;
  }
  return 1;
}
BOOL GdoSetDisplayOption(PVOID h, ULONG option, ULONG value, PVOID pointer) {
  std::vector<ULONG_PTR> args{P(h), option, value};
  // The option decides what the pointer refers to, so it is followed just for the two known cases.
  // The entry has eight arguments for option 3 with a mode, four for option 2 with a word, and
  // three otherwise.
  if (option == 3 && pointer) {
    const DAL_MODE& m = *static_cast<DAL_MODE*>(pointer);
    args.insert(args.end(), {m.ulFlags, m.ulWidth, m.ulHeight, m.ulBitsPerPixel, m.ulRefreshRate});
  } else if (option == 2 && pointer) {
    args.push_back(*static_cast<PULONG>(pointer));
  }
  Log(DName(h), "SetDisplayOption", args);
  return B(h).object->display_option_result;
}
void GdoSetDpmsState(PVOID h, ULONG state) { Log(DName(h), "SetDpmsState", {P(h), state}); }
void GdoNotifyPowerState(PVOID h, ULONG state) { Log(DName(h), "NotifyPowerState", {P(h), state}); }
ULONG GdoBeginAdjust(PVOID h) {
  Log(DName(h), "BeginAdjust", {P(h)});
  return 0;
}
ULONG GdoCommitAdjust(PVOID h) {
  Log(DName(h), "CommitAdjust", {P(h)});
  return 0;
}
ULONG GdoReserved420(PVOID h, ULONG c, DAL_TIMING_OPTIONS* options, ULONG r) {
  Log(DName(h), "Reserved420", {P(h), c, r});
  *options = B(h).object->timing_options;
  return 0;
}
ULONG GdoReserved428(PVOID h, ULONG c, PVOID block, ULONG value) {
  Log(DName(h), "Reserved428", {P(h), c, value});
  FakeDisplay& d = *B(h).object;
  const UCHAR* bytes = static_cast<const UCHAR*>(block);
  // The block is copied because the caller may reuse its memory after the call. It must be
  // DAL_CMD_PROGRAMMING_BLOCK_SIZE bytes long, as that many are read whatever the value argument
  // says.
  d.offered_blocks.emplace_back(bytes, bytes + DAL_CMD_PROGRAMMING_BLOCK_SIZE);
  // A timing_offer hook can judge each offered block; without it each offer gets the same scripted
  // answer.
  return d.timing_offer ? d.timing_offer(c, bytes, value) : d.timing_state_answer;
}
ULONG GdoSetTimingAdjustment(PVOID h, ULONG word, PULONG source, PULONG second, ULONG state) {
  Log(DName(h), "SetTimingAdjustment", {P(h), word, source[0], source[1], second[0], second[1], state});
  // States 2 and 4 hand two words back through source, after the caller's values have been logged.
  // Both source and second must hold two words in any state, because the log reads them.
  if (state == 2 || state == 4) std::memcpy(source, B(h).object->timing_source, 2 * sizeof(ULONG));
  return 0;
}
void GdoReserved432(PVOID h, const DAL_COMBINED_GEOMETRY* record) {
  const DAL_COMBINED_GEOMETRY& g = *record;
  // The order of the logged values is flags, second size, first size, second position, first
  // position, overscan, so a test must not expect the first of a pair in front.
  Log(DName(h), "Reserved432", {P(h), g.ulFlags, static_cast<ULONG>(g.lSize2), static_cast<ULONG>(g.lSize1),
                                static_cast<ULONG>(g.lPosition2), static_cast<ULONG>(g.lPosition1),
                                static_cast<ULONG>(g.lOverscan)});
}
void GdoSetMode(PVOID h, DAL_MODE* mode, ULONG c, PFN_GXO_TIMING_CALLBACK callback, PVOID context) {
  Log(DName(h), "SetModeOutput", {P(h), c, mode->ulWidth, mode->ulHeight, mode->ulRefreshRate, P(context)});
  // The hook gets the layer's callback and context and can call back into the layer while SetMode
  // is still running, as a display that adjusts the timing would.
  if (B(h).object->on_set_mode) B(h).object->on_set_mode(callback, context, c);
}
void GdoSetModeExtended(PVOID h, DAL_MODE* mode, ULONG c, PFN_GXO_TIMING_CALLBACK, PVOID, ULONG types) {
  Log(DName(h), "SetModeExtended", {P(h), c, mode->ulWidth, mode->ulHeight, types});
}
void GdoPreModeChange(PVOID h, DAL_MODE* mode) { Log(DName(h), "PreModeChange", {P(h), mode->ulWidth}); }
void GdoPostModeChange(PVOID h, DAL_MODE* mode) { Log(DName(h), "PostModeChange", {P(h), mode->ulWidth}); }
ULONG GdoGetOutputStatus(PVOID h, PULONG status, PULONG controller) {
  *status = B(h).object->lit ? 1 : 0;
  *controller = B(h).object->lit_controller;
  return 0;
}
// Declared ahead because Fill stores its address, while its body needs Build, which in turn calls
// Fill.
BOOL GdoEnableSibling(PVOID mp, PVOID block, PVOID previous, const MP_ADAPTER_INFO* info, GDO_INTERFACE* rec);

// Turns a display's live copy into the interface record. It runs after Build has written the
// block, since the sibling bit depends on block.next and block.head.
void Fill(GDO_INTERFACE* rec, Block& block) {
  const FakeDisplay& d = *block.object;
  rec->ulVersion = GDO_INTERFACE_VERSION;
  rec->ulDisplayType = d.type;
  rec->ulActiveAtStart = d.active_at_start;
  rec->ulDisplayFlags = d.display_flags;
  rec->ulExclusionMask = d.exclusion;
  rec->ulOptionCaps = d.option_caps;
  rec->ulCapsA = d.caps_a;
  rec->ulCapsB = d.caps_b;
  // The bit tells the layer that EnableSibling has another object to give. For a head with one
  // sibling, next is 0 and the bit is set; for that sibling next is 1, so the bit is not added and
  // the chain ends.
  if (d.endless_siblings || block.next < block.head->siblings.size()) rec->ulCapsB |= GDO_B_SIBLING;
  // Points into the live copy, so it stays good as long as K().live_displays keeps the object.
  rec->pszName = d.name.c_str();
  rec->ulPreferredRefresh = d.preferred_refresh;
  rec->ulDdcLine = d.i2c_line;
  rec->ausDongleAddresses[0] = d.dongle[0];
  rec->ausDongleAddresses[1] = d.dongle[1];
  if (d.ddc) {
    // The bits and the two hooks are set together, so a display without scripted wires gets
    // neither from here. This has to follow the assignment of ulCapsB above, which would wipe the
    // bits.
    rec->ulCapsB |= GDO_B_READ_LINE | GDO_B_WRITE_LINE;
    rec->ReadLine = GdoReadLine;
    rec->WriteLine = GdoWriteLine;
  }
  rec->PreDDCQuery = GdoPreDdc;
  rec->PostDDCQuery = GdoPostDdc;
  rec->SetDisplayConnector = GdoSetDisplayConnector;
  rec->GetMonitorInfo = GdoGetMonitorInfo;
  rec->IsHotPluggable = GdoIsHotPluggable;
  rec->InitializeDevice = GdoInitializeDevice;
  rec->ReadDdcBlock = GdoReadDdcBlock;
  rec->IsModeSupportedEx = GdoIsModeSupportedEx;
  rec->GetPanelId = GdoGetPanelId;
  rec->Blank = GdoBlank;
  rec->Release = GdoRelease;
  rec->DisableOutput = GdoDisableOutput;
  rec->EnableOutput = GdoEnableOutput;
  rec->GetPanelState = GdoGetPanelState;
  rec->GetConnectorInfo = GdoGetConnectorInfo;
  rec->GetEncoderInfo = GdoGetEncoderInfo;
  rec->GetRefreshRates = GdoGetRefreshRates;
  rec->SetRefreshRate = GdoSetRefreshRate;
  rec->SetTvStandard = GdoSetTvStandard;
  // The template argument must match the kind's position in kKindNames and in ranges, and a get
  // slot and its set slot use the same number. Kind 14 has no GdoSetValue slot, as
  // GdoSetTvStandard handles it.
  rec->GetBrightnessRange = GdoGetRange<0>;
  rec->GetAdjustment2Range = GdoGetRange<1>;
  rec->GetSaturationRange = GdoGetRange<2>;
  rec->GetContrastRange = GdoGetRange<3>;
  rec->GetPositionRange = GdoGetRange<4>;
  rec->GetSizeRange = GdoGetRange<6>;
  rec->GetDotCrawlRange = GdoGetRange<8>;
  rec->GetSvideoFilterRange = GdoGetRange<9>;
  rec->GetCompositeFilterRange = GdoGetRange<10>;
  rec->GetAdjustment11Range = GdoGetRange<11>;
  rec->GetLumaFlickerRange = GdoGetRange<12>;
  rec->GetOverscanRange = GdoGetRange<13>;
  rec->GetTvStandards = GdoGetRange<14>;
  rec->GetOutputFormatRange = GdoGetRange<15>;
  rec->GetHSyncRange = GdoGetRange<18>;
  rec->GetVSyncRange = GdoGetRange<19>;
  rec->GetCSyncRange = GdoGetRange<20>;
  rec->GetFrameModulation = GdoGetRange<21>;
  rec->GetAdjustment22Range = GdoGetRange<22>;
  rec->GetAdjustment23Range = GdoGetRange<23>;
  rec->GetColorTemperatureRange = GdoGetRange<24>;
  rec->SetBrightness = GdoSetValue<0>;
  rec->SetAdjustment2 = GdoSetValue<1>;
  rec->SetSaturation = GdoSetValue<2>;
  rec->SetContrast = GdoSetValue<3>;
  rec->SetPosition = GdoSetPosition;
  rec->SetSize = GdoSetSize;
  rec->SetDotCrawl = GdoSetValue<8>;
  rec->SetSvideoFilter = GdoSetValue<9>;
  rec->SetCompositeFilter = GdoSetValue<10>;
  rec->SetAdjustment11 = GdoSetValue<11>;
  rec->SetLumaFlicker = GdoSetValue<12>;
  rec->SetOverscan = GdoSetValue<13>;
  rec->SetOutputFormat = GdoSetValue<15>;
  rec->SetHSync = GdoSetValue<18>;
  rec->SetVSync = GdoSetValue<19>;
  rec->SetCSync = GdoSetValue<20>;
  rec->SetFrameModulation = GdoSetValue<21>;
  rec->SetAdjustment22 = GdoSetValue<22>;
  rec->SetAdjustment23 = GdoSetValue<23>;
  rec->SetColorTemperature = GdoSetValue<24>;
  rec->DetectDisplay = GdoDetect;
  rec->IsModeSupported = GdoIsModeSupported;
  rec->GetModeList = GdoGetModeList;
  rec->GetModeTiming = GdoGetModeTiming;
  rec->IsCustomModeValid = GdoIsCustomModeValid;
  rec->DeviceData = GdoDeviceData;
  rec->SetDisplayOption = GdoSetDisplayOption;
  rec->SetDpmsState = GdoSetDpmsState;
  rec->NotifyPowerState = GdoNotifyPowerState;
  rec->BeginAdjust = GdoBeginAdjust;
  rec->CommitAdjust = GdoCommitAdjust;
  rec->Reserved420 = GdoReserved420;
  rec->Reserved428 = GdoReserved428;
  rec->SetTimingAdjustment = GdoSetTimingAdjustment;
  rec->Reserved432 = GdoReserved432;
  rec->SetMode = GdoSetMode;
  rec->SetModeExtended = GdoSetModeExtended;
  rec->PreModeChange = GdoPreModeChange;
  rec->PostModeChange = GdoPostModeChange;
  rec->GetOutputStatus = GdoGetOutputStatus;
  rec->EnableSibling = GdoEnableSibling;
}

// Makes one display object, either from the enable list or as a sibling. A null head means the
// object is the start of its own chain.
BOOL Build(const FakeDisplay& script, const FakeDisplay* head, std::size_t next, PVOID block, GDO_INTERFACE* rec) {
  // Refuses a record of another size, or a display scripted to fail, before anything is added to
  // live_displays or written to the block.
  if (rec->ulSize != GDO_INTERFACE_SIZE || !script.enable_result) return FALSE;
  // The object works on a copy, so what the layer does to it, such as switching its output on,
  // does not change the script. Tests find that state in live_displays.
  K().live_displays.push_back(script);
  FakeDisplay* live = &K().live_displays.back();
  // The block is the layer's memory for this display and must have room for a Block at its start.
  auto* b = static_cast<Block*>(block);
  *b = Block{live, head ? head : live, next};
  Fill(rec, *b);
  return TRUE;
}

// Walks the head's sibling list one step at a time, with the place in the list kept in the
// previous object's block.
BOOL GdoEnableSibling(PVOID mp, PVOID block, PVOID previous, const MP_ADAPTER_INFO* info, GDO_INTERFACE* rec) {
  Block& prev = B(previous);
  Log(prev.object->name, "EnableSibling", {P(mp), P(block), P(previous), P(info), P(rec)});
  // An endless display hands out copies of itself with a longer name, KITCRT, KITCRT+, KITCRT++
  // and so on. The copy keeps the endless flag, so the chain does not end from this side and the
  // layer has to stop at its own limit.
  if (prev.object->endless_siblings) {
    FakeDisplay copy = *prev.object;
    copy.name += "+";
    return Build(copy, nullptr, 0, block, rec);
  }
  if (prev.next >= prev.head->siblings.size()) return FALSE;
  // The head is passed on unchanged and next goes up by one. With siblings a and b, the head (next
  // 0) builds a (next 1), a builds b (next 2), and b finds 2 >= 2 and answers FALSE.
  return Build(prev.head->siblings[prev.next], prev.head, prev.next + 1, block, rec);
}

template <std::size_t N>
BOOL DisplayEntry(PVOID mp, PVOID block, const MP_ADAPTER_INFO* info, GDO_INTERFACE* rec) {
  // An index beyond the script throws, so the layer must keep to the count from
  // pMPGetDisplayEnableList.
  const FakeDisplay& script = K().displays.at(N);
  Log(script.name, "Enable", {P(mp), P(block), P(info), P(rec), rec->ulSize});
  // The head's siblings are walked through the live copy, which keeps the script's list.
  if (!Build(script, nullptr, 0, block, rec)) return FALSE;
  return TRUE;
}

constexpr PFN_GCO_ENABLE kControllerList[] = {ControllerEntry};
// The entry's signature carries no index, so each position in the list needs its own instance of
// the template to know which script it serves.
constexpr PFN_GDO_ENABLE kDisplayList[MP_DISPLAY_ENTRIES] = {DisplayEntry<0>, DisplayEntry<1>, DisplayEntry<2>,
                                                             DisplayEntry<3>, DisplayEntry<4>, DisplayEntry<5>,
                                                             DisplayEntry<6>};

void Seam(const std::string& slot, std::vector<ULONG_PTR> args = {}) { Log("seam", slot, std::move(args)); }

}  // namespace

// Built on first use and shared by the whole test program, so what one test leaves behind is seen
// by the next unless Reset runs between them.
Kit& K() {
  static Kit kit;
  return kit;
}

void Reset() {
  // Replaces calls, scripts, hooks, registry and live displays at once. Interface records filled
  // earlier hold pointers into the old contents, so call this before a Layer is built and not
  // while one is in use.
  K() = Kit{};
  K().adapter.ulChipFamily = 44;
  K().adapter.ulDeviceId = 0x5A10;
  // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB. The adapter fields have to be set after
  // the assignment above, which replaces them.
  K().adapter.ulFrameBufferLength = 64u << 20;
}

PVOID MiniportHandle() { return &g_handle_target; }

// Stores the value as four bytes in the machine's own byte order, the form in which GetDword and a
// layer reading a ULONG expect it.
void SetDword(const std::string& name, ULONG value) {
  std::vector<UCHAR> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  K().registry[name] = bytes;
}
void SetBytes(const std::string& name, const std::vector<UCHAR>& bytes) { K().registry[name] = bytes; }
bool GetDword(const std::string& name, ULONG* value) {
  auto it = K().registry.find(name);
  // A value that is absent or not exactly four bytes long answers false and leaves the caller's
  // variable as it was.
  if (it == K().registry.end() || it->second.size() != 4) return false;
  std::memcpy(value, it->second.data(), 4);
  return true;
}

// An empty name in who matches any caller. The result holds copies in call order, so it stays
// usable when later calls are added.
std::vector<Call> CallsTo(const std::string& slot, const std::string& who) {
  std::vector<Call> out;
  for (const Call& c : K().calls)
    if (c.slot == slot && (who.empty() || c.who == who)) out.push_back(c);
  return out;
}

// Works in two steps: the layer first reports the size of its instance and lists the further
// blocks it wants, then this allocates them and writes their addresses into the same table, which
// Initialize passes back.
Layer::Layer() {
  table_.ulSize = DAL_MEMORY_TABLE_SIZE;
  ULONG size = 0;
  ulDALGetMemoryRequirements(&size, &table_);
  // Counted in units of eight bytes: a size of 100 gives 13 units, or 104 bytes. Adding one covers
  // the remainder and keeps the buffer from being empty when the size is 0.
  instance_.assign(size / 8 + 1, 0);
  for (ULONG r = 0; r < table_.ulCount; ++r) {
    blocks_.emplace_back(table_.aEntries[r].ulSize / 8 + 1, 0);
    // The table keeps this address for the life of the layer, so the block must not be resized
    // afterwards.
    table_.aEntries[r].pvMemory = blocks_.back().data();
  }
}

BOOL Layer::Initialize(ULONG views) {
  // Must be set before the layer starts, because displays may be asked to detect during
  // initialization and IndexOf looks them up through this pointer.
  K().instance = inst();
  return bDALInitialize(raw(), MiniportHandle(), views, &table_);
}

std::vector<DAL_MODE_ENTRY> Table(DAL_INSTANCE* inst) {
  const DAL_MODE_ENTRY* table = pDALModeTable(inst);
  // Takes a copy of the ulModeCount entries in use, so a table taken before a change can be
  // compared with one taken after it.
  return std::vector<DAL_MODE_ENTRY>(table, table + inst->ulModeCount);
}

std::vector<UCHAR> Bcd(ULONG w, ULONG h, ULONG bpp, ULONG r) {
  // As the configuration tool writes one: four big-endian numbers of four BCD digits.
  std::vector<UCHAR> out;
  for (ULONG v : {w, h, bpp, r}) {
    // Keeps the last four digits, the most that two bytes can hold: 12345 is written as 2345.
    v %= 10000;
    // For 1024 this byte is 0x10 and the next is 0x24. A mode of 1024 by 768 at 32 bits and 60 Hz
    // becomes 10 24 07 68 00 32 00 60.
    out.push_back(static_cast<UCHAR>((v / 1000) << 4 | (v / 100 % 10)));
    out.push_back(static_cast<UCHAR>((v / 10 % 10) << 4 | (v % 10)));
  }
  return out;
}

// Scripts a common arrangement: two controllers and three listed displays, with a second CRT that
// the layer reaches through the first one's sibling chain. Call it after Reset, which would clear
// it.
void UseCrtLcdTv() {
  FakeController& c = K().controller;
  c.controllers = 2;
  c.h = GCO_H_SET_EVENT | GCO_H_SYSTEM_BIOS_INFO | GCO_H_SERVICE_REQUEST | GCO_H_CLOCK_INFO;
  c.s = GCO_S_UPDATE_BIOS_STATE;
  FakeDisplay crt = MakeDisplay("KITCRT", DAL_DISPLAY_CRT);
  crt.caps_b = GDO_B_CONNECTOR_INFO;
  FakeDisplay crt2 = MakeDisplay("KITCRT2", DAL_DISPLAY_CRT2NDDAC);
  crt2.display_flags = GDO_DISPLAY_FLAG_EXCLUSIVE;
  crt2.exclusion = DAL_DISPLAY_TV | DAL_DISPLAY_CV;
  // The sibling is stored by value, so crt2 has to be complete before this step.
  crt.siblings = {crt2};
  FakeDisplay lcd = MakeDisplay("KITLCD", DAL_DISPLAY_LCD);
  lcd.preferred_refresh = 60;
  lcd.option_caps = GDO_OPTCAP_EXPANSION;
  FakeDisplay tv = MakeDisplay("KITTV", DAL_DISPLAY_TV);
  tv.display_flags = GDO_DISPLAY_FLAG_EXCLUSIVE;
  tv.exclusion = DAL_DISPLAY_CRT2NDDAC | DAL_DISPLAY_LCD;
  // The displays are copied in here, so later changes must be made through K().displays.
  K().displays = {crt, lcd, tv};
}

}  // namespace dal_kit

using dal_kit::K;
using dal_kit::P;

// ---- miniport services ----
extern "C" {

BOOL bMPReadRegistryValue(PVOID handle, PCSTR name, PVOID buffer, PULONG length) {
  if (handle != dal_kit::MiniportHandle() || !name || !buffer || !length) return FALSE;
  auto it = K().registry.find(name);
  if (it == K().registry.end()) return FALSE;
  const auto& value = it->second;
  // As the miniport's read: a value without bytes is refused, with nothing copied.
  if (value.empty()) return FALSE;
  // On this path the length keeps the caller's capacity. Reading a 6-byte value into 4 bytes
  // copies four, answers FALSE and leaves the length at 4.
  if (value.size() > *length) {
    std::memcpy(buffer, value.data(), *length);  // a longer value copies what fits and fails
    return FALSE;
  }
  std::memcpy(buffer, value.data(), value.size());
  *length = static_cast<ULONG>(value.size());
  return TRUE;
}

// With fail_writes set, the write is refused before the registry or the list of writes changes, so
// a test can check how the layer copes with a store that does not take values.
BOOL bMPWriteRegistryValue(PVOID handle, PCSTR name, PVOID data, ULONG length) {
  if (handle != dal_kit::MiniportHandle() || !name || !data || length == 0 || K().fail_writes) return FALSE;
  const auto* bytes = static_cast<const UCHAR*>(data);
  K().registry[name] = std::vector<UCHAR>(bytes, bytes + length);
  // Holds the names in order, with repeats. SetDword and SetBytes go straight to the registry, so
  // values a test puts there do not appear in this list.
  K().registry_writes.push_back(name);
  return TRUE;
}

void vMPGetAdapterInfo(PVOID handle, MP_ADAPTER_INFO* info) {
  if (handle == dal_kit::MiniportHandle() && info) *info = K().adapter;
}

const PFN_GCO_ENABLE* pMPGetControllerEnableList(PVOID handle, PULONG count) {
  // A refusal leaves the count untouched, so the caller must test the returned pointer before it
  // uses the count.
  if (handle != dal_kit::MiniportHandle() || !count || K().no_controller_list) return nullptr;
  *count = 1;
  return dal_kit::kControllerList;
}

// The list has a fixed number of entries, and the count says how many have a script behind them:
// three scripted displays answer 3. With none scripted the list is still returned, with a count of
// 0.
const PFN_GDO_ENABLE* pMPGetDisplayEnableList(PVOID handle, PULONG count) {
  if (handle != dal_kit::MiniportHandle() || !count || K().no_display_list) return nullptr;
  *count = static_cast<ULONG>(K().displays.size() < MP_DISPLAY_ENTRIES ? K().displays.size() : MP_DISPLAY_ENTRIES);
  return dal_kit::kDisplayList;
}

void vMPNotifyDisplayEvent(PVOID handle, const DAL_EVENT_RECORD* event) {
  if (handle != dal_kit::MiniportHandle() || !event) return;
  K().events.push_back(*event);
  // The event is stored before the hook runs, so a hook that looks at K().events already finds it
  // there.
  if (K().on_event) K().on_event(*event);
}

ULONG ulMPGetAdapterString(PVOID handle, PUCHAR block) {
  if (handle != dal_kit::MiniportHandle() || !block) return 0;
  // The caller must supply 256 bytes, as the whole block is cleared. The text is copied without
  // its terminator and relies on these zeros to end it.
  std::memset(block, 0, 256);
  std::memcpy(block, "Kit Adapter", 11);
  return 256;
}
ULONG ulMPGetDefaultIdString(PVOID handle, PUCHAR block) {
  if (handle != dal_kit::MiniportHandle() || !block) return 0;
  std::memset(block, 0, 256);
  std::memcpy(block, "0000", 4);
  return 256;
}
BOOL bMPPostMessage(PVOID handle, ULONG display, ULONG code, ULONG length, PVOID payload) {
  if (handle != dal_kit::MiniportHandle()) return FALSE;
  // Holds at most eight messages and 256 payload bytes in all. With 250 bytes waiting, a payload
  // of 6 still fits and one of 7 is refused. A null payload is accepted when the length is 0.
  if (K().ring.size() >= 8 || K().ring_bytes + length > 256 || (length && !payload)) {
    K().ring_refusals++;
    return FALSE;
  }
  const auto* bytes = static_cast<const UCHAR*>(payload);
  K().ring.push_back(dal_kit::Message{display, code, std::vector<UCHAR>(bytes, bytes + length)});
  // A running sum kept beside the ring, so a test that takes messages out must lower it too or
  // later posts will be refused early.
  K().ring_bytes += length;
  return TRUE;
}

void vMPStallMicroseconds(PVOID handle, ULONG microseconds) {
  // No real time passes; the stall moves the clock that the DDC bus runs on. The value is widened
  // before the multiplication because a long stall overflows 32 bits: 5,000,000 microseconds are
  // 5,000,000,000 ns.
  if (handle == dal_kit::MiniportHandle()) K().now_ns += static_cast<std::uint64_t>(microseconds) * 1000;
}

BOOLEAN bMPSynchronizeExecution(PVOID handle, PMINIPORT_SYNCHRONIZE_ROUTINE routine, PVOID context, ULONG priority) {
  // A refused call is not counted and its routine does not run; priorities 1, 2 and 3 are
  // accepted.
  if (handle != dal_kit::MiniportHandle() || !routine || priority < 1 || priority > 3) return FALSE;
  K().sync_calls++;
  K().sync_priorities.push_back(priority);
  // Set just around the routine, so the DDC line hooks can tell whether an access comes from
  // inside a synchronized section.
  K().inside_sync = true;
  const BOOLEAN result = routine(context);
  K().inside_sync = false;
  return result;
}

ULONG ulMPWaitForEngineIdle(PVOID handle) {
  if (handle != dal_kit::MiniportHandle()) return 0;
  K().engine_idle_waits++;
  return 1;
}

BOOL bMPNotifyDetection(PVOID handle, PVOID, ULONG connected) {
  if (handle != dal_kit::MiniportHandle()) return FALSE;
  // Each reported connection mask is kept in order, so a test can check how often the layer
  // reported and what it said.
  K().detections.push_back(connected);
  return TRUE;
}

// ---- the layer's absent parts ----
using dal_kit::Seam;

// The power states (dal_power.cpp) and the message posters (dal_messages.cpp) are built: tests that link
// them get the real routines instead of the weak doubles here.
__attribute__((weak)) void vDALInitPowerFeature(DAL_INSTANCE*) { Seam("InitPowerFeature"); }
// Logs the request code and turns the request down without writing to the reply buffer or the
// returned length.
__attribute__((weak)) ULONG ulDALAdapterPowerRequest(DAL_INSTANCE*, const DAL_REQUEST* request, ULONG, PVOID, ULONG,
                                                     PULONG) {
  Seam("AdapterPowerRequest", {request->ulCode});
  return DAL_RESULT_NOT_SUPPORTED;
}
__attribute__((weak)) ULONG ulDALPowerStateRequest(DAL_INSTANCE*, DAL_POWER_STATE_RECORD* r) {
  Seam("PowerStateRequest", {r->ulSize, r->ulState, r->ulReserved, r->ulIndex});
  return K().seams.power_request_result;
}
__attribute__((weak)) void vDALInitOverlayAdjustments(DAL_INSTANCE*) { Seam("InitOverlayAdjustments"); }
__attribute__((weak)) BOOL bDALBlankSwitchesOff(DAL_INSTANCE*, ULONG) { return K().seams.blank_switches_off; }
// Defined without the weak mark, so linking another definition of the same name is an error and
// not a silent replacement.
void vDALChooseBootSelection(DAL_INSTANCE*) { Seam("ChooseBootSelection"); }
void vDALReevaluateSelection(DAL_INSTANCE*, ULONG v) { Seam("ReevaluateSelection", {v}); }
// Not logged, and the hook is called without a test, so the seam must hold something callable
// before the layer gets here. The same holds for the other seams that are called as functions
// below.
BOOL bDALSelectFromObjectMap(DAL_INSTANCE* inst, ULONG v) { return K().seams.select_from_map(inst, v); }
BOOL bDALControllerCanDrive(DAL_INSTANCE*, ULONG c, ULONG types) {
  Seam("ControllerCanDrive", {c, types});
  return K().seams.can_drive(c, types);
}

// The controller object's shared comparison, as the miniport provides it.
BOOL bGCOCompareBandwidth(GCO_FIXED a, GCO_FIXED b) {
  // The whole parts decide first, and the fractions count just when they are equal. Equal
  // bandwidths answer TRUE: {3, 0} against {2, 900} is TRUE, {2, 500} against itself is TRUE, and
  // {2, 499} against {2, 500} is FALSE.
  if (a.ulWhole != b.ulWhole) return a.ulWhole > b.ulWhole;
  return a.ulFraction >= b.ulFraction;
}
BOOL bDALSelectionRulesPresent(DAL_INSTANCE*) { return K().seams.selection_rules; }
BOOL bDALStagedSelectionValid(DAL_INSTANCE*, ULONG v) { return K().seams.staged_valid(v); }
BOOL bDALValidateMapEntry(DAL_INSTANCE*, UCHAR* entry, ULONG types) {
  Seam("ValidateMapEntry", {P(entry), types});
  return K().seams.validate_entry(entry, types);
}
void vDALRederiveViewSelections(DAL_INSTANCE*) { Seam("RederiveViewSelections"); }
__attribute__((weak)) ULONG ulDALSwitchPowerState(DAL_INSTANCE*, ULONG types, DAL_MODE*, BOOL user, BOOL limit) {
  Seam("SwitchPowerState", {types, static_cast<ULONG_PTR>(user), static_cast<ULONG_PTR>(limit)});
  return 0;
}
__attribute__((weak)) void vDALRefreshPowerStates(DAL_INSTANCE*) { Seam("RefreshPowerStates"); }
__attribute__((weak)) void vDALQueryControllerAdjustmentRanges(DAL_INSTANCE*, ULONG c) {
  Seam("QueryControllerAdjustmentRanges", {c});
}
__attribute__((weak)) void vDALControllerAdjustmentDefaults(DAL_INSTANCE*, ULONG c, LONG* values) {
  Seam("ControllerAdjustmentDefaults", {c});
  // The caller's array must hold four values, the same four that vDALSetControllerAdjustments
  // logs.
  for (int k = 0; k < 4; ++k) values[k] = K().seams.controller_defaults[k];
}
__attribute__((weak)) void vDALSetControllerAdjustments(DAL_INSTANCE* inst, ULONG c, const LONG* v) {
  // The controller's flags are logged as they stand at the time of the call, so a test can check
  // whether the layer changed them before or after applying the adjustments.
  Seam("SetControllerAdjustments", {c, static_cast<ULONG>(v[0]), static_cast<ULONG>(v[1]), static_cast<ULONG>(v[2]),
                                    static_cast<ULONG>(v[3]), inst->aControllers[c].ulFlags});
}
__attribute__((weak)) void vDALSetControllerExpansion(DAL_INSTANCE*, ULONG c, ULONG on) { Seam("SetControllerExpansion", {c, on}); }
__attribute__((weak)) void vDALApplyOverlayAdjustments(DAL_INSTANCE*, ULONG c) { Seam("ApplyOverlayAdjustments", {c}); }
__attribute__((weak)) void vDALReloadOverlayAdjustments(DAL_INSTANCE*) { Seam("ReloadOverlayAdjustments"); }
__attribute__((weak)) void vDALApplyOverlayAdjustment(DAL_INSTANCE*, ULONG c, ULONG record, LONG value) {
  Seam("ApplyOverlayAdjustment", {c, record, static_cast<ULONG>(value)});
}
__attribute__((weak)) ULONG ulDALOverlayAdjustmentRequest(DAL_INSTANCE*, const DAL_REQUEST* request, ULONG, PVOID,
                                                          ULONG, PULONG) {
  Seam("OverlayAdjustmentRequest", {request->ulCode});
  return DAL_RESULT_NOT_SUPPORTED;
}
// Reports a bad index without a log entry and without writing to the item, so a caller asking for
// pending overlay items finds none; the power event query below behaves alike.
__attribute__((weak)) ULONG ulDALGetPendingOverlayItem(DAL_INSTANCE*, ULONG, PVOID) { return DAL_RESULT_BAD_INDEX; }
__attribute__((weak)) ULONG ulDALGetPendingPowerEventItem(DAL_INSTANCE*, PVOID) { return DAL_RESULT_BAD_INDEX; }
__attribute__((weak)) BOOL bDALCheckOverlayModes(DAL_INSTANCE*, const UCHAR*) {
  Seam("CheckOverlayModes");
  return K().seams.overlay_ok;
}
__attribute__((weak)) ULONG ulDALPostPowerMessage(DAL_INSTANCE*, ULONG view, ULONG code) {
  Seam("PostPowerMessage", {view, code});
  return 0;
}
__attribute__((weak)) void vDALNotifyDisplaysOnOff(DAL_INSTANCE*, ULONG phase, const ULONG* now, const ULONG* after) {
  // Two words are read from each array, so both must be given even when one controller is in use.
  Seam("NotifyDisplaysOnOff", {phase, now[0], now[1], after[0], after[1]});
}
__attribute__((weak)) ULONG ulDALPostMessage(DAL_INSTANCE*, ULONG view, ULONG code, PVOID, ULONG length) {
  // The payload is dropped and just its length is logged. Tests that need the bytes link the real
  // poster, whose messages can then be looked up in the ring that bMPPostMessage fills.
  Seam("PostMessage", {view, code, length});
  return 0;
}
__attribute__((weak)) ULONG ulDALVideoRequest(DAL_INSTANCE*, const DAL_REQUEST* request, ULONG length, PVOID, ULONG, PULONG written) {
  Seam("VideoRequest", {request->ulCode, length});
  // Claims four bytes written without touching the output buffer, so a test can check that the
  // length and the result are passed on. A null pointer for the length is accepted.
  if (written) *written = 4;
  return DAL_RESULT_OK;
}
}  // extern "C"

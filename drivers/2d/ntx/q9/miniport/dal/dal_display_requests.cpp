// The display requests of the monitor-limit override, panel refresh and refresh switching, the custom-mode
// list, and the adapter request that programs a caller-given detailed timing on controller 0.
#include "dal_display_requests.h"

#include <cstring>

#include "dal_display.h"
#include "dal_edid.h"
#include "dal_mode_support.h"
#include "dal_modes.h"
#include "dal_overlay_modes.h"
#include "dal_request.h"
#include "dal_set_mode.h"

namespace {

// The offset counts from the start of the request, not from its payload, and nothing is
// bounds-checked here. The copy avoids any demand on the alignment of the request.
ULONG DisplayWord(const DAL_REQUEST* r, ULONG offset) {
  ULONG v;
  std::memcpy(&v, reinterpret_cast<const UCHAR*>(r) + offset, sizeof v);
  return v;
}
// There is no length check, so the reply buffer must reach at least four bytes past the offset.
void Put(PVOID reply, ULONG offset, ULONG value) { std::memcpy(static_cast<UCHAR*>(reply) + offset, &value, 4); }

// Payload words of the requests here, from request offset 16.
constexpr ULONG kPayload = 16;
constexpr ULONG kRefreshPayloadBytes = 16, kOverridePayloadBytes = 32;

// The object's display flags word: panel refresh switching offered (with the exclusion mask's meaning).
constexpr ULONG kRefreshSwitching = GDO_DISPLAY_FLAG_EXCLUSIVE;
constexpr ULONG kDisplayTypeMask = 0x7F;

// Validation handlers call this before they index aDisplays. The handlers that skip it use
// r->ulIndex directly and depend on getting a valid index.
bool DisplayRequestRegistered(DAL_INSTANCE* inst, ULONG index) { return pDALDisplay(inst, index) != nullptr; }
bool OutputOn(const DAL_DISPLAY& d) { return (d.ulFlags & DAL_DISPLAY_F_ACTIVE) != 0; }
bool CustomModes(const DAL_DISPLAY& d) { return (d.pInterface->ulOptionCaps & GDO_OPTCAP_CUSTOM_MODES) != 0; }

// The depth is left alone. A zero width or height is what bDALGetProposedMode takes as "no mode
// known", and it then falls back to its default size.
void ZeroMaxMode(DAL_DISPLAY& d) { d.MaxMode.ulWidth = d.MaxMode.ulHeight = d.MaxMode.ulRefreshRate = 0; }

// A reduced refresh below the normal one asks for the reduced-refresh request flag and needs the panel's
// controller to be able to run it.
bool RequestReduced(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY& d = inst->aDisplays[index];
  // The flag is set before the controller is looked at, so it is still set when this returns
  // false.
  d.ulFlags |= DAL_DISPLAY_F_REDUCED_REQUESTED;
  const LONG c = d.lController;
  // The index is signed and may be negative, so that is tested before the cast. It must then lie
  // below both the running controller count and the array size before aControllers is indexed.
  if (c < 0 || static_cast<ULONG>(c) >= inst->ulControllerCount || c >= static_cast<LONG>(DAL_MAX_CONTROLLERS))
    return false;
  return bDALCanApplyPanelRefresh(inst, inst->aControllers[c].ulDisplayMask, static_cast<ULONG>(c), index) != FALSE;
}

// The custom-mode record of a request (checked long enough by the caller).
DAL_CUSTOM_MODE_REQUEST CustomRecord(const DAL_REQUEST* r) {
  DAL_CUSTOM_MODE_REQUEST c;
  std::memcpy(&c, reinterpret_cast<const UCHAR*>(r) + kPayload, sizeof c);
  return c;
}

// The custom-mode record's mode as the mode table would hold it.
DAL_MODE PayloadMode(const DAL_REQUEST* r) {
  const DAL_CUSTOM_MODE_REQUEST c = CustomRecord(r);
  // The request carries no depth, so 32 bits per pixel is assumed for every custom mode.
  return DAL_MODE{DALMODE_KEEP_FALLBACK, c.ulWidth, c.ulHeight, 32, c.ulRefreshRate};
}

// The request's record as the object reads it: its two words passed on, then the mode.
bool ObjectAcceptsCustom(DAL_DISPLAY& d, const DAL_CUSTOM_MODE_REQUEST& c) {
  GDO_INTERFACE* gdo = d.pInterface;
  // An object without the capability bit or without the function has no say, and its silence
  // counts as acceptance.
  if (!(gdo->ulCapsB & GDO_B_CUSTOM_MODE) || !gdo->IsCustomModeValid) return true;
  GDO_CUSTOM_MODE_RECORD record{};
  record.ulSize = c.aulPassedOn[0];
  record.ulFlags = c.aulPassedOn[1];
  record.ulWidth = c.ulWidth;
  record.ulHeight = c.ulHeight;
  record.ulValueA = c.ulValueA;
  record.ulValueB = c.ulValueB;
  record.ulRefreshRate = c.ulRefreshRate;
  return gdo->IsCustomModeValid(d.pvPrivate, &record) != FALSE;
}

ULONG ValidateCustom(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG inputLength) {
  // The length comes first because the later steps copy the whole record out of the request, and
  // registration comes before the first use of the display entry. The object is asked last, once
  // the driver's own mode check has passed.
  if (inputLength < DAL_CUSTOM_MODE_REQUEST_BYTES) return DAL_RESULT_INPUT_TOO_SMALL;
  if (!DisplayRequestRegistered(inst, r->ulIndex)) return DAL_RESULT_BAD_PARAMETER;
  DAL_DISPLAY& d = inst->aDisplays[r->ulIndex];
  if (!CustomModes(d)) return DAL_RESULT_NOT_SUPPORTED;
  const DAL_MODE mode = PayloadMode(r);
  if (!bDALIsModeSupportedByDisplay(inst, r->ulIndex, &mode, 0)) return DAL_RESULT_BAD_PARAMETER;
  if (!ObjectAcceptsCustom(d, CustomRecord(r))) return DAL_RESULT_BAD_PARAMETER;
  return DAL_RESULT_OK;
}

// Device data: the object's items and the kinds of the set request.
constexpr ULONG kItemWrite = 4, kItemSupported = 6, kItemState = 10, kItemLineMode = 11;
constexpr ULONG kDeviceInfoBytes = 96, kDeviceDataPayloadBytes = 32;
constexpr ULONG kOptcapNoEdidBeforeInfo = GDO_OPTCAP_DEVICE_DATA_ANY;  // 0x8
constexpr ULONG kCrtOrDfp = 0x39;

bool OffersDeviceData(const DAL_DISPLAY& d) {
  return (d.pInterface->ulCapsB & GDO_B_DEVICE_DATA) && d.pInterface->DeviceData;
}
ULONG DisplayItem(DAL_DISPLAY& d, PVOID buffer, ULONG length, ULONG item) {
  // Without the function this returns 0 and leaves the buffer untouched, so callers preset the
  // buffer to the value they want in that case.
  return d.pInterface->DeviceData ? d.pInterface->DeviceData(d.pvPrivate, buffer, length, item) : 0;
}
// Connector kinds 1-5 as they are, 6 and 7 swapped, others 0.
ULONG MappedConnectorKind(ULONG kind) {
  // For example 3 stays 3, 6 becomes 7, 7 becomes 6, and 0 or 9 becomes 0.
  if (kind >= 1 && kind <= 5) return kind;
  return kind == 6 ? 7 : kind == 7 ? 6 : 0;
}

// The proposal's rules: the default size of a CRT without identification, and the priority display's
// EDID deciding between the candidates.
constexpr DAL_RULE kNonDdcCrt800x600Rule{0, 0x40000000};
constexpr DAL_RULE kProposalByExternalDeviceRule{4, 0x20000};
constexpr ULONG kProposalRefreshLimit = 86;

// The count is capped at the array size, so loops up to it stay inside aDisplays. Entries below it
// may still be unregistered and are tested one by one.
ULONG RegisteredCount(DAL_INSTANCE* inst) {
  return inst->ulDisplayCount < DAL_MAX_DISPLAYS ? inst->ulDisplayCount : DAL_MAX_DISPLAYS;
}
bool CrtWithoutEdid(const DAL_DISPLAY& d) {
  const ULONG type = ulDALDisplayType(&d);
  return (type == DAL_DISPLAY_CRT || type == DAL_DISPLAY_CRT2NDDAC) && !(d.ulFlags & DAL_DISPLAY_F_EDID_VALID);
}
bool SameSizeAndDepth(const DAL_MODE& a, const DAL_MODE& b) {
  return a.ulWidth == b.ulWidth && a.ulHeight == b.ulHeight && a.ulBitsPerPixel == b.ulBitsPerPixel;
}

}  // namespace

extern "C" {

ULONG ulDALTimingRefresh(const GCO_CRTC_TIMING* t) {
  // The sum is done in 64 bits because the largest 16-bit clock times 100000 is about 6.5 billion,
  // which does not fit in 32 bits. A zero total gives 0 instead of a division by zero.
  const ULONGLONG total = ULONGLONG{t->usVTotal} * t->usHTotal;
  if (!total) return 0;
  // The clock counts in units of 10 kHz, so the division yields tenths of a hertz, which are then
  // rounded to whole hertz. A clock of 2517 with totals of 800 by 525 gives 251700000 / 420000 =
  // 599, and (599 + 5) / 10 = 60.
  return static_cast<ULONG>((ULONGLONG{t->usPixelClock} * 100000 / total + 5) / 10);
}

// ---- custom timing ----
// Payload: +4 flags, +8 depth kind, +12 pitch word, +16 start word, +20 surface, +24 and +25 two bytes for
// the surface call, +26 the timing.
ULONG ulDALSetCustomTiming(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG inputLength, PVOID, ULONG, PULONG) {
  if (inputLength < DAL_CUSTOM_TIMING_REQUEST_BYTES) return DAL_RESULT_INPUT_TOO_SMALL;
  // The timing goes straight to controller 0, and this is refused as soon as two views are
  // enabled.
  if (inst->ulEnabledViews >= 2) return DAL_RESULT_NOT_READY;
  const auto* bytes = reinterpret_cast<const UCHAR*>(r) + kPayload;
  const ULONG flags = DisplayWord(r, kPayload + 4), depth = DisplayWord(r, kPayload + 8);
  const ULONG pitch = DisplayWord(r, kPayload + 12), start = DisplayWord(r, kPayload + 16);
  GCO_CRTC_TIMING timing;
  // The timing starts at payload offset 26, which is not a multiple of four, so it is copied out
  // and not read in place.
  std::memcpy(&timing, bytes + 26, sizeof timing);
  // Each of these fields must be nonzero. That also keeps both totals nonzero, so the refresh
  // computed below never comes from the zero-total case.
  const USHORT needed[] = {timing.usHTotal,     timing.usHDisplay,   timing.usHSyncStart,
                           timing.usHSyncWidth, timing.usVTotal,     timing.usVDisplay,
                           timing.usVSyncStart, timing.usVSyncWidth, timing.usPixelClock};
  if ((depth != 1 && depth != 2) || !pitch) return DAL_RESULT_BAD_PARAMETER;
  for (USHORT v : needed)
    if (!v) return DAL_RESULT_BAD_PARAMETER;

  if (!inst->ulControllerCount) return DAL_RESULT_NOT_READY;
  DAL_CONTROLLER& ctl = inst->aControllers[0];
  const ULONG types = ctl.ulDisplayTypes & kDisplayTypeMask;
  // This compares the whole type set and does not test a bit: controller 0 must drive exactly one
  // of the two DFP types. A DFP together with a CRT is refused.
  if (types != DAL_DISPLAY_DFP && types != DAL_DISPLAY_DFPEXTTMDS) return DAL_RESULT_NOT_READY;
  GCO_INTERFACE* gco = ctl.pInterface;
  // Both calls needed below are checked before the hardware is touched, so a controller that lacks
  // one is refused with nothing programmed.
  if (!gco || !(gco->ulCapsH & GCO_H_PRIMARY_SURFACE) || !gco->SetPrimarySurface ||
      !(gco->ulCapsS & GCO_S_SET_MODE_EXTENDED) || !gco->SetModeExtended)
    return DAL_RESULT_NOT_SUPPORTED;

  // Depth kind 1 means 24 bits and kind 2 means 32. No other kind gets past the check above.
  DAL_MODE mode{0, timing.usHDisplay, timing.usVDisplay, depth == 1 ? 24u : 32u, ulDALTimingRefresh(&timing)};
  // The first display record of a driven type carries the caller's timing, marked as prepared here.
  GCO_DISPLAY_ENTRY list[DAL_MAX_DISPLAYS] = {};
  ULONG at = DAL_MAX_DISPLAYS;
  // The search ends at the first match, and the record keeps its own slot number in the list. The
  // other slots stay zero.
  for (ULONG i = 0; i < DAL_MAX_DISPLAYS && at == DAL_MAX_DISPLAYS; ++i) {
    GCO_DISPLAY_ENTRY rec;
    std::memcpy(&rec, inst->aDisplays[i].aulProgramming, sizeof rec);
    if (rec.ulDisplayType & types) {
      at = i;
      list[i] = rec;
    }
  }
  if (at == DAL_MAX_DISPLAYS) return DAL_RESULT_NOT_READY;
  // Only the mark and the timing are replaced. The rest of the entry is the display's own stored
  // programming record, which itself is not changed.
  list[at].ulManufacturer = GCO_PREPARED_TIMING_MARK;
  list[at].Timing = timing;

  // The mode is set first, then the event is sent, and the surface is pointed at last, when the
  // new timing is in place.
  gco->SetModeExtended(ctl.pvPrivate, &mode, 0, start, pitch, types, list);
  if ((gco->ulCapsH & GCO_H_SET_EVENT) && !(gco->ulCapsH & GCO_H_SET_MODE_CMD_TABLE) && gco->SetEvent)
    gco->SetEvent(ctl.pvPrivate, 0, DAL_CUSTOM_TIMING_EVENT, 0);
  // Flag bit 0 says that the surface word is valid; without it all ones are passed. Flag bit 1
  // becomes the last argument, so flags of 3 pass the caller's surface and a 1.
  const ULONG surface = (flags & 0x1) ? DisplayWord(r, kPayload + 20) : 0xFFFFFFFF;
  gco->SetPrimarySurface(ctl.pvPrivate, surface, mode.ulRefreshRate, bytes[24], bytes[25], (flags >> 1) & 0x1);
  return DAL_RESULT_OK;
}

// ---- monitor-limit override ----
// Payload: +0 size 32, +4 enable, +8 width, +12 height, +16 refresh, +20 bit 0 apply +24 bit 0 to the
// record's OS-limits bit.
ULONG ulDALDisplaySetOverride(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG, PVOID, ULONG, PULONG) {
  // The size is judged by the payload's own first word, which must be exactly 32. The input length
  // argument is not used.
  if (DisplayWord(r, kPayload) != kOverridePayloadBytes) return DAL_RESULT_INPUT_TOO_SMALL;
  DAL_DISPLAY& d = inst->aDisplays[r->ulIndex];
  if (ulDALDisplayType(&d) == DAL_DISPLAY_CV) return DAL_RESULT_NOT_SUPPORTED;
  const ULONG enable = DisplayWord(r, kPayload + 4), width = DisplayWord(r, kPayload + 8), height = DisplayWord(r, kPayload + 12);
  const ULONG refresh = DisplayWord(r, kPayload + 16), apply = DisplayWord(r, kPayload + 20), bit = DisplayWord(r, kPayload + 24);
  DAL_INF_MONITOR& rec = d.RegistryMonitor;
  // Repeating the stored override costs nothing: with no apply word, the function returns before
  // the mode masks are recomputed.
  if (enable == rec.ulRequired && width == rec.ulMaxWidth && height == rec.ulMaxHeight && refresh == rec.ulMaxRefresh &&
      !apply)
    return DAL_RESULT_OK;
  const ULONG count = inst->ulDisplayCount < DAL_MAX_DISPLAYS ? inst->ulDisplayCount : DAL_MAX_DISPLAYS;
  if (enable) {
    d.ulFlags |= DAL_DISPLAY_F_MONITOR_INFO | DAL_DISPLAY_F_REGISTRY_MONITOR | DAL_DISPLAY_F_INF_CHANGED;
    rec.ulMaxWidth = width;
    rec.ulMaxHeight = height;
    rec.ulMaxRefresh = refresh;
    rec.ulRequired = enable;
    // Cached maximum modes are dropped for all registered displays, not just this one, before the
    // masks are recomputed at the end.
    for (ULONG i = 0; i < count; ++i)
      if (DisplayRequestRegistered(inst, i)) ZeroMaxMode(inst->aDisplays[i]);
  } else {
    // Only the enable word is cleared. The stored width, height and refresh stay in the record.
    rec.ulRequired = 0;
    if (bDALRule(inst, DALRULE_DISPLAYLIMITSOSMONITORINFO) && (apply & 0x1)) {
      if (bit & 0x1)
        rec.ulFlags |= DAL_INF_OVERRIDES_LIMIT;
      else
        rec.ulFlags &= ~DAL_INF_OVERRIDES_LIMIT;
    }
    // With neither flag set no monitor record was in force, so the masks need no new computation.
    // The limit bit above may already have been changed by then.
    if (!(d.ulFlags & (DAL_DISPLAY_F_REGISTRY_MONITOR | DAL_DISPLAY_F_OS_EDID_MATCH))) return DAL_RESULT_OK;
    d.ulFlags = (d.ulFlags & ~DAL_DISPLAY_F_REGISTRY_MONITOR) | DAL_DISPLAY_F_INF_CHANGED;
    for (ULONG i = 0; i < count; ++i) {
      if (!DisplayRequestRegistered(inst, i)) continue;
      DAL_DISPLAY& other = inst->aDisplays[i];
      // For a display with a valid EDID the largest size and refresh held in its monitor
      // information are dropped too, along with its maximum mode.
      if (other.ulFlags & DAL_DISPLAY_F_EDID_VALID)
        other.MonitorInfo.ulLargestWidth = other.MonitorInfo.ulLargestHeight = other.MonitorInfo.ulLargestRefresh = 0;
      ZeroMaxMode(other);
    }
  }
  vDALRecomputeModeDisplayMasks(inst);
  return DAL_RESULT_OK;
}

// ---- panel refresh ----
ULONG ulDALDisplayGetRefreshRates(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG, PVOID reply, ULONG, PULONG) {
  // The size word is written before the rates are fetched, so it is in the reply even when the
  // fetch fails.
  Put(reply, 0, sizeof(DAL_REFRESH_RATES_REPLY));
  DAL_REFRESH_RECORD rec{};
  if (!bDALGetPanelRefreshRates(inst, r->ulIndex, &rec)) return DAL_RESULT_NOT_READY;
  const DAL_DISPLAY& d = inst->aDisplays[r->ulIndex];
  DAL_REFRESH_RATES_REPLY out{};
  // The reply is read back first so that its size word, and any word not assigned below, survives
  // the copy back at the end.
  std::memcpy(&out, reply, sizeof out);
  out.ulNormal = rec.ulNormal;
  // The count is limited to the length of the record's array, which keeps the reads in the next
  // loop in bounds. Reply slots past the count become 0.
  out.ulCount = rec.ulCount < DAL_REFRESH_RECORD_RATES ? rec.ulCount : DAL_REFRESH_RECORD_RATES;
  for (ULONG k = 0; k < DAL_REFRESH_RATES_REPORTED; ++k) out.aulRates[k] = k < out.ulCount ? rec.aulRates[k] : 0;
  out.ulSwitching = (d.pInterface->ulDisplayFlags & kRefreshSwitching) ? 1 : 0;
  std::memcpy(reply, &out, sizeof out);
  return DAL_RESULT_OK;
}

// Both 16-byte replies start with the current panel refresh, 0 while the output is off (then 7).
static ULONG CurrentRefreshReply(const DAL_DISPLAY& d, PVOID reply) {
  // The size and refresh words are written in both cases, so a caller that gets the not-ready
  // result still finds a 0 refresh.
  Put(reply, 0, 16);
  Put(reply, 4, OutputOn(d) ? d.aulRefresh[DAL_REFRESH_CURRENT] : 0);
  return OutputOn(d) ? DAL_RESULT_OK : DAL_RESULT_NOT_READY;
}

ULONG ulDALDisplayGetRefreshRate(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG, PVOID reply, ULONG, PULONG) {
  return CurrentRefreshReply(inst->aDisplays[r->ulIndex], reply);
}

// Payload: +0 size 16, +4 the wanted refresh.
ULONG ulDALDisplaySetRefreshRate(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG, PVOID, ULONG, PULONG) {
  if (DisplayWord(r, kPayload) != kRefreshPayloadBytes) return DAL_RESULT_INPUT_TOO_SMALL;
  const ULONG index = r->ulIndex;
  DAL_DISPLAY& d = inst->aDisplays[index];
  if (!OutputOn(d)) return DAL_RESULT_NOT_READY;
  const ULONG wanted = DisplayWord(r, kPayload + 4);
  // Zero is refused before the panel's list is consulted. Nothing in the display has been changed
  // up to this point.
  if (!wanted || !bDALPanelOffersRefresh(inst, index, wanted)) return DAL_RESULT_BAD_PARAMETER;
  const ULONG normal = d.aulRefresh[DAL_REFRESH_NORMAL];
  // The wanted rate is kept as the reduced rate even if it is not below the normal one. With a
  // normal rate of 60, asking for 50 requests the reduced refresh, while asking for 60 clears that
  // request. ulDALDisplaySetRefreshSwitching later compares the same two values.
  d.aulRefresh[DAL_REFRESH_REDUCED] = wanted;
  if (wanted < normal) {
    if (!RequestReduced(inst, index)) return DAL_RESULT_NOT_READY;
  } else {
    d.ulFlags &= ~DAL_DISPLAY_F_REDUCED_REQUESTED;
  }
  // A panel already running at the wanted rate is not programmed again. The last argument tells
  // the apply call whether the reduced rate is requested.
  if (d.aulRefresh[DAL_REFRESH_CURRENT] != wanted)
    vDALApplyPanelRefresh(inst, index, (d.ulFlags & DAL_DISPLAY_F_REDUCED_REQUESTED) ? 1 : 0);
  return DAL_RESULT_OK;
}

ULONG ulDALDisplayGetRefreshSwitching(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG, PVOID reply, ULONG, PULONG) {
  const DAL_DISPLAY& d = inst->aDisplays[r->ulIndex];
  if (CurrentRefreshReply(d, reply) != DAL_RESULT_OK) return DAL_RESULT_NOT_READY;
  // The answer is 1 when the panel offers switching but it is turned off, matching the set
  // request, where 1 also means off. A 0 covers both switching turned on and a panel that does not
  // offer it.
  const bool offeredOff = (d.pInterface->ulDisplayFlags & kRefreshSwitching) && !(d.ulOptions & DAL_OPTION_SECOND);
  Put(reply, 8, offeredOff ? 1 : 0);
  return DAL_RESULT_OK;
}

// Payload: +0 size 16, +8 bit 0 switch off (1) or on (0).
ULONG ulDALDisplaySetRefreshSwitching(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG, PVOID, ULONG, PULONG) {
  if (DisplayWord(r, kPayload) != kRefreshPayloadBytes) return DAL_RESULT_INPUT_TOO_SMALL;
  const ULONG index = r->ulIndex;
  DAL_DISPLAY& d = inst->aDisplays[index];
  if (!OutputOn(d)) return DAL_RESULT_NOT_READY;
  // A panel that does not offer switching reports success and keeps its state, so callers need not
  // ask first.
  if (!(d.pInterface->ulDisplayFlags & kRefreshSwitching)) return DAL_RESULT_OK;
  bool requested = false;
  if (!(DisplayWord(r, kPayload + 8) & 0x1)) {
    d.ulOptions |= DAL_OPTION_SECOND;
    // Turning switching on requests the reduced rate only if a lower one is stored. With 60 stored
    // as both rates there is nothing to reduce, and the request flag is cleared below.
    if (d.aulRefresh[DAL_REFRESH_REDUCED] < d.aulRefresh[DAL_REFRESH_NORMAL]) {
      if (!RequestReduced(inst, index)) return DAL_RESULT_NOT_READY;
      requested = true;
    }
  } else {
    d.ulOptions &= ~DAL_OPTION_SECOND;
  }
  if (!requested) d.ulFlags &= ~DAL_DISPLAY_F_REDUCED_REQUESTED;
  // This runs for both directions, so turning switching off brings the panel back to its normal
  // rate at once.
  vDALApplyPanelRefresh(inst, index, requested ? 1 : 0);
  d.ulFlags |= DAL_DISPLAY_F_OPTIONS_CHANGED;
  return DAL_RESULT_OK;
}

// ---- custom modes ----
ULONG ulDALDisplayValidateCustomMode(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG inputLength, PVOID, ULONG,
                                     PULONG) {
  return ValidateCustom(inst, r, inputLength);
}

ULONG ulDALDisplayAddCustomMode(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG inputLength, PVOID, ULONG, PULONG) {
  // The full validation is repeated here, so a caller need not send the validate request first.
  const ULONG result = ValidateCustom(inst, r, inputLength);
  if (result != DAL_RESULT_OK) return result;
  const ULONG index = r->ulIndex;
  const DAL_CUSTOM_MODE_REQUEST c = CustomRecord(r);
  const ULONG values[5] = {c.ulWidth, c.ulHeight, c.ulValueA, c.ulValueB, c.ulRefreshRate};
  if (!bDALAddDisplayCustomMode(inst, values, index)) return DAL_RESULT_BAD_PARAMETER;
  inst->aDisplays[index].ulFlags |= DAL_DISPLAY_F_CUSTOM_CHANGED;
  DAL_MODE mode = PayloadMode(r);
  // The timing call takes its mode through a non-const pointer, so it gets a copy and the mode
  // passed to the controllers stays as requested.
  DAL_MODE asked = mode;
  GCO_CRTC_TIMING timing{};
  // If no timing can be built, the mode still stays in the display's list and the request
  // succeeds. The per-controller results are not looked at either.
  if (bDALGetCenteredDisplayTiming(inst, index, &asked, &timing)) {
    ULONG results[DAL_MAX_CONTROLLERS] = {};
    vDALAddModeForValidatingControllers(inst, &mode, &timing, results);
  }
  // The change is marked and validity refreshed even when no controller took the mode, because the
  // display's own list has changed.
  inst->ulStateFlags |= DAL_STATE_DISPLAYS_CHANGED;
  vDALRefreshModeValidity(inst);
  return DAL_RESULT_OK;
}

// Payload word 0: the entry. Reply: +0 68, +4 bit 0 the object accepts the entry, +8 width, +12 height,
// +16 a, +20 b, +24 refresh.
ULONG ulDALDisplayGetCustomMode(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG, PVOID reply, ULONG, PULONG) {
  DAL_DISPLAY& d = inst->aDisplays[r->ulIndex];
  if (!CustomModes(d)) return DAL_RESULT_NOT_SUPPORTED;
  const ULONG entry = DisplayWord(r, kPayload);
  // The entry must lie below the stored count and also below the array size, so a count larger
  // than the array cannot lead to a read past its end.
  if (entry >= d.ulCustomModeCount || entry >= DAL_CUSTOM_MODES) return DAL_RESULT_BAD_INDEX;
  const DAL_CUSTOM_MODE& e = d.aCustomModes[entry];
  std::memset(reply, 0, DAL_CUSTOM_MODE_REPLY_BYTES);
  Put(reply, 0, DAL_CUSTOM_MODE_REPLY_BYTES);
  const ULONG fields[5] = {e.usWidth, e.usHeight, e.usA, e.usB, e.usRefresh};
  for (ULONG k = 0; k < 5; ++k) Put(reply, 8 + 4 * k, fields[k]);
  GDO_INTERFACE* gdo = d.pInterface;
  // The entry's fields are already in the reply at this point, so they are there even when the
  // result is "not supported". Only the acceptance word is still 0.
  if (!(gdo->ulCapsB & GDO_B_DISPLAY_OPTION) || !gdo->SetDisplayOption) return DAL_RESULT_NOT_SUPPORTED;
  // The flag word is 1 only for a refresh of 30. The height slot is filled from usB, while the
  // record below carries usHeight and usB in separate fields.
  DAL_MODE option{e.usRefresh == 30 ? 1u : 0u, e.usWidth, e.usB, 32, e.usRefresh};
  // All three conditions must hold, and the object's option call comes first, so it is made even
  // if the object has no custom-mode check. In that case the reply says "not accepted" and the
  // request still succeeds.
  bool accepted = gdo->SetDisplayOption(d.pvPrivate, GDO_OPTION_MODE, 0, &option) != FALSE &&
                  (gdo->ulCapsB & GDO_B_CUSTOM_MODE) && gdo->IsCustomModeValid;
  if (accepted) {
    // The reply's first seven words so far: its size, 0, then the entry.
    GDO_CUSTOM_MODE_RECORD record{};
    record.ulSize = DAL_CUSTOM_MODE_REPLY_BYTES;
    record.ulWidth = e.usWidth;
    record.ulHeight = e.usHeight;
    record.ulValueA = e.usA;
    record.ulValueB = e.usB;
    record.ulRefreshRate = e.usRefresh;
    accepted = gdo->IsCustomModeValid(d.pvPrivate, &record) != FALSE;
  }
  Put(reply, 4, accepted ? 1 : 0);
  return DAL_RESULT_OK;
}

// Payload word 0: the entry; the later entries move down and the last is zeroed.
ULONG ulDALDisplayDeleteCustomMode(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG inputLength, PVOID, ULONG, PULONG) {
  if (inputLength < DAL_CUSTOM_MODE_INDEX_REQUEST_BYTES) return DAL_RESULT_INPUT_TOO_SMALL;
  if (!DisplayRequestRegistered(inst, r->ulIndex)) return DAL_RESULT_BAD_PARAMETER;
  DAL_DISPLAY& d = inst->aDisplays[r->ulIndex];
  if (!CustomModes(d)) return DAL_RESULT_NOT_SUPPORTED;
  const ULONG entry = DisplayWord(r, kPayload);
  if (entry >= d.ulCustomModeCount) return DAL_RESULT_BAD_INDEX;
  if (entry >= DAL_CUSTOM_MODES) return DAL_RESULT_BAD_PARAMETER;
  // The ranges overlap, hence memmove. With three entries stored, deleting entry 1 moves entry 2
  // into its place and leaves a count of 2. For the last slot the length is 0 and only the
  // clearing below has an effect.
  std::memmove(&d.aCustomModes[entry], &d.aCustomModes[entry + 1],
               (DAL_CUSTOM_MODES - 1 - entry) * sizeof(DAL_CUSTOM_MODE));
  d.aCustomModes[DAL_CUSTOM_MODES - 1] = DAL_CUSTOM_MODE{};
  // This cannot wrap below zero, because an entry index smaller than the count proves the count
  // was at least 1.
  d.ulCustomModeCount--;
  d.ulFlags |= DAL_DISPLAY_F_CUSTOM_CHANGED;
  return DAL_RESULT_OK;
}

// ---- device information and device data ----
ULONG ulDALDisplayGetDeviceInfo(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG, PVOID reply, ULONG, PULONG) {
  const ULONG index = r->ulIndex;
  DAL_DISPLAY& d = inst->aDisplays[index];
  GDO_INTERFACE* gdo = d.pInterface;
  std::memset(reply, 0, kDeviceInfoBytes);
  Put(reply, 0, kDeviceInfoBytes);
  // The flags are collected through the whole function and written last; the early failure return
  // has to write them itself. The raw connector kind is kept because a test further down needs it
  // unmapped.
  ULONG flags = 0, raw = 0;
  if ((gdo->ulCapsB & GDO_B_CONNECTOR_INFO) && gdo->GetConnectorInfo) {
    GDO_CONNECTOR_INFO record{};
    gdo->GetConnectorInfo(d.pvPrivate, &record);
    raw = record.ulConnectorKind;
    Put(reply, 4, record.ulConnector);
    Put(reply, 8, MappedConnectorKind(raw));
  }
  if (gdo->ulOptionCaps & GDO_OPTCAP_KIND5) flags |= 0x4;
  if (OffersDeviceData(d) && ulDALDisplayType(&d) == DAL_DISPLAY_CV) {
    // Unless the capability says otherwise, an EDID read must succeed before the object is asked.
    // The data read is thrown away and the display's cached EDID is not touched.
    if (!(gdo->ulOptionCaps & kOptcapNoEdidBeforeInfo)) {
      DAL_EDID scratch{};
      if (!bDALReadDisplayEdid(inst, index, &scratch)) {
        Put(reply, 16, flags);
        return DAL_RESULT_NOT_READY;
      }
    }
    ULONG supported = 0;
    DisplayItem(d, &supported, 4, kItemSupported);
    Put(reply, 12, supported);
    // The bits add to those set before: 0x4 from above with 0x3 here and 0x10 below gives 0x17.
    flags |= (gdo->ulDisplayFlags & GDO_DISPLAY_FLAG_INFO_FLAGS_A) ? 0xA : 0x3;
    Put(reply, 20, d.aulDeviceData[DAL_DEVICE_DATA_ITEM5]);
    Put(reply, 24, d.aulDeviceData[DAL_DEVICE_DATA_VALUE]);
    ULONG lines = d.aulDeviceData[DAL_DEVICE_DATA_ITEM8] & 0x1;
    if (OutputOn(d) && (raw == 5 || raw == 6)) {
      ULONG state[2] = {};
      // The second word counts only if the object reports more than one item answered. The first
      // is used as it stands, since the array starts at zero.
      const ULONG answered = DisplayItem(d, state, 2, kItemState);
      if ((state[0] & 0x3) != 0) Put(reply, 32, state[0] & 0x3);
      if (answered > 1 && (state[1] & 0x80000000)) lines |= 0x2;
      flags |= 0x10;
    }
    Put(reply, 28, lines);
  }
  // For these types the supported word is a fixed 3 and is not asked from the object.
  if (ulDALDisplayType(&d) & kCrtOrDfp) {
    flags |= 0x20;
    Put(reply, 12, 3);
    Put(reply, 24, d.aulDeviceData[DAL_DEVICE_DATA_VALUE]);
  }
  Put(reply, 16, flags);
  return DAL_RESULT_OK;
}

// Only component video is restricted; a null display or another type passes. With a mask of 0x7F
// and supported bits 0x07, the value 0x0F leaves 0x08 and is refused, while 0x87 passes because
// bits above the mask are ignored.
BOOL bDALCvValueAllowed(DAL_DISPLAY* d, ULONG supported, ULONG value) {
  if (!d || ulDALDisplayType(d) != DAL_DISPLAY_CV) return TRUE;
  const ULONG mask = d->aulDeviceData[DAL_DEVICE_DATA_ITEM1] == 66 ? 0x1F : 0x7F;
  return (value & mask & ~supported) == 0;
}

// Payload words: 0 size, 1 kind, 2 value.
BOOL bDALDeviceDataKindAllowed(DAL_INSTANCE* inst, ULONG index, const ULONG* payload) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d || !payload) return FALSE;
  const ULONG kind = payload[1], value = payload[2];
  switch (kind) {
    case 1:
    case 2: {
      if (!OffersDeviceData(*d)) return FALSE;
      if (kind == 2) return TRUE;
      ULONG supported = 0;
      DisplayItem(*d, &supported, 4, kItemSupported);
      const ULONG mask = d->aulDeviceData[DAL_DEVICE_DATA_ITEM1] == 66 ? 0x1F : 0x7F;
      // At least one bit inside the mask must be set, so a value of 0 is refused for kind 1. Kind
      // 2 is the request that clears the value.
      return (value & mask) && bDALCvValueAllowed(d, supported, value);
    }
    // Kind 5 passes here without a look at the object. The set request checks its capability later
    // and answers "not ready" instead of "bad parameter".
    case 5: return TRUE;
    case 6: {
      const ULONG line = ulDALGetDisplayDdcLine(inst, index);
      return OutputOn(*d) && (line == 5 || line == 6);
    }
    case 7: return OutputOn(*d) && (ulDALDisplayType(d) & kCrtOrDfp);
    default: return FALSE;
  }
}

ULONG ulDALDisplaySetDeviceData(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG, PVOID, ULONG, PULONG) {
  ULONG payload[3] = {DisplayWord(r, kPayload), DisplayWord(r, kPayload + 4), DisplayWord(r, kPayload + 8)};
  if (payload[0] != kDeviceDataPayloadBytes) return DAL_RESULT_INPUT_TOO_SMALL;
  const ULONG index = r->ulIndex;
  DAL_DISPLAY& d = inst->aDisplays[index];
  // The detecting bit is held for the whole request and its earlier state is put back at the end,
  // so a call made during detection does not end that state. Every path below must reach the final
  // restore; an early return would leave the bit set.
  const ULONG detecting = inst->ulStateFlags & DAL_STATE_DETECTING;
  inst->ulStateFlags |= DAL_STATE_DETECTING;
  ULONG result = DAL_RESULT_OK;
  const ULONG kind = payload[1];
  ULONG value = payload[2];
  bool changed = false;
  if (!bDALDeviceDataKindAllowed(inst, index, payload)) {
    result = DAL_RESULT_BAD_PARAMETER;
  } else if (kind == 1) {
    DisplayItem(d, &value, 1, kItemWrite);
    d.ulFlags |= DAL_DISPLAY_F_DEVICE_DATA_REGISTRY;
    // The caller's word is stored, not the local one, because the object was given a pointer to
    // the local one and could have changed it.
    d.aulDeviceData[DAL_DEVICE_DATA_VALUE] = payload[2];
    changed = true;
  } else if (kind == 2) {
    d.ulFlags &= ~DAL_DISPLAY_F_DEVICE_DATA_REGISTRY;
    const ULONG line = ulDALGetDisplayDdcLine(inst, index);
    if (line == 6 || line == 7) {
      ULONG one = 1;
      DisplayItem(d, &one, 1, kItemWrite);
    } else {
      // The block read lands in the display's EDID cache only when the read succeeds: a failed read
      // leaves the cache as it was, not half overwritten under a valid-EDID flag.
      const bool shared = ulDALDisplayType(&d) == DAL_DISPLAY_CV && bDALReadEdidFromSharedDdc(inst, index);
      if (!shared) {
        DAL_EDID read{};
        if (bDALReadDisplayEdid(inst, index, &read))
          d.Edid = read;
        else
          result = DAL_RESULT_NOT_READY;
      }
    }
    // The stored value is cleared and the change announced even if the EDID read failed; only the
    // result reports that failure.
    d.aulDeviceData[DAL_DEVICE_DATA_VALUE] = 0;
    changed = true;
  } else if (kind == 5) {
    GDO_INTERFACE* gdo = d.pInterface;
    const bool direct = (gdo->ulOptionCaps & GDO_OPTCAP_KIND5_DIRECT) != 0;
    // An object with the direct capability needs no call, and only the flag below is changed. Any
    // other must have the option function and accept the value first, or the flag stays as it was.
    if (!(gdo->ulOptionCaps & GDO_OPTCAP_KIND5) ||
        (!direct && (!(gdo->ulCapsB & GDO_B_DISPLAY_OPTION) || !gdo->SetDisplayOption ||
                     !gdo->SetDisplayOption(d.pvPrivate, 1, value, nullptr)))) {
      result = DAL_RESULT_NOT_READY;
    } else if (value) {
      d.ulFlags |= DAL_DISPLAY_F_FORCE_CONNECTED;
    } else {
      d.ulFlags &= ~DAL_DISPLAY_F_FORCE_CONNECTED;
    }
  } else if (kind == 6) {
    // Only the low two bits are passed on, so a value of 7 becomes 3. What is stored is the local
    // word after the object has had it.
    ULONG mode = value & 0x3;
    DisplayItem(d, &mode, 1, kItemLineMode);
    d.aulDeviceData[DAL_DEVICE_DATA_LINE_MODE] = mode;
  } else {  // 7
    d.aulDeviceData[DAL_DEVICE_DATA_VALUE] = value;
    changed = true;
  }
  // Kinds 5 and 6 do not set this, so they leave the mode validity alone.
  if (changed) {
    d.ulFlags |= DAL_DISPLAY_F_DEVICE_DATA_CHANGED;
    inst->ulStateFlags |= DAL_STATE_DISPLAYS_CHANGED;
    vDALRefreshModeValidity(inst);
  }
  inst->ulStateFlags = (inst->ulStateFlags & ~DAL_STATE_DETECTING) | detecting;
  return result;
}

// ---- the proposed mode of a display set ----
BOOL bDALDisplayMaskValid(DAL_INSTANCE* inst, ULONG mask) {
  if (!inst || !mask) return FALSE;
  const ULONG count = RegisteredCount(inst);
  // The mask may hold only bits below the display count. With three displays 0x5 is valid and 0x8
  // is not.
  return (mask >> count) == 0 ? TRUE : FALSE;
}

void vDALPriorityDisplayList(DAL_INSTANCE* inst, PULONG types, PULONG indices) {
  if (!types || !indices) return;
  // Unused slots hold DAL_MAX_DISPLAYS, which marks the end of the list for readers. The outputs
  // are filled even when there is no instance.
  for (ULONG k = 0; k < DAL_MAX_DISPLAYS; ++k) types[k] = 0, indices[k] = DAL_MAX_DISPLAYS;
  if (!inst) return;
  constexpr ULONG kOrder[] = {DAL_DISPLAY_CRT,        DAL_DISPLAY_CRT2NDDAC, DAL_DISPLAY_DFP,
                              DAL_DISPLAY_DFPEXTTMDS, DAL_DISPLAY_TV,        DAL_DISPLAY_CV};
  const ULONG count = RegisteredCount(inst);
  ULONG n = 0;
  for (ULONG type : kOrder) {
    if (n >= count) break;
    for (ULONG i = 0; i < count; ++i) {
      // Only the first display of each type is listed. If display 0 is a DFP, 1 a CRT and 2
      // another DFP, the list is 1, 0, and display 2 is missing.
      if (!DisplayRequestRegistered(inst, i) || ulDALDisplayType(&inst->aDisplays[i]) != type) continue;
      types[n] = type;
      indices[n++] = i;
      break;
    }
  }
}

// The list holds one display per type, so a mask naming only a second display of some type yields
// DAL_MAX_DISPLAYS, just like a mask that matches nothing.
ULONG ulDALPriorityDisplayOfMask(DAL_INSTANCE* inst, ULONG mask) {
  ULONG types[DAL_MAX_DISPLAYS], indices[DAL_MAX_DISPLAYS];
  vDALPriorityDisplayList(inst, types, indices);
  for (ULONG k = 0; k < DAL_MAX_DISPLAYS && indices[k] < DAL_MAX_DISPLAYS; ++k)
    if (mask & (1u << indices[k])) return indices[k];
  return DAL_MAX_DISPLAYS;
}

ULONG ulDALFindProposedModeIndex(DAL_INSTANCE* inst, ULONG mask) {
  const DAL_MODE_ENTRY* table = pDALModeTable(inst);
  const ULONG entries = inst->ulModeCount;
  // The number of entries serves as "nothing found" throughout, so callers must compare the result
  // with ulModeCount before using it.
  if (!table) return entries;
  const ULONG count = RegisteredCount(inst);
  bool crtMark = false;
  // A single CRT without EDID in the set is enough to put the whole set under the size limit
  // below, and the priority display is then not consulted.
  for (ULONG i = 0; i < count && !crtMark; ++i)
    if ((mask & (1u << i)) && DisplayRequestRegistered(inst, i) && CrtWithoutEdid(inst->aDisplays[i])) crtMark = true;
  const bool byDevice = bDALRule(inst, kProposalByExternalDeviceRule);
  ULONG priority = DAL_MAX_DISPLAYS;
  if (!crtMark && byDevice) priority = ulDALPriorityDisplayOfMask(inst, mask);
  const bool small = bDALRule(inst, kNonDdcCrt800x600Rule);
  const ULONG limitW = small ? 800 : 1024, limitH = small ? 600 : 768;

  ULONG stop = entries, remembered = entries;
  bool havePrevious = false, passedOver = false;
  DAL_MODE previous{};
  for (ULONG i = 0; i < entries; ++i) {
    const DAL_MODE& m = table[i].Mode;
    // Neighbouring entries that differ only in refresh count as one candidate, judged by the first
    // of them. Once the priority display has turned a mode down, each later entry is judged
    // separately.
    if (havePrevious && !passedOver && SameSizeAndDepth(m, previous)) continue;
    previous = m;
    havePrevious = true;
    // Every display in the mask must support the mode, not just one of them.
    if ((ulDALModeDisplayMask(inst, &m, FALSE) & mask) != mask) continue;
    if (crtMark) {
      if (m.ulWidth <= limitW && m.ulHeight <= limitH) {
        stop = i;
        break;
      }
      continue;
    }
    if (!byDevice) {
      stop = i;
      break;
    }
    // The first mode common to all displays is remembered as the fallback for when the priority
    // display's EDID supports none of them.
    if (remembered == entries) remembered = i;
    if (priority >= DAL_MAX_DISPLAYS) {
      stop = i;
      break;
    }
    DAL_DISPLAY& p = inst->aDisplays[priority];
    // Without a valid EDID there is nothing to check the mode against, so the common mode is taken
    // as it is.
    if (!(p.ulFlags & DAL_DISPLAY_F_EDID_VALID) ||
        bDALEdidSupportsMode(inst, &p.Edid, &p.MonitorInfo, ulDALDisplayType(&p), &m)) {
      stop = i;
      break;
    }
    passedOver = true;  // every later entry is a candidate of its own
  }
  if (stop == entries && byDevice && priority < DAL_MAX_DISPLAYS) stop = remembered;
  if (stop >= entries) return entries;
  const DAL_MODE candidate = table[stop].Mode;
  for (ULONG i = stop; i < entries; ++i) {
    const DAL_MODE& m = table[i].Mode;
    // The scan above chose only a size and depth; the refresh is chosen here. With the candidate's
    // size listed at 100, 85 and 75, the 100 is passed over and 85 is returned if the next test
    // accepts it.
    if (!SameSizeAndDepth(m, candidate) || m.ulRefreshRate >= kProposalRefreshLimit) continue;
    // Unlike the first scan, one supporting display of the mask is enough here. If no variant
    // passes, the search reports nothing found.
    if (ulDALModeDisplayMask(inst, &m, TRUE) & mask) return i;
  }
  return entries;
}

BOOL bDALGetProposedMode(DAL_INSTANCE* inst, const ULONG* masks, DAL_MODE* mode) {
  // The return value is TRUE on every path, so it says nothing about success. With a null argument
  // nothing is written.
  if (!inst || !masks || !mode) return TRUE;
  const ULONG all = (masks[0] | masks[1]) & 0x7F;
  const bool small = bDALRule(inst, kNonDdcCrt800x600Rule);
  const ULONG defaultW = small ? 800 : 1024, defaultH = small ? 600 : 768;
  // A single display is answered from its own data: the EDID's preferred mode, the default size
  // for a CRT, or else its maximum mode. Several displays go through the mode table. If neither
  // path writes a mode, the caller's contents stay and are completed below.
  if (__builtin_popcount(all) == 1) {
    const ULONG index = static_cast<ULONG>(__builtin_ctz(all));
    if (DisplayRequestRegistered(inst, index)) {
      const DAL_DISPLAY& d = inst->aDisplays[index];
      const ULONG type = ulDALDisplayType(&d);
      if (d.ulFlags & DAL_DISPLAY_F_EDID_VALID) {
        *mode = d.MonitorInfo.PreferredMode;
      } else if (type == DAL_DISPLAY_CRT || type == DAL_DISPLAY_CRT2NDDAC) {
        mode->ulWidth = defaultW;
        mode->ulHeight = defaultH;
        mode->ulBitsPerPixel = 32;
        mode->ulRefreshRate = 60;
      } else {
        *mode = d.MaxMode;
      }
    }
  } else if (all) {
    const ULONG i = ulDALFindProposedModeIndex(inst, all);
    const DAL_MODE_ENTRY* table = pDALModeTable(inst);
    if (table && i < inst->ulModeCount) *mode = table[i].Mode;
  }
  // This also catches a maximum mode cleared by ZeroMaxMode. A missing size replaces all four
  // values, while a missing refresh or depth alone is filled in by itself below.
  if (!mode->ulWidth || !mode->ulHeight) {
    mode->ulWidth = defaultW;
    mode->ulHeight = defaultH;
    mode->ulRefreshRate = 60;
    mode->ulBitsPerPixel = 32;
  }
  if (!mode->ulRefreshRate) mode->ulRefreshRate = 60;
  if (!mode->ulBitsPerPixel) mode->ulBitsPerPixel = 32;
  return TRUE;
}

// ---- display options ----
// Kind 1: expansion (option bit 0x1, with option capability 0x40); kind 2: centred timing (display flag
// 0x10000000, with option capability 0x100).
ULONG ulDALDisplayGetOption(DAL_INSTANCE* inst, ULONG index, ULONG kind, PULONG value) {
  if (!inst || !value || !pDALDisplay(inst, index)) return DAL_RESULT_BAD_PARAMETER;
  const DAL_DISPLAY& d = inst->aDisplays[index];
  const ULONG caps = d.pInterface->ulOptionCaps;
  if (kind == DAL_DISPLAY_OPTION_EXPANSION) {
    if (!(caps & GDO_OPTCAP_EXPANSION)) return DAL_RESULT_NOT_SUPPORTED;
    *value = (d.ulOptions & DAL_OPTION_EXPANSION) ? 1 : 0;
    return DAL_RESULT_OK;
  }
  if (kind == DAL_DISPLAY_OPTION_CENTRED) {
    // Reading this option without the capability is an error, whereas setting it in that case
    // reports success and does nothing.
    if (!(caps & GDO_OPTCAP_CENTRED_TIMING)) return DAL_RESULT_NOT_SUPPORTED;
    *value = (d.ulFlags & DAL_DISPLAY_F_CENTRED_TIMING) ? 1 : 0;
    return DAL_RESULT_OK;
  }
  return DAL_RESULT_BAD_PARAMETER;
}
ULONG ulDALDisplaySetOption(DAL_INSTANCE* inst, ULONG index, ULONG kind, ULONG value) {
  if (!inst || !pDALDisplay(inst, index)) return DAL_RESULT_BAD_PARAMETER;
  DAL_DISPLAY& d = inst->aDisplays[index];
  GDO_INTERFACE* gdo = d.pInterface;
  if (kind == DAL_DISPLAY_OPTION_EXPANSION) {
    if (!(gdo->ulOptionCaps & GDO_OPTCAP_EXPANSION)) return DAL_RESULT_NOT_SUPPORTED;
    // Expansion is only recorded here along with its changed flag; the object is not called.
    if (value)
      d.ulOptions |= DAL_OPTION_EXPANSION;
    else
      d.ulOptions &= ~DAL_OPTION_EXPANSION;
    d.ulFlags |= DAL_DISPLAY_F_OPTIONS_CHANGED;
    return DAL_RESULT_OK;
  }
  if (kind == DAL_DISPLAY_OPTION_CENTRED) {
    if (!(gdo->ulOptionCaps & GDO_OPTCAP_CENTRED_TIMING)) return DAL_RESULT_OK;
    // The function is checked before the flag is touched, so a refused request leaves the stored
    // state as it was.
    if (!(gdo->ulCapsB & GDO_B_DISPLAY_OPTION) || !gdo->SetDisplayOption) return DAL_RESULT_NOT_SUPPORTED;
    if (value)
      d.ulFlags |= DAL_DISPLAY_F_CENTRED_TIMING;
    else
      d.ulFlags &= ~DAL_DISPLAY_F_CENTRED_TIMING;
    // The object receives a pointer to a local copy holding the caller's full value, while the
    // display flag only records whether it was nonzero. The call's result is not used.
    ULONG given = value;
    gdo->SetDisplayOption(d.pvPrivate, DAL_DISPLAY_OPTION_CENTRED, 0, &given);
    d.ulFlags |= DAL_DISPLAY_F_CENTRED_CHANGED;
    return DAL_RESULT_OK;
  }
  return DAL_RESULT_BAD_PARAMETER;
}

}  // extern "C"

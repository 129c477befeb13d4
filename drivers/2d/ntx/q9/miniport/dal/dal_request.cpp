// The layer's single request entry: the row table of every code with its checks in the order they run,
// the written-count rules, the support query and the requests answered inline.
#include "dal_request.h"

#include <algorithm>
#include <cstring>

#include "dal_controller_config.h"
#include "dal_display.h"
#include "dal_display_requests.h"
#include "dal_edid.h"
#include "dal_gamma.h"
#include "dal_i2c.h"
#include "dal_modes.h"
#include "dal_overlay_modes.h"
#include "dal_power.h"
#include "dal_seams.h"
#include "dal_set_mode.h"

namespace {

// How the written count is set once the checks passed (results 0 and 5 only; other results leave it).
enum class Written : UCHAR {
  Keep,        // left as the caller set it
  Size,        // the reply size on success and with result 5
  SizeOk,      // the reply size on success only
  SizeOkElse0, // the reply size on success, 0 with result 5
  Buffer,      // the caller's reply length on success and with result 5
  Zero,        // 0
  Handler,     // the handler reports the count (result 5: the row's reply size, when given)
};

using Handler = ULONG (*)(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply,
                          ULONG replyLength, PULONG written);

// A row's own condition (a feature or a state the code needs): 0 when it holds, else the row's answer.
using Gate = ULONG (*)(const DAL_INSTANCE* inst);

// One code. Checks is the row's check list in running order, tokens separated by spaces:
// I<n> input at least n, E<n> input exactly n, O<n> reply at least n, V view enabled, C controller index,
// D display index, K controller not held by the other view, R layer ready, G the row's own condition
// (pfnGate), which runs in its place among the others.
// A row without a handler belongs to a part not present yet and answers 2 before any check.
struct RequestRow {
  ULONG ulCode;
  const char* pszChecks;
  ULONG ulReply;
  Written eWritten;
  Handler pfnHandler;
  Gate pfnGate = nullptr;
};

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ChecksWellFormed(const char* s) {
  while (*s) {
    const char t = *s++;
    if (t == 'I' || t == 'E' || t == 'O') {
      if (!IsDigit(*s)) return false;
      while (IsDigit(*s)) ++s;
    } else if (t != 'V' && t != 'C' && t != 'D' && t != 'K' && t != 'R' && t != 'G') {
      return false;
    }
    if (*s == ' ') {
      ++s;
      if (!*s) return false;
    } else if (*s) {
      return false;
    }
  }
  return true;
}

ULONG ReplyWord(PVOID reply, ULONG offset, ULONG value) {
  std::memcpy(static_cast<UCHAR*>(reply) + offset, &value, sizeof value);
  return value;
}

// ---- handlers answered inline ----
ULONG GetVersion(DAL_INSTANCE*, const DAL_REQUEST*, ULONG, PVOID reply, ULONG, PULONG) {
  ReplyWord(reply, 0, DAL_VERSION_REPLY_SIZE);
  ReplyWord(reply, 4, DAL_INTERFACE_VERSION);
  return DAL_RESULT_OK;
}

ULONG GetAdapterInfo(DAL_INSTANCE* inst, const DAL_REQUEST*, ULONG, PVOID replyBuffer, ULONG, PULONG) {
  ULONG kind = 4;
  ULONG positioned = 0;
  const GCO_INTERFACE* gco0 = inst->ulControllerCount ? inst->aControllers[0].pInterface : nullptr;
  for (ULONG c = 0; gco0 && c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
    if (gco0->aulControllerCaps[c] & 0x2) ++positioned;
  if (gco0 && (gco0->ulCapsH & 0x1) && gco0->ValidateMode) kind = inst->ulControllerCount >= 2 ? 7 : 5;
  if (bDALRule(inst, DALRULE_USERDEVICEPROFILEUPDATE) && (inst->ulDeviceProfile & DAL_DEVICE_PROFILE_IN_USE)) kind |= 0x8;
  if (gco0 && (gco0->aulControllerCaps[0] & 0x100000)) kind |= 0x10;
  // The instance's address stays inside the kernel: the reply keeps 0 there.
  DAL_ADAPTER_INFO_REPLY reply{};
  reply.ulSize = sizeof reply;
  reply.ulControllerCount = inst->ulControllerCount;
  reply.ulDisplayCount = inst->ulDisplayCount;
  reply.ulOverlayControllers = positioned;
  reply.ulKind = kind;
  std::memcpy(replyBuffer, &reply, sizeof reply);
  return DAL_RESULT_OK;
}

// Detection is held off until the first mode set (state 0x4) and under the rule.
ULONG DetectDisplays(DAL_INSTANCE* inst, const DAL_REQUEST*, ULONG, PVOID replyBuffer, ULONG, PULONG) {
  if (!bDALRule(inst, DALRULE_DISABLECWDDEDETECTION) && !(inst->ulStateFlags & DAL_STATE_STARTING) &&
      bDALReady(inst)) {
    inst->ulConnected = ulDALDetectDisplays(inst);
    vDALUpdateBiosDisplayState(inst, TRUE, FALSE);
  }
  const DAL_DETECT_REPLY reply{sizeof reply, inst->ulConnected, inst->ulHotPlug, {}};
  std::memcpy(replyBuffer, &reply, sizeof reply);
  return DAL_RESULT_OK;
}

ULONG GetViewControllers(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID replyBuffer, ULONG, PULONG) {
  ULONG free = 0;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
    if (!((inst->aulViewControllers[0] | inst->aulViewControllers[1]) & (1u << c))) free |= 1u << c;
  const DAL_VIEW_CONTROLLERS_REPLY reply{sizeof reply, inst->aulViewControllers[request->ulView], free};
  std::memcpy(replyBuffer, &reply, sizeof reply);
  return DAL_RESULT_OK;
}

// The clock record read through the controller object: its flags mapped, the clocks and limits at the
// same offsets; the reply's size word is not written.
ULONG GetClockInfo(DAL_INSTANCE* inst, const DAL_REQUEST*, ULONG, PVOID replyBuffer, ULONG, PULONG) {
  GCO_CLOCK_INFO record{};
  ulDALGetClockInfo(inst, &record);
  DAL_CLOCK_INFO_REPLY reply;
  std::memcpy(&reply, replyBuffer, sizeof reply);
  reply.ulLinkage = record.ulLinkage & 0x3;
  reply.ulDefaultMemoryClock = record.ulDefaultMemoryClock;
  reply.ulCurrentMemoryClock = record.ulCurrentMemoryClock;
  reply.ulMaxMemoryClock = record.ulMaxMemoryClock;
  reply.ulMinMemoryClock = record.ulMinMemoryClock;
  reply.ulDefaultEngineClock = record.ulDefaultEngineClock;
  reply.ulCurrentEngineClock = record.ulCurrentEngineClock;
  reply.ulMaxEngineClock = record.ulMaxEngineClock;
  reply.ulMinEngineClock = record.ulMinEngineClock;
  std::memcpy(replyBuffer, &reply, sizeof reply);
  return DAL_RESULT_OK;
}

// The adapter name from the miniport (ANSI, zero-filled).
ULONG GetAdapterString(DAL_INSTANCE* inst, const DAL_REQUEST*, ULONG, PVOID reply, ULONG, PULONG) {
  UCHAR block[256] = {};
  ulMPGetAdapterString(inst->pvMiniport, block);
  block[sizeof block - 1] = 0;
  ReplyWord(reply, 0, 1288);
  std::memcpy(static_cast<UCHAR*>(reply) + 4, block, sizeof block);
  return DAL_RESULT_OK;
}

// Identification block, "DALDriver" plus the view digit, and the view's flags.
ULONG GetDriverInfo(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  const ULONG view = request->ulView;
  const DAL_VIEW& v = inst->aViews[view];
  UCHAR block[256] = {};
  ulMPGetDefaultIdString(inst->pvMiniport, block);
  auto* out = static_cast<UCHAR*>(reply);
  std::memset(out, 0, 528);
  ReplyWord(reply, 0, 528);
  std::memcpy(out + 4, block, sizeof block);
  static constexpr char kName[] = "DALDriver";
  std::memcpy(out + 260, kName, sizeof kName - 1);
  out[260 + sizeof kName - 1] = static_cast<UCHAR>('0' + view);
  ULONG flags = 0x1;
  if (v.ulFlags & DAL_VIEW_ACTIVE) flags |= 0x2;
  if (!(v.ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED)) flags |= 0x8;
  // View 0 runs one mode across both controllers.
  if (view == 0 && inst->ulControllerCount == 2 && inst->ulEnabledViews <= 1 &&
      (inst->aViews[0].ModeInUse.ulFlags & DALMODE_LARGE_DESKTOP)) {
    ULONG count = 0;
    bool all = true;
    for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) {
      if (!(inst->aulViewControllers[0] & (1u << c))) continue;
      ++count;
      if (!(inst->aControllers[c].ulFlags & DAL_CONTROLLER_SECOND_RECT)) all = false;
    }
    if (all && count > 1) flags |= 0x4;
  }
  ReplyWord(reply, 516, flags);
  return DAL_RESULT_OK;
}

// The mask bits of the adapter options present.
ULONG GetOptionMask(DAL_INSTANCE* inst, const DAL_REQUEST*, ULONG, PVOID reply, ULONG, PULONG) {
  ULONG mask = 0;
  for (const DAL_ADAPTER_OPTION& o : inst->aOptions)
    if (o.ulFlags & DAL_OPTION_PRESENT) mask |= o.ulMask;
  ReplyWord(reply, 0, 16);
  ReplyWord(reply, 4, mask);
  return DAL_RESULT_OK;
}

// A client's 16-byte message for the view's display driver, posted as DAL message 0x11008.
constexpr ULONG kClientMessage = 0x11008;
ULONG PostClientMessage(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID, ULONG, PULONG) {
  DAL_MESSAGE_REQUEST in;
  std::memcpy(&in, request, sizeof in);
  if (in.ulSize != DAL_MESSAGE_PAYLOAD_BYTES || !bDALDisplayMaskValid(inst, in.ulDisplayMask))
    return DAL_RESULT_BAD_PARAMETER;
  UCHAR payload[DAL_MESSAGE_PAYLOAD_BYTES];
  static_assert(sizeof payload == sizeof in - offsetof(DAL_MESSAGE_REQUEST, ulSize));
  std::memcpy(payload, &in.ulSize, sizeof payload);
  return bMPPostMessage(inst->pvMiniport, request->ulView, kClientMessage, sizeof payload, payload)
             ? DAL_RESULT_OK
             : DAL_RESULT_NOT_READY;
}

// Controller masks with no bit in common with the given one, in increasing order, at most four.
ULONG ulDALGetFreeControllerMasks(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  if (request->ulIndex >= inst->ulControllerCount) return DAL_RESULT_BAD_INDEX;
  const ULONG given = ulDALPayloadWord(request, 0);
  const ULONG count = inst->ulControllerCount < DAL_MAX_CONTROLLERS ? inst->ulControllerCount : DAL_MAX_CONTROLLERS;
  std::memset(reply, 0, 24);
  ReplyWord(reply, 0, 24);
  ULONG n = 0;
  for (ULONG m = 1; m < (1u << count) && n < 4; ++m)
    if (!(m & given)) ReplyWord(reply, 8 + 4 * n++, m);
  return DAL_RESULT_OK;
}

// The displays the indexed controller would drive in the request's view, by the one-view select-table
// entry of the mask's display types.
ULONG ObjectMapEntry(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID replyBuffer, ULONG, PULONG) {
  DAL_OBJECT_MAP_REQUEST in;
  std::memcpy(&in, request, sizeof in);
  const ULONG types = ulDALDisplayTypesOfMask(inst, in.ulDisplayMask, 0) & DAL_DISPLAY_TYPES;
  DAL_OBJECT_MAP_ENTRY entry = {};
  vDALGetObjectMapEntry(inst, entry, types, 2, 1);
  const DAL_VALUE_REPLY reply{sizeof reply, entry[3 * request->ulView + 1 + request->ulIndex]};
  std::memcpy(replyBuffer, &reply, sizeof reply);
  return DAL_RESULT_OK;
}

// An object-map entry by kind (+20) and display mask (+24): the current entry (4), the select-table (3) or
// object-table entry of the mask's types for the enabled views, or, for kind 1 or no mask, the boot
// selection after a new detection, not applied. Bytes 8-10 carry view 0's part, 15-17 view 1's.
ULONG ulDALGetSelectionEntry(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  const ULONG kind = ulDALPayloadWord(request, 1), mask = ulDALPayloadWord(request, 2);
  const ULONG views = inst->ulEnabledViews;
  DAL_OBJECT_MAP_ENTRY entry = {};
  if (kind == 4) {
    vDALGetObjectMapEntry(inst, entry, 0, 1, views ? views : 1);
  } else if (kind != 1 && mask) {
    const ULONG types = ulDALDisplayTypesOfMask(inst, mask, 0) & DAL_DISPLAY_TYPES;
    vDALGetObjectMapEntry(inst, entry, types, kind == 3 ? 2 : 0, views);
  } else {
    inst->ulConnected = ulDALDetectDisplays(inst);
    vDALUpdateBiosDisplayState(inst, TRUE, FALSE);
    if (!bDALReadBootMapping(inst) || inst->ulBoot == 0) inst->ulBoot = inst->ulConnected;
    bDALReadConnectionState(inst);
    // Asked, not applied: the view keeps its controllers and displays, and the current entry stays.
    DAL_OBJECT_MAP_ENTRY proposal = {};
    if (const UCHAR* chosen = ulDALSelectDisplays(inst, request->ulView, 2, proposal))
      std::memcpy(entry, chosen, sizeof entry);
  }
  auto* out = static_cast<UCHAR*>(reply);
  std::memcpy(out + 8, entry, 3);
  std::memcpy(out + 15, entry + 3, 3);
  return DAL_RESULT_OK;
}

// A proposal for the connected displays: the one-view entry scheme 0 builds for their types, one display
// kind per controller. The enabled views' default modes are recomputed as if the controllers held it (and
// stay so); then a 40-byte record per controller the entry uses, as many as the reply holds, each with the
// request view's default mode.
constexpr ULONG kDefaultSelectionRecord = 40;
ULONG ulDALGetDefaultSelection(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply,
                               ULONG replyLength, PULONG) {
  std::memset(reply, 0, replyLength);
  const ULONG count = inst->ulControllerCount < DAL_MAX_CONTROLLERS ? inst->ulControllerCount : DAL_MAX_CONTROLLERS;
  const ULONG registered = inst->ulDisplayCount >= 32 ? ~0u : (1u << inst->ulDisplayCount) - 1;
  const ULONG types = ulDALDisplayTypesOfMask(inst, inst->ulConnected & registered, 0) & DAL_DISPLAY_TYPES;
  DAL_OBJECT_MAP_ENTRY entry = {};
  vDALBuildEntryForScheme(inst, entry, 1, types, 0, 1);
  ULONG masks[DAL_MAX_CONTROLLERS], kinds[DAL_MAX_CONTROLLERS];
  for (ULONG c = 0; c < count; ++c) {
    DAL_CONTROLLER& ctl = inst->aControllers[c];
    masks[c] = ctl.ulDisplayMask, kinds[c] = ctl.ulDisplayTypes;
    ctl.ulDisplayMask = (entry[0] & (1u << c)) ? entry[1 + c] & registered : 0;
    ctl.ulDisplayTypes = ulDALDisplayTypesOfMask(inst, ctl.ulDisplayMask, 0) & DAL_DISPLAY_TYPES;
  }
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) {
    DAL_VIEW& dv = inst->aViews[v];
    if (!(dv.ulFlags & DAL_VIEW_ENABLED)) continue;
    ULONG held = 0;
    for (ULONG c = 0; c < count; ++c)
      if (inst->aulViewControllers[v] & (1u << c)) held |= inst->aControllers[c].ulDisplayTypes;
    ulDALGetDefaultMode(inst, held, &dv.DefaultMode);
  }
  for (ULONG c = 0; c < count; ++c)
    inst->aControllers[c].ulDisplayMask = masks[c], inst->aControllers[c].ulDisplayTypes = kinds[c];
  const DAL_MODE& mode = inst->aViews[request->ulView].DefaultMode;
  ULONG at = 0;
  for (ULONG c = 0; c < count && at + kDefaultSelectionRecord <= replyLength; ++c) {
    if (!(entry[0] & (1u << c))) continue;
    const ULONG record[7] = {kDefaultSelectionRecord, c, entry[1 + c], mode.ulWidth, mode.ulHeight,
                             mode.ulRefreshRate, mode.ulBitsPerPixel};
    std::memcpy(static_cast<UCHAR*>(reply) + at, record, sizeof record);
    at += kDefaultSelectionRecord;
  }
  return DAL_RESULT_OK;
}

// Monitor data from the parsed EDID: 296 bytes, or 425 with the extended flags when the reply holds
// exactly 425. The whole reply is zeroed first. The count written follows the reply's length; the size
// word names the record filled, so a display without a parsed EDID answers the plain form.
constexpr ULONG kMonitorInfo = 296, kMonitorInfoExtended = 425;
ULONG ulDALDisplayGetMonitorInfo(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply,
                                 ULONG replyLength, PULONG written) {
  const DAL_DISPLAY& d = inst->aDisplays[request->ulIndex];
  auto* out = static_cast<UCHAR*>(reply);
  std::memset(out, 0, replyLength);
  const bool extended = replyLength == kMonitorInfoExtended;
  ReplyWord(reply, 0, kMonitorInfo);
  *written = extended ? kMonitorInfoExtended : kMonitorInfo;
  if (!(d.ulFlags & DAL_DISPLAY_F_EDID_VALID)) return DAL_RESULT_OK;
  const DAL_MONITOR_INFO& m = d.MonitorInfo;
  ReplyWord(reply, 4, 1);
  ReplyWord(reply, 8, m.ulManufacturerId);
  ReplyWord(reply, 12, m.ulProductCode);
  std::memcpy(out + 16, m.szName, sizeof m.szName);
  ReplyWord(reply, 272, m.ulLargestWidth);
  ReplyWord(reply, 276, m.ulLargestHeight);
  ReplyWord(reply, 280, m.ulLargestRefresh);
  ReplyWord(reply, 284, m.PreferredMode.ulWidth);
  ReplyWord(reply, 288, m.PreferredMode.ulHeight);
  ReplyWord(reply, 292, m.PreferredMode.ulRefreshRate);
  if (extended) {
    ULONG flags = 0;
    if (m.ulFlags & DAL_MONITOR_NO_IMAGE_SIZE) flags |= 0x1;
    if (m.ulFlags & DAL_MONITOR_EXTENSIONS) {
      flags |= 0x2;
      out[300] = m.ucExtensions;
    }
    if (m.ulFlags & DAL_MONITOR_DIGITAL) flags |= 0x4;
    ReplyWord(reply, 296, flags);
    ReplyWord(reply, 0, kMonitorInfoExtended);
  }
  return DAL_RESULT_OK;
}

// The display's EDID: a fresh read (or the substitute the layer serves), or with payload +4 bit 0 the
// cached copy. +4 the bytes delivered (256 going in), +8 the bytes; a failure leaves the length 0.
constexpr ULONG kEdidReplyLength = 4, kEdidReplyData = 8;
ULONG HeldEdidLength(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY& d = inst->aDisplays[index];
  if (d.ulFlags & DAL_DISPLAY_F_HAS_EDID) return ulDALEdidLength(&d.Edid);
  DAL_EDID substitute{};
  return bDALBuildSubstituteEdid(inst, index, &substitute) ? ulDALEdidLength(&substitute) : 0;
}

ULONG ulDALDisplayGetEdid(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply, ULONG,
                          PULONG) {
  const ULONG index = request->ulIndex;
  auto* out = static_cast<UCHAR*>(reply);
  ReplyWord(reply, kEdidReplyLength, DAL_EDID_CAPACITY);
  const bool payload = request->ulSize >= 40 && inputLength >= 40;
  const bool cached = payload && (ulDALPayloadWord(request, 1) & 0x1);
  ULONG result = DAL_RESULT_NOT_READY;
  if (!cached) {
    if (bDALGetDisplayEdid(inst, request->ulView, index, out + kEdidReplyData, DAL_EDID_CAPACITY)) {
      ReplyWord(reply, kEdidReplyLength, HeldEdidLength(inst, index));
      result = DAL_RESULT_OK;
    }
  } else {
    DAL_DISPLAY& d = inst->aDisplays[index];
    if (d.ulFlags & DAL_DISPLAY_F_HAS_EDID) {
      const ULONG held = ulDALEdidLength(&d.Edid);
      const ULONG n = held < DAL_EDID_CAPACITY ? held : DAL_EDID_CAPACITY;
      std::memcpy(out + kEdidReplyData, d.Edid.aucData, n);
      ReplyWord(reply, kEdidReplyLength, n);
      result = DAL_RESULT_OK;
    }
  }
  if (result != DAL_RESULT_OK) ReplyWord(reply, kEdidReplyLength, 0);
  return result;
}

ULONG GetRule(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  // The rule number travels in the request's index field; the rule reader finds it in the reply.
  ReplyWord(reply, 4, request->ulIndex);
  return bDALGetRule(inst, reply) ? DAL_RESULT_OK : DAL_RESULT_NOT_SUPPORTED;
}

ULONG SupportQuery(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID, ULONG, PULONG) {
  return ulDALIsRequestSupported(inst, ulDALPayloadWord(request, 1), ulDALPayloadWord(request, 2));
}

ULONG Nop(DAL_INSTANCE*, const DAL_REQUEST*, ULONG, PVOID, ULONG, PULONG) { return DAL_RESULT_OK; }

ULONG ModeTableCapacity(DAL_INSTANCE*, const DAL_REQUEST*, ULONG, PVOID reply, ULONG, PULONG) {
  ReplyWord(reply, 0, 8);
  ReplyWord(reply, 4, DAL_MODE_TABLE_CAPACITY);
  return DAL_RESULT_OK;
}

ULONG I2cTransaction(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply,
                     ULONG replyLength, PULONG written) {
  return ulDALHandleI2cTransactionRequest(inst, request, inputLength, reply, replyLength, written);
}

ULONG DdcTransaction(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply,
                     ULONG replyLength, PULONG written) {
  return ulDALHandleDdcTransactionRequest(inst, request, inputLength, reply, replyLength, written);
}

// Gamma: the controller's view ramp (the controller check and K ran before).
ULONG ViewOfController(DAL_INSTANCE* inst, const DAL_REQUEST* request) {
  const ULONG bit = 1u << request->ulIndex;
  if (inst->aulViewControllers[0] & bit) return 0;
  if (inst->aulViewControllers[1] & bit) return 1;
  return request->ulView;
}

ULONG GetGamma(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  ReplyWord(reply, 0, 8 + DAL_GAMMA_RAMP8_BYTES);
  vDALGetViewGammaRamp8(inst, ViewOfController(inst, request), static_cast<UCHAR*>(reply) + 8);
  return DAL_RESULT_OK;
}

ULONG GetGamma16(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  ReplyWord(reply, 0, 8 + DAL_GAMMA_RAMP_BYTES);
  USHORT ramp[DAL_GAMMA_ENTRIES * 4];
  vDALGetViewGammaRamp(inst, ViewOfController(inst, request), ramp);
  std::memcpy(static_cast<UCHAR*>(reply) + 8, ramp, sizeof ramp);
  return DAL_RESULT_OK;
}

// Display adjustments.
ULONG AdjustmentRanges(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  DAL_ADJUSTMENT_RANGES out = {};
  const ULONG r = ulDALDisplayGetAdjustmentRanges(inst, request->ulIndex, &out);
  if (r == DAL_RESULT_OK) std::memcpy(reply, &out, sizeof out);
  return r;
}
ULONG Adjustments(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  DAL_ADJUSTMENT_VALUES out = {};
  const ULONG r = ulDALDisplayGetAdjustments(inst, request->ulIndex, &out);
  if (r == DAL_RESULT_OK) std::memcpy(reply, &out, sizeof out);
  return r;
}
ULONG SetAdjustments(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID, ULONG, PULONG) {
  DAL_ADJUSTMENT_SET_REQUEST in;
  std::memcpy(&in, request, sizeof in);
  return ulDALDisplaySetAdjustments(inst, request->ulIndex, &in.Values);
}
ULONG AdjustmentRange(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  DAL_ADJUSTMENT_RANGE_REPLY out = {};
  const ULONG r = ulDALDisplayGetAdjustmentRange(inst, request->ulIndex, ulDALPayloadWord(request, 1), &out);
  if (r == DAL_RESULT_OK) std::memcpy(reply, &out, sizeof out);
  return r;
}
ULONG Adjustment(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  DAL_ADJUSTMENT_VALUE_REPLY out = {};
  const ULONG r = ulDALDisplayGetAdjustment(inst, request->ulIndex, ulDALPayloadWord(request, 1), &out);
  if (r == DAL_RESULT_OK) std::memcpy(reply, &out, sizeof out);
  return r;
}
ULONG SetAdjustment(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID, ULONG, PULONG) {
  return ulDALDisplaySetAdjustment(inst, request->ulIndex, ulDALPayloadWord(request, 1),
                                   static_cast<LONG>(ulDALPayloadWord(request, 2)));
}
ULONG AdjustmentRangeEx(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  DAL_ADJUSTMENT_RANGE_EX_REPLY out = {};
  const ULONG r = ulDALDisplayGetAdjustmentRangeEx(inst, request->ulIndex, ulDALPayloadWord(request, 1), &out);
  if (r == DAL_RESULT_OK) std::memcpy(reply, &out, sizeof out);
  return r;
}

// ---- controller configuration ----
// The configuration of a controller as it runs (not in the command-table variant).
ULONG GetControllerConfig(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  DAL_CONTROLLER_CONFIG config{};
  vDALGetControllerConfig(inst, request->ulView, request->ulIndex, &config);
  std::memcpy(reply, &config, sizeof config);
  return DAL_RESULT_OK;
}

// The records after the header, copied out of the caller's buffer; false when more than the controllers.
bool ConfigRecords(const DAL_REQUEST* request, ULONG inputLength, DAL_CONFIG_REQUEST* in, ULONG* count) {
  *count = (inputLength - sizeof(DAL_REQUEST)) / sizeof(DAL_CONTROLLER_CONFIG);
  if (*count > DAL_MAX_CONTROLLERS) return false;
  std::memcpy(in, request, DAL_CONFIG_REQUEST_BYTES(*count));
  return true;
}

ULONG SetControllerConfig(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply, ULONG,
                          PULONG) {
  DAL_CONFIG_REQUEST in{};
  ULONG count = 0;
  const ULONG result = ConfigRecords(request, inputLength, &in, &count)
                           ? ulDALSetControllerConfig(inst, request->ulView, in.aRecords, count)
                           : DAL_RESULT_BAD_PARAMETER;
  const DAL_VALUE_REPLY out{sizeof out, inst->aulViewControllers[request->ulView]};
  std::memcpy(reply, &out, sizeof out);
  return result;
}

ULONG ValidateControllerConfig(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID, ULONG,
                               PULONG) {
  DAL_CONFIG_REQUEST in{};
  ULONG count = 0;
  if (!ConfigRecords(request, inputLength, &in, &count)) return DAL_RESULT_BAD_PARAMETER;
  return ulDALValidateControllerConfig(inst, request->ulView, in.aRecords, count);
}

// The modes an assignment of displays to controllers would give; nothing is applied.
ULONG SetControllerDisplays(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply,
                            ULONG replyLength, PULONG written) {
  const ULONG count = (inputLength - offsetof(DAL_ASSIGNMENT_REQUEST, aRecords)) / sizeof(DAL_ASSIGNMENT_RECORD);
  const auto* records = reinterpret_cast<const UCHAR*>(request) + offsetof(DAL_ASSIGNMENT_REQUEST, aRecords);
  if (inst->ulStateFlags & DAL_STATE_CMD_TABLE_MODE_SET)
    return ulDALSetControllerDisplaysCmdTable(inst, request->ulView, records, count, static_cast<UCHAR*>(reply),
                                              replyLength, written);
  return ulDALCheckControllerDisplays(inst, request->ulView, records, count, static_cast<UCHAR*>(reply), replyLength,
                                      written);
}

// What the controller says of itself: the displays it may be given, its clock, source size and flags.
ULONG GetControllerInfo(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  const ULONG c = request->ulIndex;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  DAL_CONTROLLER_INFO_REPLY out{};
  out.ulSize = sizeof out;
  const bool tvLike = (ctl.ulDisplayTypes & (DAL_DISPLAY_TV | DAL_DISPLAY_CV)) && ctl.ulNewDisplayMask;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    const DAL_DISPLAY* d = pDALDisplay(inst, i);
    if (!d || (tvLike && !(d->pInterface->ulCapsA & 0x80000000))) continue;
    out.ulDisplayMask |= 1u << i;
  }
  GCO_DISPLAY_SURFACE_INFO record{};
  if (gco && gco->GetDisplayOffset) gco->GetDisplayOffset(ctl.pvPrivate, c, &record);
  out.ulLineRate = record.ulLineRate / 1000;
  // The expansion and text-cursor blink ranges where the object offers them; the overlay brightness range
  // with the default of the controller's display types.
  const ULONG s = gco ? gco->ulCapsS : 0;
  if ((s & GCO_S_RMX) && (gco->aulControllerCaps[c] & DAL_CONTROLLER_CAP_EXPANSION))
    out.Expansion = ctl.aAdjustRanges[1];
  if (s & GCO_S_TEXT_CURSOR_BLINK) out.TextCursorBlink = ctl.aAdjustRanges[0];
  const DAL_OVERLAY_ADJUSTMENT& brightness = inst->OverlayAdjustments.aKinds[0];
  if (brightness.ulFlags & 0x1) {
    GXO_ADJUST_RANGE range{brightness.lDefault, brightness.lMinimum, brightness.lMaximum, brightness.lStep};
    if (!(ctl.ulOverlayState & DAL_OVERLAY_WIDE_FORMAT))
      range.lDefault = inst->OverlayAdjustments.alTypeDefaults[0][ulDALDisplayTypeIndex(ctl.ulDisplayTypes)];
    out.OverlayBrightness = range;
  }
  out.ulSourceWidth = ctl.ulSourceWidth;
  out.ulSourceHeight = ctl.ulSourceHeight;
  const ULONG flags = record.ulFlags;
  if (flags & GCO_SURFACE_BORDER) out.ulFlags |= DAL_CONTROLLER_INFO_BORDER;
  if (gco && (gco->aulControllerCaps[c] & DAL_CONTROLLER_CAP_EXPANSION)) {
    if (flags & GCO_SURFACE_STATUS_BIT1) out.ulFlags |= DAL_CONTROLLER_INFO_STATUS_BIT1;
    if (flags & GCO_SURFACE_STATUS_BIT4) out.ulFlags |= DAL_CONTROLLER_INFO_STATUS_BIT4;
  }
  std::memcpy(reply, &out, sizeof out);
  return DAL_RESULT_OK;
}

// The timing the controller runs, read back from it (the reply's size word stays 0).
ULONG GetControllerTiming(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  const ULONG c = request->ulIndex;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  DAL_CONTROLLER_TIMING_REPLY out{};
  if (gco && (gco->ulCapsS & GCO_S_CRTC_TIMINGS) && gco->GetCrtcTimings) {
    GCO_CRTC_READBACK t{};
    gco->GetCrtcTimings(ctl.pvPrivate, c, &t);
    out.ulHTotal = t.ulHTotal;
    out.ulHDisplayEnd = t.ulHDisplayEnd;
    out.ulVTotal = t.ulVTotal;
    out.ulVDisplayEnd = t.ulVDisplayEnd;
    out.ulPixelClock = t.ulPixelClock;
    out.ulFlags = DAL_TIMING_READ_BACK;
    out.usRightBorder = t.usRightBorder;
    out.usLeftBorder = t.usLeftBorder;
    out.usBottomBorder = t.usBottomBorder;
    out.usTopBorder = t.usTopBorder;
    out.ulHSyncStart = t.usHSyncStart;
    out.ulHSyncWidth = t.usHSyncWidth;
    out.ulVSyncStart = t.usVSyncStart;
    out.ulVSyncWidth = t.usVSyncWidth;
  }
  std::memcpy(reply, &out, sizeof out);
  return out.ulFlags ? DAL_RESULT_OK : DAL_RESULT_NOT_SUPPORTED;
}

// Gamma sets: the view's normal ramp, or (flag bit 0) its full-screen 3D ramp, programmed only while that
// ramp is in use. The view flags mark the channels to be saved.
constexpr ULONG kGammaSaveNormal = 0xE, kGammaSaveFullScreen = 0x7800;
constexpr ULONG kGammaRampOffset = 20;
ULONG SetGamma(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID, ULONG, PULONG) {
  const auto* in = reinterpret_cast<const UCHAR*>(request);
  UCHAR ramp[DAL_GAMMA_RAMP8_BYTES];
  std::memcpy(ramp, in + kGammaRampOffset, sizeof ramp);
  ULONG flags;
  std::memcpy(&flags, in + kGammaRampOffset + sizeof ramp, sizeof flags);
  DAL_VIEW& v = inst->aViews[request->ulView];
  if (flags & 0x1) {
    v.ulFlags |= kGammaSaveFullScreen;
    if (v.ulFlags & DAL_VIEW_GAMMA_3D_CURRENT)
      vDALSetViewGammaRamp8(inst, request->ulView, ramp);
    else
      vDALGamma8To16(ramp, v.ausGamma3D);
  } else {
    v.ulFlags |= kGammaSaveNormal;
    vDALSetViewGammaRamp8(inst, request->ulView, ramp);
  }
  return DAL_RESULT_OK;
}

ULONG SetGamma16(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID, ULONG, PULONG) {
  const auto* in = reinterpret_cast<const UCHAR*>(request);
  USHORT ramp[DAL_GAMMA_ENTRIES * 4];
  std::memcpy(ramp, in + kGammaRampOffset, sizeof ramp);
  ULONG flags;
  std::memcpy(&flags, in + kGammaRampOffset + sizeof ramp, sizeof flags);
  DAL_VIEW& v = inst->aViews[request->ulView];
  if (flags & 0x1) {
    v.ulFlags |= kGammaSaveFullScreen;
    if (v.ulFlags & DAL_VIEW_GAMMA_3D_CURRENT)
      vDALSetViewGammaRamp(inst, request->ulView, ramp);
    else
      std::memcpy(v.ausGamma3D, ramp, sizeof ramp);
  } else {
    v.ulFlags |= kGammaSaveNormal;
    vDALSetViewGammaRamp(inst, request->ulView, ramp);
  }
  return DAL_RESULT_OK;
}

// Enumerations: item n of the walk. Each call walks from the first table entry (a walk that kept its
// position between calls would answer the same, but could not see the table change in between).
template <typename Step>
ULONG WalkTo(ULONG n, Step step) {
  ULONG position = 0, result = DAL_RESULT_OK;
  for (ULONG count = 0; count <= n && result == DAL_RESULT_OK; ++count) {
    result = step(&position);
    ++position;
  }
  return result;
}

ULONG EnumModes(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG replyLength, PULONG) {
  if (!reply || replyLength < DAL_ENUM_MODE_REPLY_BYTES) return DAL_RESULT_OUTPUT_TOO_SMALL;
  const ULONG n = ulDALPayloadWord(request, 0), mask = ulDALPayloadWord(request, 1);
  return WalkTo(n, [&](PULONG position) {
    return ulDALEnumNextControllerMode(inst, position, static_cast<UCHAR*>(reply), request->ulIndex, mask);
  });
}

ULONG EnumRefreshRates(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  ReplyWord(reply, 0, 8);
  ReplyWord(reply, 4, 0);
  const DAL_MODE& current = inst->aControllers[request->ulIndex].CurrentMode;
  ULONG payload[4] = {ulDALPayloadWord(request, 2), ulDALPayloadWord(request, 3), ulDALPayloadWord(request, 4),
                      ulDALPayloadWord(request, 5)};
  if (!payload[1] || !payload[2]) payload[1] = current.ulWidth, payload[2] = current.ulHeight;
  if (!payload[3]) payload[3] = current.ulBitsPerPixel;
  const ULONG n = ulDALPayloadWord(request, 1);
  return WalkTo(n, [&](PULONG position) {
    ULONG refresh = 0;
    const ULONG r = ulDALEnumNextRefreshRate(inst, position, payload, &refresh, request->ulIndex);
    ReplyWord(reply, 4, refresh);
    return r;
  });
}

// ---- controller mapping ----
ULONG ulDALGetControllerDetails(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  DAL_CONTROLLER_DETAILS details{};
  vDALGetControllerDetails(inst, request->ulIndex, &details);
  std::memcpy(reply, &details, sizeof details);
  return DAL_RESULT_OK;
}

// The records after the count word, copied out of the caller's buffer (the checks work on the copy).
ULONG MappingRecords(const DAL_REQUEST* request, ULONG inputLength, DAL_MAPPING_REQUEST* in, ULONG* count) {
  std::memcpy(in, request, offsetof(DAL_MAPPING_REQUEST, aRecords));
  *count = in->ulCount;
  if (*count == 0 || *count > DAL_MAX_CONTROLLERS) return DAL_RESULT_BAD_PARAMETER;
  if (inputLength < DAL_MAPPING_REQUEST_BYTES(*count)) return DAL_RESULT_INPUT_TOO_SMALL;
  std::memcpy(in, request, DAL_MAPPING_REQUEST_BYTES(*count));
  return DAL_RESULT_OK;
}

template <bool Apply>
ULONG ControllerMapping(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply,
                        ULONG replyLength, PULONG) {
  if (!reply || replyLength < 8) return DAL_RESULT_OUTPUT_TOO_SMALL;
  DAL_MAPPING_REQUEST in{};
  ULONG count = 0;
  ULONG result = MappingRecords(request, inputLength, &in, &count);
  if (result == DAL_RESULT_INPUT_TOO_SMALL) return result;
  if (result == DAL_RESULT_OK)
    result = Apply ? ulDALSetControllerMapping(inst, request->ulView, in.aRecords, count)
                   : ulDALValidateControllerMapping(inst, request->ulView, in.aRecords, count);
  const DAL_VALUE_REPLY out{sizeof out, inst->aulViewControllers[request->ulView]};
  std::memcpy(reply, &out, sizeof out);
  return result;
}

// The controller object's test entry. Kind 5 runs only with view 0 on controller 0 alone; kinds 4, 1 and 2
// answer into a reply of exactly 40, 2,052 and 8 bytes. The object reads the payload words its kind names
// (kind 3 its factors, kind 5 its percentage): a shorter request is refused. The object gets a copy.
ULONG TestHarness(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply, ULONG replyLength,
                  PULONG written) {
  DAL_HARNESS_REQUEST in{};
  if (inputLength < offsetof(DAL_HARNESS_REQUEST, Payload.aulReserved)) return DAL_RESULT_INPUT_TOO_SMALL;
  std::memcpy(&in, request, std::min<ULONG>(inputLength, sizeof in));
  const ULONG kind = in.Payload.ulCode;
  if (inputLength < DAL_HARNESS_REQUEST_BYTES(kind)) return DAL_RESULT_INPUT_TOO_SMALL;
  ULONG size = 0;
  switch (kind) {
    case GCO_HARNESS_SET_EFFICIENCY:
      if (inst->aulViewControllers[0] != 0x1 || inst->aulViewControllers[1]) return DAL_RESULT_BAD_PARAMETER;
      break;
    case GCO_HARNESS_GET_FACTORS: size = sizeof(GCO_HARNESS_FACTORS_REPLY); break;
    case GCO_HARNESS_PALETTE: size = sizeof(GCO_HARNESS_PALETTE_REPLY); break;
    case GCO_HARNESS_ACTIVE_OUTPUTS: size = sizeof(GCO_HARNESS_OUTPUTS_REPLY); break;
    default: break;
  }
  if (size) {
    if (!reply || replyLength != size) return DAL_RESULT_OUTPUT_TOO_SMALL;
    std::memset(reply, 0, size);
    ReplyWord(reply, 0, size);
  }
  DAL_CONTROLLER& ctl = inst->aControllers[request->ulIndex];
  GCO_INTERFACE* gco = ctl.pInterface;
  if (!gco || !(gco->ulCapsH & GCO_H_TEST_HARNESS) || !gco->TestHarness) return DAL_RESULT_NOT_SUPPORTED;
  const ULONG result = gco->TestHarness(ctl.pvPrivate, &in.Payload, size ? reply : nullptr);
  if (result == DAL_RESULT_OK) *written = size;
  return result;
}

// The display object's encoder record; on success the record's own size word is reported as written
// (at most the record and the reply), on any failure 0. The object writes its record whole, so a reply
// shorter than the record is refused before the call.
ULONG EncoderInfo(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG replyLength,
                  PULONG written) {
  DAL_DISPLAY& d = inst->aDisplays[request->ulIndex];
  GDO_INTERFACE* gdo = d.pInterface;
  if (!(gdo->ulCapsB & GDO_B_ENCODER_INFO) || !gdo->GetEncoderInfo) return DAL_RESULT_NOT_SUPPORTED;
  *written = 0;
  if (!reply || replyLength < sizeof(GDO_ENCODER_INFO)) return DAL_RESULT_OUTPUT_TOO_SMALL;
  GDO_ENCODER_INFO info{};
  const ULONG result = gdo->GetEncoderInfo(d.pvPrivate, request + 1, &info);
  if (result != DAL_RESULT_OK) return result;
  const ULONG size = info.ulSize < sizeof info ? info.ulSize : ULONG(sizeof info);
  std::memcpy(reply, &info, size);
  *written = size;
  return result;
}

// The connector record's first word.
ULONG ConnectorInfo(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  DAL_DISPLAY& d = inst->aDisplays[request->ulIndex];
  GDO_INTERFACE* gdo = d.pInterface;
  DAL_CONNECTOR_INFO_REPLY out{};
  out.ulSize = sizeof out;
  GDO_CONNECTOR_INFO record{};
  const bool offered = (gdo->ulCapsB & GDO_B_CONNECTOR_INFO) && gdo->GetConnectorInfo;
  if (offered) gdo->GetConnectorInfo(d.pvPrivate, &record);
  out.ulConnector = record.ulConnector;
  std::memcpy(reply, &out, sizeof out);
  if (!offered) return DAL_RESULT_NOT_SUPPORTED;
  return DAL_RESULT_OK;
}

// The display's monitor-limit override as stored, or its maximum mode when none is on; the operating
// system's limits bit under its rule.
ULONG GetOverride(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  constexpr ULONG kSize = 32, kOsLimitsBit = 0x80000000;
  const DAL_DISPLAY& d = inst->aDisplays[request->ulIndex];
  const DAL_INF_MONITOR& m = d.RegistryMonitor;
  std::memset(reply, 0, kSize);
  ReplyWord(reply, 0, kSize);
  if (m.ulRequired) {
    ReplyWord(reply, 4, m.ulRequired);
    ReplyWord(reply, 8, m.ulMaxWidth);
    ReplyWord(reply, 12, m.ulMaxHeight);
    ReplyWord(reply, 16, m.ulMaxRefresh);
  } else {
    ReplyWord(reply, 8, d.MaxMode.ulWidth);
    ReplyWord(reply, 12, d.MaxMode.ulHeight);
    ReplyWord(reply, 16, d.MaxMode.ulRefreshRate);
  }
  if (bDALRule(inst, DALRULE_DISPLAYLIMITSOSMONITORINFO)) {
    ReplyWord(reply, 20, 1);
    ReplyWord(reply, 24, (m.ulFlags & kOsLimitsBit) ? 1 : 0);
  }
  return DAL_RESULT_OK;
}

// ---- controller and display requests ----
// Display types a controller can drive, from its per-controller capability word.
ULONG ControllerCaps(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  const GCO_INTERFACE* gco = inst->aControllers[request->ulIndex].pInterface;
  const ULONG q = gco ? gco->aulControllerCaps[request->ulIndex] : 0;
  ULONG types = q & (0x1 | 0x2 | 0x4 | 0x8 | 0x80 | 0x100);
  if (q & 0x10) types |= DAL_DISPLAY_CV;
  if (q & 0x20) types |= DAL_DISPLAY_CRT2NDDAC;
  if (q & 0x40) types |= DAL_DISPLAY_DFPEXTTMDS;
  if (q & 0x80000) types |= 0x200;
  ReplyWord(reply, 0, 20);
  ReplyWord(reply, 4, types);
  return DAL_RESULT_OK;
}

// Connector kind, sub-kind, flags and the first table mode of a display.
ULONG DisplayInfo(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID replyBuffer, ULONG, PULONG) {
  const ULONG index = request->ulIndex;
  const GDO_INTERFACE* rec = inst->aDisplays[index].pInterface;
  const ULONG t = rec->ulDisplayType, w = rec->ulOptionCaps;  // the option capability word
  ULONG kind = DAL_DISPLAY_KIND_CRT, flags = 0, sub = 0, device = 0;
  if (t & DAL_DISPLAY_TV) {
    kind = DAL_DISPLAY_KIND_TV;
    if (w & 0x1) flags = 1;
    if (rec->ulTvWord >= 1 && rec->ulTvWord <= 7) sub = rec->ulTvWord;
  } else if (t & DAL_DISPLAY_LCD) {
    // Always kind 2: the panel variant that reports kind 3 carries type bit 0x10000000 beside the LCD
    // bit, and registration takes only type words of exactly one display type bit.
    kind = DAL_DISPLAY_KIND_LCD;
  } else if (t & DAL_DISPLAY_CRT) {
    sub = 1;
  } else if (t & DAL_DISPLAY_CRT2NDDAC) {
    sub = 2;
  } else if (t & DAL_DISPLAY_DFP) {
    kind = DAL_DISPLAY_KIND_DFP, sub = 1;
  } else if (t & DAL_DISPLAY_DFPEXTTMDS) {
    kind = DAL_DISPLAY_KIND_DFP, sub = 2;
  } else if (t & DAL_DISPLAY_CV) {
    kind = DAL_DISPLAY_KIND_CV;
    if (w & 0x1) flags |= 1;
    if ((rec->ulCapsA & 0xD) == 0xD) flags |= 4;
    if (w & 0x100) flags |= 0x10;
    if (w & 0x200) flags |= 0x20;
  }
  if (w & 0x2) flags |= 2, device = rec->ulDeviceWord;
  if (w & 0x40) flags |= 8;
  ULONG width = 0, height = 0;
  const auto* entries = static_cast<const DAL_MODE_ENTRY*>(inst->pvModeTable);
  for (ULONG e = 0; entries && e < inst->ulModeCount && e < DAL_MODE_TABLE_ENTRIES && !width; ++e) {
    for (ULONG c = 0; c < DAL_MAX_CONTROLLERS; ++c) {
      if (entries[e].aulDisplayMask[c] & (1u << index)) {
        width = entries[e].Mode.ulWidth, height = entries[e].Mode.ulHeight;
        break;
      }
    }
  }
  const DAL_DISPLAY_INFO_REPLY reply{sizeof reply, kind,  width, height, ulDALAdjustmentSupportMask(inst, index),
                                     flags,        sub,   device};
  std::memcpy(replyBuffer, &reply, sizeof reply);
  return DAL_RESULT_OK;
}

// The displays whose exclusion mask holds this display's type, in registration order.
ULONG DisplayConflicts(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  constexpr ULONG kReply = 124, kEntries = (kReply - 8) / 16;
  const GDO_INTERFACE* me = inst->aDisplays[request->ulIndex].pInterface;
  std::memset(reply, 0, kReply);
  ULONG count = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount && count < kEntries; ++i) {
    const DAL_DISPLAY* d = pDALDisplay(inst, i);
    if (!d || !(d->pInterface->ulExclusionMask & me->ulDisplayType)) continue;
    // Bit 0: both objects declare their exclusion masks (the display flags word, not the option word).
    const ULONG both =
        (d->pInterface->ulDisplayFlags & GDO_DISPLAY_FLAG_EXCLUSIVE) && (me->ulDisplayFlags & GDO_DISPLAY_FLAG_EXCLUSIVE)
            ? 1
            : 0;
    ReplyWord(reply, 8 + 16 * count, i);
    ReplyWord(reply, 12 + 16 * count, both);
    ++count;
  }
  ReplyWord(reply, 0, kReply);
  ReplyWord(reply, 4, count);
  return DAL_RESULT_OK;
}

// ---- display options ----
ULONG GetOption(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID reply, ULONG, PULONG) {
  const ULONG kind = ulDALPayloadWord(request, 1);
  ULONG value = 0;
  const ULONG result = ulDALDisplayGetOption(inst, request->ulIndex, kind, &value);
  if (result != DAL_RESULT_OK) return result;
  std::memset(reply, 0, 16);
  ReplyWord(reply, 0, 16);
  ReplyWord(reply, 4, kind);
  ReplyWord(reply, 8, value);
  return DAL_RESULT_OK;
}
// After a successful set of the centred timing the mode table's validity is worked out again.
ULONG SetOption(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID, ULONG, PULONG) {
  const ULONG kind = ulDALPayloadWord(request, 1);
  const ULONG result = ulDALDisplaySetOption(inst, request->ulIndex, kind, ulDALPayloadWord(request, 2));
  if (result == DAL_RESULT_OK && kind == DAL_DISPLAY_OPTION_CENTRED) {
    inst->ulStateFlags |= DAL_STATE_DISPLAYS_CHANGED;
    vDALRefreshModeValidity(inst);
  }
  return result;
}

// The overlay state and the overlay adjustment requests are served by the adjustments' part.
ULONG OverlayAdjustmentRequest(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply,
                               ULONG replyLength, PULONG written) {
  return ulDALOverlayAdjustmentRequest(inst, request, inputLength, reply, replyLength, written);
}

// The power requests are served by the power states' part.
ULONG PowerRequest(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply, ULONG replyLength,
                   PULONG written) {
  return ulDALAdapterPowerRequest(inst, request, inputLength, reply, replyLength, written);
}

// ---- the rows' own conditions ----
// The power-state table needs the power-state feature or a known boost state.
ULONG PowerStatesKnown(const DAL_INSTANCE* inst) {
  return inst->PowerFeature.ulStateCount || (inst->ulClockBoostFlags & DAL_CLOCK_BOOST_EXISTS)
             ? DAL_RESULT_OK
             : DAL_RESULT_NOT_SUPPORTED;
}
ULONG PowerFeaturePresent(const DAL_INSTANCE* inst) {
  return inst->PowerFeature.ulStateCount ? DAL_RESULT_OK : DAL_RESULT_NOT_SUPPORTED;
}
// The event records and the power capabilities came with the third version of the feature.
ULONG PowerFeatureVersion3(const DAL_INSTANCE* inst) {
  return inst->PowerFeature.ulStateCount && inst->PowerFeature.ulVersion >= 3 ? DAL_RESULT_OK
                                                                              : DAL_RESULT_NOT_SUPPORTED;
}
// The older controller configuration is not served beside the newer assignment requests.
ULONG OlderAssignmentRequests(const DAL_INSTANCE* inst) {
  return (inst->ulStateFlags & DAL_STATE_CMD_TABLE_MODE_SET) ? DAL_RESULT_NOT_SUPPORTED : DAL_RESULT_OK;
}

// Rows whose handlers read a payload or fill a reply of a fixed size carry the input and reply checks
// that keep those inside the caller's buffers, also where the code is otherwise served unchecked (the
// custom modes) or its reply size is the object's (the encoder record).
// clang-format off
constexpr RequestRow kRows[] = {
    {0x110000, "O8",          8,    Written::Size,    GetVersion},
    {0x110001, "O32",         32,   Written::Size,    GetAdapterInfo},
    {0x110002, "O20",         20,   Written::Size,    DetectDisplays},
    {0x110003, "O12",         12,   Written::Size,    GetViewControllers},
    {0x110004, "O1288",       1288, Written::Size,    GetAdapterString},
    {0x110005, "O1288",       1288, Written::Size,    ulDALGetPendingRegistryItem},
    {0x110006, "I24 O8 C",    8,    Written::Size,    ObjectMapEntry},
    {0x110007, "O528 V",      528,  Written::Size,    GetDriverInfo},
    {0x110009, "O40 V",       40,   Written::Buffer,  ulDALGetDefaultSelection},
    {0x11000A, "I48 O32",     32,   Written::Size,    ulDALGetSwitch},
    {0x11000B, "I48",         0,    Written::Zero,    ulDALSetSwitch},
    {0x11000C, "O224 G",      224,  Written::Size,    PowerRequest, PowerStatesKnown},
    {0x11000D, "O32 G",       32,   Written::Size,    PowerRequest, PowerFeaturePresent},
    {0x11000E, "I48 R",       0,    Written::Zero,    PowerRequest},
    {0x11000F, "O32 G",       32,   Written::Size,    PowerRequest, PowerFeaturePresent},
    {0x110010, "I48 R G",     0,    Written::Zero,    PowerRequest, PowerFeaturePresent},
    {0x110011, "O48",         48,   Written::Size,    OverlayAdjustmentRequest},
    {0x110012, "",            0,    Written::Handler, ulDALCalculateBandwidth},
    {0x110013, "O80 R",       80,   Written::Size,    GetClockInfo},
    {0x110014, "I48 R",       0,    Written::Zero,    ulDALSetClocks},
    {0x110015, "O16",         16,   Written::Size,    GetOptionMask},
    {0x110016, "O16",         16,   Written::Size,    ulDALGetAdapterOption},
    {0x110017, "O8",          8,    Written::Size,    ulDALQueryAdapterOption},
    {0x110018, "I32 R",       0,    Written::Zero,    ulDALSetAdapterOption},
    {0x110019, "O532 R",      532,  Written::Size,    PowerRequest},
    {0x11001A, "I32 O18",     18,   Written::Size,    ulDALGetSelectionEntry},
    {0x11001B, "O136 G",      136,  Written::Size,    PowerRequest, PowerFeatureVersion3},
    {0x11001C, "I20 G R",     0,    Written::Handler, PowerRequest, PowerFeatureVersion3},
    {0x11001D, "I160 G R",    0,    Written::Zero,    PowerRequest, PowerFeatureVersion3},
    {0x11001E, "I36 O416",    416,  Written::Size,    ulDALQuerySelection},
    {0x11001F, "O324",        324,  Written::Size,    GetRule},
    {0x110020, "E32",         0,    Written::Keep,    SupportQuery},
    {0x110021, "I32",         0,    Written::Zero,    PostClientMessage},
    {0x110022, "O48",         48,   Written::Size,    ulDALGetAdapterOptionInfo},
    {0x110027, "I82 R",       0,    Written::Zero,    ulDALSetCustomTiming},
    {0x110028, "",            0,    Written::Zero,    Nop},
    {0x110029, "I80 O64",     64,   Written::Size,    ulDALGetClockBoost},
    {0x11002A, "I80",         0,    Written::Zero,    ulDALSetClockBoost},
    {0x11002B, "I336 O320 R", 320,  Written::SizeOk,  I2cTransaction},
    {0x11002C, "I224",        0,    Written::Zero,    ulDALSetDisplayConfig},
    {0x11002D, "O208",        208,  Written::Size,    ulDALGetControllerSettings},
    {0x11002E, "I20 O24",     24,   Written::Size,    ulDALGetFreeControllerMasks},
    {0x11002F, "I20",         100,  Written::Size,    ulDALGetDisplayConfig},
    {0x110030, "O8",          8,    Written::Size,    ModeTableCapacity},
    {0x110031, "I20 O44",     44,   Written::Buffer,  ulDALValidateDisplayConfig},
    {0x120000, "C O20",       20,   Written::Size,    ControllerCaps},
    {0x120001, "C R O72 K",   72,   Written::Size,    GetControllerInfo},
    {0x120002, "G C R O76 K", 76,   Written::Size,    GetControllerConfig, OlderAssignmentRequests},
    {0x120003, "I92 O8 R",    8,    Written::Size,    SetControllerConfig},
    {0x120004, "I52 O8 C K",  8,    Written::Size,    EnumRefreshRates},
    {0x120005, "I92",         0,    Written::Zero,    ValidateControllerConfig},
    {0x120006, "C O1032 K",   1032, Written::Size,    GetGamma},
    {0x120007, "C I1048 R K", 0,    Written::Zero,    SetGamma},
    {0x120008, "I28 O28",     0,    Written::Handler, SetControllerDisplays},
    {0x120009, "C I24 K",     24,   Written::Size,    EnumModes},
    {0x12000A, "C R O96 K",   96,   Written::Size,    GetControllerTiming},
    {0x12000B, "C O2056 K",   2056, Written::Size,    GetGamma16},
    {0x12000C, "C I2072 R K", 0,    Written::Zero,    SetGamma16},
    {0x12000D, "I32 C O32 K", 32,   Written::SizeOk,  OverlayAdjustmentRequest},
    {0x12000E, "I32 C O8 K",  8,    Written::SizeOkElse0, OverlayAdjustmentRequest},
    {0x12000F, "I32 C R K",   0,    Written::Zero,    OverlayAdjustmentRequest},
    {0x120010, "C",           0,    Written::Handler, TestHarness},
    {0x120011, "C R O112 K",  112,  Written::Size,    ulDALGetControllerDetails},
    {0x120012, "I132",        8,    Written::Size,    ControllerMapping<false>},
    {0x120013, "I132 O8 R",   8,    Written::Size,    ControllerMapping<true>},
    {0x130000, "D O32",       32,   Written::Size,    DisplayInfo},
    {0x130001, "D O404",      404,  Written::Size,    AdjustmentRanges},
    {0x130002, "D O104",      104,  Written::Size,    Adjustments},
    {0x130003, "D I120 R",    0,    Written::Zero,    SetAdjustments},
    {0x130004, "D O296 R",    296,  Written::Handler, ulDALDisplayGetMonitorInfo},
    {0x130005, "D O32",       32,   Written::Size,    GetOverride},
    {0x130006, "D I48",       0,    Written::Zero,    ulDALDisplaySetOverride},
    {0x130007, "D",           0,    Written::Handler, EncoderInfo},
    {0x130008, "I32 D O32",   32,   Written::SizeOk,  AdjustmentRange},
    {0x130009, "I32 D O8",    8,    Written::SizeOk,  Adjustment},
    {0x13000A, "I32 D R",     0,    Written::Zero,    SetAdjustment},
    {0x13000B, "D O48",       48,   Written::Size,    ulDALDisplayGetRefreshRates},
    {0x13000C, "D O16",       16,   Written::Size,    ulDALDisplayGetRefreshRate},
    {0x13000D, "D I32 R",     0,    Written::Zero,    ulDALDisplaySetRefreshRate},
    {0x13000E, "D R O280",    280,  Written::Size,    ulDALDisplayGetEdid},
    {0x13000F, "D I304 R O288", 288, Written::Size,   DdcTransaction},
    {0x130010, "D O24 R",     24,   Written::Size,    ConnectorInfo},
    {0x130011, "D O124",      124,  Written::Buffer,  DisplayConflicts},
    {0x130012, "D O96 R",     96,   Written::Size,    ulDALDisplayGetDeviceInfo},
    {0x130013, "D I48 R",     0,    Written::Zero,    ulDALDisplaySetDeviceData},
    {0x130014, "D I32 O16",   16,   Written::Size,    GetOption},
    {0x130015, "D I32",       0,    Written::Zero,    SetOption},
    {0x130016, "I32 D O48",   48,   Written::Size,    AdjustmentRangeEx},
    {0x130019, "I44",         0,    Written::Keep,    ulDALDisplayAddCustomMode},
    {0x130020, "D I20 O68",   68,   Written::SizeOk,  ulDALDisplayGetCustomMode},
    {0x130021, "I20",         0,    Written::Keep,    ulDALDisplayDeleteCustomMode},
    {0x130022, "I44",         0,    Written::Keep,    ulDALDisplayValidateCustomMode},
    {0x130023, "D O16",       16,   Written::Size,    ulDALDisplayGetRefreshSwitching},
    {0x130024, "D I32 R",     0,    Written::Zero,    ulDALDisplaySetRefreshSwitching},
};
// clang-format on

constexpr bool RowsSortedAndWellFormed() {
  for (ULONG i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
    if (!ChecksWellFormed(kRows[i].pszChecks)) return false;
    bool gated = false;
    for (const char* c = kRows[i].pszChecks; *c; ++c) gated = gated || *c == 'G';
    if (gated != (kRows[i].pfnGate != nullptr)) return false;
    if (i && kRows[i - 1].ulCode >= kRows[i].ulCode) return false;
    const ULONG family = kRows[i].ulCode & 0xFF0000;
    const ULONG low = kRows[i].ulCode & 0xFFFF;
    if (family == 0x110000 ? low > 0x34 : family == 0x120000 ? low > 0x13 : family == 0x130000 ? low > 0x24 : true)
      return false;
  }
  return true;
}
static_assert(RowsSortedAndWellFormed(),
              "request rows must be sorted, inside their family ranges, checks parsable, G exactly with a gate");

const RequestRow* FindRow(ULONG code) {
  ULONG lo = 0, hi = sizeof kRows / sizeof kRows[0];
  while (lo < hi) {
    const ULONG mid = (lo + hi) / 2;
    if (kRows[mid].ulCode == code) return &kRows[mid];
    if (kRows[mid].ulCode < code) lo = mid + 1; else hi = mid;
  }
  return nullptr;
}

bool IsVideoFamily(ULONG code) {
  return (code >= 0x140000 && code <= 0x14000A) || (code >= 0x140010 && code <= 0x140012) ||
         (code >= 0x140017 && code <= 0x14001C);
}

// Runs the row's checks in order; the first failing one decides.
ULONG RunChecks(DAL_INSTANCE* inst, const RequestRow& row, const DAL_REQUEST* request, ULONG inputLength,
                ULONG replyLength, PVOID reply) {
  for (const char* s = row.pszChecks; *s;) {
    const char t = *s++;
    ULONG n = 0;
    while (IsDigit(*s)) n = n * 10 + static_cast<ULONG>(*s++ - '0');
    if (*s == ' ') ++s;
    switch (t) {
      case 'I':
        if (inputLength < n) return DAL_RESULT_INPUT_TOO_SMALL;
        break;
      case 'E':
        if (inputLength != n) return DAL_RESULT_INPUT_TOO_SMALL;
        break;
      case 'O':
        if (!reply || replyLength < n) return DAL_RESULT_OUTPUT_TOO_SMALL;
        break;
      case 'V':
        if (!(inst->aViews[request->ulView].ulFlags & DAL_VIEW_ENABLED)) return DAL_RESULT_BAD_PARAMETER;
        break;
      case 'C':
        if (request->ulIndex >= inst->ulControllerCount || request->ulIndex >= DAL_MAX_CONTROLLERS)
          return DAL_RESULT_BAD_PARAMETER;
        break;
      case 'D':
        if (!pDALDisplay(inst, request->ulIndex)) return DAL_RESULT_BAD_PARAMETER;
        break;
      case 'K':
        if (bDALHeldByOtherView(inst, request->ulIndex, request->ulView)) return DAL_RESULT_BAD_PARAMETER;
        break;
      case 'R':
        if (!bDALReady(inst)) return DAL_RESULT_NOT_READY;
        break;
      case 'G':
        if (const ULONG answer = row.pfnGate(inst)) return answer;
        break;
    }
  }
  return DAL_RESULT_OK;
}

}  // namespace

extern "C" {

ULONG ulDALIsRequestSupported(DAL_INSTANCE* inst, ULONG code, ULONG kind) {
  constexpr ULONG kServed = DAL_RESULT_OK, kNot = DAL_RESULT_NOT_SUPPORTED;
  const bool newer = inst && (inst->ulStateFlags & DAL_STATE_CMD_TABLE_MODE_SET);
  if ((code >= 0x110000 && code <= 0x11001F) || code == 0x110021 || (code >= 0x110027 && code <= 0x11002B))
    return kServed;
  if (code == 0x120000 || code == 0x120001 || code == 0x120004 || (code >= 0x120006 && code <= 0x12000C) ||
      code == 0x120010)
    return kServed;
  if (code == 0x120002 || code == 0x120003 || code == 0x120005) return newer ? kNot : kServed;
  if (code >= 0x120011 && code <= 0x120013) return newer ? kServed : kNot;
  if (code >= 0x12000D && code <= 0x12000F) return ulDALCheckOverlayAdjustmentKind(kind);
  if ((code >= 0x130000 && code <= 0x130007) || (code >= 0x13000B && code <= 0x130015) || code == 0x130023 ||
      code == 0x130024)
    return kServed;
  if (code >= 0x130008 && code <= 0x13000A) return ulDALCheckDisplayAdjustmentKind(kind);
  return kNot;
}

ULONG ulDALRequest(PVOID instance, const DAL_REQUEST* request, ULONG inputLength, PVOID reply, ULONG replyLength,
                   PULONG written) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!request || inputLength < sizeof(DAL_REQUEST)) return DAL_RESULT_INPUT_TOO_SMALL;
  if (request->ulView >= DAL_MAX_VIEWS) return DAL_RESULT_BAD_PARAMETER;
  if (!inst) return DAL_RESULT_NOT_READY;

  const ULONG code = request->ulCode;
  if (IsVideoFamily(code)) {
    if (!bDALReady(inst)) return DAL_RESULT_NOT_READY;
    return ulDALVideoRequest(inst, request, inputLength, reply, replyLength, written);
  }
  const RequestRow* row = FindRow(code);
  if (!row || !row->pfnHandler) return DAL_RESULT_NOT_SUPPORTED;

  ULONG result = RunChecks(inst, *row, request, inputLength, replyLength, reply);
  ULONG handlerWritten = 0;
  bool handlerWrote = false;
  if (result == DAL_RESULT_OK) {
    ULONG count = ~0u;
    result = row->pfnHandler(inst, request, inputLength, reply, replyLength, &count);
    if (count != ~0u) {
      handlerWritten = count;
      handlerWrote = true;
    }
  }
  if (!written || (result != DAL_RESULT_OK && result != DAL_RESULT_OUTPUT_TOO_SMALL)) return result;
  const bool ok = result == DAL_RESULT_OK;
  switch (row->eWritten) {
    case Written::Keep: break;
    case Written::Size: *written = row->ulReply; break;
    case Written::SizeOk: if (ok) *written = row->ulReply; break;
    case Written::SizeOkElse0: *written = ok ? row->ulReply : 0; break;
    case Written::Buffer: *written = replyLength; break;
    case Written::Zero: *written = 0; break;
    case Written::Handler:  // the handler's count; with result 5 the row's smallest reply, when it has one
      if (handlerWrote)
        *written = handlerWritten;
      else if (!ok && row->ulReply)
        *written = row->ulReply;
      break;
  }
  return result;
}

}  // extern "C"

// The adapter requests for clocks and options: bandwidth calculations and driver messages, the engine and
// memory clocks, the four adapter option records and the clock boost.
#include <cstring>

#include "dal_request.h"
#include "dal_power.h"
#include "dal_seams.h"
#include "dal_set_mode.h"

namespace {

void PutWord(PVOID reply, ULONG offset, ULONG value) {
  std::memcpy(static_cast<UCHAR*>(reply) + offset, &value, sizeof value);
}
GCO_INTERFACE* Controller0(DAL_INSTANCE* inst) {
  return inst->ulControllerCount ? inst->aControllers[0].pInterface : nullptr;
}

// ---- bandwidth ----
// Kinds 1 and 2 are calculations of the controller object (62- and 110-byte results); any other kind is a
// message for the view's display driver: its length at +24, its data from +28, at most 256 bytes, all
// inside the request.
constexpr ULONG kBandwidthResultA = 62, kBandwidthResultB = 110, kBandwidthInputA = 60;
constexpr ULONG kMessageLength = 24, kMessageData = 28, kMessageMaxBytes = 256;

// Kind 1 is the coordinated timing formula, kind 2 the generalized one: the object's timing request and the
// formula flags go to the controller object, whose worksheet (31 or 55 u16 words, the first its size in
// bytes) is the reply; the timing it also computes is dropped.
ULONG CalculateTiming(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG kind, PVOID reply, PULONG written) {
  GCO_INTERFACE* gco = Controller0(inst);
  if (!gco) return DAL_RESULT_NOT_SUPPORTED;
  const bool cvt = kind == DAL_FORMULA_COORDINATED;
  const auto slot = cvt ? gco->CalculateCvtTiming : gco->CalculateGtfTiming;
  if (!slot || !(gco->ulCapsP & (cvt ? GCO_P_CVT_TIMING : GCO_P_GTF_TIMING))) return DAL_RESULT_NOT_SUPPORTED;
  DAL_TIMING_FORMULA_REQUEST in;
  std::memcpy(&in, request, sizeof in);
  const ULONG size = cvt ? kBandwidthResultA : kBandwidthResultB;
  USHORT detail[GCO_GTF_DETAIL_WORDS] = {};
  static_assert(sizeof detail == kBandwidthResultB && GCO_CVT_DETAIL_WORDS * 2 == kBandwidthResultA);
  GCO_CRTC_TIMING timing{};
  slot(inst->aControllers[0].pvPrivate, &in.Timing, in.ulFlags, detail, &timing);
  if (detail[0] != size) return DAL_RESULT_NOT_SUPPORTED;
  std::memcpy(reply, detail, size);
  *written = size;
  return DAL_RESULT_OK;
}
static_assert(sizeof(DAL_TIMING_FORMULA_REQUEST) == kBandwidthInputA);

// ---- clocks ----

// ---- options ----
// A value a caller sets is marked to be saved (DAL_OPTION_TO_SAVE): the record's 0x2 already says whether
// the value came from the registry at the start, so it cannot serve as the mark without every default
// being written at each start. 0x10 marks the selection's extended query.
constexpr ULONG kOptionReprogramDfp = 0x4, kOptionQueryExtended = 0x10;
// Option ids: 1 the internal transmitter's reduced blanking (every id not named here), 2 coherent mode, 4 the
// external transmitter's reduced blanking.
constexpr ULONG kOptionIdCoherent = 2, kOptionIdBlankingExternal = 4;
// A selection option keeps the controller object's selection-option slots.
using QuerySlot = decltype(GCO_INTERFACE::Reserved460);
using SetSelectionSlot = decltype(GCO_INTERFACE::Reserved468);

DAL_ADAPTER_OPTION* FindOption(DAL_INSTANCE* inst, ULONG id) {
  for (DAL_ADAPTER_OPTION& o : inst->aOptions)
    if (o.ulId == id && id) return &o;
  return nullptr;
}
bool Present(const DAL_ADAPTER_OPTION& o) { return (o.ulFlags & DAL_OPTION_PRESENT) != 0; }

// The value option's four words (current, minimum, maximum, step) from the controller object.
ULONG QueryValueOption(DAL_INSTANCE* inst, const DAL_ADAPTER_OPTION& o, GCO_OPTION_RANGE* four) {
  GCO_INTERFACE* gco = Controller0(inst);
  PVOID priv = inst->aControllers[0].pvPrivate;
  if (!gco || !o.pfnQuery) return DAL_RESULT_NOT_READY;
  if (o.ulId == kOptionIdCoherent) {
    if (!gco->GetTmdsCoherentMode) return DAL_RESULT_NOT_READY;
    gco->GetTmdsCoherentMode(priv, four);
  } else {
    if (!gco->GetTmdsOption) return DAL_RESULT_NOT_READY;
    gco->GetTmdsOption(priv, four, o.ulId == kOptionIdBlankingExternal ? DAL_DISPLAY_DFPEXTTMDS : DAL_DISPLAY_DFP);
  }
  return DAL_RESULT_OK;
}

// The 16 bytes of GET_OPTION at out (no size word).
ULONG GetOptionWords(DAL_INSTANCE* inst, DAL_ADAPTER_OPTION& o, UCHAR* out) {
  GCO_OPTION_RANGE four{};
  if (o.ulFlags & DAL_OPTION_SELECTION) {
    if (o.ulFlags & DAL_OPTION_REGISTRY_AT_INIT) return DAL_RESULT_BAD_PARAMETER;
    // The object fills its whole reply record; its third to sixth words are the four.
    GCO_SELECTION_REPLY reply{};
    if (!o.pfnQuery ||
        reinterpret_cast<QuerySlot>(o.pfnQuery)(inst->aControllers[0].pvPrivate, 0, o.ulSelector, &reply) != 0)
      return DAL_RESULT_NOT_READY;
    four = GCO_OPTION_RANGE{reply.ulCurrent, reply.ulSecond, reply.ulMaximum, reply.ulStep};
  } else {
    const ULONG result = QueryValueOption(inst, o, &four);
    if (result != DAL_RESULT_OK) return result;
  }
  std::memcpy(out, &four, sizeof four);
  return DAL_RESULT_OK;
}

ULONG ProgramFirstDfp(DAL_INSTANCE* inst, ULONG id);

// The option a request names by id (+20): the id must be inside the request (4) and not 0 (6); *found is
// null for an unknown id.
ULONG RequestedOption(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, DAL_ADAPTER_OPTION** found) {
  if (inputLength < offsetof(DAL_OPTION_REQUEST, ulValue)) return DAL_RESULT_INPUT_TOO_SMALL;
  DAL_OPTION_REQUEST in{};
  std::memcpy(&in, request, offsetof(DAL_OPTION_REQUEST, ulValue));
  const ULONG id = in.ulId;
  if (!id) return DAL_RESULT_BAD_PARAMETER;
  *found = FindOption(inst, id);
  return DAL_RESULT_OK;
}

}  // namespace

extern "C" {

ULONG ulDALCalculateBandwidth(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply,
                              ULONG replyLength, PULONG written) {
  if (inputLength < kMessageLength) return DAL_RESULT_INPUT_TOO_SMALL;
  const ULONG kind = ulDALPayloadWord(request, 1);
  if (kind == DAL_FORMULA_COORDINATED || kind == DAL_FORMULA_GENERALIZED) {
    const ULONG size = kind == DAL_FORMULA_COORDINATED ? kBandwidthResultA : kBandwidthResultB;
    if (inputLength < kBandwidthInputA) return DAL_RESULT_INPUT_TOO_SMALL;
    if (!reply || replyLength < size) {
      *written = 0;
      return DAL_RESULT_OUTPUT_TOO_SMALL;
    }
    return CalculateTiming(inst, request, kind, reply, written);
  }
  if (inputLength < kMessageData) return DAL_RESULT_INPUT_TOO_SMALL;
  const ULONG length = ulDALPayloadWord(request, 2);
  if (length > kMessageMaxBytes || length > inputLength - kMessageData) return DAL_RESULT_INPUT_TOO_SMALL;
  UCHAR data[kMessageMaxBytes];
  std::memcpy(data, reinterpret_cast<const UCHAR*>(request) + kMessageData, length);
  *written = 0;
  return bMPPostMessage(inst->pvMiniport, request->ulView, kind, length, data) ? DAL_RESULT_OK
                                                                                : DAL_RESULT_NOT_READY;
}

ULONG ulDALSetClocks(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID, ULONG, PULONG) {
  GCO_INTERFACE* gco = Controller0(inst);
  if (!gco || !(gco->ulCapsH & GCO_H_SET_CLOCKS) || !gco->SetClocks) return DAL_RESULT_NOT_SUPPORTED;
  DAL_CLOCKS_REQUEST in;
  std::memcpy(&in, request, sizeof in);
  GCO_CLOCK_REQUEST record{};
  record.ulSize = sizeof record;
  record.ulLinkage = in.ulLinkage & 0x3;
  record.ulEngineClock = in.ulEngineClock;
  record.ulMemoryClock = in.ulMemoryClock;
  const ULONG answer = gco->SetClocks(inst->aControllers[0].pvPrivate, &record);
  if (answer >= GCO_CLOCKS_OUT_OF_RANGE && answer <= GCO_CLOCKS_OTHER_LINKAGE) return DAL_RESULT_NOT_READY;
  if (answer != GCO_CLOCKS_PENDING && answer != GCO_CLOCKS_UNCHANGED) return DAL_RESULT_NOT_SUPPORTED;
  if (answer == GCO_CLOCKS_PENDING) {
    // The new clocks need every enabled view's mode set again.
    inst->ulStateFlags |= DAL_STATE_FORCE_ACTIVE;
    for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v) {
      DAL_VIEW& view = inst->aViews[v];
      if (!(view.ulFlags & DAL_VIEW_ENABLED)) continue;
      vDALReleaseViewControllers(inst, v);
      DAL_MODE mode = view.ModeInUse;
      bDALSetViewMode(inst, v, &mode, view.ulSurfaceOffset, view.ulPitch, 0);
    }
    inst->ulStateFlags &= ~DAL_STATE_FORCE_ACTIVE;
  }
  return DAL_RESULT_OK;
}

// Unknown id 2; a selection option answers from its query slot, a value option from the object.
ULONG ulDALGetAdapterOption(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply, ULONG,
                            PULONG) {
  DAL_ADAPTER_OPTION* o = nullptr;
  if (const ULONG result = RequestedOption(inst, request, inputLength, &o)) return result;
  if (!o) return DAL_RESULT_NOT_SUPPORTED;
  std::memset(reply, 0, 16);
  return GetOptionWords(inst, *o, static_cast<UCHAR*>(reply));
}

ULONG ulDALGetAdapterOptionInfo(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply,
                                ULONG, PULONG) {
  DAL_ADAPTER_OPTION* o = nullptr;
  if (const ULONG result = RequestedOption(inst, request, inputLength, &o)) return result;
  constexpr ULONG kInfoBytes = 48;
  std::memset(reply, 0, kInfoBytes);
  PutWord(reply, 0, kInfoBytes);
  if (!o) return DAL_RESULT_OK;
  if (o->ulFlags & DAL_OPTION_REGISTRY_AT_INIT) {
    if (!(o->ulFlags & kOptionQueryExtended) || !o->pfnQuery) return DAL_RESULT_NOT_READY;
    PutWord(reply, 4, 2);
    GCO_SELECTION_REPLY r{};
    if (reinterpret_cast<QuerySlot>(o->pfnQuery)(inst->aControllers[0].pvPrivate, 0, o->ulSelector, &r) != 0)
      return DAL_RESULT_NOT_READY;
    PutWord(reply, 12, r.ulSecond);
    PutWord(reply, 16, r.ulRangeSecond);
    PutWord(reply, 20, r.ulCurrent);
    return DAL_RESULT_OK;
  }
  PutWord(reply, 4, 1);
  return GetOptionWords(inst, *o, static_cast<UCHAR*>(reply) + 12);
}

ULONG ulDALQueryAdapterOption(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply, ULONG,
                              PULONG) {
  DAL_ADAPTER_OPTION* o = nullptr;
  if (const ULONG result = RequestedOption(inst, request, inputLength, &o)) return result;
  if (!o) return DAL_RESULT_OK;
  if (!Present(*o)) return DAL_RESULT_BAD_PARAMETER;
  ULONG value = (o->ulFlags & DAL_OPTION_REGISTRY_AT_INIT) ? o->ulMinimum : o->ulApply;
  if (o->ulFlags & kOptionQueryExtended) {
    GCO_SELECTION_REPLY r{};
    if (!(o->ulFlags & DAL_OPTION_SELECTION) || !o->pfnQuery ||
        reinterpret_cast<QuerySlot>(o->pfnQuery)(inst->aControllers[0].pvPrivate, 0, o->ulSelector, &r) != 0)
      return DAL_RESULT_NOT_READY;
    value = r.ulRangeFirst;
  }
  PutWord(reply, 0, 8);
  PutWord(reply, 4, value);
  return DAL_RESULT_OK;
}

// A selection takes one of the record's allowed single bits; a value lies within the range on a step.
ULONG ulDALSetAdapterOption(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID, ULONG, PULONG) {
  DAL_OPTION_REQUEST in;
  std::memcpy(&in, request, sizeof in);
  const ULONG id = in.ulId, value = in.ulValue;
  if (!id) return DAL_RESULT_BAD_PARAMETER;
  DAL_ADAPTER_OPTION* o = FindOption(inst, id);
  if (!o) return DAL_RESULT_NOT_SUPPORTED;
  if (!Present(*o)) return DAL_RESULT_BAD_PARAMETER;
  GCO_INTERFACE* gco = Controller0(inst);
  PVOID priv = inst->aControllers[0].pvPrivate;
  const ULONG detecting = inst->ulStateFlags & DAL_STATE_DETECTING;
  inst->ulStateFlags |= DAL_STATE_DETECTING;
  ULONG result = DAL_RESULT_OK;
  if (o->ulFlags & DAL_OPTION_SELECTION) {
    const bool single = value && !(value & (value - 1));
    if (!(o->ulFlags & DAL_OPTION_REGISTRY_AT_INIT) || !o->pfnSet) {
      result = DAL_RESULT_NOT_SUPPORTED;
    } else if (!single || !(value & o->ulStep)) {
      result = DAL_RESULT_BAD_PARAMETER;
    } else {
      const GCO_SELECTION_RECORD record{0, o->ulSelector, value};
      if (reinterpret_cast<SetSelectionSlot>(o->pfnSet)(priv, 0, &record) != 0) {
        result = DAL_RESULT_NOT_SUPPORTED;
      } else {
        o->ulFlags |= DAL_OPTION_TO_SAVE;
        o->ulMinimum = value;
      }
    }
  } else {
    if (!bDALOptionValueAllowed(o, value)) {
      result = DAL_RESULT_BAD_INDEX;
    } else if (!o->pfnSet || !gco) {
      result = DAL_RESULT_NOT_READY;
    } else {
      if (o->ulId == kOptionIdCoherent)
        gco->SetTmdsCoherentMode(priv, value);
      else
        gco->SetTmdsOption(priv, value, o->ulId == kOptionIdBlankingExternal ? DAL_DISPLAY_DFPEXTTMDS : DAL_DISPLAY_DFP);
      o->ulFlags |= DAL_OPTION_TO_SAVE;
      o->ulApply = value;
    }
  }
  if (result == DAL_RESULT_OK && (o->ulFlags & kOptionReprogramDfp)) ProgramFirstDfp(inst, o->ulId);
  inst->ulStateFlags = (inst->ulStateFlags & ~DAL_STATE_DETECTING) | detecting;
  return result;
}

// Clock boost: kind (+20) 1 and a boost state known, else 2.
constexpr ULONG kBoostMessage = 0x1200B, kBoostEvent = 11;
ULONG ulDALGetClockBoost(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID replyBuffer, ULONG, PULONG) {
  DAL_CLOCK_BOOST_REQUEST in;
  std::memcpy(&in, request, sizeof in);
  const ULONG flags = inst->ulClockBoostFlags;
  if (in.ulKind != DAL_CLOCK_BOOST_KIND || !(flags & DAL_CLOCK_BOOST_EXISTS)) return DAL_RESULT_NOT_SUPPORTED;
  DAL_CLOCK_BOOST_REPLY reply{};
  reply.ulSize = sizeof reply;
  reply.ulKind = DAL_CLOCK_BOOST_KIND;
  reply.ulState = (flags & DAL_CLOCK_BOOST_ON) ? 1 : (flags & DAL_CLOCK_BOOST_UNCHAINED) ? 2 : 0;
  // No state of these objects is a boost state: only state 1 counts as the normal clocks.
  const DAL_POWER_FEATURE& pf = inst->PowerFeature;
  const ULONG state = pf.ulRequestedState == 1 ? pf.ulCurrentState : pf.ulRequestedState;
  reply.ulReduced = state != 1 ? 1 : 0;
  std::memcpy(replyBuffer, &reply, sizeof reply);
  return DAL_RESULT_OK;
}

ULONG ulDALSetClockBoost(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG, PVOID, ULONG, PULONG) {
  DAL_CLOCK_BOOST_REQUEST in;
  std::memcpy(&in, request, sizeof in);
  ULONG& flags = inst->ulClockBoostFlags;
  if (in.ulKind != DAL_CLOCK_BOOST_KIND || !(flags & DAL_CLOCK_BOOST_EXISTS)) return DAL_RESULT_NOT_SUPPORTED;
  const ULONG on = in.ulSetting ? 1 : 0;
  if (on == ((flags & DAL_CLOCK_BOOST_ON) ? 1u : 0u)) return DAL_RESULT_OK;
  flags = on ? flags | DAL_CLOCK_BOOST_ON : flags & ~DAL_CLOCK_BOOST_ON;
  flags |= DAL_CLOCK_BOOST_SAVE;
  ULONG data = on;
  ulDALPostMessage(inst, request->ulView, kBoostMessage, &data, sizeof data);
  GCO_INTERFACE* gco = Controller0(inst);
  if (gco && (gco->ulCapsH & GCO_H_SET_EVENT) && gco->SetEvent)
    gco->SetEvent(inst->aControllers[0].pvPrivate, 0, kBoostEvent, on);
  return DAL_RESULT_OK;
}

}  // extern "C"

namespace {

// The first lit DFP (the external one for option 4) driven by a controller is programmed again with its
// present mode, displays, start and pitch, so that the changed transmitter option shows.
ULONG ProgramFirstDfp(DAL_INSTANCE* inst, ULONG id) {
  const ULONG type = id == kOptionIdBlankingExternal ? DAL_DISPLAY_DFPEXTTMDS : DAL_DISPLAY_DFP;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i) {
    const DAL_DISPLAY& d = inst->aDisplays[i];
    if (!d.pInterface || !(ulDALDisplayType(&d) & type) || !(d.ulFlags & DAL_DISPLAY_F_ACTIVE)) continue;
    for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
      DAL_CONTROLLER& ctl = inst->aControllers[c];
      if (!(ctl.ulDisplayMask & (1u << i))) continue;
      constexpr ULONG kHeld = DAL_CONTROLLER_EVENTS | DAL_CONTROLLER_NO_PROFILE;
      const ULONG held = ctl.ulFlags & kHeld;
      ctl.ulFlags |= kHeld;
      const DAL_MODE mode = ctl.CurrentMode;
      vDALReleaseController(inst, c);
      vDALProgramController(inst, c, &mode, ctl.ulDisplayMask, ctl.ulSurfaceOffset, ctl.ulPitch);
      ctl.ulFlags = (ctl.ulFlags & ~kHeld) | held;
      return DAL_RESULT_OK;
    }
    return DAL_RESULT_OK;
  }
  return DAL_RESULT_OK;
}

}  // namespace

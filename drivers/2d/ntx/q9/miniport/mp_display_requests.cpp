// The display-layer requests the miniport sends on its own (controller configuration and displays,
// adapter power state, the switch message), the resolution of a view conflict with the partner head,
// the display-child helpers, and the timing change of the display driver.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "mp_display.h"
#include "mp_dispatch.h"

namespace {



// Without a shared record this answers false, so callers then treat the adapter as if the two
// heads' views were never both set.
bool BothViewsSet(PHW_DEVICE_EXTENSION ext) {
  return ext->pShared && (ext->pShared->ulFlags & MP_SHARED_BOTH_VIEWS_SET);
}
bool DisplayDualFunction(PHW_DEVICE_EXTENSION ext) { return ext->aulCaps[1] & MP_CAP1_DUAL_FUNCTION; }

// Per-kind child ids and the display-kind mask each stands for (with the mask it falls back to when
// it is empty).
struct KindId {
  ULONG id;
  ULONG kind;
  ULONG fallback;  // kind index, or kNone
};
// Lies above every kind index in the table below (0 to 6), so it cannot be mistaken for a real
// fallback kind.
constexpr ULONG kNone = 0xFF;
// Two rows have a fallback: id 256 reads the mask of kind 0 and, when that is empty, of kind 4; id
// 528 reads kind 3, then kind 5. All these ids are below 0x10000000, so none of them carries the
// monitor bit MP_CHILD_MONITOR.
constexpr KindId kKindIds[] = {
    {256, 0, 4}, {272, 2, kNone}, {288, 4, kNone}, {496, 6, kNone}, {512, 1, kNone}, {528, 3, 5}, {544, 5, kNone},
};

// Matches the whole id. Callers also use the null result as the test that an id is not a kind id.
const KindId* FindKindId(ULONG id) {
  for (const KindId& k : kKindIds)
    if (k.id == id) return &k;
  return nullptr;
}

// A request of the header alone about one controller of a view, answered into `reply`.
template <typename Reply>
ULONG AskController(PHW_DEVICE_EXTENSION ext, ULONG code, ULONG controller, ULONG display, Reply* reply) {
  // The controller and view travel in the header itself, so the request has no payload and its
  // size is that of the header. The reply length follows from the reply type the caller passes.
  const DAL_REQUEST request{sizeof request, code, controller, display};
  return ulMPDalSend(ext, &request, sizeof request, reply, sizeof *reply);
}

}  // namespace

extern "C" {

// The single way out for the requests built in this file. It gives DAL_RESULT_NOT_READY when the
// layer cannot be called, otherwise the layer's own result, which callers compare with
// DAL_RESULT_OK. The reply is not cleared here, so callers that read it hand in a zeroed one or
// test the result first.
ULONG ulMPDalSend(PHW_DEVICE_EXTENSION ext, const void* request, ULONG length, PVOID reply, ULONG replyLength) {
  if (!ext || !ext->pDalInstance) return DAL_RESULT_NOT_READY;
  MPDalLock lock{ext};
  // The instance test above runs without the lock, and the instance may be freed while this thread
  // waits. A refused lock covers that case, as well as a call at dispatch level, so the layer must
  // not be entered after it.
  if (!lock) return DAL_RESULT_NOT_READY;
  // The layer reports how much it wrote, but the count is dropped; a caller that cares has to
  // check the sizes inside the reply.
  ULONG written = 0;
  return ulDALRequest(ext->pDalInstance, static_cast<const DAL_REQUEST*>(request), length, reply, replyLength,
                      &written);
}

ULONG ulMPGetControllerConfig(PHW_DEVICE_EXTENSION ext, DAL_CONTROLLER_CONFIG* reply, ULONG controller,
                              ULONG display) {
  return AskController(ext, DALREQ_CONTROLLER_GET_CONFIG, controller, display, reply);
}

ULONG ulMPSetControllerConfig(PHW_DEVICE_EXTENSION ext, const DAL_CONTROLLER_CONFIG* records, DAL_VALUE_REPLY* reply,
                              ULONG display, ULONG count) {
  // Checked before the copy below, because count decides how many records are written into the
  // request on the stack. Zero passes here, while ulMPSetControllerMapping refuses it.
  if (count > DAL_MAX_CONTROLLERS) return MP_BAD_PARAMETER;
  DAL_CONFIG_REQUEST request{};
  const ULONG length = DAL_CONFIG_REQUEST_BYTES(count);
  request.Header = DAL_REQUEST{length, DALREQ_CONTROLLER_SET_CONFIG, 0, display};
  std::copy(records, records + count, request.aRecords);
  return ulMPDalSend(ext, &request, length, reply, sizeof *reply);
}

ULONG ulMPSetControllerDisplays(PHW_DEVICE_EXTENSION ext, const ULONG* masks, DAL_ASSIGNMENT_REPLY* reply,
                                ULONG display, ULONG count) {
  if (count > DAL_MAX_CONTROLLERS || !reply) return MP_BAD_PARAMETER;
  DAL_ASSIGNMENT_REQUEST request{};
  const ULONG length = sizeof(DAL_REQUEST) + sizeof(DAL_ASSIGNMENT_RECORD) * count;
  request.Header = DAL_REQUEST{length, DALREQ_CONTROLLER_SET_DISPLAYS, 0, display};
  // Record i names controller i, so masks is indexed by controller number and cannot skip one; a
  // controller that is to have no display gets a zero mask.
  for (ULONG i = 0; i < count; ++i) request.aRecords[i] = DAL_ASSIGNMENT_RECORD{sizeof(DAL_ASSIGNMENT_RECORD), i, masks[i]};
  // The caller's buffer must hold this many bytes, not just one structure header: for two
  // controllers that is 2 x 24 + 4 = 52.
  const ULONG replyLength = DAL_ASSIGNMENT_REPLY_BYTES(count);
  reply->ulSize = replyLength;
  return ulMPDalSend(ext, &request, length, reply, replyLength);
}

ULONG ulMPGetControllerDetails(PHW_DEVICE_EXTENSION ext, DAL_CONTROLLER_DETAILS* reply, ULONG controller,
                               ULONG display) {
  return AskController(ext, DALREQ_CONTROLLER_GET_DETAILS, controller, display, reply);
}

ULONG ulMPSetControllerMapping(PHW_DEVICE_EXTENSION ext, const DAL_CONTROLLER_DETAILS* records, DAL_VALUE_REPLY* reply,
                               ULONG display, ULONG count) {
  // The records are taken as a packed list, so their index need not be the controller number. An
  // empty list is refused, which ulMPApplyDisplaysByMapping meets when it has left every
  // controller out.
  if (count == 0 || count > DAL_MAX_CONTROLLERS) return MP_BAD_PARAMETER;
  DAL_MAPPING_REQUEST request{};
  const ULONG length = DAL_MAPPING_REQUEST_BYTES(count);
  request.Header = DAL_REQUEST{length, DALREQ_CONTROLLER_SET_MAPPING, 0, display};
  request.ulCount = count;
  std::copy(records, records + count, request.aRecords);
  return ulMPDalSend(ext, &request, length, reply, sizeof *reply);
}

// Applies the controllers' new displays through the mapping pair, on boards whose layer refuses the
// configuration requests (2; command-table boards): a controller whose displays change takes the view's
// mode, one that keeps displays it drives keeps its mode, and one that stays without displays is left out.
ULONG ulMPApplyDisplaysByMapping(PHW_DEVICE_EXTENSION ext, const ULONG* masks, ULONG count, PULONG result) {
  if (count == 0 || count > DAL_MAX_CONTROLLERS) return MP_BAD_PARAMETER;
  DAL_CONTROLLER_DETAILS records[DAL_MAX_CONTROLLERS] = {};
  ULONG n = 0;
  for (ULONG c = 0; c < count; ++c) {
    DAL_CONTROLLER_DETAILS d{};
    if (ulMPGetControllerDetails(ext, &d, c, ext->ulDisplayIndex) != DAL_RESULT_OK) return MP_BAD_PARAMETER;
    // Example: the controllers now drive masks 1 and 0, and masks asks for 1 and 2. Controller 0
    // is unchanged and not empty, so it keeps its mode; controller 1 changes from 0 to 2 and takes
    // the view's mode. Had masks asked for 1 and 0, controller 1 would be skipped and only one
    // record sent.
    if (d.ulDisplayMask != masks[c]) {
      d.ulDisplayMask = masks[c];
      d.ulRequestFlags = DAL_MAPPING_VIEW_MODE;
    } else if (d.ulDisplayMask) {
      d.ulRequestFlags = DAL_MAPPING_KEEP_MODE;
    } else {
      continue;
    }
    d.ulMappingFlags = 0;
    // Has its own index because skipped controllers must leave no gap in the list.
    records[n++] = d;
  }
  DAL_VALUE_REPLY reply{};
  if (ulMPSetControllerMapping(ext, records, &reply, ext->ulDisplayIndex, n) != DAL_RESULT_OK) return MP_BAD_PARAMETER;
  // Written on success only; after a failure the caller's value is untouched.
  if (result) *result = reply.ulValue;
  return MP_OK;
}

ULONG ulMPGetObjectMapEntry(PHW_DEVICE_EXTENSION ext, ULONG controller, ULONG displays, PULONG controllerDisplays) {
  DAL_OBJECT_MAP_REQUEST request{};
  request.Header = DAL_REQUEST{sizeof request, DALREQ_ADAPTER_GET_OBJECT_MAP_ENTRY, controller, ext->ulDisplayIndex};
  request.ulDisplayMask = displays;
  DAL_VALUE_REPLY reply{};
  const ULONG r = ulMPDalSend(ext, &request, sizeof request, &reply, sizeof reply);
  // The output is set only when the layer accepted the request, so a caller must test the returned
  // result before using it.
  if (r == DAL_RESULT_OK) *controllerDisplays = reply.ulValue;
  return r;
}

ULONG ulMPSetAdapterPowerState(PHW_DEVICE_EXTENSION ext, ULONG state, ULONG kind, ULONG display) {
  DAL_POWER_STATE_REQUEST request{};
  request.Header = DAL_REQUEST{sizeof request, DALREQ_ADAPTER_SET_POWER_STATE, 0, display};
  request.Record.ulSize = sizeof request.Record;
  request.Record.ulState = state;
  request.Record.ulIndex = kind;
  return ulMPDalSend(ext, &request, sizeof request, nullptr, 0);
}

// The display switch handed to the display driver: the device profile's switch must report the profile in
// use and the driver's display switch, then the requested displays are posted in the message's display word.
ULONG ulMPSendSwitchMessage(PHW_DEVICE_EXTENSION ext, ULONG value) {
  DAL_SWITCH_REQUEST ask{};
  ask.Header = DAL_REQUEST{sizeof ask, DALREQ_ADAPTER_GET_SWITCH, 0, ext->ulDisplayIndex};
  // The inner size counts the payload after the common header, not the whole request.
  ask.ulSize = sizeof ask - sizeof ask.Header;
  ask.ulSwitch = DAL_SWITCH_DEVICE_PROFILE;
  DAL_SWITCH_REPLY answer{};
  if (ulMPDalSend(ext, &ask, sizeof ask, &answer, sizeof answer) != DAL_RESULT_OK) return MP_BAD_PARAMETER;
  constexpr ULONG kWanted = DAL_PROFILE_IN_USE | DAL_PROFILE_DRIVER_SWITCH;
  // Both bits are required; either one alone refuses the switch, and nothing is posted.
  if ((answer.ulValue & kWanted) != kWanted) return MP_BAD_PARAMETER;
  DAL_MESSAGE_REQUEST post{};
  post.Header = DAL_REQUEST{sizeof post, DALREQ_ADAPTER_POST_MESSAGE, 0, ext->ulDisplayIndex};
  post.ulSize = DAL_MESSAGE_PAYLOAD_BYTES;
  // A zero value is posted as display mask 1, so the message never carries an empty display word.
  post.ulDisplayMask = value ? value : 1;
  DAL_VALUE_REPLY posted{};
  return ulMPDalSend(ext, &post, sizeof post, &posted, sizeof posted) == DAL_RESULT_OK ? MP_OK : MP_BAD_PARAMETER;
}

namespace {

// The partner's view made room in the mapping requests, on boards whose layer refuses the configuration
// requests (command-table boards); the same displays as with the configurations: kind 2 drops controller 0's
// lowest-priority display, kind 3 frees controller 1, kind 7 keeps the primary display on controller 0 alone.
ULONG ResolveByMapping(PHW_DEVICE_EXTENSION partner, ULONG kind, ULONG count) {
  // All current masks are read first, since ulMPApplyDisplaysByMapping wants one for each
  // controller. Those left unedited go back equal to what the layer reports and so keep their
  // mode.
  ULONG masks[DAL_MAX_CONTROLLERS] = {};
  for (ULONG c = 0; c < count; ++c) {
    DAL_CONTROLLER_DETAILS d{};
    if (ulMPGetControllerDetails(partner, &d, c, partner->ulDisplayIndex) != DAL_RESULT_OK) return MP_BAD_PARAMETER;
    masks[c] = d.ulDisplayMask;
  }
  if (kind == 3) {
    if (count < 2) return MP_BAD_PARAMETER;
    masks[1] = 0;
  } else {
    MPDalLock lock{partner};
    if (!lock) return MP_BAD_PARAMETER;
    if (kind == 2) {
      const ULONG dropped = ulDALDropLowestPriorityDisplay(partner->pDalInstance, 0, partner->ulDisplayIndex);
      // The layer returns the mask that remains. If controller 0 drives 3 and the answer is 1,
      // display 1 was given up; if the answer is still 3, no room was made and the conflict
      // stands.
      if (dropped == masks[0]) return MP_BAD_PARAMETER;
      masks[0] = dropped;
    } else {
      // Only kind 7 reaches this branch, because ulMPResolveViewConflict has already refused kinds
      // other than 2, 3 and 7.
      masks[0] = ulDALGetPrimaryDisplayMask(partner->pDalInstance);
      for (ULONG c = 1; c < count; ++c) masks[c] = 0;
    }
  }
  return ulMPApplyDisplaysByMapping(partner, masks, count, nullptr);
}

}  // namespace

// Changes the partner head's view, not the caller's: it reads the configuration of each partner
// controller, edits the records for the given kind and sends them all back in one request. The
// second parameter is unused. Failures of any sort come back as MP_BAD_PARAMETER.
ULONG ulMPResolveViewConflict(PHW_DEVICE_EXTENSION ext, ULONG, ULONG kind) {
  PHW_DEVICE_EXTENSION partner = ext ? PartnerOf(ext) : nullptr;
  if (!partner || (kind != 2 && kind != 3 && kind != 7)) return MP_BAD_PARAMETER;
  const ULONG count = std::min(partner->ulControllerCount, DAL_MAX_CONTROLLERS);
  if (count == 0) return MP_BAD_PARAMETER;
  DAL_CONTROLLER_CONFIG records[DAL_MAX_CONTROLLERS] = {};
  for (ULONG c = 0; c < count; ++c) {
    const ULONG read = ulMPGetControllerConfig(partner, &records[c], c, partner->ulDisplayIndex);
    // Only the first read decides between the two request families. The same answer for a later
    // controller is an ordinary failure.
    if (read == DAL_RESULT_NOT_SUPPORTED && c == 0) return ResolveByMapping(partner, kind, count);
    if (read != DAL_RESULT_OK) return MP_BAD_PARAMETER;
    records[c].lX = records[c].lY = 0;
  }
  if (kind == 2) {
    ULONG dropped;
    {
      MPDalLock lock{partner};
      if (!lock) return MP_BAD_PARAMETER;
      dropped = ulDALDropLowestPriorityDisplay(partner->pDalInstance, 0, partner->ulDisplayIndex);
    }
    if (dropped == records[0].ulDisplayMask) return MP_BAD_PARAMETER;
    records[0].ulDisplayMask = dropped;
    records[0].ulRequestFlags |= DAL_CONFIG_FORCE;
  } else if (kind == 3) {
    if (count < 2) return MP_BAD_PARAMETER;
    records[1].ulRequestFlags |= DAL_CONFIG_FORCE;
    records[1].ulDisplayMask = 0;
  } else {
    // Kind 7 needs two requests: the first gives the primary display to controller 0 and returns a
    // mode for each controller, the second sets those modes. The masks of the other controllers
    // stay zero, so their records end up without displays.
    ULONG masks[DAL_MAX_CONTROLLERS] = {};
    {
      MPDalLock lock{partner};
      if (!lock) return MP_BAD_PARAMETER;
      masks[0] = ulDALGetPrimaryDisplayMask(partner->pDalInstance);
    }
    DAL_ASSIGNMENT_REPLY reply{};
    for (ULONG c = 0; c < count; ++c) records[c].ulRequestFlags |= DAL_CONFIG_FORCE;
    if (ulMPSetControllerDisplays(partner, masks, &reply, partner->ulDisplayIndex, count) != DAL_RESULT_OK)
      return MP_BAD_PARAMETER;
    // The layer answers one entry per record, in record order. Each controller's record takes the mode found
    // for it and the displays asked for it, at the top-left of the view with no border; the rest of the
    // record stays as read.
    if (reply.ulSize < 4 + sizeof(DAL_ASSIGNMENT_ENTRY) * count) return MP_BAD_PARAMETER;
    for (ULONG c = 0; c < count; ++c) {
      const DAL_ASSIGNMENT_ENTRY& entry = reply.aEntries[c];
      // The entry is used for the record at the same index, so one out of order would give a
      // controller another's mode.
      if (entry.ulSize != sizeof entry || entry.ulController != c) return MP_BAD_PARAMETER;
      DAL_CONTROLLER_CONFIG& r = records[c];
      r.ulWidth = entry.ulWidth;
      r.ulHeight = entry.ulHeight;
      r.lX = r.lY = 0;
      std::fill(std::begin(r.alSecondRect), std::end(r.alSecondRect), 0);
      r.ulDisplayMask = masks[c];
      r.ulRefreshRate = entry.ulRefreshRate;
    }
  }
  DAL_VALUE_REPLY result{};
  return ulMPSetControllerConfig(partner, records, &result, partner->ulDisplayIndex, count) == DAL_RESULT_OK
             ? MP_OK
             : MP_BAD_PARAMETER;
}

// When the lock is refused the stored display sets stay as they were, but the children are still
// enumerated.
void vMPRefreshDisplaysAndChildren(PHW_DEVICE_EXTENSION ext) {
  PHW_DEVICE_EXTENSION partner = PartnerOf(ext);
  {
    MPDalLock lock{ext};
    if (lock) {
      ext->ulViewDisplays = ulDALGetViewDisplays(ext->pDalInstance, ext->ulDisplayIndex);
      // The partner's set is read through this head's instance, which both heads share, with the
      // partner's own view index. A partner whose view is off keeps its stored set.
      if (partner && (partner->ulViewState & MP_VIEW_ENABLED))
        partner->ulViewDisplays = ulDALGetViewDisplays(ext->pDalInstance, partner->ulDisplayIndex);
    }
  }
  // Called after the lock scope has closed, so the display-layer lock taken here is not held
  // across the call into the port driver.
  VideoPortEnumerateChildren(ext, nullptr);
  if (partner && DisplayDualFunction(ext)) VideoPortEnumerateChildren(partner, nullptr);
}

// ---- display children ----
ULONG ulMPChildIdOfDisplay(PHW_DEVICE_EXTENSION ext, ULONG display) {
  PHW_DEVICE_EXTENSION partner = PartnerOf(ext);
  // The child belongs to the second head when this is head 1, or when both views are set and the
  // partner's view holds the display. The test for display below 32 keeps the shift defined.
  const bool second = ext->ulDisplayIndex == 1 ||
                      (BothViewsSet(ext) && partner && display < 32 && (partner->ulViewDisplays & (1u << display)));
  // Bit 0x10 marks the second head and the low digit carries the display: display 3 gives
  // 0x10000003 on the first head and 0x10000013 on the second.
  return display | (second ? 0x10000010u : MP_CHILD_MONITOR);
}

ULONG ulMPChildDisplayMask(PHW_DEVICE_EXTENSION ext, ULONG id) {
  if (const KindId* k = FindKindId(id)) {
    ULONG mask = ext->aulDisplayKindMasks[k->kind];
    if (!mask && k->fallback != kNone) mask = ext->aulDisplayKindMasks[k->fallback];
    return mask;
  }
  // Only the low four bits name the display, so the head mark 0x10 drops out: 0x10000003 and
  // 0x10000013 both give mask 8.
  if (id & MP_CHILD_MONITOR) return 1u << (id & 0xF);
  return 0;
}

namespace {
// While a switch is pending the staged displays count as the active ones, so child queries already
// answer for the coming state.
ULONG ActiveMask(PHW_DEVICE_EXTENSION ext) { return ext->ulSwitchPending ? ext->ulStagedDisplays : ext->ulViewDisplays; }
}  // namespace

BOOL bMPIsChildActive(PHW_DEVICE_EXTENSION ext, ULONG id) {
  return (ulMPChildDisplayMask(ext, id) & ActiveMask(ext)) ? TRUE : FALSE;
}

// Expects a monitor id and does not check it: a kind id such as 256 would be read as display 0.
// ulMPGetChildState tests the id first.
BOOL bMPIsDisplayChildActive(PHW_DEVICE_EXTENSION ext, ULONG id) {
  return ((1u << (id & 0xF)) & ActiveMask(ext)) ? TRUE : FALSE;
}

BOOL bMPIsMultimediaChild(ULONG id) {
  // Three runs of three ids; 0x80000006 and 0x8000000A between them are not multimedia children.
  return (id >= 0x80000003 && id <= 0x80000005) || (id >= 0x80000007 && id <= 0x80000009) ||
         (id >= 0x8000000B && id <= 0x8000000D);
}

ULONG ulMPGetChildState(PHW_DEVICE_EXTENSION ext, ULONG id) {
  // Takes the extension as a parameter so that the same test can be run on this head and then on
  // the partner.
  auto active = [&](PHW_DEVICE_EXTENSION e) -> bool {
    if (FindKindId(id)) return bMPIsChildActive(e, id);
    if ((id & 0xF0000000) == MP_CHILD_MONITOR) return bMPIsDisplayChildActive(e, id);
    return false;
  };
  if (bMPIsMultimediaChild(id)) return 0;
  if (!FindKindId(id) && (id & 0xF0000000) != MP_CHILD_MONITOR) return 0;
  if (active(ext)) return 1;
  PHW_DEVICE_EXTENSION partner = PartnerOf(ext);
  // Reached only when the child is inactive here. State 3 tells that the partner's view shows it,
  // and needs Windows XP or later, both views set and no dual function; otherwise the child is
  // simply inactive (0).
  if (g_MPDriver.ulOsVersion >= MP_OS_XP && partner && BothViewsSet(ext) && !DisplayDualFunction(ext) && active(partner))
    return 3;
  return 0;
}

// ---- timing change ----
ULONG ulMPIoctlChangeTiming(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  // The length must match exactly. The record is then copied, so the refresh rate can be changed
  // below without touching the caller's input.
  if (vrp->InputBufferLength != sizeof(MP_CHANGE_TIMING) || !vrp->InputBuffer) return MP_BAD_PARAMETER;
  MP_CHANGE_TIMING record;
  std::memcpy(&record, vrp->InputBuffer, sizeof record);
  const ULONG low = record.ulRequest & MP_TIMING_REQUEST_MASK;
  const bool forced = record.ulRequest & MP_TIMING_FORCED_REFRESH;
  // Two combinations act: 1 with the forced flag, and 0 without it. Any other request returns
  // success and changes nothing.
  if (low == 1 && forced) {
    // Set before the rate is looked at, so it stays 1 even when no rate is forced or the mode set
    // fails.
    ext->ulTimingChange = 1;
    ULONG rate = 0;
    // Only a 60 Hz mode is overridden. With OGLForceRate at 85 a 60 Hz record is set at 85, while
    // a 75 Hz record, or a stored rate of 0 or 60, leaves the mode alone and returns success.
    if (bMPQueryRegistryDword(ext, u"OGLForceRate", &rate) && record.Mode.ulRefreshRate == 60 && rate != 0 &&
        rate != 60) {
      record.Mode.ulRefreshRate = rate;
      const ULONG view = ext->ulDisplayIndex;
      ULONG result;
      {
        // One lock spans the release, the mode set and the display parameters, so a request of the
        // other head cannot enter the layer between these steps.
        MPDalLock lock{ext};
        if (!lock) return MP_BAD_PARAMETER;
        vDALReleaseViewControllers(ext->pDalInstance, view);
        result = bDALSetViewMode(ext->pDalInstance, view, &record.Mode, record.ulSurfaceOffset, record.ulPitch, 1);
        // The view is marked and its displays take the record whatever the mode set answered.
        ext->ulReappliedViews |= 1u << view;
        vDALApplyViewDisplayParameters(ext->pDalInstance, view, &record);
      }
      // The layer's answer is handed out before it is tested, so the caller receives it on failure
      // too. A missing or short output buffer is not an error.
      if (vrp->OutputBuffer && vrp->OutputBufferLength >= sizeof(ULONG))
        std::memcpy(vrp->OutputBuffer, &result, sizeof result);
      if (!result) return MP_BAD_PARAMETER;
    }
  } else if (low == 0 && !forced) {
    ext->ulTimingChange = 0;
  }
  return MP_OK;
}

}  // extern "C"

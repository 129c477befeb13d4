// Mode, gamma, rotation and theater requests of the display drivers, and the operating system's
// published mode requests. Every handler acts on the head's view of the display layer (its display
// index) and keeps a little state in the extension: the last mode set, the view's enable and mode-set
// bits, the rotation angle and the kept mode count.
#include <algorithm>
#include <cstring>

#include "mp_request_buffers.h"
#include "inc/cail.h"
#include "mp_dispatch.h"
#include "mp_display.h"
#include "mp_registers.h"

namespace {


ULONG View(PHW_DEVICE_EXTENSION ext) { return ext->ulDisplayIndex; }
// Callers can test and set the shared bits without a check of pShared first. With no shared state
// the reference goes to a dummy word zeroed at each call, so the bits read as clear.
ULONG& SharedFlagsRef(PHW_DEVICE_EXTENSION ext) {
  static ULONG none;
  none = 0;
  return ext->pShared ? ext->pShared->ulFlags : none;
}
bool RotationDisabled(PHW_DEVICE_EXTENSION ext) { return ext->FeatureFlags.ulDisable0 & MPF0_DISABLE_ROTATION; }
bool ApplyRotationDefault(PHW_DEVICE_EXTENSION ext) {
  return ext->FeatureFlags.ulDisable2 & MPF2_APPLY_ROTATION_DEFAULT_MODE;
}
// The status of the write is dropped: the handlers keep the value in the extension as well, so a
// failed write does not fail the request.
void WriteModeDword(PHW_DEVICE_EXTENSION ext, PCWSTR name, ULONG value) {
  VideoPortSetRegistryParameters(ext, RegistryName(name), &value, sizeof value);
}
// The value's length when it fits the buffer whole, else 0. With `head`, a longer value gives its first
// `capacity` bytes, and the answer is what was placed.
ULONG ReadModeBinary(PHW_DEVICE_EXTENSION ext, PCWSTR name, void* buffer, ULONG capacity, bool head = false) {
  // ulCapacity goes in as the room in the buffer and comes back as the value's length.
  MP_REGISTRY_BUFFER read{capacity, buffer};
  const VP_STATUS status =
      VideoPortGetRegistryParameters(ext, RegistryName(name), FALSE, ulMPRegistryBufferCallback, &read);
  if (status == NO_ERROR) return read.ulCapacity;
  return head && status == ERROR_INSUFFICIENT_BUFFER ? capacity : 0;
}

constexpr DAL_MODE kDefaultViewMode{0, 1024, 768, 32, 60};
// The client id under which rotation tracking is both signalled and looked up in aClientEvents.
constexpr ULONG kTrackRotationClient = 1;

}  // namespace

extern "C" {

// The test of pDalInstance comes first so that an extension without a display layer does not count
// as owner when the search finds none either.
BOOL bMPOwnsVgaLayer(PHW_DEVICE_EXTENSION ext) {
  return ext->pDalInstance && pMPFindVgaDalInstance(ext) == ext->pDalInstance ? TRUE : FALSE;
}

// Reads two bytes as four decimal digits, high digit first: 0x10 0x24 gives 1024 and 0x00 0x60
// gives 60. One digit above 9, as in 0x1A, rejects the whole field and gives the fallback.
ULONG ulMPDecodeBcd(const UCHAR* bytes, ULONG fallback) {
  const ULONG word = (static_cast<ULONG>(bytes[0]) << 8) | bytes[1];
  ULONG value = 0;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const ULONG digit = (word >> shift) & 0xF;
    if (digit > 9) return fallback;
    value = value * 10 + digit;
  }
  return value;
}

// The callers here close their MPDalLock scope before they call this; keep to that order when
// adding a call.
void vMPSavePendingRegistryItems(PHW_DEVICE_EXTENSION ext) {
  // The layer hands its items one by one until it has none left; a runaway layer stops at the bound.
  for (ULONG n = 0; n < 256; ++n) {
    // The item is zeroed afresh each round, so a short answer cannot carry bytes over from the
    // item before it.
    DAL_REGISTRY_ITEM item{};
    const DAL_REQUEST request{sizeof(DAL_REQUEST), DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM, 0, View(ext)};
    // Any result but OK ends the loop, a failed request as well as an empty queue.
    if (ulMPDalSend(ext, &request, sizeof request, &item, sizeof item) != DAL_RESULT_OK) return;
    // The name is used up to its terminator within its field, the data up to what the item holds.
    CHAR name[sizeof item.szName + 1] = {};
    // The local name is one byte longer than the field and starts zeroed, so a name that fills the
    // whole field still ends in a terminator.
    std::memcpy(name, item.szName, sizeof item.szName);
    const ULONG length = std::min<ULONG>(item.ulLength, sizeof item.aucData);
    bMPWriteRegistryValue(MPHandleOf(ext), name, item.aucData, length);
  }
}

// There is no test here for a view that is already enabled: the callers check ViewEnabled first.
// The state bits change only after the layer has enabled the view, so a refusal leaves them as
// they were.
ULONG ulMPEnableViewIfNeeded(PHW_DEVICE_EXTENSION ext) {
  if (ext->ulDisplayChangePending == 1) return MP_BAD_PARAMETER;
  if (const ULONG r = ulMPEnableView(ext, View(ext)); r != MP_OK) return r;
  ext->ulViewState |= MP_VIEW_ENABLED;
  SharedFlagsRef(ext) |= MP_SHARED_DISPLAY_SET_CHANGED;
  {
    MPDalLock lock{ext};
    if (lock) vDALRefreshDisplayState(ext->pDalInstance, View(ext));
  }
  // Runs after the lock's scope has closed and picks up the items the enable and the refresh left
  // in the layer.
  vMPSavePendingRegistryItems(ext);
  return MP_OK;
}

void vMPDisableViewAndRefresh(PHW_DEVICE_EXTENSION ext) {
  bool others = false;
  {
    MPDalLock lock{ext};
    if (!lock) return;
    // The count is taken on both sides of the disable to tell whether this call really turned a
    // view off: 2 then 1 gives the displays back, while 1 then 1 only refreshes the other view.
    const ULONG before = ulDALGetEnabledViewCount(ext->pDalInstance);
    vDALDisableView(ext->pDalInstance, View(ext), ext->ulOwnsVga ? TRUE : FALSE);
    const ULONG after = ulDALGetEnabledViewCount(ext->pDalInstance);
    others = after != 0;
    if (others) {
      PHW_DEVICE_EXTENSION partner = PartnerOf(ext);
      // Without a partner extension the other view is found by its index: 1 - 0 is view 1, and 1 -
      // 1 is view 0.
      vDALRefreshDisplayState(ext->pDalInstance, partner ? View(partner) : 1 - View(ext));
      // The displays the view took (from the partner's clone, say) go back to the view still enabled.
      if (after < before) vDALGiveBackViewDisplays(ext->pDalInstance);
    }
  }
  // With no view left enabled, the pending items are not fetched here.
  if (others) vMPSavePendingRegistryItems(ext);
}

// The result is 1 only while both views are set and at least one head is rotated: angles 0 and 1
// give 1, angles 0 and 0 give 0. It is derived from both heads, so a change of either angle has to
// be followed by this call.
void vMPUpdateCommonRefresh(PHW_DEVICE_EXTENSION ext) {
  if (!ext->pShared) return;
  PHW_DEVICE_EXTENSION partner = PartnerOf(ext);
  ext->pShared->ulCommonRefresh =
      partner && (ext->pShared->ulFlags & MP_SHARED_BOTH_VIEWS_SET) &&
              (ext->ulRotationAngle != 0 || partner->ulRotationAngle != 0)
          ? 1
          : 0;
}

// Sets the last mode again from LastMode, ulLastSurfaceOffset and ulLastPitch, which
// ulMPIoctlSetDisplayMode stores after a successful set. A head whose view is not enabled is left
// alone.
void vMPReapplyViewMode(PHW_DEVICE_EXTENSION e) {
  if (!e || !ViewEnabled(e)) return;
  MPDalLock lock{e};
  if (!lock) return;
  // The bit is set in the kept record itself, not in a copy, so it stays there until the next
  // successful ulMPIoctlSetDisplayMode replaces LastMode.
  e->LastMode.ulFlags |= 0x100000;
  // Read before the controllers are released, so that a failed mode set can hand vMPCloseMmSaves
  // the count from before this attempt.
  const ULONG savesOpen = e->ulMmSavesOpen;
  vDALReleaseViewControllers(e->pDalInstance, View(e));
  if (!bDALSetViewMode(e->pDalInstance, View(e), &e->LastMode, e->ulLastSurfaceOffset, e->ulLastPitch, 1))
    vMPCloseMmSaves(e, savesOpen);
}

void vMPReapplyModes(PHW_DEVICE_EXTENSION e) {
  if (!e) return;
  vMPReapplyViewMode(e);
  // A partner pointer that leads back to the same extension is skipped, or the mode would be set
  // twice. Each head takes and drops the lock on its own.
  if (e->pPartner && e->pPartner != e) vMPReapplyViewMode(e->pPartner);
}

// ---- mode lists ----
ULONG ulMPIoctlQueryModeCount(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!OutputHolds(vrp, sizeof(ULONG))) return MP_BUFFER_TOO_SMALL;
  ULONG count;
  {
    MPDalLock lock{ext};
    if (!lock) return MP_REFUSED;
    count = ulDALGetModeCount(ext->pDalInstance, View(ext));
  }
  // The count is written even when it is 0, but the reported length is set only for a nonzero
  // count.
  std::memcpy(vrp->OutputBuffer, &count, sizeof count);
  // ulMPIoctlVideoQueryAvailModes sizes its list by this kept count; a stored 0 makes it refuse.
  ext->ulKeptModeCount = count;  // 0 included
  if (count == 0) return MP_BUFFER_TOO_SMALL;
  vrp->StatusBlock->Information = sizeof count;
  return MP_OK;
}

ULONG ulMPIoctlQueryModeList(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, sizeof(ULONG)) || !vrp->OutputBuffer) return MP_BUFFER_TOO_SMALL;
  // Copied to a local before the layer fills the output, because input and output can be the same
  // buffer of the request.
  const ULONG asked = InputAs<ULONG>(vrp);
  // The asked count is checked against the output before anything is multiplied.
  if (asked == 0 || asked > vrp->OutputBufferLength / sizeof(DAL_MODE)) return MP_BUFFER_TOO_SMALL;
  ULONG filled;
  {
    MPDalLock lock{ext};
    if (!lock) return MP_REFUSED;
    filled = ulDALGetViewModeList(ext->pDalInstance, View(ext), static_cast<DAL_MODE*>(vrp->OutputBuffer), asked);
  }
  // An answer above the asked count is refused before the kept count changes, so the earlier count
  // stays in force.
  if (filled > asked) return MP_BUFFER_TOO_SMALL;
  ext->ulKeptModeCount = filled;  // 0 included
  if (filled == 0) return MP_BUFFER_TOO_SMALL;
  vrp->StatusBlock->Information = filled * sizeof(DAL_MODE);
  return MP_OK;
}

// ---- mode set ----
ULONG ulMPIoctlSetDisplayMode(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, sizeof(MP_SET_DISPLAY_MODE)) || !OutputHolds(vrp, sizeof(ULONG))) return MP_BUFFER_TOO_SMALL;
  const auto record = InputAs<MP_SET_DISPLAY_MODE>(vrp);
  DAL_MODE mode = record.Mode;
  const ULONG view = View(ext);
  ULONG& flags = SharedFlagsRef(ext);
  // Read before the layer is touched; the failure paths of the mode set below hand it to
  // vMPCloseMmSaves.
  const ULONG savesOpen = ext->ulMmSavesOpen;

  if (flags & MP_SHARED_POWER_UP_DONE) {
    {
      MPDalLock lock{ext};
      if (lock) ulDALRedetectDisplays(ext->pDalInstance, (flags & MP_SHARED_BOTH_VIEWS_SET) ? 2 : 1, 0);
    }
    // The redetection after power-up takes the place of the pending check, so both bits are
    // cleared together and the test below is then skipped.
    flags &= ~(MP_SHARED_POWER_UP_DONE | MP_SHARED_DISPLAY_CHECK_PENDING);
  }
  if (bMPOwnsVgaLayer(ext) && (flags & MP_SHARED_DISPLAY_CHECK_PENDING)) {
    MPDalLock lock{ext};
    if (lock) ulDALCheckDisplayChange(ext->pDalInstance, view);
  }
  // The view has to be enabled before the layer can be given a mode for it; a refusal ends the
  // request with the last mode unchanged.
  if (!ViewEnabled(ext)) {
    if (const ULONG r = ulMPEnableViewIfNeeded(ext); r != MP_OK) return r;
  }
  ULONG rate = 0;
  // Only a request for 60 Hz is overridden: with OGLForceRate at 75, a 60 Hz request becomes 75
  // while an 85 Hz request stays. A missing value, 0 or 60 changes nothing.
  if (ext->ulTimingChange && mode.ulRefreshRate == 60 && bMPQueryRegistryDword(ext, u"OGLForceRate", &rate) &&
      rate != 0 && rate != 60)
    mode.ulRefreshRate = rate;
  ULONG result;
  {
    MPDalLock lock{ext};
    if (!lock) {
      vMPCloseMmSaves(ext, savesOpen);
      return MP_REFUSED;
    }
    // The controllers are released only if a mode set was tried on this view since its last reset;
    // ulMPIoctlVideoResetDevice releases them itself and clears the bit. View 1 is bit value 2.
    if (ext->ulModeSetViews & (1u << view)) vDALReleaseViewControllers(ext->pDalInstance, view);
    result = bDALSetViewMode(ext->pDalInstance, view, &mode, record.ulSurfaceOffset, record.ulPitch, 1);
  }
  std::memcpy(vrp->OutputBuffer, &result, sizeof result);
  // Set before the result is tested, so that after a failed attempt too the next one starts by
  // releasing the controllers.
  ext->ulModeSetViews |= 1u << view;
  if (!result) {
    vMPCloseMmSaves(ext, savesOpen);
    return MP_BAD_PARAMETER;
  }
  // Stored only after success, so vMPReapplyViewMode does not repeat a mode the layer refused. The
  // record holds the forced refresh rate if one was applied.
  ext->LastMode = mode;
  ext->ulLastSurfaceOffset = record.ulSurfaceOffset;
  ext->ulLastPitch = record.ulPitch;
  if (ext->pCailContext) {
    // CAIL returns the clock control block's address as a number; 0 means there is none and the
    // step is skipped.
    auto* clocks = reinterpret_cast<CAIL_CLOCK_CONTROL*>(ulCAILGetParameter(ext->pCailContext, CAIL_PARAM_CLOCK_CONTROL));
    if (clocks) vCAILRestoreRomPllSettings(clocks);
  }
  PHW_DEVICE_EXTENSION partner = PartnerOf(ext);
  // The bit needs both heads enabled, so it is normally the second head's mode set that raises it.
  // The rotation mismatch and common refresh values depend on it.
  if (partner && ViewEnabled(ext) && ViewEnabled(partner)) flags |= MP_SHARED_BOTH_VIEWS_SET;
  vrp->StatusBlock->Information = sizeof(ULONG);
  if (ext->ulSwitchPending) {
    ULONG switched = 0;
    // The switch waits until the mode is set. When it succeeds, its own result replaces the mode
    // set's result in the output, which has the same size.
    if (ulMPApplyDisplaySwitch(ext, &switched) == MP_OK) std::memcpy(vrp->OutputBuffer, &switched, sizeof switched);
    // The head's view display set is what the view drives now: the operating system reads the child states
    // from it, and its next switch starts from them. The display-change event stores it only when it also
    // enumerates the children, which it holds back while the views are assigned and the view drives one display.
    {
      MPDalLock lock{ext};
      if (lock) ext->ulViewDisplays = ulDALGetViewDisplays(ext->pDalInstance, view);
    }
    vMPSavePendingRegistryItems(ext);
    ext->ulSwitchPending = 0;
  }
  ext->ulModeSet = 1;
  return MP_OK;
}

ULONG ulMPIoctlQueryViewMode(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!OutputHolds(vrp, sizeof(DAL_MODE))) return MP_BUFFER_TOO_SMALL;
  DAL_MODE reply = kDefaultViewMode;
  // The boot option is good for one answer: it is served from the registry or the defaults without
  // asking the layer, and then cleared. Later queries report the view's real mode.
  if (ext->aulFindOptionsA[MP_OPT_BOOT_IN_LANDSCAPE]) {
    UCHAR bcd[8] = {};
    // The value must be exactly four two-byte fields; any other length keeps all the defaults. The
    // bytes 12 80 10 24 00 32 00 60 give 1280 by 1024, 32 bits, 60 Hz.
    if (ReadModeBinary(ext, u"BootInLandscapeDefaultModeBCD", bcd, sizeof bcd) == sizeof bcd) {
      // A field with a digit above 9 keeps the default's.
      reply.ulWidth = ulMPDecodeBcd(bcd, kDefaultViewMode.ulWidth);
      reply.ulHeight = ulMPDecodeBcd(bcd + 2, kDefaultViewMode.ulHeight);
      reply.ulBitsPerPixel = ulMPDecodeBcd(bcd + 4, kDefaultViewMode.ulBitsPerPixel);
      reply.ulRefreshRate = ulMPDecodeBcd(bcd + 6, kDefaultViewMode.ulRefreshRate);
    }
    ext->aulFindOptionsA[MP_OPT_BOOT_IN_LANDSCAPE] = 0;
  } else {
    if (!ViewEnabled(ext)) return MP_BAD_PARAMETER;
    DAL_MODE mode{};
    {
      MPDalLock lock{ext};
      if (!lock || !bDALGetViewMode(ext->pDalInstance, View(ext), &mode)) return MP_BAD_PARAMETER;
    }
    // A mode with a zero in one of its four fields is replaced by the default, but only where
    // rotation is allowed and the default mode is asked for. A width of 0 then yields 1024 by 768,
    // 32 bits, 60 Hz; otherwise the layer's mode is passed on as it is.
    if ((mode.ulWidth && mode.ulHeight && mode.ulBitsPerPixel && mode.ulRefreshRate) || RotationDisabled(ext) ||
        !ApplyRotationDefault(ext))
      reply = mode;
    reply.ulFlags = 0;
  }
  ReplyWith(vrp, reply);
  return MP_OK;
}

ULONG ulMPIoctlSetViewMode(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, sizeof(DAL_MODE))) return MP_BUFFER_TOO_SMALL;
  // Refused until ulMPIoctlQueryViewMode has consumed the boot option, so the boot mode is read
  // before another can be set.
  if (ext->aulFindOptionsA[MP_OPT_BOOT_IN_LANDSCAPE]) return MP_BAD_PARAMETER;
  DAL_MODE mode = InputAs<DAL_MODE>(vrp);
  const ULONG savesOpen = ext->ulMmSavesOpen;
  if (!ViewEnabled(ext)) {
    if (const ULONG r = ulMPEnableViewIfNeeded(ext); r != MP_OK) return r;
  }
  bool set;
  {
    MPDalLock lock{ext};
    // A lock that cannot be had counts as a failed set and takes the same clean-up path.
    set = lock && bDALSetViewModeByRecord(ext->pDalInstance, View(ext), &mode, 1);
  }
  if (!set) {
    vMPCloseMmSaves(ext, savesOpen);
    return MP_BAD_PARAMETER;
  }
  // Noted only where the rotation default mode does not apply, the same condition under which the
  // query passes on an incomplete mode. LastMode is not changed here.
  if (RotationDisabled(ext) || !ApplyRotationDefault(ext)) ext->ulViewState |= MP_VIEW_MODE_BY_RECORD;
  return MP_OK;
}

ULONG ulMPIoctlQueryControllerTiming(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, sizeof(ULONG)) || !OutputHolds(vrp, sizeof(MP_CONTROLLER_TIMING))) return MP_BUFFER_TOO_SMALL;
  const ULONG controller = InputAs<ULONG>(vrp);
  MP_CONTROLLER_TIMING reply{};
  {
    MPDalLock lock{ext};
    if (!lock) return MP_REFUSED;
    if (!bDALGetControllerTiming(ext->pDalInstance, &reply.Mode, reply.aulVisible, reply.aulTiming, controller))
      return MP_BAD_PARAMETER;
  }
  ReplyWith(vrp, reply);
  return MP_OK;
}

// ---- gamma and palette ----
ULONG ulMPIoctlQueryViewFlags(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!OutputHolds(vrp, sizeof(ULONG))) return MP_BUFFER_TOO_SMALL;
  ULONG active;
  {
    MPDalLock lock{ext};
    if (!lock) return MP_REFUSED;
    // Despite the handler's name the answer is a single truth value: 1 while game gamma is active
    // on the view, else 0.
    active = bDALIsGameGammaActive(ext->pDalInstance, View(ext)) ? 1 : 0;
  }
  ReplyWith(vrp, active);
  return MP_OK;
}

ULONG ulMPIoctlSetGameGamma(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, sizeof(ULONG))) return MP_BUFFER_TOO_SMALL;
  MPDalLock lock{ext};
  if (!lock) return MP_REFUSED;
  vDALSetGameGamma(ext->pDalInstance, View(ext), InputAs<ULONG>(vrp));
  return MP_OK;
}

ULONG ulMPIoctlSetGammaRamp(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, sizeof(MP_GAMMA_RAMP))) return MP_BUFFER_TOO_SMALL;
  const auto ramp = InputAs<MP_GAMMA_RAMP>(vrp);
  MPDalLock lock{ext};
  if (!lock) return MP_REFUSED;
  // The display layer takes the entries as they lie: red, green, blue and a word it skips.
  vDALSetViewGammaRamp(ext->pDalInstance, View(ext), &ramp.aEntries[0].usRed);
  return MP_OK;
}

ULONG ulMPIoctlVideoSetColorRegisters(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, MP_VIDEO_CLUT_HEADER_BYTES)) return MP_BUFFER_TOO_SMALL;
  VIDEO_CLUT clut{};
  // Copies no more than the caller sent and no more than the structure holds; the rest stays zero.
  // The header check above guarantees that the two counts were really sent.
  std::memcpy(&clut, vrp->InputBuffer, std::min<std::size_t>(vrp->InputBufferLength, sizeof clut));
  // Both are 16-bit fields widened to ULONG, so their sum below cannot wrap. First 250 with 6
  // entries ends at 256 and is accepted; 7 entries would reach 257 and are refused.
  const ULONG count = clut.NumEntries, first = clut.FirstEntry;
  // The entries must lie in the buffer and in the 256-entry palette.
  if (count == 0 || offsetof(VIDEO_CLUT, aEntries) + 1ull * sizeof(VIDEO_CLUT_ENTRY) * count > vrp->InputBufferLength ||
      first + count > VIDEO_CLUT_ENTRIES)
    return MP_BAD_PARAMETER;
  GCO_COLOUR_ENTRY colours[VIDEO_CLUT_ENTRIES];
  for (ULONG i = 0; i < count; ++i) {
    const VIDEO_CLUT_ENTRY& e = clut.aEntries[i];
    colours[i] = GCO_COLOUR_ENTRY{e.Red, e.Green, e.Blue, e.Unused};
  }
  MPDalLock lock{ext};
  if (!lock) return MP_REFUSED;
  vDALSetViewPalette(ext->pDalInstance, View(ext), colours, first, count);
  return MP_OK;
}

// ---- displays ----
ULONG ulMPIoctlRefreshViewDisplays(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  // For a head that does not own the VGA layer there is nothing to do, and that is reported as
  // success.
  if (!bMPOwnsVgaLayer(ext)) return MP_OK;
  MPDalLock lock{ext};
  if (lock) vDALAssertViewControllers(ext->pDalInstance, View(ext));
  return MP_OK;
}

ULONG ulMPIoctlNotifyDisplayObjects(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  // The length must match exactly, unlike the handlers that accept a larger buffer.
  if (vrp->InputBufferLength != MP_NOTIFY_DISPLAY_OBJECTS_BYTES || !vrp->InputBuffer) return MP_BAD_PARAMETER;
  UCHAR record[MP_NOTIFY_DISPLAY_OBJECTS_BYTES];
  std::memcpy(record, vrp->InputBuffer, sizeof record);
  MPDalLock lock{ext};
  if (!lock) return MP_REFUSED;
  vDALApplyViewDisplayParameters(ext->pDalInstance, View(ext), record);
  return MP_OK;
}

ULONG ulMPIoctlQueryDisplayEdidInfo(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength != sizeof(ULONG) || !vrp->InputBuffer ||
      vrp->OutputBufferLength != sizeof(MP_DISPLAY_EDID_INFO) || !vrp->OutputBuffer)
    return MP_BAD_PARAMETER;
  // Starts zeroed because the request succeeds even when the lock is not had; the caller then gets
  // zero densities.
  MP_DISPLAY_EDID_INFO info{};
  {
    MPDalLock lock{ext};
    if (lock)
      bDALGetDisplayPixelDensity(ext->pDalInstance, InputAs<ULONG>(vrp), &info.ulHorizontalDensity,
                                 &info.ulVerticalDensity);
  }
  ReplyWith(vrp, info);
  return MP_OK;
}

ULONG ulMPIoctlResetDisplayState(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  ulMPSetAdapterPowerState(ext, 1, 8, View(ext));
  ULONG& flags = SharedFlagsRef(ext);
  if (flags & MP_SHARED_DISPLAY_STATE_RESET) {
    vMPClearRegister137(ext);
    flags &= ~MP_SHARED_DISPLAY_STATE_RESET;
  }
  if (ext->pShared) {
    ext->pShared->aucRoleBytes[0] = 0xFF;
    ext->pShared->aucRoleBytes[1] = 0xFF;
  }
  flags &= ~(MP_SHARED_DISPLAY_SET_CHANGED | MP_SHARED_POWER_DOWN_CLEARED);
  ext->ulMmWord = 0;
  // The pooled-GART table's physical address and kernel address are forgotten.
  if (ext->pShared && !(ext->aulCaps[5] & MP_CAP5_POOLED_GART_EXTENDED) &&
      (ext->ulStatusFlags & MP_STATUS_POOLED_GART)) {
    // The table is forgotten, not freed. On these chips it was handed over through
    // ulMPIoctlSetupPciGart, which takes a new table only while pvTable is null. Extended-format
    // chips are excluded because there the miniport allocates the table itself and must keep its
    // address.
    ext->pShared->PooledGart.ullTablePhysical = 0;
    ext->pShared->PooledGart.pvTable = nullptr;
  }
  return MP_OK;
}

// ---- rotation ----
ULONG ulMPIoctlQueryRotationModes(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, sizeof(MP_ROTATION_QUERY)) || !OutputHolds(vrp, sizeof(MP_ROTATION_REPLY))) return MP_BUFFER_TOO_SMALL;
  const auto query = InputAs<MP_ROTATION_QUERY>(vrp);
  MP_ROTATION_REPLY reply{};
  if (ext->usDeviceId == MP_NO_ROTATION_DEVICE_A || ext->usDeviceId == MP_NO_ROTATION_DEVICE_B ||
      RotationDisabled(ext)) {
    // The reply is 6 when rotation is off for the whole adapter, 2 when the size is on the
    // unsupported list, and otherwise stays 0.
    reply.ulAnswer = 6;
  } else {
    UCHAR list[MP_UNSUPPORTED_ROTATION_MODES_BYTES] = {};
    // Each entry is four bytes, width then height in BCD: 08 00 06 00 is 800 by 600. The division
    // drops an incomplete entry at the end, and an overlong value still supplies the entries that
    // fit the list.
    const ULONG entries = ReadModeBinary(ext, u"NotSupportedRotationModes", list, sizeof list, true) / 4;
    // The fallback lies far above 9999, the largest size four digits can give, so an entry with a
    // bad digit does not match a real size.
    auto listed = [&](ULONG w, ULONG h) {
      for (ULONG i = 0; i < entries; ++i)
        if (ulMPDecodeBcd(list + 4 * i, 0xFFFFFFFF) == w && ulMPDecodeBcd(list + 4 * i + 2, 0xFFFFFFFF) == h)
          return true;
      return false;
    };
    // For orientations 1 and 3 the swapped size counts too: a query for 600 by 800 is caught by a
    // listed 800 by 600.
    if (listed(query.ulWidth, query.ulHeight) ||
        ((query.ulOrientation == 1 || query.ulOrientation == 3) && listed(query.ulHeight, query.ulWidth)))
      reply.ulAnswer = 2;
  }
  ReplyWith(vrp, reply);
  return MP_OK;
}

ULONG ulMPIoctlQueryUnsupportedRotationModes(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!OutputHolds(vrp, MP_UNSUPPORTED_ROTATION_MODES_BYTES)) return MP_BUFFER_TOO_SMALL;
  // Cleared first so that a caller who reads the whole list finds zeros where the registry value
  // is missing or shorter.
  std::memset(vrp->OutputBuffer, 0, MP_UNSUPPORTED_ROTATION_MODES_BYTES);
  // Here a value longer than the caller's buffer is not cut to fit: the reported length is then 0,
  // with success.
  const ULONG length = ReadModeBinary(ext, u"NotSupportedRotationModes", vrp->OutputBuffer, vrp->OutputBufferLength);
  vrp->StatusBlock->Information = length;
  return MP_OK;
}

ULONG ulMPIoctlSetRotationState(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, 8)) return MP_BUFFER_TOO_SMALL;
  const ULONG state = InputAs<ULONG>(vrp);
  // Only the option changes, not the head's current angle. A state above 3 stands for the current
  // angle: state 7 with angle 1 stores 1.
  ext->aulFindOptionsA[MP_OPT_ROTATION_ANGLE] = state <= 3 ? state : ext->ulRotationAngle;
  return MP_OK;
}

ULONG ulMPIoctlSetRotationAngle(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, sizeof(MP_ROTATION_ANGLE))) return MP_BUFFER_TOO_SMALL;
  const auto request = InputAs<MP_ROTATION_ANGLE>(vrp);
  const ULONG angle = ulMPBoundedRotationAngle(request.ulAngle);
  // The head's angle is stored first because the mismatch and common refresh values below are
  // computed from it.
  ext->ulRotationAngle = angle;
  ext->aulFindOptionsA[MP_OPT_ROTATION_ANGLE] = angle;
  if (request.ulPersist) WriteModeDword(ext, u"RotationAngle", angle);
  if (ext->pShared) {
    PHW_DEVICE_EXTENSION partner = PartnerOf(ext);
    // Differs from the common refresh: angles 1 and 1 are no mismatch but do set the common
    // refresh, while 0 and 1 set both.
    ext->pShared->ulRotationMismatch = partner && (ext->pShared->ulFlags & MP_SHARED_BOTH_VIEWS_SET) &&
                                               partner->ulRotationAngle != ext->ulRotationAngle
                                           ? 1
                                           : 0;
  }
  vMPUpdateCommonRefresh(ext);
  // Comes last so that a client woken by the event finds the new angle and shared values in place.
  // The result is ignored, since the angle is valid without a listener.
  ulMPSignalClientEvent(ext, kTrackRotationClient, 1);
  return MP_OK;
}

ULONG ulMPIoctlQueryRotationAngle(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!OutputHolds(vrp, sizeof(ULONG))) return MP_BUFFER_TOO_SMALL;
  ReplyWith(vrp, ulMPBoundedRotationAngle(ext->ulRotationAngle));
  return MP_OK;
}

namespace {
bool HasClientEvent(PHW_DEVICE_EXTENSION ext, ULONG id) {
  for (const MP_CLIENT_EVENT_SLOT& slot : ext->aClientEvents)
    if (slot.ulClientId == id) return true;
  return false;
}
}  // namespace

ULONG ulMPIoctlQueryTrackRotation(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!OutputHolds(vrp, sizeof(ULONG))) return MP_BUFFER_TOO_SMALL;
  // Without a registered tracking client the query fails rather than report an option nobody is
  // using.
  if (!HasClientEvent(ext, kTrackRotationClient)) return MP_BAD_PARAMETER;
  ReplyWith(vrp, ext->aulFindOptionsA[MP_OPT_TRACK_ROTATION]);
  return MP_OK;
}

ULONG ulMPIoctlSetTrackRotation(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, sizeof(ULONG))) return MP_BUFFER_TOO_SMALL;
  // The signal doubles as the check for a client: if it is refused, neither the option nor the
  // registry value is changed.
  if (ulMPSignalClientEvent(ext, kTrackRotationClient, 1) != MP_OK) return MP_BAD_PARAMETER;
  const ULONG value = InputAs<ULONG>(vrp);
  ext->aulFindOptionsA[MP_OPT_TRACK_ROTATION] = value;
  WriteModeDword(ext, u"TrackRotation", value);
  vMPUpdateCommonRefresh(ext);
  return MP_OK;
}

// ---- theater ----
ULONG ulMPIoctlQueryTheaterMode(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  // A missing or empty buffer is a bad parameter, while a buffer that is merely short is reported
  // as too small, so a caller can tell the two apart.
  if (!vrp->OutputBuffer || vrp->OutputBufferLength == 0) return MP_BAD_PARAMETER;
  if (vrp->OutputBufferLength < sizeof(MP_THEATER_MODE)) return MP_BUFFER_TOO_SMALL;
  MP_THEATER_MODE reply{};
  reply.ulSize = sizeof reply;
  reply.ulTheaterMode = ulMPReadRegistryDword(ext, u"OvlTheaterMode", 0);
  reply.ulSavedSettings = ulMPReadRegistryDword(ext, u"OvlSavedSettings", 17);
  // This word lives only in the extension, while the two settings above are read back from the
  // registry on each query.
  reply.ulTheaterWord = ext->ulTheaterWord;
  ReplyWith(vrp, reply);
  return MP_OK;
}

ULONG ulMPIoctlSetTheaterMode(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength == 0) return MP_BAD_PARAMETER;
  if (vrp->InputBufferLength < sizeof(MP_THEATER_MODE)) return MP_BUFFER_TOO_SMALL;
  const auto record = InputAs<MP_THEATER_MODE>(vrp);
  WriteModeDword(ext, u"OvlTheaterMode", record.ulTheaterMode);
  WriteModeDword(ext, u"OvlSavedSettings", record.ulSavedSettings);
  ext->ulTheaterWord = record.ulTheaterWord;
  // The record comes back in the one buffer of the request, as far as the caller's output holds it.
  vrp->StatusBlock->Information = std::min<ULONG>(sizeof(MP_THEATER_MODE), vrp->OutputBufferLength);
  return MP_OK;
}

// ---- the published mode requests ----
ULONG ulMPIoctlVideoHandleVideoParameters(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, MP_VIDEOPARAMETERS_BYTES) || !OutputHolds(vrp, MP_VIDEOPARAMETERS_BYTES)) return MP_BUFFER_TOO_SMALL;
  UCHAR parameters[MP_VIDEOPARAMETERS_BYTES];
  std::memcpy(parameters, vrp->InputBuffer, sizeof parameters);
  {
    MPDalLock lock{ext};
    // The layer works on the local copy, so the caller's buffer is rewritten only after a result
    // of 1.
    if (!lock || ulDALHandleVideoParameters(ext->pDalInstance, View(ext), parameters) != 1) return MP_BAD_PARAMETER;
  }
  ReplyWith(vrp, parameters);
  return MP_OK;
}

ULONG ulMPIoctlVideoQueryNumAvailModes(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!OutputHolds(vrp, 8)) return MP_BUFFER_TOO_SMALL;
  ULONG count;
  {
    MPDalLock lock{ext};
    if (!lock) return MP_REFUSED;
    count = ulDALGetModeCount(ext->pDalInstance, View(ext));
  }
  if (count == 0) return MP_BUFFER_TOO_SMALL;
  // The count comes with the size of one entry, so the caller can allocate the product of the two
  // for the list.
  const ULONG reply[2] = {count, MP_VIDEO_MODE_INFORMATION_BYTES};
  ReplyWith(vrp, reply);
  return MP_OK;
}

ULONG ulMPIoctlVideoQueryAvailModes(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  // The list is bounded by the count kept from ulMPIoctlQueryModeCount or ulMPIoctlQueryModeList,
  // not by the caller's buffer alone. With no count kept the request is refused.
  const ULONG kept = ext->ulKeptModeCount;
  if (kept == 0 || !vrp->OutputBuffer || kept > vrp->OutputBufferLength / MP_VIDEO_MODE_INFORMATION_BYTES)
    return MP_BUFFER_TOO_SMALL;
  ULONG filled;
  {
    MPDalLock lock{ext};
    if (!lock) return MP_REFUSED;
    filled = ulDALGetVideoModes(ext->pDalInstance, static_cast<VIDEO_MODE_INFORMATION*>(vrp->OutputBuffer), kept);
  }
  // Neither an empty list nor an answer above the kept count is reported as valid output.
  if (filled == 0 || filled > kept) return MP_BUFFER_TOO_SMALL;
  vrp->StatusBlock->Information = filled * MP_VIDEO_MODE_INFORMATION_BYTES;
  return MP_OK;
}

ULONG ulMPIoctlVideoQueryCurrentMode(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!OutputHolds(vrp, MP_VIDEO_MODE_INFORMATION_BYTES)) return MP_BUFFER_TOO_SMALL;
  VIDEO_MODE_INFORMATION info{};
  {
    MPDalLock lock{ext};
    // Having no current mode is not an error: the request succeeds without a reply.
    if (!lock || !bDALGetCurrentVideoMode(ext->pDalInstance, &info, View(ext))) return MP_OK;
  }
  ReplyWith(vrp, info);
  return MP_OK;
}

ULONG ulMPIoctlVideoSetCurrentMode(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, MP_VIDEO_MODE_INFORMATION_BYTES)) return MP_BUFFER_TOO_SMALL;
  const auto info = InputAs<VIDEO_MODE_INFORMATION>(vrp);
  {
    MPDalLock lock{ext};
    if (!lock || !bDALSetVideoMode(ext->pDalInstance, View(ext), &info, 1)) return MP_BAD_PARAMETER;
  }
  ext->ulModeSet = 1;
  return MP_OK;
}

ULONG ulMPIoctlVideoResetDevice(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  const ULONG view = View(ext);
  {
    MPDalLock lock{ext};
    if (lock) vDALReleaseViewControllers(ext->pDalInstance, view);
  }
  // Clears the bit ulMPIoctlSetDisplayMode set, so the next mode set does not release the
  // controllers again.
  ext->ulModeSetViews &= ~(1u << view);
  if ((ext->ulViewState & MP_VIEW_DISABLE_AT_RESET) || (ext->aulCaps[1] & MP_CAP1_SECOND_FUNCTION)) {
    // Uses the layer's view while its state bits still stand; they are cleared once the call is
    // back.
    vMPDisableViewAndRefresh(ext);
    ext->ulViewState &= ~(MP_VIEW_ENABLED | MP_VIEW_DISABLE_AT_RESET);
    if (ext->pShared) {
      // With this view off there is no pair left, so the two values derived from both heads'
      // rotation go to 0 with the bit.
      ext->pShared->ulFlags &= ~MP_SHARED_BOTH_VIEWS_SET;
      ext->pShared->ulRotationMismatch = 0;
      ext->pShared->ulCommonRefresh = 0;
      ext->pShared->ulFlags |= MP_SHARED_DISPLAY_SET_CHANGED;
    }
  }
  ext->ulModeSet = 0;
  return MP_OK;
}

}  // extern "C"

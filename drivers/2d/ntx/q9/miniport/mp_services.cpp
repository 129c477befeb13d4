// Services the display layer and the controller and display objects call with their handle: the entry
// tables, the adapter strings, the video BIOS, register read-modify-write, registry values by ANSI name,
// and the display events.
#include <atomic>
#include <cstring>

#include "inc/dal.h"
#include "inc/mmlib.h"
#include "mp_core.h"
#include "mp_dispatch.h"

namespace {

constexpr PFN_GCO_ENABLE kControllerEntries[] = {bGCOEnable};
constexpr ULONG kMaxRegistryNameChars = 255;
constexpr ULONG kViewControllersClient = 16;  // client event signalled on a display change that moves a view

// The register dword at the index, or null when the aperture does not hold it.
volatile ULONG* RegisterAt(PHW_DEVICE_EXTENSION ext, ULONG index) {
  if (!ext->pvRegisters) return nullptr;
  const ULONGLONG end = static_cast<ULONGLONG>(index) * 4 + 4;
  if (end > ext->aulLength[MP_LENGTH_REGISTERS]) return nullptr;
  return static_cast<volatile ULONG*>(ext->pvRegisters) + index;
}

// Widens an ANSI value name one unit per byte; false for a name longer than the registry allows.
bool WidenName(PCSTR name, WCHAR (&wide)[kMaxRegistryNameChars + 1]) {
  ULONG n = 0;
  for (; name[n]; ++n) {
    if (n == kMaxRegistryNameChars) return false;
    wide[n] = static_cast<UCHAR>(name[n]);
  }
  wide[n] = 0;
  return n > 0;
}

ULONG ViewDisplays(PHW_DEVICE_EXTENSION ext) {
  MPDalLock lock{ext};
  if (!lock) return 0;
  return ulDALGetViewDisplays(ext->pDalInstance, ext->ulDisplayIndex) & DAL_DISPLAY_BITS;
}

ULONG CountBits(ULONG v) { return static_cast<ULONG>(__builtin_popcount(v)); }


void DisplayChanged(PHW_DEVICE_EXTENSION ext) {
  MP_SHARED_ADAPTER* shared = ext->pShared;
  if (!shared) return;
  vMPRefreshControllerMasks(ext);

  PHW_DEVICE_EXTENSION partner = ext->pPartner;
  const ULONG mine = ViewDisplays(ext);
  if (mine != ext->ulViewDisplays) shared->ulFlags |= MP_SHARED_DISPLAY_SET_CHANGED;
  ULONG theirs = 0;
  if (partner && ViewEnabled(partner)) {
    theirs = ViewDisplays(partner);
    if (theirs != partner->ulViewDisplays) shared->ulFlags |= MP_SHARED_DISPLAY_SET_CHANGED;
  }

  if (shared->ulFlags & MP_SHARED_VIEWS_ASSIGNED) {
    if (ViewEnabled(ext) && ViewEnabled(partner))
      shared->ulFlags &= ~MP_SHARED_VIEWS_ASSIGNED;
    else if (ViewEnabled(partner) || CountBits(mine) <= 1)
      shared->ulFlags &= ~MP_SHARED_DISPLAY_SET_CHANGED;
  }

  if (shared->ulFlags & MP_SHARED_DISPLAY_SET_CHANGED) {
    ext->ulViewDisplays = mine;
    if (partner && ViewEnabled(partner)) partner->ulViewDisplays = theirs;
    VideoPortEnumerateChildren(ext, nullptr);
    if (partner && (ext->aulCaps[1] & MP_CAP1_DUAL_FUNCTION)) VideoPortEnumerateChildren(partner, nullptr);
    shared->ulFlags &= ~MP_SHARED_DISPLAY_SET_CHANGED;
  }
}

// The library notice that goes with a display event, or 0 for none.
ULONG MmNoticeOf(ULONG event) {
  switch (event) {
    case DALEVENT_VIEW_ENABLE:
    case DALEVENT_MODE_SET_BEGIN: return MMNOTIFY_BEFORE_MODE_SET;
    case DALEVENT_VIEW_DISABLE:
    case DALEVENT_MODE_SET_DONE: return MMNOTIFY_AFTER_MODE_SET;
    case DALEVENT_DISPLAY_CHANGE_BEGIN: return MMNOTIFY_BEFORE_DISPLAY_CHANGE;
    case DALEVENT_DISPLAY_CHANGE_DONE: return MMNOTIFY_AFTER_DISPLAY_CHANGE;
    default: return 0;
  }
}

}  // namespace

extern "C" {

const PFN_GCO_ENABLE* pMPGetControllerEnableList(PVOID handle, PULONG count) {
  if (!MPExtensionFromHandle(handle) || !count) return nullptr;
  *count = 1;
  return kControllerEntries;
}

const PFN_GDO_ENABLE* pMPGetDisplayEnableList(PVOID handle, PULONG count) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext || !count) return nullptr;
  struct Row {
    PFN_GDO_ENABLE entry;
    ULONG disable;
  };
  static constexpr Row kRows[] = {{bCRTEnable, MPF1_DISABLE_CRT},
                                  {bLCDEnable, MPF1_DISABLE_LCD},
                                  {bTVEnable, MPF1_DISABLE_TV},
                                  {bDFPEnable, MPF1_DISABLE_DFP}};
  PFN_GDO_ENABLE* table = g_MPDriver.apfnDisplayEntries;
  ULONG n = 0;
  for (const Row& row : kRows)
    if (!(ext->FeatureFlags.ulDisable1 & row.disable) && n < MP_DISPLAY_ENTRIES) table[n++] = row.entry;
  for (ULONG i = n; i < MP_DISPLAY_ENTRIES; ++i) table[i] = nullptr;
  *count = n;
  return table;
}

ULONG ulMPGetAdapterString(PVOID handle, PUCHAR block) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext || !block) return 0;
  std::memset(block, 0, MP_STRING_BLOCK_BYTES);
  for (ULONG i = 0; i < MP_STRING_BLOCK_BYTES - 1 && i < MP_ADAPTER_NAME_CHARS && ext->awcAdapterName[i]; ++i)
    block[i] = static_cast<UCHAR>(ext->awcAdapterName[i]);
  return MP_STRING_BLOCK_BYTES;
}

ULONG ulMPGetDefaultIdString(PVOID handle, PUCHAR block) {
  if (!MPExtensionFromHandle(handle) || !block) return 0;
  std::memset(block, 0, MP_STRING_BLOCK_BYTES);
  std::memcpy(block, "0000", 4);
  return MP_STRING_BLOCK_BYTES;
}

BOOL bMPNotifyDetection(PVOID handle, PVOID display, ULONG) {
  return MPExtensionFromHandle(handle) && display ? TRUE : FALSE;
}

ULONG ulMPDisplayObjectRequest(PVOID, ULONG_PTR) { return 0; }

BOOL bMPCallVideoBios(PVOID handle, PVIDEO_X86_BIOS_ARGUMENTS args) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext || !args || !ext->ulOwnsVga || !ext->Hooks.pfnInt10) return FALSE;
  return ext->Hooks.pfnInt10(ext, args) == NO_ERROR ? TRUE : FALSE;
}

void vMPAndRegister(PVOID handle, ULONG index, ULONG mask) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext) return;
  if (volatile ULONG* reg = RegisterAt(ext, index))
    VideoPortWriteRegisterUlong(reg, VideoPortReadRegisterUlong(reg) & mask);
}

void vMPOrRegister(PVOID handle, ULONG index, ULONG mask) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext) return;
  if (volatile ULONG* reg = RegisterAt(ext, index))
    VideoPortWriteRegisterUlong(reg, VideoPortReadRegisterUlong(reg) | mask);
}

BOOL bMPReadRegistryValue(PVOID handle, PCSTR name, PVOID buffer, PULONG length) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext || !name || !buffer || !length) return FALSE;
  WCHAR wide[kMaxRegistryNameChars + 1];
  if (!WidenName(name, wide)) return FALSE;
  MP_REGISTRY_BUFFER read{*length, buffer};
  if (VideoPortGetRegistryParameters(ext, wide, FALSE, ulMPRegistryBufferCallback, &read) != NO_ERROR) return FALSE;
  *length = read.ulCapacity;  // the value was read whole: its length
  return TRUE;
}

BOOL bMPWriteRegistryValue(PVOID handle, PCSTR name, PVOID data, ULONG length) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext || !name || !data || length == 0) return FALSE;
  WCHAR wide[kMaxRegistryNameChars + 1];
  if (!WidenName(name, wide)) return FALSE;
  return VideoPortSetRegistryParameters(ext, wide, data, length) == NO_ERROR ? TRUE : FALSE;
}

// The masks come from the layer's per-view controller request rather than a controller configuration per
// view and controller: the layer refuses the configuration request on command-table boards, which would leave
// every mask 0 there; the per-view request answers the same assignment on every board.
void vMPRefreshControllerMasks(PHW_DEVICE_EXTENSION ext) {
  if (!ext || !ext->pShared || !ext->pDalInstance || !std::atomic_ref<ULONG>(ext->ulDalStarted).load()) return;
  const ULONG controllers = ext->ulControllerCount > 2 ? 2 : ext->ulControllerCount;
  const ULONG valid = (1u << controllers) - 1;
  for (ULONG view = 0; view < controllers; ++view) {
    DAL_REQUEST request{sizeof(DAL_REQUEST), DALREQ_ADAPTER_GET_VIEW_CONTROLLERS, 0, view};
    DAL_VIEW_CONTROLLERS_REPLY reply{};
    ULONG written = 0;
    ULONG mask = 0;
    if (MPDalLock lock{ext}; lock &&
        ulDALRequest(ext->pDalInstance, &request, sizeof request, &reply, sizeof reply, &written) == DAL_RESULT_OK)
      mask = reply.ulViewControllers & valid;
    ext->pShared->aulViewControllers[view] = mask;
    ext->ulSecondControllerWord |= (mask >> 1) & 1;
  }
}

void vMPNotifyDisplayEvent(PVOID handle, const DAL_EVENT_RECORD* event) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext || !event) return;
  if (event->ulEvent == DALEVENT_DISPLAY_CHANGE_DONE) {
    DisplayChanged(ext);
    if (event->ulChangeFlags & 0x6) ulMPSignalClientEvent(ext, kViewControllersClient, 1);
  }
  // With the multimedia library's notify entry the library hears the event and the chip timer is armed
  // again; without it neither.
  auto notify = reinterpret_cast<PFN_MM_NOTIFY>(ext->apfnMmEntries[MM_ENTRY_NOTIFY]);
  if (!notify) return;
  if (ULONG notice = MmNoticeOf(event->ulEvent)) {
    notify(ext->pMmContext, notice);
    if (notice == MMNOTIFY_BEFORE_MODE_SET) ext->ulMmSavesOpen++;
    if (notice == MMNOTIFY_AFTER_MODE_SET && ext->ulMmSavesOpen) ext->ulMmSavesOpen--;
  }
  vMPArmTimerInterrupt(ext);
}

// A view's enable and a release of its controllers tell the library a mode set begins; the layer tells it
// the end only from a mode set that it takes. After a refused one the saves it opened are closed here.
void vMPCloseMmSaves(PHW_DEVICE_EXTENSION ext, ULONG kept) {
  if (!ext) return;
  auto notify = reinterpret_cast<PFN_MM_NOTIFY>(ext->apfnMmEntries[MM_ENTRY_NOTIFY]);
  if (!notify) return;
  while (ext->ulMmSavesOpen > kept) {
    notify(ext->pMmContext, MMNOTIFY_AFTER_MODE_SET);
    ext->ulMmSavesOpen--;
  }
}

}  // extern "C"

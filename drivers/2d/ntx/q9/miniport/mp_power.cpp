// Power management, child devices and display switching: the video port's power and child callbacks,
// the interface query, the adapter's power sequence, and the operating system's display-switch and
// dual-view requests.
#include <algorithm>
#include <cstring>

#include "inc/cail.h"
#include "inc/mmlib.h"
#include "mp_dispatch.h"
#include "mp_display.h"
#include "mp_gart.h"
#include "mp_hardware_info.h"
#include "mp_sync.h"

namespace {

// As child-enumeration answers, kInvalid skips one index while the walk goes on, and kNoMore ends
// the walk.
constexpr VP_STATUS kMore = VIDEO_ENUM_MORE_DEVICES;        // 1246
constexpr VP_STATUS kInvalid = VIDEO_ENUM_INVALID_DEVICE;   // 123
constexpr VP_STATUS kNoMore = VIDEO_ENUM_NO_MORE_DEVICES;   // 1248
constexpr ULONG kDualViewMessage = 0x12005;

// The interface a display driver offers through the shared record.
constexpr GUID kDriverInterfaceGuid = {0xC93D3530, 0xC847, 0x447F, {0x9B, 0x9E, 0x65, 0x78, 0x41, 0xD5, 0x7E, 0xED}};

// A head without a shared record reads as having no flags set, and SetShared and ClearShared then
// do nothing, so callers need no null check of their own.
ULONG SharedFlagsOf(PHW_DEVICE_EXTENSION ext) { return ext->pShared ? ext->pShared->ulFlags : 0; }
void SetShared(PHW_DEVICE_EXTENSION ext, ULONG bits) {
  if (ext->pShared) ext->pShared->ulFlags |= bits;
}
void ClearShared(PHW_DEVICE_EXTENSION ext, ULONG bits) {
  if (ext->pShared) ext->pShared->ulFlags &= ~bits;
}
bool DualFunction(PHW_DEVICE_EXTENSION ext) { return ext->aulCaps[1] & MP_CAP1_DUAL_FUNCTION; }
bool Disabled2(PHW_DEVICE_EXTENSION ext, ULONG bit) { return ext->FeatureFlags.ulDisable2 & bit; }
bool Disabled3(PHW_DEVICE_EXTENSION ext, ULONG bit) { return ext->FeatureFlags.ulDisable3 & bit; }
// Gives 0 when there is no partner. A display bit found in this mask therefore also proves that
// PartnerOf returns a head, which the owner choices below rely on before they dereference it.
ULONG PartnerDisplays(PHW_DEVICE_EXTENSION ext) {
  PHW_DEVICE_EXTENSION p = PartnerOf(ext);
  return p ? p->ulViewDisplays : 0;
}
// Turns a display mask into a display number: 0x08 gives 3, and 0x0C gives 2 because the lowest
// bit wins. An empty mask gives 32, which ulMPSetMonitorPower rejects as out of range.
ULONG LowestBit(ULONG mask) {
  ULONG i = 0;
  while (i < 32 && !(mask & (1u << i))) ++i;
  return i;
}

// The notice is dropped unless the multimedia interrupts flag is set and the notify entry is
// filled in.
void PowerMmNotify(PHW_DEVICE_EXTENSION ext, ULONG notice) {
  if (!(ext->ulStatusFlags & MP_STATUS_MM_INTERRUPTS)) return;
  if (auto notify = reinterpret_cast<PFN_MM_NOTIFY>(ext->apfnMmEntries[MM_ENTRY_NOTIFY])) notify(ext->pMmContext, notice);
}

// The display BIOS's view of the displays (AX 0xA084): its bits and the display-kind masks.
struct BiosBit {
  ULONG bit;
  ULONG kind;  // index of the display-kind mask
};
// The kinds do not follow the bit order (0x01 is kind 1, 0x02 is kind 0, 0x40 is kind 6, 0x80 is
// kind 5) and 0x10 has no entry, so the table can't be replaced by a shift.
constexpr BiosBit kBiosBits[] = {{0x01, 1}, {0x02, 0}, {0x04, 2}, {0x08, 3}, {0x20, 4}, {0x40, 6}, {0x80, 5}};

// Writes the connected mask only on DAL_RESULT_OK. Callers must test the result before they store
// the mask, or a failed detection would wipe the connections they already hold.
ULONG DetectDisplays(PHW_DEVICE_EXTENSION ext, PULONG connected) {
  DAL_DETECT_REPLY reply{};
  const DAL_REQUEST request{sizeof(DAL_REQUEST), DALREQ_ADAPTER_DETECT_DISPLAYS, 0, ext->ulDisplayIndex};
  const ULONG r = ulMPDalSend(ext, &request, sizeof request, &reply, sizeof reply);
  if (r == DAL_RESULT_OK) *connected = reply.ulConnected;
  return r;
}

// The child-report rule: without DisableMultiMonEnum every display is reported; with it only the first
// one that has an EDID or drives this head's view.
VP_STATUS ulMPChildReportResult(PHW_DEVICE_EXTENSION ext, bool edid, ULONG bit) {
  if (!Disabled2(ext, MPF2_DISABLE_MULTIMON_ENUM)) return kMore;
  // ulChildReported is the latch that limits the walk to one display. MPGetVideoChildDescriptor
  // clears it when the enumeration ends, so the next walk can report a display again.
  if (ext->ulChildReported || !(edid || (ext->ulViewDisplays & bit))) return kInvalid;
  ext->ulChildReported = 1;
  return kMore;
}

// A missing buffer, a zero size or a lock that could not be taken all count as "no EDID"; the
// caller then still describes the child, but with less weight in ulMPChildReportResult.
bool ReadEdid(PHW_DEVICE_EXTENSION ext, ULONG selection, ULONG display, PUCHAR descriptor, ULONG size) {
  if (!descriptor || size == 0) return false;
  MPDalLock lock{ext};
  return lock && bDALGetDisplayEdid(ext->pDalInstance, selection, display, descriptor, size);
}

// Describes the child that the system names by an ACPI id. The id is resolved to a display mask
// first, and an id that matches no display is skipped with kInvalid rather than ending the walk.
VP_STATUS ulMPDescribeAcpiChild(PHW_DEVICE_EXTENSION ext, PVIDEO_CHILD_ENUM_INFO info, PVIDEO_CHILD_TYPE type,
                            PUCHAR descriptor, PULONG uid) {
  const ULONG bit = ulMPChildDisplayMask(ext, info->ACPIHwId);
  if (bit == 0) return kInvalid;
  if (Disabled2(ext, MPF2_DISABLE_ENUM_ALL_CHILDS) && !(bit & (ext->ulViewDisplays | PartnerDisplays(ext))))
    return kInvalid;
  // Claims the display for its ACPI id, so that ulMPDescribeDisplayChild skips the same display
  // when its own index comes up. The claim is made before the report rule runs and stands even if
  // that rule answers kInvalid.
  ext->ulMonitorOnMask |= bit;
  // The EDID is requested with the display index of the head whose view holds the display, which
  // may be the partner, though the call goes through this head's display layer instance.
  PHW_DEVICE_EXTENSION owner = (bit & PartnerDisplays(ext)) ? PartnerOf(ext) : ext;
  const bool edid = ReadEdid(ext, owner->ulDisplayIndex, LowestBit(bit), descriptor, info->ChildDescriptorSize);
  *type = Monitor;
  *uid = info->ACPIHwId;
  const VP_STATUS r = ulMPChildReportResult(ext, edid, bit);
  ext->ulDisplayPowerMask |= bit;
  return r;
}

// Describes a child by display number. With MPF2_DISABLE_ENUM_ALL_CHILDS only displays in use are
// reported: a dual-function head counts its own view alone, while other heads also count the
// partner's view.
VP_STATUS ulMPDescribeDisplayChild(PHW_DEVICE_EXTENSION ext, ULONG display, PVIDEO_CHILD_ENUM_INFO info,
                               PVIDEO_CHILD_TYPE type, PUCHAR descriptor, PULONG uid) {
  const ULONG bit = 1u << display;
  if (ext->ulMonitorOnMask & bit) return kInvalid;
  if (Disabled2(ext, MPF2_DISABLE_ENUM_ALL_CHILDS)) {
    if (DualFunction(ext)) {
      if (!(ext->ulViewDisplays & bit)) return kInvalid;
    } else {
      // The flag is set when a walk ends and cleared here, so detection runs at most once per walk
      // and not for each display. If detection fails, the earlier connections stay in place.
      if (ext->ulChildEnumeration) {
        ULONG connected = 0;
        if (DetectDisplays(ext, &connected) == DAL_RESULT_OK) ext->ulDisplayConnections = connected;
        ext->ulChildEnumeration = 0;
      }
      if (!(bit & (ext->ulViewDisplays | PartnerDisplays(ext)))) return kInvalid;
    }
  }
  ULONG id = ulMPChildIdOfDisplay(ext, display);
  // Bits 4 and 5 of the child id select what the EDID is read through: an id whose low byte is
  // 0x21 gives 2.
  const bool edid = ReadEdid(ext, (id >> 4) & 3, display, descriptor, info->ChildDescriptorSize);
  // Bit 0x80 records in the id itself that an EDID was read, so the same display gets a different
  // id with and without one. It is added after the read, which uses the plain id.
  if (edid) id |= 0x80;
  *uid = id;
  *type = Monitor;
  const VP_STATUS r = ulMPChildReportResult(ext, edid, bit);
  ext->ulDisplayPowerMask |= bit;
  return r;
}

// Drops both the call's result and the returned registers. Code that needs an answer from the BIOS
// has to call bMPCallVideoBios itself, as ulMPQueryBiosDisplays does.
void CallBios(PHW_DEVICE_EXTENSION ext, ULONG ax, ULONG bx, ULONG cx) {
  VIDEO_X86_BIOS_ARGUMENTS args{};
  args.Eax = ax;
  args.Ebx = bx;
  args.Ecx = cx;
  bMPCallVideoBios(MPHandleOf(ext), &args);
}

bool ValidPowerRequest(PVIDEO_POWER_MANAGEMENT power) {
  return power && power->Length >= sizeof(VIDEO_POWER_MANAGEMENT);
}

}  // namespace

extern "C" {

// Translates a video port power state into the value ulCAILPowerDown takes. Suspend and off share
// 8, and states without a case of their own, on included, give 1.
ULONG ulMPMapPowerState(ULONG state) {
  switch (state) {
    case VideoPowerStandBy:
      return 2;
    case VideoPowerSuspend:
    case VideoPowerOff:
      return 8;
    case VideoPowerHibernate:
      return 16;
    default:
      return 1;
  }
}

// A BIOS bit is set as soon as one display of its kind is in the mask: displays of kinds 1 and 3
// give 0x01 | 0x08 = 0x09. Displays that belong to no listed kind are left out.
ULONG ulMPBiosDisplayBits(PHW_DEVICE_EXTENSION ext, ULONG displays) {
  ULONG bits = 0;
  for (const BiosBit& b : kBiosBits)
    if (ext->aulDisplayKindMasks[b.kind] & displays) bits |= b.bit;
  return bits;
}

// The display BIOS of a notebook chip keeps its own on/off state of the displays (its hot keys and lid
// handling go by it): the head's displays are switched on or off there (AX 0xA084, BH 0x45 on, 0x05
// off, CX the BIOS bits), the view's displays, or the connected ones while the view has none.
void vMPSetBiosDisplayState(PHW_DEVICE_EXTENSION ext, BOOL on) {
  if (!ext) return;
  const ULONG displays = ext->ulViewDisplays ? ext->ulViewDisplays : ext->ulDisplayConnections;
  CallBios(ext, 0xA084, on ? 0x4500 : 0x0500, ulMPBiosDisplayBits(ext, displays));
}

// The reverse of ulMPBiosDisplayBits: the BIOS is asked with BX zero and returns its display bits
// in BH. EBX = 0x0900 gives BH = 0x09, so the masks of kinds 1 and 3 become the connections. A
// head that does not own VGA can't ask and fails.
ULONG ulMPQueryBiosDisplays(PHW_DEVICE_EXTENSION ext) {
  if (!ext->ulOwnsVga) return MP_BAD_PARAMETER;
  VIDEO_X86_BIOS_ARGUMENTS args{};
  args.Eax = 0xA084;
  if (!bMPCallVideoBios(MPHandleOf(ext), &args)) return MP_BAD_PARAMETER;
  const ULONG bh = (args.Ebx >> 8) & 0xFF;
  // Cleared only after the BIOS call has succeeded, so a failed query keeps the previous
  // connections.
  ext->ulDisplayConnections = 0;
  for (const BiosBit& b : kBiosBits)
    if (bh & b.bit) ext->ulDisplayConnections |= ext->aulDisplayKindMasks[b.kind];
  return MP_OK;
}

// ---- power ----
VP_STATUS MPGetPowerState(PVOID raw, ULONG id, PVIDEO_POWER_MANAGEMENT power) {
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(raw);
  if (!ext || !ValidPowerRequest(power)) return ERROR_INVALID_PARAMETER;
  const ULONG state = power->PowerState;
  // Shutdown lies above hibernate and is not listed, so it is refused here although
  // MPSetPowerState accepts it.
  const bool listed = state >= VideoPowerOn && state <= VideoPowerHibernate;
  // The adapter answers an unlisted state with ERROR_INVALID_FUNCTION, while the children below
  // answer with ERROR_INVALID_PARAMETER.
  if (id == MP_CHILD_ADAPTER) return listed ? NO_ERROR : ERROR_INVALID_FUNCTION;
  if (id > 0x0FFFFFFF && (id & 0xF0000000) != MP_CHILD_MONITOR && !bMPIsMultimediaChild(id))
    return ERROR_INVALID_PARAMETER;
  return listed ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

VP_STATUS MPSetPowerState(PVOID raw, ULONG id, PVIDEO_POWER_MANAGEMENT power) {
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(raw);
  if (!ext || !ValidPowerRequest(power)) return ERROR_INVALID_PARAMETER;
  // While no power state has been recorded, requests for any id succeed without touching the
  // hardware.
  if (ext->ulPowerState == 0) return NO_ERROR;
  const ULONG state = power->PowerState;
  if (id == MP_CHILD_ADAPTER) return static_cast<VP_STATUS>(ulMPSetAdapterPower(ext, state));
  if ((id & 0xF0000000) == MP_CHILD_MONITOR) {
    // A monitor id names one of the adapter's displays.
    if ((id & 0xF) >= std::min<ULONG>(ext->ulChildCount, 32)) return ERROR_INVALID_PARAMETER;
    // The low four bits are the display number, so MP_CHILD_MONITOR with 3 in them means display
    // 3. The check above has already held it below the child count.
    return static_cast<VP_STATUS>(ulMPSetMonitorPower(ext, id & 0xF, state));
  }
  if (bMPIsMultimediaChild(id)) return state >= VideoPowerOn && state <= VideoPowerShutdown ? NO_ERROR : ERROR_INVALID_PARAMETER;
  if (id > 0x0FFFFFFF) return ERROR_INVALID_PARAMETER;
  const ULONG bit = ulMPChildDisplayMask(ext, id);
  // A small id that matches no display is accepted and ignored rather than treated as an error.
  if (bit == 0) return NO_ERROR;
  return static_cast<VP_STATUS>(ulMPSetMonitorPower(ext, LowestBit(bit), state));
}

// Switches a display, or with MPF2_DISABLE_MULTIMON_ENUM the whole view, through the display
// layer, keeps ulDisplayPowerMask in step and then tells a mobile BIOS. ulMPSetAdapterPower also
// calls it for each display before it powers a mobile chip down.
ULONG ulMPSetMonitorPower(PHW_DEVICE_EXTENSION ext, ULONG display, ULONG state) {
  const bool mobileBios = ext->aulCaps[2] & 0x10000000;
  switch (state) {
    case VideoPowerOn:
    case VideoPowerStandBy:
    case VideoPowerSuspend:
    case VideoPowerOff:
      break;
    case VideoPowerHibernate:
      // The head that owns VGA keeps its displays lit for hibernation: it returns before the
      // display layer is called and, on a mobile BIOS, has the BIOS record them as on. Other heads
      // treat hibernation as off.
      if (ext->ulOwnsVga) {
        if (mobileBios) vMPSetBiosDisplayState(ext, TRUE);
        return MP_OK;
      }
      state = VideoPowerOff;
      break;
    case VideoPowerShutdown:
      if (ext->ulOwnsVga) return MP_OK;
      state = VideoPowerOff;
      break;
    default:
      return MP_BAD_PARAMETER;
  }
  if (display >= 32) return MP_BAD_PARAMETER;
  // The head whose view shows the display decides by its ulModeSet which call is used below: the
  // display power state once a mode is set, the bare output power before that.
  PHW_DEVICE_EXTENSION owner = (PartnerDisplays(ext) & (1u << display)) ? PartnerOf(ext) : ext;
  // Remembered for power-up: ulMPSetAdapterPower switches this display's output on again when no
  // mode has been set.
  ext->ulLastMonitorDisplay = display;
  // With this flag only one child was reported for the whole view, so a request for that child has
  // to reach all displays of the view and not just the one named.
  const ULONG displays = Disabled2(ext, MPF2_DISABLE_MULTIMON_ENUM) ? ext->ulViewDisplays : (1u << display);
  {
    MPDalLock lock{ext};
    if (lock) {
      for (ULONG d = 0; d < 32; ++d) {
        if (!(displays & (1u << d))) continue;
        if (owner->ulModeSet)
          vDALSetDisplayPowerState(ext->pDalInstance, 0, state, d);
        else
          vDALSetDisplayOutputPower(ext->pDalInstance, 0, state, d);
        if (state == VideoPowerOn)
          ext->ulDisplayPowerMask |= 1u << d;
        else
          ext->ulDisplayPowerMask &= ~(1u << d);
      }
    }
  }
  // The BIOS knows only on and off, so standby and suspend are passed as off.
  if (mobileBios) vMPSetBiosDisplayState(ext, state == VideoPowerOn ? TRUE : FALSE);
  return MP_OK;
}

// Runs the chip's power sequence. Only the head that owns the chip does so; the other reports
// success, so that a request sent to both heads does not run the sequence twice.
ULONG ulMPSetAdapterPower(PHW_DEVICE_EXTENSION ext, ULONG state) {
  if (!OwnsChip(ext)) return MP_OK;
  if (state == VideoPowerOn) {
    const ULONG recorded = ext->ulPowerState;
    if (recorded == VideoPowerOn) return MP_BAD_PARAMETER;
    // The full bring-up runs only if a low-power state was recorded by the power-down branch
    // below. It goes from the AGP link to the chip and its memory, and calls the display layer
    // only after those.
    if (recorded >= VideoPowerStandBy && recorded <= VideoPowerHibernate) {
      ulMPEnableHostAgp(ext);
      vMPClearAgpCommand(ext);
      ulMPSelectAgpRate(ext);
      if (ext->pCailContext) {
        ulCAILPowerUp(ext->pCailContext);
        // The recorded clocks are reloaded from the defaults that CAIL reports once it has powered
        // the chip up.
        ext->usMemoryClock = static_cast<USHORT>(ulCAILGetParameter(ext->pCailContext, CAIL_PARAM_DEFAULT_MEMORY_CLOCK));
        ext->usEngineClock = static_cast<USHORT>(ulCAILGetParameter(ext->pCailContext, CAIL_PARAM_DEFAULT_ENGINE_CLOCK));
      }
      vMPMemoryPowerUp(ext);
      if (ext->pShared) {
        ext->pShared->alPowerUpWords[0] = -1;
        ext->pShared->alPowerUpWords[1] = -1;
        ext->pShared->ulPowerUpWord = 0;
      }
      ulMPEnableFastWrite(ext);
      {
        MPDalLock lock{ext};
        if (lock) {
          vDALSetAdapterPowerState(ext->pDalInstance, 1);
          // The power-down branch cleared ulModeSet, so until a mode is set again a desktop chip
          // gets just the output of the last addressed monitor switched on.
          if (!(ext->aulCaps[1] & MP_CAP1_MOBILE) && !ext->ulModeSet)
            vDALSetDisplayOutputPower(ext->pDalInstance, 0, VideoPowerOn, ext->ulLastMonitorDisplay);
        }
      }
      SetShared(ext, MP_SHARED_POWER_UP_DONE);
      // Recorded before the multimedia notice and the hot-plug hook, so whatever they call already
      // finds the adapter marked as on.
      ext->ulPowerState = VideoPowerOn;
      if (ext->ulStatusFlags & MP_STATUS_MM_INTERRUPTS) {
        PowerMmNotify(ext, MMNOTIFY_AFTER_POWER_UP);
        vMPArmTimerInterrupt(ext);
      }
      if (!(ext->FeatureFlags.ulDisable1 & MPF1_DISABLE_DFP) && !Disabled2(ext, MPF2_DISABLE_HOTPLUG_DFP) &&
          ext->Hooks.pfnInitHotplugSense)
        ext->Hooks.pfnInitHotplugSense(ext);
    }
    // Outside the bring-up block, so it does not depend on which earlier state was recorded.
    if (ext->ulOwnsVga && (ext->aulCaps[1] & MP_CAP1_MOBILE) && (ext->aulCaps[2] & 0x40000000))
      CallBios(ext, 0xA085, 0x0800, 0);
    return MP_OK;
  }
  if (state >= VideoPowerStandBy && state <= VideoPowerHibernate) {
    // The displays are switched off first, while the display layer and the chip are still powered.
    // An empty power mask means that none is on and the loop is skipped.
    if ((ext->aulCaps[1] & MP_CAP1_MOBILE) && ext->ulDisplayPowerMask) {
      for (ULONG d = 0; d < std::min<ULONG>(ext->ulChildCount, 32); ++d) ulMPSetMonitorPower(ext, d, state);
    }
    ClearShared(ext, MP_SHARED_POWER_DOWN_CLEARED);
    vMPMemoryPowerDown(ext, state);
    // The multimedia side is told before the display layer and CAIL take the chip down, since it
    // could not use the hardware afterwards.
    PowerMmNotify(ext, MMNOTIFY_BEFORE_POWER_DOWN);
    {
      MPDalLock lock{ext};
      if (lock) vDALSetAdapterPowerState(ext->pDalInstance, 2);
    }
    if (ext->pCailContext) ulCAILPowerDown(ext->pCailContext, ulMPMapPowerState(state));
    // A staged switch does not survive power-down, and the mode counts as lost. The recorded state
    // is what lets the next power-on enter the bring-up path.
    ext->ulSwitchPending = 0;
    ext->ulModeSet = 0;
    ext->ulPowerState = state;
    return MP_OK;
  }
  // Shutdown only runs the hook, and only with the registers mapped. ulPowerState is left as it
  // was.
  if (state == VideoPowerShutdown) {
    if (ext->pvRegisters && ext->Hooks.pfnPowerDownMask) ext->Hooks.pfnPowerDownMask(ext);
    return MP_OK;
  }
  return MP_BAD_PARAMETER;
}

// ---- children ----
VP_STATUS MPGetVideoChildDescriptor(PVOID raw, PVIDEO_CHILD_ENUM_INFO info, PVIDEO_CHILD_TYPE type, PUCHAR descriptor,
                                    PULONG uid, PULONG unused) {
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(raw);
  if (!ext || !info || !type || !uid) return ERROR_INVALID_PARAMETER;
  // Index 0 is the child named by ACPI, 1 up to the display count are the displays, and higher
  // ones go to the multimedia side. With three displays, index 3 is display 2 and index 4 is the
  // first multimedia child.
  const ULONG index = info->ChildIndex;
  const ULONG displays = std::min<ULONG>(ext->ulChildCount, 32);
  if (index == 0) {
    const VP_STATUS r = ulMPDescribeAcpiChild(ext, info, type, descriptor, uid);
    if (r != kNoMore) return r;
  } else if (index <= displays) {
    const VP_STATUS r = ulMPDescribeDisplayChild(ext, index - 1, info, type, descriptor, uid);
    // Limited to the head that owns the chip, so that the multimedia children are not listed under
    // both heads.
    if (r != kNoMore) return r;
  } else if ((ext->ulStatusFlags & MP_STATUS_MM_PRESENT) && OwnsChip(ext)) {
    if (auto entry = reinterpret_cast<PFN_MM_CHILD_DESCRIPTOR>(ext->apfnMmEntries[MM_ENTRY_CHILD_DESCRIPTOR])) {
      ULONG childType = 0;
      const ULONG r = entry(ext->pMmContext, info, &childType, descriptor, uid, unused);
      if (r != static_cast<ULONG>(kNoMore)) {
        *type = static_cast<VIDEO_CHILD_TYPE>(childType);
        return static_cast<VP_STATUS>(r);
      }
    }
  }
  // The end of the walk rearms the state for the next one: the single-report latch is released and
  // the next walk may detect displays again.
  ext->ulChildReported = 0;
  ext->ulChildEnumeration = 1;
  return kNoMore;
}

VP_STATUS MPQueryInterface(PVOID raw, PQUERY_INTERFACE query) {
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(raw);
  if (!ext || !query || !query->InterfaceType) return VIDEO_INTERFACE_NOT_IMPLEMENTED;
  if (bMPCompareIds(query->InterfaceType, &kDriverInterfaceGuid)) {
    PVOID routine = ext->pShared ? ext->pShared->pvQueryInterfaceRoutine : nullptr;
    // Offered by display index 0 alone, and only after a driver has left its routine in the shared
    // record. Without it the query is refused here and is not passed on to the multimedia side.
    if (query->Size >= MP_DRIVER_INTERFACE_SIZE && query->Interface && routine && ext->ulDisplayIndex == 0) {
      MP_DRIVER_INTERFACE offered{};
      offered.Header.Size = static_cast<USHORT>(MP_DRIVER_INTERFACE_SIZE);
      offered.Header.Version = 1;
      offered.pvRoutine = routine;
      std::memcpy(static_cast<void*>(query->Interface), &offered, sizeof offered);
      return NO_ERROR;
    }
    return VIDEO_INTERFACE_NOT_IMPLEMENTED;
  }
  // Any other interface id is left to the multimedia side, whose answer is returned as it is.
  if (ext->ulStatusFlags & MP_STATUS_MM_PRESENT) {
    if (auto entry = reinterpret_cast<PFN_MM_QUERY_INTERFACE>(ext->apfnMmEntries[MM_ENTRY_QUERY_INTERFACE]))
      return static_cast<VP_STATUS>(entry(ext->pMmContext, query));
  }
  return VIDEO_INTERFACE_NOT_IMPLEMENTED;
}

// ---- requests ----
ULONG ulMPIoctlVideoGetChildState(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength < sizeof(ULONG) || !vrp->OutputBuffer ||
      vrp->OutputBufferLength < sizeof(ULONG))
    return MP_BUFFER_TOO_SMALL;
  ULONG id;
  // The id is copied to a local before the output is written, so the request also works when both
  // buffers are the same memory.
  std::memcpy(&id, vrp->InputBuffer, sizeof id);
  ULONG state = ulMPGetChildState(ext, id);
  if (g_MPDriver.ulOsVersion >= MP_OS_XP && Disabled3(ext, MPF3_DISABLE_OS_MODE_PRUNING)) state |= 0xC0000000;
  std::memcpy(vrp->OutputBuffer, &state, sizeof state);
  vrp->StatusBlock->Information = sizeof state;
  return MP_OK;
}

namespace {

// VIDEO_CHILD_STATE_CONFIGURATION: {count, entries of {child id, state}}. The entries must lie in the
// buffer, and a monitor id must name one of the adapter's displays.
bool ReadChildStates(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp, ULONG* count, ULONG (*entries)[2]) {
  // The least valid input is 12 bytes: a 4-byte count and one 8-byte entry.
  if (!vrp->InputBuffer || vrp->InputBufferLength < 12) return false;
  ULONG n;
  std::memcpy(&n, vrp->InputBuffer, sizeof n);
  // The size is computed in 64 bits because a count of 0x20000000 times 8 would wrap to 0 in 32
  // bits and pass. The limit of 64 is the size of the arrays both callers supply, and two entries
  // need 20 bytes.
  if (n == 0 || 4ull + 8ull * n > vrp->InputBufferLength || n > 64) return false;
  std::memcpy(entries, static_cast<const UCHAR*>(vrp->InputBuffer) + 4, 8 * n);
  for (ULONG i = 0; i < n; ++i)
    if ((entries[i][0] & 0xF0000000) == MP_CHILD_MONITOR && (entries[i][0] & 0xF) >= std::min<ULONG>(ext->ulChildCount, 32))
      return false;
  *count = n;
  return true;
}

}  // namespace

// Answers 1 if the system may apply the requested display set and 0 if it must not. A 0 is also
// given where the switch is taken over by a message to the display driver or by dual view, not
// just for displays that are missing.
ULONG ulMPIoctlVideoValidateChildStateConfiguration(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  ULONG count = 0;
  ULONG entries[64][2];
  if (!ReadChildStates(ext, vrp, &count, entries)) return MP_BAD_PARAMETER;
  if (!vrp->OutputBuffer || vrp->OutputBufferLength < sizeof(ULONG)) return MP_BUFFER_TOO_SMALL;
  ULONG answer = 1;
  // Each call overwrites the previous answer, so the 1 written at once below is only a default
  // that later branches may replace.
  auto reply = [&](ULONG value) {
    std::memcpy(vrp->OutputBuffer, &value, sizeof value);
    vrp->StatusBlock->Information = sizeof value;
  };
  reply(answer);
  ULONG requested = 0;
  for (ULONG i = 0; i < count; ++i)
    if (entries[i][1] == 1) requested |= ulMPChildDisplayMask(ext, entries[i][0]);
  // The connections must be current before the request is judged. With a mode set the display
  // layer detects them; before that only the BIOS can be asked.
  if (ext->ulModeSet) {
    ULONG connected = 0;
    if (DetectDisplays(ext, &connected) != DAL_RESULT_OK) return MP_BAD_PARAMETER;
    ext->ulDisplayConnections = connected;
  } else if (ulMPQueryBiosDisplays(ext) != MP_OK) {
    return MP_BAD_PARAMETER;
  }
  // When the switch message goes out, the driver handles the change itself, so the system is told
  // not to carry it out as well.
  if (!(SharedFlagsOf(ext) & MP_SHARED_DISPLAY_CHECK_PENDING) && ulMPSendSwitchMessage(ext, requested) == MP_OK) {
    reply(0);
    return MP_OK;
  }
  if (g_MPDriver.ulOsVersion < MP_OS_XP) {
    bool multi;
    {
      MPDalLock lock{ext};
      multi = lock && bDALIsViewMultiController(ext->pDalInstance, ext->ulDisplayIndex);
    }
    if (multi) {
      reply(0);
      return MP_OK;
    }
  } else if ((SharedFlagsOf(ext) & MP_SHARED_BOTH_VIEWS_SET) && PartnerOf(ext)) {
    if (!Disabled3(ext, MPF3_DISABLE_DUALVIEW_WITH_HOTKEY))
      bMPPostMessage(MPHandleOf(ext), ext->ulDisplayIndex, kDualViewMessage, 0, nullptr);
    reply(0);
    return MP_OK;
  }
  // For example, requested 0x03 with connected 0x01 leaves 0x02, a display that is not there, and
  // the answer becomes 0. MPF3_DISABLE_DAL_VALIDATE_CHILD turns this test off.
  if (!Disabled3(ext, MPF3_DISABLE_DAL_VALIDATE_CHILD) && (requested & ~ext->ulDisplayConnections)) answer = 0;
  reply(answer);
  return MP_OK;
}

// Merges the entries into ulStagedDisplays; displays that no entry names keep their staged state.
// With a mode set the switch stays pending for the next mode set, otherwise the BIOS is asked to
// switch at once.
ULONG ulMPIoctlVideoSetChildStateConfiguration(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  ULONG count = 0;
  ULONG entries[64][2];
  if (!ReadChildStates(ext, vrp, &count, entries)) return MP_BAD_PARAMETER;
  ext->ulSwitchPending = 1;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG bits = ulMPChildDisplayMask(ext, entries[i][0]);
    if (entries[i][1])
      ext->ulStagedDisplays |= bits;
    else
      ext->ulStagedDisplays &= ~bits;
  }
  if (ext->ulModeSet) {
    // ulMPIoctlVideoSwitchDualView looks at this mark and postpones enabling the view while the
    // switch is waiting.
    if (ext->pShared) ext->pShared->ulSwitchWaiting = 1;
    return MP_OK;
  }
  ext->ulSwitchPending = 0;
  UCHAR subClass = 0;
  // Offset 0x0A of PCI configuration space is the sub-class code. For a display controller 0x80
  // means "other", not VGA-compatible, and such a device gets no BIOS call.
  VideoPortGetBusData(ext, PCIConfiguration, ext->ulPciSlot, &subClass, 0x0A, sizeof subClass);
  if (ext->ulOwnsVga && subClass != 0x80)
    CallBios(ext, 0xA084, 0x0100, ulMPBiosDisplayBits(ext, ext->ulStagedDisplays));
  return MP_OK;
}

// The staged display switch, applied by the mode set that follows it: the displays the view's object map
// gives each controller for the staged displays, checked as an assignment, then set as the controllers'
// configurations; the layer's reply is the switch's result. A controller whose displays change is marked
// to be applied and takes the mode the assignment found for it: a controller that drove nothing has no mode
// of its own, and the layer refuses displays on a controller without one.
ULONG ulMPApplyDisplaySwitch(PHW_DEVICE_EXTENSION ext, PULONG result) {
  const ULONG count = std::min<ULONG>(ext->ulControllerCount, DAL_MAX_CONTROLLERS);
  ULONG masks[DAL_MAX_CONTROLLERS] = {};
  // A single controller without a mapping stops the switch here, before anything has been changed.
  for (ULONG c = 0; c < count; ++c)
    if (ulMPGetObjectMapEntry(ext, c, ext->ulStagedDisplays, &masks[c]) != DAL_RESULT_OK) return MP_BAD_PARAMETER;
  DAL_ASSIGNMENT_REPLY assigned{};
  if (ulMPSetControllerDisplays(ext, masks, &assigned, ext->ulDisplayIndex, count) != DAL_RESULT_OK)
    return MP_BAD_PARAMETER;
  DAL_CONTROLLER_CONFIG records[DAL_MAX_CONTROLLERS] = {};
  for (ULONG c = 0; c < count; ++c) {
    const ULONG read = ulMPGetControllerConfig(ext, &records[c], c, ext->ulDisplayIndex);
    // Refusal on the first controller means that the layer lacks per-controller configurations, so
    // the switch falls back to the mapping call. From a later controller the same code counts as a
    // failure.
    if (read == DAL_RESULT_NOT_SUPPORTED && c == 0) return ulMPApplyDisplaysByMapping(ext, masks, count, result);
    if (read != DAL_RESULT_OK) return MP_BAD_PARAMETER;
    DAL_CONTROLLER_CONFIG& r = records[c];
    if (r.ulDisplayMask == masks[c]) continue;
    r.ulRequestFlags |= DAL_CONFIG_FORCE;
    r.ulDisplayMask = masks[c];
    const DAL_ASSIGNMENT_ENTRY& found = assigned.aEntries[c];
    // The reply must be long enough to hold entry c: a 4-byte header plus c + 1 entries, so
    // controller 1 needs two. An entry for another controller or with a zero size is ignored and
    // the record keeps its own mode.
    if (assigned.ulSize >= 4 + sizeof found * (c + 1) && found.ulController == c && found.ulWidth && found.ulHeight) {
      r.ulWidth = found.ulWidth;
      r.ulHeight = found.ulHeight;
      r.ulRefreshRate = found.ulRefreshRate;
    }
  }
  DAL_VALUE_REPLY reply{};
  // All controllers go in one call, unchanged ones included, so displays can move between
  // controllers in a single step. The result is written only if the layer accepts it.
  if (ulMPSetControllerConfig(ext, records, &reply, ext->ulDisplayIndex, count) != DAL_RESULT_OK)
    return MP_BAD_PARAMETER;
  *result = reply.ulValue;
  return MP_OK;
}

ULONG ulMPIoctlVideoSwitchDualView(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength < sizeof(ULONG)) return MP_BUFFER_TOO_SMALL;
  ULONG value;
  std::memcpy(&value, vrp->InputBuffer, sizeof value);
  // Leaving dual view is not done here: an enabled view is only marked, to be disabled at the
  // reset.
  if (value != 1) {
    if (ViewEnabled(ext)) ext->ulViewState |= MP_VIEW_DISABLE_AT_RESET;
    return MP_OK;
  }
  ext->ulDisplayChangePending = 0;
  PHW_DEVICE_EXTENSION partner = PartnerOf(ext);
  // Both heads must point at each other before the partner's state is consulted.
  if (!(SharedFlagsOf(ext) & MP_SHARED_BOTH_VIEWS_SET) && partner && partner->pPartner == ext) {
    const bool waiting = ext->pShared && ext->pShared->ulSwitchWaiting == 1;
    const bool rotated =
        partner->ulRotationAngle != 0 && (partner->FeatureFlags.ulDisable3 & MPF3_DISABLE_DUALVIEW_IF_ROTATED);
    if (waiting || rotated) {
      // The request still succeeds, but the view is not enabled; the pending mark is all that
      // remains of it. Each new request with value 1 clears the mark first and decides again.
      ext->ulDisplayChangePending = 1;
      return MP_OK;
    }
  }
  if (!ViewEnabled(ext) && ulMPEnableViewIfNeeded(ext) == MP_OK) {
    vMPRefreshDisplaysAndChildren(ext);
    // The flag is cleared after the refresh, which has just taken the changed display set into
    // account.
    ClearShared(ext, MP_SHARED_DISPLAY_SET_CHANGED);
  }
  return MP_OK;
}

ULONG ulMPIoctlVideoSetPowerManagement(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength < sizeof(ULONG)) return MP_BUFFER_TOO_SMALL;
  ULONG state;
  std::memcpy(&state, vrp->InputBuffer, sizeof state);
  // The lock is held until the function returns, so the display layer call is covered by it. If it
  // can't be taken, the state is left alone and the request is refused.
  MPDalLock lock{ext};
  if (!lock) return MP_REFUSED;
  vDALSetPowerState(ext->pDalInstance, state);
  return MP_OK;
}

ULONG ulMPIoctlVideoGetPowerManagement(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->OutputBuffer || vrp->OutputBufferLength < sizeof(ULONG)) return MP_BUFFER_TOO_SMALL;
  ULONG state;
  {
    MPDalLock lock{ext};
    if (!lock) return MP_REFUSED;
    state = ulDALGetPowerState(ext->pDalInstance);
  }
  // The lock is already released here; only the local copy of the state is needed.
  std::memcpy(vrp->OutputBuffer, &state, sizeof state);
  vrp->StatusBlock->Information = sizeof state;
  return MP_OK;
}

// Takes an enabled view down and has its children listed anew; for a view that is not enabled
// there is nothing to do. The view's flag and displays are cleared last, so both helpers still run
// with the old view recorded.
ULONG ulMPIoctlReenumerateChildren(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  if (!ViewEnabled(ext)) return MP_OK;
  vMPDisableViewAndRefresh(ext);
  vMPRefreshDisplaysAndChildren(ext);
  ClearShared(ext, MP_SHARED_DISPLAY_SET_CHANGED | MP_SHARED_BOTH_VIEWS_SET);
  ext->ulViewState &= ~MP_VIEW_ENABLED;
  ext->ulViewDisplays = 0;
  // These values describe the two views together, so they lose their meaning once one view is
  // gone.
  if (ext->pShared) {
    ext->pShared->ulRotationMismatch = 0;
    ext->pShared->ulCommonRefresh = 0;
  }
  return MP_OK;
}

}  // extern "C"

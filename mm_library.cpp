// The multimedia library's contract with the miniport: sizes, initialization, entry points, the memory
// negotiation and the save/restore notification (the interrupt layer's table is in mm_interrupts.cpp).
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "inc/erec.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"
#include "mmlib/mm_vip.h"
#include "win/ke.h"
#include "win/status.h"
#include "win/video.h"

namespace {

using namespace mmlib;

MM_CONTEXT* LibraryContextOf(PVOID p) { return static_cast<MM_CONTEXT*>(p); }

ULONG FamilyClass(ULONG family) {
  if (family == 50) return 3;
  if (family == 54 || family == 55) return 2;
  return 1;
}

// A service is off when its bit or the all-off bit is set.

// Aligns a buffer up to 16 bytes and shortens it by the same step.
void TakeBuffer(PVOID buffer, ULONG length, PVOID* out, PULONG outLength) {
  *out = nullptr;
  *outLength = 0;
  if (!buffer) return;
  const auto at = reinterpret_cast<ULONG_PTR>(buffer);
  const ULONG_PTR aligned = (at + 15) & ~static_cast<ULONG_PTR>(15);
  *out = reinterpret_cast<PVOID>(aligned);
  *outLength = length - static_cast<ULONG>(aligned - at);
}

// ---- memory negotiation ----

constexpr ULONG kVideoPortSurfaceBytes = 1843200;

void AddEntry(MM_CONTEXT* mm, ULONG id, ULONG length, ULONG kind, std::initializer_list<UCHAR> preferences) {
  if (mm->memoryEntryCount >= std::size(mm->memoryEntries)) return;
  MM_MEMORY_ENTRY& e = mm->memoryEntries[mm->memoryEntryCount];
  e = MM_MEMORY_ENTRY{};
  e.ulSize = MM_MEMORY_ENTRY_SIZE;
  e.ulRequestId = id;
  e.ulKind = kind;
  e.ulLength = length;
  ULONG i = 0;
  for (UCHAR p : preferences) e.aucPreferences[i++] = p;
  if (mm->memoryEntryCount) mm->memoryEntries[mm->memoryEntryCount - 1].pNext = &e;
  mm->memoryEntryCount++;
}

void BuildRequestList(MM_CONTEXT* mm) {
  const MM_OPTIONS& o = mm->lib.options;
  const bool videoDescriptors = o.vidMemForDescriptor && !o.agpForDescriptor;
  if (videoDescriptors)
    AddEntry(mm, 1, MM_BUFFER_A_BYTES, 0, {4, 2, 1});
  else
    AddEntry(mm, 1, MM_BUFFER_A_BYTES, 0, {2, 1, 4});
  AddEntry(mm, 2, MM_BUFFER_B_BYTES, 0, {2, 4});
  AddEntry(mm, 5, 345600, 0, {1, 4});
  if (o.agpCopyForSpdif && !FeatureOff(mm, MMF_CAPTURE)) AddEntry(mm, 3, 819200, 0, {2, 4});
  if (o.agpCopyForVidCap && !FeatureOff(mm, MMF_KERNEL_VPE)) AddEntry(mm, 4, 6912000, 0, {2, 4});
  if (!FeatureOff(mm, MMF_NO_MM_TABLE)) AddEntry(mm, 6, mm->lib.videoPortSurfaceSize, 4, {});
  // Id 7 (the VIP FIFO buffer) is asked for only when a VIP device needs one.
  ULONG vipFifo = 0;
  if (!FeatureOff(mm, MMF_CAPTURE) && bMMVipNeedsFifoMemory(mm, &vipFifo) == 0 && vipFifo) AddEntry(mm, 7, 65536, 0, {1});
}

void TakeGrant(MM_CONTEXT* mm, MM_MEMORY_ENTRY& e) {
  if (!e.pvLinear) return;
  const auto at = reinterpret_cast<ULONG_PTR>(e.pvLinear);
  const ULONG step = static_cast<ULONG>(((at + 15) & ~static_cast<ULONG_PTR>(15)) - at);
  PVOID address = reinterpret_cast<PVOID>(at + step);
  const ULONG length = e.ulLength > step ? e.ulLength - step : 0;
  const ULONG bus = e.ulBusAddress ? e.ulBusAddress + step : 0;
  MM_GRANTS& g = mm->lib.grants;
  switch (e.ulRequestId) {
    case 1:
      if (e.ulKind == MM_KIND_AGP) {
        g.descriptorAgp = address;
        g.descriptorAgpBus = bus;
      } else if (e.ulKind == MM_KIND_FRAME_BUFFER) {
        g.descriptorVideo = address;
      }
      break;
    case 2: g.physicalLists = address; break;
    case 5:
      g.transferTest = address;
      g.transferTestLength = length;
      break;
    case 3:
      g.audioCopy = address;
      g.audioCopyLength = length;
      break;
    case 4:
      g.captureCopy = address;
      g.captureCopyLength = length;
      break;
    case 6:
      g.videoPortSurface = address;
      g.videoPortSurfaceLength = length;
      if (length >= mm->lib.videoPortSurfaceSize) mm->lib.videoPortSurfaceSize = length;
      break;
    case 7:
      g.vipFifo = address;
      g.vipFifoLength = length;
      break;
    default: break;
  }
}

// ---- save and restore ----

// Writes enable values kept earlier back beside the live ones. Sources another part enabled meanwhile
// (the miniport enables its own once the display layer has started, the engines re-register after a
// power-up) stay enabled. A kept source whose last client left meanwhile is no longer active: its
// interrupts would never be acknowledged, so it stays off.
void WriteBackEnables(MM_CONTEXT* mm, const ULONG (&kept)[MM_IRQ_GROUPS]) {
  for (ULONG g = 0; g < MM_IRQ_GROUPS; ++g) {
    const ULONG old = Reg(mm, MM_IRQ_ENABLE_REGISTER[g]);
    const ULONG value = (kept[g] & mm->activeMask[g]) | old;
    const ULONG stale = (old ^ value) & Reg(mm, MM_IRQ_STATUS_REGISTER[g]);
    if (stale) SetReg(mm, MM_IRQ_STATUS_REGISTER[g], stale);
    SetReg(mm, MM_IRQ_ENABLE_REGISTER[g], value);
  }
}

void RestoreEnables(MM_CONTEXT* mm) {
  if (!mm->lib.enablesSaved) return;
  WriteBackEnables(mm, mm->lib.savedEnable);
  mm->lib.enablesSaved = 0;
}

// The completion sources of the transfer engines the restore catches up on (all in register group 0).
constexpr ULONG kTransferSources[] = {0x8, 0x20000001, 0x20000002, 0x20000004, 0x20000008};

ULONG TransferStatusBits() {
  ULONG bits = 0;
  for (ULONG source : kTransferSources) {
    ULONG group = 0, bit = 0;
    if (bMMSourcePhysical(source, &group, &bit) && group == 0) bits |= bit;
  }
  return bits;
}

struct Take {
  MM_CONTEXT* mm;
  bool all;
};
BOOLEAN TakeSynchronized(PVOID p) {
  const auto* t = static_cast<const Take*>(p);
  MM_CONTEXT* mm = t->mm;
  const ULONG status = Reg(mm, MM_IRQ_STATUS_REGISTER[0]);
  if (status == 0xFFFFFFFF && Reg(mm, MM_REG_CHIP_ALIVE) == 0xFFFFFFFF) return TRUE;  // a chip that does not answer
  ULONG bits = status & TransferStatusBits();
  if (!t->all) bits &= ~Reg(mm, MM_IRQ_ENABLE_REGISTER[0]);
  if (!bits) return TRUE;
  SetReg(mm, MM_IRQ_STATUS_REGISTER[0], bits);
  mm->lib.owedTransfers |= bits;
  return TRUE;
}

// Completions of the transfer engines that came while their interrupts were off (a save holds the
// enables): taken off the status register before an enable change acknowledges them away (the restore's,
// or the re-registration after a power-up), and owed to the engines until the catch-up. One whose
// interrupt is on is left to the interrupt, except before a power-down (`all`), which takes the engines'
// clients away. Synchronized with the interrupt service, so that a completion is taken by one of the two.
void TakeFinishedTransfers(MM_CONTEXT* mm, bool all = false) {
  if (!InterruptsInService(mm) || FeatureOff(mm, MMF_BUS_MASTER)) return;
  Take t{mm, all};
  Synchronized(mm, TakeSynchronized, &t);
}

// The DPC-time callbacks of the transfer sources, once, through the interrupt layer's own walk, for the
// completions that came while the interrupts were off: only what the engines finished is completed (an
// engine still running keeps its transfer until its own interrupt). A restore comes from a mode set or a
// power change at passive level: the callbacks take DPC-level locks, so they run at DISPATCH_LEVEL as
// they would from the DPC.
void CatchUpTransfers(MM_CONTEXT* mm) {
  const ULONG owed = mm->lib.owedTransfers;
  mm->lib.owedTransfers = 0;
  if (!owed) return;
  KIRQL old = DISPATCH_LEVEL;
  const bool raise = KeGetCurrentIrql() < DISPATCH_LEVEL;
  if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
  vMMRunSlotCallbacks(mm, 0, owed);
  if (raise) KeLowerIrql(old);
}

// The enables come back before the engines move on: a transfer the catch-up starts is completed by its
// own interrupt.
void Restore(MM_CONTEXT* mm) {
  if (InterruptsInService(mm)) {
    TakeFinishedTransfers(mm);
    RestoreEnables(mm);
  }
  CatchUpTransfers(mm);
  for (MM_PARKED_RESTORE& p : mm->lib.parked) {
    if (!p.used) continue;
    if (HasRegisters(mm) && bMMRestoreCondition(mm, p.condition))
      SetReg(mm, p.reg, (Reg(mm, p.reg) & ~p.mask) | p.value);
    p = MM_PARKED_RESTORE{};
  }
}

// Before a power-down: the library's registers the power takes away, and the live interrupt enables
// (with a save open they are what registrations enabled since).
void SavePowerState(MM_CONTEXT* mm) {
  vMMSavePowerRegisters(mm);
  if (!InterruptsInService(mm) || mm->lib.powerEnablesSaved) return;
  for (ULONG g = 0; g < MM_IRQ_GROUPS; ++g) mm->lib.powerEnables[g] = Reg(mm, MM_IRQ_ENABLE_REGISTER[g]);
  mm->lib.powerEnablesSaved = 1;
}

void RestorePowerState(MM_CONTEXT* mm) {
  vMMRestorePowerRegisters(mm);
  if (!mm->lib.powerEnablesSaved) return;
  if (InterruptsInService(mm)) WriteBackEnables(mm, mm->lib.powerEnables);
  mm->lib.powerEnablesSaved = 0;
}

bool IsSave(ULONG type) { return type == 1 || type == 3 || type == 5 || type == 7 || type == 8; }

}  // namespace

// ---- entry points handed to the miniport ----

extern "C" ULONG ulMMNotify(PVOID context, ULONG type) {
  MM_CONTEXT* mm = LibraryContextOf(context);
  if (!mm) return 0;
  MM_LIBRARY_STATE& s = mm->lib;
  if (type >= 1 && type <= 9) {
    if (IsSave(type)) {
      if (++s.saveDepth == 1) vMMSaveHook(mm, type);
      TakeFinishedTransfers(mm, type == 7 || type == 8);
      if ((type == 7 || type == 8) && mm->deliveryOn) {
        bMPToggleValue(mm->extension, 1, &mm->deliveryOn);
        s.interruptsSuspended = 1;
      }
      if (type == 7 || type == 8) SavePowerState(mm);
      if (type == 7) vMMTransferUnregisterClients(mm);
    } else {
      // After a power-up or a hang recovery's reset the chip has lost what the library programmed, and
      // the engines what they were running. Whatever the save depth (a save of the display's is open
      // from a view's enable until its first mode set, and while the display driver is away), the
      // library's registers are written back and
      // the engines come back as after a mode set: what finished before the power went is caught up on,
      // and what the reset dropped ends (which engines, decided before any of them moves on).
      ULONG dropped = 0;
      if (type == 9) {
        TakeFinishedTransfers(mm, true);  // before the re-registration acknowledges it away
        dropped = ulMMTransfersDroppedByReset(mm, s.owedTransfers);
        RestorePowerState(mm);
        if (s.interruptsSuspended) {
          if (!mm->deliveryOn) bMPToggleValue(mm->extension, 1, &mm->deliveryOn);
          s.interruptsSuspended = 0;
          vMMTransferRegisterClients(mm);
        }
      }
      if (s.saveDepth > 0) {
        if (--s.saveDepth == 0) Restore(mm);
      }
      // A restore without a save changes nothing more.
      if (type == 9) {
        CatchUpTransfers(mm);
        vMMTransfersEndDropped(mm, dropped);
        if (HasRegisters(mm)) vMMResetCaptureRegister(mm);
      }
    }
  }
  if (mm->flags & (MMF_ALL | MMF_NO_MM_TABLE)) return mm->flags & (MMF_ALL | MMF_NO_MM_TABLE);
  return ulMMCaptureStreamNotify(mm, type);
}

extern "C" {

void vMMGetSizes(MM_SIZES* sizes) {
  if (!sizes) return;
  // The context is the record this build lays out, whatever size an older build of the library gave.
  sizes->ulContextBytes = sizeof(MM_CONTEXT);
  sizes->ulBufferA = MM_BUFFER_A_BYTES;
  sizes->ulBufferB = MM_BUFFER_B_BYTES;
  sizes->ulGartBytes = MM_GART_BYTES;
  sizes->ulSpareBytes = MM_GART_BYTES;
}

// The third argument (the miniport's disable word) is not read: the library reads the same switches
// itself.
ULONG ulMMInitialize(const MP_MM_INIT* init, PVOID context, ULONG, PVOID bufferA, PVOID bufferB) {
  MM_CONTEXT* mm = LibraryContextOf(context);
  if (!mm || !init || init->ulSize < MP_MM_INIT_SIZE) return ERROR_INVALID_PARAMETER;
  // 1. The extension, and the error recorder's registry binding for the library's module.
  mm->extension = init->pvExtension;
  if (ulERecBindRegistry(EREC_MODULE_LIBRARY, mm) == EREC_OK) ulERecRegisterModule(EREC_MODULE_LIBRARY);
  // 2. Generation class and the two adapter flags.
  mm->familyClass = FamilyClass(init->ulChipFamily);
  mm->legacyRom = init->ulLegacyRom;
  mm->gartTransfers = init->ulNoAgp;
  mm->lib = MM_LIBRARY_STATE{};
  mm->lib.gartFlag = init->ulNoAgp;
  // 3. The off switches, decided afresh at every start.
  mm->flags = 0;
  if (ReadDeviceDword(mm, u"DisableMMAll", 0)) mm->flags |= MMF_ALL;
  if (ReadDeviceDword(mm, u"DisableMMKernelVPE", 0)) mm->flags |= MMF_KERNEL_VPE;
  if (ReadDeviceDword(mm, u"DisableMMSnifferCode", 0)) mm->flags |= MMF_SNIFFER;
  mm->secondary = init->ulSecondary;
  if (init->ulSecondary) mm->flags |= MMF_SNIFFER | MMF_KERNEL_VPE;
  // 4. Identification; the device id stands in the revision field (the miniport fills it so).
  mm->boardId = init->ulSubsystemVendorId;
  mm->familyCode = init->ulChipFamily;
  mm->revision = init->ulDeviceId;
  mm->asicDword = init->ulAsicDword;
  mm->osVersion = init->ulOsVersion;
  mm->frameBuffer = init->pvFrameBuffer;
  mm->registers = init->pvRegisters;
  mm->romImage = init->pvRomImage;
  mm->deviceId = static_cast<USHORT>(init->ulDeviceId);
  mm->cardFrameBufferBase = init->ulFrameBufferChipBase;
  mm->memoryEntryCount = 0;
  std::memset(mm->memoryEntries, 0, sizeof mm->memoryEntries);
  mm->lib.videoPortSurfaceSize = kVideoPortSurfaceBytes;
  // 5. The two system-memory buffers.
  TakeBuffer(bufferA, MM_BUFFER_A_BYTES, &mm->bufferA, &mm->bufferALength);
  TakeBuffer(bufferB, MM_BUFFER_B_BYTES, &mm->bufferB, &mm->bufferBLength);
  // 6. Detection, then the set-up steps, each skipped when its service is off.
  mm->attached = 0;
  bool found = false;
  vMMDetectFirstSet(mm, &found);
  if (!found) return 0;
  if (IsCaptureLessDevice(mm->deviceId)) mm->flags |= MMF_DEVICE_LIST | MMF_CAPTURE;
  vMMReadConfiguration(mm);
  if (!FeatureOff(mm, MMF_I2C) && !bMMI2CSetup(mm)) ulERecLogError(EREC_MM_I2C_SETUP);
  if (!FeatureOff(mm, MMF_GPIO)) vMMGpioSetup(mm);
  if (!FeatureOff(mm, MMF_BUS_MASTER)) vMMInitTransferEngines(mm);
  if (!FeatureOff(mm, MMF_CAPTURE)) {
    bMMVipSetup(mm);
    vMMVipResetRequest(mm);
  }
  if (!FeatureOff(mm, MMF_KERNEL_VPE)) vMMCaptureQueuesSetup(mm);
  if (mm->lib.multimediaTableLength == 0) mm->flags |= MMF_NO_MM_TABLE;
  if (!FeatureOff(mm, MMF_NO_MM_TABLE)) {
    vMMInitVideoPort(mm);
    vMMCaptureStreamSetup(mm);
  }
  vMMTransferTestSetup(mm);
  vMMDetectHardware(mm);
  // 7. The status value telling a secondary adapter apart.
  if (StatusValuesOn(mm)) WriteDword(mm, "MMLIB", "ROMMLibIsThisSecondaryAdapter", mm->secondary ? 1 : 0);
  return 0;
}

void vMMGetEntryPoints(PVOID* queryInterface, PVOID* interrupt, PVOID* childDescriptor, PVOID* notify,
                       PVOID* privateRequest) {
  if (queryInterface) *queryInterface = reinterpret_cast<PVOID>(ulMMQueryInterface);
  if (interrupt) *interrupt = reinterpret_cast<PVOID>(bMMInterrupt);
  if (childDescriptor) *childDescriptor = reinterpret_cast<PVOID>(ulMMGetChildDescriptor);
  if (notify) *notify = reinterpret_cast<PVOID>(ulMMNotify);
  if (privateRequest) *privateRequest = reinterpret_cast<PVOID>(ulMMPrivateRequest);
}

ULONG ulMMNegotiateMemory(PVOID, PVOID context, MM_MEMORY_REQUEST* request) {
  if (!context || !request || request->ulSize != MM_MEMORY_REQUEST_SIZE) return ERROR_INVALID_PARAMETER;
  MM_CONTEXT* mm = LibraryContextOf(context);
  switch (request->ulFunction) {
    case MMMEM_LIST_REQUESTS:
      mm->memoryEntryCount = 0;
      std::memset(mm->memoryEntries, 0, sizeof mm->memoryEntries);
      if (mm->lib.options.useMemHandler && !FeatureOff(mm, MMF_BUS_MASTER)) BuildRequestList(mm);
      request->ulCount = mm->memoryEntryCount;
      request->pFirst = mm->memoryEntryCount ? &mm->memoryEntries[0] : nullptr;
      return 0;
    case MMMEM_ACCEPT:
      if (request->ulCount > mm->memoryEntryCount) return ERROR_INVALID_PARAMETER;
      // The library walks its own list: the granted addresses are in its entries.
      for (ULONG i = 0; i < request->ulCount; ++i) TakeGrant(mm, mm->memoryEntries[i]);
      return 0;
    case MMMEM_NOP:
      return 0;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

void vMMSetupAfterAllocation(PVOID, PVOID context) {
  MM_CONTEXT* mm = LibraryContextOf(context);
  if (!mm || FeatureOff(mm, MMF_BUS_MASTER)) return;
  vMMPlaceTransferMemory(mm);
  if (!FeatureOff(mm, MMF_CAPTURE)) vMMVipSetupAudioCopy(mm);
  if (!FeatureOff(mm, MMF_KERNEL_VPE)) vMMInitCaptureCopy(mm);
}

}  // extern "C"

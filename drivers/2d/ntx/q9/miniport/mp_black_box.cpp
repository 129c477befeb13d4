// The adapter's diagnostic snapshot: the record itself, the crash-data callback of the thread-stuck
// stop, the snapshot an engine recovery keeps for the display driver, the client record the memory
// manager deposits for it, and the display watchdog value set at start.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "mp_diagnostics.h"
#include "mp_hardware_info.h"
#include "mp_registers.h"
#include "mp_sync.h"
#include "win/mm.h"
#include "win/rtl.h"

namespace {

// Registers the record captures.
constexpr ULONG kPllIndex = 2, kPllData = 3, kGenCntl = 20, kStatus = 23, kMemStatus = 84;
constexpr ULONG kRingRead = 452, kRingWrite = 453, kFileIndex = 463, kFileLimit = 464;
constexpr ULONG kDebug = 500, kFileAddress = 508, kFileData = 509, kFileWindow = 510;
constexpr ULONG kEngineStatus = 912, kClient0 = 1400, kClient1 = 1401, kClient2 = 1402, kClient4 = 1404;

constexpr ULONG kCap0NoAgp = 0x100;
constexpr ULONG kCap3PllReadQuirk = 0x800000;
constexpr ULONG kBoxAgpStatus = 4, kBoxAgpCommand = 8;

ULONG Reg(PHW_DEVICE_EXTENSION ext, ULONG index) { return ulMPReadRegister(ext, index); }

ULONG BoxChipConfig(PHW_DEVICE_EXTENSION ext, ULONG offset) {
  ULONG v = 0;
  VideoPortGetBusData(ext, PCIConfiguration, ext->ulPciSlot, &v, offset, sizeof v);
  return v;
}

ULONG BoxBridgeConfig(PHW_DEVICE_EXTENSION ext, ULONG offset) {
  ULONG v = 0;
  if (ext->ucHostBridgeAgpCap) ulMPGetBusData(0, ext->ulHostBridgeSlot, &v, ext->ucHostBridgeAgpCap + offset, sizeof v);
  return v;
}

// PLL n: its index in bits 0-5 of register 2 (bits 6 and 7 clear, so nothing is written), register 2
// restored afterwards.
ULONG ReadPll(PHW_DEVICE_EXTENSION ext, ULONG n) {
  const ULONG saved = Reg(ext, kPllIndex);
  vMPWriteRegister(ext, kPllIndex, (saved & ~0xFFu) | (n & 0x3F));
  if (ext->aulCaps[3] & kCap3PllReadQuirk) {
    Reg(ext, kPllData);
    Reg(ext, kGenCntl);
  }
  const ULONG v = Reg(ext, kPllData);
  vMPWriteRegister(ext, kPllIndex, saved);
  return v;
}

// A debug value: its number in bits 16-20 of register 500, the value in the low 16 bits.
ULONG Debug(PHW_DEVICE_EXTENSION ext, ULONG n) {
  vMPWriteRegister(ext, kDebug, (Reg(ext, kDebug) & ~0x1F0000u) | ((n & 0x1F) << 16));
  return Reg(ext, kDebug) & 0xFFFF;
}

// The last 256 entries of the chip's indexed register file, newest last: the window the file is in by
// capability dword 0, walked backwards from the current entry and wrapping inside the window.
void FillRegisterFile(PHW_DEVICE_EXTENSION ext, MP_BLACK_BOX* r) {
  const ULONG index = Reg(ext, kFileIndex), window = Reg(ext, kFileWindow);
  const bool low = Reg(ext, kFileLimit) < 0x30000000;
  r->ulRegister510 = window;
  r->ulRegister463 = index;
  const ULONG caps = ext->aulCaps[0];
  ULONG start = index, base = index, length = index;
  if (caps & 0x30000) {
    start = index ? (window >> 16) & 0xFF : window & 0xFF;
    base = low ? 0 : start & ~0x80u;
    length = low ? 255 : 127;
  } else if (caps & 0x40000) {
    start = (index ? window >> 18 : window) & 0x1FF;
    base = low ? 0 : start & 0xFF7F;
    length = low ? 384 : 128;
  } else if (caps & 0x80000) {
    start = (index ? window >> 20 : window) & 0x3FF;
    base = low ? 0 : start & 0xFEFF;
    length = low ? 768 : 256;
  }
  for (ULONG k = 0; k < MP_BLACK_BOX_HISTORY; ++k) {
    vMPWriteRegister(ext, kFileAddress, start * 4);
    r->aulRegisterFile[MP_BLACK_BOX_HISTORY - 1 - k] = Reg(ext, kFileData);
    start = (start == 0 || start - 1 < base) ? base + length : start - 1;
  }
}

// The 256 ring dwords before the read position, newest first. The position is taken modulo the ring
// size; without a ring address or size the history stays zero.
void FillRingHistory(PHW_DEVICE_EXTENSION ext, MP_BLACK_BOX* r) {
  r->ulRingRead = Reg(ext, kRingRead);
  r->ulRegister453 = Reg(ext, kRingWrite);
  const MP_SHARED_ADAPTER* shared = ext->pShared;
  if (!shared) return;
  r->ulRingDwords = shared->ulRingSizeDwords;
  const auto* ring = static_cast<const ULONG*>(shared->Driver.pvRing);
  const ULONG size = shared->ulRingSizeDwords;
  if (!ring || !size) return;
  const ULONG read = r->ulRingRead % size;
  for (ULONG i = 0; i < MP_BLACK_BOX_HISTORY; ++i) {
    const ULONG back = i % size;
    r->aulRingHistory[i] = ring[back <= read ? read - back : read + size - back];
  }
}

// The sync block as its 32-bit users see it: fields in their order, pointers as their low dwords.
void CopySyncBlock(UCHAR (&out)[MP_BLACK_BOX_SYNC_BYTES]) {
  const MP_SYNC_BLOCK* b = pMPSyncBlock();
  std::memset(out, 0, sizeof out);
  if (!b) return;
  auto put = [&](ULONG at, ULONG v) { std::memcpy(out + at, &v, sizeof v); };
  auto low = [](const void* p) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(p)); };
  put(0, static_cast<ULONG>(b->lLockCount));
  put(4, static_cast<ULONG>(b->ulOwner));
  put(8, static_cast<ULONG>(b->lRecursion));
  put(12, low(b->pvHandOffEvent));
  put(16, static_cast<ULONG>(b->lHeavyDepth));
  put(20, static_cast<ULONG>(b->lLightCountdown));
  put(24, low(b->pvSleepEvent));
  put(28, b->ulZero28);
  std::memcpy(out + 32, &b->ullActivity, sizeof b->ullActivity);
  std::memcpy(out + 40, b->aucZero40, sizeof b->aucZero40);
  put(56, b->ulDriverLightWord);
  put(60, b->ulThree);
  put(64, b->ulZero64);
  put(68, low(reinterpret_cast<const void*>(b->pfnSet)));
  put(72, low(reinterpret_cast<const void*>(b->pfnWait)));
  put(76, b->ulZero76);
}

// The module's client record is named by a pointer in its deposit: it is written and read only while
// every page of its 288 bytes is resident memory (a record freed since, or a wrong pointer, would
// fault the bug-check path).
bool ClientRecordResident(PVOID record) { return bMPRangeResident(record, MP_BLACK_BOX_CLIENT_BYTES); }

// The deposited client record, when the chip still holds the values it was deposited with.
void FoldClientRecord(PHW_DEVICE_EXTENSION ext, MP_BLACK_BOX* r) {
  const auto* header = static_cast<const MP_CLIENT_HEADER*>(ext->pvClientBlock);
  if (!header || ext->ulClientBlockLength < MP_CLIENT_HEADER_SIZE || !ClientRecordResident(header->pvClientRecord))
    return;
  if (header->ulRegister1400 != r->ulRegister1400 || header->ulRegister1401 != Reg(ext, kClient1)) return;
  std::memcpy(r->aucClient, header->pvClientRecord, MP_BLACK_BOX_CLIENT_BYTES);
  const ULONG size = MP_BLACK_BOX_CLIENT_BYTES;
  std::memcpy(r->aucClient, &size, sizeof size);
  CopySyncBlock(r->aucSyncBlock);
}


// The diagnostic blocks the adapters hold, so that a reset of the driver's state frees them without
// going through extensions that may be gone by then.
std::mutex g_blocks_mu;
std::set<PVOID> g_blocks;

PVOID AllocDiagnosticBlock(PHW_DEVICE_EXTENSION ext, ULONG kind, ULONG bytes) {
  PVOID block = pMPAllocPool(ext, kind, bytes);
  if (block) {
    std::lock_guard lk(g_blocks_mu);
    g_blocks.insert(block);
  }
  return block;
}

void FreeDiagnosticBlock(PHW_DEVICE_EXTENSION ext, PVOID block) {
  if (!block) return;
  {
    std::lock_guard lk(g_blocks_mu);
    if (!g_blocks.erase(block)) return;  // freed by a reset already
  }
  vMPFreePool(ext, block);
}

ULONG SnapshotBytes(PHW_DEVICE_EXTENSION ext) { return std::max<ULONG>(ext->ulPageSize, MP_BLACK_BOX_SIZE); }

}  // namespace

extern "C" {

void vMPFreeDiagnostics(PHW_DEVICE_EXTENSION ext) {
  FreeDiagnosticBlock(ext, ext->pvBlackBox);
  FreeDiagnosticBlock(ext, ext->pvClientBlock);
  ext->pvBlackBox = nullptr;
  ext->pvClientBlock = nullptr;
  ext->ulClientBlockLength = 0;
}

void vMPResetDiagnostics() {
  std::lock_guard lk(g_blocks_mu);
  for (PVOID block : g_blocks) ExFreePool(block);
  g_blocks.clear();
}

MP_PLL_CLOCKS MPClocksFromPlls(ULONG ref, ULONG p10, ULONG p13, ULONG p18) {
  const ULONG refDivider = p10 & 0xFF, engineFeedback = (p10 >> 8) & 0xFF, memoryFeedback = (p10 >> 16) & 0xFF;
  auto clock = [&](ULONG feedback, ULONG post) -> USHORT {
    const ULONG divisor = refDivider * post;
    if (!divisor) return 0xFFFF;
    return static_cast<USHORT>(ref * feedback * 2 / divisor);
  };
  // Post-divider codes 1-4 divide by 1, 2, 4, 8; code 0 runs from the 66 MHz bypass.
  auto byCode = [&](ULONG feedback, ULONG code) -> USHORT {
    if (code == 0) return 6600;
    if (code <= 4) return clock(feedback, 1u << (code - 1));
    return 0xFFFF;
  };
  MP_PLL_CLOCKS c{};
  const ULONG engineCode = p18 & 7, memoryCode = p13 & 7;
  if (engineCode == 7)
    c.usEngine = byCode(memoryFeedback, memoryCode);
  else
    c.usEngine = byCode(engineFeedback, engineCode);
  c.usMemory = memoryCode == 0 ? 6600 : clock(memoryFeedback, 1u << (memoryCode - 1));
  return c;
}

void vMPFillBlackBox(PHW_DEVICE_EXTENSION ext, MP_BLACK_BOX* r) {
  std::memset(r, 0, sizeof *r);
  r->ulMagic0 = MP_BLACK_BOX_MAGIC0;
  r->ulMagic1 = MP_BLACK_BOX_MAGIC1;
  r->ulSize = MP_BLACK_BOX_SIZE;
  r->ulVersion = MP_BLACK_BOX_VERSION;
  r->ulOsVersion = g_MPDriver.ulOsVersion;
  r->ullSystemMemory = g_MPDriver.ullSystemMemorySize;
  r->usHostBridgeDeviceId = ext->usHostBridgeDeviceId;
  r->usHostBridgeVendorId = ext->usHostBridgeVendorId;
  const bool agp = !(ext->aulCaps[0] & kCap0NoAgp);
  if (agp) {
    r->ulHostBridgeAgpStatus = BoxBridgeConfig(ext, kBoxAgpStatus);
    r->ulHostBridgeAgpCommand = BoxBridgeConfig(ext, kBoxAgpCommand);
    r->ucAgpMajor = ext->ucAgpMajor;
    r->ucAgpRate = ext->ucAgpRate;
    r->ullAgpUsableLength = ext->ullAgpUsableLength;
  }
  r->ulBuild = MP_BLACK_BOX_BUILD;
  std::memcpy(r->aulCaps, ext->aulCaps, sizeof r->aulCaps);
  r->ulStatusFlags = ext->ulStatusFlags;
  r->ulTestedBusCaps = ext->ulTestedBusCaps;
  r->ulRequestedBusCaps = ext->ulRequestedBusCaps;
  r->aulFeatureDisable[0] = ext->FeatureFlags.ulDisable0;
  r->aulFeatureDisable[1] = ext->FeatureFlags.ulDisable1;
  r->aulFeatureDisable[2] = ext->FeatureFlags.ulDisable2;
  r->aulFeatureDisable[3] = ext->FeatureFlags.ulDisable3;
  r->usDeviceId = ext->usDeviceId;
  r->ulLibraryDword = ext->ucLibraryByte | (static_cast<ULONG>(ext->usSubsystemVendorId) << 16);
  r->usSubsystemVendorId = ext->usSubsystemVendorId;
  r->usSubsystemId = ext->usSubsystemId;

  const MP_PLL_CLOCKS clocks =
      MPClocksFromPlls(ext->ulAsicValue20, ReadPll(ext, 10), ReadPll(ext, 13), ReadPll(ext, 18));
  r->usPllMemoryClock = clocks.usMemory;
  r->usPllEngineClock = clocks.usEngine;
  r->usRomEngineClock = ext->usEngineClock;
  r->usRomMemoryClock = ext->usMemoryClock;
  r->ulMemorySize = ext->ulMemorySize;
  if (agp) {
    r->ulAgpStatus = BoxChipConfig(ext, MP_CHIP_AGP_CAPABILITY + kBoxAgpStatus);
    r->ulAgpCommand = BoxChipConfig(ext, MP_CHIP_AGP_CAPABILITY + kBoxAgpCommand);
  }
  r->ulRomRevision = ulMPGetRomRevision(ext);
  CHAR id[MP_BLACK_BOX_ROM_ID_BYTES + 1] = {};
  vMPGetRomIdStringAnsi(ext, id, sizeof id);
  std::memcpy(r->acRomId, id, MP_BLACK_BOX_ROM_ID_BYTES);

  r->ulEngineStatus = Reg(ext, kEngineStatus);
  r->ulRegister23 = Reg(ext, kStatus);
  r->ulRegister84 = Reg(ext, kMemStatus);
  FillRegisterFile(ext, r);
  FillRingHistory(ext, r);
  r->aulDebug[0] = Debug(ext, 23) | (Debug(ext, 19) << 16);
  r->aulDebug[1] = Debug(ext, 25) | (Debug(ext, 24) << 16);
  r->aulDebug[2] = Debug(ext, 27) | (Debug(ext, 26) << 16);
  r->ulRegister1402 = Reg(ext, kClient2);
  r->ulRegister1400 = Reg(ext, kClient0);
  r->ulRegister1404 = Reg(ext, kClient4);
  FoldClientRecord(ext, r);
}

// The crash data of a thread-stuck stop holds the record. Nothing else happens during a stop: the dump
// file is written on the recovery path only.
void vMPBugcheckCallback(PVOID extension, ULONG, PUCHAR buffer, ULONG length) {
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(extension);
  if (!ext || !buffer || length < MP_BLACK_BOX_SIZE) return;
  MP_BLACK_BOX record;
  vMPFillBlackBox(ext, &record);
  std::memcpy(buffer, &record, sizeof record);
}

void vMPTakeRecoverySnapshot(PHW_DEVICE_EXTENSION ext, const void* client, ULONG clientLength) {
  if (ext->pvBlackBox) return;
  const ULONG bytes = SnapshotBytes(ext);
  auto* block = static_cast<PUCHAR>(AllocDiagnosticBlock(ext, MP_POOL_PAGED, bytes));
  if (!block) return;
  std::memset(block, 0, bytes);
  vMPBugcheckCallback(ext, MP_BUGCHECK_THREAD_STUCK, block, bytes);
  auto* record = reinterpret_cast<MP_BLACK_BOX*>(block);
  if (client && clientLength) {
    std::memcpy(record->aucClient, client, std::min(clientLength, MP_BLACK_BOX_CLIENT_BYTES));
    const ULONG size = MP_BLACK_BOX_CLIENT_BYTES;
    std::memcpy(record->aucClient, &size, sizeof size);
  }
  ext->pvBlackBox = block;
  vMPWriteDumpFile(ext, record);
}

ULONG ulMPIoctlStoreClientBlock(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength == 0) return MP_BAD_PARAMETER;
  // A header naming a record that is not resident memory is refused, the kept deposit unchanged.
  if (vrp->InputBufferLength >= MP_CLIENT_HEADER_SIZE) {
    MP_CLIENT_HEADER given;
    std::memcpy(&given, vrp->InputBuffer, sizeof given);
    if (given.pvClientRecord && !ClientRecordResident(given.pvClientRecord)) return MP_BAD_PARAMETER;
  }
  const ULONG page = std::max<ULONG>(ext->ulPageSize, MP_CLIENT_HEADER_SIZE);
  if (!ext->pvClientBlock) {
    ext->pvClientBlock = AllocDiagnosticBlock(ext, MP_POOL_NONPAGED, page);
    if (!ext->pvClientBlock) return MP_BUFFER_TOO_SMALL;
  }
  const ULONG n = std::min(vrp->InputBufferLength, page);
  std::memset(ext->pvClientBlock, 0, page);
  std::memcpy(ext->pvClientBlock, vrp->InputBuffer, n);
  ext->ulClientBlockLength = n;
  // The module's record learns its size; a header too short to hold the pointer names no record.
  if (n >= MP_CLIENT_HEADER_SIZE) {
    const auto* header = static_cast<const MP_CLIENT_HEADER*>(ext->pvClientBlock);
    if (header->pvClientRecord) {
      const ULONG size = MP_BLACK_BOX_CLIENT_BYTES;
      std::memcpy(header->pvClientRecord, &size, sizeof size);
    }
  }
  return MP_OK;
}

ULONG ulMPIoctlFetchBlackBox(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!ext->pvBlackBox || !vrp->OutputBuffer || vrp->OutputBufferLength == 0) return MP_BAD_PARAMETER;
  auto* record = static_cast<MP_BLACK_BOX*>(ext->pvBlackBox);
  record->ulEngineStatusAtFetch = Reg(ext, kEngineStatus);
  const ULONG n = std::min(vrp->OutputBufferLength, SnapshotBytes(ext));
  std::memcpy(vrp->OutputBuffer, record, n);
  vrp->StatusBlock->Information = n;
  vMPFreeDiagnostics(ext);
  return MP_OK;
}

void vMPSetWatchdogRecovery(PHW_DEVICE_EXTENSION) {
  if (g_MPDriver.ulOsVersion != MP_OS_XP_SP1) return;
  ULONG kinds = 0;
  for (const MP_ADAPTER_ENTRY& row : g_MPDriver.aAdapters) {
    if (row.lBus < 0 || !row.pExtension) continue;
    const ULONG caps = row.pExtension->aulCaps[4];
    if (caps & MP_CAP4_FAMILY_A) kinds |= 1;
    else if (caps & MP_CAP4_FAMILY_B) kinds |= 2;
    else if (caps & MP_CAP4_FAMILY_C) kinds |= 4;
  }
  // Recovery stays on while every adapter is of one kind.
  const bool mixed = kinds == 3 || kinds == 5 || kinds == 6 || kinds == 7;
  ULONG value = mixed ? 0 : 1;
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Watchdog\\Display",
                        u"EaRecovery", REG_DWORD, &value, sizeof value);
}

}  // extern "C"

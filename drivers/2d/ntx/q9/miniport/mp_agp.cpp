// Bus and AGP set-up: the AGP services, the rate of the chip and the host bridge, the aperture's
// reservation and release, the bus-capability negotiation, fast writes, the host bridge's AGP enable,
// the apertures of initialize (library ranges, on-chip GART table, host path) and the bus flag word.
#include <algorithm>
#include <cstring>

#include "inc/cail.h"
#include "mp_core.h"
#include "mp_gart.h"
#include "mp_registers.h"

namespace {

// Brings an adapter from the AGP service query to programmed apertures, with most steps
// communicating through ulStatusFlags. The query sets the AGP-available bit, and a failed rate or
// aperture set-up clears it, which turns later AGP steps into no-ops. The rate must be chosen
// before capabilities are adjusted, because write support depends on it; requested bus
// capabilities then narrow those status bits. Aperture set-up reserves chip address ranges, makes
// the on-chip GART table and writes the registers, using the AGP aperture reserved earlier if
// there is one. Most steps return MP_OK even when AGP is lost, so callers must check the flags.
constexpr ULONG kMB = 0x100000;
constexpr ULONG kFbLocationRegister = 82;  // memory controller: frame-buffer top (high half), base (low)
constexpr ULONG kFbLocationUnit = 0x10000;
// Status and command are offsets from the start of an AGP capability. The chip's capability is at
// 0x58, so its command register is at 0x60; the bridge's start comes from the extension.
constexpr ULONG kAgpStatus = 4;
constexpr ULONG kAgpCommand = 8;
constexpr ULONG kAgpEnable = 0x100;
constexpr ULONG kAgpSideband = 0x200;
constexpr ULONG kAgpFastWrite = 0x10;
constexpr ULONG kAgp3Mode = 0x8;
constexpr ULONG kChipAgpCap = 0x58;
constexpr ULONG kCommitMultiplierKey = 10;
constexpr ULONG kAgpSizeKey = 3;
constexpr ULONG kDisableAgpPm4Key = 39;
constexpr ULONG kWriteBackKeys[] = {30, 31, 32, 33, 34, 35};

ULONG ChipConfig(PHW_DEVICE_EXTENSION ext, ULONG offset) {
  // Starting from zero makes a read that transfers nothing yield zero.
  ULONG v = 0;
  VideoPortGetBusData(ext, PCIConfiguration, ext->ulPciSlot, &v, offset, sizeof v);
  return v;
}
void SetChipConfig(PHW_DEVICE_EXTENSION ext, ULONG offset, ULONG value) {
  VideoPortSetBusData(ext, PCIConfiguration, ext->ulPciSlot, &value, offset, sizeof value);
}
// Zero means no AGP capability was recorded. The bridge accessors add their offset to this value,
// so without this check they would address the standard configuration header.
bool HasBridgeCap(PHW_DEVICE_EXTENSION ext) { return ext->ucHostBridgeAgpCap != 0; }
ULONG BridgeConfig(PHW_DEVICE_EXTENSION ext, ULONG offset) {
  ULONG v = 0;
  ulMPGetBusData(0, ext->ulHostBridgeSlot, &v, ext->ucHostBridgeAgpCap + offset, sizeof v);
  return v;
}
void SetBridgeConfig(PHW_DEVICE_EXTENSION ext, ULONG offset, ULONG value) {
  ulMPSetBusData(0, ext->ulHostBridgeSlot, &value, ext->ucHostBridgeAgpCap + offset, sizeof value);
}
ULONG ChipCommand(PHW_DEVICE_EXTENSION ext) { return ChipConfig(ext, kChipAgpCap + kAgpCommand); }
void SetChipCommand(PHW_DEVICE_EXTENSION ext, ULONG v) { SetChipConfig(ext, kChipAgpCap + kAgpCommand, v); }
ULONG BridgeCommand(PHW_DEVICE_EXTENSION ext) { return BridgeConfig(ext, kAgpCommand); }
void SetBridgeCommand(PHW_DEVICE_EXTENSION ext, ULONG v) { SetBridgeConfig(ext, kAgpCommand, v); }

const VIDEO_PORT_AGP_INTERFACE& Agp() { return g_MPDriver.AgpServices; }

// Zero is not counted as a power of two.
bool IsPowerOfTwo(ULONGLONG v) { return v && !(v & (v - 1)); }

void WriteRegistryDword(PHW_DEVICE_EXTENSION ext, PCWSTR name, ULONG value) {
  VideoPortSetRegistryParameters(ext, const_cast<PWSTR>(name), &value, sizeof value);
}

// Undoes an aperture attempt in reverse order of what it did: only the pages it committed are freed.
void UndoAttempt(PHW_DEVICE_EXTENSION ext, ULONG virtualPages, ULONG physicalPages) {
  const auto& agp = Agp();
  if (ext->pvAgpVirtualContext) {
    // Committed pages are freed before their reservation is released, and the virtual side goes
    // before the physical side it maps.
    if (virtualPages) agp.AgpFreeVirtual(agp.Context, ext->pvAgpVirtualContext, virtualPages, 0);
    agp.AgpReleaseVirtual(agp.Context, ext->pvAgpVirtualContext);
  }
  if (ext->pvAgpPhysicalContext) {
    if (physicalPages) agp.AgpFreePhysical(agp.Context, ext->pvAgpPhysicalContext, physicalPages, 0);
    agp.AgpReleasePhysical(agp.Context, ext->pvAgpPhysicalContext);
  }
  // Cleared so that the next, smaller attempt does not mistake old contexts for its own.
  ext->pvAgpVirtualContext = ext->pvAgpPhysicalContext = nullptr;
}

}  // namespace

extern "C" {

// The service query is made once for the whole driver, so only the adapter that made it carries
// the available bit. The other function of a pair reaches AGP through its partner here.
PHW_DEVICE_EXTENSION pMPAgpOwner(PHW_DEVICE_EXTENSION ext) {
  if (ext->ulStatusFlags & MP_STATUS_AGP_AVAILABLE) return ext;
  PHW_DEVICE_EXTENSION partner = ext->pPartner;
  if (partner && (partner->ulStatusFlags & MP_STATUS_AGP_AVAILABLE)) return partner;
  return nullptr;
}

ULONG ulMPQueryAgpServices(PHW_DEVICE_EXTENSION ext) {
  VIDEO_PORT_AGP_INTERFACE& agp = g_MPDriver.AgpServices;
  // A nonzero size or version means the query was already made, whether or not it succeeded.
  if (!(ext->aulCaps[0] & MP_CAP0_AGP_QUERY) || agp.Size || agp.Version) return MP_OK;
  bool ok = false;
  if (g_MPDriver.ulOsVersion >= MP_OS_XP) {
    agp = {};
    agp.Size = VIDEO_PORT_AGP_INTERFACE_SIZE_2;
    agp.Version = VIDEO_PORT_AGP_INTERFACE_VERSION_2;
    ok = VideoPortQueryServices(ext, VideoPortServicesAGP, reinterpret_cast<PINTERFACE>(&agp)) == NO_ERROR;
  }
  if (!ok) {
    // Wiped again, since the failed version 2 request may have left fields behind.
    agp = {};
    agp.Size = VIDEO_PORT_AGP_INTERFACE_SIZE_1;
    agp.Version = VIDEO_PORT_AGP_INTERFACE_VERSION_1;
    ok = VideoPortQueryServices(ext, VideoPortServicesAGP, reinterpret_cast<PINTERFACE>(&agp)) == NO_ERROR;
  }
  // Asked for in every case: a failed query keeps its size and version, so no other adapter asks again.
  if (!agp.Size && !agp.Version) agp.Version = VIDEO_PORT_AGP_INTERFACE_VERSION_1;
  // Only the adapter that asked gets the bit; one that returned early above does not.
  if (ok) ext->ulStatusFlags |= MP_STATUS_AGP_AVAILABLE;
  return MP_OK;
}

// TRUE when the chip's AGP command runs at `rate` (its rate bits, times 4 in AGP 3.0 mode); the rate in
// use becomes that rate. The rate checked is the one the services just took: a lower rate than the level
// asked for never equals the level.
BOOL bMPCheckAgpRate(PHW_DEVICE_EXTENSION ext, ULONG rate) {
  const ULONG status = ChipConfig(ext, kChipAgpCap + kAgpStatus);
  ULONG running = ChipCommand(ext) & 7;
  // In AGP 3.0 mode the rate bits count in steps of four: a command value of 2 means 8x, while in
  // the older mode it means 2x.
  if (status & kAgp3Mode) running *= 4;
  if (running != rate) return FALSE;
  ext->ucAgpRate = static_cast<UCHAR>(rate);
  return TRUE;
}

// Programs the rate directly in both command registers. It returns FALSE without a bridge
// capability or a common rate; in the latter case both ends are left disabled and the recorded
// rate is zero.
BOOL bMPWriteAgpRate(PHW_DEVICE_EXTENSION ext) {
  if (!HasBridgeCap(ext)) return FALSE;
  // AGP is switched off at both ends before the rate changes, the chip first because it issues the
  // requests.
  SetChipCommand(ext, ChipCommand(ext) & ~kAgpEnable);
  SetBridgeCommand(ext, BridgeCommand(ext) & ~kAgpEnable);
  const ULONG bridgeStatus = BridgeConfig(ext, kAgpStatus);
  const ULONG chipStatus = ChipConfig(ext, kChipAgpCap + kAgpStatus);
  // The top byte is the request queue depth. Taking the smaller keeps the chip from queuing more
  // than the bridge accepts: 0x1F and 0x0F give 0x0F.
  const ULONG depth = std::min(bridgeStatus & 0xFF000000u, chipStatus & 0xFF000000u);
  const ULONG level = ext->aulFindOptionsA[MP_OPT_AGP_LEVEL];
  ULONG rates;
  if (bridgeStatus & kAgp3Mode) {
    // Level 8 becomes 8 / 4 = 2; if both ends report bit 2, the rate bits are 2 and the recorded
    // rate is 8. Levels 1 to 3 divide to zero and find no rate.
    rates = (level / 4) & chipStatus & bridgeStatus & 7;
    ext->ucAgpRate = static_cast<UCHAR>(rates * 4);
  } else {
    rates = level & chipStatus & bridgeStatus & 7;
    ext->ucAgpRate = static_cast<UCHAR>(rates);
  }
  if (!rates) return FALSE;
  SetChipCommand(ext, (ChipCommand(ext) & ~7u) | rates | depth | kAgpSideband);
  SetBridgeCommand(ext, (BridgeCommand(ext) & ~7u) | rates | kAgpSideband);
  // Enabled in the opposite order from switching off: the bridge must be ready before the chip may
  // send requests.
  SetBridgeCommand(ext, BridgeCommand(ext) | kAgpEnable);
  SetChipCommand(ext, ChipCommand(ext) | kAgpEnable);
  return TRUE;
}

// Settles ucAgpRate. A level that is valid for the chip's mode is programmed; any other level,
// zero included, leaves the hardware alone and records the rate already in the command register.
ULONG ulMPSelectAgpRate(PHW_DEVICE_EXTENSION ext) {
  if (!(ext->ulStatusFlags & MP_STATUS_AGP_AVAILABLE)) return MP_OK;
  const ULONG status = ChipConfig(ext, kChipAgpCap + kAgpStatus);
  const ULONG command = ChipCommand(ext);
  const ULONG level = ext->aulFindOptionsA[MP_OPT_AGP_LEVEL];
  const bool agp3 = status & kAgp3Mode;
  const bool programmed = agp3 ? (level == 4 || level == 8) : (level == 1 || level == 2 || level == 4);
  if (!programmed) {
    ext->ucAgpRate = static_cast<UCHAR>(agp3 ? (command & 7) * 4 : (command & 7));
    return MP_OK;
  }
  const auto& agp = Agp();
  // The set-rate entry belongs to the version 2 interface, so version, size and pointer are all
  // checked before it is called.
  if (g_MPDriver.ulOsVersion >= MP_OS_XP && agp.Version >= VIDEO_PORT_AGP_INTERFACE_VERSION_2 &&
      agp.Size >= VIDEO_PORT_AGP_INTERFACE_SIZE_2 && agp.AgpSetRate) {
    // Each rate from the level down until the bus takes one: a rate the bridge or the chip lacks is refused,
    // and the one taken is confirmed against the chip's command (not against the level, which a lower rate
    // never equals).
    for (ULONG r = level; r; r /= 2)
      if (agp.AgpSetRate(agp.Context, r) == 1 && bMPCheckAgpRate(ext, r)) return MP_OK;
  }
  // Reached when the services cannot set a rate or none was confirmed. If direct programming fails
  // too, AGP is given up for this adapter.
  if (!bMPWriteAgpRate(ext)) ext->ulStatusFlags &= ~MP_STATUS_AGP_AVAILABLE;
  return MP_OK;
}

// The aperture size to ask for first (before the power-of-two rounding).
ULONGLONG ullMPAgpApertureRequest(PHW_DEVICE_EXTENSION ext) {
  const ULONG agpSize = ulMPReadOptionDword(ext, kAgpSizeKey);
  ULONGLONG size;
  // A nonzero option is a size in megabytes and skips the memory-based sizing and its limits; only
  // the power-of-two rounding below still applies.
  if (agpSize) {
    size = static_cast<ULONGLONG>(agpSize) * kMB;
  } else {
    const ULONGLONG memory = g_MPDriver.ullSystemMemorySize;
    // Up to 128 MB of memory gives half, more gives a quarter: 128 MB and 256 MB both yield 64 MB.
    size = memory <= 0x8000000 ? memory / 2 : memory / 4;
    const ULONGLONG limit = Agp().AgpAllocationLimit;
    if (ext->FeatureFlags.ulDisable3 & MPF3_DISABLE_AGP_SIZE_OVERRIDE) {
      // With the override disabled, the allocation limit is a ceiling; otherwise it is a floor
      // that can raise the size.
      size = std::min(size, limit);
    } else {
      size = std::max(size, limit);
      // The top four bits hold the exponent of a cap in megabytes: 5 caps the size at 32 MB. Zero
      // means no cap, and the 4 MB minimum is then not applied either.
      const ULONG n = ext->FeatureFlags.ulCapabilitiesEx >> 28;
      if (n) {
        const ULONGLONG cap = (1ull << n) * kMB;
        if (size > cap) size = cap;
        else if (size < 4 * kMB) size = 4 * kMB;
      }
    }
    // Rounds up to a multiple of 4 MB: 33 MB becomes 36 MB, which the step below turns into 64 MB.
    size = (size + 4 * kMB - 1) / (4 * kMB) * (4 * kMB);
  }
  if (!IsPowerOfTwo(size)) {
    // Starts at 8 MB, so an option of 3 gives 8 MB, and so does a size of zero.
    ULONGLONG p = 8 * kMB;
    while (p < size) p *= 2;
    size = p;
  }
  return size;
}

// Tries to reserve, commit and map an aperture, halving the size after each failed attempt. On
// success the extension describes the usable part; when even the smallest try fails, the available
// bit is cleared. The result is MP_OK both ways.
ULONG ulMPReserveAgpAperture(PHW_DEVICE_EXTENSION ext) {
  ext->ulAgpCommittedPages = 0;
  ext->pvAgpPhysicalContext = ext->pvAgpVirtualContext = nullptr;
  if (!(ext->ulStatusFlags & MP_STATUS_AGP_AVAILABLE)) return MP_OK;
  const auto& agp = Agp();
  const ULONG page = ulMPGetPageSize();
  ULONGLONG size = ullMPAgpApertureRequest(ext);
  const VIDEO_PORT_CACHE_TYPE caching =
      (ext->FeatureFlags.ulDisable3 & MPF3_DISABLE_USWC_AGP) ? VpNonCached : VpWriteCombined;
  const ULONG multiplier = ulMPReadOptionDword(ext, kCommitMultiplierKey);
  for (;;) {
    // The services take a 32-bit page count, so it is capped here and the size recomputed from it
    // to stay a whole number of pages.
    const ULONG pages = static_cast<ULONG>(std::min<ULONGLONG>(size / page, 0xFFFFFFFF));
    size = static_cast<ULONGLONG>(pages) * page;
    ULONG n = 0, physicalCommitted = 0, virtualCommitted = 0;
    bool ok = false;
    ULONGLONG usableBase = 0, usable = 0, skip = 0;
    PVOID virt = nullptr;
    // Runs once; each break leads to the undo step, which relies on the two committed counts to
    // know what was done.
    do {
      if (!pages) break;
      const PHYSICAL_ADDRESS pa = agp.AgpReservePhysical(agp.Context, pages, caching, &ext->pvAgpPhysicalContext);
      const ULONGLONG base = static_cast<ULONGLONG>(pa.QuadPart);
      if (!base || !ext->pvAgpPhysicalContext) break;
      // The library's range record and the chip base use 32-bit addresses, so an aperture starting
      // above 4 GB cannot be used.
      if (base > 0xFFFFFFFFull) break;
      // Adapters with this capability need a base that is a multiple of the aperture size.
      if ((ext->aulCaps[2] & 0x1) && base % size) break;
      // The usable part starts on a 4 MB boundary: a base of 0xE0100000 moves up to 0xE0400000,
      // skipping 0x300000 bytes.
      usableBase = (base + 4 * kMB - 1) & ~static_cast<ULONGLONG>(4 * kMB - 1);
      skip = usableBase - base;
      if (size <= skip) break;
      // With whole pages skipped, the single page committed lies before the usable part, so the
      // recorded count is zero. Otherwise the option sets how many pages are committed, up to the
      // full size; a count of zero ends the attempt.
      if (skip >= page) {
        n = 1;
        ext->ulAgpCommittedPages = 0;
      } else {
        n = std::min(multiplier, pages);
        ext->ulAgpCommittedPages = n;
      }
      if (!n || !agp.AgpCommitPhysical(agp.Context, ext->pvAgpPhysicalContext, n, 0)) break;
      // Set only after the commit succeeded, so the undo step never frees pages that were not
      // committed.
      physicalCommitted = n;
      virt = agp.AgpReserveVirtual(agp.Context, nullptr, ext->pvAgpPhysicalContext, &ext->pvAgpVirtualContext);
      if (!virt || !ext->pvAgpVirtualContext) break;
      if (!agp.AgpCommitVirtual(agp.Context, ext->pvAgpVirtualContext, n, 0)) break;
      virtualCommitted = n;
      // What remains is rounded down to 4 MB: 64 MB less a 3 MB skip leaves 61 MB, of which 60 MB
      // are usable.
      usable = (size - skip) & ~static_cast<ULONGLONG>(4 * kMB - 1);
      ok = usable != 0;
    } while (false);
    if (ok) {
      ext->ullAgpApertureBase = usableBase;
      ext->ulAgpBaseOffset = 0;
      ext->ulAgpSkipPages = static_cast<ULONG>(skip / page);
      CAIL_FB_RANGE range{0, static_cast<ULONG>(usableBase), static_cast<ULONG>(usable), 4 * kMB};
      ulCAILReserveFbRange(ext->pCailContext, &range, 2);
      ext->ullAgpUsableLength = usable;
      vMPSetupHostBridgeGart(ext);
      // Moved by the same skip as the base, so this pointer and ullAgpApertureBase refer to the
      // same byte.
      ext->pvAgpUsable = static_cast<UCHAR*>(virt) + skip;
      ext->ulAgpWriteCombined = caching == VpWriteCombined ? 1 : 0;
      return MP_OK;
    }
    UndoAttempt(ext, virtualCommitted, physicalCommitted);
    // A 64 MB request falls to 32, 16, 8 and then 4 MB; a failure at 4 MB or less ends the search.
    if (size > 4 * kMB) {
      size /= 2;
      continue;
    }
    ext->ulStatusFlags &= ~MP_STATUS_AGP_AVAILABLE;
    ext->ulAgpCommittedPages = 0;
    return MP_OK;
  }
}

// Works on whichever function of the pair owns AGP, so a call for either one releases the shared
// aperture. The context pointers are cleared along the way, so a repeated call does not release
// them twice.
void vMPReleaseAgpAperture(PHW_DEVICE_EXTENSION ext) {
  PHW_DEVICE_EXTENSION owner = pMPAgpOwner(ext);
  if (!owner) return;
  const auto& agp = Agp();
  if (owner->ullAgpUsableLength && owner->ulAgpCommittedPages && owner->pvAgpVirtualContext)
    agp.AgpFreeVirtual(agp.Context, owner->pvAgpVirtualContext, owner->ulAgpCommittedPages, 0);
  if (owner->pvAgpVirtualContext) {
    agp.AgpReleaseVirtual(agp.Context, owner->pvAgpVirtualContext);
    owner->pvAgpVirtualContext = nullptr;
  }
  if (owner->pvAgpPhysicalContext) {
    // The committed count serves both the virtual and the physical free, so it may be zeroed only
    // after this one.
    if (owner->ulAgpCommittedPages)
      agp.AgpFreePhysical(agp.Context, owner->pvAgpPhysicalContext, owner->ulAgpCommittedPages, 0);
    owner->ulAgpCommittedPages = 0;
    agp.AgpReleasePhysical(agp.Context, owner->pvAgpPhysicalContext);
    owner->pvAgpPhysicalContext = nullptr;
  }
  vMPReleaseHostBridgeGart(owner);
  owner->ullAgpUsableLength = 0;
  owner->pvAgpUsable = nullptr;
  owner->ulAgpSkipPages = 0;
}

ULONG ulMPReleaseUnusedAgp(PHW_DEVICE_EXTENSION ext) {
  // The aperture is kept while bus capabilities still wait to be tested, even if AGP is not in use
  // at the moment.
  if (ext->ulPendingBusCaps || (ext->ulStatusFlags & MP_STATUS_AGP_IN_USE)) return MP_OK;
  vMPReleaseAgpAperture(ext);
  return MP_OK;
}

// Compares the remembered presence of AGP with the present state. If AGP is here but was absent or
// unrecorded before, all seven capability bits are requested again and the tested set is emptied.
ULONG ulMPCheckAgpGartDetected(PHW_DEVICE_EXTENSION ext) {
  if (ext->ulRequestedBusCaps == 0x80000000) return MP_OK;
  // 0x80000000 stands for a value missing from the registry, which keeps it distinct from a stored
  // 0 or 1.
  const ULONG value = ulMPReadRegistryDword(ext, u"AgpGartDetected", 0x80000000);
  ULONG next = value;
  if (ext->ulStatusFlags & MP_STATUS_AGP_AVAILABLE) {
    if (value == 0 || value == 0x80000000) {
      ext->ulTestedBusCaps = 0;
      ext->ulRequestedBusCaps = 0x7F;
      next = 1;
    }
  } else if (value == 1 || value == 0x80000000) {
    // Remembering the absence lets a later start notice that AGP has come back.
    next = 0;
  }
  // The registry is written only when the remembered state changes.
  if (next != value) WriteRegistryDword(ext, u"AgpGartDetected", next);
  return MP_OK;
}

ULONG ulMPAdjustCapabilities(PHW_DEVICE_EXTENSION ext) {
  ULONG& s = ext->ulStatusFlags;
  const ULONG* caps = ext->aulCaps;
  if (caps[2] & MP_CAP2_POOLED_GART) s |= MP_STATUS_POOLED_GART;
  // The pooled-GART bit is set before this return, so boards without AGP can still carry it.
  if (caps[0] & MP_CAP0_NO_AGP) return MP_OK;
  if (!(caps[1] & 0x40000)) s |= MP_STATUS_BUS_CAPS_1 | MP_STATUS_BUS_CAPS_4;
  if (s & MP_STATUS_AGP_AVAILABLE) s |= MP_STATUS_AGP_IN_USE;
  if (caps[1] & MP_CAP1_AGP_WRITE) s |= MP_STATUS_AGP_WRITE;
  if (caps[2] & 0x20000000) s |= MP_STATUS_FAST_WRITE;
  // AGP writes survive only if the chip supports them at the rate in use: at 4x, capability bit
  // 0x40 must be set. A rate that is not in the table leaves the bit as it is.
  if (s & MP_STATUS_AGP_WRITE) {
    const struct {
      ULONG rate, cap;
    } need[] = {{1, 0x10}, {2, 0x20}, {4, 0x40}, {8, 0x80}};
    for (const auto& n : need)
      if (ext->ucAgpRate == n.rate && !(caps[0] & n.cap)) s &= ~MP_STATUS_AGP_WRITE;
  }
  // With this particular host bridge AGP is not used at 1x.
  if (ext->usHostBridgeVendorId == 0x10B9 && ext->usHostBridgeDeviceId == 0x1647 && ext->ucAgpRate == 1)
    s &= ~MP_STATUS_AGP_IN_USE;
  // Keeps the feature flag in step with the status, since a frame-buffer transfer over AGP needs
  // AGP in use.
  if (!(s & MP_STATUS_AGP_IN_USE)) ext->FeatureFlags.ulDisable0 |= MPF0_DISABLE_AGPDFB;
  return MP_OK;
}

void vMPClearAgpCommand(PHW_DEVICE_EXTENSION ext) {
  if ((ext->aulCaps[0] & MP_CAP0_NO_AGP) || ext->aulFindOptionsA[MP_OPT_AGP_LEVEL] != 0 ||
      ext->ulRequestedBusCaps == 0x80000000 || !HasBridgeCap(ext))
    return;
  // 0x317 covers the enable, sideband and fast-write bits and the three rate bits, so both ends
  // drop out of AGP while their queue depth stays.
  SetChipCommand(ext, ChipCommand(ext) & ~0x317u);
  SetBridgeCommand(ext, BridgeCommand(ext) & ~0x317u);
}

// Requests can only take status bits away; a requested capability that the hardware lacks is not
// added here.
void vMPApplyBusCapsToStatus(PHW_DEVICE_EXTENSION ext) {
  const ULONG r = ext->ulRequestedBusCaps;
  ULONG& s = ext->ulStatusFlags;
  if (!(r & 0x1)) s &= ~MP_STATUS_BUS_CAPS_1;
  if (!(r & 0x4)) s &= ~MP_STATUS_BUS_CAPS_4;
  if (!(r & 0x2)) {
    s &= ~MP_STATUS_AGP_IN_USE;
    ext->FeatureFlags.ulDisable0 |= MPF0_DISABLE_AGPDFB;
  }
  if (!(r & 0x8)) s &= ~MP_STATUS_AGP_WRITE;
  if (!(r & 0x10)) s &= ~MP_STATUS_FAST_WRITE;
}

// Trims the requested set to what the feature flags, options, status bits and host bridge allow,
// then stores it in the registry so that it persists.
void vMPLimitBusCaps(PHW_DEVICE_EXTENSION ext) {
  ULONG& r = ext->ulRequestedBusCaps;
  const MP_FEATURE_FLAGS& f = ext->FeatureFlags;
  const ULONG s = ext->ulStatusFlags;
  const bool dmaCopyOff = f.ulDisable0 & MPF0_DISABLE_DMACOPY;
  bool allWriteBacksOff = dmaCopyOff;
  // Bit 4 is dropped only if DMA copy is disabled and all six options are nonzero; a single zero
  // option keeps it.
  for (ULONG key : kWriteBackKeys) allWriteBacksOff = allWriteBacksOff && ulMPReadOptionDword(ext, key);
  if (allWriteBacksOff) r &= ~0x4u;
  if ((f.ulDisable0 & MPF0_DISABLE_AGPDFB) && dmaCopyOff && ulMPReadOptionDword(ext, kDisableAgpPm4Key))
    r &= ~0x2u;
  // The engine mask is compared for equality, so all of its bits must be set, not just one.
  if ((f.ulDisable0 & MPF0_DISABLE_ENGINE) == MPF0_DISABLE_ENGINE && (f.ulDisable0 & MPF0_DISABLE_DIRECTDRAW) &&
      (f.ulDisable0 & MPF0_DISABLE_D3D) && (f.ulDisable3 & MPF3_DISABLE_OPENGL))
    r &= ~0x2u;
  if (!(s & MP_STATUS_AGP_IN_USE)) r &= ~0x2u;
  if (!(s & MP_STATUS_AGP_WRITE)) r &= ~0x8u;
  if (!(s & MP_STATUS_FAST_WRITE)) r &= ~0x10u;
  if (!(s & MP_STATUS_BUS_CAPS_1)) r &= ~0x1u;
  if (!(s & MP_STATUS_BUS_CAPS_4)) r &= ~0x4u;
  const bool cap27 = ext->aulCaps[4] & 0x8000000;
  const USHORT v = ext->usHostBridgeVendorId, d = ext->usHostBridgeDeviceId;
  const bool bridge20 = v == 0x1106 || v == 0x1039 || (v == 0x8086 && d == 0x2570);
  // Bit 0x20 needs the capability, 8x and one of the listed bridges, while bit 0x40 needs only the
  // first two.
  if (!(cap27 && ext->ucAgpRate == 8 && bridge20)) r &= ~0x20u;
  if (!(cap27 && ext->ucAgpRate == 8)) r &= ~0x40u;
  WriteRegistryDword(ext, u"RequestedBusCaps", r);
}

void vMPComputePendingBusCaps(PHW_DEVICE_EXTENSION ext) {
  // Requested 0x7F with 0x0F already tested leaves 0x70 pending.
  ext->ulPendingBusCaps = ext->ulRequestedBusCaps & ~ext->ulTestedBusCaps & 0x7F;
  if (ext->ulPendingBusCaps) {
    // While anything is pending these features are switched off; this function sets the bits and
    // does not clear them again.
    ext->FeatureFlags.ulDisable0 |= 0x5003A000;
    ext->FeatureFlags.ulDisable3 |= 0x4001000;
  }
}

// The order matters: requests first narrow the status bits, the limiting step reads those bits to
// trim the requests, and the pending set is computed from the trimmed result. Without a recorded
// request nothing changes.
ULONG ulMPApplyBusCaps(PHW_DEVICE_EXTENSION ext) {
  if (ext->ulRequestedBusCaps == 0x80000000) return MP_OK;
  vMPClearAgpCommand(ext);
  vMPApplyBusCapsToStatus(ext);
  vMPLimitBusCaps(ext);
  vMPComputePendingBusCaps(ext);
  return MP_OK;
}

ULONG ulMPEnableFastWrite(PHW_DEVICE_EXTENSION ext) {
  if (!(ext->ulStatusFlags & MP_STATUS_AGP_AVAILABLE) || (ext->aulCaps[4] & 0x800000) || !HasBridgeCap(ext))
    return MP_OK;
  const ULONG bridgeStatus = BridgeConfig(ext, kAgpStatus);
  // The bridge must report both sideband addressing and fast writes, or the command registers are
  // left untouched.
  if (!(bridgeStatus & kAgpSideband) || !(bridgeStatus & kAgpFastWrite)) return MP_OK;
  const bool fast = ext->ulStatusFlags & MP_STATUS_FAST_WRITE;
  // Returns early only if fast writes are wanted and already on. When they are not wanted, the
  // code goes on to clear the bit at both ends.
  if ((ChipCommand(ext) & kAgpFastWrite) && fast) return MP_OK;
  SetChipCommand(ext, ChipCommand(ext) & ~kAgpEnable);
  SetBridgeCommand(ext, BridgeCommand(ext) & ~kAgpEnable);
  // Sets sideband, clears fast write and puts it back only if wanted, so both ends receive the
  // same setting.
  auto apply = [&](ULONG c) { return ((c | kAgpSideband) & ~kAgpFastWrite) | (fast ? kAgpFastWrite : 0); };
  SetChipCommand(ext, apply(ChipCommand(ext)));
  SetBridgeCommand(ext, apply(BridgeCommand(ext)));
  SetBridgeCommand(ext, BridgeCommand(ext) | kAgpEnable);
  SetChipCommand(ext, ChipCommand(ext) | kAgpEnable);
  return MP_OK;
}

ULONG ulMPEnableHostAgp(PHW_DEVICE_EXTENSION ext) {
  // Covers adapters that need the bridge's AGP enable although the AGP services are not available
  // to them.
  if ((ext->aulCaps[3] & 0x4000) && !(ext->ulStatusFlags & MP_STATUS_AGP_AVAILABLE) && HasBridgeCap(ext))
    SetBridgeCommand(ext, BridgeCommand(ext) | kAgpEnable);
  return MP_OK;
}

ULONGLONG ullMPReservePciGartRange(PHW_DEVICE_EXTENSION ext, ULONG size) {
  CAIL_FB_RANGE range{4, 0, size, kMB};
  // Zero doubles as the failure result, so the caller treats a base of zero as no range.
  if (ulCAILReserveFbRange(ext->pCailContext, &range, 0) != 0) return 0;
  return range.ulBase;
}

// Makes sure the library knows the AGP, frame-buffer and PCI-GART ranges and stores the chip
// bases; 8 means a range could not be had. An existing range is taken over, and a new one is
// reserved only if the library reports it absent.
ULONG vMPReserveFbRanges(PHW_DEVICE_EXTENSION ext) {
  constexpr ULONG kAbsent = 122;
  CAIL_FB_RANGE range{};
  if (ext->ulStatusFlags & MP_STATUS_AGP_AVAILABLE) {
    const ULONG q = ulCAILQueryFbRange(ext->pCailContext, &range, 0);
    if (q == 0) {
      ext->ullReservedRangeChipBase = range.ulBase;
    } else if (q == kAbsent) {
      range = {0, static_cast<ULONG>(ext->ullAgpApertureBase), static_cast<ULONG>(ext->ullAgpUsableLength), 4 * kMB};
      if (ulCAILReserveFbRange(ext->pCailContext, &range, 2) != 0) return 8;
    } else {
      return 8;
    }
  }
  const ULONG q = ulCAILQueryFbRange(ext->pCailContext, &range, 1);
  if (q == kAbsent) {
    // No post placed the frame buffer (a command-table board without the memory-channel set-up). It must
    // stand where the memory controller decodes it (register 82: top and base in 64 KB units), or the
    // engine's and the memory manager's chip addresses miss it; only a register without a window falls
    // back to the bus address. The library takes power-of-two alignments only: 64 KB, the register's unit.
    const ULONG window = ulMPReadRegister(ext, kFbLocationRegister);
    const ULONG size = std::max(ext->ulMemorySize, ext->aulLength[MP_LENGTH_FRAME_BUFFER]);
    // A register value of 0xDFFFD800 decodes to base 0xD8000000 and top 0xDFFFFFFF, a 128 MB
    // window.
    const ULONG decodedBase = window << 16, decodedTop = (window & 0xFFFF0000u) | 0xFFFFu;
    if (decodedTop > decodedBase) {
      range = {1, decodedBase, size, kFbLocationUnit};
      if (ulCAILReserveFbRange(ext->pCailContext, &range, 2) != 0) return 8;
    } else {
      const ULONGLONG fb = ext->aullPhysical[MP_RANGE_FRAME_BUFFER];
      // The range record holds 32-bit bases, so a bus address above 4 GB cannot be passed on; zero
      // goes in instead, with a different mode.
      const bool low = fb < 0x100000000ull;
      range = {1, low ? static_cast<ULONG>(fb) : 0, size, kFbLocationUnit};
      if (ulCAILReserveFbRange(ext->pCailContext, &range, low ? 1 : 0) != 0) return 8;
    }
  } else if (q != 0) {
    return 8;
  }
  ext->ullFrameBufferChipBase = range.ulBase;
  // Memory beyond the usable length: 256 MB with 128 MB usable leaves 128 MB. The comparison keeps
  // the unsigned subtraction from wrapping when the usable length is larger.
  ext->aulLength[MP_LENGTH_UNMAPPED] =
      ext->ulMemorySize > ext->ulUsableFrameBufferLength ? ext->ulMemorySize - ext->ulUsableFrameBufferLength : 0;
  ext->ullPciGartChipBase = 0;
  if (!(ext->aulCaps[2] & MP_CAP2_POOLED_GART)) {
    ext->ullPciGartChipBase = ullMPReservePciGartRange(ext, ext->pShared ? ext->pShared->PciGart.ulApertureSize : 0);
    if (!ext->ullPciGartChipBase) return 8;
  }
  return MP_OK;
}

// A board without AGP is programmed too: the PCI-GART is its only way to system memory, and the range and
// table that initialize made for it are handed to the memory manager like any other board's.
void vMPWriteHostPath(PHW_DEVICE_EXTENSION ext) {
  if ((ext->aulCaps[5] & MP_CAP5_POOLED_GART_EXTENDED) || !ext->pShared) return;
  const MP_PCIGART_BLOCK& g = ext->pShared->PciGart;
  // The on-chip GART is enabled only with a range and a table that was allocated: a zero table
  // address would send the chip's reads to physical page 0.
  if (ext->ullPciGartChipBase && g.ullTablePhysical) {
    // A 64-bit table address is split over two registers; other chips receive only the low 32
    // bits.
    if (ext->aulCaps[5] & MP_CAP5_64BIT_PCIGART) {
      vMPWriteRegister(ext, 684, static_cast<ULONG>(g.ullTablePhysical));
      vMPWriteRegister(ext, 685, static_cast<ULONG>(g.ullTablePhysical >> 32));
    } else {
      vMPWriteRegister(ext, 118, static_cast<ULONG>(g.ullTablePhysical));
    }
    const ULONG base = static_cast<ULONG>(ext->ullPciGartChipBase);
    vMPWriteRegister(ext, 119, base);
    // The end address is inclusive: base 0xE0000000 with size 0x2000000 ends at 0xE1FFFFFF.
    vMPWriteRegister(ext, 120, base + g.ulApertureSize - 1);
    // Enabled last, after the table address and range are in place, so the chip does not translate
    // through old values. The other bits of the register are kept.
    vMPWriteRegister(ext, 116, ulMPReadRegister(ext, 116) | 1);
  } else {
    vMPWriteRegister(ext, 116, ulMPReadRegister(ext, 116) & ~1u);
  }
}

ULONG ulMPSetupApertures(PHW_DEVICE_EXTENSION ext) {
  bMPSetupGartPools(ext);
  // Test environment 3 skips the range reservation but counts as success, so the table allocation
  // below is still attempted.
  const ULONG r = ext->aulFindOptionsA[MP_OPT_TEST_ENV] == 3 ? 0 : vMPReserveFbRanges(ext);
  // A range the library could not reserve only keeps the on-chip table from being made; a table that
  // cannot be had takes DMA away.
  if (!(ext->aulCaps[5] & MP_CAP5_POOLED_GART_EXTENDED) && !(ext->aulCaps[2] & MP_CAP2_POOLED_GART) && r == 0 &&
      !bMPAllocPciGartTable(ext))
    ext->FeatureFlags.ulDisable0 |= MPF0_DISABLE_DMA;
  // Must follow the table allocation, since the table's address and the reserved range decide
  // whether the GART is enabled or switched off.
  vMPWriteHostPath(ext);
  return MP_OK;
}

// Condenses status, capabilities and GART pools into one word. For example, AGP in use and the
// first bus capability give 0x9, and the derived bits 0x80 and 0x200 bring it to 0x289.
ULONG ulMPComputeBusFlags(PHW_DEVICE_EXTENSION ext) {
  const ULONG status = ext->ulStatusFlags;
  const ULONG* caps = ext->aulCaps;
  ULONG word = 0;
  const struct {
    ULONG status;
    ULONG bit;
  } inputs[] = {{MP_STATUS_AGP_IN_USE, 0x1}, {MP_STATUS_AGP_WRITE, 0x2}, {MP_STATUS_FAST_WRITE, 0x4},
                {MP_STATUS_BUS_CAPS_1, 0x8}, {MP_STATUS_BUS_CAPS_4, 0x10}};
  for (const auto& in : inputs)
    if (status & in.status) word |= in.bit;
  if (ext->ucAgpMajor == 3) word |= 0x20;
  // Comes before the derived bits: with 0x8 and 0x10 removed here, a board without AGP gets 0x200
  // and 0x400 only from the pools below.
  if (caps[0] & MP_CAP0_NO_AGP) word = (word & ~0x18u) | 0x40;
  if (word & 0x8) word |= 0x200;
  if (word & 0x10) word |= 0x400;
  if (word & 0x1) word |= 0x80;
  if (word & 0x2) word |= 0x100;
  if ((status & MP_STATUS_POOLED_GART) && ext->pShared) {
    // A pool with a nonzero size sets its pair of derived bits even when the matching status bits
    // are absent.
    if (ext->pShared->Pools[0].ulSize) word |= 0x600;
    if (ext->pShared->Pools[1].ulSize) word |= 0x180;
  }
  if (caps[2] & 0x400) {
    word |= 0x800;
    if (caps[2] & 0x20000000) word |= 0x1000;
  } else if (caps[0] & MP_CAP0_NO_AGP) {
    word |= 0x40;
  }
  return word;
}

}  // extern "C"

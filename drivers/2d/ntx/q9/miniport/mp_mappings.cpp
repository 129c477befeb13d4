// Where an adapter sits in the system's address spaces: the legacy VGA ranges and the frame buffer,
// the multimedia library's two buffers, the device id read back from the chip, and the unmapping of
// all of it at teardown.
#include <algorithm>

#include "mp_core.h"

namespace {

void LogError(PHW_DEVICE_EXTENSION ext, ULONG id) { VideoPortLogError(ext, nullptr, MP_EVENT_MAP_FAILED, id); }

VIDEO_ACCESS_RANGE Range(ULONGLONG start, ULONG length, bool io, bool shareable) {
  VIDEO_ACCESS_RANGE r{};
  r.RangeStart.QuadPart = static_cast<LONGLONG>(start);
  r.RangeLength = length;
  r.RangeInIoSpace = io ? 1 : 0;
  r.RangeVisible = 1;
  r.RangeShareable = shareable ? 1 : 0;
  return r;
}

PVOID Map(PHW_DEVICE_EXTENSION ext, ULONGLONG start, ULONG length, UCHAR space) {
  PHYSICAL_ADDRESS at;
  at.QuadPart = static_cast<LONGLONG>(start);
  return VideoPortGetDeviceBase(ext, at, length, space);
}

void Unmap(PHW_DEVICE_EXTENSION ext, PVOID& mapping) {
  if (mapping) VideoPortFreeDeviceBase(ext, mapping);
  mapping = nullptr;
}

constexpr ULONG kDefaultMemorySize = 0x4000000;
constexpr ULONG kDeviceIdRegister = 960;

}  // namespace

extern "C" {

ULONG ulMPMapLegacyRanges(PHW_DEVICE_EXTENSION ext) {
  if (!ext->ulOwnsVga || (ext->ArrayConfig.ulFlags & MP_ARRAY_NOT_VGA_COMPATIBLE)) {
    ext->aullPhysical[MP_RANGE_IO] = 0;
    ext->aulLength[MP_LENGTH_IO] = 0;
    return MP_OK;
  }
  const ULONGLONG romStart = ext->aullPhysical[MP_RANGE_ROM];
  const ULONG romLength = ext->aulLength[MP_LENGTH_ROM];
  const bool romRange = romLength != 0 && romStart != 0;
  VIDEO_ACCESS_RANGE ranges[5] = {
      Range(ext->aullPhysical[MP_RANGE_IO], ext->aulLength[MP_LENGTH_IO], true, false),
      Range(MP_VGA_MEMORY_BASE, MP_VGA_MEMORY_LENGTH, false, true),
      Range(0x3B0, 12, true, true),
      Range(0x3C0, 32, true, true),
      Range(romStart, romLength, false, true),
  };
  if (VP_STATUS s = VideoPortVerifyAccessRanges(ext, romRange ? 5 : 4, ranges); s != NO_ERROR) return s;

  struct Step {
    PVOID* mapping;
    const VIDEO_ACCESS_RANGE& range;
    ULONG uniqueId;
  };
  const Step steps[] = {
      {&ext->pvIoRange, ranges[0], 15},
      {&ext->pvVgaMemory, ranges[1], 17},
      {&ext->pvPorts3B0, ranges[2], 18},
      {&ext->pvPorts3C0, ranges[3], 19},
  };
  for (const Step& step : steps) {
    if (step.range.RangeLength == 0) continue;
    *step.mapping = Map(ext, static_cast<ULONGLONG>(step.range.RangeStart.QuadPart), step.range.RangeLength,
                        step.range.RangeInIoSpace ? VIDEO_MEMORY_SPACE_IO : VIDEO_MEMORY_SPACE_MEMORY);
    if (!*step.mapping) {
      LogError(ext, step.uniqueId);
      return MP_DEVICE_UNUSABLE;  // what was mapped stays for the teardown
    }
  }
  if (romRange && !ext->pvRomImage) {
    ext->pvRomImage = Map(ext, romStart, romLength, VIDEO_MEMORY_SPACE_MEMORY);
    if (!ext->pvRomImage) {
      LogError(ext, 20);
      return MP_DEVICE_UNUSABLE;
    }
  }
  ext->aullPhysical[MP_RANGE_VGA_MEMORY] = MP_VGA_MEMORY_BASE;
  ext->aulLength[MP_LENGTH_VGA_MEMORY] = MP_VGA_MEMORY_LENGTH;
  ext->aullPhysical[MP_RANGE_PORTS_3B0] = 0x3B0;
  ext->aulLength[MP_LENGTH_PORTS_3B0] = 12;
  ext->aullPhysical[MP_RANGE_PORTS_3C0] = 0x3C0;
  ext->aulLength[MP_LENGTH_PORTS_3C0] = 32;
  return MP_OK;
}

ULONG ulMPMapFrameBuffer(PHW_DEVICE_EXTENSION ext) {
  const ULONGLONG start = ext->aullPhysical[MP_RANGE_FRAME_BUFFER];
  const ULONG rangeLength = ext->aulLength[MP_LENGTH_FRAME_BUFFER];
  VIDEO_ACCESS_RANGE r = Range(start, rangeLength, false, false);
  if (VP_STATUS s = VideoPortVerifyAccessRanges(ext, 1, &r); s != NO_ERROR) return s;

  ULONG memory = ext->ulOwnsVga ? ulMPReadMemorySize(ext) : rangeLength;
  if (memory == 0) memory = kDefaultMemorySize;
  ulCAILSetParameter(ext->pCailContext, CAIL_PARAM_MEMORY_SIZE, memory);
  const ULONG limit = ext->aulFindOptionsB[MP_OPT_WM_VID_MEM_SIZE];
  if (limit != 0 && limit < memory) memory = limit;
  ulCAILSetParameter(ext->pCailContext, CAIL_PARAM_MEMORY_LIMIT, memory);
  ext->ulMemorySize = memory;

  ULONG length = (ext->aulCaps[2] & 0x80000) ? memory : std::min(rangeLength, memory);
  const UCHAR space = (ext->FeatureFlags.ulDisable1 & MPF1_DISABLE_VIDEO_USWC)
                          ? VIDEO_MEMORY_SPACE_MEMORY
                          : static_cast<UCHAR>(VIDEO_MEMORY_SPACE_P6CACHE);
  PVOID mapping = nullptr;
  // Each refusal halves the length; a mapping is tried down to one byte.
  while (length != 0 && !(mapping = Map(ext, start, length, space))) length /= 2;
  if (!mapping) {
    LogError(ext, 21);
    return MP_DEVICE_UNUSABLE;
  }
  ext->pvFrameBuffer = mapping;
  ext->ulMappedFrameBufferLength = length;
  ext->ulUsableFrameBufferLength = length;
  return MP_OK;
}

ULONG ulMPAllocMmBuffers(PHW_DEVICE_EXTENSION ext) {
  if (!ext->pMmContext || (ext->FeatureFlags.ulDisable3 & MPF3_DISABLE_MMLIB)) return MP_OK;
  MM_SIZES sizes{};
  sizes.ulSize = MM_SIZES_SIZE;
  vMMGetSizes(&sizes);
  const ULONG lengths[2] = {sizes.ulBufferA, sizes.ulBufferB};
  bool failed = false;
  for (int i = 0; i < 2; ++i) {
    if (!lengths[i]) continue;
    PHYSICAL_ADDRESS physical{};
    ext->apvMmBuffers[i] = pMPAllocDmaBuffer(ext, lengths[i], &physical);
    if (!ext->apvMmBuffers[i]) failed = true;
  }
  if (failed) vMPFreeMmBuffers(ext);
  return MP_OK;
}

// The multimedia library is dropped: its buffers and entry points go, and the kept feature flags say so
// (the pooled GART then plans no multimedia window, and the display drivers see the library absent).
void vMPFreeMmBuffers(PHW_DEVICE_EXTENSION ext) {
  for (PVOID& buffer : ext->apvMmBuffers) {
    if (buffer) vMPFreeDmaBuffer(ext, buffer);
    buffer = nullptr;
  }
  for (PVOID& entry : ext->apfnMmEntries) entry = nullptr;
  ext->ulStatusFlags &= ~MP_STATUS_MM_PRESENT;
  ext->FeatureFlags.ulDisable3 |= MPF3_DISABLE_MMLIB;
}

ULONG ulMPRefreshDeviceId(PHW_DEVICE_EXTENSION ext) {
  if (ext->ulChipFamily != MP_FAMILY_44 && ext->ulChipFamily != MP_FAMILY_52) return MP_OK;
  const USHORT id = static_cast<USHORT>(ulMPReadChipDeviceId(ext));
  if (id == 0 || id == ext->usDeviceId) return MP_OK;
  ext->usDeviceId = id;
  ulCAILSetParameter(ext->pCailContext, CAIL_PARAM_DEVICE_ID, id);
  if (ext->ulChipFamily == MP_FAMILY_52 && id <= MP_FAMILY52_AS_44_MAX_DEVICE_ID) ext->ulChipFamily = MP_FAMILY_44;
  return MP_OK;
}

ULONG ulMPReadChipDeviceId(PHW_DEVICE_EXTENSION ext) {
  if (!ext->pvRegisters) return ext->usDeviceId;
  auto* registers = static_cast<volatile ULONG*>(ext->pvRegisters);
  return VideoPortReadRegisterUlong(registers + kDeviceIdRegister) >> 16;
}

// ---- teardown ----

void vMPUnmapFrameBuffer(PHW_DEVICE_EXTENSION ext) {
  Unmap(ext, ext->pvFrameBuffer);
  ext->ulMappedFrameBufferLength = 0;
}

void vMPUnmapLegacyRanges(PHW_DEVICE_EXTENSION ext) {
  Unmap(ext, ext->pvIoRange);
  Unmap(ext, ext->pvVgaMemory);
  Unmap(ext, ext->pvPorts3B0);
  Unmap(ext, ext->pvPorts3C0);
}

// The views of the registers made for the adapter's callers go with the registers.
void vMPUnmapRegisters(PHW_DEVICE_EXTENSION ext) {
  vMPReleaseRegisterViews(ext);
  Unmap(ext, ext->pvRegisters);
}

void vMPUnmapConfigWindow(PHW_DEVICE_EXTENSION ext) { Unmap(ext, ext->pvConfigWindow); }

void vMPUnmapRom(PHW_DEVICE_EXTENSION ext) {
  if (ext->ulRomIsPoolCopy) {
    // The copy taken from the frame buffer is pool: given back so a failed find leaves none behind.
    vMPFreePool(ext, ext->pvRomImage);
    ext->pvRomImage = nullptr;
    ext->ulRomIsPoolCopy = 0;
  } else if (ext->ulOwnsVga) {
    Unmap(ext, ext->pvRomImage);
  }
  ext->pvRomImage = nullptr;  // the port's own image is the port's; only the pointer goes
  ext->aulLength[MP_LENGTH_ROM] = 0;
}

ULONG ulMPReleaseAccessRanges(PHW_DEVICE_EXTENSION ext) { return VideoPortVerifyAccessRanges(ext, 0, nullptr); }

}  // extern "C"

// Find-adapter steps: the checks, layout and identification of phase 1, the phase-2 steps that map and
// prepare a chip's first function, and the video ROM image.
#include <algorithm>
#include <cstring>

#include "inc/dal.h"
#include "mp_core.h"
#include "mp_dispatch.h"

namespace {

// Length of the fixed prefix that ulMPLayoutExtension strips from the service's registry path
// before it keeps the rest as the adapter name.
constexpr ULONG kRegistryRootChars = 18;  // "\Registry\Machine\"
constexpr ULONG kRomSignature = 0xAA55;
// A size byte of 3 (1536 bytes) is refused, and 4 (2048 bytes) is the smallest that passes.
constexpr ULONG kRomMinSizeByte = 3;  // the size byte (512-byte units) must be above this
// Both ends are included, so bMPMapRomImageVga has eight pages to try before it gives up.
constexpr ULONG kFirstRomPage = 5, kLastRomPage = 12;

// The port's logging call takes the error code before the id. The id tells the failing place
// apart: 3073 and 3074 come from bMPMapRomImage, 25 and 26 from bMPMapRomImageVga.
void LogFindError(PHW_DEVICE_EXTENSION ext, VP_STATUS code, ULONG id) { VideoPortLogError(ext, nullptr, code, id); }

// Returns the number of bytes read, not a status, so callers compare it with the length they asked
// for and treat a short read as failure. It relies on ext->ulPciSlot, which ulMPQueryAccessRanges
// fills in.
ULONG ReadFindConfig(PHW_DEVICE_EXTENSION ext, PVOID buffer, ULONG offset, ULONG length) {
  return VideoPortGetBusData(ext, PCIConfiguration, ext->ulPciSlot, buffer, offset, length);
}

// Builds a range descriptor from zeroed memory, so fields not set here stay 0. It claims and maps
// nothing by itself.
VIDEO_ACCESS_RANGE FindRange(ULONGLONG start, ULONG length, bool io, bool shareable) {
  VIDEO_ACCESS_RANGE r{};
  r.RangeStart.QuadPart = static_cast<LONGLONG>(start);
  r.RangeLength = length;
  r.RangeInIoSpace = io ? 1 : 0;
  r.RangeVisible = 1;
  r.RangeShareable = shareable ? 1 : 0;
  return r;
}

// Checks an image that came back from the port or the frame buffer: signature and size byte.
bool TakeRomImage(PHW_DEVICE_EXTENSION ext, PVOID image, ULONG sizeFailureId) {
  // At least three readable bytes must stand behind the image pointer; both callers ask for
  // MP_ROM_IMAGE_BYTES.
  const auto* bytes = static_cast<const UCHAR*>(image);
  UCHAR header[3];
  std::memcpy(header, bytes, sizeof header);
  // The bytes are combined low byte first: 0x55 followed by 0xAA gives 0xAA55. A wrong signature
  // is refused without a log entry, while a size byte that is too small is logged under the
  // caller's id.
  if ((header[0] | (header[1] << 8)) != kRomSignature) return false;
  if (header[2] <= kRomMinSizeByte) {
    LogFindError(ext, MP_EVENT_MAP_FAILED, sizeFailureId);
    return false;
  }
  // The extension takes the pointer only once both checks have passed. On a false return the
  // caller still holds the image and has to dispose of it.
  ext->pvRomImage = image;
  // The size byte may claim more than the 64 KB that were read: reads stay inside what is held.
  ext->aulLength[MP_LENGTH_ROM] = std::min<ULONG>(header[2] * 512u, MP_ROM_IMAGE_BYTES);
  // With the image in hand the physical ROM range is no longer needed. Zeroing it also stops
  // ulMPCheckPciHeader from mapping a window there if it runs afterwards.
  ext->aullPhysical[MP_RANGE_ROM] = 0;
  return true;
}

// A ROM that could not be had, or failed its checks, leaves nothing behind: no image, no length and
// no range, so no later step maps or reads an image that was refused.
void ClearRom(PHW_DEVICE_EXTENSION ext) {
  ext->pvRomImage = nullptr;
  ext->ulRomIsPoolCopy = 0;
  ext->aulLength[MP_LENGTH_ROM] = 0;
  ext->aullPhysical[MP_RANGE_ROM] = 0;
}

}  // namespace

extern "C" {

// ---- phase 1 ----

ULONG ulMPCheckConfigInfo(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO config) {
  // The length test comes before any other field is read, because a shorter structure may not
  // contain them.
  if (!config || config->Length < MP_CONFIG_INFO_MIN_LENGTH) {
    LogFindError(ext, MP_EVENT_BUFFER_TOO_SMALL, 12);
    return MP_BAD_PARAMETER;
  }
  if (config->AdapterInterfaceType != PCIBus) return MP_DEVICE_UNUSABLE;
  return MP_OK;
}

// Sets the extension's starting values and places the library contexts and the service table
// inside the extension's own memory, at offsets worked out from the sizes the libraries report.
// Those pointers are therefore not separate allocations and must not be freed on their own. The
// steps that use pCailContext need this to have run.
ULONG ulMPLayoutExtension(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO config) {
  ext->ulPowerState = 0;
  std::memcpy(ext->acFamilyTag, "VKLZ", 4);
  ext->FeatureFlags.ulDisable0 = 0xFFFFFFFF;
  ext->FeatureFlags.ulDisable1 = 0xFFFFFFFF;
  ext->ulAsicValue08 = 0xFFFFFFFF;
  ext->ulAsicValue20 = 0xFFFFFFFF;
  MM_SIZES sizes{};
  // The structure's size goes in before the call, as with the other sized structures handed to the
  // libraries here.
  sizes.ulSize = MM_SIZES_SIZE;
  vMMGetSizes(&sizes);
  MP_EXTENSION_LAYOUT layout{};
  if (!bMPExtensionLayout(sizes.ulContextBytes, ulCAILGetContextSize(), &layout)) return MP_DEVICE_UNUSABLE;
  auto* base = reinterpret_cast<PUCHAR>(ext);
  // Offset 0 means that no such context was laid out. It has to become a null pointer, since base
  // + 0 would point at the start of the extension itself.
  ext->pMmContext = layout.ulMmContext ? base + layout.ulMmContext : nullptr;
  ext->apvMmBuffers[0] = ext->apvMmBuffers[1] = nullptr;
  ext->pCailContext = base + layout.ulCailContext;
  ulCAILSetParameter(ext->pCailContext, CAIL_PARAM_CONTEXT_SIZE, CAIL_CONTEXT_SIZE);
  ext->pMmServices = base + layout.ulMmServices;
  ulMPInitMmServices(ext, ext->pMmServices);
  ext->pSelf = ext;
  ext->ulPageSize = 4096;
  ext->ulBusNumber = config->SystemIoBusNumber;
  ext->ulAgpCapOffset = 0x58;
  ext->ulPciHeaderLength = MP_PCI_HEADER_BYTES;
  // The whole name is cleared first because the copy below writes no terminator. Capping the copy
  // at MP_ADAPTER_NAME_CHARS - 1 leaves at least one zero at the end.
  std::memset(ext->awcAdapterName, 0, sizeof ext->awcAdapterName);
  if (const PWSTR path = config->DriverRegistryPath) {
    ULONG length = 0;
    while (path[length]) ++length;
    if (length > kRegistryRootChars) {
      // A path of 60 characters leaves 42 after the prefix, and these are copied if the name field
      // has room for them. A path of 18 characters or fewer leaves the name empty.
      const ULONG n = std::min<ULONG>(length - kRegistryRootChars, MP_ADAPTER_NAME_CHARS - 1);
      std::copy(path + kRegistryRootChars, path + kRegistryRootChars + n, ext->awcAdapterName);
    }
  }
  return MP_OK;
}

// Asks the port for the device's memory and I/O ranges and files them by purpose. Layout 2 expects
// registers in entry 1 and I/O in entry 2; any other value expects them the other way round. Entry
// 0 is the frame buffer and entry 3 the ROM in both. A failure hands back the port's own status,
// with the extension's ranges and slot unchanged.
ULONG ulMPQueryAccessRanges(PHW_DEVICE_EXTENSION ext, ULONG layout) {
  constexpr ULONG kEntries = 5;
  VIDEO_ACCESS_RANGE ranges[kEntries];
  // All entries start with address and length 0, so one the port does not fill is recorded as an
  // absent range rather than as stack contents.
  for (ULONG i = 0; i < kEntries; ++i) ranges[i] = FindRange(0, 0, false, true);
  const ULONG ioEntry = layout == 2 ? 2 : 1;
  const ULONG registerEntry = layout == 2 ? 1 : 2;
  ranges[ioEntry].RangeInIoSpace = 1;
  USHORT vendor = MP_CHIP_VENDOR_ID, device = 0;
  ULONG slot = 0;
  // The first request offers four entries. If the port answers ERROR_MORE_DATA, one retry offers
  // five; if that is still too few the loop ends and the error is returned.
  ULONG count = 4;
  VP_STATUS status;
  // The port asks for room for every range it has; the array holds five at most.
  while ((status = VideoPortGetAccessRanges(ext, 0, nullptr, count, ranges, &vendor, &device, &slot)) ==
             ERROR_MORE_DATA &&
         count < kEntries)
    ++count;
  if (status != NO_ERROR) return status;
  // Later configuration reads and writes all address the device through this slot.
  ext->ulPciSlot = slot;
  auto keep = [&](MP_RANGE range, MP_LENGTH length, ULONG entry) {
    ext->aullPhysical[range] = static_cast<ULONGLONG>(ranges[entry].RangeStart.QuadPart);
    ext->aulLength[length] = ranges[entry].RangeLength;
  };
  keep(MP_RANGE_FRAME_BUFFER, MP_LENGTH_FRAME_BUFFER, 0);
  keep(MP_RANGE_IO, MP_LENGTH_IO, ioEntry);
  keep(MP_RANGE_REGISTERS, MP_LENGTH_REGISTERS, registerEntry);
  keep(MP_RANGE_ROM, MP_LENGTH_ROM, 3);
  return MP_OK;
}

ULONG ulMPGetAccessRanges(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO) { return ulMPQueryAccessRanges(ext, 1); }

// Reads the standard 64-byte PCI header, checks the vendor and lets the library accept or refuse
// the device id. It needs the slot from an earlier range query. The ids are stored only after both
// checks have passed.
ULONG ulMPIdentifyAsic(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO) {
  UCHAR header[64];
  if (ReadFindConfig(ext, header, 0, sizeof header) != sizeof header) return MP_DEVICE_UNUSABLE;
  USHORT vendor, device, subVendor, subId;
  std::memcpy(&vendor, header + 0, 2);
  std::memcpy(&device, header + 2, 2);
  // In a standard PCI header the subsystem vendor id is at 0x2C and the subsystem id at 0x2E; the
  // revision, kept below, is at 8.
  std::memcpy(&subVendor, header + 0x2C, 2);
  std::memcpy(&subId, header + 0x2E, 2);
  if (vendor != MP_CHIP_VENDOR_ID) return MP_DEVICE_UNUSABLE;
  if (!bMPInitCailLibrary(ext, device)) return MP_DEVICE_UNUSABLE;
  ext->usDeviceId = device;
  ext->ucPciRevision = header[8];
  ext->usSubsystemVendorId = subVendor;
  ext->usSubsystemId = subId;
  // Which layout applies depends on the chip's capabilities, so the first query has to assume
  // layout 1. Chips with this bit are queried again, which overwrites the I/O and register entries
  // with the right ones.
  if (ext->aulCaps[5] & MP_CAP5_ACCESS_LAYOUT_2) return ulMPQueryAccessRanges(ext, 2);
  return MP_OK;
}

ULONG ulMPInitHooks(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO) {
  pMPInitAsicHooks(ext);
  return MP_OK;
}

// Separates a chip's second function from its first and, for a first function, records whether it
// is decoding as the VGA device. The ulOwnsVga value set here later chooses the ROM path in
// ulMPGetRomImage.
ULONG ulMPReadPciHeader(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO) {
  UCHAR header[MP_PCI_HEADER_BYTES];
  if (ReadFindConfig(ext, header, 0, sizeof header) != sizeof header) {
    LogFindError(ext, MP_EVENT_NO_CONFIGURATION, 13);
    return MP_DEVICE_UNUSABLE;
  }
  const UCHAR subclass = header[0x0A];
  // PCI subclass 0x80 is the "other" kind, not VGA compatible. On a function number other than 0
  // it marks the second function, whose ranges are dropped. This path returns before ulOwnsVga and
  // the array flag are touched.
  if (PciSlotFunction(ext->ulPciSlot) != 0 && subclass == 0x80) {
    ext->aulCaps[0] |= MP_CAP0_TWO_HEADS;
    ext->aulCaps[1] |= MP_CAP1_SECOND_FUNCTION | MP_CAP1_DUAL_FUNCTION;
    for (ULONG r : {MP_RANGE_FRAME_BUFFER, MP_RANGE_IO, MP_RANGE_REGISTERS, MP_RANGE_ROM}) ext->aullPhysical[r] = 0;
    for (ULONG l : {MP_LENGTH_FRAME_BUFFER, MP_LENGTH_IO, MP_LENGTH_REGISTERS, MP_LENGTH_ROM}) ext->aulLength[l] = 0;
    return MP_OK;
  }
  const USHORT command = static_cast<USHORT>(header[4] | (header[5] << 8));
  // Bits 0 and 1 of the PCI command word enable I/O and memory decoding, and both must be on. A
  // command of 0x0007 counts as owning VGA, while 0x0006 does not because I/O is off.
  ext->ulOwnsVga = (command & 0x3) == 0x3 ? 1 : 0;
  if (subclass == 0x80)
    ext->ArrayConfig.ulFlags |= MP_ARRAY_NOT_VGA_COMPATIBLE;
  else
    ext->ArrayConfig.ulFlags &= ~MP_ARRAY_NOT_VGA_COMPATIBLE;
  return MP_OK;
}

// Refines the coarse version already in g_MPDriver. If the service is absent or fails, the earlier
// value stands and the step still succeeds. The result is driver-wide, not per adapter.
ULONG ulMPQueryOsVersion(PHW_DEVICE_EXTENSION ext) {
  if (g_MPDriver.ulOsVersion < MP_OS_XP || !g_MPDriver.Services.pfnGetVersion) return MP_OK;
  VPOSVERSIONINFO v{};
  v.Size = sizeof v;
  if (g_MPDriver.Services.pfnGetVersion(ext, &v) != NO_ERROR) return MP_OK;
  g_MPDriver.OsVersion = v;
  // Version 5.1 is split by service pack. A version outside 5.1, 5.2 and 6.x leaves ulOsVersion as
  // it was, though the full version record has been stored.
  if (v.MajorVersion == 5 && v.MinorVersion == 1) {
    if (v.ServicePackMajor == 1) g_MPDriver.ulOsVersion = MP_OS_XP_SP1;
    else if (v.ServicePackMajor == 2) g_MPDriver.ulOsVersion = MP_OS_XP_SP2;
    else g_MPDriver.ulOsVersion = MP_OS_XP;
  } else if (v.MajorVersion == 5 && v.MinorVersion == 2) {
    g_MPDriver.ulOsVersion = MP_OS_52;
  } else if (v.MajorVersion == 6) {
    g_MPDriver.ulOsVersion = MP_OS_6;
  }
  return MP_OK;
}

ULONG ulMPBindOsServices(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO config) {
  g_MPDriver.OsVersion = VPOSVERSIONINFO{};
  if (g_MPDriver.ulOsVersion < MP_OS_XP) return MP_OK;
  // Binding comes first because the two steps after it look at the pointers in g_MPDriver.Services
  // and skip their work when one is null.
  vMPBindOptionalServices(ext, config);
  ulMPQueryOsVersion(ext);
  if (g_MPDriver.Services.pfnRegisterBugcheckCallback)
    g_MPDriver.Services.pfnRegisterBugcheckCallback(ext, 0xEA, vMPBugcheckCallback, MP_BUGCHECK_DATA_BYTES);
  return MP_OK;
}

ULONG ulMPSetFamilyTag(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO) {
  const ULONG caps = ext->aulCaps[4];
  // The first matching bit wins, in the order A, B, C, so a chip with both A and B set gets
  // "VKLA". The tag is four bytes without a terminator and must not be read as a C string.
  const char* tag = (caps & MP_CAP4_FAMILY_A) ? "VKLA" : (caps & MP_CAP4_FAMILY_B) ? "VKLB" : (caps & MP_CAP4_FAMILY_C) ? "VKLC" : "VKLZ";
  std::memcpy(ext->acFamilyTag, tag, 4);
  return MP_OK;
}

ULONG ulMPReadFindOptionsStep(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO) { return ulMPReadFindOptions(ext); }

ULONG ulMPSetDriverHints(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO) {
  // ulMPMarkDriverHints may later raise this to 2 on other grounds, but it does not lower it.
  ext->ulDriverHint = ext->ulChipFamily == 5 ? 2 : 0;
  return MP_OK;
}

// ---- phase 2 ----

ULONG ulMPCheckPciHeader(PHW_DEVICE_EXTENSION ext) {
  UCHAR header[MP_PCI_HEADER_BYTES];
  if (ReadFindConfig(ext, header, 0, sizeof header) != sizeof header) {
    LogFindError(ext, MP_EVENT_NO_CONFIGURATION, 13);
    return MP_DEVICE_UNUSABLE;
  }
  // The window is mapped once, and only while a ROM range is still recorded for base class 3, the
  // PCI class of display controllers. A failed mapping leaves pvConfigWindow null and does not
  // fail the step.
  if ((ext->aulCaps[3] & 0x8) && header[0x0B] == 3 && !ext->pvConfigWindow && ext->aullPhysical[MP_RANGE_ROM]) {
    PHYSICAL_ADDRESS at;
    at.QuadPart = static_cast<LONGLONG>(ext->aullPhysical[MP_RANGE_ROM]);
    ext->pvConfigWindow = VideoPortGetDeviceBase(ext, at, 1024, VIDEO_MEMORY_SPACE_MEMORY);
  }
  return MP_OK;
}

// Gets the ROM for an adapter that does not own VGA. The port is asked first; if it has nothing
// and the chip allows it, the image is copied from the start of the frame buffer. On failure
// ClearRom has run and nothing is held.
BOOL bMPMapRomImage(PHW_DEVICE_EXTENSION ext) {
  PVOID image = VideoPortGetRomImage(ext, nullptr, 0, MP_ROM_IMAGE_BYTES);
  PVOID copy = nullptr;
  if (!image && (ext->aulCaps[3] & MP_CAP3_ROM_FROM_FRAME_BUFFER) && ext->aulLength[MP_LENGTH_FRAME_BUFFER] >= MP_ROM_IMAGE_BYTES) {
    PHYSICAL_ADDRESS at;
    at.QuadPart = static_cast<LONGLONG>(ext->aullPhysical[MP_RANGE_FRAME_BUFFER]);
    PVOID mapped = VideoPortGetDeviceBase(ext, at, MP_ROM_IMAGE_BYTES, VIDEO_MEMORY_SPACE_MEMORY);
    if (mapped) {
      // The image is copied to pool so that the frame buffer mapping can be released at once. If
      // the allocation fails, image stays null and the failure is reported below.
      copy = pMPAllocPool(ext, MP_POOL_NONPAGED, MP_ROM_IMAGE_BYTES);
      if (copy) VideoPortReadRegisterBufferUchar(static_cast<PUCHAR>(mapped), static_cast<PUCHAR>(copy), MP_ROM_IMAGE_BYTES);
      VideoPortFreeDeviceBase(ext, mapped);
      image = copy;
    }
  }
  if (!image) {
    LogFindError(ext, MP_EVENT_MAP_FAILED, 3073);
    ClearRom(ext);
    return FALSE;
  }
  if (!TakeRomImage(ext, image, 3074)) {
    vMPFreePool(ext, copy);  // a copy that fails its checks is given back at once
    ClearRom(ext);
    return FALSE;
  }
  // Records who owns the image: 1 means it is our own pool block, 0 that it came from the port.
  ext->ulRomIsPoolCopy = copy ? 1 : 0;
  return TRUE;
}

// Gets the ROM for the adapter that owns VGA. Selecting a ROM page works through the chip, so the
// registers are mapped first; that mapping stays in the extension and ulMPMapRegisters reuses it.
// Without registers no read is tried.
BOOL bMPMapRomImageVga(PHW_DEVICE_EXTENSION ext) {
  if (!ext->pvRegisters && ext->aulLength[MP_LENGTH_REGISTERS]) {
    PHYSICAL_ADDRESS at;
    at.QuadPart = static_cast<LONGLONG>(ext->aullPhysical[MP_RANGE_REGISTERS]);
    ext->pvRegisters = VideoPortGetDeviceBase(ext, at, ext->aulLength[MP_LENGTH_REGISTERS], VIDEO_MEMORY_SPACE_MEMORY);
  }
  PVOID image = nullptr;
  if (ext->pvRegisters) {
    image = VideoPortGetRomImage(ext, nullptr, 0, MP_ROM_IMAGE_BYTES);
    // The page in force is tried first, then pages 5 to 12 until the port returns an image. The
    // signature is checked only after the loop, so an image that fails it does not move the search
    // on to the next page.
    for (ULONG page = kFirstRomPage; !image && page <= kLastRomPage; ++page) {
      ext->Hooks.pfnSelectRomPage ? ext->Hooks.pfnSelectRomPage(ext, page) : vMPHookSelectRomPage(ext, page);
      image = VideoPortGetRomImage(ext, nullptr, 0, MP_ROM_IMAGE_BYTES);
    }
  }
  if (!image) {
    LogFindError(ext, MP_EVENT_MAP_FAILED, 25);
    ClearRom(ext);
    return FALSE;
  }
  if (!TakeRomImage(ext, image, 26)) {
    ClearRom(ext);
    return FALSE;
  }
  return TRUE;
}

// Rewrites the decode bits in the PCI command word. Bit 1 is replaced by the one in value, and
// other bits can be added but not cleared: 0x0004 with value 0x3 becomes 0x0007, and 0x0005 with
// value 0x2 also becomes 0x0007.
ULONG ulMPEnablePciDecode(PHW_DEVICE_EXTENSION ext, USHORT value) {
  UCHAR header[64];
  if (ReadFindConfig(ext, header, 0, sizeof header) != sizeof header) return MP_DEVICE_UNUSABLE;
  USHORT command = static_cast<USHORT>(header[4] | (header[5] << 8));
  command = static_cast<USHORT>((command & ~0x2u) | value);
  header[4] = static_cast<UCHAR>(command);
  header[5] = static_cast<UCHAR>(command >> 8);
  if (VideoPortSetBusData(ext, PCIConfiguration, ext->ulPciSlot, header, 0, sizeof header) != sizeof header)
    return MP_DEVICE_UNUSABLE;
  return MP_OK;
}

// For the VGA owner a missing ROM is not fatal: the step succeeds with pvRomImage null. For other
// adapters it fails the step.
ULONG ulMPGetRomImage(PHW_DEVICE_EXTENSION ext) {
  if (ext->ulOwnsVga) {
    bMPMapRomImageVga(ext);
    return MP_OK;
  }
  const BOOL found = bMPMapRomImage(ext);
  // Decoding is switched on whether or not a ROM was found, and only then is the ROM result looked
  // at. I/O decoding is added just for chips that can read their ROM from the frame buffer.
  const ULONG decode = ulMPEnablePciDecode(ext, (ext->aulCaps[3] & MP_CAP3_ROM_FROM_FRAME_BUFFER) ? 0x3 : 0x2);
  if (!found) return MP_DEVICE_UNUSABLE;
  return decode;
}

ULONG ulMPMapRegisters(PHW_DEVICE_EXTENSION ext) {
  VIDEO_ACCESS_RANGE r = FindRange(ext->aullPhysical[MP_RANGE_REGISTERS], ext->aulLength[MP_LENGTH_REGISTERS], false, true);
  // The range is claimed from the port before it is mapped, even when bMPMapRomImageVga has mapped
  // it already. A refused claim returns the port's status.
  if (VP_STATUS s = VideoPortVerifyAccessRanges(ext, 1, &r); s != NO_ERROR) return s;
  if (!ext->pvRegisters) {
    ext->pvRegisters = VideoPortGetDeviceBase(ext, r.RangeStart, r.RangeLength, VIDEO_MEMORY_SPACE_MEMORY);
    if (!ext->pvRegisters) {
      LogFindError(ext, MP_EVENT_MAP_FAILED, 16);
      return MP_DEVICE_UNUSABLE;
    }
  }
  return MP_OK;
}

ULONG ulMPTrapEmulatorPorts(PHW_DEVICE_EXTENSION ext) {
  // No I/O range, as after ulMPReadPciHeader cleared a second function's ranges, means nothing to
  // trap.
  if (!ext->aulLength[MP_LENGTH_IO]) return MP_OK;
  VIDEO_ACCESS_RANGE io = FindRange(ext->aullPhysical[MP_RANGE_IO], ext->aulLength[MP_LENGTH_IO], true, true);
  VideoPortSetTrappedEmulatorPorts(ext, 1, &io);
  // Ports 0xCF8 to 0xCFF are the standard PCI configuration address and data registers.
  VIDEO_ACCESS_RANGE config = FindRange(0xCF8, 8, true, true);
  return VideoPortSetTrappedEmulatorPorts(ext, 1, &config);
}

// Hands the ROM image and register mapping to the library, so the steps that set them must come
// first. The ROM pointer can be null here after ulMPGetRomImage took the VGA path.
ULONG ulMPCailInitialize(PHW_DEVICE_EXTENSION ext) {
  CAIL_INIT_PARAMS p{};
  p.ulSize = CAIL_INIT_PARAMS_SIZE;
  p.ulVersion = CAIL_INIT_PARAMS_VERSION;
  p.pvCallerContext = ext;
  p.ulDeviceId = ext->usDeviceId;
  p.pvRomBase = ext->pvRomImage;
  p.pvRegisterBase = ext->pvRegisters;
  // The operating system's driver starts the chip, which its firmware may have posted: the library then
  // keeps the post's disable options ("DisableMemInit", "DisablePllInit", "DisableFullAdapterInit") and
  // skips what they name, instead of refusing the post.
  p.ulFlags = CAIL_INIT_FLAG_RUNTIME0;
  return ulCAILInitialize(ext->pCailContext, &p);
}

BOOL bMPGetAsicInfo(PHW_DEVICE_EXTENSION ext) {
  CAIL_ASIC_INFO info{};
  info.ulSize = CAIL_ASIC_INFO_SIZE;
  if (ulCAILQueryAsicInfo(ext->pCailContext, &info) != CAIL_OK) return FALSE;
  ext->ulAsicValue08 = info.ulMemoryTypeTag;
  ext->usMemoryClock = static_cast<USHORT>(info.ulDefaultMemoryClock);
  ext->usEngineClock = static_cast<USHORT>(info.ulDefaultEngineClock);
  ext->ulAsicValue20 = info.ulReferenceClock;
  ext->ulRomDataOffset = info.ulRomHeaderOffset;
  ext->aulAsicInfo[0] = info.ulMaxPixelPllOutput;
  ext->aulAsicInfo[1] = info.ulMaxMemoryPllOutput;
  ext->aulAsicInfo[2] = info.ulMaxEnginePllOutput;
  ext->aulAsicInfo[3] = info.ulRomClockWord;
  ext->ulChipFamily = info.ulChipFamily;
  // This replaces the whole capability array, so bits set in it by earlier steps last only if the
  // library reports them too.
  std::memcpy(ext->aulCaps, info.aulCaps, sizeof ext->aulCaps);
  // The chip revision parameter holds the ASIC revision code in its low byte.
  ext->ucAsicRevision =
      static_cast<UCHAR>(ulCAILGetParameter(ext->pCailContext, CAIL_PARAM_CHIP_REVISION) & 0xFF);
  ext->ucLibraryByte = static_cast<UCHAR>(info.ulRevisionKey);  // the dword at offset 64
  return TRUE;
}

BOOL bMPGetBusInfo(PHW_DEVICE_EXTENSION ext) {
  CAIL_BUS_INFO bus{};
  bus.ulSize = CAIL_BUS_INFO_SIZE;
  if (ulCAILQueryBusInfo(ext->pCailContext, &bus) != CAIL_OK) return FALSE;
  ext->ulHostBridgeSlot = bus.ulHostSlot;
  // The ids are packed with the vendor in the low half: 0x56781234 gives vendor 0x1234 and device
  // 0x5678.
  ext->usHostBridgeVendorId = static_cast<USHORT>(bus.ulHostIds);
  ext->usHostBridgeDeviceId = static_cast<USHORT>(bus.ulHostIds >> 16);
  ext->aulHostBridgeBus[0] = bus.ulAgpSlot;
  ext->aulHostBridgeBus[1] = bus.ulBridgeSlot;
  // 0xFFFFFFFF marks a slot that was not found, and the capability offset is then stored as 0.
  ext->ucHostBridgeAgpCap = static_cast<UCHAR>(bus.ulAgpSlot == 0xFFFFFFFF ? 0 : bus.ulAgpOffset);
  ext->ucAgpMajor = static_cast<UCHAR>(bus.ulAgpMajor);
  ext->ucAgpMinor = static_cast<UCHAR>(bus.ulAgpMinor);
  // The chipset keep-alive works on the device the bridge scan found an AGP-bridge capability on: the
  // capability's command dword (its offset + 8, as on the host bridge's own AGP capability). Without one
  // the timer's set-up falls back to the host bridge.
  const bool keepAlive = bus.ulAgpBridgeSlot != 0xFFFFFFFF && bus.ulAgpBridgeOffset && bus.ulAgpBridgeOffset <= 0xF4;
  ext->ulKeepAliveSlot = keepAlive ? bus.ulAgpBridgeSlot : 0;
  ext->ulKeepAliveOffset = keepAlive ? bus.ulAgpBridgeOffset + 8 : 0;
  // The bus values the shared record and the bus-configuration service hand on: the words at offsets
  // 4 (host-bridge slot), 16 (bridge ids, low and high) and 8 (bridge slot) of the bus information.
  ext->usBusValue4 = static_cast<USHORT>(bus.ulHostSlot);
  ext->ausBusValue16[0] = static_cast<USHORT>(bus.ulBridgeIds);
  ext->ausBusValue16[1] = static_cast<USHORT>(bus.ulBridgeIds >> 16);
  ext->usBusValue8 = static_cast<USHORT>(bus.ulBridgeSlot);
  ext->ulBusValueInternal = bus.ulBusFlags;
  // The library's flag 0x40 is kept as bit 31 of feature word 3 for the bus requirement check.
  if (bus.ulBusFlags & 0x40)
    ext->FeatureFlags.ulDisable3 |= 0x80000000;
  else
    ext->FeatureFlags.ulDisable3 &= ~0x80000000u;
  return TRUE;
}

// Starts the library and then reads back what it knows of the chip. The order matters, since the
// controller count and requested bus capabilities come from the capability words bMPGetAsicInfo
// has just stored.
ULONG ulMPInitCail(PHW_DEVICE_EXTENSION ext) {
  if (ulMPCailInitialize(ext) != 0) return MP_DEVICE_UNUSABLE;
  if (!bMPGetAsicInfo(ext)) return MP_DEVICE_UNUSABLE;
  ext->ulControllerCount = (ext->aulCaps[0] & MP_CAP0_TWO_HEADS) ? 2 : 1;
  if (ext->ulControllerCount == 2) ext->ulStatusFlags |= MP_STATUS_TWO_CONTROLLERS;
  if ((ext->aulCaps[0] & MP_CAP0_NO_AGP) || (ext->aulCaps[2] & 0x80000)) ext->ulRequestedBusCaps = 0x80000000;
  return MP_OK;
}

ULONG ulMPCheckMemoryHalved(PHW_DEVICE_EXTENSION ext) {
  if (ext->aulCaps[1] & MP_CAP1_DUAL_FUNCTION) return MP_OK;
  const BOOL halved = ext->Hooks.pfnIsMemoryHalved ? ext->Hooks.pfnIsMemoryHalved(ext) : FALSE;
  // The length is halved in place, so a second run without a new range query would halve it again:
  // 128 MB becomes 64 MB, then 32 MB.
  if (halved) ext->aulLength[MP_LENGTH_FRAME_BUFFER] /= 2;
  return MP_OK;
}

// A failed fix does not fail the find; it turns DMA off instead. The AGP level is read after the
// fixes, so the stored option is the value the library holds once they have run.
void vMPApplyChipsetFixes(PHW_DEVICE_EXTENSION ext) {
  if (ulCAILApplyChipsetFixes(ext->pCailContext) != 0) ext->FeatureFlags.ulDisable0 |= MPF0_DISABLE_DMA;
  ext->aulFindOptionsA[MP_OPT_AGP_LEVEL] = static_cast<ULONG>(ulCAILGetParameter(ext->pCailContext, CAIL_PARAM_AGP_LEVEL));
}

ULONG ulMPQueryBusInfo(PHW_DEVICE_EXTENSION ext) {
  if (!bMPGetBusInfo(ext)) return MP_DEVICE_UNUSABLE;
  vMPApplyChipsetFixes(ext);
  return MP_OK;
}

ULONG ulMPMarkDriverHints(PHW_DEVICE_EXTENSION ext) {
  const bool mark = ((ext->aulCaps[2] & 0x100000) && !(ext->ulStatusFlags & MP_STATUS_FAST_WRITE)) ||
                    (ext->aulCaps[5] & 0x100);
  if (mark) {
    ext->ulDriverHint = 2;
    // Both functions of a chip should carry the same hint, so the partner is updated too when
    // there is one.
    if (ext->pPartner) ext->pPartner->ulDriverHint = 2;
  }
  return MP_OK;
}

ULONG ulMPGetDmaAdapter(PHW_DEVICE_EXTENSION ext) {
  if (g_MPDriver.ulOsVersion >= MP_OS_XP && g_MPDriver.Services.pfnGetDmaAdapter) {
    VP_DEVICE_DESCRIPTION d{};
    d.ScatterGather = TRUE;
    d.Dma32BitAddresses = TRUE;
    // The largest single transfer is 4 MB. The step succeeds even if no adapter comes back, so
    // users of pDmaAdapter must allow for null.
    d.MaximumLength = 0x400000;
    ext->pDmaAdapter = g_MPDriver.Services.pfnGetDmaAdapter(ext, &d);
  }
  return MP_OK;
}

// Works in two rounds: the display layer states its instance size and table of blocks, then the
// memory is allocated here. Each stage runs only if the one before succeeded, and one failure
// gives everything back.
ULONG ulMPAllocDalMemory(PHW_DEVICE_EXTENSION ext) {
  DAL_MEMORY_TABLE& table = ext->DalMemory;
  table = DAL_MEMORY_TABLE{};
  table.ulSize = DAL_MEMORY_TABLE_SIZE;
  table.ulCount = DAL_MEMORY_BLOCKS;
  ULONG instanceSize = 0;
  ulDALGetMemoryRequirements(&instanceSize, &table);
  // A layer that answers more rows than the table holds is not trusted with memory.
  bool ok = table.ulCount <= DAL_MEMORY_BLOCKS;
  ext->ulDalInstanceSize = instanceSize;
  if (ok && instanceSize) {
    ext->pDalInstance = pMPAllocPool(ext, MP_POOL_NONPAGED, instanceSize);
    ok = ext->pDalInstance != nullptr;
    // A new instance: a dead lock left at its address by a freed one is not its lock.
    if (ok) vMPForgetDalLock(ext->pDalInstance);
  }
  if (ok) {
    for (ULONG i = 0; ok && i < table.ulCount; ++i) {
      DAL_MEMORY_ENTRY& e = table.aEntries[i];
      // A row of size 0 asks for no memory and is no failure.
      if (!e.ulSize) continue;
      e.pvMemory = pMPAllocPool(ext, MP_POOL_NONPAGED, e.ulSize);
      ok = e.pvMemory != nullptr;
    }
  }
  if (ok) {
    ext->apvPageBlocks[0] = pMPAllocPool(ext, MP_POOL_NONPAGED, ulMPGetPageSize());
    ext->apvPageBlocks[1] = pMPAllocPool(ext, MP_POOL_NONPAGED, 4096);
    ext->apvPageBlocks[2] = pMPAllocPool(ext, MP_POOL_NONPAGED, 4096);
    ok = ext->apvPageBlocks[0] && ext->apvPageBlocks[1] && ext->apvPageBlocks[2];
  }
  if (!ok) {
    // The layer never runs on part of its memory: give back what came and fail the find.
    vMPFreeDalMemory(ext);
    return MP_NO_MEMORY;
  }
  return MP_OK;
}

ULONG ulMPAllocSharedAdapter(PHW_DEVICE_EXTENSION ext) {
  auto* shared = static_cast<MP_SHARED_ADAPTER*>(pMPAllocPool(ext, MP_POOL_NONPAGED, MP_SHARED_ADAPTER_SIZE));
  if (!shared) return MP_NO_MEMORY;
  // The defaults are written before the block is published through ext->pShared.
  shared->alPowerUpWords[0] = shared->alPowerUpWords[1] = -1;
  shared->ulPowerUpWord = 0;
  shared->aucRoleBytes[0] = shared->aucRoleBytes[1] = 0xFF;
  ext->pShared = shared;
  return MP_OK;
}

// Resets the shared GART block to a 64 MB aperture. ulHostGartMapped is a snapshot of
// pvHostGartTable, so the host table must be in place before this runs.
ULONG ulMPInitSharedMemoryInfo(PHW_DEVICE_EXTENSION ext) {
  if (!ext->pShared) return MP_OK;
  ext->pShared->PciGart = MP_PCIGART_BLOCK{};
  ext->pShared->PciGart.ulApertureSize = 0x4000000;
  ext->pShared->PciGart.ulHostGartMapped = ext->pvHostGartTable ? 1 : 0;  // carved with the AGP aperture
  return MP_OK;
}

ULONG ulMPCheckBusRequirement(PHW_DEVICE_EXTENSION ext) {
  // Bit 31 of ulDisable3 is the library's flag saved by bMPGetBusInfo, so ulMPQueryBusInfo has to
  // run first. A chip that needs the flag and lacks it is refused.
  if ((ext->aulCaps[1] & 0x20000) && !(ext->FeatureFlags.ulDisable3 & 0x80000000)) return MP_DEVICE_UNUSABLE;
  return MP_OK;
}

}  // extern "C"

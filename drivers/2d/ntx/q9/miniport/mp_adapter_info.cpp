// The adapter description handed to the libraries, and the scratch block in legacy VGA memory.
#include "mp_core.h"

namespace {

// Fills the adapter description from the device extension and looks for a small block of legacy
// VGA memory to go with it. The description is mostly copied fields, plus a ROM data pointer
// checked against the image length and flags derived from capabilities and memory size. The
// scratch search runs as part of filling the description: it programs the VGA registers through
// the mapped ports, then tests each candidate offset in turn until one block holds what is written
// to it.
constexpr ULONG kScratchOffsets[] = {0x1A000, 0x18000};
constexpr ULONG kSeqIndex = 0x4, kSeqData = 0x5, kGcIndex = 0xE, kGcData = 0xF;  // offsets from port 0x3C0
constexpr ULONG kScratchBytes = 32;

void WritePort(PHW_DEVICE_EXTENSION ext, ULONG offset, UCHAR value) {
  VideoPortWritePortUchar(static_cast<PUCHAR>(ext->pvPorts3C0) + offset, value);
}

void WriteIndexed(PHW_DEVICE_EXTENSION ext, ULONG indexPort, ULONG dataPort, UCHAR index, UCHAR value) {
  // The index must go out first, since the data port reaches whichever register was selected last.
  WritePort(ext, indexPort, index);
  WritePort(ext, dataPort, value);
}

// Every byte of the block takes a 'Z' and reads it back; each is restored after its test.
bool BlockIsWritable(volatile UCHAR* block, ULONG length) {
  for (ULONG i = 0; i < length; ++i) {
    PUCHAR p = const_cast<PUCHAR>(block + i);
    UCHAR saved = VideoPortReadRegisterUchar(p);
    VideoPortWriteRegisterUchar(p, 'Z');
    UCHAR back = VideoPortReadRegisterUchar(p);
    VideoPortWriteRegisterUchar(p, saved);
    // The saved byte is written back before this check, so the byte that fails is restored too.
    if (back != 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Returns the block's mapped address and stores its real-mode segment, or returns null and leaves
// the segment untouched. The adapter must own VGA, be VGA compatible and have both the memory and
// the ports mapped. The sequencer and graphics registers keep the values set here after the
// return.
PVOID pMPFindVgaScratch(PVOID handle, ULONG length, PUSHORT segment) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext || !segment || length == 0) return nullptr;
  if (!ext->ulOwnsVga || (ext->ArrayConfig.ulFlags & MP_ARRAY_NOT_VGA_COMPATIBLE)) return nullptr;
  if (!ext->pvVgaMemory || !ext->pvPorts3C0) return nullptr;

  // Sequencer: map mask 3, memory mode 2; graphics controller: planar reads and writes of planes 0-1.
  WriteIndexed(ext, kSeqIndex, kSeqData, 2, 3);
  WriteIndexed(ext, kSeqIndex, kSeqData, 4, 2);
  for (UCHAR i = 0; i <= 4; ++i) WriteIndexed(ext, kGcIndex, kGcData, i, 0);
  WriteIndexed(ext, kGcIndex, kGcData, 5, 0x10);
  // This selects the 32 KB aperture at B8000; with the VGA window based at A0000, offsets 0x18000
  // and 0x1A000 fall inside it.
  WriteIndexed(ext, kGcIndex, kGcData, 6, 0x0E);
  WriteIndexed(ext, kGcIndex, kGcData, 7, 0);
  // A full bit mask lets all eight bits of a written byte through; otherwise the read-back test
  // could fail on good memory.
  WriteIndexed(ext, kGcIndex, kGcData, 8, 0xFF);

  const ULONGLONG window = ext->aulLength[MP_LENGTH_VGA_MEMORY];
  for (ULONG offset : kScratchOffsets) {
    // The whole block must fit in the mapped window: 32 bytes at 0x1A000 need at least 0x1A020
    // bytes.
    if (window < static_cast<ULONGLONG>(offset) + length) continue;
    volatile UCHAR* block = static_cast<volatile UCHAR*>(ext->pvVgaMemory) + offset;
    if (!BlockIsWritable(block, length)) continue;
    *segment = static_cast<USHORT>((ext->aullPhysical[MP_RANGE_VGA_MEMORY] + offset) / 16);
    // With the window at physical 0xA0000, offset 0x1A000 gives segment 0xBA000 / 16 = 0xBA00.
    return const_cast<UCHAR*>(block);
  }
  return nullptr;
}

void vMPGetAdapterInfo(PVOID handle, MP_ADAPTER_INFO* info) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  // With a bad handle the caller's structure stays exactly as it was, and nothing reports the
  // failure.
  if (!ext || !info) return;
  info->ulChipFamily = ext->ulChipFamily;
  info->ulDeviceId = ext->usDeviceId;
  info->ulAsicRevision = ext->ucAsicRevision;
  info->ulFrameBufferLength = ext->ulUsableFrameBufferLength;
  info->ulAsicValue08 = ext->ulAsicValue08;
  info->ulMemoryWidth = ext->ulLibraryParam12;
  info->ulReferenceClock = ext->ulAsicValue20;
  info->pvIoRange = ext->pvIoRange;
  info->pvRegisters = ext->pvRegisters;
  info->pvRomImage = ext->pvRomImage;
  // The data offset points into the image only when the image holds it.
  const bool dataInImage = ext->ulRomDataOffset == 0 || ext->ulRomDataOffset < ext->aulLength[MP_LENGTH_ROM];
  // A zero offset yields the image start even when the ROM length is zero; any other offset must
  // be below that length, or the pointer is null.
  info->pvRomData = ext->pvRomImage && dataInImage ? static_cast<PUCHAR>(ext->pvRomImage) + ext->ulRomDataOffset
                                                   : nullptr;
  info->pvFrameBuffer = ext->pvFrameBuffer;
  USHORT segment = 0;
  info->pvVgaScratch = pMPFindVgaScratch(handle, kScratchBytes, &segment);
  info->usVgaScratchSegment = info->pvVgaScratch ? segment : 0;
  ULONG flags = 0;
  if (ext->aulCaps[1] & MP_CAP1_DUAL_FUNCTION) flags |= MP_ADAPTER_INFO_DUAL_FUNCTION;
  // 0x10000000 bytes is 256 MB, and an adapter with exactly that much gets the flag.
  if (ext->ulMemorySize >= 0x10000000) flags |= MP_ADAPTER_INFO_MEMORY_256MB;
  if (ext->aulCaps[0] & MP_CAP0_NO_AGP) flags |= MP_ADAPTER_INFO_NO_AGP;
  info->ulFlags = flags;
  info->ulFlags2 = ext->aulFindOptionsA[MP_OPT_TEST_ENV] == 1 ? MP_ADAPTER_INFO_TEST_ENV : 0;
}

}  // extern "C"

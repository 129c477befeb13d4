// Named register indexes of the chip's register aperture (dword index; byte offset = 4 x index) and
// the bits the model gives behaviour to.
#pragma once

#include <cstdint>

namespace sim::hw::reg {

// Index/data pairs.
constexpr std::uint32_t kIndex = 0, kData = 1;      // index: byte offset of a register, or bit 31 + frame-buffer offset
constexpr std::uint32_t kPllIndex = 2, kPllData = 3;  // index bits 0-5, write enable 0x80, bits 8-9 controller 0 source
constexpr std::uint32_t kPcieIndex = 12, kPcieData = 13;
constexpr std::uint32_t kIndex2 = 90, kData2 = 91;  // index bits 0-5, write enable 0x100
constexpr std::uint32_t kMcIndex = 126, kMcData = 127;  // index masked by family, write enable 0x100

constexpr std::uint32_t kIndexFrameBuffer = 0x80000000u;
constexpr std::uint32_t kPllWriteEnable = 0x80, kPllIndexMask = 0x3F;
constexpr std::uint32_t kIndex2WriteEnable = 0x100, kIndex2Mask = 0x3F;
constexpr std::uint32_t kMcWriteEnable = 0x100;

// BIOS scratch (4 doubles as the indirect-mode flag register of the controller object: bit 0x2000000).
constexpr std::uint32_t kScratch4 = 4, kScratch6 = 6, kScratch7 = 7, kScratch8 = 8, kScratch9 = 9, kScratch10 = 10;
// While register 4 has this bit, the display side reaches these registers only through the index/data
// pair: 14, 15, 19-22, 56, 76, 78, 82, 83 and 704-767.
constexpr std::uint32_t kIndirectModeFlag = 0x2000000;
constexpr bool InIndirectSet(std::uint32_t index) {
  switch (index) {
    case 14:
    case 15:
    case 19:
    case 20:
    case 21:
    case 22:
    case 56:
    case 76:
    case 78:
    case 82:
    case 83: return true;
    default: return index >= 704 && index <= 767;
  }
}

// Interrupts: group 0 and group 1; status registers are write-1-to-clear.
constexpr std::uint32_t kIntEnable = 16, kIntStatus = 17, kIntEnable1 = 0x242, kIntStatus1 = 0x243;
namespace irq {  // group-0 physical bits
// Controller 0's vertical blank raises two bits at once: the display's vertical sync (the bit the
// multimedia library's display-sync source watches) and the controller's own blank.
constexpr std::uint32_t kDisplaySync = 0x1, kController0 = 0x4, kHotplug1 = 0x10, kTimer = 0x10000, kTimestamp3 = 0x40000,
                        kAux = 0x1000000, kTimestamp2 = 0x2000000, kHotplug2 = 0x8000000,
                        kTimestamp = 0x40000000, kController1 = 0x40, kAux2 = 0x100000;
}
// The two auxiliary sources. Register 788 bit 0x100000 holds group-0 bit 0x1000000 up for as long as it
// is set (cleared there to acknowledge). Register 100 bit 1 with register 102 bit 0x20000 clear raises
// group-0 bit 0x100000 when that condition starts (acknowledged at the status register). Register 100 is
// also the second hot-plug register; 182 is a mask the driver clears when arming.
constexpr std::uint32_t kAuxMask = 182, kAuxControl = 100, kAuxGate = 102, kAuxTrigger = 788;
constexpr std::uint32_t kAuxTriggerBit = 0x100000, kAuxControlEnable = 0x2, kAuxGateClosed = 0x20000;

// Display controllers (controller 0 / controller 1).
constexpr std::uint32_t kGenCntl0 = 20, kGenCntl1 = 254;
constexpr std::uint32_t kGenDisplayEnable = 0x2000000, kGenCursorEnable = 0x10000;
constexpr std::uint32_t kDacCntl = 22, kDacCntl2 = 31;
// Primary DAC path: 21 bits 0x100/0x200 hold back the horizontal/vertical sync, 0x800 switches the CRT
// output off; 22 bit 0x8000 powers the DAC down; 160 bits 0x2/0x20 blank it; 833 bits 0x70000 power the
// DAC macro down where the chip has one.
constexpr std::uint32_t kCrtcExtCntl = 21, kDacExtCntl = 160, kDacMacroCntl = 833;
constexpr std::uint32_t kStatus0 = 23, kStatus1 = 255;  // bit 0 vertical blank, bit 1 flip done
constexpr std::uint32_t kGpioDdc1 = 24, kGpioDdc2 = 25, kGpioDdc3 = 26, kGpioDdc4 = 27;
constexpr std::uint32_t kI2cCntl = 36, kI2cCntl1 = 37, kI2cData = 38;          // hardware I2C engine (type 3)
constexpr std::uint32_t kI2c2Cntl = 184, kI2c2Cntl1 = 185, kI2c2Data = 186;    // hardware I2C engine (type 2)
constexpr std::uint32_t kPaletteIndex = 44, kPaletteData = 45, kPaletteData10 = 46;
constexpr std::uint32_t kAsicRevision = 56, kStrap57 = 57, kStrap58 = 58;
constexpr std::uint32_t kSoftReset = 60, kMemSize = 62, kMemCntl = 80, kMemStatus = 84, kMemMode = 86;
constexpr std::uint32_t kFbLocation = 82;
constexpr std::uint32_t kMemConfig = 76;  // bit 23: the whole frame-buffer range is usable (clear: halved)
constexpr std::uint32_t kMemFullRange = 1u << 23;
constexpr std::uint32_t kHotplug2 = 100;   // sense 0x2000000, polarity 0x4000000
constexpr std::uint32_t kRomPage = 112;    // page in bits 24-31
constexpr std::uint32_t kTimer = 123;      // (period & 0xFFFFFF) | 0x40000000 arms it
constexpr std::uint32_t kCrtcHTotal0 = 128, kCrtcHSync0 = 129, kCrtcVTotal0 = 130, kCrtcVSync0 = 131;
constexpr std::uint32_t kScanLine0 = 132, kFrameCount0 = 133;
constexpr std::uint32_t kBase0 = 137, kOffsetCntl0 = 138, kPitch0 = 139, kBorderH0 = 141, kBorderV0 = 142;
constexpr std::uint32_t kCursorOffset0 = 152, kCursorPos0 = 153, kCursorHot0 = 154, kCursorColor0 = 155;
constexpr std::uint32_t kCursorParkedHot = 0x3F003F;  // hot offset of a parked cursor: nothing shows
constexpr std::uint32_t kCursorCaps0 = 856, kCursorCaps1 = 858, kCursorMode3 = 0x100;  // bit 8: mode 3 offered
constexpr std::uint32_t kHotplug1 = 161;   // sense 0x100, polarity 0x200, interrupt enable 0x1000
constexpr std::uint32_t kExtTmds = 162;    // sense 0x100
constexpr std::uint32_t kLvds = 180;       // 0x1 panel on
constexpr std::uint32_t kControllerStride = 64;  // 128 -> 192, 137 -> 201, 152 -> 216 ...
constexpr std::uint32_t kRegisterLock = 260;      // bit 0 request, bit 3 granted
constexpr std::uint32_t kCopySource = 456, kCopyDest = 457, kCopyLength = 458, kCopyStatus = 484;
constexpr std::uint32_t kCopyBusy = 1u << 21;
constexpr std::uint32_t kTvDacCntl = 547;
// The first surfaces' tiling bits, register 138 (202) bit 15 macro tiles and bit 13 micro tiles (both:
// code 3, hw/memory_layout.h): their fetch reads in that layout, as the second surface's does.
// Controller 0's second surface: display start in 136 bits 0-27, pixel format in 165 bits 0-3, its
// layout code in 165 bits 12-13; both of 138's bits 17 and 20 set show it from the next frame on. Its
// fetch reads in that layout: bytes written in another show scrambled as that layout placed them.
constexpr std::uint32_t kSecondBase0 = 136, kSecondFormat0 = 165, kSecondSurfaceSelect = 0x120000;
constexpr std::uint32_t kSecondTilingShift = 12;
// Surface registers (not family 50): register i (0-15) is 705 + 4i first byte, 706 + 4i last byte
// (frame-buffer offsets), 707 + 4i the pitch field in bits 0-15 and the layout in bits 16-18. Programming
// 707 + 4i gives the CPU's range that layout. Generation 0 (families 5-7, 22-24, 42, 43): with a pitch
// field, layout bits 0 are code 1 and 1 code 3, pitch field x 16; no pitch field: the register is off.
// Generations 1 and 2 (families 8, 25, 47-49, 51; 26, 27, 44-46, 52-59): layout bits 1-3 are codes 1-3,
// pitch field x 16 (generation 1) or x 8 (generation 2). The other layouts (depth) have no scan-out
// counterpart and are not recorded.
constexpr std::uint32_t kSurfaceRegister0 = 705, kSurfaceRegisterStride = 4, kSurfaceRegisters = 16;
// CRC capture: while bit 0x80000 of register 22 (31 for controller 1) is set, each vertical blank latches
// the CRC of the frame just scanned: red in 838 bits 0-9, green in 838 bits 16-25, blue in 839 bits 0-9
// (860/861 for controller 1).
constexpr std::uint32_t kCrcCapture = 0x80000, kCrc0 = 838, kCrc1 = 860;
constexpr std::uint32_t kEngineStatus = 912;  // bit 31 busy
constexpr std::uint32_t kChipId = 960;        // vendor id low 16 bits, device id high 16 bits

}  // namespace sim::hw::reg

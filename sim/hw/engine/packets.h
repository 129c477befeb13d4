// The command processor's written contract: how a command stream is laid out (packet headers, the
// opcodes the chip runs itself or hands to its drawing engines) and the registers that drive the
// command processor, its indirect buffers, scratch write-back, interrupts, microcode and the secondary
// engine. The chip model decodes streams by these names; tests build streams with them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace sim::hw::packet {

// Bits 30-31 of a header.
enum class Kind : std::uint8_t { Registers = 0, Reserved = 1, Filler = 2, Command = 3 };
constexpr unsigned kKindShift = 30;

// Register writes (kind 0): first register index in bits 0-14; bit 15 sends every value to that one
// register; number of values - 1 in bits 16-29. Indexes above kLastRegister name no register.
constexpr std::uint32_t kIndexMask = 0x7FFF, kOneRegister = 0x8000;
constexpr unsigned kCountShift = 16;
constexpr std::uint32_t kCountMask = 0x3FFF;
constexpr std::uint32_t kLastRegister = 16383;

// The one-dword filler (kind 2).
constexpr std::uint32_t kFiller = 0x80000000u;

// Command packets (kind 3): payload dwords - 1 in bits 16-29, opcode in bits 8-15.
constexpr std::uint32_t kCommand = 0xC0000000u;
constexpr unsigned kOpcodeShift = 8;
constexpr std::uint32_t kMaxPayload = kCountMask + 1;

constexpr std::uint32_t Registers(std::uint32_t first, std::uint32_t values = 1) {
  return (first & kIndexMask) | ((values - 1) & kCountMask) << kCountShift;
}
constexpr std::uint32_t OneRegister(std::uint32_t index, std::uint32_t values = 1) {
  return Registers(index, values) | kOneRegister;
}
constexpr std::uint32_t Command(std::uint8_t opcode, std::uint32_t payload) {
  return kCommand | ((payload - 1) & kCountMask) << kCountShift | std::uint32_t(opcode) << kOpcodeShift;
}

struct Header {
  Kind kind;
  std::uint32_t dwords;  // the whole packet, header included
  std::uint32_t index;   // kind 0: first register
  bool one_register;     // kind 0: every value to `index`
  std::uint8_t opcode;   // kind 3
};

constexpr Header Decode(std::uint32_t h) {
  const auto kind = static_cast<Kind>(h >> kKindShift);
  const std::uint32_t count = (h >> kCountShift) & kCountMask;
  switch (kind) {
    case Kind::Registers: return {kind, count + 2, h & kIndexMask, (h & kOneRegister) != 0, 0};
    case Kind::Command: return {kind, count + 2, 0, false, std::uint8_t(h >> kOpcodeShift)};
    case Kind::Filler:
    case Kind::Reserved: break;
  }
  return {kind, 1, 0, false, 0};
}

namespace op {
// Run by the command processor itself.
constexpr std::uint8_t kNop = 0x10;          // payload skipped (the ring's padding and wrap fill)
constexpr std::uint8_t kWaitIdle = 0x26;     // waits for the engines (in front of time stamps)
constexpr std::uint8_t kSync = 0x2E;         // engine synchronisation
constexpr std::uint8_t kMemoryWrite = 0x46;  // {kFlush} or {kWriteDword, card address, value}
constexpr std::uint8_t kEngineInit = 0x48;   // micro-engine initialisation (kept for tests)
constexpr std::uint8_t kAbsent = 0xFF;       // header built from an absent register: no-op
// 2D engine.
constexpr std::uint8_t kSegments = 0x15, kHostDataMore = 0x19, kSpanMore = 0x1D, kScissor = 0x1E, kColourTable = 0x2C,
                       kCopyAlt = 0x92 /* payload as kCopy */, kHostData = 0x94, kPolyline = 0x95, kSpans = 0x98,
                       kFill = 0x9A, kCopy = 0x9B, kKeyedCopy = 0x9C;
// 3D engine: immediate-vertex draws.
constexpr std::uint8_t kDraw = 0x25, kDrawQuad = 0x29, kDrawAlpha = 0x35;
}  // namespace op

// First payload dword of op::kMemoryWrite.
constexpr std::uint32_t kMemoryFlush = 6, kMemoryWriteDword = 4;

// Who runs a command packet.
enum class Unit : std::uint8_t { CommandProcessor, Engine2d, Engine3d, Unknown };

struct OpcodeRow {
  std::uint8_t opcode;
  Unit unit;
};
inline constexpr std::array<OpcodeRow, 21> kOpcodes = {{
    {op::kNop, Unit::CommandProcessor},
    {op::kSegments, Unit::Engine2d},
    {op::kHostDataMore, Unit::Engine2d},
    {op::kSpanMore, Unit::Engine2d},
    {op::kScissor, Unit::Engine2d},
    {op::kDraw, Unit::Engine3d},
    {op::kWaitIdle, Unit::CommandProcessor},
    {op::kDrawQuad, Unit::Engine3d},
    {op::kColourTable, Unit::Engine2d},
    {op::kSync, Unit::CommandProcessor},
    {op::kDrawAlpha, Unit::Engine3d},
    {op::kMemoryWrite, Unit::CommandProcessor},
    {op::kEngineInit, Unit::CommandProcessor},
    {op::kCopyAlt, Unit::Engine2d},
    {op::kHostData, Unit::Engine2d},
    {op::kPolyline, Unit::Engine2d},
    {op::kSpans, Unit::Engine2d},
    {op::kFill, Unit::Engine2d},
    {op::kCopy, Unit::Engine2d},
    {op::kKeyedCopy, Unit::Engine2d},
    {op::kAbsent, Unit::CommandProcessor},
}};
static_assert(std::is_sorted(kOpcodes.begin(), kOpcodes.end(),
                             [](const OpcodeRow& a, const OpcodeRow& b) { return a.opcode < b.opcode; }) &&
                  std::adjacent_find(kOpcodes.begin(), kOpcodes.end(),
                                     [](const OpcodeRow& a, const OpcodeRow& b) { return a.opcode == b.opcode; }) ==
                      kOpcodes.end(),
              "opcode table sorted, each opcode once");

// The table spread over every opcode value: the command processor looks up each packet's unit.
inline constexpr std::array<Unit, 256> kUnitOfOpcode = [] {
  std::array<Unit, 256> units{};
  units.fill(Unit::Unknown);
  for (const OpcodeRow& r : kOpcodes) units[r.opcode] = r.unit;
  return units;
}();

constexpr Unit UnitOf(std::uint8_t opcode) { return kUnitOfOpcode[opcode]; }

// ---- 2D engine packets ----
// Every 2D packet (0x92, 0x94, 0x95, 0x98, 0x9A, 0x9B, 0x9C) opens with a control word; the dwords it
// announces follow in this order: source pitch-offset, destination pitch-offset, clip pair, brush, then
// the opcode's own dwords. Rectangle packets put x (or width) in the high half, y in the low half; host
// data, clip pairs, the scissor and line points put x low, y high. Every half is a signed 16-bit value.
namespace ctl {
constexpr std::uint32_t kSource = 1u << 0;       // a source pitch-offset follows
constexpr std::uint32_t kDestination = 1u << 1;  // a destination pitch-offset follows (clear: register 1464)
constexpr std::uint32_t kClip = 1u << 3;         // a clip pair (top-left, exclusive bottom-right) follows
constexpr unsigned kBrushShift = 4, kFormatShift = 8, kSourceShift = 12, kRopShift = 16, kPackingShift = 24;
constexpr std::uint32_t kRealized = 1u << 31;  // a realized brush (recorded only)
}  // namespace ctl

// Bits 4-7: the brush dwords.
enum class Brush : std::uint8_t { Mono = 0x0, Colour = 0xA, Solid = 0xD, None = 0xF };
// Bits 8-11: the destination format (8 bpp, 1-5-5-5, 5-6-5, 8-8-8-8).
enum class Format : std::uint8_t { I8 = 2, Rgb555 = 3, Rgb565 = 4, Argb8888 = 6 };
// Bits 12-13: what host data carries.
enum class Source : std::uint8_t { MonoOpaque = 0, MonoTransparent = 1, Colour = 3 };
// Bits 24-27: how 1-bpp host data is laid out; 8-bit indices through the colour table with kind 1.
enum class Packing : std::uint8_t { BitStream = 3, ByteRows = 4, Indices = 0xC };

constexpr std::uint8_t BrushBits(std::uint32_t c) { return (c >> ctl::kBrushShift) & 0xF; }
constexpr std::uint8_t FormatBits(std::uint32_t c) { return (c >> ctl::kFormatShift) & 0xF; }
constexpr std::uint8_t SourceBits(std::uint32_t c) { return (c >> ctl::kSourceShift) & 0x3; }
constexpr std::uint8_t Rop3Of(std::uint32_t c) { return std::uint8_t(c >> ctl::kRopShift); }
constexpr std::uint8_t PackingBits(std::uint32_t c) { return (c >> ctl::kPackingShift) & 0xF; }
constexpr bool KnownFormat(std::uint8_t f) { return f == 2 || f == 3 || f == 4 || f == 6; }
constexpr unsigned BytesPerPixel(std::uint8_t f) { return f == 2 ? 1 : f == 6 ? 4 : 2; }

// Brush dwords after the control word and the surface dwords (the origin dword included); -1: an
// unknown brush kind.
constexpr int BrushDwords(std::uint32_t control) {
  switch (BrushBits(control)) {
    case std::uint8_t(Brush::None): return 0;
    case std::uint8_t(Brush::Solid): return 1;
    case std::uint8_t(Brush::Mono): return 4 + 1;  // background, foreground, eight row bytes, origin
    case std::uint8_t(Brush::Colour):
      return KnownFormat(FormatBits(control)) ? int(16 * BytesPerPixel(FormatBits(control))) + 1 : -1;
    default: return -1;
  }
}
// The brush origin dword for a brush origin (x, y), and back: pattern pixel (X, Y) is
// pattern[(Y + oy) AND 7][(X + ox) AND 7].
constexpr std::uint32_t BrushOrigin(std::int32_t x, std::int32_t y) {
  return std::uint32_t(-x & 7) | std::uint32_t(-y & 7) << 8;
}

// Halves of a dword as signed 16-bit values.
constexpr std::int32_t Low(std::uint32_t d) { return std::int16_t(d & 0xFFFF); }
constexpr std::int32_t High(std::uint32_t d) { return std::int16_t(d >> 16); }
// x low, y high (host data, clip pairs, scissor, line points).
constexpr std::uint32_t XY(std::int32_t x, std::int32_t y) {
  return std::uint32_t(y) << 16 | (std::uint32_t(x) & 0xFFFF);
}
// x high, y low (rectangle packets).
constexpr std::uint32_t YX(std::int32_t x, std::int32_t y) {
  return std::uint32_t(x) << 16 | (std::uint32_t(y) & 0xFFFF);
}

// Pitch-offset words: bits 0-21 the card address / 1024; bits 22-29 the pitch / 64 bytes, bits 30-31
// the layout code (a tiled surface is linear for the CPU and the engine alike; what a destination's code
// changes is the layout its rows are recorded in, hw/memory_layout.h). The family-50 form has the pitch
// in pixels: bits 22-30 the pitch / 32 pixels, bit 31 tiled (code 1), and the address bits AND 0x3FFFFC.
constexpr std::uint32_t PitchOffset(std::uint32_t pitch_bytes, std::uint32_t card) {
  return ((pitch_bytes >> 6) & 0xFF) << 22 | (card >> 10);
}
constexpr std::uint32_t PitchOffsetF50(std::uint32_t pitch_pixels, std::uint32_t card) {
  return (pitch_pixels & 0x3FE0) << 17 | ((card >> 10) & 0x3FFFFC);
}

// ---- 3D subset ----
// The rectangle primitive of 0x25, 0x29 and 0x35: three vertices (right, top), (left, top), (left,
// bottom) in any order that spans an axis-aligned rectangle, told apart by the payload length: x, y and
// a texel u, v (four floats), the same with two more floats (six), or x, y (floats) and an ARGB colour
// dword (three). 0x25 and 0x29 carry a flag dword first; every form then a vertex-format dword.
enum class VertexLayout : std::uint8_t { Textured, Textured6, Coloured };
struct PrimitiveForm {
  std::uint8_t opcode;
  std::uint32_t payload;
  std::uint32_t lead;  // dwords before the vertices
  VertexLayout layout;
};
inline constexpr std::array<PrimitiveForm, 6> kPrimitiveForms = {{
    {op::kDraw, 14, 2, VertexLayout::Textured},
    {op::kDraw, 11, 2, VertexLayout::Coloured},
    {op::kDrawQuad, 14, 2, VertexLayout::Textured},
    {op::kDrawAlpha, 13, 1, VertexLayout::Textured},
    {op::kDrawAlpha, 19, 1, VertexLayout::Textured6},
    {op::kDrawAlpha, 10, 1, VertexLayout::Coloured},
}};
constexpr unsigned VertexDwords(VertexLayout l) {
  return l == VertexLayout::Textured ? 4 : l == VertexLayout::Textured6 ? 6 : 3;
}
constexpr const PrimitiveForm* FormOf(std::uint8_t opcode, std::uint32_t payload) {
  for (const auto& f : kPrimitiveForms)
    if (f.opcode == opcode && f.payload == payload) return &f;
  return nullptr;
}
static_assert(
    [] {
      for (const auto& f : kPrimitiveForms)
        if (f.lead + 3 * VertexDwords(f.layout) != f.payload) return false;
      return true;
    }(),
    "each primitive form is its lead dwords and three vertices");

}  // namespace sim::hw::packet

namespace sim::hw::reg {

// Ring: base (card address), control, read-pointer write-back address, read and write pointers (dwords).
constexpr std::uint32_t kRingBase = 448, kRingControl = 449, kRingReadAddress = 451, kRingRead = 452, kRingWrite = 453,
                        kRingWriteDelay = 454;
constexpr std::uint32_t kRingSizeMask = 0x3F;        // log2(bytes) - 3
constexpr std::uint32_t kRingNoReadBack = 1u << 27;  // no read-pointer write-back
constexpr unsigned kRingMinLog2 = 9, kRingMaxLog2 = 24;

// Scratch registers 1400-1407 and their write-back to card address (477) + 4i when bit i of 476 is set;
// 479 writes scratch register (478 AND 7).
constexpr std::uint32_t kScratchMask = 476, kScratchAddress = 477, kScratchSelect = 478, kScratchData = 479;
constexpr std::uint32_t kScratch0 = 1400, kScratchCount = 8;

// Time-stamp interrupts: a write of 480 raises status bit 30 once the work before it ran (484 bit 21
// busy meanwhile); with 495 bit 31 armed, status bit 18 when scratch 1401:1400 reaches 486:487.
constexpr std::uint32_t kContextSave = 480, kContextStatus = 484, kContextBusy = 1u << 21;
constexpr std::uint32_t kStampCompareHigh = 486, kStampCompareLow = 487, kStampCompareControl = 495;
constexpr std::uint32_t kStampCompareArmed = 1u << 31;

// Indirect buffers: a packet write of 463 runs 463 dwords at card address 462.
constexpr std::uint32_t kIndirectAddress = 462, kIndirectSize = 463, kIndirectSizeMask = 0xFFFFF;

// Mode (bits 28-31: 8 runs, 0 stops at a packet boundary), micro-engine control and microcode
// (address, then pairs: high dword, low dword), progress counters.
constexpr std::uint32_t kCpMode = 464, kMeControl = 500, kUcodeAddress = 501, kUcodeHigh = 503, kUcodeLow = 504;
constexpr std::uint32_t kModeShift = 28, kModeRun = 8;
constexpr std::uint32_t kUcodePairs = 256;
constexpr std::uint32_t kFetchedDwords = 510, kPacketsRun = 511;

// Engine status (912): bit 31 while work is pending or the command processor cannot run, bit 16 while a
// packet runs, bit 14 while fetched dwords wait; bits 0x10200 for a moment after a mode write.
constexpr std::uint32_t kStatusBusy = 1u << 31, kStatusPacket = 1u << 16, kStatusFetched = 1u << 14;
constexpr std::uint32_t kStatusModeChange = 0x10200;

// Writes kept for tests: state markers and engine synchronisation.
constexpr std::uint32_t kStateMarker = 5011, kEngineSync = 1480, kSyncMarker1477 = 1477, kSyncMarker3339 = 3339,
                        kSyncMarker3223 = 3223;

// Secondary engine: enable (bit 31), buffer (card address), control (size code bits 0-5: 2^(code+1)
// dwords; bit 31 holds the engine), read and write offsets (dwords), counter and status registers its
// pairs write.
constexpr std::uint32_t kSqEnable = 2016, kSqCounterHigh = 2017, kSqBuffer = 2020, kSqControl = 2021, kSqRead = 2023,
                        kSqWrite = 2024, kSqCounterLow = 2026, kSqStatus = 2029;
constexpr std::uint32_t kSqOn = 1u << 31, kSqHold = 1u << 31, kSqBusy = 1u << 31, kSqSizeMask = 0x3F;
// A pair {kSqPair | byte offset, value} writes the register at that byte offset.
constexpr std::uint32_t kSqPair = 0x80000000u;
constexpr std::uint32_t kSqPairCounterLow = 0x1FA8, kSqPairCounterHigh = 0x1F84, kSqPairStatus = 0x1FB4;

// 2D engine state: colour-compare mask of 0x9C, the stamp the engine writes back, default target and
// its scissor (bottom-right, exclusive; top-left 0), the scissor S (top-left, exclusive bottom-right; x
// low, y high), the destination tiling bits (recorded only: the pitch-offset word of every 2D packet names
// its destination's layout).
constexpr std::uint32_t kColourCompareMask = 1395, kEngineStamp = 1404, kDefaultTarget = 1464, kDefaultScissor = 1466,
                        kScissorTopLeft = 1467, kScissorBottomRight = 1468, kDestinationTiling = 1472;
constexpr std::uint32_t kFullScissor = 0x1FFF1FFF;

// 3D subset: blend control (bit 5: per-pixel, by 3008), target colour format (bits 10-13: 0xC00 1-5-5-5,
// 0x1000 5-6-5, 0x1800 8-8-8-8; bit 0 constant alpha), target address, size ((h - 1) << 16 | (w - 1)),
// pitch in pixels (bit 16 tiled: its rows are recorded in layout code 1), texture format (bits 0-4: 3, 4, 6), texture address, constant alpha
// (bits 24-31), second texture (recorded), scissor (inclusive; x low, y high), texture size and pitch
// (bytes - 32), blend function.
constexpr std::uint32_t k3dBlend = 1806, k3dTargetFormat = 1807, k3dTargetAddress = 1808, k3dTargetSize = 1809,
                        k3dTargetPitch = 1810, k3dTextureFormat = 1814, k3dTextureAddress = 1815,
                        k3dConstantAlpha = 1818, k3dScissorTopLeft = 1846, k3dScissorBottomRight = 1847,
                        k3dTextureSize = 1857, k3dTexturePitch = 1858, k3dBlendFunction = 3008;
constexpr std::uint32_t k3dBlendPerPixel = 1u << 5, k3dConstantAlphaOn = 1u << 0;
constexpr std::uint32_t k3dPremultiplied = 0x1298B, k3dText = 0x30002D4C;

// Family-50 personality.
constexpr std::uint32_t kF50EngineStatus = 1488, kF50IndirectAddress = 460, kF50IndirectSize = 461, kF50MeControl = 502,
                        kF50UcodeAddress = 504, kF50UcodeData = 506, kF50Ucode2Address = 1096, kF50Ucode2Data = 1098,
                        kF50StampTrigger = 2573;
constexpr std::uint32_t kF50MeEnable = 1u << 27, kF50MeHalt = 1u << 28;
constexpr std::uint32_t kF50UcodeDwords = 6144;
constexpr std::uint32_t kF50StampTriggerValue = 0x4000000;

}  // namespace sim::hw::reg

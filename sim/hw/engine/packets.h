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
                       kHostData = 0x94, kPolyline = 0x95, kSpans = 0x98, kFill = 0x9A, kCopy = 0x9B, kKeyedCopy = 0x9C;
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
inline constexpr std::array<OpcodeRow, 20> kOpcodes = {{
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

constexpr Unit UnitOf(std::uint8_t opcode) {
  auto it = std::lower_bound(kOpcodes.begin(), kOpcodes.end(), opcode,
                             [](const OpcodeRow& r, std::uint8_t o) { return r.opcode < o; });
  return it != kOpcodes.end() && it->opcode == opcode ? it->unit : Unit::Unknown;
}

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

// Family-50 personality.
constexpr std::uint32_t kF50EngineStatus = 1488, kF50IndirectAddress = 460, kF50IndirectSize = 461, kF50MeControl = 502,
                        kF50UcodeAddress = 504, kF50UcodeData = 506, kF50Ucode2Address = 1096, kF50Ucode2Data = 1098,
                        kF50StampTrigger = 2573;
constexpr std::uint32_t kF50MeEnable = 1u << 27, kF50MeHalt = 1u << 28;
constexpr std::uint32_t kF50UcodeDwords = 6144;
constexpr std::uint32_t kF50StampTriggerValue = 0x4000000;

}  // namespace sim::hw::reg

// Transactions on the chip's hardware I2C engine (registers 36 control/status, 37 setup, 38 data).
#include "cail_chip.h"

using namespace cail;

namespace {

constexpr ULONG kControl = 36, kSetup = 37, kData = 38;
// Flag bits of register 36. RunCycle sets kStart, kStop and kRead as the cycle asks, sets kGo
// last, and polls until kGo reads back clear.
constexpr ULONG kStart = 0x100, kStop = 0x200, kRead = 0x400, kGo = 0x1000;
constexpr ULONG kChunk = 15;  // bytes one cycle moves
// A cycle that has not finished within this much virtual time counts as failed (the longest legal
// cycle, 16 bytes at the slowest prescale with the devices stretching the clock, is far shorter).
constexpr ULONG kCyclePollUs = 20, kCyclePolls = 2500;

// One engine cycle. RunCycle takes bytes from data when read is false and stores them through into
// when it is true, so just the matching pointer has to be set.
struct Cycle {
  bool address = false;
  UCHAR addressByte = 0;
  const UCHAR* data = nullptr;  // bytes to send (write) or the buffer (read)
  UCHAR* into = nullptr;
  ULONG count = 0;
  bool read = false, start = false, stop = false;
};

// Queues the address and outgoing bytes, programs the count, starts the engine and polls it. The
// count is ORed into register 37 unmasked, so it must fit in four bits.
ULONG RunCycle(CAIL_CONTEXT* c, const Cycle& y) {
  if (y.address) WriteReg(c, kData, y.addressByte);
  if (!y.read)
    for (ULONG i = 0; i < y.count; ++i) WriteReg(c, kData, y.data[i]);
  const bool alt = Cap(c, 4, 14);
  // The mask clears the old byte count and address field, whose place depends on the capability.
  // An addressed cycle with 3 data bytes puts 0x103 there with it, 0x13 without; the higher setup
  // bits survive.
  const ULONG m = alt ? 0xFFFFF8F0u : 0xFFFFFF80u;
  const ULONG a = !y.address ? 0 : alt ? 0x100u : 0x10u;
  WriteReg(c, kSetup, y.count | (ReadReg(c, kSetup) & m) | a);
  // Drops the previous cycle's start, stop and read flags; otherwise a continuation chunk would
  // inherit the first chunk's start.
  ULONG ctl = ReadReg(c, kControl) & ~0x700u;
  if (y.start) ctl |= kStart;
  if (y.stop) ctl |= kStop;
  if (y.read) ctl |= kRead;
  WriteReg(c, kControl, ctl);
  RegOr(c, kControl, 4);
  RegOr(c, kControl, kGo);

  ULONG status = 0;
  bool finished = false;
  // Up to 2501 reads 20 us apart, about 50 ms in all.
  for (ULONG i = 0; i <= kCyclePolls; ++i) {
    status = ReadReg(c, kControl);
    if (!(status & kGo)) {
      finished = true;
      break;
    }
    Stall(c, kCyclePollUs);
  }
  if (!finished) return CAIL_ERR_FAILED;
  // Bit 2 wins over bit 1 when both are set, and a cycle that ends with neither still fails unless
  // bit 0 is set.
  if (status & 4) return CAIL_ERR_I2C_STATUS2;
  if (status & 2) return CAIL_ERR_I2C_STATUS1;
  if (!(status & 1)) return CAIL_ERR_FAILED;
  if (y.read)
    for (ULONG i = 0; i < y.count; ++i) y.into[i] = UCHAR(ReadReg(c, kData));
  return CAIL_OK;
}

// Matches first, first + 2, + 4 and + 6: for 0xC1 these are 0xC1, 0xC3, 0xC5 and 0xC7, while 0xC2
// fails the parity test.
bool Reserved(ULONG address, ULONG first) {
  return address >= first && address <= first + 6 && !((address - first) & 1);
}

// Checks that need no register: 0 to go on, else the result.
ULONG CheckRequest(const CAIL_I2C_REQUEST& r) {
  if (r.ulLine == 1) {
    if (r.ulOperation == CAIL_I2C_READ && Reserved(r.ulReadAddress, 0xC1)) return CAIL_ERR_I2C_RESERVED_ADDRESS;
    if (r.ulOperation == CAIL_I2C_WRITE && Reserved(r.ulWriteAddress, 0xC0)) return CAIL_ERR_I2C_RESERVED_ADDRESS;
  } else if (r.ulLine != 4) {
    return CAIL_ERR_I2C_LINE;
  }
  if (r.ulOperation == CAIL_I2C_WRITE) {
    if (r.ulWriteCount > CAIL_I2C_MAX_WRITE) return CAIL_ERR_INVALID_SIZE;
    if (r.ulWriteCount && !r.pucWriteData) return CAIL_ERR_INVALID_CONTEXT;
  } else if (r.ulOperation == CAIL_I2C_READ) {
    // The write phase of a read has the same limit as a write; the read count is bounded by what the
    // caller's reply can hold.
    if (r.ulWriteCount > CAIL_I2C_MAX_WRITE || r.ulReadCount > CAIL_I2C_MAX_READ) return CAIL_ERR_INVALID_SIZE;
    if ((r.ulWriteCount && !r.pucWriteData) || (r.ulReadCount && !r.pucReadBuffer)) return CAIL_ERR_INVALID_CONTEXT;
  }
  return CAIL_OK;
}

ULONG Transfer(CAIL_CONTEXT* c, const CAIL_I2C_REQUEST& r) {
  if (r.ulOperation == CAIL_I2C_WRITE) {
    Cycle y{.address = true,
            .addressByte = UCHAR(r.ulWriteAddress),
            .data = r.pucWriteData,
            .count = r.ulWriteCount,
            .start = true,
            .stop = true};
    return RunCycle(c, y);
  }
  // An operation that is neither read nor write passes CheckRequest too and ends here as success,
  // with no cycle run.
  if (r.ulOperation != CAIL_I2C_READ) return CAIL_OK;
  // The write phase ends without a stop, so the read's start follows on a bus that is still held.
  if (r.ulWriteCount) {
    Cycle y{.address = true,
            .addressByte = UCHAR(r.ulWriteAddress),
            .data = r.pucWriteData,
            .count = r.ulWriteCount,
            .start = true,
            .stop = false};
    if (ULONG e = RunCycle(c, y)) return e;
    RegOr(c, kControl, 1);
  }
  const ULONG n = r.ulReadCount;
  // Rounds up: 15 bytes need one cycle, 16 need two. A count of 0 gives 0 chunks and takes the
  // single-cycle path.
  const ULONG chunks = (n + kChunk - 1) / kChunk;
  if (chunks < 2) {
    Cycle y{.address = true,
            .addressByte = UCHAR(r.ulReadAddress),
            .into = r.pucReadBuffer,
            .count = n,
            .read = true,
            .start = true,
            .stop = true};
    return RunCycle(c, y);
  }
  // Size of the final chunk, 1 to 15: 31 bytes split into 15, 15 and 1, and 30 into 15 and 15.
  const ULONG last = ((n + 14) % kChunk) + 1;
  ULONG done = 0;
  for (ULONG k = 0; k < chunks; ++k) {
    const bool first = k == 0, final = k + 1 == chunks;
    // Just the first chunk carries the address and start, and just the final one the stop, so the
    // device sees one continuous read.
    Cycle y{.address = first,
            .addressByte = UCHAR(r.ulReadAddress),
            .into = r.pucReadBuffer + done,
            .count = final ? last : kChunk,
            .read = true,
            .start = first,
            .stop = final};
    // Chunks already read stay in the caller's buffer when a later one fails.
    if (ULONG e = RunCycle(c, y)) return e;
    done += y.count;
    if (!final) RegOr(c, kControl, 1);
  }
  return CAIL_OK;
}

}  // namespace

extern "C" ULONG ulCAILI2cTransaction(PVOID CailContext, CAIL_I2C_REQUEST* Request) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || !Request) return CAIL_ERR_INVALID_CONTEXT;
  if (Request->ulSize < CAIL_I2C_REQUEST_SIZE) return CAIL_ERR_INVALID_SIZE;
  if (!HasRegisters(c)) return CAIL_ERR_FAILED;
  const CAIL_I2C_REQUEST r = *Request;  // read once
  if (ULONG e = CheckRequest(r)) return e;

  // From here on there is no early return, so both registers are put back whether or not the
  // transfer succeeds.
  const ULONG saved37 = ReadReg(c, kSetup), saved36 = ReadReg(c, kControl);
  WriteReg(c, kSetup, 0xFF020000);
  const ULONG clock = Param(c, CAIL_PARAM_DEFAULT_MEMORY_CLOCK);
  // Clock / (10 * speed), truncated, in 64 bits so the products cannot overflow: clock 20000 at
  // speed 50 gives 40. Speed 0 selects 1, and a quotient of 0 is raised to 1.
  ULONG p = r.ulSpeedKhz ? ULONG((ULONGLONG(clock) * 10) / (ULONGLONG(r.ulSpeedKhz) * 100)) : 1;
  if (p == 0) p = 1;
  // The prescale fills the top byte: 40 gives 0x28190027, and clearing bit 5 next leaves
  // 0x28190007.
  WriteReg(c, kControl, ((p & 0xFF) << 24) | 0x190027);
  RegAnd(c, kControl, ~0x20u);

  const ULONG result = Transfer(c, r);

  WriteReg(c, kSetup, saved37);
  WriteReg(c, kControl, saved36);
  return result;
}

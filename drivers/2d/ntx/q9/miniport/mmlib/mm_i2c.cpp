// The I2C master of the capture bus: the chip's I2C engine (first generation) or two general-purpose pins
// toggled by the library, chosen by the board's hardware table; ownership by cookie.
#include "inc/mm_interfaces.h"
#include "mmlib/mm_internal.h"

namespace {

using namespace mmlib;

// The I2C mode word: 0 until the set-up runs, then one of these.
constexpr ULONG kModeNone = 1, kModeEngine = 2, kModeBitBang = 3;
constexpr ULONG kI2cNoContext = 0xC00000C2;
constexpr ULONG kI2cInvalid = 0xC000000D;
constexpr ULONG kI2cNotFound = 0xC0000008;
constexpr ULONG kI2cBusy = 0xC0000136;
// An owner loses the bus only to another acquire, and only after this many milliseconds since its
// open or its last accepted access.
constexpr ULONG kStealAfterMs = 5000;
// Boards whose capture section the library drives: the chip maker's own and one partner's.
constexpr ULONG kOwnVendorId = 0x7E55;
constexpr ULONG kPartnerVendorId = 0x1014;

// Engine byte registers of the window.
constexpr ULONG kEngineStatus = 0x90, kEngineCommand = 0x91, kEngineTiming0 = 0x92, kEngineTiming1 = 0x93,
                kEngineCount0 = 0x94, kEngineCount1 = 0x95, kEngineReset = 0x96, kEngineLimit = 0x97,
                kEngineData = 0x98;
constexpr UCHAR kDone = 0x1, kNoAck = 0x2, kAbort = 0x4;

// Register numbers and bit masks of one pin pair. A bit set in `enable` drives that line at the
// level held in `out`; clearing it releases the line, so that `in` shows what the device puts
// there.
struct PinSet {
  ULONG enable, out, in, data, clock;
};
constexpr PinSet kPinsNibble7 = {108, 107, 109, 0x400000, 0x800000};
constexpr PinSet kPinsNibble8 = {104, 103, 105, 0x200, 0x400};
constexpr PinSet kPinsNibble9 = {104, 103, 105, 0x4000, 0x8000};


// The step shrinks as the rate grows: 62500 / 1000 stalls 62 microseconds, and a rate above 62500
// gives 0 by integer division. A stored rate of 0 counts as 1000, which keeps the divisor from
// being zero.
void Delay(MM_CONTEXT* mm) {
  const ULONG rate = mm->lib.i2cClockRate ? mm->lib.i2cClockRate : 1000;
  vMMStall(62500 / rate);
}

// ---- bit-bang ----

void Modify(MM_CONTEXT* mm, ULONG reg, ULONG clear, ULONG set) { SetReg(mm, reg, (Reg(mm, reg) & ~clear) | set); }
void EnableBoth(MM_CONTEXT* mm) { Modify(mm, mm->lib.i2cEnableReg, 0, mm->lib.i2cDataMask | mm->lib.i2cClockMask); }

void SetClock(MM_CONTEXT* mm, bool v) {
  const MM_LIBRARY_STATE& s = mm->lib;
  Modify(mm, s.i2cEnableReg, 0, s.i2cClockMask);
  Delay(mm);
  Modify(mm, s.i2cOutReg, s.i2cClockMask, v ? s.i2cClockMask : 0);
  Delay(mm);
  Delay(mm);
}

// Leaves the data pin driven, so a device can answer only after ReleaseData.
void SetData(MM_CONTEXT* mm, bool v) {
  const MM_LIBRARY_STATE& s = mm->lib;
  Modify(mm, s.i2cEnableReg, 0, s.i2cDataMask);
  Delay(mm);
  Modify(mm, s.i2cOutReg, s.i2cDataMask, v ? s.i2cDataMask : 0);
  Delay(mm);
  Delay(mm);
}

void ReleaseData(MM_CONTEXT* mm) { Modify(mm, mm->lib.i2cEnableReg, mm->lib.i2cDataMask, 0); }

// The line is released first, since a pin still driven from here would hide the device's level.
bool ReadData(MM_CONTEXT* mm) {
  ReleaseData(mm);
  Delay(mm);
  return (Reg(mm, mm->lib.i2cInReg) & mm->lib.i2cDataMask) != 0;
}

// Data falls while the clock is high, which is the I2C start condition. The clock is left low so
// that the first data bit can be set up without signalling another start or stop.
void BitStart(MM_CONTEXT* mm) {
  EnableBoth(mm);
  SetData(mm, true);
  Delay(mm);
  SetClock(mm, true);
  Delay(mm);
  SetData(mm, false);
  Delay(mm);
  SetClock(mm, false);
  Delay(mm);
}

// Data is low before the clock goes high, so its rise under the high clock forms the stop
// condition.
void BitStop(MM_CONTEXT* mm) {
  EnableBoth(mm);
  SetData(mm, false);
  Delay(mm);
  SetClock(mm, true);
  Delay(mm);
  SetData(mm, true);
  Delay(mm);
  ReleaseData(mm);
}

// The highest bit goes first: 0x88 is sent as 1, 0, 0, 0, 1, 0, 0, 0. Each bit is in place before
// its clock pulse and held until the clock is low again.
void BitWriteByte(MM_CONTEXT* mm, UCHAR byte) {
  EnableBoth(mm);
  for (int bit = 7; bit >= 0; --bit) {
    SetData(mm, (byte >> bit) & 1);
    Delay(mm);
    SetClock(mm, true);
    Delay(mm);
    SetClock(mm, false);
    Delay(mm);
  }
}

// Gives the device the ninth clock of a written byte. The line is sampled while the clock is high;
// low means acknowledged and returns true.
bool BitReadAck(MM_CONTEXT* mm) {
  Modify(mm, mm->lib.i2cEnableReg, 0, mm->lib.i2cClockMask);
  ReleaseData(mm);
  Delay(mm);
  SetClock(mm, true);
  Delay(mm);
  const bool high = ReadData(mm);
  SetClock(mm, false);
  Delay(mm);
  return !high;
}

void BitSendAck(MM_CONTEXT* mm) {
  EnableBoth(mm);
  SetData(mm, false);
  Delay(mm);
  SetClock(mm, true);
  Delay(mm);
  SetClock(mm, false);
  Delay(mm);
  ReleaseData(mm);
}

UCHAR BitReadByte(MM_CONTEXT* mm) {
  Modify(mm, mm->lib.i2cEnableReg, 0, mm->lib.i2cClockMask);
  ReleaseData(mm);
  UCHAR byte = 0;
  for (int i = 0; i < 8; ++i) {
    SetClock(mm, true);
    Delay(mm);
    byte = static_cast<UCHAR>((byte << 1) | (ReadData(mm) ? 1 : 0));
    SetClock(mm, false);
    Delay(mm);
  }
  return byte;
}

void BitOperation(MM_CONTEXT* mm, I2C_CONTROL* c) {
  c->Status = I2C_STATUS_NOERROR;
  if (c->Flags & I2C_FLAGS_START) BitStart(mm);
  if (c->Command == I2C_COMMAND_WRITE) {
    BitWriteByte(mm, c->Data);
    // BitReadAck stands first in the condition so that the ninth clock is sent even when the
    // caller did not ask for the check.
    if (!BitReadAck(mm) && (c->Flags & I2C_FLAGS_ACK)) c->Status = I2C_STATUS_ERROR;
  } else if (c->Command == I2C_COMMAND_READ) {
    c->Data = BitReadByte(mm);
    if (c->Flags & I2C_FLAGS_ACK) BitSendAck(mm);
  }
  if (c->Flags & I2C_FLAGS_STOP) BitStop(mm);
}

// ---- engine ----

// Polls the engine's status byte until one of `bits` is set; 0 after 100 ms of virtual time.
UCHAR PollEngine(MM_CONTEXT* mm, UCHAR bits) {
  constexpr ULONG kPollUs = 10, kLimitUs = 100000;
  for (ULONG waited = 0;; waited += kPollUs) {
    const UCHAR status = RegByte(mm, kEngineStatus);
    // The whole status byte is returned, so the caller can tell which bit ended the wait. It is
    // read before the limit is tested, so a bit set during the last stall still counts.
    if (status & bits) return status;
    if (waited >= kLimitUs) return 0;
    vMMStall(kPollUs);
  }
}

void EngineReset(MM_CONTEXT* mm) {
  SetRegByte(mm, kEngineReset, 3);
  SetRegByte(mm, kEngineReset, 2);
  SetRegByte(mm, kEngineStatus, 0xA7);
}

// The 0x10 bit of the command register stays set while the stop is pending; false means it was
// still set after 100 ms.
bool EngineStop(MM_CONTEXT* mm) {
  SetRegByte(mm, kEngineStatus, RegByte(mm, kEngineStatus) & 0xF8);
  SetRegByte(mm, kEngineCommand, 0x18);
  constexpr ULONG kPollUs = 10, kLimitUs = 100000;
  for (ULONG waited = 0; RegByte(mm, kEngineCommand) & 0x10; waited += kPollUs) {
    if (waited >= kLimitUs) return false;
    vMMStall(kPollUs);
  }
  return true;
}

void EngineOperation(MM_CONTEXT* mm, I2C_CONTROL* c) {
  EngineReset(mm);
  c->Status = I2C_STATUS_NOERROR;
  SetRegByte(mm, kEngineStatus, (RegByte(mm, kEngineStatus) & 7) | 7);
  SetRegByte(mm, kEngineStatus, 0x20);
  SetRegByte(mm, kEngineTiming0, 50);
  SetRegByte(mm, kEngineTiming1, 50);
  SetRegByte(mm, kEngineLimit, static_cast<UCHAR>((mm->lib.i2cClockRate * 5) >> 10));
  // The flags add up to the command byte: a write with start and stop gives 1 | 2, sent below as
  // 0x13, and a read with stop alone is sent as 0x16.
  UCHAR command = 0;
  if (c->Flags & I2C_FLAGS_START) command |= 1;
  if (c->Flags & I2C_FLAGS_STOP) command |= 2;
  if (c->Command == I2C_COMMAND_WRITE) SetRegByte(mm, kEngineData, c->Data);
  if (c->Command == I2C_COMMAND_READ) command |= 4;
  if (c->Command == I2C_COMMAND_WRITE || c->Command == I2C_COMMAND_READ) {
    SetRegByte(mm, kEngineCount0, static_cast<UCHAR>((RegByte(mm, kEngineCount0) & 0xF0) | 1));
    SetRegByte(mm, kEngineCount1, RegByte(mm, kEngineCount1) & 0xF8);
  }
  SetRegByte(mm, kEngineStatus, 4);
  SetRegByte(mm, kEngineCommand, command | 0x10);
  // A missing acknowledge ends the transfer with that bit alone.
  const UCHAR status = PollEngine(mm, kDone | kNoAck | kAbort);
  // A missing acknowledge fails only a write that asked for the check; a read takes the data byte
  // whichever of the two bits ended it.
  if (status & (kDone | kNoAck)) {
    if ((status & kNoAck) && c->Command == I2C_COMMAND_WRITE && (c->Flags & I2C_FLAGS_ACK))
      c->Status = I2C_STATUS_ERROR;
    else if (c->Command == I2C_COMMAND_READ)
      c->Data = RegByte(mm, kEngineData);
    return;
  }
  c->Status = I2C_STATUS_ERROR;  // aborted, or the engine never answered
  if (RegByte(mm, kEngineStatus) & kAbort) SetRegByte(mm, kEngineStatus, 4);
}

void Stop(MM_CONTEXT* mm) {
  if (mm->lib.i2cMode == kModeEngine)
    EngineStop(mm);
  else if (mm->lib.i2cMode == kModeBitBang)
    BitStop(mm);
}

// Also refuses mode 0, the state of a zeroed context before the set-up has run.
bool Usable(const MM_CONTEXT* mm) {
  return mm && (mm->lib.i2cMode == kModeEngine || mm->lib.i2cMode == kModeBitBang);
}

ULONG OpenBus(MM_CONTEXT* mm, ULONG acquire, I2C_CONTROL* c) {
  if (!Usable(mm)) return kI2cNoContext;
  MM_LIBRARY_STATE& s = mm->lib;
  if (FeatureOff(mm, MMF_I2C)) {
    c->Status = I2C_STATUS_ERROR;
    return kI2cInvalid;
  }
  const ULONG now = ulMMGetTickMs();
  if (acquire) {
    // The unsigned difference stays right when the tick counter wraps: a last access at 0xFFFFFF00
    // and a present tick of 0x100 are 512 ms apart. At 4,999 ms the request is refused, at 5,000
    // ms the bus changes hands.
    if (s.i2cBusOpen && now - s.i2cLastAccess < kStealAfterMs) {
      c->Status = I2C_STATUS_BUSY;
      c->dwCookie = 0;
      return kI2cBusy;
    }
    if (!bMMIsMemorySpaceEnabled(mm)) {
      c->Status = I2C_STATUS_ERROR;
      return kI2cNoContext;
    }
    s.i2cBusOpen = 1;
    // Zero is skipped because it stands for "no cookie". Counting up also shuts out an owner whose
    // bus was taken over, as its old cookie no longer matches.
    if (++s.i2cCookie == 0) ++s.i2cCookie;
    s.i2cLastAccess = now;
    c->dwCookie = s.i2cCookie;
    c->Status = I2C_STATUS_NOERROR;
    return 0;
  }
  // Both tests are needed: after a release the counter still equals the last cookie, and only the
  // cleared open flag turns a stale copy away.
  if (!s.i2cBusOpen || c->dwCookie != s.i2cCookie) {
    c->Status = I2C_STATUS_ERROR;
    return kI2cNotFound;
  }
  // The holder's cookie is cleared; the context's counter keeps counting, so that a cookie once released
  // (the detection's probe takes the first one) is never handed out again.
  s.i2cBusOpen = 0;
  c->dwCookie = 0;
  c->Status = I2C_STATUS_NOERROR;
  return 0;
}

}  // namespace

namespace mmlib {

BOOL bMMI2CSetup(MM_CONTEXT* mm) {
  MM_LIBRARY_STATE& s = mm->lib;
  // Set before the checks, so that each early return leaves a mode that Usable refuses.
  s.i2cMode = kModeNone;
  s.i2cBusOpen = 0;
  if (IsFamily50(mm) || !HasRegisters(mm)) return FALSE;
  if (mm->boardId != kOwnVendorId && mm->boardId != kPartnerVendorId) return FALSE;
  s.i2cClockRate = 1000;
  PinSet pins = kPinsNibble7;
  const UCHAR type = s.hardwareTable[0];
  const ULONG nibble = type & 0xF;
  // Tested before bit 7, so 0x0F is refused as well as 0x8F. Otherwise a clear bit 7 selects the
  // engine (0x02) and a set one the pins named by the low nibble (0x88).
  if (nibble == 0xF) return FALSE;
  if (!(type & 0x80)) {
    s.i2cMode = kModeEngine;
  } else if (nibble == 7 || nibble == 8 || nibble == 9) {
    s.i2cMode = kModeBitBang;
    if (nibble == 8) pins = kPinsNibble8;
    if (nibble == 9) pins = kPinsNibble9;
  } else {
    return FALSE;
  }
  // The pin routines take their registers and masks from here, so these must be stored before the
  // bus reset below.
  s.i2cEnableReg = pins.enable;
  s.i2cOutReg = pins.out;
  s.i2cInReg = pins.in;
  s.i2cDataMask = pins.data;
  s.i2cClockMask = pins.clock;
  // Bus reset, then a stop.
  if (s.i2cMode == kModeEngine) {
    EngineReset(mm);
  } else {
    EnableBoth(mm);
    SetData(mm, true);
    Delay(mm);
    SetClock(mm, true);
    Delay(mm);
    SetClock(mm, true);
  }
  Stop(mm);
  // The first open counts up before handing out its cookie, which is therefore 33.
  s.i2cCookie = 32;
  return TRUE;
}

// The decoder probe of the detection: the bus is taken and given back; no decoder answers in this design.
UCHAR ulMMProbeDecoder(MM_CONTEXT* mm) {
  I2C_CONTROL c{};
  if (OpenBus(mm, 1, &c) == 0 && c.dwCookie) {
    c.ClockRate = 20000;
    c.Data = 0;
  }
  // If the open failed, the cookie is still 0, which never matches the counter, so this release is
  // refused and another owner keeps the bus.
  OpenBus(mm, 0, &c);
  return 0xFF;
}

}  // namespace mmlib

extern "C" {

ULONG i2cOpen(PVOID device, ULONG acquire, I2C_CONTROL* c) {
  if (!c) return kI2cInvalid;
  return OpenBus(ContextOfDevice(device), acquire, c);
}

ULONG i2cAccess(PVOID device, I2C_CONTROL* c) {
  if (!c) return kI2cInvalid;
  MM_CONTEXT* mm = ContextOfDevice(device);
  if (!Usable(mm)) {
    c->Status = I2C_STATUS_ERROR;
    return kI2cNoContext;
  }
  if (FeatureOff(mm, MMF_I2C)) {
    c->Status = I2C_STATUS_ERROR;
    return kI2cInvalid;
  }
  MM_LIBRARY_STATE& s = mm->lib;
  if (!s.i2cBusOpen || c->dwCookie != s.i2cCookie) {
    c->Status = I2C_STATUS_BUSY;
    return kI2cNotFound;
  }
  // The default for the paths that do no transfer: a clock rate of 0 returns 0 with this status,
  // so callers must look at both the result and Status.
  c->Status = I2C_STATUS_ERROR;
  ULONG result = 0;
  switch (c->Command) {
    case I2C_COMMAND_NULL:
    case I2C_COMMAND_READ:
    case I2C_COMMAND_WRITE:
      if (!c->ClockRate) break;
      // The rate outlives this call: a later reset, which carries no rate of its own, stops the
      // bus at this pace.
      s.i2cClockRate = c->ClockRate;
      if (s.i2cMode == kModeBitBang)
        BitOperation(mm, c);
      else
        EngineOperation(mm, c);
      break;
    case I2C_COMMAND_RESET:
      Stop(mm);
      c->Status = I2C_STATUS_NOERROR;
      break;
    case I2C_COMMAND_STATUS: c->Status = I2C_STATUS_NOERROR; break;
    default: result = kI2cInvalid; break;
  }
  // Renews the owner's hold whatever the command was, so a status request is enough to keep the
  // bus. Accesses refused above do not get here and renew nothing.
  s.i2cLastAccess = ulMMGetTickMs();
  return result;
}

}  // extern "C"

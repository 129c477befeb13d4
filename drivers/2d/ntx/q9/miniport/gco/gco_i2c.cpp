// The I2C engine object: the display layer's access to the chip's I2C buses through a software
// (bit-bang) engine on GPIO-style line registers and the chip's two hardware engines. Lines come from the
// built-in list (plus one legacy ROM line) or from a command-table ROM's line table.
#include <algorithm>
#include <cstring>

#include "gco/gco.h"

namespace {

constexpr ULONG kMaxEngines = 3, kMaxLines = 8, kReceiveBytes = 256, kHardwarePacket = 15, kDefaultSpeed = 15;
constexpr ULONG kStretchPolls = 128, kStartTries = 11;
constexpr ULONG kOk = 0, kFailed = 1;
constexpr ULONG ENGINE_SOFTWARE = 1, ENGINE_HW2 = 2, ENGINE_HW3 = 3;
constexpr ULONG LINE_SOFTWARE = 0x1, LINE_HW2 = 0x2, LINE_HW3 = 0x4;
constexpr ULONG FLAG_CMD_ROM = 0x4, FLAG_HW_ENGINES = 0x8, FLAG_SECOND_PINS = 0x10;

struct I2C_PIN_FIELD {
  ULONG ulRegister, ulSaved, ulMask;
};
struct I2C_PIN {
  I2C_PIN_FIELD Input, Output, Enable, Mask;
};
struct I2C_LINE {
  ULONG ulSize, ulId, ulZero, ulFlags;
  I2C_PIN Data, Clock;
  ULONG ulHwLine, ulPinMask, ulPinShift;
};
static_assert(sizeof(I2C_LINE) == 124);
struct I2C_ENGINE {
  ULONG ulSize, ulType, ulCaps, ulLineMask, ulSpeed, ulBitDelay, ulSendStart, ulSendStop, ulOption;
};
static_assert(sizeof(I2C_ENGINE) == 36);

struct I2C_PRIVATE;
// The line callbacks of the software engine.
struct I2C_LINE_CALLBACKS {
  BOOL (*ReadPin)(I2C_PRIVATE* o, const I2C_PIN& pin);
  void (*WritePin)(I2C_PRIVATE* o, const I2C_PIN& pin, BOOL high);
  void (*Setup)(I2C_PRIVATE* o, I2C_LINE& line);
  void (*Restore)(I2C_PRIVATE* o, I2C_LINE& line);
};

// The object's part of the layer's block.
struct I2C_PRIVATE {
  PVOID pvMiniport;
  PVOID pvRegisters;
  GCO_ROM_VIEW Rom;
  ULONG ulFamily;
  ULONG ulFlags;
  ULONG ulEngineCount;
  I2C_ENGINE aEngines[kMaxEngines];
  ULONG ulLineCount;
  I2C_LINE aLines[kMaxLines];
  const I2C_LINE_CALLBACKS* pCallbacks;
  ULONG ulDefaultSpeed;
  UCHAR aucReceive[kReceiveBytes];
  ULONG ulReceiveValid;
  PVOID pvValue;
  ULONG ulSavedLines;  // bit i: line i's registers are saved, to be written back when its transaction ends
  ULONG ulEngineClaimed;  // this object set register 10 bit 9 (command-table ROMs) and still holds it
};
static_assert(sizeof(I2C_PRIVATE) <= I2C_ENGINE_MIN_PRIVATE_SIZE, "the object lives in the layer's 1,472 bytes");

I2C_PRIVATE* P(PVOID p) { return static_cast<I2C_PRIVATE*>(p); }
ULONG Rd(I2C_PRIVATE* o, ULONG r) { return ulGCOReadRegister(o->pvRegisters, r); }
void Wr(I2C_PRIVATE* o, ULONG r, ULONG v) { vGCOWriteRegister(o->pvRegisters, r, v); }
void Us(ULONG us) { vGCOStallMicroseconds(us); }
bool In(ULONG f, ULONG lo, ULONG hi) { return f >= lo && f <= hi; }

// ---- line callbacks ----

BOOL ReadPin(I2C_PRIVATE* o, const I2C_PIN& pin) { return (Rd(o, pin.Input.ulRegister) & pin.Input.ulMask) ? TRUE : FALSE; }
// High releases the pin (its enable bit cleared); low drives it (enable bit set, output low).
void WritePin(I2C_PRIVATE* o, const I2C_PIN& pin, BOOL high) {
  const ULONG v = Rd(o, pin.Enable.ulRegister);
  Wr(o, pin.Enable.ulRegister, high ? v & ~pin.Enable.ulMask : v | pin.Enable.ulMask);
}
// Set-up at every transfer: the line's eight registers saved, then for data and clock the pin taken over
// (its mask bit set) and its output bit cleared, so that setting its enable drives the wire low. Only the
// first set-up of a transaction saves: a later one (the next packet, the start condition of an abort after a
// failed transfer) would save wires the object itself drives, and the end of the transaction would leave
// them driven.
ULONG LineBit(I2C_PRIVATE* o, const I2C_LINE& l) { return 1u << ULONG(&l - o->aLines); }
void SetupLine(I2C_PRIVATE* o, I2C_LINE& l) {
  if (!(o->ulSavedLines & LineBit(o, l))) {
    for (I2C_PIN* pin : {&l.Data, &l.Clock})
      for (I2C_PIN_FIELD* f : {&pin->Input, &pin->Output, &pin->Enable, &pin->Mask}) f->ulSaved = Rd(o, f->ulRegister);
    o->ulSavedLines |= LineBit(o, l);
  }
  for (I2C_PIN* pin : {&l.Data, &l.Clock}) {
    if (pin->Mask.ulMask) Wr(o, pin->Mask.ulRegister, Rd(o, pin->Mask.ulRegister) | pin->Mask.ulMask);
    Wr(o, pin->Output.ulRegister, Rd(o, pin->Output.ulRegister) & ~pin->Output.ulMask);
  }
}
// The end of the transaction: the saved registers written back (nothing when none are saved).
void RestoreLine(I2C_PRIVATE* o, I2C_LINE& l) {
  if (!(o->ulSavedLines & LineBit(o, l))) return;
  for (I2C_PIN* pin : {&l.Data, &l.Clock})
    for (I2C_PIN_FIELD* f : {&pin->Mask, &pin->Enable, &pin->Output, &pin->Input})
      if (f != &pin->Input) Wr(o, f->ulRegister, f->ulSaved);
  o->ulSavedLines &= ~LineBit(o, l);
}
constexpr I2C_LINE_CALLBACKS kCallbacks = {ReadPin, WritePin, SetupLine, RestoreLine};

// ---- the software engine ----

struct Bus {
  I2C_PRIVATE* o;
  I2C_ENGINE& e;
  I2C_LINE& l;
  void Data(BOOL high) { o->pCallbacks->WritePin(o, l.Data, high); }
  void Clock(BOOL high) { o->pCallbacks->WritePin(o, l.Clock, high); }
  BOOL DataIn() { return o->pCallbacks->ReadPin(o, l.Data); }
  BOOL ClockIn() { return o->pCallbacks->ReadPin(o, l.Clock); }
  // A device may hold the clock low (stretching): up to 128 polls.
  BOOL ulI2CWaitClockHigh() {
    for (ULONG i = 0; i < kStretchPolls; ++i) {
      Us(e.ulOption + 8);
      if (ClockIn()) return TRUE;
    }
    return FALSE;
  }
  BOOL Start() {
    if (e.ulSendStart != 1) return TRUE;
    Clock(TRUE);
    ULONG tries = 0;
    for (Data(TRUE); !DataIn(); Data(TRUE))
      if (++tries >= kStartTries) return FALSE;
    Clock(TRUE);
    Us(2);
    if (!ulI2CWaitClockHigh()) return FALSE;
    Data(FALSE), Us(4);
    Clock(FALSE), Us(4);
    return TRUE;
  }
  BOOL Stop() {
    if (e.ulSendStop != 1) return TRUE;
    Clock(FALSE), Data(FALSE), Us(1);
    Clock(TRUE);
    if (!ulI2CWaitClockHigh()) return FALSE;
    Data(TRUE), Us(3);
    return DataIn();
  }
  // TRUE when acknowledged; a clock that is never released fails too.
  BOOL Send(UCHAR byte) {
    for (int bit = 7; bit >= 0; --bit) {
      Data((byte >> bit) & 1);
      Us(e.ulBitDelay);
      Clock(TRUE);
      if (!ulI2CWaitClockHigh()) return FALSE;
      Clock(FALSE);
    }
    Data(TRUE), Us(1);
    Clock(TRUE), Us(1);
    if (!ulI2CWaitClockHigh()) return FALSE;
    Us(1);
    const BOOL ack = !DataIn();
    Clock(FALSE), Us(1);
    return ack;
  }
  BOOL Receive(UCHAR* byte, BOOL more) {
    UCHAR v = 0;
    for (int bit = 7; bit >= 0; --bit) {
      Clock(TRUE);
      if (!ulI2CWaitClockHigh()) return FALSE;
      v = UCHAR(v << 1 | (DataIn() ? 1 : 0));
      Clock(FALSE);
      Us(e.ulBitDelay);
    }
    Data(more ? FALSE : TRUE), Us(1);
    Clock(TRUE);
    if (!ulI2CWaitClockHigh()) return FALSE;
    Clock(FALSE), Us(1);
    Data(TRUE), Us(1);
    *byte = v;
    return TRUE;
  }
  BOOL Reset() {
    Clock(FALSE), Us(15000);
    Clock(TRUE), Data(TRUE);
    Clock(FALSE), Us(15000);
    Clock(TRUE);
    return ulI2CWaitClockHigh();
  }
};

struct SoftTransfer {
  I2C_PRIVATE* o;
  ULONG engine, line;
  BOOL read;
  UCHAR address;
  const UCHAR* data;
  ULONG length;
  ULONG flags;
  BOOL ok;
};

BOOLEAN RunSoftTransfer(PVOID p) {
  SoftTransfer& t = *static_cast<SoftTransfer*>(p);
  I2C_PRIVATE* o = t.o;
  Bus bus{o, o->aEngines[t.engine], o->aLines[t.line]};
  o->pCallbacks->Setup(o, o->aLines[t.line]);
  if ((t.flags & 0x1) && !bus.Reset()) return t.ok = FALSE;
  if (!t.read) {
    BOOL ok = bus.Start() && bus.Send(t.address);
    for (ULONG i = 0; ok && i < t.length; ++i) ok = bus.Send(t.data[i]);
    const BOOL stopped = bus.Stop();
    return t.ok = ok && stopped;
  }
  o->ulReceiveValid = FALSE;
  if (!bus.Start()) return t.ok = FALSE;
  if (!bus.Send(t.address)) {
    bus.Stop();
    return t.ok = FALSE;
  }
  BOOL ok = TRUE;
  for (ULONG i = 0; ok && i < t.length; ++i) ok = bus.Receive(&o->aucReceive[i], i + 1 < t.length);
  const BOOL stopped = bus.Stop();
  t.ok = ok && stopped;
  o->ulReceiveValid = t.ok;
  return t.ok;
}

// ---- the hardware engines ----

ULONG Control(const I2C_ENGINE& e) { return e.ulType == ENGINE_HW3 ? 36 : 184; }
// A software engine on a line of the type-2 hardware engine reaches that engine's registers.
bool ActsAsType2(I2C_PRIVATE* o, ULONG engine, ULONG line) {
  const I2C_ENGINE& e = o->aEngines[engine];
  return e.ulType == ENGINE_HW2 || (e.ulType == ENGINE_SOFTWARE && line < o->ulLineCount && (o->aLines[line].ulFlags & LINE_HW2));
}

bool ValidEngine(I2C_PRIVATE* o, ULONG engine) { return o && engine < o->ulEngineCount && engine < kMaxEngines; }
bool ValidPair(I2C_PRIVATE* o, ULONG engine, ULONG line) {
  return ValidEngine(o, engine) && line < o->ulLineCount && line < kMaxLines;
}

ULONG SoftDelay(ULONG kHz) {
  if (!kHz) kHz = kDefaultSpeed;  // a speed of 0 means the default
  const ULONG B = kHz <= 20 ? 900 : kHz < 50 ? 750 : kHz <= 75 ? 550 : 250;
  return std::max<ULONG>((B - 8) / kHz, 1);
}

// ---- slots ----

ULONG EnumEngine(PVOID p, ULONG index, PULONG four) {
  I2C_PRIVATE* o = P(p);
  if (!four || !ValidEngine(o, index)) return 1;
  const I2C_ENGINE& e = o->aEngines[index];
  four[0] = e.ulType;
  four[1] = e.ulCaps;
  four[2] = e.ulLineMask;
  four[3] = e.ulType == ENGINE_SOFTWARE ? kReceiveBytes : kHardwarePacket;  // the largest packet
  return 0;
}

ULONG EnumLine(PVOID p, ULONG index, PULONG three) {
  I2C_PRIVATE* o = P(p);
  if (!o || !three || index >= o->ulLineCount || index >= kMaxLines) return 1;
  three[0] = o->aLines[index].ulId;
  three[1] = 0;
  three[2] = o->aLines[index].ulFlags;
  return 0;
}

ULONG ulI2CStartTransaction(PVOID p, ULONG engine, ULONG line) {
  I2C_PRIVATE* o = P(p);
  if (!ValidPair(o, engine, line)) return 1;
  const I2C_ENGINE& e = o->aEngines[engine];
  if (e.ulType == ENGINE_SOFTWARE) {
    o->pCallbacks->Setup(o, o->aLines[line]);
    Bus bus{o, o->aEngines[engine], o->aLines[line]};
    return bus.Start() ? 0 : 1;
  }
  Wr(o, Control(e), Rd(o, Control(e)) | 0x800);
  return 0;
}

void vI2CSetSpeed(PVOID p, ULONG engine, ULONG line, ULONG kHz, ULONG argument, ULONG value) {
  I2C_PRIVATE* o = P(p);
  if (!ValidPair(o, engine, line)) return;
  I2C_ENGINE& e = o->aEngines[engine];
  if (!kHz) kHz = o->ulDefaultSpeed ? o->ulDefaultSpeed : kDefaultSpeed;
  if (e.ulType == ENGINE_SOFTWARE) {
    // The option word comes from the slave's extra time, not from the clock reference.
    e.ulSpeed = kHz;
    e.ulBitDelay = SoftDelay(kHz);
    e.ulOption = argument;
    return;
  }
  const ULONG c = Control(e), cfg = c + 1;
  Wr(o, cfg, (Rd(o, cfg) & 0x00FDFF8F) | (argument & 0xFF) << 24 | 0x20010);
  const ULONG m = kHz <= 250 ? 127 : 32;
  const I2C_LINE& l = o->aLines[line];
  const ULONG divider = std::min<ULONG>(value * 10 / (kHz * m * 4), 0xFF);
  const ULONG pins = (l.ulHwLine << l.ulPinShift) & l.ulPinMask;
  const ULONG v = divider << 16 | m << 24 | pins | (Rd(o, c) & 0xFFFF & ~(0x20 | l.ulPinMask));
  Wr(o, c, v | 0x20);
  Wr(o, c, v & ~0x20u);
  e.ulSpeed = kHz;
}

// On command-table ROMs the video BIOS and the driver share the hardware engines through register 10 bit
// 9: the object claims it when it is free and releases only a claim it made, so a transaction the BIOS's
// claim refused ends without taking the claim from the BIOS.
bool ClaimEngine(I2C_PRIVATE* o) {
  if (!(o->ulFlags & FLAG_CMD_ROM) || o->ulEngineClaimed) return true;
  const ULONG r10 = Rd(o, 10);
  if (r10 & 0x200) return false;  // the video BIOS holds the engine
  Wr(o, 10, r10 | 0x200);
  o->ulEngineClaimed = 1;
  return true;
}
void ReleaseEngine(I2C_PRIVATE* o) {
  if (!o->ulEngineClaimed) return;
  Wr(o, 10, Rd(o, 10) & ~0x200u);
  o->ulEngineClaimed = 0;
}

ULONG ulI2CResetEngine(PVOID p, ULONG engine, ULONG line) {
  I2C_PRIVATE* o = P(p);
  if (!ValidPair(o, engine, line)) return 1;
  if (!ClaimEngine(o)) return 3;
  if (ActsAsType2(o, engine, line) && (Rd(o, 891) & 0x10)) {
    Wr(o, 184, Rd(o, 184) | 0x2000);
    Us(1000);
    return (Rd(o, 184) & 0x2000) ? 0 : 3;
  }
  return 0;
}

ULONG ulI2CStopTransaction(PVOID p, ULONG engine, ULONG line) {
  I2C_PRIVATE* o = P(p);
  if (!ValidPair(o, engine, line)) return 1;
  const I2C_ENGINE& e = o->aEngines[engine];
  if (e.ulType == ENGINE_SOFTWARE) o->pCallbacks->Restore(o, o->aLines[line]);
  if (ActsAsType2(o, engine, line)) {
    if (Rd(o, 891) & 0x10) Wr(o, 184, Rd(o, 184) | 0x4000);
    Wr(o, 185, Rd(o, 185) & ~0x20000u);
  }
  ReleaseEngine(o);
  return 0;
}

ULONG ulI2CGetStatus(PVOID p, ULONG engine, ULONG line) {
  I2C_PRIVATE* o = P(p);
  if (!ValidPair(o, engine, line)) return 0;
  const I2C_ENGINE& e = o->aEngines[engine];
  if (e.ulType == ENGINE_SOFTWARE && !ActsAsType2(o, engine, line)) return 0;
  const ULONG c = Rd(o, e.ulType == ENGINE_HW3 ? 36 : 184);
  if (c & 0x1000) return (c & 0x4000) ? 10 : 7;
  if (!(c & 0x1)) return (c & 0x2) ? 9 : (c & 0x4) ? 8 : 0;
  return 0;
}

ULONG ulI2CTransfer(PVOID p, ULONG engine, ULONG line, ULONG type, ULONG address, PUCHAR data, ULONG length,
                    ULONG start, ULONG stop, ULONG flags) {
  I2C_PRIVATE* o = P(p);
  if (!ValidPair(o, engine, line)) return kFailed;
  I2C_ENGINE& e = o->aEngines[engine];
  const BOOL read = type == 1 ? FALSE : type == 2 ? TRUE : (address & 1) != 0;
  if (length && !data && !read) return kFailed;
  if (e.ulType == ENGINE_SOFTWARE) {
    if (length > kReceiveBytes) return kFailed;
    e.ulSendStart = start ? 1 : 0;
    e.ulSendStop = stop ? 1 : 0;
    SoftTransfer t{o, engine, line, read, UCHAR(address), data, length, flags, FALSE};
    if ((flags & 0x2) && (e.ulOption & 0x2)) {
      // Serialised with the interrupt path through the miniport's synchronize service at its low priority
      // (the object holds the miniport context, not the video port's device extension).
      if (!bMPSynchronizeExecution(o->pvMiniport, RunSoftTransfer, &t, 1)) return kFailed;
    } else {
      RunSoftTransfer(&t);
    }
    return t.ok ? kOk : kFailed;
  }
  if (length > kHardwarePacket) return kFailed;
  const ULONG c = Control(e), cfg = c + 1, dat = c + 2;
  Wr(o, c, (Rd(o, c) & ~0x400u) | 0x27);
  ULONG v = Rd(o, c) & ~0x420u;
  v = read ? v | 0x400 : v;
  v = (flags & 0x8) ? v | 0xC0 : v & ~0xC0u;
  Wr(o, c, v);
  ULONG k = (Rd(o, cfg) & ~0x3001Fu) | length | 0x20000 | ((flags & 0x8) ? 0x10000 : 0);
  k |= 0x10;  // the address byte goes first
  Wr(o, cfg, k);
  Wr(o, dat, address & 0xFF);
  for (ULONG i = 0; !read && i < length; ++i) Wr(o, dat, data[i]);
  v = (Rd(o, c) & ~0x300u) | (start ? 0x100 : 0) | (stop ? 0x200 : 0);
  Wr(o, c, v | 0x1000);
  return kOk;
}

ULONG ulI2CReadData(PVOID p, ULONG engine, ULONG, ULONG, PUCHAR buffer, ULONG length) {
  I2C_PRIVATE* o = P(p);
  if (!ValidEngine(o, engine) || (length && !buffer)) return kFailed;
  const I2C_ENGINE& e = o->aEngines[engine];
  if (e.ulType == ENGINE_SOFTWARE) {
    if (!o->ulReceiveValid || length > kReceiveBytes) return kFailed;
    std::memcpy(buffer, o->aucReceive, length);
    return kOk;
  }
  if (length > kHardwarePacket) return kFailed;
  for (ULONG i = 0; i < length; ++i) buffer[i] = UCHAR(Rd(o, Control(e) + 2));
  return kOk;
}

void Release(PVOID) {}

// ---- the command-table object's slots ----

ULONG StartTransactionCmd(PVOID p, ULONG engine, ULONG line) {
  I2C_PRIVATE* o = P(p);
  if (!ValidPair(o, engine, line) || o->aEngines[engine].ulType != ENGINE_SOFTWARE) return 1;
  return ulI2CStartTransaction(p, engine, line);
}
ULONG StopTransactionCmd(PVOID p, ULONG engine, ULONG line) {
  I2C_PRIVATE* o = P(p);
  if (!ValidPair(o, engine, line)) return 1;
  if (o->aEngines[engine].ulType & 1) o->pCallbacks->Restore(o, o->aLines[line]);
  return 0;
}
ULONG TransferCmd(PVOID p, ULONG engine, ULONG line, ULONG type, ULONG address, PUCHAR data, ULONG length, ULONG start,
                  ULONG stop, ULONG flags) {
  I2C_PRIVATE* o = P(p);
  if (!ValidPair(o, engine, line) || o->aEngines[engine].ulType != ENGINE_SOFTWARE) return kFailed;
  return ulI2CTransfer(p, engine, line, type, address, data, length, start, stop, flags);
}
ULONG ReadDataCmd(PVOID p, ULONG engine, ULONG a, ULONG b, PUCHAR buffer, ULONG length) {
  I2C_PRIVATE* o = P(p);
  if (!ValidEngine(o, engine) || o->aEngines[engine].ulType != ENGINE_SOFTWARE) return kFailed;
  return ulI2CReadData(p, engine, a, b, buffer, length);
}

// ---- line sources ----

void PinOnOneRegister(I2C_PIN& pin, ULONG r, ULONG in, ULONG out, ULONG en) {
  pin.Input = {r, 0, in};
  pin.Output = {r, 0, out};
  pin.Enable = {r, 0, en};
  pin.Mask = {r, 0, 0};  // these registers have no separate mask bits
}

// The line of a DDC GPIO register (24, 25, 26): its id (3, 2, 4), the bit-bang pins and the type-2
// engine's line number (0, 1, 2). The pins follow the display objects' DDC helper (GCO_DDC_WIRES) and the
// monitors' wiring: clock on bits 0, 8 and 16, data on bits 1, 9 and 17.
void DdcLine(I2C_PRIVATE* o, I2C_LINE& l, ULONG reg) {
  const bool second = (o->ulFlags & FLAG_SECOND_PINS) != 0;
  l = {};
  l.ulSize = sizeof(I2C_LINE);
  l.ulId = ulGCODdcLineOfRegister(reg);
  l.ulFlags = LINE_SOFTWARE | LINE_HW2;
  PinOnOneRegister(l.Data, reg, 0x200, 0x2, 0x20000);
  PinOnOneRegister(l.Clock, reg, 0x100, 0x1, 0x10000);
  l.ulHwLine = reg == 24 ? 0 : reg == 25 ? 1 : 2;
  l.ulPinMask = second ? 24 : 16;
  l.ulPinShift = second ? 3 : 4;
}

// The engines in the order software (when a line names bit-bang pins), type 2, type 3, and each engine's
// mask of the lines that name it.
void BuildEngines(I2C_PRIVATE* o) {
  bool software = false;
  for (ULONG i = 0; i < o->ulLineCount; ++i) software = software || (o->aLines[i].ulFlags & LINE_SOFTWARE);
  o->ulEngineCount = 0;
  const ULONG hwCaps = (o->ulFlags & FLAG_HW_ENGINES) ? 16 : 0;
  auto add = [&](ULONG type, ULONG caps) {
    I2C_ENGINE& e = o->aEngines[o->ulEngineCount++];
    e = {sizeof(I2C_ENGINE), type, caps, 0, o->ulDefaultSpeed, SoftDelay(o->ulDefaultSpeed), 1, 1, 0};
  };
  if (software) add(ENGINE_SOFTWARE, 3);
  add(ENGINE_HW2, hwCaps);
  add(ENGINE_HW3, hwCaps);
  for (ULONG i = 0; i < o->ulLineCount; ++i) {
    const ULONG f = o->aLines[i].ulFlags;
    for (ULONG k = 0; k < o->ulEngineCount; ++k) {
      const ULONG t = o->aEngines[k].ulType;
      if ((t == ENGINE_SOFTWARE && (f & LINE_SOFTWARE)) || (t == ENGINE_HW2 && (f & LINE_HW2)) ||
          (t == ENGINE_HW3 && (f & LINE_HW3)))
        o->aEngines[k].ulLineMask |= 1u << i;
    }
  }
}

void vI2CBuildDefaultLines(I2C_PRIVATE* o) {
  o->ulLineCount = 0;
  const bool second = (o->ulFlags & FLAG_SECOND_PINS) != 0;
  for (ULONG i = 0; i < 7; ++i) {
    I2C_LINE& l = o->aLines[o->ulLineCount++];
    l = {};
    l.ulSize = sizeof(I2C_LINE);
    l.ulFlags = LINE_SOFTWARE | LINE_HW2;
    if (i == 0) l.ulFlags = LINE_HW3, l.ulId = 0x100, l.ulHwLine = 3;
    if (i == 1 || i == 5 || i == 6) continue;
    if (i >= 2) {
      static constexpr ULONG kReg[] = {0, 0, 25, 24, 26};
      DdcLine(o, l, kReg[i]);
      continue;
    }
    l.ulPinMask = second ? 24 : 16;
    l.ulPinShift = second ? 3 : 4;
  }
  // One line from the legacy ROM's I2C table.
  const ULONG header = ulGCOGetRomHeader(o->Rom);
  const ULONG table = ulGCOLegacyHeaderWord(o->Rom, 112);
  UCHAR t[3 + 5];
  if (!header || usGCOReadRomWord(o->Rom, header + 6) < 114 || !table || !bGCOReadRom(o->Rom, table, t, 3) || !t[2] ||
      !bGCOReadRom(o->Rom, table + 3, t + 3, 5))
    return;
  const ULONG r = ULONG(t[4]) | ULONG(t[5]) << 8, clockBit = t[6], dataBit = t[7];
  if (r < 1 || r + 2 >= GCO_REGISTER_COUNT || clockBit > 31 || dataBit > 31) return;
  I2C_LINE& l = o->aLines[o->ulLineCount++];
  l = {};
  l.ulSize = sizeof(I2C_LINE);
  l.ulId = t[3];
  l.ulFlags = LINE_SOFTWARE;
  for (auto [pin, bit] : {std::pair{&l.Data, dataBit}, std::pair{&l.Clock, clockBit}}) {
    const ULONG m = 1u << bit;
    pin->Input = {r + 2, 0, m};
    pin->Output = {r, 0, m};
    pin->Enable = {r + 1, 0, m};
    pin->Mask = {r - 1, 0, m};
  }
}

// The command-table ROM's lines: the records of its GPIO and DDC line table (the ROM readers' layout)
// whose register carries a DDC line's wires, each line once, under the id the display objects name that
// line by and wired as the built-in line of that register. The pad lines (registers 102 and 106) are
// not engine lines: the display objects drive them through their own line hooks.
BOOL bI2CReadRomLines(I2C_PRIVATE* o) {
  GCO_ROM_LINE_RECORD r[GCO_ROM_LINE_RECORDS];
  const ULONG n = ulGCOReadRomLineRecords(o->Rom, r, GCO_ROM_LINE_RECORDS);
  o->ulLineCount = 0;
  for (ULONG i = 0; i < n && o->ulLineCount < kMaxLines; ++i) {
    const ULONG id = ulGCODdcLineOfRegister(r[i].ucRegister);
    if (id < 2 || id > 4) continue;
    bool listed = false;
    for (ULONG k = 0; k < o->ulLineCount; ++k) listed = listed || o->aLines[k].ulId == id;
    if (!listed) DdcLine(o, o->aLines[o->ulLineCount++], r[i].ucRegister);
  }
  return o->ulLineCount != 0;
}

void SetSpeedCmd(PVOID, ULONG, ULONG, ULONG, ULONG, ULONG) {}
ULONG ReturnZero(PVOID, ULONG, ULONG) { return 0; }

I2C_ENGINE_INTERFACE MakeSlots(bool cmd) {
  I2C_ENGINE_INTERFACE g{};
  g.Release = Release;
  g.EnumEngine = EnumEngine;
  g.EnumLine = EnumLine;
  g.StartTransaction = cmd ? StartTransactionCmd : ulI2CStartTransaction;
  g.SetSpeed = cmd ? SetSpeedCmd : vI2CSetSpeed;
  g.ResetEngine = cmd ? ReturnZero : ulI2CResetEngine;
  g.StopTransaction = cmd ? StopTransactionCmd : ulI2CStopTransaction;
  g.GetStatus = cmd ? ReturnZero : ulI2CGetStatus;
  g.Transfer = cmd ? TransferCmd : ulI2CTransfer;
  g.ReadData = cmd ? ReadDataCmd : ulI2CReadData;
  return g;
}

void FillRecord(I2C_ENGINE_INTERFACE* r, bool cmd) {
  const I2C_ENGINE_INTERFACE slots = MakeSlots(cmd);
  const PFN_I2C_ENABLE enable = r->Enable;
  *r = slots;
  r->ulSize = I2C_ENGINE_INTERFACE_SIZE;
  r->Enable = enable ? enable : bI2CEnable;
}

}  // namespace

BOOL bI2CBuildInterface(PVOID block, I2C_ENGINE_INTERFACE* record) {
  I2C_PRIVATE* o = P(block);
  FillRecord(record, false);
  o->pCallbacks = &kCallbacks;
  o->ulDefaultSpeed = kDefaultSpeed;
  if (!(o->ulFlags & FLAG_CMD_ROM) || !bI2CReadRomLines(o)) vI2CBuildDefaultLines(o);
  BuildEngines(o);
  return TRUE;
}

BOOL bI2CBuildInterfaceCmd(PVOID block, I2C_ENGINE_INTERFACE* record) {
  I2C_PRIVATE* o = P(block);
  if (!(o->ulFlags & FLAG_CMD_ROM)) return FALSE;
  FillRecord(record, true);
  o->pCallbacks = &kCallbacks;
  o->ulDefaultSpeed = kDefaultSpeed;
  // A line table that names no line the engine can use leaves it the chip's built-in DDC lines, as the
  // register-programmed engine does (its hardware engines do no transfers here).
  if (!bI2CReadRomLines(o)) vI2CBuildDefaultLines(o);
  BuildEngines(o);
  return TRUE;
}

BOOL bI2CEnable(PVOID miniport, PVOID block, const MP_ADAPTER_INFO* info, I2C_ENGINE_INTERFACE* record, PVOID value) {
  if (!block || !info || !record || record->ulSize < I2C_ENGINE_MIN_PRIVATE_SIZE) return FALSE;
  I2C_PRIVATE* o = P(block);
  std::memset(o, 0, sizeof *o);
  o->pvMiniport = miniport;
  o->pvValue = value;
  o->pvRegisters = info->pvRegisters;
  o->Rom = GcoRomView(info);
  o->ulFamily = info->ulChipFamily;
  record->ulFlags = 0;
  if (bGCOIsCmdTableRom(info)) o->ulFlags |= FLAG_CMD_ROM;
  const ULONG f = info->ulChipFamily;
  if (f == 45 || f == 46 || In(f, 54, 59)) o->ulFlags |= FLAG_SECOND_PINS;
  if (f == 45 || f == 46 || In(f, 54, 59) || f == 25 || f == 44 || f == 52 || f == 53) {
    o->ulFlags |= FLAG_HW_ENGINES;
    return bI2CBuildInterface(block, record);
  }
  if (f == 60 || f == 61) return bI2CBuildInterfaceCmd(block, record);
  return FALSE;
}

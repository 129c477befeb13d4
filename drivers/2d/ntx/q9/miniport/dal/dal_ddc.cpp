// EDID over DDC: the bit-level bus driven through the display object's line hooks (each attempt under
// the miniport's synchronize service), the I2C-layer path, checks and fixes of the block, connection
// detection by DDC and shared DDC lines, and a component-video adapter box's device data.
#include <cstring>

#include "dal_edid.h"
#include "dal_i2c.h"

namespace {

constexpr ULONG kHalfPeriodUs = 10;
// 128 polls spaced 10 microseconds apart give a device about 1.28 ms to let the clock rise before
// a plain wait fails; WaitClockPatiently makes up to eleven such waits, about 14 ms.
constexpr ULONG kClockPolls = 128;
constexpr ULONG kExtraClockWaits = 10;
constexpr ULONG kDdcStartTries = 11;
constexpr ULONG kRepeatedStarts = 10;
constexpr ULONG kByteGapUs = 200;
constexpr ULONG kResetHoldUs = 1500;
constexpr ULONG kEdidBytes = 256;
constexpr UCHAR kFirstAddress = 0xA0;
constexpr UCHAR kPanelAddress = 0xA2;
constexpr ULONG kSyncLowPriority = 1;
// 80 bytes is the least that lets ulDALEdidDisplayTypes classify either kind of block: it looks at
// byte 20 of a 1.x block and at byte 79 of a 2.x one.
constexpr ULONG kMinI2cBytes = 80;
// Extra attempts of the offset write, from the registry: a larger value is taken as this many, so a
// value near 2^32 neither wraps to no attempt at all nor holds the bus for hours.
constexpr ULONG kMaxDdcWriteRetries = 15;

ULONG Type(const DAL_DISPLAY* d) { return ulDALDisplayType(d); }

// Reduces the hook's answer to exactly 0 or 1, because bDALDdcReadByte ORs it straight into the
// byte being assembled.
ULONG ReadLine(DAL_DDC_BUS* b, ULONG line) {
  return b->pDisplay->pInterface->ReadLine(b->pDisplay->pvPrivate, line) ? 1 : 0;
}
void WriteLine(DAL_DDC_BUS* b, ULONG value, ULONG line) {
  b->pDisplay->pInterface->WriteLine(b->pDisplay->pvPrivate, value, line);
}
void Delay(DAL_DDC_BUS* b, ULONG us) { vDALDdcDelay(b->pInstance, us); }

// A clock wait that may be repeated while a slow device stretches the clock.
bool WaitClockPatiently(DAL_DDC_BUS* b) {
  if (bDALDdcWaitClockHigh(b)) return true;
  for (ULONG i = 0; i < kExtraClockWaits; ++i) {
    const bool up = bDALDdcWaitClockHigh(b);
    Delay(b, kHalfPeriodUs);
    if (up) return true;
  }
  return false;
}

// Sends eleven start conditions in a row, one plus kRepeatedStarts, and fails on the first that
// cannot be made. Each start leaves the clock low and data released, the state in which the next
// start or the first byte may follow.
bool StartRepeated(DAL_DDC_BUS* b) {
  if (!bDALDdcStart(b)) return false;
  for (ULONG i = 0; i < kRepeatedStarts; ++i)
    if (!bDALDdcStart(b)) return false;
  return true;
}

// Writes the address and offset bytes.
bool bDALDdcWriteBytes(DAL_DDC_BUS* b, const UCHAR* bytes, ULONG count) {
  if (!StartRepeated(b)) {
    bDALDdcStop(b);
    return false;
  }
  bool acked = true;
  for (ULONG i = 0; i < count && acked; ++i) acked = bDALDdcWriteByte(b, bytes[i]) != FALSE;
  // The stop is sent even when a byte was not acknowledged, so that the bus is released before the
  // next attempt; the write counts only if both the bytes and the stop succeeded.
  const bool stopped = bDALDdcStop(b) != FALSE;
  return acked && stopped;
}

// Reads count bytes from the device at readAddress; the EDID's header may shorten the read.
bool bDALDdcReadBytes(DAL_DDC_BUS* b, PUCHAR buffer, ULONG count, UCHAR readAddress) {
  DAL_INSTANCE* inst = b->pInstance;
  const bool firstBlock = bDALRule(inst, DALRULE_READFIRSTEEDIDBLOCK);
  const bool noValidate = bDALRule(inst, DALRULE_DONTVALIDATEEDIDWHENFINDINGADDR);
  if (!StartRepeated(b)) return false;
  if (!bDALDdcWriteByte(b, readAddress)) {
    bDALDdcStop(b);
    return false;
  }
  bool ok = true;
  for (ULONG i = 0; i < count && ok; ++i) {
    ok = bDALDdcReadByte(b, &buffer[i], i + 1 < count) != FALSE;
    if (!ok) break;
    ULONG length = 0;
    bool check = false;
    // Eight bytes are enough to recognise the header. For a 128-byte block count drops from 256 to
    // 128 here, so byte 127 is then read without an acknowledge, which tells the device that the
    // read is over.
    if (i == 7 && !firstBlock) {
      length = ulDALEdidBlockLength(buffer);
      check = true;
    } else if (i == 126 && firstBlock) {
      // With the first-block rule the decision waits for byte 126, the extension count. It must
      // fall before byte 127 is read: if no extension follows, that byte is the last and must not
      // be acknowledged. A 1.3 block with a nonzero count keeps the read going to 256 bytes.
      length = buffer[18] == 1 && buffer[19] == 3 && buffer[126] ? kEdidBytes : ulDALEdidBlockLength(buffer);
      check = true;
    }
    if (!check) continue;
    if (length == 0) {
      // An unknown header ends the read at once unless the rule forbids validation; then the full
      // count is read and BlockAccepted judges the bytes.
      if (!noValidate) ok = false;
    } else if (length < count) {
      count = length;
    }
  }
  const bool stopped = bDALDdcStop(b) != FALSE;
  return ok && stopped;
}

// The first DDC address to try and the lowest, and how many bytes to read.
void Addresses(const DAL_DISPLAY* d, UCHAR* first, UCHAR* last, ULONG* length) {
  const ULONG type = Type(d);
  *last = kFirstAddress;
  *length = kEdidBytes;
  *first = (type & (DAL_DISPLAY_DFP | DAL_DISPLAY_DFPEXTTMDS)) ? kPanelAddress : kFirstAddress;
  // The adapter box has its own address pair, tried from entry 1 down to entry 0. The low bit is
  // masked off because it is the read/write bit, which callers add themselves, and a single byte
  // is wanted instead of a block.
  if (type == DAL_DISPLAY_CV) {
    *first = static_cast<UCHAR>(d->pInterface->ausDongleAddresses[1] & 0xFE);
    *last = static_cast<UCHAR>(d->pInterface->ausDongleAddresses[0] & 0xFE);
    *length = 1;
  }
}

// A block read over DDC passes: header length, size read, checksums.
bool BlockAccepted(DAL_INSTANCE* inst, PUCHAR data, ULONG readLength) {
  // The version is mended before the sums are checked, since the mend may also rewrite checksum
  // byte 127, and the extension test below must see the corrected version.
  bDALFixEdidVersion(data, inst, readLength);
  const ULONG length = ulDALEdidBlockLength(data);
  if (length == 0 || length > readLength || !bDALBlockSumOk(data, length)) return false;
  if (bDALRule(inst, DALRULE_READFIRSTEEDIDBLOCK) && data[18] == 1 && data[19] == 3 && data[126])
    return readLength >= kEdidBytes && bDALBlockSumOk(data + 128, 128);
  return true;
}

// Everything an attempt needs, passed through the synchronize service's single context pointer.
// The buffer belongs to the caller, and bDALDdcReadEdid updates bus.ulRetry before each attempt.
struct SyncContext {
  DAL_DDC_BUS bus;
  ULONG index;
  PUCHAR data;
  ULONG length;
};

// One attempt, run under the synchronize service.
BOOLEAN ReadAttempt(PVOID context, bool validate) {
  auto* c = static_cast<SyncContext*>(context);
  DAL_DDC_BUS* b = &c->bus;
  DAL_INSTANCE* inst = b->pInstance;
  // Each attempt starts from a reset bus, as an earlier one may have been abandoned in the middle
  // of a byte; if the clock does not come up, no address is tried.
  if (!bDALDdcResetBus(b)) return FALSE;
  UCHAR first = 0, last = 0;
  ULONG readLength = 0;
  Addresses(b->pDisplay, &first, &last, &readLength);
  if (readLength > c->length) readLength = c->length;
  const ULONG retries = inst->Options.ulDdcWriteRetries;
  const ULONG attempts = 1 + (retries < kMaxDdcWriteRetries ? retries : kMaxDdcWriteRetries);
  // Walks even addresses downwards, for a panel 0xA2 and then 0xA0. The test against 2 stops the
  // unsigned address from wrapping below zero when the lowest address is 0.
  for (ULONG address = first; address >= last && address >= 2; address -= 2) {
    // The device's write address followed by offset 0, which sets its read position to the start
    // of the data; the read then uses the same address plus one.
    const UCHAR offset[2] = {static_cast<UCHAR>(address), 0};
    bool acked = false;
    for (ULONG a = 0; a < attempts && !acked; ++a) acked = bDALDdcWriteBytes(b, offset, 2);
    if (!acked) {
      if (address == last) break;
      continue;
    }
    // Clears what a previous address left behind, so that a read that ends early cannot be
    // completed by old bytes.
    std::memset(c->data, 0, readLength);
    const bool read = bDALDdcReadBytes(b, c->data, readLength, static_cast<UCHAR>(address + 1));
    bool good = false;
    if (Type(b->pDisplay) == DAL_DISPLAY_CV)
      good = read && bDALReportDdcDeviceData(inst, c->index, address, c->data[0]);
    else
      good = read && BlockAccepted(inst, c->data, readLength);
    if (good) return TRUE;
    if (!validate) return FALSE;  // the first address that acknowledged is the monitor's
    if (address == last) break;
  }
  return FALSE;
}

BOOLEAN bDALDdcReadEdidValidate(PVOID context) { return ReadAttempt(context, true); }
BOOLEAN bDALDdcReadEdidNoValidate(PVOID context) { return ReadAttempt(context, false); }

// Runs a transfer on an open slot; the bytes read, or 0 on failure with nothing read.
bool I2cRead(DAL_INSTANCE* inst, PVOID layer, ULONG slot, UCHAR offset, PUCHAR into, ULONG count, ULONG* got) {
  UCHAR write = offset;
  ULONG done = 0;
  // The number of bytes read is handed back even when the transfer fails; some callers accept a
  // partial read and give up only when nothing came.
  const ULONG r = ulDALI2cTransfer(layer, slot, 1, &write, 1, into, count, &done);
  (void)inst;
  *got = done;
  return r == DAL_I2C_OK;
}

}  // namespace

extern "C" {

// Splits the wait into stalls of at most 100 microseconds: 250 becomes 100, 100 and 50, and the
// reset hold of 1500 becomes fifteen calls. Zero returns without stalling.
void vDALDdcDelay(DAL_INSTANCE* inst, ULONG us) {
  while (us) {
    const ULONG step = us < 100 ? us : 100;
    vMPStallMicroseconds(inst->pvMiniport, step);
    us -= step;
  }
}

// The caller must have raised the clock first. The line is read back because a slow device may
// still hold it low, and sampling or changing data before it is really high would lose the bit.
BOOL bDALDdcWaitClockHigh(DAL_DDC_BUS* b) {
  for (ULONG i = 0; i < kClockPolls; ++i) {
    if (ReadLine(b, DAL_DDC_CLOCK)) return TRUE;
    Delay(b, kHalfPeriodUs);
  }
  return FALSE;
}

// Holds the clock low for 1.5 ms twice, with data released in between, and leaves both lines high.
// Only the final rise of the clock decides the result.
BOOL bDALDdcResetBus(DAL_DDC_BUS* b) {
  WriteLine(b, 0, DAL_DDC_CLOCK);
  Delay(b, kResetHoldUs);
  WriteLine(b, 1, DAL_DDC_CLOCK);
  WriteLine(b, 1, DAL_DDC_DATA);
  WriteLine(b, 0, DAL_DDC_CLOCK);
  Delay(b, kResetHoldUs);
  WriteLine(b, 1, DAL_DDC_CLOCK);
  return bDALDdcWaitClockHigh(b);
}

BOOL bDALDdcStart(DAL_DDC_BUS* b) {
  WriteLine(b, 1, DAL_DDC_CLOCK);
  bool high = false;
  // Data must be seen high before a start can be made; a device still driving it low gets eleven
  // tries of 13 microseconds, about 143 in all.
  for (ULONG t = 0; t < kDdcStartTries && !high; ++t) {
    WriteLine(b, 1, DAL_DDC_DATA);
    Delay(b, 13);
    high = ReadLine(b, DAL_DDC_DATA) != 0;
  }
  if (!high) return FALSE;
  WriteLine(b, 1, DAL_DDC_CLOCK);
  Delay(b, kHalfPeriodUs);
  if (!bDALDdcWaitClockHigh(b)) return FALSE;
  // Data falling while the clock is high is the start condition. The clock is then lowered before
  // data is released, because data rising under a high clock would be a stop.
  WriteLine(b, 0, DAL_DDC_DATA);
  Delay(b, kHalfPeriodUs);
  WriteLine(b, 0, DAL_DDC_CLOCK);
  Delay(b, kHalfPeriodUs);
  WriteLine(b, 1, DAL_DDC_DATA);
  Delay(b, kHalfPeriodUs);
  return TRUE;
}

BOOL bDALDdcStop(DAL_DDC_BUS* b) {
  // The clock goes low first so that pulling data low is not taken for a start. Data rising under
  // the high clock is the stop, and reading it back high confirms that no device still holds the
  // line.
  WriteLine(b, 0, DAL_DDC_CLOCK);
  WriteLine(b, 0, DAL_DDC_DATA);
  Delay(b, kHalfPeriodUs);
  WriteLine(b, 1, DAL_DDC_CLOCK);
  Delay(b, kHalfPeriodUs);
  if (!bDALDdcWaitClockHigh(b)) return FALSE;
  WriteLine(b, 1, DAL_DDC_DATA);
  Delay(b, kHalfPeriodUs);
  return ReadLine(b, DAL_DDC_DATA) ? TRUE : FALSE;
}

// Sends the highest bit first, 0xA0 going out as 1,0,1,0,0,0,0,0, and changes data only while the
// clock is low. Data is then released for a ninth clock, during which the device pulls it low to
// acknowledge. The byte ends with the clock low and data released, which bDALDdcReadByte relies
// on.
BOOL bDALDdcWriteByte(DAL_DDC_BUS* b, UCHAR byte) {
  for (int bit = 7; bit >= 0; --bit) {
    WriteLine(b, (byte >> bit) & 1, DAL_DDC_DATA);
    Delay(b, kHalfPeriodUs);
    WriteLine(b, 1, DAL_DDC_CLOCK);
    Delay(b, kHalfPeriodUs);
    if (!WaitClockPatiently(b)) return FALSE;
    WriteLine(b, 0, DAL_DDC_CLOCK);
    Delay(b, kHalfPeriodUs);
  }
  WriteLine(b, 1, DAL_DDC_DATA);
  Delay(b, kHalfPeriodUs);
  WriteLine(b, 1, DAL_DDC_CLOCK);
  Delay(b, kHalfPeriodUs);
  if (!bDALDdcWaitClockHigh(b)) return FALSE;
  Delay(b, kHalfPeriodUs);
  const ULONG ack = ReadLine(b, DAL_DDC_DATA);
  WriteLine(b, 0, DAL_DDC_CLOCK);
  Delay(b, kHalfPeriodUs);
  Delay(b, kByteGapUs);
  return ack == 0 ? TRUE : FALSE;
}

// Does not release data itself: the preceding start, write or read must have left it high, or the
// device could not drive it. The caller's byte is stored only when all nine clocks succeeded.
BOOL bDALDdcReadByte(DAL_DDC_BUS* b, PUCHAR byte, BOOL acknowledge) {
  UCHAR value = 0;
  for (int bit = 7; bit >= 0; --bit) {
    WriteLine(b, 1, DAL_DDC_CLOCK);
    Delay(b, kHalfPeriodUs);
    if (!WaitClockPatiently(b)) return FALSE;
    value = static_cast<UCHAR>(value << 1 | ReadLine(b, DAL_DDC_DATA));
    WriteLine(b, 0, DAL_DDC_CLOCK);
    Delay(b, kHalfPeriodUs);
  }
  // Pulling data low on the ninth clock asks for another byte; leaving it high marks the last one,
  // after which the device lets go of the line and a stop can be made.
  WriteLine(b, acknowledge ? 0 : 1, DAL_DDC_DATA);
  Delay(b, kHalfPeriodUs);
  WriteLine(b, 1, DAL_DDC_CLOCK);
  Delay(b, kHalfPeriodUs);
  if (!bDALDdcWaitClockHigh(b)) return FALSE;
  WriteLine(b, 0, DAL_DDC_CLOCK);
  Delay(b, kHalfPeriodUs);
  WriteLine(b, 1, DAL_DDC_DATA);
  Delay(b, kHalfPeriodUs);
  // The gap after a byte is dropped only while the countdown of attempts stands at 8, 9 or 10, so
  // those attempts read faster than the others.
  if (b->ulRetry < 8 || b->ulRetry > 10) Delay(b, kByteGapUs);
  *byte = value;
  return TRUE;
}

// Needs at least eight readable bytes. The fixed 1.x header means 128 bytes, a first byte of 0x20
// means a 256-byte 2.0 block, and 0 means that neither was recognised.
ULONG ulDALEdidBlockLength(const UCHAR* bytes) {
  static constexpr UCHAR kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (!bytes) return 0;
  if (std::memcmp(bytes, kHeader, sizeof kHeader) == 0) return 128;
  return bytes[0] == 0x20 ? 256 : 0;
}

// The bytes the record holds: none before a read (version 0); 256 with the first extension block read
// behind a 128-byte block; otherwise the record's own length, not one derived from the version, since an
// object's block (an identification kept in the registry) may hold a 1.x block with its extension, or
// fewer bytes than a block, and neither is to be cut off nor padded with zeros.
ULONG ulDALEdidLength(const DAL_EDID* edid) {
  if (!edid || !edid->ulVersion) return 0;
  if (edid->ulLength == 128 && (edid->ulFlags & DAL_EDID_FIRST_EXTENSION)) return DAL_EDID_CAPACITY;
  return edid->ulLength < DAL_EDID_CAPACITY ? edid->ulLength : DAL_EDID_CAPACITY;
}

// Gives a class mask that callers AND with a display's own type. The lengths 21 and 80 are the
// least that contain the byte tested, and a shorter record or another major version gives 0, which
// matches no display.
ULONG ulDALEdidDisplayTypes(const DAL_EDID* edid) {
  if (!edid) return 0;
  const ULONG major = edid->ulVersion >> 8;
  if (major == 1 && edid->ulLength >= 21)
    return (edid->aucData[20] & 0x80) ? DAL_DISPLAY_PANEL_CLASS : DAL_DISPLAY_CRT_CLASS;
  if (major == 2 && edid->ulLength >= 80)
    return (edid->aucData[79] & 0xF0) ? DAL_DISPLAY_PANEL_CLASS : DAL_DISPLAY_CRT_CLASS;
  return 0;
}

BOOL bDALFixEdidVersion(PUCHAR bytes, DAL_INSTANCE* inst, ULONG bytesRead) {
  if (!bytes || bytesRead < 128 || ulDALEdidBlockLength(bytes) != 128) return TRUE;
  // A known monitor labels its 1.2 block 2.1.
  if (bytes[18] == 2 && bytes[19] == 1 && bytes[8] == 0x22 && bytes[9] == 0xF0 &&
      ((bytes[10] == 0x86 && bytes[11] == 0x04) || (bytes[10] == 0xEA && bytes[11] == 0x04))) {
    // Changing 2.1 to 1.2 leaves the sum of the two bytes at 3, so the checksum byte stays right.
    bytes[18] = 1;
    bytes[19] = 2;
  }
  if (inst && bDALRule(inst, DALRULE_FORCEMISLABELEDEDIDTO11) && (bytes[18] << 8 | bytes[19]) >= 0x200) {
    // Keeps the block's sum unchanged: going from 2.1 to 1.1 lowers the version bytes from 3 to 2,
    // so byte 127 is raised by 1.
    bytes[127] = static_cast<UCHAR>(bytes[127] + bytes[18] + bytes[19] - 2);
    bytes[18] = 1;
    bytes[19] = 1;
  }
  return TRUE;
}

BOOL bDALBlockSumOk(const UCHAR* bytes, ULONG length) {
  if (!bytes || length == 0) return FALSE;
  ULONG sum = 0;
  for (ULONG i = 0; i < length; ++i) sum += bytes[i];
  // A block of zeros also sums to 0 modulo 256, so the nonzero test keeps an empty buffer from
  // passing as a good block.
  return (sum & 0xFF) == 0 && sum != 0 ? TRUE : FALSE;
}

BOOL bDALEdidChecksumOk(const DAL_EDID* edid) {
  if (!edid) return FALSE;
  const ULONG length = edid->ulLength < DAL_EDID_CAPACITY ? edid->ulLength : DAL_EDID_CAPACITY;
  return bDALBlockSumOk(edid->aucData, length);
}

// Returns a pointer into the caller's record, not a copy, so it lasts only as long as that record.
// The count is zero whenever null is returned.
const UCHAR* pDALGetCeaDetailedTiming(const DAL_EDID* edid, PULONG count) {
  if (count) *count = 0;
  if (!edid) return nullptr;
  const UCHAR* d = edid->aucData;
  if (d[18] != 1 || d[19] < 3 || d[126] == 0 || d[128] != 2) return nullptr;
  // Byte 130 is the offset of the first descriptor, counted from the extension's start at byte
  // 128. Offset 4 leaves room for (127 - 4) / 18 = 6 descriptors, 109 for just one, and 110 for
  // none.
  const ULONG offset = d[130];
  if (offset < 4) return nullptr;
  // Only descriptors that end inside the block (before its checksum byte) are read.
  ULONG n = offset + 18 <= 127 ? (127 - offset) / 18 : 0;
  if (n > 6) n = 6;
  if (n == 0) return nullptr;
  if (count) *count = n;
  return d + 128 + offset;
}

// An EDID 2.0 block gives its image size in millimetres at bytes 114-117, where the monitor information
// takes it; bytes 126-127 hold that block's map of the sections from byte 128 on, not a size.
void vDALGetEdidImageSize(const UCHAR* bytes, PULONG width, PULONG height) {
  if (!bytes || !width || !height) return;
  if (bytes[0] == 0x20) {
    *width = bytes[114] | bytes[115] << 8;
    *height = bytes[116] | bytes[117] << 8;
  } else {
    *width = bytes[21] * 10u;
    *height = bytes[22] * 10u;
  }
}

BOOL bDALEdidEqual(const DAL_EDID* a, const DAL_EDID* b) {
  if (!a || !b || a->ulVersion != b->ulVersion || a->ulLength != b->ulLength || a->ulLength == 0) return FALSE;
  return std::memcmp(a->aucData, b->aucData, ulDALEdidLength(a)) == 0 ? TRUE : FALSE;
}

// The display's DDC wires are reached through the object's line hooks, or through the I2C layer on the
// line the object names (record word 17): the command-table objects offer no hooks and name their line.
BOOL bDALDisplayHasDdc(const DAL_DISPLAY* d) {
  if (!d || !d->pInterface) return FALSE;
  const GDO_INTERFACE* rec = d->pInterface;
  if (rec->ulDdcLine) return TRUE;
  return (rec->ulCapsB & GDO_B_READ_LINE) && (rec->ulCapsB & GDO_B_WRITE_LINE) && rec->ReadLine && rec->WriteLine
             ? TRUE
             : FALSE;
}

// Offers the address and then the byte to the object's hook; an answer of 0 to the byte rejects
// the device. An object without the hook accepts any byte.
BOOL bDALReportDdcDeviceData(DAL_INSTANCE* inst, ULONG index, ULONG address, UCHAR byte) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d) return FALSE;
  GDO_INTERFACE* rec = d->pInterface;
  if (!(rec->ulCapsB & GDO_B_DEVICE_DATA) || !rec->DeviceData) return TRUE;
  UCHAR a = static_cast<UCHAR>(address);
  rec->DeviceData(d->pvPrivate, &a, 1, 3);
  UCHAR value = byte;
  const ULONG answer = rec->DeviceData(d->pvPrivate, &value, 1, 7);
  d->ulDeviceDataWord = answer;
  if (answer == 0) return FALSE;
  // A device at a new address makes the registry's data stale. The flag must be cleared before the
  // test below, so that the byte just read is handed to the object instead.
  if (address != d->ulDeviceAddress) {
    d->ulFlags &= ~DAL_DISPLAY_F_DEVICE_DATA_REGISTRY;
    d->ulDeviceAddress = address;
    d->ulDeviceDataCounter = 0;
    d->ulFlags |= DAL_DISPLAY_F_DEVICE_DATA_CHANGED;
  }
  if (!(d->ulFlags & DAL_DISPLAY_F_DEVICE_DATA_REGISTRY)) {
    // Loaded again because the hook received a pointer to it in the earlier call and may have
    // changed it.
    value = byte;
    rec->DeviceData(d->pvPrivate, &value, 1, 2);
  }
  return TRUE;
}

// On entry edid->ulLength must hold the buffer's capacity. VALID and INVALID are final answers for
// the caller, while NO_DEVICE makes bDALDdcReadEdid try again.
ULONG ulDALReadEdidByI2c(DAL_INSTANCE* inst, PVOID layer, ULONG index, ULONG, DAL_EDID* edid) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d || !layer || !edid) return DAL_I2C_EDID_INVALID;
  const ULONG type = Type(d);
  const bool crt = (type & DAL_DISPLAY_CRT_CLASS) != 0;
  const bool digital = (type & DAL_DISPLAY_PANEL_CLASS) != 0;
  const bool cv = type == DAL_DISPLAY_CV;
  if (!crt && !digital && !cv) return DAL_I2C_EDID_INVALID;
  DAL_I2C_OPTIONS options{};
  options.ulFlags = DAL_I2C_OPT_TRANSFER_FLAGS;
  if (crt) {
    options.ulFlags |= DAL_I2C_OPT_SPEED | DAL_I2C_OPT_PACKET_SIZE;
    options.ulSpeed = 25;
    options.ulPacketSize = 256;
  } else if (digital) {
    options.ulFlags |= DAL_I2C_OPT_SPEED;
    options.ulSpeed = 50;
  }
  const bool firstBlock = bDALRule(inst, DALRULE_READFIRSTEEDIDBLOCK);
  const ULONG firstLength = cv ? 1 : firstBlock ? 128 : kMinI2cBytes;
  UCHAR first = 0, last = 0;
  ULONG unused = 0;
  Addresses(d, &first, &last, &unused);
  const ULONG capacity = edid->ulLength < DAL_EDID_CAPACITY ? edid->ulLength : DAL_EDID_CAPACITY;

  for (ULONG address = first; address >= last && address >= 2; address -= 2) {
    const DAL_I2C_REQUEST request{d->pInterface->ulDdcLine, static_cast<UCHAR>(address + 1),
                                  static_cast<UCHAR>(address), 1, &options};
    ULONG slot = 0;
    if (ulDALI2cOpenTransaction(layer, &request, &slot) != DAL_I2C_OK) {
      if (address == last) break;
      continue;
    }
    ULONG got = 0;
    // Closes the open slot; every way out of this pass from here on must call it once, before
    // moving to the next address or returning.
    auto next = [&]() { ulDALI2cCloseTransaction(layer, slot); };
    if (!I2cRead(inst, layer, slot, 0, edid->aucData, firstLength, &got)) {
      next();
      if (address == last) break;
      continue;
    }
    if (cv) {
      const BOOL ok = bDALReportDdcDeviceData(inst, index, address + 1, edid->aucData[0]);
      next();
      return ok ? DAL_I2C_EDID_VALID : DAL_I2C_EDID_INVALID;
    }
    if (got < kMinI2cBytes) {
      next();
      if (address == last) break;
      continue;
    }
    const ULONG length = ulDALEdidBlockLength(edid->aucData);
    if (length == 0) {
      next();
      if (address == last) break;
      continue;
    }
    if (length > capacity) {
      next();
      return DAL_I2C_EDID_INVALID;
    }
    // A CRT-class display cannot use a 2.0 block; bDALDdcReadEdid refuses the same pairing for the
    // bit-level path.
    if (length == 256 && crt) {
      next();
      return DAL_I2C_EDID_INVALID;
    }
    // The whole block is read before its version is taken, so that the bit-banged path's version mends
    // (which need the 128-byte block) apply here too: a mislabelled monitor's version would otherwise
    // name the other kind of input and the monitor would not be identified on this path.
    ULONG held = got;
    // A CRT's block is read again from offset 0 instead of being continued; the larger of the two
    // counts tells how many bytes are held.
    if (crt) {
      ULONG again = 0;
      if (!I2cRead(inst, layer, slot, 0, edid->aucData, length, &again) && again == 0) {
        next();
        if (address == last) break;
        continue;
      }
      held = again > got ? again : got;
    } else if (length > got) {
      // The remainder is fetched at the higher speed setting. With 80 bytes already read, a
      // 128-byte block needs 48 more from offset 80 and a 256-byte block 176. A partial remainder
      // is let through here, and the checksum decides later.
      if (digital) {
        DAL_I2C_OPTIONS faster{};
        faster.ulFlags = DAL_I2C_OPT_SPEED;
        faster.ulSpeed = 75;
        ulDALI2cApplyOptions(layer, slot, &faster);
      }
      ULONG more = 0;
      if (!I2cRead(inst, layer, slot, static_cast<UCHAR>(got), edid->aucData + got, length - got, &more) && more == 0) {
        next();
        if (address == last) break;
        continue;
      }
      held = got + more;
    }
    bDALFixEdidVersion(edid->aucData, inst, held);
    edid->ulVersion = length == 128 ? (edid->aucData[18] << 8 | edid->aucData[19]) : 0x200;
    // The copy carries the number of bytes really read, so the class test does not look at a byte
    // that never arrived.
    DAL_EDID partial = *edid;
    partial.ulLength = held;
    if (!(ulDALEdidDisplayTypes(&partial) & type)) {
      next();
      return DAL_I2C_EDID_INVALID;
    }
    edid->ulLength = length;
    ULONG result = bDALEdidChecksumOk(edid) ? DAL_I2C_EDID_VALID : DAL_I2C_EDID_INVALID;
    // The first 128 bytes have already passed their checksum; the extension is read from offset
    // 128 and must pass its own, replacing the result.
    if (firstBlock && result == DAL_I2C_EDID_VALID && edid->ulVersion == 0x103 && edid->aucData[126]) {
      ULONG ext = 0;
      if (!I2cRead(inst, layer, slot, 128, edid->aucData + 128, 128, &ext) && ext == 0)
        result = DAL_I2C_EDID_INVALID;
      else
        result = bDALBlockSumOk(edid->aucData + 128, 128) ? DAL_I2C_EDID_VALID : DAL_I2C_EDID_INVALID;
    }
    next();
    return result;
  }
  return DAL_I2C_EDID_NO_DEVICE;
}

// Objects that name a line go through the I2C layer, the others through the bit-level routine
// under the synchronize service. Both loops make one attempt more than the retry count, and both
// paths meet again at the version and class checks.
BOOL bDALDdcReadEdid(DAL_INSTANCE* inst, ULONG index, DAL_EDID* edid) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d || !edid) return FALSE;
  const ULONG type = Type(d);
  GDO_INTERFACE* rec = d->pInterface;
  // The attempt counter lives for this read only: reads of two adapters may run at once.
  ULONG retry =
      bDALRule(inst, DALRULE_DDC1SUPPORT) && (type & DAL_DISPLAY_CRT_CLASS) ? DAL_DDC1_RETRIES : DAL_DDC_RETRIES;
  bool ok = false;
  if (rec->ulDdcLine) {
    for (;;) {
      const ULONG r =
          inst->pvI2cBlock ? ulDALReadEdidByI2c(inst, inst->pvI2cBlock, index, 0, edid) : DAL_I2C_EDID_NO_DEVICE;
      if (r != DAL_I2C_EDID_NO_DEVICE) {
        ok = r == DAL_I2C_EDID_VALID;
        break;
      }
      if (retry == 0) break;
      retry--;
      vDALDdcDelay(inst, DAL_DDC_ATTEMPT_GAP_US);
    }
  } else {
    if (!bDALDisplayHasDdc(d)) return FALSE;
    // A refusal by the pre-query hook returns without the post-query call; once past this point,
    // the post-query hook is told the outcome whether the read worked or not.
    if ((rec->ulCapsB & GDO_B_PRE_DDC) && rec->PreDDCQuery && !rec->PreDDCQuery(d->pvPrivate)) return FALSE;
    const PMINIPORT_SYNCHRONIZE_ROUTINE routine =
        bDALRule(inst, DALRULE_DONTVALIDATEEDIDWHENFINDINGADDR) ? bDALDdcReadEdidNoValidate : bDALDdcReadEdidValidate;
    SyncContext context{{inst, d, retry}, index, edid->aucData, DAL_EDID_CAPACITY};
    for (;;) {
      context.bus.ulRetry = retry;
      if (bMPSynchronizeExecution(inst->pvMiniport, routine, &context, kSyncLowPriority)) {
        ok = true;
        break;
      }
      if (retry == 0) break;
      retry--;
      // The pause lies outside the synchronized routine, so the service is not held between
      // attempts.
      vDALDdcDelay(inst, DAL_DDC_ATTEMPT_GAP_US);
    }
    if ((rec->ulCapsB & GDO_B_POST_DDC) && rec->PostDDCQuery) rec->PostDDCQuery(d->pvPrivate, ok ? TRUE : FALSE);
  }
  if (!ok) return FALSE;
  // An adapter box yields one byte, already reported to its object, so there is no block to check
  // and the version stays as the caller set it.
  if (type == DAL_DISPLAY_CV) return TRUE;
  const ULONG length = ulDALEdidBlockLength(edid->aucData);
  if (length == 128) {
    edid->ulVersion = edid->aucData[18] << 8 | edid->aucData[19];
  } else if (length == 256) {
    edid->ulVersion = 0x200;
    if (type & DAL_DISPLAY_CRT_CLASS) return FALSE;
  } else {
    return FALSE;
  }
  edid->ulLength = length;
  // A block of the other input class fails here but stays in the record with its version, and
  // bDALDetectDisplayByDdc uses that to recognise a mismatched monitor.
  return (ulDALEdidDisplayTypes(edid) & type) ? TRUE : FALSE;
}

BOOL bDALReadDisplayEdid(DAL_INSTANCE* inst, ULONG index, DAL_EDID* edid) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d || !edid) return FALSE;
  GDO_INTERFACE* rec = d->pInterface;
  if (!bDALDisplayHasDdc(d)) {
    if ((rec->ulCapsA & GDO_A_READ_DDC_BLOCK) && rec->ReadDdcBlock) return rec->ReadDdcBlock(d->pvPrivate, edid);
    return FALSE;
  }
  // The length serves as the buffer's capacity on the way in, and version 0 marks the record as
  // holding nothing until a read fills it.
  edid->ulLength = DAL_EDID_CAPACITY;
  edid->ulVersion = 0;
  edid->ulFlags = 0;
  bool ok = false;
  if ((rec->ulCapsB & GDO_B_DISPLAY_CONNECTOR) && rec->SetDisplayConnector && !(d->ulFlags & DAL_DISPLAY_F_EDID_READ)) {
    // Tries connector options from 0 upwards until one gives an EDID. The option for which the
    // hook answers 0 is the last, but it is still read. Once a read has succeeded, the flag tested
    // above keeps the connector where it is.
    for (ULONG option = 0;; ++option) {
      const ULONG more = rec->SetDisplayConnector(d->pvPrivate, option);
      ok = bDALDdcReadEdid(inst, index, edid) != FALSE;
      if (ok || !more) break;
    }
  } else {
    ok = bDALDdcReadEdid(inst, index, edid) != FALSE;
  }
  if (!ok) return FALSE;
  if (bDALRule(inst, DALRULE_READFIRSTEEDIDBLOCK) && edid->ulVersion == 0x103 && edid->aucData[126])
    edid->ulFlags |= DAL_EDID_FIRST_EXTENSION;
  d->ulFlags |= DAL_DISPLAY_F_EDID_READ;
  return TRUE;
}

// Tells whether a monitor answers through another display that shares the wires; the EDID itself
// is thrown away. These are full reads, so a success also marks the other display as read.
BOOL bDALReadEdidFromSharedDdc(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d) return FALSE;
  const ULONG exclusion = d->pInterface->ulExclusionMask;
  const ULONG line = ulDALGetDisplayDdcLine(inst, index);
  const bool cv = Type(d) == DAL_DISPLAY_CV;
  for (ULONG j = 0; j < inst->ulDisplayCount; ++j) {
    if (j == index) continue;
    DAL_DISPLAY* o = pDALDisplay(inst, j);
    if (!o) continue;
    const ULONG otherType = Type(o);
    bool qualifies = false;
    if (cv) {
      qualifies = (o->pInterface->ulExclusionMask & DAL_DISPLAY_CV) != 0;
    } else {
      qualifies = ((otherType & exclusion) && otherType == DAL_DISPLAY_CV) ||
                  (line != 0 && ulDALGetDisplayDdcLine(inst, j) == line &&
                   o->pInterface->ulDdcLine == d->pInterface->ulDdcLine && otherType != Type(d));
    }
    if (!qualifies) continue;
    DAL_EDID scratch{};
    if (bDALReadDisplayEdid(inst, j, &scratch)) return TRUE;
  }
  return FALSE;
}

BOOL bDALDetectDisplayByDdc(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d) return FALSE;
  GDO_INTERFACE* rec = d->pInterface;
  auto ask = [&]() { return rec->DetectDisplay && rec->DetectDisplay(d->pvPrivate) ? TRUE : FALSE; };
  // The object's own detection decides when there is no DDC, or when a component-video display's
  // wires are answered by a monitor on another display, since the reply then says nothing about
  // the adapter box.
  if (!bDALDisplayHasDdc(d) || (Type(d) == DAL_DISPLAY_CV && bDALReadEdidFromSharedDdc(inst, index))) return ask();
  // Clearing the flag makes bDALReadDisplayEdid search the connector options again, as the monitor
  // may have moved since the last read.
  d->ulFlags &= ~DAL_DISPLAY_F_EDID_READ;
  // Must start zeroed: if nothing is read, version 0 gives no display class, and the mismatch test
  // below is not taken for a monitor that never answered.
  DAL_EDID scratch{};
  BOOL connected = FALSE;
  if (bDALReadDisplayEdid(inst, index, &scratch)) {
    // A good EDID normally proves the connection, but objects with the redetect flag must confirm
    // it through their own hook.
    connected = (rec->ulDisplayFlags & GDO_DISPLAY_FLAG_REDETECT) ? ask() : TRUE;
  } else if (bDALRule(inst, DALRULE_RESTRICTCRTANALOGDETECTIONONEDIDMISMATCH) && (Type(d) & DAL_DISPLAY_CRT_CLASS) &&
             ulDALEdidDisplayTypes(&scratch) && !(ulDALEdidDisplayTypes(&scratch) & Type(d))) {
    connected = FALSE;  // the monitor on the line names digital input only
  } else {
    connected = ask();
  }
  // Compared only while the display holds a parsed EDID (flags 0x40 or 0x200000): its flag 0x8 means
  // connected, and a cache never filled has nothing to compare against.
  if (d->ulFlags & DAL_DISPLAY_F_HAS_EDID) {
    if (bDALEdidEqual(&scratch, &d->Edid))
      d->ulFlags &= ~DAL_DISPLAY_F_REIDENTIFY;
    else
      d->ulFlags |= DAL_DISPLAY_F_REIDENTIFY;
  }
  return connected;
}

}  // extern "C"

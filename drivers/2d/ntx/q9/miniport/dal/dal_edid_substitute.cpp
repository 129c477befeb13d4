// Substitute EDIDs for outputs without a monitor EDID of their own (TV, LCD panel, component video), a
// controller timing as an EDID detailed timing, the DDC transaction request and a component-video
// adapter box's pending command.
#include <cstring>

#include "dal_display.h"
#include "dal_edid.h"
#include "dal_i2c.h"
#include "dal_request.h"

namespace {

// The fixed pattern that opens an EDID base block; Begin copies it to bytes 0-7.
constexpr UCHAR kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// Both columns must stay in ascending order, because the builders stop at the first size that does
// not fit. The row number also matters: the panel builder stores it plus one as the product code
// byte.
constexpr ULONG kSizes[6][2] = {{640, 480}, {800, 600}, {1024, 768}, {1152, 864}, {1280, 1024}, {1600, 1200}};
constexpr ULONG kStandardAt = 38;
// Four 18-byte descriptors fit from here: 54 + 4 * 18 = 126, which leaves bytes 126 and 127 for
// the extension count and the checksum.
constexpr ULONG kDetailedAt = 54;
constexpr ULONG kVendorIdBytes = 10;
constexpr ULONG kDeviceCommandBytes = 6;
constexpr ULONG kTransactionGapUs = 40;
constexpr ULONG kStartTries = 11;
constexpr ULONG kResultFailed = 7;

// Clears the whole record first, so the builders write only bytes that differ from zero. It must
// run before any other write. With a length of 256 the second block stays all zero.
void Begin(DAL_EDID* edid, ULONG length) {
  std::memset(edid, 0, sizeof *edid);
  edid->ulLength = length;
  edid->ulVersion = 0x103;
  std::memcpy(edid->aucData, kHeader, sizeof kHeader);
  edid->aucData[18] = 1;
  edid->aucData[19] = 3;
}

// Makes bytes 0-127 sum to 0 (byte 127 is 0 before).
void FixChecksum(DAL_EDID* edid) {
  // Must run after the last write to the block. A sum of 0x1234 leaves 0x34, so byte 127 becomes
  // 0xCC; a sum that is already a multiple of 256 leaves it 0.
  ULONG sum = 0;
  for (ULONG i = 0; i < 128; ++i) sum += edid->aucData[i];
  if (sum & 0xFF) edid->aucData[127] = static_cast<UCHAR>(0x100 - (sum & 0xFF));
}

// Second byte of a standard timing: the low six bits hold the rate above 60 Hz and the top bits 01
// are the 4:3 code. 60 Hz gives 0x40 and 75 Hz gives 0x4F; the six bits reach 123 Hz.
UCHAR StandardAspectByte(ULONG refresh) { return static_cast<UCHAR>(((refresh - 60) & 0x3F) | 0x40); }

// Bytes 21 and 22 state an image of 40 by 30 centimetres. The identity in bytes 8 and 9 is a
// default that vDALApplyPanelVendorId may replace later.
void PanelCommon(DAL_EDID* edid) {
  UCHAR* b = edid->aucData;
  b[8] = 0x36;
  b[9] = 0x7F;
  b[20] = 1;
  b[21] = 40;
  b[22] = 30;
  b[24] = 0xF0;
}

// The display's mode record: its maximum mode, for a panel the panel's own size (its native mode while
// the maximum is not known yet), whatever mode the desktop runs.
DAL_MODE ModeRecord(const DAL_DISPLAY& d) {
  // A maximum with only one dimension set counts as unknown.
  if (d.MaxMode.ulWidth && d.MaxMode.ulHeight) return d.MaxMode;
  return d.NativeMode;
}

}  // namespace

extern "C" {

BOOL bDALBuildTvFakeEdid(DAL_DISPLAY*, const DAL_MODE* mode, DAL_EDID* edid) {
  // TRUE here does not mean that a block was written; bDALBuildSubstituteEdid passes neither
  // pointer as null.
  if (!mode || !edid) return TRUE;
  Begin(edid, 128);
  UCHAR* b = edid->aucData;
  b[8] = 0x41;
  b[9] = 0xD0;
  b[10] = 0xFE;
  b[11] = 0x09;
  b[24] = 0xF0;
  // Established timings: 0x20 is 640x480 and 0x01 is 800x600, both at 60 Hz. Bit 0x08 of the next
  // byte is 1024x768 at 60 Hz.
  b[35] = 0x21;
  if (mode->ulWidth >= 1024 && mode->ulHeight >= 768) b[36] = 0x08;
  FixChecksum(edid);
  return TRUE;
}

// Fills the identity first, then the standard and established timings for a 60 Hz mode only, then
// a detailed timing at whatever rate the mode has. The checksum comes last because each of these
// steps changes the sum.
BOOL bDALBuildLcdFakeEdid(DAL_INSTANCE* inst, DAL_DISPLAY* d, const DAL_MODE* mode, DAL_EDID* edid) {
  if (!inst || !d || !mode || !edid) return TRUE;
  Begin(edid, 256);
  UCHAR* b = edid->aucData;
  PanelCommon(edid);
  const bool at60 = mode->ulRefreshRate == 60;
  if (at60) {
    bool knownWidth = false;
    for (ULONG i = 0; i < 6; ++i) {
      if (kSizes[i][0] != mode->ulWidth) continue;
      knownWidth = true;
      // 1024x768 is row 2 and gives product code 3. A 1024x600 panel matches the width only: the
      // code stays 0, but the width still counts as known and the first vendor id rule is not
      // consulted.
      if (kSizes[i][1] == mode->ulHeight) b[10] = static_cast<UCHAR>(i + 1);
    }
    if (!knownWidth && bDALRule(inst, DALRULE_ALLOWINFPANELVENDORID)) vDALApplyPanelVendorId(inst, d, b);
    // This rule applies to known widths too. Both calls have to precede FixChecksum so that the
    // ids enter the sum.
    if (bDALRule(inst, DALRULE_OVERWRITEPANELVENDORID)) vDALApplyPanelVendorId(inst, d, b);
    if (mode->ulWidth >= 640) {
      ULONG placed = 0;
      for (ULONG i = 0; i < 6 && placed < 6; ++i) {
        // A 1280x800 panel takes the first three sizes and stops at 1152x864, whose height is too
        // large.
        if (kSizes[i][0] > mode->ulWidth || kSizes[i][1] > mode->ulHeight) break;
        // The EDID width code: 1024 / 8 - 31 = 97. The largest table width, 1600, gives 169 and
        // still fits the byte.
        b[kStandardAt + 2 * placed] = static_cast<UCHAR>(kSizes[i][0] / 8 - 31);
        b[kStandardAt + 2 * placed + 1] = StandardAspectByte(mode->ulRefreshRate);
        placed++;
      }
    }
    b[35] |= 0x20;
    if (mode->ulWidth >= 800) b[35] |= 0x01;
    if (mode->ulWidth >= 1024) b[36] |= 0x08;
  }
  GDO_INTERFACE* rec = d->pInterface;
  if (rec && (rec->ulCapsB & GDO_B_MODE_TIMING) && rec->GetModeTiming) {
    // The hook takes a writable mode, so it gets a copy and the caller's record stays as it was.
    DAL_MODE asked = *mode;
    GCO_CRTC_TIMING timing{};
    if (rec->GetModeTiming(d->pvPrivate, &asked, &timing, 0, 0)) {
      vDALTimingToDetailedTiming(&timing, b + kDetailedAt);
      // Marks the first detailed timing as the preferred one, so it is set only once the hook has
      // delivered that timing.
      b[24] |= 0x02;
    }
  }
  FixChecksum(edid);
  return TRUE;
}

BOOL bDALBuildCvFakeEdid(DAL_DISPLAY* d, const DAL_MODE* mode, DAL_EDID* edid) {
  if (!d || !mode || !edid) return TRUE;
  Begin(edid, 256);
  UCHAR* b = edid->aucData;
  PanelCommon(edid);
  GDO_INTERFACE* rec = d->pInterface;
  // The slot moves on with the table row, so a size the display refuses leaves its own two bytes
  // at zero and the later sizes keep their places.
  for (ULONG i = 0, at = 0; i < 6 && at < 6; ++i, ++at) {
    if (kSizes[i][0] > mode->ulWidth || kSizes[i][1] > mode->ulHeight) break;
    DAL_MODE size{0, kSizes[i][0], kSizes[i][1], 0, 60};
    if (!rec || !rec->IsModeSupported || !rec->IsModeSupported(d->pvPrivate, &size, 0)) continue;
    b[kStandardAt + 2 * at] = static_cast<UCHAR>(kSizes[i][0] / 8 - 31);
    b[kStandardAt + 2 * at + 1] = StandardAspectByte(mode->ulRefreshRate);
  }
  if (rec && (rec->ulCapsB & GDO_B_MODE_TIMING) && rec->GetModeTiming) {
    // Order is priority: the first four candidates that the display supports and can give a timing
    // for take the four descriptors.
    static constexpr DAL_MODE kCandidates[] = {{1, 1920, 1080, 0, 30}, {0, 1280, 720, 0, 60}, {0, 865, 480, 0, 60},
                                               {1, 865, 480, 0, 30},   {0, 640, 480, 0, 60},  {1, 640, 480, 0, 30}};
    ULONG placed = 0;
    for (const DAL_MODE& candidate : kCandidates) {
      if (placed >= 4) break;
      DAL_MODE m = candidate;
      GCO_CRTC_TIMING timing{};
      if (!rec->IsModeSupported || !rec->IsModeSupported(d->pvPrivate, &m, 0)) continue;
      if (!rec->GetModeTiming(d->pvPrivate, &m, &timing, 0, 0)) continue;
      vDALTimingToDetailedTiming(&timing, b + kDetailedAt + 18 * placed);
      // Advances only after a descriptor is written, so refused candidates leave no gap between
      // descriptors.
      placed++;
    }
  }
  FixChecksum(edid);
  return TRUE;
}

void vDALApplyPanelVendorId(DAL_INSTANCE* inst, DAL_DISPLAY* d, PUCHAR bytes) {
  if (!inst || !d || !bytes) return;
  GDO_INTERFACE* rec = d->pInterface;
  // The panel's own hook takes precedence; once it has been called, the registry value is not
  // read.
  if (rec && (rec->ulCapsB & GDO_B_PANEL_ID) && rec->GetPanelId) {
    rec->GetPanelId(d->pvPrivate, bytes);
    return;
  }
  UCHAR id[kVendorIdBytes] = {};
  ULONG length = sizeof id;
  // A missing, empty or oversized value leaves the block's identity bytes unchanged.
  if (!bMPReadRegistryValue(inst->pvMiniport, "DALPanelVendorID", id, &length) || length == 0 || length > sizeof id)
    return;
  // At most ten bytes land in 8-17, the EDID identity fields, and end just before the version at
  // byte 18. A shorter value replaces only the leading ones.
  std::memcpy(bytes + 8, id, length);
}

BOOL bDALBuildSubstituteEdid(DAL_INSTANCE* inst, ULONG index, DAL_EDID* edid) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  // Bit n of the selection mask stands for display index n; an unselected display gets no
  // substitute.
  if (!d || !edid || !(inst->ulSelected & (1u << index))) return FALSE;
  const DAL_MODE mode = ModeRecord(*d);
  switch (ulDALDisplayType(d)) {
    case DAL_DISPLAY_TV:
      if (!bDALRule(inst, DALRULE_GetTVFakeEDID)) return FALSE;
      return bDALBuildTvFakeEdid(d, &mode, edid);
    case DAL_DISPLAY_LCD:
      if (!bDALRule(inst, DALRULE_GetLCDFakeEDID)) return FALSE;
      return bDALBuildLcdFakeEdid(inst, d, &mode, edid);
    case DAL_DISPLAY_CV:
      if (!bDALRule(inst, DALRULE_GetCvFakeEDID)) return FALSE;
      return bDALBuildCvFakeEdid(d, &mode, edid);
    default: return FALSE;
  }
}

// Writes all 18 bytes. The image size in bytes 12-14 stays zero, as the timing carries none.
void vDALTimingToDetailedTiming(const GCO_CRTC_TIMING* t, PUCHAR out) {
  if (!t || !out) return;
  std::memset(out, 0, 18);
  // The differences are unsigned, so totals and sync starts must not lie below the active size.
  // 1024 active of 1344 total with sync at 1048 gives a blank of 320 and an offset of 24.
  const ULONG hActive = t->usHDisplay, hBlank = t->usHTotal - t->usHDisplay;
  const ULONG hOffset = t->usHSyncStart - t->usHDisplay, hWidth = t->usHSyncWidth;
  ULONG vActive = t->usVDisplay, vBlank = t->usVTotal - t->usVDisplay;
  ULONG vOffset = t->usVSyncStart - t->usVDisplay, vWidth = t->usVSyncWidth;
  if (t->usFlags & GCO_TIMING_INTERLACED) {
    // The timing counts the frame; an interlaced descriptor counts one field (a frame of 2n + 1 lines has
    // fields of n lines and a half, written as n).
    vActive /= 2;
    // For 1080 active of 1125 total lines, the field has 540 active and 562 - 540 = 22 blank
    // lines.
    vBlank = t->usVTotal / 2 - vActive;
    vOffset /= 2;
    vWidth /= 2;
  }
  // The clock is copied unconverted, low byte first, so the timing must already hold it in the
  // descriptor's 10 kHz units.
  out[0] = static_cast<UCHAR>(t->usPixelClock);
  out[1] = static_cast<UCHAR>(t->usPixelClock >> 8);
  out[2] = static_cast<UCHAR>(hActive);
  out[3] = static_cast<UCHAR>(hBlank);
  // Upper four bits of both values: 1024 (0x400) and 320 (0x140) give 0x41 here, with 0x00 and
  // 0x40 in the two bytes before.
  out[4] = static_cast<UCHAR>((hActive >> 8 & 0xF) << 4 | (hBlank >> 8 & 0xF));
  out[5] = static_cast<UCHAR>(vActive);
  out[6] = static_cast<UCHAR>(vBlank);
  out[7] = static_cast<UCHAR>((vActive >> 8 & 0xF) << 4 | (vBlank >> 8 & 0xF));
  out[8] = static_cast<UCHAR>(hOffset);
  out[9] = static_cast<UCHAR>(hWidth);
  out[10] = static_cast<UCHAR>((vOffset & 0xF) << 4 | (vWidth & 0xF));
  // Collects the top two bits of the four sync values. Horizontal ones therefore reach 1023 and
  // vertical ones 63; higher bits are dropped.
  out[11] = static_cast<UCHAR>((hOffset >> 8 & 3) << 6 | (hWidth >> 8 & 3) << 4 | (vOffset >> 4 & 3) << 2 |
                               (vWidth >> 4 & 3));
  // Horizontal borders are kept in 8-pixel characters.
  out[15] = static_cast<UCHAR>(t->usLeftBorder * 8);
  out[16] = static_cast<UCHAR>(t->usTopBorder);
  // Flag 0x10 marks a timing that does not give its polarities: only one that gives them is written as
  // digital separate sync (0x18), bit 1 for a positive horizontal and bit 2 for a positive vertical sync.
  // That is the inverse of the layer's own descriptor parser, so a substitute EDID reads back to its timing.
  if (!(t->usFlags & GCO_TIMING_POLARITY_NOT_GIVEN)) {
    out[17] = 0x18;
    if (!(t->usFlags & GCO_TIMING_HSYNC_NEGATIVE)) out[17] |= 0x2;
    if (!(t->usFlags & GCO_TIMING_VSYNC_NEGATIVE)) out[17] |= 0x4;
  }
  // Tells a reader that the vertical values above count one field, so it must go with the halving.
  if (t->usFlags & GCO_TIMING_INTERLACED) out[17] |= 0x80;
}

// Runs over one of two paths: an interface with a DDC line number goes through the I2C layer and
// accepts byte transfers only, while the others have their wires driven directly. A null read
// buffer turns a byte transfer into a pure write.
BOOL bDALDdcTransaction(DAL_INSTANCE* inst, ULONG index, ULONG type, ULONG flags, ULONG writeCount, const UCHAR* write,
                        ULONG readCount, PULONG count, PUCHAR read) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d || !count) return FALSE;
  if (writeCount > 256 || readCount > 256 || (writeCount && !write)) return FALSE;
  GDO_INTERFACE* rec = d->pInterface;
  if (rec->ulDdcLine) {
    if (type != DAL_DDC_TYPE_BYTES) return FALSE;
    static constexpr ULONG kSelectors[7] = {0x100, 0x105, 0, 0x102, 0x101, 0x103, 0x104};
    const ULONG bit = ulDALLowestBitIndex(ulDALDisplayType(d));
    DAL_I2C_TRANSACTION_REQUEST request{};
    request.ulSize = sizeof request;
    request.ulFlags = DAL_I2C_TR_ADDRESS_IN_DATA | DAL_I2C_TR_ONE_PACKET;
    if (flags & DAL_DDC_RESET_BUS) request.ulFlags |= DAL_I2C_TR_FIRST_PACKET;
    // The table is indexed by the lowest set bit of the display type; bits beyond its seven
    // entries select 0.
    request.ulSelector = bit < 7 ? kSelectors[bit] : 0;
    request.ulWriteCount = writeCount;
    if (writeCount) std::memcpy(request.aucWrite, write, writeCount);
    request.ulReadCount = read ? readCount : 0;
    DAL_I2C_TRANSACTION_REPLY reply{};
    const BOOL ran = ulDALI2cRequestTransaction(inst, &request, &reply);
    // Capped at the caller's count, because the read buffer is only promised to hold that many
    // bytes. The count is reported even when the transaction failed.
    const ULONG got = reply.ulReadCount <= readCount ? reply.ulReadCount : readCount;
    if (read && got) std::memcpy(read, reply.aucRead, got);
    *count = got;
    return ran;
  }
  if (!bDALDisplayHasDdc(d)) {
    *count = 0;
    return FALSE;
  }
  // A display connector whose EDID has not been read yet must first answer an EDID read; the data
  // itself is discarded.
  if ((rec->ulCapsB & GDO_B_DISPLAY_CONNECTOR) && !(d->ulFlags & DAL_DISPLAY_F_EDID_READ)) {
    DAL_EDID scratch{};
    if (!bDALReadDisplayEdid(inst, index, &scratch)) {
      *count = 0;
      return FALSE;
    }
  }
  DAL_DDC_BUS bus{inst, d, 0};
  switch (type) {
    case DAL_DDC_TYPE_READ_CLOCK:
    case DAL_DDC_TYPE_READ_DATA:
      if (!read) return FALSE;
      read[0] = rec->ReadLine(d->pvPrivate, type == DAL_DDC_TYPE_READ_CLOCK ? DAL_DDC_CLOCK : DAL_DDC_DATA) ? 1 : 0;
      *count = 1;
      return TRUE;
    case DAL_DDC_TYPE_SET_CLOCK:
    case DAL_DDC_TYPE_SET_DATA:
      // The first write byte gives the level, nonzero for high; with no write bytes the line goes
      // low. The caller's count is left untouched.
      rec->WriteLine(d->pvPrivate, writeCount && write[0] ? 1 : 0,
                     type == DAL_DDC_TYPE_SET_CLOCK ? DAL_DDC_CLOCK : DAL_DDC_DATA);
      return TRUE;
    case DAL_DDC_TYPE_BYTES: break;
    default: return FALSE;
  }
  if ((flags & DAL_DDC_RESET_BUS) && !bDALDdcResetBus(&bus)) return FALSE;
  bool started = false;
  // Tries up to eleven times and ends at the first start that succeeds.
  for (ULONG t = 0; t < kStartTries && !started; ++t) started = bDALDdcStart(&bus) != FALSE;
  if (!started) {
    bDALDdcStop(&bus);
    return FALSE;
  }
  for (ULONG i = 0; i < writeCount; ++i) {
    const BOOL acked = bDALDdcWriteByte(&bus, write[i]);
    vDALDdcDelay(inst, kTransactionGapUs);
    if (!acked) {
      // A byte without acknowledge ends the conversation, and the stop releases the bus before
      // returning.
      bDALDdcStop(&bus);
      return FALSE;
    }
  }
  ULONG got = 0;
  if (read) {
    for (; got < readCount; ++got) {
      // Every byte but the last requested one is acknowledged; the missing acknowledge tells the
      // device to stop sending. For three bytes the flags are TRUE, TRUE, FALSE.
      const BOOL ok = bDALDdcReadByte(&bus, &read[got], got + 1 < readCount);
      vDALDdcDelay(inst, kTransactionGapUs);
      // A failed byte ends the read but not the call: the result is still TRUE, and the count
      // tells how many bytes arrived.
      if (!ok) break;
    }
  }
  *count = got;
  bDALDdcStop(&bus);
  return TRUE;
}

BOOL bDALSendDdcDeviceCommand(DAL_INSTANCE* inst, ULONG index) {
  DAL_DISPLAY* d = pDALDisplay(inst, index);
  if (!d) return TRUE;
  GDO_INTERFACE* rec = d->pInterface;
  if (!(rec->ulCapsB & GDO_B_DEVICE_DATA) || !rec->DeviceData) return TRUE;
  UCHAR probe = 0;
  // Zero from this first query means there is nothing to send, which counts as success.
  if (!rec->DeviceData(d->pvPrivate, &probe, 1, 9)) return TRUE;
  UCHAR command[kDeviceCommandBytes] = {};
  ULONG length = rec->DeviceData(d->pvPrivate, command, kDeviceCommandBytes, 0);
  // Keeps the transaction inside the command buffer, whatever length the hook reports.
  if (length > kDeviceCommandBytes) length = kDeviceCommandBytes;
  UCHAR answer = 0;
  ULONG count = 0;
  // One answer byte is read and dropped; only the transaction's result is passed on.
  return bDALDdcTransaction(inst, index, DAL_DDC_TYPE_BYTES, DAL_DDC_RESET_BUS, length, command, 1, &count, &answer);
}

ULONG ulDALHandleDdcTransactionRequest(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply,
                                       ULONG replyLength, PULONG written) {
  if (!inst || !request) return DAL_RESULT_NOT_READY;
  if (request->ulIndex >= inst->ulDisplayCount) return DAL_RESULT_BAD_PARAMETER;
  if (inputLength < sizeof(DAL_DDC_TRANSACTION)) return DAL_RESULT_INPUT_TOO_SMALL;
  if (!bDALReady(inst)) return DAL_RESULT_NOT_READY;
  if (!reply || replyLength < sizeof(DAL_DDC_TRANSACTION_REPLY)) {
    // Reports the size needed, so the caller can retry with a large enough reply.
    if (written) *written = sizeof(DAL_DDC_TRANSACTION_REPLY);
    return DAL_RESULT_OUTPUT_TOO_SMALL;
  }
  // Works on a copy, so the counts checked below are the ones used even if reply and request share
  // memory.
  DAL_DDC_TRANSACTION record;
  std::memcpy(&record, request, sizeof record);
  if ((record.ulType == DAL_DDC_TYPE_SET_CLOCK || record.ulType == DAL_DDC_TYPE_SET_DATA) &&
      !bDALRule(inst, DALRULE_ENABLEDDC2CWRITEI2CLINE))
    return DAL_RESULT_NOT_SUPPORTED;
  // Counts beyond the 256-byte areas are refused before the lines are touched.
  if (record.ulWriteCount > 256 || record.ulReadCount > 256) return DAL_RESULT_BAD_PARAMETER;
  auto* out = static_cast<DAL_DDC_TRANSACTION_REPLY*>(reply);
  // Starts as the requested read count. Line writes never set a count, so their reply keeps this
  // value; for the other types the transaction's count replaces it.
  out->ulCount = record.ulReadCount;
  ULONG count = out->ulCount;
  const bool writes = record.ulType == DAL_DDC_TYPE_SET_CLOCK || record.ulType == DAL_DDC_TYPE_SET_DATA;
  const BOOL ok = bDALDdcTransaction(inst, request->ulIndex, record.ulType, record.ulFlags, record.ulWriteCount,
                                     record.aucWrite, record.ulReadCount, &count, out->aucRead);
  if (!writes) out->ulCount = count;
  if (!ok) return kResultFailed;
  if (written) *written = sizeof *out;
  return DAL_RESULT_OK;
}

}  // extern "C"

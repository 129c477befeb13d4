// Identification of displays: EDID over DDC (bit by bit or through the I2C layer) and the EDID cache,
// substitute EDIDs and the DDC transaction request, the monitor description parsed from an EDID and the
// installation-file records, and display detection.
#pragma once

#include "dal_private.h"

extern "C" {

// ---- DDC lines (the display object's line hooks) ----
constexpr ULONG DAL_DDC_CLOCK = 0;  // line index of the clock wire
constexpr ULONG DAL_DDC_DATA = 1;   // line index of the data wire
constexpr ULONG DAL_DDC_RETRIES = 12;
constexpr ULONG DAL_DDC1_RETRIES = 400;
constexpr ULONG DAL_DDC_ATTEMPT_GAP_US = 200;

// One bit-banged conversation with a display's DDC bus.
struct DAL_DDC_BUS {
  DAL_INSTANCE* pInstance;
  DAL_DISPLAY* pDisplay;
  ULONG ulRetry;  // the read's attempt counter (the byte reader looks at it)
};

void vDALDdcDelay(DAL_INSTANCE* inst, ULONG Microseconds);
BOOL bDALDdcWaitClockHigh(DAL_DDC_BUS* Bus);
BOOL bDALDdcResetBus(DAL_DDC_BUS* Bus);
BOOL bDALDdcStart(DAL_DDC_BUS* Bus);
BOOL bDALDdcStop(DAL_DDC_BUS* Bus);
BOOL bDALDdcWriteByte(DAL_DDC_BUS* Bus, UCHAR Byte);
BOOL bDALDdcReadByte(DAL_DDC_BUS* Bus, PUCHAR Byte, BOOL Acknowledge);

// ---- EDID blocks ----
ULONG ulDALEdidBlockLength(const UCHAR* Bytes);
ULONG ulDALEdidDisplayTypes(const DAL_EDID* Edid);
BOOL bDALFixEdidVersion(PUCHAR Bytes, DAL_INSTANCE* inst, ULONG BytesRead);
BOOL bDALEdidChecksumOk(const DAL_EDID* Edid);
BOOL bDALBlockSumOk(const UCHAR* Bytes, ULONG Length);
// The first detailed timing of the first extension block, and how many whole 18-byte descriptors of the
// block's six lie inside it; null when there is none.
const UCHAR* pDALGetCeaDetailedTiming(const DAL_EDID* Edid, PULONG Count);
void vDALGetEdidImageSize(const UCHAR* Bytes, PULONG Width, PULONG Height);
BOOL bDALEdidEqual(const DAL_EDID* A, const DAL_EDID* B);
// Bytes the cache holds: its block length, or 256 with the first extension block read behind it.
ULONG ulDALEdidLength(const DAL_EDID* Edid);

// ---- reading ----
BOOL bDALDisplayHasDdc(const DAL_DISPLAY* Display);
BOOL bDALDdcReadEdid(DAL_INSTANCE* inst, ULONG Display, DAL_EDID* Edid);
BOOL bDALReadDisplayEdid(DAL_INSTANCE* inst, ULONG Display, DAL_EDID* Edid);
BOOL bDALDetectDisplayByDdc(DAL_INSTANCE* inst, ULONG Display);
BOOL bDALReadEdidFromSharedDdc(DAL_INSTANCE* inst, ULONG Display);
constexpr ULONG DAL_I2C_EDID_INVALID = 0;
constexpr ULONG DAL_I2C_EDID_VALID = 1;
constexpr ULONG DAL_I2C_EDID_NO_DEVICE = 2;
ULONG ulDALReadEdidByI2c(DAL_INSTANCE* inst, PVOID Layer, ULONG Display, ULONG Zero, DAL_EDID* Edid);
BOOL bDALReportDdcDeviceData(DAL_INSTANCE* inst, ULONG Display, ULONG Address, UCHAR Byte);

// ---- substitutes and the DDC transaction ----
BOOL bDALBuildTvFakeEdid(DAL_DISPLAY* Display, const DAL_MODE* Mode, DAL_EDID* Edid);
BOOL bDALBuildLcdFakeEdid(DAL_INSTANCE* inst, DAL_DISPLAY* Display, const DAL_MODE* Mode, DAL_EDID* Edid);
BOOL bDALBuildCvFakeEdid(DAL_DISPLAY* Display, const DAL_MODE* Mode, DAL_EDID* Edid);
// The substitute for a selected display whose rule asks for one; FALSE when none applies.
BOOL bDALBuildSubstituteEdid(DAL_INSTANCE* inst, ULONG Display, DAL_EDID* Edid);
void vDALApplyPanelVendorId(DAL_INSTANCE* inst, DAL_DISPLAY* Display, PUCHAR Bytes);
void vDALTimingToDetailedTiming(const GCO_CRTC_TIMING* Timing, PUCHAR Descriptor18);
constexpr ULONG DAL_DDC_TYPE_READ_CLOCK = 1;
constexpr ULONG DAL_DDC_TYPE_SET_CLOCK = 2;
constexpr ULONG DAL_DDC_TYPE_READ_DATA = 3;
constexpr ULONG DAL_DDC_TYPE_SET_DATA = 4;
constexpr ULONG DAL_DDC_TYPE_BYTES = 5;
constexpr ULONG DAL_DDC_RESET_BUS = 0x1;
BOOL bDALDdcTransaction(DAL_INSTANCE* inst, ULONG Display, ULONG Type, ULONG Flags, ULONG WriteCount,
                        const UCHAR* Write, ULONG ReadCount, PULONG Count, PUCHAR Read);
BOOL bDALSendDdcDeviceCommand(DAL_INSTANCE* inst, ULONG Display);

// DALREQ_DISPLAY_DDC_TRANSACTION: the request (at least 304 bytes, header included) and its reply.
struct DAL_DDC_TRANSACTION {
  DAL_REQUEST Header;  // index = display index
  ULONG ulReserved16;
  ULONG ulType;
  ULONG ulFlags;
  ULONG ulWriteCount;
  UCHAR aucWrite[256];
  ULONG ulReadCount;
  UCHAR aucReserved292[12];
};
static_assert(sizeof(DAL_DDC_TRANSACTION) == 304 && offsetof(DAL_DDC_TRANSACTION, ulType) == 20 &&
              offsetof(DAL_DDC_TRANSACTION, aucWrite) == 32 && offsetof(DAL_DDC_TRANSACTION, ulReadCount) == 288);
struct DAL_DDC_TRANSACTION_REPLY {
  ULONG ulReserved;
  UCHAR aucRead[256];
  ULONG ulCount;
  UCHAR aucReserved264[24];
};
static_assert(sizeof(DAL_DDC_TRANSACTION_REPLY) == 288 && offsetof(DAL_DDC_TRANSACTION_REPLY, ulCount) == 260);
// The request handler with its header checks: 4 short request, 5 short reply, 6 display index or a count
// above 256, 7 not ready or failed, 2 line writes not enabled; written 288 on success.
ULONG ulDALHandleDdcTransactionRequest(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                                       ULONG ReplyLength, PULONG Written);

// ---- monitor description ----
BOOL bDALParseMonitorInfo(DAL_INSTANCE* inst, const DAL_EDID* Edid, DAL_MONITOR_INFO* Info);
BOOL bDALParseDetailedTiming(GCO_CRTC_TIMING* Timing, const UCHAR* Descriptor, const DAL_MODE* Filter,
                             const DAL_MONITOR_INFO* Info, DAL_MODE* Mode);
BOOL bDALEdidDetailedTimings(const DAL_EDID* Edid, const DAL_MONITOR_INFO* Info, const DAL_MODE* Filter,
                             GCO_CRTC_TIMING* Timings, DAL_MODE* Modes, ULONG Capacity);
// The same for a registered display's own EDID (timings or modes may be null).
BOOL bDALDisplayEdidDetailedTimings(DAL_INSTANCE* inst, ULONG Display, GCO_CRTC_TIMING* Timings, DAL_MODE* Modes,
                                    ULONG Capacity);
constexpr ULONG DAL_STANDARD_TIMINGS = 8;
constexpr ULONG DAL_ESTABLISHED_TIMINGS = 16;
ULONG ulDALEdidStandardTimings(const DAL_EDID* Edid, DAL_MODE* Modes);
ULONG ulDALEdidEstablishedTimings(const DAL_EDID* Edid, DAL_MODE* Modes);
BOOL bDALModeAtLeastVga(const DAL_MODE* Mode);
BOOL bDALGetPreferredMode(DAL_INSTANCE* inst, const DAL_EDID* Edid, DAL_MONITOR_INFO* Info);
BOOL bDALEdidHasModeData(DAL_INSTANCE* inst, ULONG Display);
BOOL bDALExtensionRangeLimits(DAL_MONITOR_INFO* Info, const UCHAR* Descriptors, ULONG Count);
void vDALExtensionMonitorName(const UCHAR* Descriptors, ULONG Count, char* Name);
void vDALApplyMonitorQuirks(DAL_INSTANCE* inst, DAL_MONITOR_INFO* Info);
BOOL bDALValidateInfRecord(DAL_INF_MONITOR Record);
BOOL bDALInfSupportsMode(DAL_INSTANCE* inst, ULONG DisplayType, const DAL_INF_MONITOR* Record, const DAL_MODE* Mode);
BOOL bDALHorizontalRateInLimits(DAL_INSTANCE* inst, ULONG DisplayType, ULONG Minimum, ULONG Maximum,
                                const DAL_MODE* Mode);
BOOL bDALEdid20SupportsMode(DAL_INSTANCE* inst, const DAL_EDID* Edid, const DAL_MONITOR_INFO* Info, ULONG Flags,
                            const DAL_MODE* Mode);
BOOL bDALIsLargePanelMode(DAL_INSTANCE* inst, ULONG Display, const DAL_MODE* Mode);
BOOL bDALIsHdtvMode(const DAL_MODE* Mode);
// The display's monitor ids are one of the large-panel pairs (valid monitor information only).
BOOL bDALDisplayHasLargePanelIds(DAL_INSTANCE* inst, ULONG Display);
// The display's image size in millimetres from valid monitor information; FALSE without one.
BOOL bDALGetDisplayImageSize(DAL_INSTANCE* inst, ULONG Display, PULONG Width, PULONG Height);

// ---- detection and identification ----
ULONG ulDALDetectDisplays(DAL_INSTANCE* inst);
void vDALDetectDisplay(DAL_INSTANCE* inst, ULONG Display);
void vDALReadDisplayIdentification(DAL_INSTANCE* inst, ULONG Display);
BOOL bDALCheckOsMonitorInfo(DAL_INSTANCE* inst, ULONG Display);
BOOL bDALReadRegistryMonitorInfo(DAL_INSTANCE* inst, ULONG Display);
void vDALRefreshModeValidity(DAL_INSTANCE* inst);
void vDALRecomputeModeDisplayMasks(DAL_INSTANCE* inst);
ULONG ulDALDisplaysForMode(DAL_INSTANCE* inst, const DAL_MODE* Mode, ULONG Controller);
void vDALReselectAfterDos(DAL_INSTANCE* inst);
void vDALApplyBiosSelection(DAL_INSTANCE* inst);

}  // extern "C"

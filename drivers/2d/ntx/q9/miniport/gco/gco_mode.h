// The mode set of the register-programmed controller object and the routines it runs: CRTC timing
// images and their writers, the panel scaler, pixel PLLs, engine and memory clocks, output routing and
// the BIOS scratch bits, display bandwidth and FIFO watermarks, timing formulas, the controller queries
// and the display layer's service wrappers. Included by gco.h after the state.
#pragma once

// ---- small register helpers of these parts ----
ULONG ulGCORead(GCO_STATE* state, ULONG index);
void vGCOWrite(GCO_STATE* state, ULONG index, ULONG value);
// Read-modify-write: bits of `mask` replaced by `value` (already in place).
void vGCOField(GCO_STATE* state, ULONG index, ULONG mask, ULONG value);
ULONG ulGCOSetRegisterBits(GCO_STATE* state, ULONG index, ULONG mask, BOOL set);
void vGCOStall100(GCO_STATE* state, ULONG steps);  // steps of 100 microseconds
void vGCOStallMicroseconds(ULONG microseconds);
// Polls a register until (value AND mask) == want; FALSE after a second of (virtual) time.
BOOL bGCOPollRegister(GCO_STATE* state, ULONG index, ULONG mask, ULONG want);
constexpr ULONG GCO_POLL_LIMIT_US = 1000000;
BOOL bGCOValidController(GCO_STATE* state, ULONG controller);

// ---- CRTC timing images, panel fitting, writers and the panel scaler ----
void vGCORegsFromTiming(GCO_STATE* state, const GCO_CRTC_TIMING* timing, GCO_CRTC_REGS* out);
void vGCORegsToTiming(const GCO_CRTC_REGS* regs, GCO_CRTC_TIMING* out);
BOOL bGCORegsFromTvTiming(GCO_STATE* state, const DAL_MODE* mode, ULONG displayTypes, GCO_CRTC_REGS* out);
BOOL bGCORegsFromBuiltinTiming(GCO_STATE* state, const DAL_MODE* mode, GCO_CRTC_REGS* out);
void vGCORegsFromRomPanelMode(GCO_STATE* state, const UCHAR* record, GCO_CRTC_REGS* out);
void vGCORegsFromRomDetailedTiming(GCO_STATE* state, GCO_CRTC_REGS* out, const UCHAR* detailed);
void vGCORegsFromPanelTiming(GCO_STATE* state, const DAL_MODE* mode, GCO_CRTC_REGS* out);
void vGCORegsFromPanelTimingAspect(GCO_STATE* state, const DAL_MODE* modeSize, const DAL_MODE* mode,
                                   GCO_CRTC_REGS* out);
void vGCORegsFromPanelTimingCentred(GCO_STATE* state, const DAL_MODE* mode, GCO_CRTC_REGS* out);
BOOL bGCORegsForLcd(GCO_STATE* state, const DAL_MODE* mode, PULONG displayFlags, GCO_CRTC_REGS* out, PULONG result);
BOOL bGCORegsForFlatPanel(GCO_STATE* state, const DAL_MODE* mode, const DAL_MODE* native, PULONG displayFlags,
                          ULONG kind, GCO_DISPLAY_ENTRY* display, GCO_CRTC_REGS* out, PULONG result);
BOOL bGCOIsDigitalCrt(GCO_STATE* state, const GCO_DISPLAY_ENTRY* display);
BOOL bGCOComputeCenteredTiming(const DAL_MODE* mode, const DAL_MODE* refMode, const GCO_CRTC_TIMING* refTiming,
                               GCO_CRTC_TIMING* out);
BOOL bGCOGetCenteredTiming(PVOID state, DAL_MODE* mode, DAL_MODE* refMode, GCO_CRTC_TIMING* refTiming,
                           GCO_CRTC_TIMING* out);
BOOL bGCOGetCurrentTiming(PVOID state, ULONG controller, ULONG flag, GCO_CRTC_TIMING* out);
void vGCOReadCrtcTiming(PVOID registers, ULONG controller, DAL_MODE* out);
ULONG ulGCOPixelFormatCode(GCO_STATE* state, ULONG controller, ULONG bpp);
void vGCOWriteCrtcTiming(GCO_STATE* state, ULONG controller, const DAL_MODE* mode, const GCO_CRTC_REGS* regs);
void vGCOWriteFlatPanelTiming(GCO_STATE* state, ULONG controller, const DAL_MODE* mode, ULONG kind,
                              const GCO_CRTC_REGS* regs);
void vGCOSetFlatPanelSyncPixel(GCO_STATE* state, ULONG controller, ULONG displayTypes, const GCO_CRTC_TIMING* timing);
ULONG ulGCOSetHtotalRemainder(GCO_STATE* state, ULONG controller, ULONG displayTypes, const GCO_CRTC_TIMING* timing);
void vGCOSetComponentVideoSyncPixel(GCO_STATE* state, ULONG controller, const GCO_CRTC_TIMING* timing,
                                    ULONG displayTypes);
void vGCOProgramPanelScaler(GCO_STATE* state, BOOL enable, const GCO_CRTC_REGS* regs, ULONG panelWidth);
ULONG ulGCOResetDisplayControl(GCO_STATE* state);
constexpr ULONG GCO_RESULT_FITTED = 0x10, GCO_RESULT_NO_EXPANSION = 0x12;

// ---- PLL access and the pixel clock ----
void vGCOWritePllRegister(PVOID state, ULONG index, ULONG value, ULONG keep);
ULONG ulGCOReadPllRegister(PVOID state, ULONG index);
void vGCOWritePllDefaults(PVOID state);  // any object's state (the PLL access reads its common header)
void vGCOInitPllLimits(GCO_STATE* state);
// A pair table's lookup: the value of the first of its rows whose limit lies above `frequency` (FALSE,
// `value` untouched, when none does).
BOOL bGCOFindPairAbove(const GCO_PAIR_TABLE* table, ULONG frequency, PULONG value);
// A controller's surface layout value (event 6) in the group {2, 3}: the one question the display FIFO
// routines ask of it.
inline bool bGCOSurfaceLayout23(ULONG layout) { return layout == 2 || layout == 3; }
ULONG ulGCOComputePixelPll(GCO_STATE* state, ULONG controller, ULONG clock, ULONG postDiv, GCO_PLL_SETTING* out,
                           ULONG displayTypes);
ULONG ulGCOSearchPixelPll(GCO_STATE* state, ULONG controller, ULONG clock, ULONG postDiv, GCO_PLL_SETTING* out,
                          ULONG displayTypes);
BOOL vGCOProgramPixelPll(GCO_STATE* state, ULONG controller, const GCO_PLL_SETTING* setting);
ULONG ulGCONeedPixelPllUpdate(GCO_STATE* state, ULONG controller, const GCO_PLL_SETTING* setting);
ULONG ulGCOGetPixelClock(GCO_STATE* state, ULONG controller);
void vGCOReprogramOtherPixelPll(GCO_STATE* state, ULONG controller);
BOOL bGCODoublingCondition(GCO_STATE* state, ULONG controller, ULONG postDiv);
BOOL bGCOGetPanelRefDiv(GCO_STATE* state, ULONG displayTypes, PULONG out);
// The LCD panel's own pixel PLL dividers (reference, feedback, post) from the legacy ROM's panel record;
// FALSE when the panel gives none of them or not all three.
BOOL bGCOGetPanelDividers(GCO_STATE* state, GCO_PLL_SETTING* out);
BOOL bGCOFindFixedPll(ULONG clock, ULONG reference, GCO_PLL_SETTING* out);
ULONG ulGCOGetHtotalPixelDelay(GCO_STATE* state, ULONG controller, PULONG out);
ULONG ulGCOPostDivCode(ULONG postDiv);
ULONG ulGCOPostDivIndex(ULONG postDiv);
void vGCOEnableController(GCO_STATE* state, ULONG controller, BOOL enable);
BOOL bGCOIsControllerEnabled(GCO_STATE* state, ULONG controller);
ULONG ulGCOPostDivToCode(ULONG postDiv);
ULONG ulGCOCodeToPostDiv(ULONG code);
void vGCOSavePllGate(GCO_STATE* state, ULONG controller, PULONG saved);
void vGCORestorePllGate(GCO_STATE* state, ULONG controller, ULONG saved);
BOOL bGCOWaitVerticalBlankEdge(GCO_STATE* state, ULONG controller);

// ---- engine and memory clocks ----
ULONG ulGCOGetMemoryClock(GCO_STATE* state, GCO_PLL_SETTING* out);
ULONG ulGCOGetEngineClock(GCO_STATE* state, GCO_PLL_SETTING* out);
// The clocks the chip runs now (10 kHz), as read back; the targets when a read gives no clock.
ULONG ulGCOCurrentMemoryClock(GCO_STATE* state);
ULONG ulGCOCurrentEngineClock(GCO_STATE* state);
void vGCOComputeClockPll(GCO_STATE* state, ULONG clock, GCO_PLL_SETTING* out, BOOL isEngine);
ULONG ulGCORoundClock(GCO_STATE* state, ULONG clock, BOOL isEngine);
ULONG ulGCOGetClockLinkage(GCO_STATE* state);
void vGCOInitClockLimits(GCO_STATE* state);
void vGCOGetClockInfo(PVOID state, GCO_CLOCK_INFO* record, ULONG size);
BOOL bGCOCheckClockRange(GCO_STATE* state, ULONG memory, ULONG engine, ULONG which);
ULONG ulGCOSetClocks(PVOID state, const GCO_CLOCK_REQUEST* record);
BOOL bGCOCheckClockBandwidth(GCO_STATE* state, ULONG memoryClock, const DAL_MODE* mode, const GCO_CRTC_TIMING* timing);
void vGCOUpdateBandwidthLimits(GCO_STATE* state, ULONG newMemoryClock, ULONG oldMemoryClock);
BOOL vGCOApplyPendingClocks(GCO_STATE* state);
ULONG ulGCOSwitchClocks(GCO_STATE* state, const GCO_PLL_SETTING* memory, const GCO_PLL_SETTING* engine,
                        ULONG stateFlags, BOOL force);
BOOL vGCOStepEngineClock(GCO_STATE* state, const GCO_PLL_SETTING* target);
ULONG ulGCOStepMemoryClock(GCO_STATE* state, const GCO_PLL_SETTING* target);
void vGCOResetMemoryDll(GCO_STATE* state);
ULONG ulGCOSetMemoryRefresh(GCO_STATE* state, ULONG memoryClock);
BOOL ulGCORunRomMemoryTable(GCO_STATE* state, ULONG memoryClock, ULONG kind);
BOOL bGCOIsHalfRateMemoryDivider(GCO_STATE* state);
BOOL ulGCOWaitEngineIdle(GCO_STATE* state);
BOOL ulGCOWaitMemoryReady(GCO_STATE* state);
void vGCOWaitMemoryReadyTimed(PVOID state, ULONG microseconds);

// ---- output routing and the BIOS scratch bits (the scratch bits of any object's state) ----
void vGCORouteFlatPanel(GCO_STATE* state, ULONG controller, ULONG displays);
void vGCORouteLcd(GCO_STATE* state, ULONG controller, ULONG displays);
void vGCORouteCrt(GCO_STATE* state, ULONG controller, ULONG displays);
void vGCORouteComponentVideo(GCO_STATE* state, ULONG controller, ULONG displays);
void vGCORouteTv(GCO_STATE* state, ULONG controller, ULONG displays);
void vGCOSetPrimaryDacExpansion(GCO_STATE* state, ULONG controller, ULONG displays);
void vGCOSetDacControl(GCO_STATE* state, ULONG displays);
BOOL bGCOIsOtherLcdEnabled(ULONG displays, ULONG controller, GCO_STATE* state);
void vGCOSetModeChangeBit(PVOID state, BOOL on);
void vGCOSetBusyScratchBit(PVOID state, BOOL on);
void vGCOSetEventScratchBit(PVOID state, BOOL on);
void vGCOSetScratchModeSetBit(PVOID state);
void vGCOSetExpansionScratch(PVOID state, ULONG controller, BOOL on);
BOOL bGCOGetExpansionScratch(PVOID state, ULONG controller);
void vGCOSetAspectScratch(PVOID state, BOOL on);
BOOL bGCOGetAspectScratch(PVOID state);  // the keep-aspect mark the mode set left (legacy ROMs)
void vGCOSetOutputControlByte(PVOID state, ULONG refresh);
ULONG ulGCOGetScratchField(PVOID state);
BOOL bGCOGetLvdsState(PVOID state);
BOOL bGCOGetPanelSense(PVOID state);
BOOL bGCOGetPanelSignal(PVOID state, ULONG controller);
void vGCOSetDisplayActiveFlag(PVOID state, ULONG type, BOOL on);
BOOL bGCOGetDisplayActiveFlag(PVOID state, ULONG type);

// ---- bandwidth, display FIFO and the timing formulas ----
void vGCOGetMemoryBandwidth(PVOID state, GCO_FIXED* out);
void vGCOMemoryBandwidthAt(GCO_STATE* state, ULONG memoryClock, GCO_FIXED* out);
void vGCOGetModeBandwidth(PVOID state, DAL_MODE* mode, GCO_CRTC_TIMING* timing, GCO_FIXED* out, ULONG controller);
void vGCOGetModePeakBandwidth(PVOID state, DAL_MODE* mode, GCO_CRTC_TIMING* timing, GCO_FIXED* out, ULONG controller);
void vGCOGetCurrentModeBandwidth(PVOID state, ULONG reserved, const GCO_OVERLAY_MODE* mode, GCO_FIXED* out);
ULONG ulGCOGetExtraBandwidth(PVOID state, PVOID reserved, GCO_FIXED* out);
BOOL bGCOIsModeBandwidthAllowed(PVOID state, DAL_MODE* mode, ULONG controller);
void vGCOProgramDisplayFifo(GCO_STATE* state, ULONG controller, ULONG pixelClock, const DAL_MODE* mode,
                            ULONG characters);
void vGCOSetDisplayLatencyLegacy(GCO_STATE* state, ULONG clock, ULONG bpp);
void vGCOSetDisplayPrioritySingle(GCO_STATE* state, ULONG controller);
void vGCOSetDisplayPriorityDual(GCO_STATE* state);
void vGCOSetDisplayWatermarksSplit(GCO_STATE* state, ULONG controller, ULONG width, ULONG height, ULONG bpp);
void vGCOCheckOverlayPowerOption(GCO_STATE* state);
void vGCOComputeMemoryLatency(GCO_STATE* state, GCO_FIXED* out);
ULONG ulGCOSetDisplayWatermarksNew(GCO_STATE* state, ULONG controller, ULONG divisor, ULONG v);
ULONG ulGCOReprogramDisplayFifo(PVOID state, ULONG controller, ULONG divisor, ULONG reserved);
// Memory-controller readers and its indirect registers (index/data 126/127; no access where the
// family has no index mask).
ULONG ulGCOGetMemoryChannelCount(GCO_STATE* state);
ULONG ulGCOMemoryRatioFixed(GCO_STATE* state, GCO_FIXED* out);
ULONG ulGCOGetMemoryRatio(GCO_STATE* state);
ULONG ulGCOMcIndexMask(GCO_STATE* state);
ULONG ulGCOReadMcRegister(GCO_STATE* state, ULONG index);
void vGCOWriteMcRegister(GCO_STATE* state, ULONG index, ULONG value, ULONG keep);
void vGCOWriteIndirect90(GCO_STATE* state, ULONG index, ULONG value, ULONG keep);
// The first of 8, 6, 4, 3, 2, 1 that lifts the clock into [minVco, maxVco]; 0 when none does.
ULONG ulGCOPickPostDivider(ULONG clock, ULONG maxVco, ULONG minVco);
BOOL bGCOReadMcFlag(GCO_STATE* state);
void vGCOSetDisplayRequestSize(GCO_STATE* state, ULONG controller, ULONG bpp, ULONG widthChars);
// The request value of the chips whose memory controller paces the display (feature word 2 bit 0x200000)
// for request size e: (e > 21 ? e - 16 : e) | e << 8 while the engine or memory clock is above 10500,
// else 0x4C4C.
ULONG ulGCOClockDependentRequest(GCO_STATE* state, ULONG e);
ULONG ulGCOGetControllerBpp(GCO_STATE* state, ULONG controller);
// `detail` receives 31 (CVT) or 55 (GTF) 16-bit worksheet values.
ULONG ulGCOCalculateCvtTiming(PVOID state, const GCO_TIMING_REQUEST* request, ULONG flags, PUSHORT detail,
                              GCO_CRTC_TIMING* out);
ULONG ulGCOCalculateGtfTiming(PVOID state, const GCO_TIMING_REQUEST* request, ULONG flags, PUSHORT detail,
                              GCO_CRTC_TIMING* out);

// ---- queries and shared routines ----
ULONG ulGCOGetCrtcLine(PVOID state, ULONG controller);
ULONG ulGCOGetCrtcTimings(PVOID state, ULONG controller, GCO_CRTC_READBACK* out);
ULONG ulGCOGetControllerState(PVOID state, ULONG query, ULONG controller);
ULONG ulGCOGetControllerStateSingle(PVOID state, ULONG query, ULONG controller);
ULONG ulGCOGetDisplayOffset(PVOID state, ULONG controller, GCO_DISPLAY_SURFACE_INFO* record);
BOOL bGCOIsDeviceMappingSupported(PVOID state, ULONG controller, ULONG displays);
BOOL bGCOIsDeviceMappingSupportedCmd(PVOID state, ULONG controller, ULONG displays);
BOOL bGCOAdjustPanelOutputBits(GCO_STATE* state, ULONG controller, const GCO_CRTC_REGS* regs);
void vGCOSetPllSyncOption(GCO_STATE* state, ULONG controller, const GCO_CRTC_REGS* regs);
ULONG ulGCOServiceRequest(PVOID state, DAL_SERVICE_REQUEST* request);
void vGCOSetDfpSize(PVOID state, ULONG width, ULONG height, ULONG displayType);
void vGCOPackSyncField(PULONG word, ULONG low, ULONG high);
ULONG ulGCOGetDacDetectMask();

// ---- the layer's services and the system BIOS ----
ULONG ulGCOCallDalService(PFN_DAL_OBJECT_SERVICE callback, PVOID instance, ULONG controller, ULONG value, PVOID out32);
ULONG ulGCOCallDalServiceEx(PFN_DAL_OBJECT_SERVICE callback, PVOID instance, ULONG controller, ULONG value,
                            ULONG subtype, ULONG type);
// Whether an object of this chip makes system-BIOS calls (feature word 1 bit 0x40 of the chip's row).
BOOL bGCOSystemBiosCalls(const GXO_STATE_START* start);
ULONG ulGCOMapDisplaysForBios(PVOID state, ULONG displays);
void vGCOSetDpmsByBios(PVOID state, ULONG displays, ULONG powerState);

// ---- the mode set ----
ULONG ulGCOSetModeExtended(PVOID state, DAL_MODE* mode, ULONG controller, ULONG start, ULONG pitch, ULONG displays,
                           PVOID list);
ULONG ulGCOSetMode(PVOID state, DAL_MODE* mode, ULONG controller, ULONG start, ULONG pitch, ULONG displays);
ULONG ulGCOSetAdjustmentTimings(PVOID state, ULONG controller, const GXO_TIMING_ADJUST* adjustment);
void vGCOSetPanelPower(GCO_STATE* state, BOOL controller0, UCHAR panelFlags, UCHAR panelType, ULONG featureSet,
                       ULONG value);
void vGCOPanelPowerOff(GCO_STATE* state, ULONG controller, ULONG flags, ULONG delayMs);
void vGCOQuiesceController(GCO_STATE* state, ULONG controller);

// Component video, the third display type of the CRT library: the ROM's video-out record, the signal
// formats and their rules, the CV mode table and carriers, the encoder's colour matrices, the
// D-connector's signalling lines, and the CV slots.
#pragma once

#include "gco/gco_cv_table.h"
#include "gdo/gdo.h"

// Format rules (H = height, interlaced = mode flag bit 0, R = refresh).
BOOL bCVIsFormatModeCumulative(ULONG formats, const DAL_MODE* mode);
BOOL bCVIsFormatModeSingle(ULONG formats, const DAL_MODE* mode);
BOOL bCVIsRomFormatMode(const CV_BLOCK* cv, const DAL_MODE* mode);
BOOL bCVIsModeSupported(const CV_BLOCK* cv, const DAL_MODE* mode);
void vCVInitFormats(CV_BLOCK* cv);
void vCVGetCarrierMode(const CV_BLOCK* cv, const DAL_MODE* mode, DAL_MODE* carrier);
BOOL bCVGetModeTimingCentred(const CV_BLOCK* cv, const DAL_MODE* mode, GCO_CRTC_TIMING* timing);
ULONG ulCVGetModeListCentred(const CV_BLOCK* cv, DAL_MODE* modes, ULONG count);
// The controller's built-in component-video modes (flags | 0x80, at most 30) and their timings.
ULONG ulCVGetModeList(DAL_MODE* modes, ULONG count);
BOOL bCVGetModeTiming(const DAL_MODE* mode, GCO_CRTC_TIMING* timing);
// Detection: the registry's word, the ROM's sense line confirmed by a load, the TV-DAC sense line.
BOOL bCVDetectDisplay(CRT_STATE* s);
BOOL bCVDetectLineSense(CRT_STATE* s);
BOOL bCVDetectTvDacSense(CRT_STATE* s);

// ROM record (30 bytes) into the block; FALSE when it carries no information.
BOOL bCVParseVideoOut(const UCHAR* record, CV_ROM_INFO* out);
BOOL bCVApplyAspectAssignment(CV_ROM_INFO* info, const UCHAR* value48);

// Colour matrices: the twelve values and their registers.
void vCVComputeColourMatrix(const CV_BLOCK* cv, BOOL groupB, BOOL blackOffset, GCO_FLOAT e[12]);
void vCVComputeFixedMatrix(const CV_BLOCK* cv, BOOL groupB, BOOL blackOffset, GCO_FLOAT e[12]);
void vCVPackMatrix(const USHORT v[12], const ULONG old[6], ULONG out[6]);
void vCVMatrixFixed(const GCO_FLOAT e[12], USHORT v[12]);
// The encoder for an output format and the mode; its registers saved before the first programming and
// given back when the output goes off.
ULONG ulCVProgramEncoder(CRT_STATE* s, ULONG format);
void vCVSaveEncoder(CRT_STATE* s);
void vCVRestoreEncoder(CRT_STATE* s);

// Slots (state = the CRT library's object).
ULONG ulCRTDeviceData(PVOID state, PVOID buffer, ULONG length, ULONG type);
BOOL ulCVSetDisplayOption(PVOID state, ULONG type, ULONG value, PVOID mode);
BOOL bCVIsCustomModeValid(PVOID state, const GDO_CUSTOM_MODE_RECORD* record);
void vCRTSetBrightness(PVOID state, LONG value);
void vCRTSetSaturation(PVOID state, LONG value);
void vCRTSetContrast(PVOID state, LONG value);
void vCVSetColourMatrix(CV_BLOCK* cv, PVOID registers);
void vCVSetFixedMatrix(CV_BLOCK* cv, PVOID registers);
void vCVProgramMatrices(CV_BLOCK* cv, PVOID registers);

// The ROM's video-out information into the CV block: TRUE when read; FALSE without, `registryDecides`
// then telling a header too old to say (the registry rule decides) from one that says none.
BOOL bCVReadRomVideoOut(CRT_STATE* s, BOOL* registryDecides);

// Line counts of the CV formats and the slots' view of the object.
inline constexpr bool Lines480(ULONG h) { return h == 480 || h == 432; }
inline constexpr bool Lines720(ULONG h) { return h == 720 || h == 648; }
// The modes the encoder's line register takes the fixed 720-line words for: the 720-line modes and the
// 1152x648 picture centred in them (864x648 is timed as a mode of its own width).
inline constexpr bool Words720(const DAL_MODE& m) { return m.ulHeight == 720 || (m.ulHeight == 648 && m.ulWidth == 1152); }
inline constexpr bool Lines1080(ULONG h) { return h == 1080 || h == 1000; }
inline constexpr bool Interlaced(const DAL_MODE* m) { return (m->ulFlags & CV_MODE_INTERLACED) != 0; }
inline CRT_STATE* CvState(PVOID state) { return static_cast<CRT_STATE*>(state); }
inline PVOID RegsOf(const CRT_STATE* s) { return GcoRegisters(&s->Start); }

void vCVSetMode(CRT_STATE* s, const DAL_MODE* mode, ULONG controller);

// The ROM's video-out information into the object and its record (the CRT builder's component-video
// step before the availability check): TRUE when the ROM gave it.
BOOL bCVReadRomInfo(CRT_STATE* s, GDO_INTERFACE* gdo);
// The enable rule that ends the availability check of a register-programmed ROM: the ROM's information,
// or the registry where the ROM leaves the choice to it.
BOOL bCVIsEnabled(const CRT_STATE* s);
// The CV object's part of the CRT builder (after the common steps); FALSE: no CV object.
BOOL bCVBuildInterface(CRT_STATE* s, GDO_INTERFACE* gdo);

// Registry values under the adapter's device key: the two value callbacks, the find-option tables, the
// feature-disable tables behind MP_FEATURE_FLAGS, and the option table of the command queue server.
#include <algorithm>
#include <cstring>

#include "mp_core.h"

namespace {

// One registry option: the value's name and the number used when the registry has no usable DWORD
// under that name. ReadFindOptions walks a table of these rows and stores each result at the row's
// own position.
struct FindOptionRow {
  const WCHAR* pwszName;
  ULONG ulUnused;
  ULONG ulDefault;
};

// Row order is a contract: row i lands in aulFindOptionsA[i], so inserting or moving a row shifts
// what every later index means. The explicit array size rejects surplus rows at compile time, but
// a missing row would become a null name with default 0 and read as 0.
constexpr FindOptionRow kFindOptionsA[MP_FIND_OPTIONS_A] = {
    {u"AgpLevel", 0, 8},
    {u"DeviceBitmap", 0, 1},
    {u"TestEnv", 0, 0},
    {u"MemChannels", 0, 0},
    {u"RotationAngle", 0, 0},
    {u"TrackRotation", 0, 1},
    {u"BootInLandscape", 0, 0},
    {u"CursorMagThresh", 0, 0xFFFFFFFF},
    {u"TestChipFamily", 0, 0},
    {u"GSettingControl", 0, 0},
    {u"TabletPCRotateClockwise", 0, 1},
    {u"RotationSupportLevel", 0, 1},
    {u"VPUCrashThreshold", 0, 0},
    {u"EAState", 0, 0},
};

// Filled into aulFindOptionsB by position, as with the first table. MP_OPT_WM_DYNAMIC_MODE indexes
// the result and must stay in step with the WmDynamicMode row, whose value is clamped after the
// read.
constexpr FindOptionRow kFindOptionsB[MP_FIND_OPTIONS_B] = {
    {u"WmDmaCopyBufferSize", 0, 0x80000},
    {u"WmDynamicMode", 0, 1},
    {u"WmVidMemSize", 0, 0},
    {u"TrellinDMAWidth", 0, 100},
    {u"TrellinDMAHeight", 0, 20},
    {u"TrellinDMA2FBLoop", 0, 6},
    {u"ZELGartEntireMemorySize", 0, 0x20000000},
    {u"ZELGartUSWCMemorySize", 0, 0xFFFFFFFF},
    {u"ZELGartCacheableMemorySize", 0, 0x1000000},
    {u"ZELGartDMAMemorySize", 0, 0x1000000},
    {u"ZELGartMPCacheableSize", 0, 0xFFFFFFFF},
    {u"TimerInterruptInterval", 0, 5},
};

// A value that exists and is nonzero sets the bit; an absent one sets the absent bits.
struct DisableRow {
  const WCHAR* pwszName;
  ULONG ulBit;
  // Where this equals ulBit, the feature is off by default and only a stored zero turns it on.
  // DisableAGPDFB works so: missing sets the bit, 1 sets it, 0 leaves it clear. With 0 here, a
  // missing value leaves the feature on.
  ULONG ulAbsent;
};

// Source of ulDisable0. Rows are ORed together, so their order does not matter, unlike in the
// find-option tables.
constexpr DisableRow kTable0[] = {
    {u"DisableEngine", MPF0_DISABLE_ENGINE, 0},
    {u"DisableDMA", MPF0_DISABLE_DMA, 0},
    {u"DisableGlyphCache", MPF0_DISABLE_GLYPHCACHE, 0},
    {u"DisableDrvBitBlt", MPF0_DISABLE_DRV_BITBLT, 0},
    {u"DisableDrvCopyBits", MPF0_DISABLE_DRV_COPYBITS, 0},
    {u"DisableDrvFillPath", MPF0_DISABLE_DRV_FILLPATH, 0},
    {u"DisableDrvLineTo", MPF0_DISABLE_DRV_LINETO, 0},
    {u"DisableDrvPaint", MPF0_DISABLE_DRV_PAINT, 0},
    {u"DisableDrvStretchBlt", MPF0_DISABLE_DRV_STRETCHBLT, 0},
    {u"DisableDrvStrokePath", MPF0_DISABLE_DRV_STROKEPATH, 0},
    {u"DisableDrvTextOut", MPF0_DISABLE_DRV_TEXTOUT, 0},
    {u"DisableDrvCircle", MPF0_DISABLE_DRV_CIRCLE, 0},
    {u"DisableDirectDraw", MPF0_DISABLE_DIRECTDRAW, 0},
    {u"DisableOverlay", MPF0_DISABLE_OVERLAY, 0},
    {u"DisableCursor", MPF0_DISABLE_CURSOR, 0},
    {u"DisableMMX", MPF0_DISABLE_MMX, 0},
    {u"DisableD3D", MPF0_DISABLE_D3D, 0},
    {u"DisableTiling", MPF0_DISABLE_TILING, 0},
    {u"DisableDrvTransparentBlt", MPF0_DISABLE_DRV_TRANSPARENTBLT, 0},
    {u"DisableDrvGradientFill", MPF0_DISABLE_DRV_GRADIENTFILL, 0},
    {u"DisableDrvAlphaBlend", MPF0_DISABLE_DRV_ALPHABLEND, 0},
    {u"DisableAGPDFB", MPF0_DISABLE_AGPDFB, MPF0_DISABLE_AGPDFB},
    {u"DisableBitbltTranslation", MPF0_DISABLE_BITBLT_TRANSLATION, 0},
    {u"DisableRotation", MPF0_DISABLE_ROTATION, 0},
    {u"DisableDMACopy", MPF0_DISABLE_DMACOPY, 0},
    {u"DisableDIBStretchblt", MPF0_DISABLE_DIBSTRETCHBLT, 0},
};

// Source of ulDisable1. Together with ulDisable0 this is the word that a nonzero DisableAll fills
// completely.
constexpr DisableRow kTable1[] = {
    {u"DisableVideoUSWC", MPF1_DISABLE_VIDEO_USWC, 0},
    {u"DisableDrvSysmemTemp", MPF1_DISABLE_DRV_SYSMEMTEMP, 0},
    {u"DisableDTM", MPF1_DISABLE_DTM, 0},
    {u"Disable565", MPF1_DISABLE_565, 0},
    {u"DisableCRT", MPF1_DISABLE_CRT, 0},
    {u"DisableTV", MPF1_DISABLE_TV, 0},
    {u"DisableLCD", MPF1_DISABLE_LCD, 0},
    {u"DisableDFP", MPF1_DISABLE_DFP, 0},
    {u"DisableDrvDeriveSurface", MPF1_DISABLE_DRV_DERIVESURFACE, 0},
    {u"DisableCursorCaching", MPF1_DISABLE_CURSOR_CACHING, 0},
    {u"DisableColorCursor", MPF1_DISABLE_COLOR_CURSOR, 0},
    {u"DisableAlphaCursor", MPF1_DISABLE_ALPHA_CURSOR, 0},
    {u"DisableTimerInterrupt", MPF1_DISABLE_TIMER_INTERRUPT, MPF1_DISABLE_TIMER_INTERRUPT},
    {u"DisableDirectPath", MPF1_DISABLE_DIRECTPATH, 0},
    {u"DisableVcamLoader", MPF1_DISABLE_VCAM_LOADER, MPF1_DISABLE_VCAM_LOADER},
    {u"DisableOGLLoader", MPF1_DISABLE_OGL_LOADER, MPF1_DISABLE_OGL_LOADER},
    {u"DisableQuickApply3D", MPF1_DISABLE_QUICKAPPLY3D, 0},
};

// Source of ulDisable2, which DisableAll does not fill. ApplyRotationDefaultMode goes by the same
// nonzero rule, though its bit switches something on rather than off.
constexpr DisableRow kTable2[] = {
    {u"DisablePrimaryTiling", MPF2_DISABLE_PRIMARY_TILING, 0},
    {u"DisableHotPlugDFP", MPF2_DISABLE_HOTPLUG_DFP, MPF2_DISABLE_HOTPLUG_DFP},
    {u"DisableMultiMonEnum", MPF2_DISABLE_MULTIMON_ENUM, 0},
    {u"DisableEnumAllChilds", MPF2_DISABLE_ENUM_ALL_CHILDS, 0},
    {u"DisableTabletPCRotation", MPF2_DISABLE_TABLETPC_ROTATION, MPF2_DISABLE_TABLETPC_ROTATION},
    {u"DisableSwInterrupt", MPF2_DISABLE_SW_INTERRUPT, MPF2_DISABLE_SW_INTERRUPT},
    {u"Disable2DPM4TSInterrupt", MPF2_DISABLE_2D_PM4TS_INTERRUPT, 0},
    {u"DisableExclusiveRotation", MPF2_DISABLE_EXCLUSIVE_ROTATION, MPF2_DISABLE_EXCLUSIVE_ROTATION},
    {u"ApplyRotationDefaultMode", MPF2_APPLY_ROTATION_DEFAULT_MODE, 0},
    {u"DisableAgpDMA", MPF2_DISABLE_AGP_DMA, 0},
};

// Source of ulDisable3. Several of its bits are also forced later by chip family, acceleration
// level or the driver's options, so a registry zero here does not guarantee a clear bit in the
// reply.
constexpr DisableRow kTable3[] = {
    {u"DisableUswcAgp", MPF3_DISABLE_USWC_AGP, 0},
    {u"DisableDualviewWithHotKey", MPF3_DISABLE_DUALVIEW_WITH_HOTKEY, MPF3_DISABLE_DUALVIEW_WITH_HOTKEY},
    {u"DisableOSModePruning", MPF3_DISABLE_OS_MODE_PRUNING, 0},
    {u"DisableVBlankFlip", MPF3_DISABLE_VBLANK_FLIP, 0},
    {u"DisableOpenGL", MPF3_DISABLE_OPENGL, 0},
    {u"DisableMMLIB", MPF3_DISABLE_MMLIB, 0},
    {u"DisableDalValidateChild", MPF3_DISABLE_DAL_VALIDATE_CHILD, 0},
    {u"DisableDualView", MPF3_DISABLE_DUALVIEW, 0},
    {u"DisableOvlTheaterMode", MPF3_DISABLE_OVL_THEATER_MODE, 0},
    {u"DisablePM4TSInterrupt", MPF3_DISABLE_PM4TS_INTERRUPT, 0},
    {u"DisableFakeOSDualViewNotify", MPF3_DISABLE_FAKE_OS_DUALVIEW_NOTIFY, MPF3_DISABLE_FAKE_OS_DUALVIEW_NOTIFY},
    {u"DisableHWAAFonts", MPF3_DISABLE_HW_AAFONTS, 0},
    {u"DisableAAFonts", MPF3_DISABLE_AAFONTS, 0},
    {u"DisableAAFontCache", MPF3_DISABLE_AAFONT_CACHE, MPF3_DISABLE_AAFONT_CACHE},
    {u"DisableD3DExclusiveModeChange", MPF3_DISABLE_D3D_EXCLUSIVE_MODE_CHANGE, MPF3_DISABLE_D3D_EXCLUSIVE_MODE_CHANGE},
    {u"DisableOpenGLExclusiveModeChange", MPF3_DISABLE_OGL_EXCLUSIVE_MODE_CHANGE, MPF3_DISABLE_OGL_EXCLUSIVE_MODE_CHANGE},
    {u"DisableDualViewIfRotated", MPF3_DISABLE_DUALVIEW_IF_ROTATED, 0},
    {u"DisableIrqmgr", MPF3_DISABLE_IRQMGR, 0},
    {u"DisableAGPSizeOverride", MPF3_DISABLE_AGP_SIZE_OVERRIDE, 0},
    {u"DisableReportRealScreenSize", MPF3_DISABLE_REPORT_REAL_SCREEN_SIZE, 0},
    {u"DisableOGLHWRotation", MPF3_DISABLE_OGL_HW_ROTATION, 0},
    {u"DisableVSYN_THREAD4Rotation", MPF3_DISABLE_VSYN_THREAD4_ROTATION, 0},
    {u"DisableBIOSTest", MPF3_DISABLE_BIOS_TEST, MPF3_DISABLE_BIOS_TEST},
};

// Source of ulMmDisable, a word of its own that DisableAll leaves as the registry gives it.
constexpr DisableRow kTable4[] = {
    {u"DisableMMSnifferCode", MPFMM_DISABLE_SNIFFER_CODE, 0},
    {u"DisableMMKernelVPE", MPFMM_DISABLE_KERNEL_VPE, 0},
    {u"DisableMMAll", MPFMM_DISABLE_ALL, 0},
};

// Builds one disable word with one registry query per row. N is deduced from the table, so a new
// row needs no count changed elsewhere.
template <std::size_t N>
ULONG ReadDisableWord(PHW_DEVICE_EXTENSION ext, const DisableRow (&table)[N]) {
  ULONG word = 0;
  for (const DisableRow& row : table) vMPReadRegistryBits(ext, row.pwszName, &word, row.ulBit, row.ulAbsent);
  return word;
}

// Writes exactly N entries to out, which must have room for them. A failed read stores the row's
// default, so no entry keeps an earlier value.
template <std::size_t N>
void ReadFindOptions(PHW_DEVICE_EXTENSION ext, const FindOptionRow (&table)[N], ULONG* out) {
  for (std::size_t i = 0; i < N; ++i) out[i] = ulMPReadRegistryDword(ext, table[i].pwszName, table[i].ulDefault);
}


}  // namespace

extern "C" {

// Accepts only data of exactly four bytes. Any other length fails the query, so the readers built
// on it treat a value of the wrong size like an absent one.
VP_STATUS ulMPRegistryDwordCallback(PVOID, PVOID context, PWSTR, PVOID data, ULONG length) {
  if (!context || !data || length != sizeof(ULONG)) return ERROR_INVALID_PARAMETER;
  std::memcpy(context, data, sizeof(ULONG));
  return NO_ERROR;
}

// On entry ulCapacity is the room in the buffer; on return it is the value's full length, even
// when less was copied. With room for 80 bytes and a value of 100, the first 80 are copied,
// ulCapacity becomes 100 and the status is ERROR_INSUFFICIENT_BUFFER. A null pvBuffer copies
// nothing but still reports the length.
VP_STATUS ulMPRegistryBufferCallback(PVOID, PVOID context, PWSTR, PVOID data, ULONG length) {
  auto* buffer = static_cast<MP_REGISTRY_BUFFER*>(context);
  if (!buffer || !data || length == 0) return ERROR_INVALID_PARAMETER;
  const ULONG copied = std::min(length, buffer->ulCapacity);
  if (copied && buffer->pvBuffer) std::memcpy(buffer->pvBuffer, data, copied);
  // Must be worked out before the next line replaces the capacity with the length, after which the
  // comparison would always hold.
  const bool whole = length <= buffer->ulCapacity;
  buffer->ulCapacity = length;
  return whole ? NO_ERROR : ERROR_INSUFFICIENT_BUFFER;
}

// The caller's variable is written only on success. The callback fills a local first, so a failed
// query leaves *value as it was.
BOOL bMPQueryRegistryDword(PHW_DEVICE_EXTENSION ext, PCWSTR name, PULONG value) {
  if (!ext || !name || !value) return FALSE;
  ULONG read = 0;
  if (VideoPortGetRegistryParameters(ext, RegistryName(name), FALSE, ulMPRegistryDwordCallback, &read) != NO_ERROR)
    return FALSE;
  *value = read;
  return TRUE;
}

// The fallback covers every failure alike: null arguments, an absent value or one that is not four
// bytes long. A stored zero is a success and returns 0, not the fallback.
ULONG ulMPReadRegistryDword(PHW_DEVICE_EXTENSION ext, PCWSTR name, ULONG fallback) {
  ULONG value = 0;
  return bMPQueryRegistryDword(ext, name, &value) ? value : fallback;
}

// Only ever adds bits to the word, so calls can be chained over one word. A value that is present
// but zero adds neither set of bits.
void vMPReadRegistryBits(PHW_DEVICE_EXTENSION ext, PCWSTR name, PULONG word, ULONG bitsWhenNonzero,
                         ULONG bitsWhenAbsent) {
  if (!word) return;
  ULONG value = 0;
  if (!bMPQueryRegistryDword(ext, name, &value))
    *word |= bitsWhenAbsent;
  else if (value != 0)
    *word |= bitsWhenNonzero;
}

// Collects everything in a local and stores it with one assignment at the end, so the target is
// replaced as a whole. The two reserved fields come out zero. The rules after the table reads only
// add bits, so they win over a registry zero.
void vMPReadFeatureFlags(PHW_DEVICE_EXTENSION ext, MP_FEATURE_FLAGS* flags) {
  if (!ext || !flags) return;
  MP_FEATURE_FLAGS f{};
  f.ulDisable0 = ReadDisableWord(ext, kTable0);
  f.ulDisable1 = ReadDisableWord(ext, kTable1);
  f.ulDisable2 = ReadDisableWord(ext, kTable2);
  f.ulDisable3 = ReadDisableWord(ext, kTable3);
  // The first two chip generations keep no anti-aliased font cache.
  if (ext->aulCaps[4] & (MP_CAP4_FAMILY_A | MP_CAP4_FAMILY_B)) f.ulDisable3 |= MPF3_DISABLE_AAFONT_CACHE;
  // The level that turns OpenGL off depends on the chip: level 3 is enough without
  // MP_CAP1_ROM_STRINGS, while with it level 3 keeps OpenGL and 4 disables it.
  const ULONG level = ulMPReadRegistryDword(ext, u"Acceleration.Level", 0);
  if (level >= ((ext->aulCaps[1] & MP_CAP1_ROM_STRINGS) ? 4u : 3u)) f.ulDisable3 |= MPF3_DISABLE_OPENGL;
  // Fills the first two words only; the other disable words keep what their tables and the rules
  // above gave.
  if (ulMPReadRegistryDword(ext, u"DisableAll", 0) != 0) {
    f.ulDisable0 = 0xFFFFFFFF;
    f.ulDisable1 = 0xFFFFFFFF;
  }
  f.ulCapabilities = ulMPReadRegistryDword(ext, u"Capabilities", 0);
  f.ulCapabilitiesEx = ulMPReadRegistryDword(ext, u"CapabilitiesEx", 0);
  f.ulVisualEnhancements = ulMPReadRegistryDword(ext, u"VisualEnhancements_Capabilities", 0);
  f.ulMmDisable = ReadDisableWord(ext, kTable4);
  // Has to follow the DisableAll step, whose all-ones ulDisable0 includes the tiling bit and so
  // turns off primary tiling too.
  if (f.ulDisable0 & MPF0_DISABLE_TILING) f.ulDisable2 |= MPF2_DISABLE_PRIMARY_TILING;
  *flags = f;
}

// Loads the registry settings into the extension: bus capabilities, both option arrays and the
// stored feature flags. ulMPIoctlGetFeatureFlags and vMPRefreshTabletRotation later work from
// those stored flags.
ULONG ulMPReadFindOptions(PHW_DEVICE_EXTENSION ext) {
  if (!ext) return MP_BAD_PARAMETER;
  MP_FEATURE_FLAGS& kept = ext->FeatureFlags;
  kept.ulReserved16 = kept.ulReserved20 = 0;
  kept.ulCapabilities = kept.ulCapabilitiesEx = kept.ulVisualEnhancements = 0;
  ext->ulTestedBusCaps = ulMPReadRegistryDword(ext, u"TestedBusCaps", 0);
  ext->ulRequestedBusCaps = ulMPReadRegistryDword(ext, u"RequestedBusCaps", 0x80000000);
  // Starts with nothing pending; a nonzero value here makes ulMPIoctlGetFeatureFlags report OpenGL
  // as off on chips subject to its AGP checks.
  ext->ulPendingBusCaps = 0;
  ReadFindOptions(ext, kFindOptionsA, ext->aulFindOptionsA);
  vMPReadFeatureFlags(ext, &kept);
  ReadFindOptions(ext, kFindOptionsB, ext->aulFindOptionsB);
  // The dynamic mode is a small signed selector.
  const LONG mode = static_cast<LONG>(ext->aulFindOptionsB[MP_OPT_WM_DYNAMIC_MODE]);
  // The signed view matters for large values: 0xFFFFFFFF is -1 and clamps to 0, where an unsigned
  // clamp would give 5. A stored 9 becomes 5.
  ext->aulFindOptionsB[MP_OPT_WM_DYNAMIC_MODE] = static_cast<ULONG>(std::clamp(mode, 0, 5));
  return MP_OK;
}

// Sets or clears the status bit on each call, so it can be repeated whenever the flags change.
// Null flags mean the stored ones. Because DisableTabletPCRotation counts as set when absent, the
// bit normally needs an explicit registry zero as well as one of the two system versions.
void vMPRefreshTabletRotation(PHW_DEVICE_EXTENSION ext, const MP_FEATURE_FLAGS* flags) {
  if (!ext) return;
  if (!flags) flags = &ext->FeatureFlags;
  const ULONG os = g_MPDriver.ulOsVersion;
  const bool tablet = (os == MP_OS_XP_SP1 || os == MP_OS_XP_SP2) && !(flags->ulDisable2 & MPF2_DISABLE_TABLETPC_ROTATION) &&
                      !(flags->ulDisable0 & MPF0_DISABLE_ROTATION);
  if (tablet)
    ext->ulStatusFlags |= MP_STATUS_TABLET_ROTATION;
  else
    ext->ulStatusFlags &= ~MP_STATUS_TABLET_ROTATION;
}

// Builds the reply from three sources: the stored disable words, a fresh registry read for the
// capability and multimedia words and the OpenGL choice, and the AGP status. The dependency rules
// then run in order, since later ones test bits that earlier ones set.
ULONG ulMPIoctlGetFeatureFlags(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!ext || !vrp || !vrp->InputBuffer || !vrp->OutputBuffer) return MP_BAD_PARAMETER;
  if (vrp->InputBufferLength < sizeof(MP_FEATURE_FLAGS_REQUEST) || vrp->OutputBufferLength < sizeof(MP_FEATURE_FLAGS))
    return MP_BUFFER_TOO_SMALL;
  // Copied out before anything is written, because input and output can share one buffer.
  MP_FEATURE_FLAGS_REQUEST in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);

  MP_FEATURE_FLAGS out{};
  vMPReadFeatureFlags(ext, &out);
  // Taken before vMPSyncBusCaps, so the OpenGL decision rests on the status as it stood when the
  // request arrived; the drawing and copy limits use the status after the sync.
  const ULONG s = ext->ulStatusFlags;
  // Chips with either capability skip the AGP tests: their OpenGL bit follows the registry read
  // alone, and no AGP limits are added below.
  const bool keepFresh = (ext->aulCaps[5] & MP_CAP5_POOLED_GART_EXTENDED) || (ext->aulCaps[0] & MP_CAP0_NO_AGP);
  bool openGlOff = out.ulDisable3 & MPF3_DISABLE_OPENGL;
  if (!keepFresh && ((!(s & MP_STATUS_AGP_IN_USE) && !(s & MP_STATUS_BUS_CAPS_1)) || ext->ulPendingBusCaps != 0))
    openGlOff = true;
  vMPSyncBusCaps(ext);
  // What AGP drawing and the copy path may use is the status the bus-capability sync left: it may just
  // have taken AGP out of use.
  const ULONG synced = ext->ulStatusFlags;
  // Read after the sync. Of the freshly read disable words only the OpenGL bit survives, in
  // openGlOff; the capability and ulMmDisable fields stay fresh.
  const MP_FEATURE_FLAGS& kept = ext->FeatureFlags;
  out.ulDisable0 = kept.ulDisable0;
  out.ulDisable1 = kept.ulDisable1;
  out.ulDisable2 = kept.ulDisable2;
  out.ulDisable3 = kept.ulDisable3;
  out.ulReserved16 = kept.ulReserved16;
  out.ulReserved20 = kept.ulReserved20;
  if (!keepFresh) {
    const bool agpDraw = (synced & MP_STATUS_AGP_IN_USE) && (synced & MP_STATUS_AGP_WRITE);
    // The copy path has two ways to qualify, AGP drawing only one. With both bus-capability bits
    // set but AGP not in use, DMA copy stays allowed while MPF0_DISABLE_AGPDFB is set.
    const bool fastPath = ((synced & MP_STATUS_BUS_CAPS_1) && (synced & MP_STATUS_BUS_CAPS_4)) || agpDraw;
    if (!fastPath) out.ulDisable0 |= MPF0_DISABLE_DMACOPY;
    if (!agpDraw) out.ulDisable0 |= MPF0_DISABLE_AGPDFB;
  }
  // Overwrites the stored bit both ways, so a change to DisableOpenGL in the registry shows in the
  // next reply. Later rules may still set the bit, which is why they must come after this.
  if (openGlOff)
    out.ulDisable3 |= MPF3_DISABLE_OPENGL;
  else
    out.ulDisable3 &= ~MPF3_DISABLE_OPENGL;
  // A driver that does not report MMX also loses hardware anti-aliased fonts, and through the rule
  // near the end the anti-aliased font cache.
  if (!(in.ulDriverOptions & MP_DRIVER_OPTION_MMX)) {
    out.ulDisable0 |= MPF0_DISABLE_MMX;
    out.ulDisable3 |= MPF3_DISABLE_HW_AAFONTS;
  }
  if (out.ulDisable0 & MPF0_DISABLE_CURSOR) out.ulDisable1 |= MPF1_DISABLE_COLOR_CURSOR | MPF1_DISABLE_ALPHA_CURSOR;
  if (out.ulDisable1 & MPF1_DISABLE_COLOR_CURSOR) out.ulDisable1 |= MPF1_DISABLE_ALPHA_CURSOR;
  // Must precede the tablet refresh, which tests the rotation bit: with DMA off, tablet rotation
  // goes off as well.
  if (out.ulDisable0 & MPF0_DISABLE_DMA) out.ulDisable0 |= MPF0_DISABLE_ROTATION;
  vMPRefreshTabletRotation(ext, &out);  // by the flags as the reply now has them
  if ((out.ulDisable3 & MPF3_DISABLE_OGL_HW_ROTATION) && in.ulDriverValue != 0) out.ulDisable3 |= MPF3_DISABLE_OPENGL;
  if (out.ulDisable0 & (MPF0_DISABLE_DRV_BITBLT | MPF0_DISABLE_DMA)) out.ulDisable0 |= MPF0_DISABLE_DMACOPY;
  if (out.ulDisable0 & MPF0_DISABLE_DMA) out.ulDisable1 |= MPF1_DISABLE_DRV_DERIVESURFACE;
  if (out.ulDisable3 & MPF3_DISABLE_HW_AAFONTS) out.ulDisable3 |= MPF3_DISABLE_AAFONT_CACHE;
  std::memcpy(vrp->OutputBuffer, &out, sizeof out);
  vrp->StatusBlock->Information = sizeof out;
  return MP_OK;
}

// Linear search in which the first matching row wins. The end marker is tested before the key, so
// asking for MP_OPTION_END_KEY itself returns null.
const MP_OPTION_ROW* pMPFindOption(ULONG key) {
  for (const MP_OPTION_ROW& row : MP_OPTION_TABLE) {
    if (row.ulKey == MP_OPTION_END_KEY) break;
    if (row.ulKey == key) return &row;
  }
  return nullptr;
}

// Returns 0 for an unknown key or a row that is not a DWORD, which a caller cannot tell from a
// real 0. A row without a value name is a fixed constant and never reaches the registry.
ULONG ulMPReadOptionDword(PHW_DEVICE_EXTENSION ext, ULONG key) {
  const MP_OPTION_ROW* row = pMPFindOption(key);
  if (!row || row->ulType != MP_OPTION_TYPE_DWORD) return 0;
  if (!row->pwszValueName) return row->ulDefault;
  return ulMPReadRegistryDword(ext, row->pwszValueName, row->ulDefault);
}

// "Found" tells the reader that the key has a row and the reply carries its value: a DWORD row the
// registry's value or the row's default; a string row what the registry holds, up to the 80 bytes of the
// data area (a longer value gives its first 80), an absent or empty value reading as the empty string (a
// string row has no default).
void vMPReadOptionValue(PHW_DEVICE_EXTENSION ext, ULONG key, MP_OPTION_VALUE* value) {
  const MP_OPTION_ROW* row = pMPFindOption(key);
  // An unknown key leaves the record untouched, ulFound included, so the caller must have filled
  // the record beforehand.
  if (!row || !value) return;
  if (row->ulType == MP_OPTION_TYPE_STRING) {
    value->ulType = MP_OPTION_TYPE_STRING;
    value->ulValue = row->ulDefault;
    // Clearing the whole area first makes an absent value read as empty and pads a short one with
    // zeros.
    std::memset(value->aucString, 0, sizeof value->aucString);
    if (row->pwszValueName) {  // a nameless row reads as empty
      MP_REGISTRY_BUFFER buffer{MP_OPTION_STRING_BYTES, value->aucString};
      // The status is deliberately not tested: a value that is too long reports an error although
      // its first bytes were copied, and an absent one leaves the cleared area.
      VideoPortGetRegistryParameters(ext, RegistryName(row->pwszValueName), FALSE, ulMPRegistryBufferCallback, &buffer);
    }
    value->ulFound = 1;
  } else {
    value->ulType = MP_OPTION_TYPE_DWORD;
    value->ulValue = ulMPReadOptionDword(ext, key);
    value->ulFound = 1;
  }
}

}  // extern "C"

// Records the miniport shares with the display drivers and the memory manager: the display mode, the
// feature flags, the array record and the per-chip shared record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/types.h"

extern "C" {

// ---- display mode (20 bytes; IOCTL records, registry values) ----
struct DAL_MODE {
  ULONG ulFlags;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulBitsPerPixel;
  ULONG ulRefreshRate;
};
static_assert(sizeof(DAL_MODE) == 20);

// ---- feature flags (40 bytes; reply of IOCTL_MP_GET_FEATURE_FLAGS) ----
struct MP_FEATURE_FLAGS {
  ULONG ulDisable0;
  ULONG ulDisable1;
  ULONG ulDisable2;
  ULONG ulDisable3;
  ULONG ulReserved16;
  ULONG ulReserved20;
  ULONG ulCapabilities;
  ULONG ulCapabilitiesEx;
  ULONG ulVisualEnhancements;
  ULONG ulMmDisable;
};
static_assert(sizeof(MP_FEATURE_FLAGS) == 40);
static_assert(offsetof(MP_FEATURE_FLAGS, ulCapabilities) == 24 && offsetof(MP_FEATURE_FLAGS, ulMmDisable) == 36);

// Disable word 0.
constexpr ULONG MPF0_DISABLE_DRV_BITBLT = 0x1;
constexpr ULONG MPF0_DISABLE_DRV_COPYBITS = 0x2;
constexpr ULONG MPF0_DISABLE_DRV_FILLPATH = 0x4;
constexpr ULONG MPF0_DISABLE_DRV_LINETO = 0x8;
constexpr ULONG MPF0_DISABLE_DRV_PAINT = 0x10;
constexpr ULONG MPF0_DISABLE_DRV_STRETCHBLT = 0x20;
constexpr ULONG MPF0_DISABLE_DRV_STROKEPATH = 0x40;
constexpr ULONG MPF0_DISABLE_DRV_TEXTOUT = 0x80;
constexpr ULONG MPF0_DISABLE_BITBLT_TRANSLATION = 0x100;
constexpr ULONG MPF0_DISABLE_DRV_TRANSPARENTBLT = 0x200;
constexpr ULONG MPF0_DISABLE_DRV_GRADIENTFILL = 0x400;
constexpr ULONG MPF0_DISABLE_DRV_ALPHABLEND = 0x800;
constexpr ULONG MPF0_DISABLE_DRV_CIRCLE = 0x1000;
constexpr ULONG MPF0_DISABLE_DIRECTDRAW = 0x2000;
constexpr ULONG MPF0_DISABLE_OVERLAY = 0x4000;
constexpr ULONG MPF0_DISABLE_D3D = 0x8000;
constexpr ULONG MPF0_DISABLE_TILING = 0x10000;
constexpr ULONG MPF0_DISABLE_DMA = 0x40000;
constexpr ULONG MPF0_DISABLE_AGPDFB = 0x400000;
constexpr ULONG MPF0_DISABLE_GLYPHCACHE = 0x1000000;
constexpr ULONG MPF0_DISABLE_MMX = 0x2000000;
constexpr ULONG MPF0_DISABLE_CURSOR = 0x8000000;
constexpr ULONG MPF0_DISABLE_ROTATION = 0x10000000;
constexpr ULONG MPF0_DISABLE_DIBSTRETCHBLT = 0x20000000;
constexpr ULONG MPF0_DISABLE_DMACOPY = 0x40000000;
constexpr ULONG MPF0_DISABLE_ENGINE = 0x40001EFF;
// Disable word 1.
constexpr ULONG MPF1_DISABLE_DRV_SYSMEMTEMP = 0x4;
constexpr ULONG MPF1_DISABLE_TIMER_INTERRUPT = 0x80;
constexpr ULONG MPF1_DISABLE_DIRECTPATH = 0x200;
constexpr ULONG MPF1_DISABLE_VIDEO_USWC = 0x400;
constexpr ULONG MPF1_DISABLE_DRV_DERIVESURFACE = 0x1000;
constexpr ULONG MPF1_DISABLE_OGL_LOADER = 0x4000;
constexpr ULONG MPF1_DISABLE_VCAM_LOADER = 0x8000;
constexpr ULONG MPF1_DISABLE_CURSOR_CACHING = 0x10000;
constexpr ULONG MPF1_DISABLE_QUICKAPPLY3D = 0x20000;
constexpr ULONG MPF1_DISABLE_DTM = 0x100000;
constexpr ULONG MPF1_DISABLE_565 = 0x200000;
constexpr ULONG MPF1_DISABLE_TV = 0x400000;
constexpr ULONG MPF1_DISABLE_DFP = 0x800000;
constexpr ULONG MPF1_DISABLE_LCD = 0x1000000;
constexpr ULONG MPF1_DISABLE_CRT = 0x2000000;
constexpr ULONG MPF1_DISABLE_COLOR_CURSOR = 0x40000000;
constexpr ULONG MPF1_DISABLE_ALPHA_CURSOR = 0x80000000;
// Disable word 2.
constexpr ULONG MPF2_DISABLE_PRIMARY_TILING = 0x8;
constexpr ULONG MPF2_DISABLE_HOTPLUG_DFP = 0x10;
constexpr ULONG MPF2_DISABLE_MULTIMON_ENUM = 0x20;
constexpr ULONG MPF2_DISABLE_ENUM_ALL_CHILDS = 0x40;
constexpr ULONG MPF2_DISABLE_TABLETPC_ROTATION = 0x400000;
constexpr ULONG MPF2_APPLY_ROTATION_DEFAULT_MODE = 0x800000;
constexpr ULONG MPF2_DISABLE_SW_INTERRUPT = 0x1000000;
constexpr ULONG MPF2_DISABLE_2D_PM4TS_INTERRUPT = 0x2000000;
constexpr ULONG MPF2_DISABLE_EXCLUSIVE_ROTATION = 0x4000000;
constexpr ULONG MPF2_DISABLE_AGP_DMA = 0x8000000;
// Disable word 3.
constexpr ULONG MPF3_DISABLE_OGL_HW_ROTATION = 0x2;
constexpr ULONG MPF3_DISABLE_VSYN_THREAD4_ROTATION = 0x4;
constexpr ULONG MPF3_DISABLE_VBLANK_FLIP = 0x8;
constexpr ULONG MPF3_DISABLE_USWC_AGP = 0x10;
constexpr ULONG MPF3_DISABLE_DUALVIEW_WITH_HOTKEY = 0x20;
constexpr ULONG MPF3_DISABLE_DUALVIEW_IF_ROTATED = 0x80;
constexpr ULONG MPF3_DISABLE_OS_MODE_PRUNING = 0x100;
constexpr ULONG MPF3_DISABLE_OPENGL = 0x1000;
constexpr ULONG MPF3_DISABLE_MMLIB = 0x2000;
constexpr ULONG MPF3_DISABLE_DAL_VALIDATE_CHILD = 0x4000;
constexpr ULONG MPF3_DISABLE_IRQMGR = 0x10000;
constexpr ULONG MPF3_DISABLE_AGP_SIZE_OVERRIDE = 0x20000;
constexpr ULONG MPF3_DISABLE_DUALVIEW = 0x80000;
constexpr ULONG MPF3_DISABLE_BIOS_TEST = 0x200000;
constexpr ULONG MPF3_DISABLE_AAFONT_CACHE = 0x400000;
constexpr ULONG MPF3_DISABLE_OVL_THEATER_MODE = 0x800000;
constexpr ULONG MPF3_DISABLE_PM4TS_INTERRUPT = 0x1000000;
constexpr ULONG MPF3_DISABLE_FAKE_OS_DUALVIEW_NOTIFY = 0x2000000;
constexpr ULONG MPF3_DISABLE_HW_AAFONTS = 0x4000000;
constexpr ULONG MPF3_DISABLE_AAFONTS = 0x8000000;
constexpr ULONG MPF3_DISABLE_D3D_EXCLUSIVE_MODE_CHANGE = 0x10000000;
constexpr ULONG MPF3_DISABLE_OGL_EXCLUSIVE_MODE_CHANGE = 0x20000000;
constexpr ULONG MPF3_DISABLE_REPORT_REAL_SCREEN_SIZE = 0x40000000;
// Multimedia disable word.
constexpr ULONG MPFMM_DISABLE_SNIFFER_CODE = 0x1;
constexpr ULONG MPFMM_DISABLE_KERNEL_VPE = 0x800;
constexpr ULONG MPFMM_DISABLE_ALL = 0x80000000;

// ---- array record (164 bytes; IOCTLs, escapes, registry) ----
constexpr unsigned MP_ARRAY_MAP_BYTES = 68;
constexpr unsigned MP_ARRAY_MAP_ENTRIES = 64;  // entries scanned; 0xFF ends a map
struct MP_ARRAY_CONFIG {
  ULONG ulColumns;
  ULONG ulRows;
  LONG lOverlapX;
  LONG lOverlapY;
  ULONG ulAdapterNumber;
  ULONG ulMemorySize;
  ULONG ulFlags;
  UCHAR aucArrayMap[MP_ARRAY_MAP_BYTES];
  UCHAR aucCloneMap[MP_ARRAY_MAP_BYTES];
};
static_assert(sizeof(MP_ARRAY_CONFIG) == 164);
static_assert(offsetof(MP_ARRAY_CONFIG, ulAdapterNumber) == 16 && offsetof(MP_ARRAY_CONFIG, aucCloneMap) == 96);
constexpr ULONG MP_ARRAY_REDIRECT = 0x1;
constexpr ULONG MP_ARRAY_MULTI_SCREEN = 0x2;
constexpr ULONG MP_ARRAY_SYNC_DISPLAYS = 0x4;
constexpr ULONG MP_ARRAY_BOOT_TO_SINGLE_SCREEN = 0x8;
constexpr ULONG MP_ARRAY_MEMBER = 0x10;
constexpr ULONG MP_ARRAY_TREAT_MULTIFUNCTION_AS_SINGLE = 0x20;
constexpr ULONG MP_ARRAY_NOT_VGA_COMPATIBLE = 0x40;

// ---- per-chip shared record ----
// One per chip, zeroed nonpaged pool, reached by both heads, both display drivers and the memory manager.
// Field order is the interface; fields that hold addresses are pointer-sized, so the record is larger
// than its 32-bit form. Reach fields by name; MP_SHARED_ADAPTER_SIZE is the size to allocate.
struct MP_PCIGART_BLOCK {
  ULONGLONG ullTablePhysical;
  PVOID pvTable;
  ULONG ulHighestUsed;      // entry index plus 1
  ULONG ulPages;            // aperture size / 4096
  ULONG ulPagesPastTail;    // pages minus 4097
  ULONG ulTableBytes;       // pages x 4, or x 8 with 64-bit entries
  ULONG ulApertureSize;     // 0x4000000 initially
  ULONG ulTailChipAddress;
  ULONG ulTailPages;        // 4097
  ULONG ulReserved;
  ULONG ulHostGartMapped;   // 1 when the host bridge's GART table is mapped
  ULONG ulTailPresent;
};

struct MP_GART_POOL {
  ULONG ulSize;
  ULONG ulPages;
  ULONG ulFirstPage;
  ULONG ulChipAddress;
};
static_assert(sizeof(MP_GART_POOL) == 16);

struct MP_POOLED_GART_TABLE {
  ULONGLONG ullTablePhysical;
  ULONG ulApertureBase;
  PVOID pvTable;
  ULONG ulTableBytes;
  ULONG ulApertureSize;
  ULONG ulAperturePages;
  ULONG ulMmWindowInUse;
};

// One converted pointer image of the cache both heads of a chip share (the display drivers own it).
struct CURSOR_CACHE_ENTRY {
  ULONG ulImageOffset;  // the 64 x 64 image in video memory: what a controller's cursor offset register takes
  PVOID pvKey;          // the shape's surface object (colour surface, or the mask of a monochrome shape); null: unused
  PVOID pvImage;        // the image for the CPU
  PVOID pvImage2;       // second address of the image
  LONG xHot;            // hot spot and size after clamping and rotation
  LONG yHot;
  ULONG cx;
  ULONG cy;
  ULONG ulView;         // view of the device that converted it
  ULONG iUniq;          // the key surface's uniqueness value at conversion
};
constexpr ULONG CURSOR_CACHE_ENTRIES = 8;
static_assert(offsetof(CURSOR_CACHE_ENTRY, ulImageOffset) == 0 && sizeof(CURSOR_CACHE_ENTRY) % sizeof(PVOID) == 0);

// The display drivers' area at the head of the record (the drivers own its contents).
struct MP_SHARED_DRIVER_AREA {
  PVOID pvDriverValue;      // written by the display driver
  PVOID pvSavedModeOwner;   // the PDEV that saved the mode of a dropped display
  PVOID apvHeadPdev[2];     // the PDEVs of the first and the second head
  PVOID pv3DCurrentPdev;    // the PDEV the 3D module was last told about
  PVOID pvRing;             // kernel address of the command ring
  CURSOR_CACHE_ENTRY aCursorCache[CURSOR_CACHE_ENTRIES];
};

struct MP_SHARED_ADAPTER {
  MP_SHARED_DRIVER_AREA Driver;
  MP_PCIGART_BLOCK PciGart;
  MP_GART_POOL Pools[4];  // cacheable, write-combined, transfer, multimedia window
  MP_POOLED_GART_TABLE PooledGart;
  ULONGLONG ullMemorySize;
  ULONG ulChipFamily;
  ULONG ulDeviceId;
  ULONG ulAsicRevision;
  ULONG ulDriverHint;
  ULONG ulAsicValue;        // library ASIC information offset 8
  ULONG ulLibraryParam12;
  ULONG ulTestEnv;
  ULONG ulBusFlags;
  ULONG ulBusValue;
  USHORT usHostBridgeVendorId;
  USHORT usHostBridgeDeviceId;
  USHORT ausBusInfo[2];
  USHORT usSubsystemId;
  USHORT usSubsystemVendorId;
  USHORT usMemoryClock;
  USHORT usEngineClock;
  CHAR acRomVersion[24];
  CHAR acRomId[64];
  CHAR acRomDate[24];
  ULONG ulAgpRate;
  ULONG aulViewControllers[2];  // bit j: controller j drives view 0 / view 1
  LONG alPowerUpWords[2];       // -1 at allocation and after a power-up
  ULONG ulPowerUpWord;          // 0 at allocation and after a power-up
  ULONG aulAdapterValues[2];    // display drivers
  ULONG ulCursorMagThresh;
  ULONG ulFlags;
  ULONG aulSavedMode[4];       // display drivers: bytes per pixel, width, height, refresh
  ULONG ulRingSizeDwords;       // display drivers
  ULONG ulPageSize;
  ULONG ulWmDmaCopyBufferSize;
  ULONG ulTrellinDmaWidth;
  ULONG ulTrellinDmaHeight;
  ULONG ulTrellinDma2FbLoop;
  ULONG ulSwitchWaiting;
  ULONG ulRotationMismatch;
  ULONG ulCommonRefresh;
  ULONG ulReserved760;
  UCHAR aucRoleBytes[2];        // 0xFF at allocation
  UCHAR aucReserved766[2];
  ULONG ulCaptureWord;          // kept by the capture module through its address
  ULONG ulReserved772;
  ULONG ulOpenGLWord;           // kept by the kernel OpenGL module through its address
  ULONG ulReserved780;
  PVOID pvRegionSaveList;       // memory manager
  PVOID pvMmDevice;             // memory manager device slot
  PVOID pvQueryInterfaceRoutine;
  ULONG ulGlyphFillOffset;      // display drivers
  ULONG aulReserved800[8];
};
constexpr ULONG MP_SHARED_ADAPTER_SIZE = sizeof(MP_SHARED_ADAPTER);

// The memory manager's region-save list, whose address it keeps in MP_SHARED_ADAPTER::pvRegionSaveList:
// the frame-buffer regions the miniport keeps across a power transition. The memory manager builds the
// list and its entries; the miniport reads them at power-down and power-up and keeps its copies in the
// fields marked for it. A list whose size field is not MP_REGION_SAVE_LIST_SIZE is no list.
constexpr ULONG MP_REGION_SAVE_BY_ENGINE = 0x1;  // entry flag: saved by the copy engine into GART memory;
                                                 // clear: by the processor into pool
struct MP_REGION_SAVE_ENTRY {
  ULONG ulSize;    // MP_REGION_SAVE_ENTRY_SIZE; not read by the miniport
  ULONG ulOffset;  // in the frame buffer
  ULONG ulLength;
  ULONG ulFlags;      // MP_REGION_SAVE_BY_ENGINE
  PVOID pvPoolCopy;   // kept by the miniport
  ULONG ulGartAddress;  // kept by the miniport: chip address of the copy in its GART block
};
struct MP_REGION_SAVE_LIST {
  ULONG ulSize;  // MP_REGION_SAVE_LIST_SIZE
  ULONG ulCount;
  MP_REGION_SAVE_ENTRY* pEntries;
  ULONG ulGartTotal;  // bytes of the entries saved by the engine (0: none)
  ULONG ulPoolTotal;  // bytes of the other entries; not read by the miniport
  PVOID pSavedBlock;  // kept by the miniport: the MP_MEMORY_BLOCK holding the engine's copies
};
constexpr ULONG MP_REGION_SAVE_ENTRY_SIZE = sizeof(MP_REGION_SAVE_ENTRY);
constexpr ULONG MP_REGION_SAVE_LIST_SIZE = sizeof(MP_REGION_SAVE_LIST);
static_assert(offsetof(MP_REGION_SAVE_ENTRY, ulOffset) == 4 && offsetof(MP_REGION_SAVE_ENTRY, ulLength) == 8 &&
              offsetof(MP_REGION_SAVE_ENTRY, ulFlags) == 12 && offsetof(MP_REGION_SAVE_ENTRY, pvPoolCopy) == 16);
static_assert(offsetof(MP_REGION_SAVE_LIST, ulCount) == 4 && offsetof(MP_REGION_SAVE_LIST, pEntries) == 8);
static_assert(offsetof(MP_REGION_SAVE_LIST, ulPoolTotal) - offsetof(MP_REGION_SAVE_LIST, ulGartTotal) == 4);

// Flag word (ulFlags) bits the miniport owns.
constexpr ULONG MP_SHARED_DISPLAY_SET_CHANGED = 0x1;
constexpr ULONG MP_SHARED_BOTH_VIEWS_SET = 0x4;
constexpr ULONG MP_SHARED_DISPLAY_STATE_RESET = 0x8;
constexpr ULONG MP_SHARED_POWER_UP_DONE = 0x20;
constexpr ULONG MP_SHARED_VIEWS_ASSIGNED = 0x40;
constexpr ULONG MP_SHARED_DISPLAY_CHECK_PENDING = 0x80;
constexpr ULONG MP_SHARED_POWER_DOWN_CLEARED = 0x10000;
constexpr ULONG MP_SHARED_COPY_DONE = 0x40000;
constexpr ULONG MP_SHARED_BUS_NEGOTIATION_A = 0x200000;
constexpr ULONG MP_SHARED_BUS_NEGOTIATION_B = 0x400000;

}  // extern "C"

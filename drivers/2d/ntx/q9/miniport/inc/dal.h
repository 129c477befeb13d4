// The display abstraction layer as the miniport core calls it: the memory hand-over record and the entry
// points. Its requests and their records are the layer's request interface (dal_requests.h).
#pragma once

#include <cstddef>

#include "dal_requests.h"
#include "inc/mp_libraries.h"
#include "mp_ioctl.h"
#include "win/types.h"

extern "C" {

constexpr ULONG DAL_MAX_DISPLAYS = 7;
constexpr ULONG DAL_DISPLAY_BITS = (1u << DAL_MAX_DISPLAYS) - 1;

struct DAL_MODE;

// ---- memory hand-over ----
// One block the miniport allocates for the layer.
struct DAL_MEMORY_ENTRY {
  ULONG ulSize;    // bytes; 0 = no block
  ULONG ulFlags;   // DAL_MEMORY_ROW_*
  PVOID pvMemory;  // written by the miniport
};
constexpr ULONG DAL_MEMORY_BLOCKS = 11;
struct DAL_MEMORY_TABLE {
  ULONG ulSize;   // DAL_MEMORY_TABLE_SIZE, written by the miniport
  ULONG ulCount;  // DAL_MEMORY_BLOCKS once the layer has filled the rows
  DAL_MEMORY_ENTRY aEntries[DAL_MEMORY_BLOCKS];
};
constexpr ULONG DAL_MEMORY_TABLE_SIZE = sizeof(DAL_MEMORY_TABLE);
static_assert(offsetof(DAL_MEMORY_TABLE, ulCount) == 4 && offsetof(DAL_MEMORY_TABLE, aEntries) == 8);
constexpr ULONG DAL_MEMORY_ROW_MODE_TABLE = 0x1;  // attribute of the mode-table row
// Rows: controller object blocks, display object blocks, the I2C layer, the mode table.
constexpr ULONG DAL_ROW_CONTROLLER0 = 0;
constexpr ULONG DAL_ROW_DISPLAY0 = 2;
constexpr ULONG DAL_ROW_I2C = 9;
constexpr ULONG DAL_ROW_MODE_TABLE = 10;
constexpr ULONG DAL_CONTROLLER_BLOCK_SIZE = GCO_PRIVATE_BLOCK_SIZE;  // 9,216
constexpr ULONG DAL_DISPLAY_BLOCK_SIZE = GDO_PRIVATE_BLOCK_SIZE;     // 2,048
constexpr ULONG DAL_I2C_BLOCK_SIZE = 5120;
constexpr ULONG DAL_MODE_TABLE_BLOCK_SIZE = 23040;
constexpr ULONG DAL_MEMORY_BLOCKS_TOTAL =
    2 * DAL_CONTROLLER_BLOCK_SIZE + 7 * DAL_DISPLAY_BLOCK_SIZE + DAL_I2C_BLOCK_SIZE + DAL_MODE_TABLE_BLOCK_SIZE;
static_assert(DAL_MEMORY_BLOCKS_TOTAL == 60928);

// The results of ulDALEnableView.
constexpr ULONG DAL_ENABLE_OK = 1;
constexpr ULONG DAL_ENABLE_NO_DISPLAY = 2;
constexpr ULONG DAL_ENABLE_NO_CONTROLLER = 3;
constexpr ULONG DAL_ENABLE_NO_MODE = 4;
constexpr ULONG DAL_ENABLE_BAD_VIEW = 5;
constexpr ULONG DAL_ENABLE_TOO_FEW_DISPLAYS = 6;
constexpr ULONG DAL_ENABLE_LCD_ON_PRIMARY = 7;
constexpr ULONG DAL_ENABLE_OVERLAY = 8;
constexpr ULONG DAL_ENABLE_TYPE_CONFLICT = 9;

// ---- entry points ----
ULONG ulDALQueryDefault();
ULONG ulDALGetMemoryRequirements(PULONG InstanceSize, DAL_MEMORY_TABLE* Table);
BOOL bDALInitialize(PVOID Instance, PVOID MiniportContext, ULONG InitialViews, DAL_MEMORY_TABLE* Table);
ULONG ulDALEnableView(PVOID Instance, ULONG View);
void vDALDisableView(PVOID Instance, ULONG View, BOOL KeepOutputs);
void vDALRefreshDisplayState(PVOID Instance, ULONG Ignored);
ULONG ulDALGetEnabledViewCount(PVOID Instance);
// After a view was disabled: the views still enabled take the displays it drove back, as the selection
// for the connected displays gives them (applied; the next mode set of those views drives them).
void vDALGiveBackViewDisplays(PVOID Instance);
// Mode sets of a view: by the miniport's record (surface offset and pitch of the primary surface), by
// the operating system's mode record, and the view-mode check of a record; nonzero on success.
ULONG bDALSetViewMode(PVOID Instance, ULONG View, DAL_MODE* Mode, ULONG SurfaceOffset, ULONG Pitch, ULONG Search);
ULONG bDALSetVideoMode(PVOID Instance, ULONG View, const VIDEO_MODE_INFORMATION* Info, ULONG Search);
ULONG bDALSetViewModeByRecord(PVOID Instance, ULONG View, DAL_MODE* Mode, ULONG Search);
BOOL bDALIsViewMultiController(PVOID Instance, ULONG View);
// The 36-byte display-parameter record of a view's displays.
void vDALApplyViewDisplayParameters(PVOID Instance, ULONG View, PVOID Record36);
// Orientation (0-3) and the view's activity mark.
BOOL bDALSetViewOrientation(PVOID Instance, ULONG View, ULONG Value);
ULONG ulDALMarkViewActive(PVOID Instance, ULONG View);
ULONG ulDALMarkViewInactive(PVOID Instance, ULONG View);
ULONG ulDALGetPrimaryDisplayMask(PVOID Instance);
ULONG ulDALDropLowestPriorityDisplay(PVOID Instance, ULONG Ignored, ULONG Controller);
void vDALReleaseViewControllers(PVOID Instance, ULONG View);
BOOL bDALGetViewMode(PVOID Instance, ULONG View, DAL_MODE* Mode);
ULONG ulDALGetModeCount(PVOID Instance, ULONG Ignored);
BOOL bDALGetControllerTiming(PVOID Instance, DAL_MODE* Mode, PULONG FirstRect, PULONG SecondRect, ULONG Controller);
void vDALAssertViewControllers(PVOID Instance, ULONG View);
void vDALAddBandwidth(GCO_FIXED* A, const GCO_FIXED* B);
void vDALSubtractBandwidth(GCO_FIXED* A, const GCO_FIXED* B);
ULONG ulDALObjectService(PVOID Instance, DAL_SERVICE_REQUEST* Request);

ULONG ulDALRequest(PVOID Instance, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply, ULONG ReplyLength,
                   PULONG Written);
ULONG ulDALGetViewDisplays(PVOID Instance, ULONG View);
// The operating system's mode list (smallest first, mode number = table index) and the mode a view runs.
ULONG ulDALGetVideoModes(PVOID Instance, VIDEO_MODE_INFORMATION* Modes, ULONG Capacity);
BOOL bDALGetCurrentVideoMode(PVOID Instance, VIDEO_MODE_INFORMATION* Mode, ULONG View);
// Detection on resume (the view count to assume during it) and after a full-screen DOS program; the
// EDID for a child descriptor (at most Length bytes, never more than the EDID holds); a display's pixel
// density in dots per inch.
ULONG ulDALRedetectDisplays(PVOID Instance, ULONG ViewCount, ULONG Ignored);
ULONG ulDALCheckDisplayChange(PVOID Instance, ULONG Ignored);
BOOL bDALGetDisplayEdid(PVOID Instance, ULONG Ignored, ULONG Display, PVOID Buffer, ULONG Length);
BOOL bDALGetDisplayPixelDensity(PVOID Instance, ULONG Display, PULONG Horizontal, PULONG Vertical);
// The modes a view may offer (the mode-list request): smallest first, Capacity records at most; 0 when
// the capacity is below the number of mode-table entries (the request then answers status 122).
ULONG ulDALGetViewModeList(PVOID Instance, ULONG View, DAL_MODE* Modes, ULONG Capacity);

// Gamma (256 entries of four u16), the full-screen 3D ramp, palette entries (four bytes each).
void vDALSetViewGammaRamp(PVOID Instance, ULONG View, const USHORT* Ramp);
BOOL bDALIsGameGammaActive(PVOID Instance, ULONG View);
void vDALSetGameGamma(PVOID Instance, ULONG View, ULONG On);
void vDALSetViewPalette(PVOID Instance, ULONG View, const GCO_COLOUR_ENTRY* Colours, ULONG First, ULONG Count);
// The operating system's TV-out parameters (356 bytes): 1 done.
ULONG ulDALHandleVideoParameters(PVOID Instance, ULONG View, PVOID Parameters);
// Power: the displays' state (1 on .. 4 off), one display's, the adapter's (1 full power, 2 off).
void vDALSetPowerState(PVOID Instance, ULONG State);
ULONG ulDALGetPowerState(PVOID Instance);
void vDALSetDisplayPowerState(PVOID Instance, ULONG Ignored, ULONG State, ULONG Display);
void vDALSetDisplayOutputPower(PVOID Instance, ULONG Unused, ULONG State, ULONG Display);
void vDALSetAdapterPowerState(PVOID Instance, ULONG State);
// Overlay on a controller (nonzero: allocated), and the display limits of a mode for a view.
ULONG ulDALAllocateOverlay(PVOID Instance, ULONG Controller, ULONG Pitch, ULONG Second, ULONG FormatType);
void vDALReleaseOverlay(PVOID Instance, ULONG Controller);
BOOL bDALIsOverlayAllocated(PVOID Instance, ULONG Controller);
BOOL bDALGetViewDisplayLimits(PVOID Instance, ULONG View, const DAL_MODE* Mode, PULONG Width, PULONG Height);

}  // extern "C"

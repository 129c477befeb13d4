// Setting a mode on a view and programming its controllers and displays; the alternate mode search and
// the command-table mode routines; display selection and the persisted object map; the mode list of a
// view.
#pragma once

#include <cstddef>

#include "dal_mode_support.h"
#include "dal_modes.h"
#include "dal_display.h"
#include "dal_private.h"

extern "C" {

// ---- messages the mode set posts ----
constexpr ULONG DAL_MESSAGE_POWER_STATE = 0x11001;
constexpr ULONG DAL_MESSAGE_PANEL_RESOLUTION = 0x11002;
constexpr ULONG DAL_MESSAGE_CONTROLLER_CONFIG = 0x11003;
constexpr ULONG DAL_MESSAGE_POWER_PLAY = 0x11004;
constexpr ULONG DAL_MESSAGE_TWO_VIEW_DISPLAYS = 0x11005;
constexpr ULONG DAL_MESSAGE_DISPLAY_PROFILE = 0x11006;
constexpr ULONG DAL_MESSAGE_POWER_STATE_V3 = 0x11009;
constexpr ULONG DAL_MESSAGE_POWER_EVENT = 0x1100A;
constexpr ULONG DAL_MESSAGE_VIEW_INACTIVE = 0x1100C;
constexpr ULONG DAL_MESSAGE_VIEW_ACTIVE = 0x1100D;
constexpr ULONG DAL_MESSAGE_DEPTH_RESTORED = 0x12002;

// ---- the display programming record (52 bytes, seven per controller) ----
static_assert(sizeof(DAL_DISPLAY::aulProgramming) == sizeof(GCO_DISPLAY_ENTRY));
constexpr ULONG DAL_PROGRAMMING_BLOCK_BYTES = DAL_MAX_DISPLAYS * sizeof(GCO_DISPLAY_ENTRY);  // 364

constexpr ULONG DAL_CONTROLLER_APPLYING = 0x200;  // controller adjustments being applied at registration
constexpr ULONG DAL_CONTROLLER_ADJUSTMENTS = 4;   // kinds 0x1, 0x4, 0x80, 0x100

// ---- programming (controller and displays) ----
ULONG ulDALViewOfController(DAL_INSTANCE* inst, ULONG Controller);
ULONG ulDALControllerTimingCallback(PVOID Instance, ULONG Controller, const GXO_TIMING_ADJUST* Timing);
BOOL bDALPostPanelResolutionMessage(DAL_INSTANCE* inst, ULONG Controller, ULONG Display, const DAL_MODE* Mode);
BOOL bDALCanApplyPanelRefresh(DAL_INSTANCE* inst, ULONG DisplayMask, ULONG Controller, ULONG Display);
void vDALProgramController(DAL_INSTANCE* inst, ULONG Controller, const DAL_MODE* Mode, ULONG DisplayMask,
                           ULONG StartAddress, ULONG Pitch);
void vDALReleaseController(DAL_INSTANCE* inst, ULONG Controller);
// Gives back only the bandwidth the controller's programming took (its flags, reservations and a video
// mode's state stay): the controller is programmed again at once.
void vDALReleaseControllerBandwidth(DAL_INSTANCE* inst, ULONG Controller);
void vDALInitControllerAdjustments(DAL_INSTANCE* inst, ULONG Controller);
void vDALUpdateBandwidthSurplus(DAL_INSTANCE* inst);
void vDALReattachControllerDisplays(DAL_INSTANCE* inst, ULONG Controller, BOOL Blank);
void vDALSetCommandTableStateBits(DAL_INSTANCE* inst);

// ---- set mode of a view ----
// The listing-record size of the overlay check: two items of the chosen mode and a display byte.
constexpr ULONG DAL_OVERLAY_CHECK_BYTES = 42;

ULONG ulDALTiledOffset(ULONG X, ULONG Y, ULONG BytesPerPixel, ULONG Pitch, ULONG TileWidth, ULONG TileHeight);
void vDALTiledPosition(ULONG Offset, ULONG BytesPerPixel, ULONG TileWidth, ULONG Pitch, ULONG TileHeight, PULONG X,
                       PULONG Y);
// Displays whose objects report their output lit on the controller.
ULONG ulDALLitDisplaysOnController(DAL_INSTANCE* inst, ULONG Controller);
BOOL bDALReadSecondDriverMinMode(DAL_INSTANCE* inst, DAL_MODE* Mode);
void vDALClearSecondDriverMinMode(DAL_INSTANCE* inst);
BOOL bDALViewUsesBothControllers(DAL_INSTANCE* inst, ULONG View, const ULONG* ControllerMask);
void vDALTrackColorDepthReduction(DAL_INSTANCE* inst, ULONG View, const DAL_MODE* Mode);

// ---- alternate search and command-table routines ----
void vDALApplyControllerSizeLimits(DAL_INSTANCE* inst, DAL_MODE* Requested, const ULONG* DisplayMasks);
struct DAL_TIMING_OPTIONS;

// The modes a staged selection implies for the controllers (one record per controller).
struct DAL_CONTROLLER_MODE_RESULT {
  DAL_MODE Mode;
  ULONG ulValid;
  ULONG ulController;
  ULONG ulDisplayMask;
  ULONG ulDisplayTypes;
};
static_assert(sizeof(DAL_CONTROLLER_MODE_RESULT) == 36);
// Scratch of the staged-mode computation: the given and the chosen modes (72 bytes, zeroed).
constexpr ULONG DAL_STAGED_SCRATCH_BYTES = 72;
void vDALGetStagedControllerModes(DAL_INSTANCE* inst, ULONG View, const ULONG* DisplayMasks,
                                  DAL_CONTROLLER_MODE_RESULT* Results, PVOID Scratch72, ULONG SearchFlags);

// One timing candidate of a controller in the command-table mode set.
struct DAL_TIMING_CANDIDATE {
  ULONG ulDisplayClass;  // 2: a registered TV or component-video display of the type; else 1
  ULONG ulLevel;
  GCO_CRTC_TIMING Timing;
  DAL_MODE ShownMode;
  ULONG ulActiveWidth;
  ULONG ulActiveHeight;
  ULONG ulCandidateWidth;
  ULONG ulCandidateHeight;
};
static_assert(sizeof(DAL_TIMING_CANDIDATE) == 76 && offsetof(DAL_TIMING_CANDIDATE, ShownMode) == 40 &&
              offsetof(DAL_TIMING_CANDIDATE, ulCandidateWidth) == 68);
// The block the display objects are offered for a mode set (GDO_INTERFACE.Reserved428).
struct DAL_CMD_PROGRAMMING_BLOCK {
  ULONG ulFlags;  // DAL_BLOCK_*
  ULONG ulClockWord40;
  ULONG ulClockWord8;
  ULONG aulDisplayTypes[DAL_MAX_CONTROLLERS];
  DAL_TIMING_CANDIDATE aCandidates[DAL_MAX_CONTROLLERS];
  ULONG aulClockRecords[DAL_MAX_CONTROLLERS][4];
  UCHAR aucReserved[DAL_MAX_CONTROLLERS][28];
};
static_assert(sizeof(DAL_CMD_PROGRAMMING_BLOCK) == DAL_CMD_PROGRAMMING_BLOCK_SIZE &&
              offsetof(DAL_CMD_PROGRAMMING_BLOCK, aCandidates) == 20 &&
              offsetof(DAL_CMD_PROGRAMMING_BLOCK, aulClockRecords) == 172 &&
              offsetof(DAL_CMD_PROGRAMMING_BLOCK, aucReserved) == 204);
constexpr ULONG DAL_BLOCK_CONTROLLER0 = 0x1;
constexpr ULONG DAL_BLOCK_MARKED = 0x2;
constexpr ULONG DAL_BLOCK_CLOCKS = 0x4;
constexpr ULONG DAL_BLOCK_CONTROLLER1 = 0x10000;

// The command-table mode set: the whole path for a view, the programming of one controller with the mode
// its timing record holds, and the choice of the controllers' timing records (offered to the displays).
ULONG bDALSetViewModeCmdTable(DAL_INSTANCE* inst, ULONG View, DAL_MODE* Mode, ULONG Search, ULONG SurfaceOffset,
                               ULONG Pitch);
void vDALProgramControllerCmdTable(DAL_INSTANCE* inst, const DAL_TIMING_CANDIDATE* Candidate, ULONG Controller,
                                   ULONG DisplayMask);
BOOL bDALSelectControllerTimingsCmdTable(DAL_INSTANCE* inst, const DAL_MODE* Requested, DAL_TIMING_CANDIDATE* Records,
                                         ULONG ControllerMask, const ULONG* DisplayMasks, ULONG SearchFlags);

BOOL bDALCmdTableLookupRequest(DAL_INSTANCE* inst, ULONG View, DAL_MODE* Request, ULONG AcceptSizeMatch,
                               PULONG SearchFlags, PULONG Index);
void vDALCmdTableRequestedModes(DAL_INSTANCE* inst, const DAL_MODE* Request, PULONG DisplayMasks,
                                PULONG DisplayTypes, ULONG ControllerMask, DAL_MODE* Requested);
BOOL bDALCmdTableFloor(DAL_INSTANCE* inst, const DAL_MODE* Requested, ULONG ControllerMask, const ULONG* DisplayMasks,
                       PULONG MinRefresh, PULONG FloorSize, ULONG SearchFlags);
BOOL bDALCmdTableFirstCandidate(DAL_INSTANCE* inst, ULONG Controller, ULONG DisplayMask, const DAL_MODE* Requested,
                                const ULONG* FloorSize, ULONG MinRefresh, DAL_MODE* Candidate, PULONG Index,
                                BOOL PreferLarger, BOOL PreferHigher);
BOOL bDALCmdTableSameSizeCandidate(DAL_INSTANCE* inst, ULONG Controller, ULONG DisplayMask, ULONG MinRefresh,
                                   ULONG Start, PULONG Index, BOOL PreferHigher);
BOOL bDALCmdTableFallbackCandidate(DAL_INSTANCE* inst, ULONG Controller, ULONG DisplayMask, const ULONG* FloorSize,
                                   ULONG Start, PULONG Index, ULONG RefreshKey, BOOL PreferLarger);
void vDALBuildTimingCandidate(DAL_INSTANCE* inst, ULONG DisplayType, ULONG Level, const DAL_MODE* Candidate,
                              DAL_MODE* Shown, DAL_TIMING_CANDIDATE* Record, BOOL UseControllerTiming);
void vDALAddCandidateToBlock(DAL_INSTANCE* inst, ULONG Controller, ULONG DisplayTypes,
                             const DAL_TIMING_CANDIDATE* Record, DAL_CMD_PROGRAMMING_BLOCK* Block, ULONG NoMark);
BOOL bDALAdjustCandidateByController(DAL_INSTANCE* inst, ULONG Controller, ULONG DisplayTypes,
                                     DAL_TIMING_CANDIDATE* Record, const DAL_TIMING_OPTIONS* Options, ULONG Level);
BOOL bDALCmdTableCandidateAcceptable(DAL_INSTANCE* inst, const DAL_MODE* Requested, const DAL_MODE* Candidate,
                                     const DAL_TIMING_OPTIONS* Options);
ULONG ulDALDisplayClassOfType(DAL_INSTANCE* inst, ULONG DisplayType);
ULONG ulDALEntryDisplaysForEnabledViews(DAL_INSTANCE* inst, const UCHAR* Entry6);
// Writes the value in the radix (2-36), most significant digit first, lower-case letters, no leading
// zeros, then a zero byte; the buffer must hold 33 bytes for radix 2. A radix outside 2-36 gives "".
char* pszDALUnsignedToText(ULONG Value, char* Buffer, ULONG Radix);

// ---- display selection ----
BOOL bDALAssignFreeController(DAL_INSTANCE* inst, ULONG View);
struct DAL_ASSIGNMENT {
  ULONG aulViewControllers[DAL_MAX_VIEWS];
  ULONG aulDisplayMasks[DAL_MAX_CONTROLLERS];
};
static_assert(sizeof(DAL_ASSIGNMENT) == 16);
void vDALSaveAssignment(DAL_INSTANCE* inst, DAL_ASSIGNMENT* Record);
void vDALRestoreAssignment(DAL_INSTANCE* inst, const DAL_ASSIGNMENT* Record);
// The display (index) shown when nothing else is: by the default-device rules, else display 0.
ULONG ulDALDefaultDisplay(DAL_INSTANCE* inst);
// For each type of the mask, in default-device order, the first registered display of that type.
ULONG ulDALTypesToDisplayMask(DAL_INSTANCE* inst, ULONG Types);

// The four checks a display type passes to join a controller (all = types on every controller, on =
// types on this one), and their conjunction.
BOOL bDALCheckTypePairing(DAL_INSTANCE* inst, ULONG All, ULONG On, ULONG Candidate);
BOOL bDALCheckRuleRestrictions(DAL_INSTANCE* inst, ULONG Controller, ULONG All, ULONG On, ULONG Candidate);
BOOL bDALCheckControllerCaps(DAL_INSTANCE* inst, ULONG Controller, ULONG All, ULONG On, ULONG Candidate);
BOOL bDALCheckPanelResolution(DAL_INSTANCE* inst, ULONG Controller, ULONG Types);
BOOL bDALCanAddDisplay(DAL_INSTANCE* inst, ULONG Controller, ULONG All, ULONG On, ULONG Candidate);
// Every registered display of the types, in registration order (all grows by each).
BOOL bDALCheckDisplaysOnController(DAL_INSTANCE* inst, ULONG Controller, ULONG All, ULONG On, ULONG Types);
// Object-map entries (6 bytes): building for a scheme (0..3), validating for a type combination with
// the views' flags (null: the views' own), applying to the views and controllers, capturing what they
// hold, and merging a two-view entry into the one-view entry of the same types (table 0 object, 1 select).
void vDALBuildEntryForScheme(DAL_INSTANCE* inst, UCHAR* Entry, ULONG ViewCount, ULONG Types, ULONG Scheme,
                             ULONG OnePerController);
// Builds an entry for a table kind (2 object, 8 select, 0 none; ORed into the save flags) by the scheme
// the rules choose; a view count of 0 builds nothing.
void vDALBuildObjectMapEntry(DAL_INSTANCE* inst, UCHAR* Entry, ULONG TableKind, ULONG ViewCount, ULONG Types,
                             ULONG OnePerController);
void vDALRebuildObjectTable(DAL_INSTANCE* inst, ULONG TableKind);
BOOL bDALValidateObjectMapEntry(DAL_INSTANCE* inst, const UCHAR* Entry, ULONG Types, const ULONG* ViewFlags);
BOOL bDALApplyObjectMapEntry(DAL_INSTANCE* inst, UCHAR* Entry);
void vDALCaptureObjectMapEntry(DAL_INSTANCE* inst, UCHAR* Entry);
// The arrangement in force, as an entry: what each enabled view's controllers drive (saves nothing).
void vDALReadPresentEntry(const DAL_INSTANCE* inst, UCHAR* Entry);
void vDALMergeDualViewEntry(DAL_INSTANCE* inst, ULONG Types, ULONG Table);
// Copies an entry: kind 1 the current entry; else the entry of the types in the select table (kind 2) or
// the object table (other kinds) of that view count, rebuilt first when it does not validate. A view count
// of 0 or above 2 copies nothing.
void vDALGetObjectMapEntry(DAL_INSTANCE* inst, UCHAR* Entry, ULONG Types, ULONG Kind, ULONG ViewCount);
// Persistence: the tables at initialization (a changed set of display types or a missing install marker
// discards them), the tables and current entry during selection, the displays' new maximum modes.
void vDALLoadObjectData(DAL_INSTANCE* inst);
void vDALSaveObjectData(DAL_INSTANCE* inst, ULONG Types, ULONG Final);
void vDALSaveMaxModeInfo(DAL_INSTANCE* inst);
// Staged selections of the views.
void vDALDropStagedSelection(DAL_INSTANCE* inst, ULONG View);
void vDALDropStagedSelections(DAL_INSTANCE* inst);
BOOL bDALValidateStagedSelections(DAL_INSTANCE* inst);
// A part's option words are possible: a controller option needs a controller that offers it, the display
// option on top one of the controller's displays that offers it.
BOOL bDALStagedOptionsPossible(DAL_INSTANCE* inst, const UCHAR* Part, const ULONG* Options);
// The staged option words of a view (view flag 0x40000): each staged controller's expansion, and the
// expansion option of its staged displays that offer it.
void vDALApplyStagedOptions(DAL_INSTANCE* inst, ULONG View);
BOOL bDALLcdOffPrimary(DAL_INSTANCE* inst);
// A staged selection taking effect on its view (vDALApplyStagedSelection, dal_seams.h) records the new
// selection: the selected displays, the object, select and current entries; answers the selected mask.
// The configuration requests record theirs with no display dropped and these variants.
constexpr ULONG DAL_RECORD_KEEP_OUTPUTS = 0x1;         // a display without a controller is left as it is
constexpr ULONG DAL_RECORD_SHARED_DAC_EXCLUSIVE = 0x2;  // the shared-DAC captures need a second-DAC CRT excluding TV only
constexpr ULONG DAL_RECORD_NO_SHARED_DAC = 0x4;         // no shared-DAC captures
ULONG ulDALRecordSelection(DAL_INSTANCE* inst, ULONG NewDisplays, ULONG OldDisplays, ULONG Variant = 0);
// The second view's part of the two-view entry of the connected types: the other enabled view's part
// must be what it holds now; then the view's controllers and display masks.
BOOL bDALCheckOtherViewEntry(DAL_INSTANCE* inst, ULONG View, PULONG ControllerMask, PULONG DisplayMasks);
// Boot and re-selection: the boot schemes choose the confirmed displays, whose object-table entry (checked,
// rebuilt when it does not hold) is applied with apply 1 and becomes the chosen entry; answers the entry.
// Apply 2 only asks: nothing is applied or recorded, and an arrangement that is no table entry (the last
// one used) is written to Proposal (6 bytes), which is then the answer.
UCHAR* ulDALSelectDisplays(DAL_INSTANCE* inst, ULONG View, ULONG Apply, UCHAR* Proposal = nullptr);
// Builds the two-view entry of the connected types from the one-view entry of the selected displays.
void vDALSplitEntryForSecondView(DAL_INSTANCE* inst, ULONG View);

// ---- the mode list of a view ----
// Context flags of a listing.
constexpr ULONG DAL_LIST_FULL_SEARCH = 0x1;       // validate with the full search, not the view-mode check
constexpr ULONG DAL_LIST_HAS_DISPLAYS = 0x2;      // the view has displays
constexpr ULONG DAL_LIST_OTHER_IN_USE = 0x4;      // the other view is in use; its mode is OtherMode
constexpr ULONG DAL_LIST_SECOND_VIEW = 0x8;       // the second view before it has controllers
constexpr ULONG DAL_LIST_SPLIT_WIDTH = 0x10;      // large-desktop entries may be split across the width
constexpr ULONG DAL_LIST_SPLIT_HEIGHT = 0x20;     // ... across the height
constexpr ULONG DAL_LIST_NOT_IN_USE = 0x40;       // the view's mode in use is not accepted by itself
constexpr ULONG DAL_LIST_SEARCH_SAME_MODE = 0x80; // full-search flags, see bDALIsEntryListedForView
constexpr ULONG DAL_LIST_SEARCH_NONE = 0x100;
constexpr ULONG DAL_LIST_SEARCH_SAME_RATE = 0x200;
struct DAL_LISTING_CONTEXT {
  ULONG ulEntry;  // the table entry under test
  ULONG ulFlags;  // DAL_LIST_*
  ULONG ulView;
  ULONG ulControllerMask;
  ULONG aulDisplayMasks[DAL_MAX_CONTROLLERS];
  DAL_MODE OtherMode;
  DAL_MODE MinimumMode;  // the second view's minimum mode
  DAL_MODE Copy60;       // reported instead of the entry when ulUse60 is set
  ULONG ulReport;        // out: may be reported although the test failed (view not enabled)
  ULONG ulUse60;         // out: report Copy60
};
BOOL bDALIsEntryListedForView(DAL_INSTANCE* inst, DAL_LISTING_CONTEXT* Context);
// ulDALGetViewModeList (the miniport's entry, inc/dal.h) lists with bDALIsEntryListedForView.

}  // extern "C"

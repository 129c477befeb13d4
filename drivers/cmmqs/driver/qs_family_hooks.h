// The per-family routines of the queue-server state's hook table and the table itself: what a chip
// family answers for the time-stamp packet, request validation, surface registers, layout alignments,
// the default target, the register map and the display size. Callers reach them through the device's
// table, never by asking for the family.
#pragma once

#include "cmm_device.h"

// ---- request validation: 0, CMM_ERR_UNSUPPORTED_TILING (203) or CMM_ERR_UNSUPPORTED_LAYOUT (207) ----
ULONG CMM_ValidateAllocRequest(const CMM_ALLOC_REQUEST* pRequest);
ULONG CMM_ValidateAllocRequestF50(const CMM_ALLOC_REQUEST* pRequest);
ULONG CMM_ValidateTilingRequest(const CMM_TILING_REQUEST* pRequest);
ULONG CMM_ValidateTilingRequestF50(const CMM_TILING_REQUEST* pRequest);

// ---- layout: pitch alignment in bytes, height alignment in lines, the display surface's size ----
ULONG CMM_PitchAlignment(ULONG flFlags, ULONG ulTiling, ULONG ulBpp);
ULONG CMM_PitchAlignmentF50(ULONG flFlags, ULONG ulTiling, ULONG ulBpp);
ULONG CMM_HeightAlignment(ULONG flFlags, ULONG ulTiling, ULONG ulBpp, ULONG ulGeneration);
ULONG CMM_HeightAlignmentF50(ULONG flFlags, ULONG ulTiling, ULONG ulBpp, ULONG ulGeneration);
// Both halves of a display surface made whole pages and whole 16-line groups.
ULONG CMM_AdjustDisplaySize(ULONG ulPitch, ULONG ulSize);
ULONG CMM_KeepDisplaySize(ULONG ulPitch, ULONG ulSize);

// ---- surface registers (the surface part) ----
void CMM_ProgramSurfaceRegister(CMM_SURFACE_MANAGER* m, CMM_SURFACE* s, ULONG i, const CMM_SURFACE_REGISTER* pRequest,
                                ULONG ulFirst, ULONG ulLast, ULONG flFlags);
void CMM_ProgramSurfaceRegisterF50(CMM_SURFACE_MANAGER* m, CMM_SURFACE* s, ULONG i,
                                   const CMM_SURFACE_REGISTER* pRequest, ULONG ulFirst, ULONG ulLast, ULONG flFlags);
// The restores: every register written again from its saved record; the other families' also clears
// bit 0x100 of the surface control register (and keeps its value when there is no GART pool).
void CMM_RestoreRegisters(CMM_DEVICE* pDevice);
void CMM_RestoreRegistersF50(CMM_DEVICE* pDevice);
// Family 50's start-up clearing: both sets hold only the absent registers, every record and register 0.
void CMM_ClearSurfaceRegistersF50(CMM_DEVICE* pDevice);

// ---- the table ----
// What the first start fills in for a chip family.
QS_FAMILY_HOOKS QS_FamilyHooksFor(ULONG ulChipFamily);
// The device's table: its queue-server state's once the first start filled it, else its family's.
const QS_FAMILY_HOOKS* QS_HooksOf(const CMM_DEVICE* pDevice);

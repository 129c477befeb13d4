// The queue-server state's life: creation with the device, the start (service 54), the options it
// applies, the write-back block, and the surface manager's first layout, re-layout and release.
#pragma once

#include "cmm_device.h"
#include "cmm_surfman.h"

constexpr ULONG QS_SOURCE_IDS[] = {0x20000200, 0x40000001, 0x20200000, 0x20000400};
constexpr ULONG QS_WRITEBACK_ALIGNMENT = 64;
constexpr ULONG QS_DEFAULT_RING_BYTES = 0x100000;
// The smallest ring: it must take the largest packet a client reserves whole (the 258-dword colour-table
// load, a glyph of the largest font) with room left to wrap. A smaller configured ring is raised to it.
constexpr ULONG QS_MIN_RING_BYTES = 0x1000;
constexpr ULONG QS_DEFAULT_SECOND_INDIRECT_BYTES = 0x8000;
constexpr ULONG QS_FLAG_NO_DIRECT_RENDERING_BIT = QS_DISABLE_DRM;

BOOL QS_CreateState(CMM_DEVICE* pDevice);
void QS_DestroyState(CMM_DEVICE* pDevice);
void QS_ApplyOptions(QS_STATE* pState);
// The command processor re-reads the write-back settings (its part programs them when it runs).
// The pool manager's idle-before-GART-flush flag: "IdleOnPCIGARTTlbFlush" asks for the idle on every
// flush; otherwise the engine must idle when it writes pixel-cache purges back into a write-back block
// in the PCI-GART pool.
void QS_UpdateGartFlushIdle(QS_STATE* pState);
// What the start and the aperture change answer the display driver: the engine need not idle first.
ULONG QS_GartFlushResult(const QS_STATE* pState);
void QS_ApplyWriteBackSettings(QS_STATE* pState);
// Stamp-wait time-out in 100-ns units; 0 means none.
void QS_SetStampWaitTimeOut(QS_STATE* pState, ULONG ulValue);
// Hook slot 4: every surface register written again from its saved record (nothing before the first start).
void QS_RestoreRegisters(CMM_DEVICE* pDevice);
// The command-buffer area in MiB from "WmAgpPM4BufferSize".
ULONG QS_CommandAreaMiB(ULONG ulOption);

BOOL CMM_CreateSurfaceManager(CMM_DEVICE* pDevice);
void CMM_DestroySurfaceManager(CMM_DEVICE* pDevice);
BOOL CMM_FirstLayout(CMM_DEVICE* pDevice, CMM_MODE* pMode);
BOOL CMM_Relayout(CMM_DEVICE* pDevice, CMM_MODE* pMode);
void CMM_ReleaseLayout(CMM_DEVICE* pDevice);
void CMM_ReleaseClientLayout(CMM_DEVICE* pDevice, CMM_CLIENT* pClient);
void CMM_FillModeResult(CMM_DEVICE* pDevice, CMM_MODE_RESULT* pResult);
// The mode result's descriptors: the display surface's block, the buffers' blocks (a buffer not made is
// described as empty) and the command processor's indirect-buffer heap as a whole.
void CMM_DescribeSegments(CMM_SURFACE_MANAGER* pManager, CMM_MODE_RESULT* pResult);
// One descriptor, zeroed first: a block of the segment, or the whole segment without one; a missing
// segment leaves it zeroed.
void CMM_DescribeSegment(CMM_BUFFER_DESC* pDesc, const CMM_SEGMENT* pSegment, const CMM_BLOCK* pBlock);
// The interrupt-source factory and its teardown.
BOOL QS_MakeTsiSource(CMM_DEVICE* pDevice, CMM_CLIENT* pClient, ULONG ulKind);
void QS_TeardownTsiSource(CMM_DEVICE* pDevice, CMM_CLIENT* pClient);
// A client asks for another wake-up priority increment: the waiter is registered again with it (FALSE
// when the miniport refuses), and it becomes the queue's.
BOOL QS_RegisterTsiParameter(QS_STATE* pState, ULONG ulIncrement);

// Recording stand-ins for the services and escape handlers of parts a test does not link, and a layout
// seam that places from the pools without surface records.
#include "cmm_doubles.h"
#include "cmm_device.h"
#include "cmm_surfman.h"
#include "qs_family_hooks.h"
#include "cmm_services.h"
#include "qs_second.h"
#include "qs_window.h"

using halvicor_test::Bytes;
using halvicor_test::Handlers;
using halvicor_test::Record;

// ---- recording handlers, in place of the parts not built yet ----
extern "C" {

// Lets the module's escape and service calls run without doing their work. Most handlers store
// their name, client and record pointers in the shared handler log through Record and return the
// log's result, so a test sets one answer for them and checks the calls afterwards. The layout
// functions differ: placement and release really take blocks from the device's pools and give them
// back, steered by the log's refusals, and display words come from its surface table. The
// remaining functions are empty or give a fixed answer.
ULONG CMM_DescribeSurface(CMM_CLIENT* c, PVOID r, PVOID a) { return Record("CMM_DescribeSurface", c, r, a); }
ULONG CMM_AllocSurface(CMM_CLIENT* c, PVOID r, PVOID a) {
  // The record arrives untyped, so the cast tells Bytes how much to copy. The copy keeps the
  // request as it was at the call, even if the caller reuses its record later; a null record gives
  // a zeroed copy of the same size.
  return Record("CMM_AllocSurface", c, r, a, Bytes(static_cast<const CMM_ALLOC_REQUEST*>(r)));
}
ULONG CMM_AllocHwSlots(CMM_CLIENT* c, CMM_SLOT_REQUEST* r) { return Record("CMM_AllocHwSlots", c, r, nullptr, Bytes(r)); }
ULONG CMM_Diagnostics(CMM_CLIENT* c, CMM_DIAG_REQUEST* r, CMM_DIAG_ANSWER* a) {
  return Record("CMM_Diagnostics", c, r, a, Bytes(r));
}
ULONG CMM_ReleaseSurfaceRegisters(CMM_CLIENT* c, PVOID r) { return Record("CMM_ReleaseSurfaceRegisters", c, r); }
ULONG CMM_ReleaseSurfaceBlocks(CMM_CLIENT* c, PVOID r) { return Record("CMM_ReleaseSurfaceBlocks", c, r); }
ULONG CMM_FreeSurface(CMM_CLIENT* c, PVOID r) {
  return Record("CMM_FreeSurface", c, r, nullptr, Bytes(static_cast<const CMM_SURFACE_REQUEST*>(r)));
}
ULONG CMM_QueryStatistics(CMM_CLIENT* c, PVOID a) { return Record("CMM_QueryStatistics", c, nullptr, a); }
ULONG CMM_QueryPoolUsage(CMM_CLIENT* c, PVOID r, PVOID a) { return Record("CMM_QueryPoolUsage", c, r, a); }
ULONG CMM_LockSurface(CMM_CLIENT* c, PVOID r, PVOID a) { return Record("CMM_LockSurface", c, r, a); }
ULONG CMM_RestoreSurface(CMM_CLIENT* c, PVOID r, PVOID a) { return Record("CMM_RestoreSurface", c, r, a); }
ULONG CMM_AllocMemory(CMM_CLIENT* c, CMM_MEMORY_REQUEST* r, PVOID a) {
  return Record("CMM_AllocMemory", c, r, a, Bytes(r));
}
ULONG CMM_FreeHwSlots(CMM_CLIENT* c, CMM_SLOT_REQUEST* r) {
  // Bytes copies the request's own fields but not the array behind pulSlots, so the slot numbers
  // are copied here while the caller's array is still there.
  std::vector<ULONG> slots;
  // A count of 0 still reads one slot: ulCount 0 copies pulSlots[0], ulCount 3 copies entries 0 to
  // 2. A non-null pulSlots must therefore point to at least one entry.
  if (r && r->pulSlots)
    for (ULONG i = 0; i < (r->ulCount ? r->ulCount : 1); ++i) slots.push_back(r->pulSlots[i]);
  return Record("CMM_FreeHwSlots", c, r, nullptr, Bytes(r), slots);
}
ULONG CMM_SetSurfaceTiling(CMM_CLIENT* c, PVOID r) { return Record("CMM_SetSurfaceTiling", c, r); }
ULONG CMM_FreeMemory(CMM_CLIENT* c, CMM_MEMORY_REQUEST* r) { return Record("CMM_FreeMemory", c, r, nullptr, Bytes(r)); }
ULONG CMM_MapMemory(CMM_CLIENT* c, PVOID r, PVOID a) { return Record("CMM_MapMemory", c, r, a); }
ULONG CMM_UnmapMemory(CMM_CLIENT* c, PVOID r) { return Record("CMM_UnmapMemory", c, r); }
// Returns null whatever result the log holds, so callers take their no-mapping path. The address a
// is kept in the call's answer field.
PVOID CMM_MapVideoMemory(CMM_CLIENT* c, ULONG_PTR, PVOID a, ULONG, HANDLE, ULONG) {
  Record("CMM_MapVideoMemory", c, nullptr, a);
  return nullptr;
}
ULONG CMM_UnmapVideoMemory(CMM_CLIENT* c, CMM_DEVICE*, PVOID a, HANDLE) {
  Record("CMM_UnmapVideoMemory", c, nullptr, a);
  // Fixed at 0: setting the log's result to an error does not reach this function.
  return 0;
}
ULONG CMM_AllocBufferSurface(CMM_CLIENT* c, PVOID r, PVOID a) { return Record("CMM_AllocBufferSurface", c, r, a); }
ULONG CMM_MapSurfaceToProcess(CMM_CLIENT* c, PVOID r, PVOID a) { return Record("CMM_MapSurfaceToProcess", c, r, a); }
ULONG CMM_UnmapSurfaceFromProcess(CMM_CLIENT* c, PVOID r) { return Record("CMM_UnmapSurfaceFromProcess", c, r); }


ULONG QS_AllocCommandBuffer(CMM_CLIENT* c, PVOID r) { return Record("QS_AllocCommandBuffer", c, r); }
ULONG QS_QueueControl(CMM_CLIENT* c, QS_QUEUE_CONTROL_REQUEST* r) { return Record("QS_QueueControl", c, r); }
ULONG QS_FreeCommandBuffer(CMM_CLIENT* c, PVOID r) { return Record("QS_FreeCommandBuffer", c, r); }
ULONG QS_RefreshWriteBack(CMM_CLIENT* c, PVOID r) { return Record("QS_RefreshWriteBack", c, r); }
ULONG QS_QueryCaps(CMM_CLIENT* c, PVOID r) { return Record("QS_QueryCaps", c, r); }
// There is no client among the arguments, so the call is logged with a null one, and the four
// values are dropped; a test can see only that the call happened.
void QS_UpdateContextSwitch(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) { Record("QS_UpdateContextSwitch", nullptr); }
void QS_ClientStateControl(CMM_CLIENT* c, ULONG f) { Record("QS_ClientStateControl", c, nullptr, nullptr, {}, {f}); }
ULONG QS_CreateContext(CMM_CLIENT* c, PVOID r, ULONG f) { return Record("QS_CreateContext", c, r, nullptr, {}, {f}); }
ULONG QS_AttachWindow(CMM_CLIENT* c, PVOID r) { return Record("QS_AttachWindow", c, r); }
ULONG QS_SubmitBuffer(CMM_CLIENT* c, PVOID r) { return Record("QS_SubmitBuffer", c, r); }
ULONG QS_Flush(CMM_CLIENT* c) { return Record("QS_Flush", c); }
// The dwords go into the log's values in argument order, so values[0] is a and values[2] is d;
// nothing waits, and the log's result comes back at once.
ULONG QS_WaitTimeStamp(CMM_CLIENT* c, ULONG a, ULONG b, ULONG d) {
  return Record("QS_WaitTimeStamp", c, nullptr, nullptr, {}, {a, b, d});
}
ULONG QS_WaitTimeStampEx(CMM_CLIENT* c, ULONG a, ULONG b, ULONG d, ULONG e) {
  return Record("QS_WaitTimeStampEx", c, nullptr, nullptr, {}, {a, b, d, e});
}
ULONG QS_WaitAnyTimeStamp(CMM_CLIENT* c, ULONG a, ULONG b, ULONG d, ULONG e) {
  return Record("QS_WaitAnyTimeStamp", c, nullptr, nullptr, {}, {a, b, d, e});
}
ULONG QS_DestroyContext(CMM_CLIENT* c, ULONG h) { return Record("QS_DestroyContext", c, nullptr, nullptr, {}, {h}); }
ULONG QS_DetachWindow(CMM_CLIENT* c, ULONG h) { return Record("QS_DetachWindow", c, nullptr, nullptr, {}, {h}); }
ULONG QS_QueryContextStamp(CMM_CLIENT* c, QS_CONTEXT_STAMP_REQUEST* r, QS_CONTEXT_STAMP_ANSWER* a) {
  return Record("QS_QueryContextStamp", c, r, a, Bytes(r));
}
ULONG QS_DrmOpen(CMM_CLIENT* c, PVOID r) { return Record("QS_DrmOpen", c, r); }
ULONG QS_DrmLock(CMM_CLIENT* c, PVOID r) { return Record("QS_DrmLock", c, r); }
ULONG QS_DrmGetClipRects(CMM_CLIENT* c, PVOID r) { return Record("QS_DrmGetClipRects", c, r); }

}  // extern "C"

// ---- the layout's seams ----

extern "C" {

// Objects lose no surfaces and the manager keeps no records without the surface part.
void CMM_DestroyObjectSurfaces(CMM_CLIENT*, CMM_CLIENT_OBJECT*) {}
// Without the queue library no object serves a queue context.
void QS_DestroyObjectContexts(QS_STATE*, CMM_CLIENT_OBJECT*) {}
void QS_ForgetClient(QS_STATE*, const CMM_CLIENT*, CMM_CLIENT*) {}
void CMM_FreeSurfaceRecords(CMM_SURFACE_MANAGER*) {}
void CMM_FillSurfaceRecords(CMM_SURFACE_MANAGER*) {}


// Turns the location, or a fixed offset, into a mask of acceptable pools and takes one block from
// them. A refused location or a failed pool allocation returns FALSE with *pOut untouched. On
// success the block stays taken until CMM_ReleaseLayoutSurface, and the result carries no surface
// record.
BOOL CMM_PlaceLayoutSurface(CMM_SURFACE_MANAGER* m, CMM_CLIENT_OBJECT*, ULONG ulType, ULONG ulSize, ULONG ulAlignment,
                            ULONG ulLocation, ULONG ulFixedOffset, CMM_LAYOUT_SURFACE* pOut) {
  halvicor_test::HandlerLog& h = halvicor_test::Handlers();
  // Noted before the refusal check, so placed_types lists attempts, including those that fail.
  h.placed_types.push_back(ulType);
  // Refusal goes by location alone, even when an offset is fixed, and comes before the pools are
  // touched, so they stay unchanged.
  if (h.refuse_locations.count(ulLocation)) return FALSE;
  // Locations the switch does not name keep this single bit.
  ULONG mask = 0x2;
  switch (ulLocation) {
    // Several bits let more than one pool serve the request: location 7 gives 0x1 | 0x8 = 0x9, and
    // location 3 gives 0x10 | 0x20 = 0x30.
    case 2: case 7: mask = 0x1 | 0x8; break;
    case 3: case 8: mask = 0x10 | 0x20; break;
    case 4: mask = 0xC0; break;
    default: break;
  }
  const CMM_ALIGNMENT a{ulAlignment, 0};
  CMM_WINDOW w{};
  const CMM_WINDOW* pw = nullptr;
  // 0xFFFFFFFF stands for no fixed offset, which leaves 0 usable as a real one. With a fixed
  // offset the mask is replaced, not extended, so the location's choice no longer counts.
  if (ulFixedOffset != 0xFFFFFFFF) {
    // A fixed offset is in the frame buffer, visible or not.
    mask = 0x2 | 0x4;
    // The window is exactly as long as the surface, which leaves the block no room to move: offset
    // 0x1000 with size 0x800 gives 0x1000 to 0x1800.
    w = {ulFixedOffset, ulFixedOffset + ulSize};
    pw = &w;
  }
  CMM_ALLOC alloc{};
  // An alignment of 0 is passed as a null pointer, not as a record holding 0; pw likewise stays
  // null when the offset is free.
  if (!CMM_AllocFromPools(ulSize, m->pDevice->pPools, mask, ulAlignment ? &a : nullptr, pw, &alloc)) return FALSE;
  *pOut = CMM_LAYOUT_SURFACE{alloc, nullptr, 0};
  return TRUE;
}

// Gives back only the pool block. The surface must come from a successful placement, and its own
// storage stays with the caller.
void CMM_ReleaseLayoutSurface(CMM_SURFACE_MANAGER*, CMM_LAYOUT_SURFACE* s) { CMM_FreeToPool(&s->Alloc); }

// Answers from the table a test filled, whose three entries per handle are the size and then the
// two layout words. An unknown handle returns FALSE and leaves the outputs unwritten.
BOOL CMM_SurfaceDisplayWords(CMM_SURFACE_MANAGER*, ULONG hSurface, ULONG* pulSize, ULONG* pulWord1, ULONG* pulWord2) {
  auto& m = halvicor_test::Handlers().display_surfaces;
  // Uses find because indexing the map would add a zeroed entry for an unknown handle, which later
  // lookups would then report as a surface.
  auto it = m.find(hSurface);
  if (it == m.end()) return FALSE;
  *pulSize = it->second[0];
  *pulWord1 = it->second[1];
  *pulWord2 = it->second[2];
  return TRUE;
}

// Reports success though nothing is evicted, so the caller carries on; the log entry is the only
// trace.
BOOL CMM_EvictClientHeadSurfaces(CMM_SURFACE_MANAGER*, CMM_CLIENT* c) {
  halvicor_test::Record("CMM_EvictClientHeadSurfaces", c);
  return TRUE;
}
// Zero entries means the caller has no regions to preserve, and its array is left unwritten.
ULONG CMM_BuildPreserveEntries(CMM_SURFACE_MANAGER*, MP_REGION_SAVE_ENTRY*, ULONG) { return 0; }
void CMM_ReprogramOverlay(CMM_CLIENT*) {}
void CMM_ReleaseClientOverlay(CMM_CLIENT*) {}
}  // extern "C"

// The surface registers' hooks (programming, restore, family 50's clearing) belong to the surfaces'
// library too.
void CMM_ProgramSurfaceRegister(CMM_SURFACE_MANAGER*, CMM_SURFACE*, ULONG, const CMM_SURFACE_REGISTER*, ULONG, ULONG,
                                ULONG) {}
void CMM_ProgramSurfaceRegisterF50(CMM_SURFACE_MANAGER*, CMM_SURFACE*, ULONG, const CMM_SURFACE_REGISTER*, ULONG,
                                   ULONG, ULONG) {}
void CMM_RestoreRegisters(CMM_DEVICE*) {}
void CMM_RestoreRegistersF50(CMM_DEVICE*) {}
void CMM_ClearSurfaceRegistersF50(CMM_DEVICE*) {}

// Tracked windows belong to the surfaces' library, which these tests do not link.
BOOL QS_SetupWindow(ULONG_PTR, CMM_CLIENT*, PVOID) { return FALSE; }
void QS_ForgetWindows(CMM_SURFACE_MANAGER*) {}
void CMM_ProgramDisplaySurface(PVOID) {}
// Nothing moves between the two clients, so whatever the first one owned stays with it.
void CMM_TransferClient(CMM_DEVICE*, CMM_CLIENT*, CMM_CLIENT*) {}

// Command buffers and queue contexts belong to the queue library: without it no context has a source
// buffer and no ring buffer can be submitted.
extern "C" {
// The output record is left unwritten, so it holds nothing useful after this FALSE.
BOOL QS_FindSecondSource(CMM_CLIENT*, ULONG, ULONG, QS_SECOND_SOURCE*) { return FALSE; }
BOOL QS_DetachSecondSource(CMM_CLIENT*, ULONG, ULONG, const CMM_BLOCK*) { return FALSE; }
// The error is fixed and does not follow the log's result; the LONGLONG output is not written and
// no call is recorded.
ULONG QS_SubmitSecondRingBuffer(CMM_CLIENT*, ULONG, ULONG, ULONG, ULONG, LONGLONG*) { return QS_ERR_BAD_PARAMETER; }
}  // extern "C"

// Process records on a laid-out device: the objects a process makes share one record per process and
// head, the record's driver object brings the clean-up when the process ends, and the clean-up destroys
// what the process left behind, so the driver's use counters come back to where they were.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "cmm_device.h"
#include "cmm_escape_records.h"
#include "cmm_options.h"
#include "cmm_objects.h"
#include "cmm_process.h"
#include "cmm_services.h"
#include "cmm_surface.h"
#include "cmm_surfman.h"
#include "cmm_views.h"
#include "gdi/engine.h"
#include "machine/testing/chip_rig.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "qs_start.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::DriverDouble;
using halvicor_test::MiniportDouble;
using sim::machine::testing::ChipRig;
using sim::nt::ProcessScope;

// Location 1, kind 2: a per-process object of the frame buffer; location 3: of AGP memory.
constexpr ULONG kProcessObject = 0x210;
constexpr ULONG kProcessAgpObject = 0x230;
// Location 2, kind 4: a process client, which maps single surfaces.
constexpr ULONG kProcessClient = 0x420;
// Location 8, kind 2: the owner of a process's frame-buffer surfaces, which maps the whole frame buffer.
constexpr ULONG kFrameBufferOwner = 0x280;

class Processes : public ::testing::Test {
 protected:
  Processes() {
    CMM_ResetModuleValues();
    driver.emplace();  // after the reset, which forgets the driver's routines
    miniport.back_with_chip(rig);
    handles = miniport.handles();
    CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second);
    EXPECT_TRUE(CMM_Open(&r));
    client = r.pClient;
    QS_START s{};
    s.pDevice = slot;
    s.ulChipFamily = 26;
    QS_START_RESULT sr{};
    EXPECT_TRUE(QS_StartDevice(&s, &sr));
    slot->pQueue->ulRingLocation = CMM_POOL_FB;
    CMM_MODE m{};
    m.pClient = client;
    m.hMiniport = handles.hMiniport;
    m.ulSize = CMM_MODE_SIZE;
    m.ulDisplaySize = 0x40000;
    m.ulHead = 1;
    m.ulRevision = CMM_REVISION_510;
    CMM_MODE_RESULT mr{};
    mr.ulSize = CMM_MODE_RESULT_SIZE;
    EXPECT_TRUE(CMM_SetDisplayMode(slot, &m, &mr));
    hdev = engine.create_device(handles.hMiniport, POINTL{0, 0});
    EXPECT_TRUE(CMM_SetEngineDevice(0, client, hdev));
    pid = rig.kernel().processes().create("GAME.EXE", 0);
  }
  ~Processes() override {
    while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
    driver.reset();
    CMM_ResetModuleValues();
  }
  // A memory object made by service 20 in the calling process: its handle, 0 when refused.
  ULONG Make(ULONG flags, ULONG usage) {
    CMM_MEMORY_REQUEST r{CMM_MEMORY_REQUEST_SIZE, flags, 0, usage, nullptr, {}};
    CMM_MEMORY_ANSWER a{};
    return CMM_AllocMemory(client, &r, &a) == CMM_OK ? a.ulHandle : 0;
  }
  ULONG Free(ULONG h) {
    CMM_MEMORY_REQUEST r{CMM_MEMORY_REQUEST_SIZE, 0, h, 0, nullptr, {}};
    return CMM_FreeMemory(client, &r);
  }
  // A 64 x 64 surface of 32 bits per pixel in the frame buffer (class 1 unless given), owned by the
  // object: its handle, 0 when refused.
  ULONG Surface(ULONG hOwner, CMM_SURFACE_DESC* d, ULONG flags = 0x011) {
    CMM_ALLOC_REQUEST r{};
    r.ulSize = CMM_ALLOC_REQUEST_SIZE;
    r.flFlags = flags;
    r.hClient = hOwner;
    r.ulTiling = 1;
    r.ulFormat = 6;
    r.ulWidth = r.ulHeight = 64;
    return CMM_AllocSurface(client, &r, d) == CMM_OK ? d->hSurface : 0;
  }
  // Escapes 0x600412 and 0x600413 for a target and a surface.
  ULONG MapSurface(ULONG hTarget, ULONG hSurface, PVOID* pp, ULONG flags = 1) {
    CMM_MAP_SURFACE_REQUEST r{CMM_MAP_SURFACE_REQUEST_SIZE, hTarget, hSurface, flags};
    CMM_MAP_SURFACE_ANSWER a{CMM_MAP_SURFACE_ANSWER_SIZE, 0x55, reinterpret_cast<PVOID>(0x99)};
    const ULONG e = CMM_MapSurfaceToProcess(client, &r, &a);
    *pp = a.pvUser;
    return e;
  }
  ULONG UnmapSurface(ULONG hTarget, ULONG hSurface) {
    CMM_MAP_SURFACE_REQUEST r{CMM_MAP_SURFACE_REQUEST_SIZE, hTarget, hSurface, 0};
    return CMM_UnmapSurfaceFromProcess(client, &r);
  }
  CMM_PROCESS* RecordOf(ULONG h) {
    CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(client, h);
    return o ? o->pProcess : nullptr;
  }
  ULONG Records() const {
    ULONG n = 0;
    for (CMM_PROCESS* r = slot->pSurfaces->pProcesses; r; r = r->pNext) ++n;
    return n;
  }
  // Use-counter requests to the driver: acquisitions minus releases.
  long Uses() const {
    long n = 0;
    for (const auto& c : driver->calls()) n += c.code == DRVREQ_ACQUIRE_COUNT ? 1 : c.code == DRVREQ_RELEASE_COUNT ? -1 : 0;
    return n;
  }

  ChipRig rig{{.chip = "zel-v2", .memory_mb = 32}};
  sim::gdi::Engine engine;
  MiniportDouble miniport{engine};
  std::optional<DriverDouble> driver;
  CMM_HANDLES handles{};
  CMM_DEVICE* slot = nullptr;
  PVOID second = nullptr;
  CMM_CLIENT* client = nullptr;
  HDEV hdev = nullptr;
  std::uint32_t pid = 0;
};

// Two objects of one process and head share a record with one driver object; when the process ends the
// engine's clean-up destroys both and frees the record, and the use counters are back to 0.
TEST_F(Processes, AProcessEndFreesWhatItLeft) {
  const long uses = Uses();
  ULONG a = 0, b = 0;
  {
    ProcessScope in(pid);
    a = Make(kProcessObject, 6);
    b = Make(kProcessAgpObject, 1);
  }
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  CMM_PROCESS* r = RecordOf(a);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(RecordOf(b), r) << "one record per process and head";
  EXPECT_EQ(r->ulProcessId, pid);
  EXPECT_EQ(r->ulGeneralUses, 2u);
  EXPECT_EQ(engine.driver_objects_of(pid), 1u);
  EXPECT_EQ(Records(), 1u);
  EXPECT_EQ(Uses() - uses, 2);
  // Another process gets its own record.
  const std::uint32_t other = rig.kernel().processes().create("TOOL.EXE", 0);
  ULONG c = 0;
  {
    ProcessScope in(other);
    c = Make(kProcessObject, 5);
  }
  ASSERT_NE(c, 0u);
  EXPECT_NE(RecordOf(c), r);
  EXPECT_EQ(Records(), 2u);

  ASSERT_TRUE(rig.kernel().processes().end(pid));
  EXPECT_EQ(CMM_LookupClientObject(client, a), nullptr);
  EXPECT_EQ(CMM_LookupClientObject(client, b), nullptr);
  EXPECT_EQ(engine.driver_objects_of(pid), 0u);
  EXPECT_EQ(Records(), 1u);
  EXPECT_NE(CMM_LookupClientObject(client, c), nullptr) << "the other process keeps its object";
  ASSERT_TRUE(rig.kernel().processes().end(other));
  EXPECT_EQ(Records(), 0u);
  EXPECT_EQ(Uses(), uses) << "the driver's use counters are back";
}

// Objects freed by their service lower the record's count; the record stays with its driver object until
// the process ends, and the clean-up then finds nothing to destroy and frees it.
TEST_F(Processes, FreedObjectsLeaveTheRecordToTheProcessEnd) {
  ULONG a = 0;
  {
    ProcessScope in(pid);
    a = Make(kProcessObject, 6);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(Free(a), CMM_OK);
  }
  EXPECT_EQ(Records(), 1u);
  EXPECT_EQ(slot->pSurfaces->pProcesses->ulGeneralUses, 0u);
  ASSERT_TRUE(rig.kernel().processes().end(pid));
  EXPECT_EQ(Records(), 0u);
}

// An object whose use needs the process's view of the whole frame buffer is refused when the miniport
// will not share the frame buffer, and leaves no record, no driver object and no view behind. Without an
// engine device no driver object can be registered, so no record is made either.
TEST_F(Processes, RefusedObjectsLeaveNothingBehind) {
  miniport.fail(IOCTL_VIDEO_SHARE_VIDEO_MEMORY);
  {
    ProcessScope in(pid);
    EXPECT_EQ(Make(kFrameBufferOwner, 8), 0u);
  }
  EXPECT_EQ(Records(), 0u);
  EXPECT_EQ(engine.driver_objects_of(pid), 0u);
  EXPECT_TRUE(miniport.user_views().empty());
  client->hdevEngine = nullptr;
  {
    ProcessScope in(pid);
    EXPECT_EQ(Make(kProcessObject, 6), 0u);
  }
  EXPECT_EQ(Records(), 0u);
}

// The device goes while a process still has objects: the driver object is deleted without its clean-up,
// so the process's later end calls nothing of the module.
TEST_F(Processes, ClosingTheDeviceDeletesTheDriverObjects) {
  {
    ProcessScope in(pid);
    ASSERT_NE(Make(kProcessObject, 6), 0u);
  }
  EXPECT_EQ(engine.driver_objects_of(pid), 1u);
  while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
  EXPECT_EQ(engine.driver_objects_of(pid), 0u);
  EXPECT_TRUE(rig.kernel().processes().end(pid));
}

// The owner of a process's frame-buffer surfaces maps every frame-buffer segment into that process, once;
// a second owner object shares the views. A block of the frame buffer then has an address in the process
// at the same distance from its view as in the kernel, the views belong to the process that made them,
// and the process end undoes every one of them.
TEST_F(Processes, FrameBufferOwnersMapTheWholeFrameBufferOnce) {
  CMM_POOL& fb = slot->pPools->aPools[CMM_POOL_FB];
  ULONG segments = 0;
  for (CMM_SEGMENT* s = fb.pFirst; s; s = s->pNext) segments += s->ulSize ? 1 : 0;
  ASSERT_GT(segments, 0u);
  ULONG a = 0, b = 0;
  {
    ProcessScope in(pid);
    a = Make(kFrameBufferOwner, 8);
    b = Make(kFrameBufferOwner, 8);
  }
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  CMM_PROCESS* r = RecordOf(a);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(RecordOf(b), r);
  const auto views = miniport.user_views();
  ASSERT_EQ(views.size(), segments) << "one view per segment, made once";
  for (const auto& v : views) {
    EXPECT_EQ(v.code, IOCTL_VIDEO_SHARE_VIDEO_MEMORY);
    EXPECT_EQ(v.process, pid);
  }
  // The first segment's view: a block 0x1234 bytes into it lies 0x1234 bytes into the view.
  auto* view = static_cast<CMM_SEGMENT_VIEW*>(r->apViews[CMM_VIEWS_FRAME_BUFFER]);
  ASSERT_NE(view, nullptr);
  CMM_SEGMENT* seg = view->pSegment;
  EXPECT_EQ(seg->ulViewCount, 1u);
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(client, a);
  const CMM_ALLOC alloc{seg, nullptr};
  EXPECT_EQ(CMM_ProcessAddressOfBlock(o, &alloc, seg->pucKernelAddress + 0x1234, TRUE),
            static_cast<PUCHAR>(view->pvUser) + 0x1234);
  EXPECT_EQ(CMM_ProcessAddressOfBlock(o, &alloc, seg->pucKernelAddress + seg->ulSize, TRUE), nullptr)
      << "past the view";

  // Freed in the process, the owner lowers no count, so the views go with the request that undoes them;
  // the remaining owner has no address until a map request brings the views back.
  {
    ProcessScope in(pid);
    EXPECT_EQ(Free(b), CMM_OK);
  }
  EXPECT_TRUE(miniport.user_views().empty()) << "every view undone";
  EXPECT_EQ(miniport.stray_unmaps, 0u);
  EXPECT_EQ(seg->ulViewCount, 0u);
  EXPECT_EQ(CMM_ProcessAddressOfBlock(o, &alloc, seg->pucKernelAddress + 0x1234, TRUE), nullptr);

  // At the process end the views of a new owner go with the process's address space: the record drops
  // them without asking the miniport to undo them.
  {
    ProcessScope in(pid);
    ASSERT_NE(Make(kFrameBufferOwner, 8), 0u);
  }
  EXPECT_EQ(seg->ulViewCount, 1u);
  miniport.clear_requests();
  ASSERT_TRUE(rig.kernel().processes().end(pid));
  EXPECT_EQ(Records(), 0u);
  EXPECT_EQ(seg->ulViewCount, 0u);
  EXPECT_EQ(miniport.stray_unmaps, 0u);
}

// Views are made only for the calling process: a record of another process gets none and no request is
// sent; the process selector resolves -1 to the caller, 0 to none, and a handle through the miniport.
TEST_F(Processes, ViewsAreMadeOnlyInTheirOwnProcess) {
  CMM_PROCESS* r = CMM_CreateProcessRecord(slot->pSurfaces, client, pid, TRUE);
  ASSERT_NE(r, nullptr);
  CMM_SEGMENT* seg = slot->pPools->aPools[CMM_POOL_FB].pFirst;
  miniport.clear_requests();
  EXPECT_EQ(CMM_MapSegmentView(r, seg), nullptr);
  EXPECT_TRUE(miniport.requests(IOCTL_VIDEO_SHARE_VIDEO_MEMORY).empty());
  {
    ProcessScope in(pid);
    CMM_SEGMENT_VIEW* v = CMM_MapSegmentView(r, seg);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(CMM_UnmapSegmentView(r, v));
  }
  EXPECT_TRUE(miniport.user_views().empty());
  CMM_DropProcessUse(r, 1);
  EXPECT_EQ(Records(), 0u);

  ULONG_PTR id = 99;
  EXPECT_TRUE(CMM_ResolveProcessId(slot, 0, &id));
  EXPECT_EQ(id, 0u);
  {
    ProcessScope in(pid);
    EXPECT_TRUE(CMM_ResolveProcessId(slot, ~ULONG_PTR{0}, &id));
    EXPECT_EQ(id, pid);
  }
  EXPECT_TRUE(CMM_ResolveProcessId(slot, 0x10000 + 42, &id));
  EXPECT_EQ(id, 42u);
  EXPECT_FALSE(CMM_ResolveProcessId(slot, 0x123, &id)) << "a handle the miniport refuses";
}

// A process client maps a frame-buffer surface through one view of whole pages around it, shared by its
// maps and counted: two maps give one address and a count of 2, the first unmap keeps the view and the
// second undoes it. The address keeps the surface's distance from its page.
TEST_F(Processes, MapsOfAProcessClientShareOneCountedView) {
  ULONG target = 0;
  {
    ProcessScope in(pid);
    target = Make(kProcessClient, 5);
  }
  ASSERT_NE(target, 0u);
  CMM_SURFACE_DESC d{};
  const ULONG h = Surface(target, &d);
  ASSERT_NE(h, 0u);
  const ULONG fbOffset = d.ulPoolOffset - slot->pPools->aPools[CMM_POOL_FB].ulCardAddress;
  miniport.clear_requests();
  PVOID first = nullptr, second = nullptr;
  {
    ProcessScope in(pid);
    ASSERT_EQ(MapSurface(target, h, &first), CMM_OK);
    ASSERT_EQ(MapSurface(target, h, &second), CMM_OK);
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  const auto views = miniport.user_views();
  ASSERT_EQ(views.size(), 1u) << "one view for both maps";
  EXPECT_EQ(views[0].code, IOCTL_VIDEO_SHARE_VIDEO_MEMORY);
  EXPECT_EQ(views[0].offset, fbOffset / 4096 * 4096);
  EXPECT_EQ(views[0].size, (d.ulBytes + fbOffset % 4096 + 4095) / 4096 * 4096);
  EXPECT_EQ(static_cast<PUCHAR>(first) - static_cast<PUCHAR>(views[0].user), fbOffset % 4096);
  CMM_SURFACE_VIEW* v = CMM_FindSurfaceView(h, CMM_LookupClientObject(client, target));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->ulUses, 2u);

  // A request without the map bit maps nothing and answers 1 with no address.
  PVOID none = reinterpret_cast<PVOID>(1);
  {
    ProcessScope in(pid);
    EXPECT_EQ(MapSurface(target, h, &none, 0), 1u);
  }
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(v->ulUses, 2u);

  {
    ProcessScope in(pid);
    EXPECT_EQ(UnmapSurface(target, h), CMM_OK);
    EXPECT_EQ(miniport.user_views().size(), 1u) << "one map is left";
    EXPECT_EQ(UnmapSurface(target, h), CMM_OK);
    EXPECT_TRUE(miniport.user_views().empty());
    EXPECT_EQ(CMM_FindSurfaceView(h, CMM_LookupClientObject(client, target)), nullptr);
    EXPECT_EQ(UnmapSurface(target, h), CMM_OK) << "a surface not mapped";
  }
  EXPECT_EQ(miniport.stray_unmaps, 0u);
}

// A surface whose memory goes while a process maps it leaves a stale view; a frame-buffer view's range is
// pointed at the dummy page (unless that is disabled). The next map replaces the stale view by a view of
// the surface's new memory that keeps the count: evicted to a system pool, and restored.
TEST_F(Processes, AMovedSurfaceLeavesAStaleViewThatTheNextMapReplaces) {
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "dummy page disabled" : "dummy page");
    if (disabled) slot->pQueue->aflDisable[0] |= QS_DISABLE_MAP_FB_TO_DUMMY_PAGE;
    ULONG target = 0;
    {
      ProcessScope in(pid);
      target = Make(kProcessClient, 5);
    }
    ASSERT_NE(target, 0u);
    CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(client, target);
    CMM_SURFACE_DESC d{};
    const ULONG h = Surface(target, &d, 0x021);
    ASSERT_NE(h, 0u);
    PVOID p = nullptr;
    {
      ProcessScope in(pid);
      ASSERT_EQ(MapSurface(target, h, &p), CMM_OK);
    }
    CMM_SURFACE_VIEW* v = CMM_FindSurfaceView(h, o);
    ASSERT_NE(v, nullptr);
    const PVOID user = v->pvUser;
    const ULONG size = v->ulSize;
    miniport.clear_requests();
    CMM_SURFACE* s = CMM_LookupSurface(slot->pSurfaces, h);
    ASSERT_TRUE(CMM_EvictSurface(s, client, s->pOwner, nullptr));
    ASSERT_TRUE(s->flFlags & CMM_SURF_EVICTED);
    ASSERT_NE(s->pSegment->ulKind, CMM_POOL_FB);
    EXPECT_TRUE(v->flFlags & CMM_VIEW_STALE);
    const auto dummy = miniport.requests(IOCTL_MP_MAP_PAGE_TO_PROCESS);
    ASSERT_EQ(dummy.size(), disabled ? 0u : 1u);
    if (!disabled) {
      MP_MAP_PAGE_REQUEST r{};
      ASSERT_EQ(dummy[0].input.size(), sizeof r);
      std::memcpy(&r, dummy[0].input.data(), sizeof r);
      EXPECT_EQ(r.pvUserAddress, user);
      EXPECT_EQ(r.ulLength, size);
      EXPECT_EQ(r.pvProcess, o->pProcess->pvProcessValue);
    }
    // Each map replaces a stale view and counts on: once in the system pool, once back in the frame buffer.
    ULONG uses = 1;
    PVOID stale = user;
    for (const bool restore : {false, true}) {
      if (restore) {
        CMM_SURFACE_REQUEST rr{CMM_SURFACE_REQUEST_SIZE, 0, target, h, 0, 0, 0, {}};
        CMM_SURFACE_DESC back{};
        ASSERT_EQ(CMM_RestoreSurface(client, &rr, &back), CMM_OK);
        ASSERT_EQ(s->pSegment->ulKind, CMM_POOL_FB);
      }
      {
        ProcessScope in(pid);
        ASSERT_EQ(MapSurface(target, h, &p), CMM_OK);
      }
      EXPECT_NE(p, nullptr);
      ++uses;
      CMM_SURFACE_VIEW* fresh = CMM_FindSurfaceView(h, o);
      ASSERT_NE(fresh, nullptr);
      EXPECT_FALSE(fresh->flFlags & CMM_VIEW_STALE);
      EXPECT_EQ(fresh->ulUses, uses);
      EXPECT_EQ(fresh->ulKind, s->pSegment->ulKind);
      for (const auto& u : miniport.user_views()) EXPECT_NE(u.user, stale) << "the stale view was undone";
      // An AGP surface's address lies in the process's view of its segment, which stays.
      stale = (fresh->flFlags & CMM_VIEW_IN_SEGMENT) ? nullptr : fresh->pvUser;
    }
    // The unmaps give the uses back; the last undoes the view.
    {
      ProcessScope in(pid);
      for (ULONG i = 0; i < uses; ++i) {
        EXPECT_NE(CMM_FindSurfaceView(h, o), nullptr) << i;
        EXPECT_EQ(UnmapSurface(target, h), CMM_OK);
      }
      EXPECT_EQ(CMM_FindSurfaceView(h, o), nullptr);
      for (const auto& u : miniport.user_views()) EXPECT_NE(u.user, stale);
      EXPECT_EQ(Free(target), CMM_OK);
    }
    EXPECT_EQ(miniport.stray_unmaps, 0u);
  }
}

// The escapes check their records, client, target and surface in order; a released surface answers 205
// to a map and to an unmap. Kind-2 targets get the block's address in their own process only.
TEST_F(Processes, SurfaceMapsCheckTheirRequestsAndTargets) {
  ULONG target = 0, owner = 0;
  {
    ProcessScope in(pid);
    target = Make(kProcessClient, 5);
    owner = Make(kProcessObject, 6);
  }
  ASSERT_NE(target, 0u);
  ASSERT_NE(owner, 0u);
  CMM_SURFACE_DESC d{};
  const ULONG h = Surface(target, &d);
  ASSERT_NE(h, 0u);
  CMM_MAP_SURFACE_ANSWER a{};
  struct Case {
    ULONG size, client, surface;
    bool answer;
    ULONG code;
  };
  for (const Case& c : {Case{15, target, h, true, CMM_ERR_BAD_INPUT}, Case{16, target, h, false, CMM_ERR_BAD_OUTPUT},
                        Case{16, 0, h, true, CMM_ERR_INVALID_HANDLE}, Case{16, 9999, h, true, CMM_ERR_INVALID_HANDLE},
                        Case{16, target, 0, true, CMM_ERR_INVALID_SURFACE},
                        Case{16, target, h + 1, true, CMM_ERR_INVALID_SURFACE}}) {
    CMM_MAP_SURFACE_REQUEST r{c.size, c.client, c.surface, 1};
    a = {16, 0x55, reinterpret_cast<PVOID>(0x99)};
    EXPECT_EQ(CMM_MapSurfaceToProcess(client, &r, c.answer ? &a : nullptr), c.code) << c.size << " " << c.client;
    EXPECT_EQ(a.pvUser, reinterpret_cast<PVOID>(0x99)) << "nothing written";
    if (c.answer) {
      EXPECT_EQ(CMM_UnmapSurfaceFromProcess(client, &r), c.code);
    }
  }
  CMM_MAP_SURFACE_REQUEST r{16, target, h, 1};
  EXPECT_EQ(CMM_MapSurfaceToProcess(nullptr, &r, &a), CMM_ERR_NULL_CLIENT);
  EXPECT_EQ(CMM_UnmapSurfaceFromProcess(nullptr, &r), CMM_ERR_NULL_CLIENT);
  EXPECT_EQ(CMM_UnmapSurfaceFromProcess(client, nullptr), CMM_ERR_BAD_INPUT);

  // A kind-2 object of the process reaches the block through its view of the block's segment; from
  // another process it has no address.
  PVOID p = nullptr;
  EXPECT_EQ(MapSurface(owner, h, &p), 1u);
  EXPECT_EQ(p, nullptr);
  {
    ProcessScope in(pid);
    ASSERT_EQ(MapSurface(owner, h, &p), CMM_OK);
  }
  CMM_SURFACE* s = CMM_LookupSurface(slot->pSurfaces, h);
  const CMM_SEGMENT_VIEW* sv = CMM_FindSegmentView(RecordOf(owner), s->pSegment);
  ASSERT_NE(sv, nullptr);
  EXPECT_EQ(p, static_cast<PUCHAR>(sv->pvUser) + (s->pucKernel - sv->pucKernelBase));

  // A released surface: 205 to both.
  s->flFlags |= CMM_SURF_RELEASED;
  a.pvUser = reinterpret_cast<PVOID>(0x99);
  EXPECT_EQ(CMM_MapSurfaceToProcess(client, &r, &a), CMM_ERR_SURFACE_RELEASED);
  EXPECT_EQ(a.pvUser, reinterpret_cast<PVOID>(0x99));
  EXPECT_EQ(CMM_UnmapSurfaceFromProcess(client, &r), CMM_ERR_SURFACE_RELEASED);
  s->flFlags &= ~CMM_SURF_RELEASED;
}

}  // namespace

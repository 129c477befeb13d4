// Process records on a laid-out device: the objects a process makes share one record per process and
// head, the record's driver object brings the clean-up when the process ends, and the clean-up destroys
// what the process left behind, so the driver's use counters come back to where they were.
#include <gtest/gtest.h>

#include <optional>

#include "cmm_device.h"
#include "cmm_objects.h"
#include "cmm_process.h"
#include "cmm_services.h"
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

}  // namespace

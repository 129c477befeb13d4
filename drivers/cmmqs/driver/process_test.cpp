// Process records on a laid-out device: the objects a process makes share one record per process and
// head, the record's driver object brings the clean-up when the process ends, and the clean-up destroys
// what the process left behind, so the driver's use counters come back to where they were.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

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
#include "hw/chip.h"
#include "hw/engine/cp.h"
#include "machine/testing/chip_rig.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "qs_context.h"
#include "qs_stamp.h"
#include "qs_start.h"
#include "qs_wait.h"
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
// Location 9, kind 2: the owner of a process's surfaces in the other pools.
constexpr ULONG kPoolOwner = 0x290;

constexpr ULONG kAperture = 0xC0000000;
constexpr ULONG kGartUswcAt = 0x60000000;

class Processes : public ::testing::Test {
 protected:
  Processes() : Processes({}) {}
  // Registry values of the adapter, read when the device opens, and the engine start record of the mode;
  // gartUswc: the miniport reports a GART USWC aperture, and the mode enables its pool.
  explicit Processes(std::initializer_list<std::pair<std::u16string, ULONG>> registry,
                     QS_ENGINE_START_RECORD start = {}, bool gartUswc = false) {
    CMM_ResetModuleValues();
    driver.emplace();  // after the reset, which forgets the driver's routines
    for (const auto& [name, value] : registry) miniport.set_dword(name, value);
    miniport.back_with_chip(rig);
    if (gartUswc) {
      miniport.layout.ulGartUswcPoolSize = 16u << 20;
      miniport.layout.aBlocks[MP_MEMORY_KIND_GART_USWC].ulChipAddress = kGartUswcAt;
    }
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
    m.EngineStart = start;
    if (gartUswc) m.flAdapter |= CMM_ENABLE_GART_USWC;
    CMM_MODE_RESULT mr{};
    mr.ulSize = CMM_MODE_RESULT_SIZE;
    // AGP locking, and a user-buffer aperture of 64 pages at 0xC0000000.
    miniport.memory_pools = {1, 0, 1, 0, kAperture, 64};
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
    a.ulSize = CMM_MEMORY_ANSWER_SIZE;  // as the display driver hands it
    return CMM_AllocMemory(client, &r, &a) == CMM_OK ? a.ulHandle : 0;
  }
  ULONG Free(ULONG h) {
    CMM_MEMORY_REQUEST r{CMM_MEMORY_REQUEST_SIZE, 0, h, 0, nullptr, {}};
    return CMM_FreeMemory(client, &r);
  }
  // A 64 x 64 surface of 32 bits per pixel in the frame buffer (class 1 unless given), owned by the
  // object: its handle, 0 when refused.
  ULONG Surface(ULONG hOwner, CMM_SURFACE_DESC* d, ULONG flags = 0x011, ULONG width = 64, ULONG height = 64) {
    CMM_ALLOC_REQUEST r{};
    r.ulSize = CMM_ALLOC_REQUEST_SIZE;
    r.flFlags = flags;
    r.hClient = hOwner;
    r.ulTiling = 1;
    r.ulFormat = 6;
    r.ulWidth = width;
    r.ulHeight = height;
    d->ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
    return CMM_AllocSurface(client, &r, d) == CMM_OK ? d->hSurface : 0;
  }
  // A surface of a per-process frame-buffer object made in the fixture's process: its handle.
  ULONG ProcessSurface(CMM_SURFACE_DESC* d) {
    ULONG target = 0;
    {
      ProcessScope in(pid);
      target = Make(kProcessObject, 6);
    }
    return target ? Surface(target, d) : 0;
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
  // Escapes 0x60040B and 0x60040C.
  ULONG Lock(ULONG hTarget, ULONG flags, ULONG_PTR user, ULONG bytes, CMM_MAP_ANSWER* a, ULONG id = 0) {
    CMM_MAP_REQUEST r{CMM_MAP_REQUEST_SIZE, flags, hTarget, user, id, bytes};
    *a = CMM_MAP_ANSWER{CMM_MAP_ANSWER_SIZE, 0x55, 0x55, 0x55, 0x55, {}};
    return CMM_MapMemory(client, &r, a);
  }
  ULONG Unlock(ULONG hTarget, ULONG flags, ULONG id, ULONG v16 = 0, ULONG v20 = 0) {
    CMM_MAP_REQUEST r{CMM_MAP_REQUEST_SIZE, flags, hTarget, id, v16, v20};
    return CMM_UnmapMemory(client, &r);
  }
  // The last lock request the miniport got.
  MP_LOCK_GART_REQUEST LastLock() {
    MP_LOCK_GART_REQUEST r{};
    const auto all = miniport.requests(IOCTL_MP_LOCK_GART_MEMORY);
    if (!all.empty() && all.back().input.size() == sizeof r) std::memcpy(&r, all.back().input.data(), sizeof r);
    return r;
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

// A head handed to another client: its processes' driver objects go without their clean-up (the objects
// stay), each record is marked and skipped by a later hand-over; a hand-over to the same client or with a
// missing client deletes nothing.
TEST_F(Processes, AHeadHandedOverDropsItsProcessesDriverObjects) {
  ULONG a = 0;
  {
    ProcessScope in(pid);
    a = Make(kProcessObject, 6);
  }
  ASSERT_NE(a, 0u);
  CMM_PROCESS* r = RecordOf(a);
  ASSERT_NE(r, nullptr);
  CMM_CLIENT next{};
  CMM_TransferClient(slot, client, client);
  CMM_TransferClient(slot, nullptr, &next);
  CMM_TransferClient(slot, client, nullptr);
  CMM_TransferClient(nullptr, client, &next);
  EXPECT_EQ(engine.driver_objects_of(pid), 1u);
  EXPECT_FALSE(r->bDriverObjectPending);
  CMM_TransferClient(slot, client, &next);
  EXPECT_EQ(engine.driver_objects_of(pid), 0u);
  EXPECT_EQ(r->hDriverObject, nullptr);
  EXPECT_TRUE(r->bDriverObjectPending);
  EXPECT_EQ(RecordOf(a), r) << "the objects stay";
  CMM_TransferClient(slot, client, &next);
  EXPECT_EQ(engine.driver_objects_of(pid), 0u);
  while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
  EXPECT_TRUE(rig.kernel().processes().end(pid));
}

// A client of location 2 (a direct-rendering process client) joining a process whose head objects
// (location 7) the display driver counts: with direct rendering allowed and the start record's extended
// capability bit, each head object of that process is counted once more with the driver; without them,
// or for another process, only the new client's own count goes.
TEST_F(Processes, ADirectClientCountsItsProcessesHeadObjects) {
  constexpr ULONG kHeadObject = 0x270;  // location 7, kind 2
  QS_STATE* q = slot->pQueue;
  ULONG head = 0;
  {
    ProcessScope in(pid);
    head = Make(kHeadObject, 6);
  }
  ASSERT_NE(head, 0u);
  const std::uint32_t other = rig.kernel().processes().create("TOOL.EXE", 0);
  struct Case {
    const char* what;
    ULONG flags, capabilities;
    std::uint32_t process;
    long counted;  // acquisitions the new client brings
  };
  const Case cases[] = {
      {"direct rendering allowed", QS_ENGINE_START_DIRECT_RENDERING, 1, pid, 2},
      {"without the capability bit", QS_ENGINE_START_DIRECT_RENDERING, 0, pid, 1},
      {"direct rendering not allowed", 0, 1, pid, 1},
      {"another process", QS_ENGINE_START_DIRECT_RENDERING, 1, other, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mode set's engine start record, as the ring was last set up with it.
    q->Placement.ulFlags = c.flags;
    q->Placement.ulCapabilitiesEx = c.capabilities;
    const long before = Uses();
    ProcessScope in(c.process);
    EXPECT_NE(Make(kProcessClient, 0), 0u);
    EXPECT_EQ(Uses() - before, c.counted);
  }
  EXPECT_TRUE(rig.kernel().processes().end(other));
}

// The counts a direct-rendering client brings for its process's head objects go with it: freed, or
// taken by its process's end, it gives back to the display driver what it raised.
class ProcessesWithDirectRendering : public Processes {
 protected:
  ProcessesWithDirectRendering()
      : Processes({}, QS_ENGINE_START_RECORD{.ulFlags = QS_ENGINE_START_DIRECT_RENDERING, .ulCapabilitiesEx = 1}) {}
};

TEST_F(ProcessesWithDirectRendering, ADirectClientGivesBackTheCountsItBrought) {
  constexpr ULONG kHeadObject = 0x270;  // location 7, kind 2
  const long before = Uses();
  {
    ProcessScope in(pid);
    ASSERT_NE(Make(kHeadObject, 6), 0u);
    ASSERT_NE(Make(kHeadObject, 5), 0u);
  }
  const long withHeads = Uses();
  ASSERT_EQ(withHeads - before, 2);
  // Its own count and one for each head object of its process; freed, it gives all three back.
  ULONG direct = 0;
  {
    ProcessScope in(pid);
    direct = Make(kProcessClient, 0);
    ASSERT_NE(direct, 0u);
    EXPECT_EQ(Uses() - withHeads, 3);
    EXPECT_EQ(Free(direct), CMM_OK);
  }
  EXPECT_EQ(Uses(), withHeads);
  // Taken by the end of its process, with the head objects.
  {
    ProcessScope in(pid);
    ASSERT_NE(Make(kProcessClient, 0), 0u);
  }
  EXPECT_EQ(Uses() - withHeads, 3);
  EXPECT_TRUE(rig.kernel().processes().end(pid));
  EXPECT_EQ(Uses(), before);
}

// The handle entries of a head stay where they are across a hand-over: the device's table names each
// object with its head, not with the client that made it, so the head's next client reaches the same
// objects. Its first look-up in the process registers the process again with its own engine device, and
// the process's end then cleans the objects up through that registration.
TEST_F(Processes, TheHeadsNextClientReachesTheHandedOverObjects) {
  ULONG a = 0;
  {
    ProcessScope in(pid);
    a = Make(kProcessObject, 6);
  }
  ASSERT_NE(a, 0u);
  CMM_OPEN_REQUEST open = halvicor_test::OpenRequest(&handles, &slot, &second);
  ASSERT_TRUE(CMM_Open(&open));
  CMM_CLIENT* next = open.pClient;
  next->ulHead = client->ulHead;
  ASSERT_TRUE(CMM_SetEngineDevice(0, next, engine.create_device(handles.hMiniport, POINTL{0, 0})));
  CMM_SetHeadClient(slot, next);
  CMM_TransferClient(slot, client, next);
  EXPECT_EQ(engine.driver_objects_of(pid), 0u);
  EXPECT_EQ(CMM_LookupClientObject(next, a), CMM_LookupClientObject(client, a));
  {
    ProcessScope in(pid);
    ASSERT_NE(CMM_LookupClientObject(next, a), nullptr);
  }
  EXPECT_EQ(engine.driver_objects_of(pid), 1u) << "registered again for the head's new client";
  EXPECT_FALSE(RecordOf(a)->bDriverObjectPending);
  EXPECT_TRUE(rig.kernel().processes().end(pid));
  EXPECT_EQ(CMM_LookupClientObject(next, a), nullptr) << "the process's end destroyed the object";
}

// A process's objects give their counts back to the driver that counted them. The clean-up acts through
// the head's current client, which after a hand-over is another driver than the one the object was made
// with; that driver's counters are left alone, and a driver that has closed gets no call at all.
TEST_F(Processes, AProcessEndLowersTheCountsOfTheDriverThatRaisedThem) {
  int made = 0, taken = 0;  // the two drivers' device words
  client->pvDriverContext = &made;
  auto balance = [&](const void* pdev) {
    long n = 0;
    for (const auto& c : driver->calls())
      if (c.pdev == pdev) n += c.code == DRVREQ_ACQUIRE_COUNT ? 1 : c.code == DRVREQ_RELEASE_COUNT ? -1 : 0;
    return n;
  };
  for (const bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "the first driver closed before the end" : "both drivers open");
    const std::uint32_t process = rig.kernel().processes().create("GAME.EXE", 0);
    ULONG a = 0;
    {
      ProcessScope in(process);
      a = Make(kProcessObject, 6);  // usage 6: counted by the driver
    }
    ASSERT_NE(a, 0u);
    const long before = balance(&made);
    CMM_OPEN_REQUEST open = halvicor_test::OpenRequest(&handles, &slot, &second);
    ASSERT_TRUE(CMM_Open(&open));
    CMM_CLIENT* next = open.pClient;
    next->ulHead = client->ulHead;
    next->pvDriverContext = &taken;
    ASSERT_TRUE(CMM_SetEngineDevice(0, next, engine.create_device(handles.hMiniport, POINTL{0, 0})));
    CMM_SetHeadClient(slot, next);
    CMM_TransferClient(slot, client, next);
    {
      ProcessScope in(process);
      ASSERT_NE(CMM_LookupClientObject(next, a), nullptr);  // registers the process for the new client
    }
    if (closeFirst) CMM_Close(slot, client);
    const size_t calls = driver->calls().size();
    ASSERT_TRUE(rig.kernel().processes().end(process));
    EXPECT_EQ(CMM_LookupClientObject(next, a), nullptr);
    EXPECT_EQ(balance(&taken), 0) << "the new driver counted nothing";
    if (closeFirst) {
      EXPECT_EQ(driver->calls().size(), calls) << "the closed driver is not called";
      break;  // the fixture's client is gone
    }
    EXPECT_EQ(balance(&made), before - 1) << "the count goes back where it was raised";
    CMM_SetHeadClient(slot, client);
    CMM_TransferClient(slot, next, client);
    CMM_Close(slot, next);
  }
}

// A process that ends while no display-driver client serves a head: nothing acts for its objects, so
// they stay; the record goes (the process is gone), and no object is left naming it.
TEST_F(Processes, AProcessEndWithoutAHeadClientLeavesNoObjectOnAFreedRecord) {
  ULONG a = 0;
  {
    ProcessScope in(pid);
    a = Make(kProcessObject, 6);
  }
  ASSERT_NE(a, 0u);
  CMM_OPEN_REQUEST open = halvicor_test::OpenRequest(&handles, &slot, &second);
  ASSERT_TRUE(CMM_Open(&open));
  CMM_CLIENT* other = open.pClient;  // serves no head
  CMM_Close(slot, client);           // the head's only client: no current or previous one is left
  ASSERT_TRUE(rig.kernel().processes().end(pid));
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(other, a);
  ASSERT_NE(o, nullptr) << "no client acts for it";
  EXPECT_EQ(Records(), 0u) << "the ended process's record goes";
  EXPECT_EQ(o->pProcess, nullptr) << "the object names no freed record";
}

// A process that ends with direct queue contexts open: its heap client goes, and the contexts it served
// go with it (they would name a client and views that are gone); a kernel context, whose client is
// nobody's process, stays and goes by its own service.
TEST_F(Processes, AProcessEndTakesItsDirectContextsAlong) {
  QS_STATE* q = slot->pQueue;
  ULONG kernel = 0, a = 0, b = 0;
  ASSERT_EQ(QS_CreateContext(client, &kernel, 0), CMM_OK);
  {
    ProcessScope in(pid);
    ASSERT_EQ(QS_CreateContext(client, &a, 1), CMM_OK);
    ASSERT_EQ(QS_CreateContext(client, &b, 1), CMM_OK);
  }
  ASSERT_NE(QS_LookupContext(q, a), nullptr);
  ASSERT_NE(QS_LookupContext(q, b), nullptr);
  ASSERT_TRUE(rig.kernel().processes().end(pid));
  EXPECT_EQ(QS_LookupContext(q, a), nullptr);
  EXPECT_EQ(QS_LookupContext(q, b), nullptr);
  EXPECT_EQ(QS_DestroyContext(client, a), QS_ERR_BAD_CONTEXT);
  EXPECT_EQ(Records(), 0u) << "no view of the process is left";
  ASSERT_NE(QS_LookupContext(q, kernel), nullptr);
  EXPECT_EQ(QS_DestroyContext(client, kernel), CMM_OK);
  EXPECT_EQ(QS_LookupContext(q, kernel), nullptr);
}

// The look-ups among a process's objects: the owners of its surfaces by pool group, the object that maps
// the whole frame buffer by its address, and the display object; each for the caller's head and a real
// process only. When the head's client is detached, its whole-frame-buffer object keeps its views on a
// fresh stale record that the record look-up passes over: the head's next client maps the frame buffer
// afresh, and the old mapping stays until service 43 undoes it, which frees the stale record with it.
TEST_F(Processes, ADetachedHeadsFrameBufferMapStaysWithItsProcess) {
  const HANDLE self = reinterpret_cast<HANDLE>(~ULONG_PTR{0});
  slot->pQueue->EngineStart.ulFlags = 0;
  ULONG fbOwner = 0, poolOwner = 0;
  PVOID fb = nullptr;
  {
    ProcessScope in(pid);
    fbOwner = Make(kFrameBufferOwner, 8);
    poolOwner = Make(kPoolOwner, 8);
    fb = CMM_MapVideoMemory(client, 0, nullptr, 0, self, 0);
  }
  ASSERT_NE(fbOwner, 0u);
  ASSERT_NE(poolOwner, 0u);
  ASSERT_NE(fb, nullptr);
  CMM_CLIENT_OBJECT* head = CMM_FindHeadObject(slot, client, pid, fb);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->ulLocation, 7u);
  CMM_CLIENT other = *client;
  other.ulHead = client->ulHead == 1 ? 2 : 1;
  struct Case {
    const char* name;
    CMM_CLIENT_OBJECT* found;
    CMM_CLIENT_OBJECT* expected;
  };
  const Case cases[] = {
      {"frame-buffer owner", CMM_FindOwnerClient(TRUE, client, pid, slot), CMM_LookupClientObject(client, fbOwner)},
      {"pool owner", CMM_FindOwnerClient(FALSE, client, pid, slot), CMM_LookupClientObject(client, poolOwner)},
      {"owner on another head", CMM_FindOwnerClient(TRUE, &other, pid, slot), nullptr},
      {"owner of process 0", CMM_FindOwnerClient(TRUE, client, 0, slot), nullptr},
      {"head object at another address", CMM_FindHeadObject(slot, client, pid, static_cast<PUCHAR>(fb) + 4096), nullptr},
      {"head object on another head", CMM_FindHeadObject(slot, &other, pid, fb), nullptr},
      {"head object of process 0", CMM_FindHeadObject(slot, client, 0, fb), nullptr},
      {"display object", CMM_FindDisplayObject(slot, pid, client), head},
      {"display object on another head", CMM_FindDisplayObject(slot, pid, &other), nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(c.found, c.expected) << c.name;

  CMM_PROCESS* r = head->pProcess;
  CMM_DetachHeadClient(slot, client);
  CMM_PROCESS* stale = head->pProcess;
  ASSERT_NE(stale, nullptr);
  EXPECT_NE(stale, r);
  EXPECT_TRUE(stale->bStale);
  EXPECT_EQ(stale->ulProcessId, pid);
  EXPECT_EQ(stale->ulFrameBufferUses, 1u);
  EXPECT_EQ(r->ulFrameBufferUses, 0u);
  EXPECT_EQ(head->ulLocation, 0u);
  ASSERT_NE(stale->apViews[CMM_VIEWS_FRAME_BUFFER], nullptr);
  EXPECT_EQ(static_cast<CMM_SEGMENT_VIEW*>(stale->apViews[CMM_VIEWS_FRAME_BUFFER])->pvUser, fb);
  EXPECT_EQ(RecordOf(fbOwner), r) << "the owners stay on their record";
  EXPECT_EQ(CMM_FindProcessRecord(slot, FALSE, pid, client->ulHead), r) << "the stale record is passed over";
  EXPECT_EQ(CMM_FindDisplayObject(slot, pid, client), nullptr);
  EXPECT_EQ(CMM_FindHeadObject(slot, client, pid, fb), head) << "service 43 still finds the old map";
  EXPECT_EQ(engine.driver_objects_of(pid), 1u) << "the stale record's objects ask for no driver object";

  PVOID again = nullptr;
  {
    ProcessScope in(pid);
    again = CMM_MapVideoMemory(client, 0, nullptr, 0, self, 0);
    ASSERT_NE(again, nullptr);
    CMM_CLIENT_OBJECT* fresh = CMM_FindHeadObject(slot, client, pid, again);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, head);
    EXPECT_EQ(fresh->pProcess, r);
    EXPECT_EQ(CMM_UnmapVideoMemory(client, slot, fb, self), 1u);
    EXPECT_EQ(Records(), 1u) << "the stale record went with its last object";
    EXPECT_EQ(CMM_UnmapVideoMemory(client, slot, again, self), 1u);
  }
  EXPECT_EQ(miniport.stray_unmaps, 0u);
}

// A tiling change that asks for its contents converted copies the surface out through the 2D engine and
// back in the new mode: the pixels stay and the copy's block goes back; a change that does not ask runs no
// blit.
TEST_F(Processes, ATilingChangeConvertsTheContentsThroughTheEngine) {
  ULONG target = 0;
  {
    ProcessScope in(pid);
    target = Make(kProcessObject, 6);
  }
  ASSERT_NE(target, 0u);
  CMM_SURFACE_DESC d{};
  const ULONG h = Surface(target, &d);
  ASSERT_NE(h, 0u);
  auto* px = static_cast<ULONG*>(d.pvKernelAddress);
  ASSERT_NE(px, nullptr);
  for (ULONG i = 0; i < d.ulBytes / 4; ++i) px[i] = i * 2654435761u;
  const CMM_POOL& fb = slot->pPools->aPools[CMM_POOL_FB];
  const ULONG inUse = CMM_PoolBytesInUse(&fb);
  auto blits = [&] { return rig.chip().cp().counters().engine_packets[0]; };
  auto tile = [&](ULONG tiling, ULONG flags) {
    CMM_TILING_REQUEST t{};
    t.ulSize = CMM_TILING_REQUEST_SIZE;
    t.flFlags = flags;
    t.hSurface = h;
    t.ulTiling = tiling;
    t.ulFormat = 0xFFFFFFFF;
    return CMM_SetSurfaceTiling(client, &t);
  };
  const auto before = blits();
  ASSERT_EQ(tile(2, 0x8), CMM_OK);
  EXPECT_EQ(blits() - before, 2u) << "out and back";
  EXPECT_EQ(CMM_LookupSurface(slot->pSurfaces, h)->ulTiling, 2u);
  EXPECT_EQ(CMM_PoolBytesInUse(&fb), inUse) << "the copy's block went back";
  bool same = true;
  for (ULONG i = 0; i < d.ulBytes / 4 && same; ++i) same = px[i] == i * 2654435761u;
  EXPECT_TRUE(same);
  const auto again = blits();
  ASSERT_EQ(tile(1, 0), CMM_OK);
  EXPECT_EQ(blits(), again) << "not asked";
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

// A tiled surface converted to another tiled mode, through the escape and through service 22: the
// conversion gives up the old mode's hold, so the new mode gets its register (no 208), the contents
// stay, and one hold is left.
TEST_F(Processes, ATiledSurfaceConvertsToAnotherTiledMode) {
  CMM_SURFACE_DESC d{};
  const ULONG h = ProcessSurface(&d);
  ASSERT_NE(h, 0u);
  auto* px = static_cast<ULONG*>(d.pvKernelAddress);
  for (ULONG i = 0; i < d.ulBytes / 4; ++i) px[i] = i * 40503u + 7;
  CMM_TILING_REQUEST t{};
  t.ulSize = CMM_TILING_REQUEST_SIZE;
  t.flFlags = 0x8;
  t.hSurface = h;
  t.ulFormat = 0xFFFFFFFF;
  const auto service = reinterpret_cast<ULONG (*)(CMM_CLIENT*, PVOID)>(
      CMMQS_GetProcAddress(CMMQS_ID_CMM_SET_SURFACE_TILING));
  struct Step {
    ULONG tiling;
    bool escape;
  };
  for (const Step& k : {Step{2, false}, Step{3, true}, Step{2, false}, Step{3, false}, Step{2, true}}) {
    SCOPED_TRACE(testing::Message() << "to mode " << k.tiling << (k.escape ? " by the escape" : " by service 22"));
    t.ulTiling = k.tiling;
    if (k.escape) {
      CMM_TILING_REQUEST in = t;
      EXPECT_EQ(CMMQS_Escape(client, CMMESC_SET_SURFACE_TILING, sizeof in, &in, 0, nullptr),
                CMM_OK ^ CMMQS_ESCAPE_ENCODING);
    } else {
      EXPECT_EQ(service(client, &t), CMM_OK);
    }
    const CMM_SURFACE* s = CMM_LookupSurface(slot->pSurfaces, h);
    EXPECT_EQ(s->ulTiling, k.tiling);
    EXPECT_EQ(s->ulRegisterHolds, 1u);
  }
  bool same = true;
  for (ULONG i = 0; i < d.ulBytes / 4 && same; ++i) same = px[i] == i * 40503u + 7;
  EXPECT_TRUE(same) << "the contents came through every change";
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

// A shown surface whose tiling changes: with no head selected yet the client's own head (1) shows the
// copy while the surface changes and the surface again afterwards, and each switch of its display
// registers is made inside the first lines of the vertical blank.
TEST_F(Processes, AShownSurfaceIsSwitchedAtTheStartOfTheBlankOfTheClientsHead) {
  CMM_SURFACE_DESC d{};
  const ULONG h = ProcessSurface(&d);
  ASSERT_NE(h, 0u);
  CMM_SetDisplaySurface(slot, client, h, 0);
  ASSERT_EQ(client->hShown, h);
  ASSERT_EQ(client->ulHeadSelector, 0u);
  ASSERT_EQ(client->ulHead, 1u);
  auto& chip = rig.chip();
  rig.write(130, 479u << 16 | 524);  // 640x480, 525 lines: the window is lines 480-491
  rig.write(142, 0);
  chip.set_pll(7, 2u << 16 | 75);
  chip.set_pll(3, 6 | 0x8000);
  rig.write(20, rig.read(20) | 0x2000000);
  ASSERT_NE(chip.timing(0).pixel_clock_hz, 0u);
  const std::uint64_t frame = chip.timing(0).frame_ns;
  while (((rig.read(132) >> 16) & 0xFFF) < 100 || ((rig.read(132) >> 16) & 0xFFF) > 300) rig.advance(frame / 50);
  chip.clear_access_log();
  CMM_TILING_REQUEST t{};
  t.ulSize = CMM_TILING_REQUEST_SIZE;
  t.flFlags = 0x8;
  t.hSurface = h;
  t.ulTiling = 2;
  t.ulFormat = 0xFFFFFFFF;
  ASSERT_EQ(CMM_SetSurfaceTiling(client, &t), CMM_OK);
  const auto log = chip.access_log();
  std::vector<ULONG> bases;
  std::optional<ULONG> line;
  ULONG switches = 0;
  for (const auto& a : log) {
    if (!a.write && a.index == 132) line = (a.value >> 16) & 0xFFF;
    if (!a.write || (a.index != 137 && a.index != 138)) continue;
    ++switches;
    ASSERT_TRUE(line.has_value()) << "register " << a.index << " written without a look at the scan position";
    EXPECT_GE(*line, 480u) << a.index;
    EXPECT_LE(*line, 491u) << a.index;
    if (a.index == 137) bases.push_back(a.value);
  }
  EXPECT_EQ(switches, 4u) << "base and control, to the copy and back";
  const ULONG own = CMM_SurfaceCardAddress(CMM_LookupSurface(slot->pSurfaces, h)) -
                    CMM_FrameBufferBase(slot->pSurfaces);
  ASSERT_EQ(bases.size(), 2u);
  EXPECT_NE(bases[0], own) << "the copy first";
  EXPECT_EQ(bases[1], own);
  // The control word tells the scan-out the surface's new layout, for every tiling mode; each converting
  // change gives up the old mode's register hold itself.
  struct Case {
    ULONG tiling, bits;
  };
  for (const Case& k : {Case{3, 0x2000}, Case{4, 0xA000}, Case{1, 0}, Case{2, 0x8000}}) {
    t.ulTiling = k.tiling;
    ASSERT_EQ(CMM_SetSurfaceTiling(client, &t), CMM_OK) << k.tiling;
    EXPECT_EQ(rig.read(138) & 0xA000, k.bits) << "tiling mode " << k.tiling;
  }
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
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

// A process client's surface made in its process gets its view there at once. When the surface goes, the
// view goes with it unless the process still maps it: then it stays, stale, its range on the dummy page,
// until the unmaps or the process end. An alias of a head-shared surface holds one use of its base's view
// in the process and gives it back when it goes.
TEST_F(Processes, AProcessClientsViewGoesWithItsSurfaceUnlessStillMapped) {
  CMM_SURFACE_DESC shown{};
  const ULONG hShown = ProcessSurface(&shown);
  ASSERT_NE(hShown, 0u);
  CMM_SetDisplaySurface(slot, client, hShown, 0);
  struct Case {
    const char* what;
    ULONG flags;  // of the request
    ULONG maps;   // by the map escape before the free
  };
  const Case cases[] = {
      {"a surface never mapped", 0x011, 0},
      {"a surface mapped once", 0x011, 1},
      {"an alias of a head-shared surface", 0xD11, 0},
      {"an alias mapped once", 0xD11, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ProcessScope in(rig.kernel().processes().create("VIEWER.EXE", 0));
    const ULONG target = Make(kProcessClient, 5);
    ASSERT_NE(target, 0u);
    CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(client, target);
    const std::size_t before = miniport.user_views().size();
    CMM_SURFACE_DESC d{};
    const ULONG h = Surface(target, &d, k.flags);
    ASSERT_NE(h, 0u);
    ASSERT_NE(d.pvCpuAddress, nullptr);
    CMM_SURFACE_VIEW* v = CMM_FindSurfaceViewOf(CMM_LookupSurface(slot->pSurfaces, h), o);
    ASSERT_NE(v, nullptr);
    const bool alias = (k.flags & CMM_SURF_TYPE_MASK) != 0;
    EXPECT_EQ(v->ulUses, alias ? 1u : 0u) << "an alias counts one use of its base's view";
    EXPECT_EQ(miniport.user_views().size(), before + 1);
    const PVOID user = v->pvUser;
    for (ULONG i = 0; i < k.maps; ++i) {
      PVOID p = nullptr;
      ASSERT_EQ(MapSurface(target, h, &p), CMM_OK);
      EXPECT_EQ(p, d.pvCpuAddress);
    }
    miniport.clear_requests();
    CMM_SURFACE_REQUEST r{CMM_SURFACE_REQUEST_SIZE, 4, target, h, 0, 0, 0, {}};
    ASSERT_EQ(CMM_FreeSurface(client, &r), CMM_OK);
    ASSERT_EQ(CMM_LookupSurface(slot->pSurfaces, h), nullptr);
    auto mapped = [&] {
      for (const auto& u : miniport.user_views())
        if (u.user == user) return true;
      return false;
    };
    if (!k.maps) {
      EXPECT_FALSE(mapped()) << "the view was undone";
      EXPECT_EQ(miniport.user_views().size(), before);
      EXPECT_EQ(o->pProcess->apViews[CMM_VIEWS_SURFACES], nullptr);
    } else {
      EXPECT_TRUE(mapped()) << "the process still maps it";
      auto* stale = static_cast<CMM_SURFACE_VIEW*>(o->pProcess->apViews[CMM_VIEWS_SURFACES]);
      ASSERT_NE(stale, nullptr);
      EXPECT_EQ(stale->ulUses, k.maps);
      EXPECT_TRUE(stale->flFlags & CMM_VIEW_STALE);
      EXPECT_EQ(miniport.requests(IOCTL_MP_MAP_PAGE_TO_PROCESS).size(), 1u) << "its range is on the dummy page";
    }
    EXPECT_EQ(Free(target), CMM_OK);
    EXPECT_EQ(miniport.user_views().size(), before) << "the process's last object took its views along";
  }
  EXPECT_EQ(miniport.stray_unmaps, 0u);
}

class GartUswcProcesses : public Processes {
 protected:
  GartUswcProcesses() : Processes({}, {}, true) {}
};

// A kernel client's surface in the GART USWC pool is reached through its process's view of the pool
// segment that holds it; a surface larger than the first segment's room grows a segment of its own. When
// the surface leaves that segment's heap empty, the process's view of the segment is undone and the
// segment goes back to the miniport, though the process's owner of such surfaces stays (its process has
// a driver object).
TEST_F(GartUswcProcesses, AnEmptiedGartSegmentGoesBackWithTheProcesssView) {
  ASSERT_NE(slot->pPools->aPools[CMM_POOL_GART_USWC].ulTotal, 0u);
  ProcessScope in(pid);
  const ULONG target = Make(0x110, 3);
  ASSERT_NE(target, 0u);
  const std::size_t blocks = miniport.live_video_blocks();
  const std::size_t views = miniport.user_views().size();
  CMM_SURFACE_DESC d{};
  const ULONG h = Surface(target, &d, 0x017, 2048, 1024);  // location 7: the GART USWC pool, 8 MB
  ASSERT_NE(h, 0u);
  const CMM_SURFACE* s = CMM_LookupSurface(slot->pSurfaces, h);
  ASSERT_EQ(s->pSegment->ulKind, CMM_POOL_GART_USWC);
  ASSERT_NE(s->pSegment, slot->pPools->aPools[CMM_POOL_GART_USWC].pFirst) << "a segment of its own";
  EXPECT_NE(d.pvCpuAddress, nullptr);
  EXPECT_EQ(miniport.user_views().size(), views + 1) << "the process's view of the segment";
  const std::size_t grown = miniport.live_video_blocks();
  EXPECT_EQ(grown, blocks + 1);
  CMM_CLIENT_OBJECT* owner = CMM_FindOwnerClient(FALSE, client, pid, slot);
  ASSERT_NE(owner, nullptr);
  miniport.clear_requests();
  CMM_SURFACE_REQUEST r{CMM_SURFACE_REQUEST_SIZE, 4, target, h, 0, 0, 0, {}};
  ASSERT_EQ(CMM_FreeSurface(client, &r), CMM_OK);
  EXPECT_EQ(CMM_FindOwnerClient(FALSE, client, pid, slot), owner) << "the owner stays with its process";
  EXPECT_EQ(miniport.user_views().size(), views) << "the view was undone";
  EXPECT_EQ(miniport.requests(IOCTL_MP_FREE_VIDEO_MEMORY).size(), 1u);
  EXPECT_EQ(miniport.live_video_blocks(), grown - 1) << "the segment went back";
  EXPECT_EQ(miniport.stray_unmaps, 0u);
  // A new surface there grows the pool again and maps it again.
  CMM_SURFACE_DESC again{};
  ASSERT_NE(Surface(target, &again, 0x017, 2048, 1024), 0u);
  EXPECT_NE(again.pvCpuAddress, nullptr);
  EXPECT_EQ(miniport.user_views().size(), views + 1);
  EXPECT_EQ(Free(target), CMM_OK);
}

// A surface whose memory goes while a process maps it leaves a stale view; a frame-buffer view's range is
// pointed at the dummy page (unless that is disabled). The next map replaces the stale view by a view of
// the surface's new memory that keeps the count: evicted to a system pool, and restored.
TEST_F(Processes, AMovedSurfaceLeavesAStaleViewThatTheNextMapReplaces) {
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "dummy page disabled" : "dummy page");
    if (disabled) slot->pQueue->QS_DISABLE_FLAGS |= QS_DISABLE_MAP_FB_TO_DUMMY_PAGE;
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
        back.ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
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

// A process client's surface evicted by the head (service 32) and restored (service 19) with the request
// flag that asks for no CPU view: the stale view's range goes from the process all the same, and the maps
// it counted wait in its record, so the next map makes a view that keeps them and the unmaps end it. A
// view that counted no map goes whole.
TEST_F(Processes, ARestoreWithoutACpuViewDropsTheStaleViewAndKeepsItsMaps) {
  const auto evict = reinterpret_cast<PFN_CMM_EVICT_HEAD_SURFACES>(CMMQS_GetProcAddress(CMMQS_ID_CMM_EVICT_HEAD_SURFACES));
  const auto restore = reinterpret_cast<PFN_CMM_SURFACE_SERVICE>(CMMQS_GetProcAddress(CMMQS_ID_CMM_RESTORE_SURFACE));
  for (const ULONG maps : {0u, 1u, 2u}) {
    SCOPED_TRACE(testing::Message() << maps << " maps");
    ProcessScope in(pid);
    const ULONG target = Make(kProcessClient, 5);
    ASSERT_NE(target, 0u);
    CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(client, target);
    const std::size_t before = miniport.user_views().size();
    CMM_SURFACE_DESC d{};
    const ULONG h = Surface(target, &d, 0x021);
    ASSERT_NE(h, 0u);
    ASSERT_NE(d.pvCpuAddress, nullptr) << "made in its process, with its view";
    for (ULONG i = 0; i < maps; ++i) {
      PVOID p = nullptr;
      ASSERT_EQ(MapSurface(target, h, &p), CMM_OK);
      EXPECT_EQ(p, d.pvCpuAddress);
    }
    const PVOID user = CMM_FindSurfaceView(h, o)->pvUser;
    auto mapped = [&](PVOID at) {
      for (const auto& u : miniport.user_views())
        if (u.user == at) return true;
      return false;
    };
    ASSERT_TRUE(evict(slot, client));
    CMM_SURFACE* s = CMM_LookupSurface(slot->pSurfaces, h);
    ASSERT_TRUE(s->flFlags & CMM_SURF_EVICTED);
    ASSERT_TRUE(mapped(user)) << "stale, on the dummy page";
    CMM_SURFACE_REQUEST r{CMM_SURFACE_REQUEST_SIZE, CMM_REQ_NO_CPU_VIEW, target, h, 0, 0, 0, {}};
    CMM_SURFACE_DESC back{};
    back.ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
    ASSERT_EQ(restore(client, &r, &back), CMM_OK);
    ASSERT_EQ(s->pSegment->ulKind, CMM_POOL_FB);
    EXPECT_EQ(back.pvCpuAddress, nullptr);
    EXPECT_FALSE(mapped(user)) << "the stale view's range went";
    EXPECT_EQ(miniport.user_views().size(), before);
    CMM_SURFACE_VIEW* kept = CMM_FindSurfaceView(h, o);
    if (!maps) {
      EXPECT_EQ(kept, nullptr);
    } else {
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->ulUses, maps);
    }
    // The next map makes a view of the restored memory that keeps the count; the unmaps end it.
    PVOID p = nullptr;
    ASSERT_EQ(MapSurface(target, h, &p), CMM_OK);
    ASSERT_NE(p, nullptr);
    CMM_SURFACE_VIEW* fresh = CMM_FindSurfaceView(h, o);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->flFlags & CMM_VIEW_STALE);
    EXPECT_EQ(fresh->ulUses, maps + 1);
    EXPECT_EQ(miniport.user_views().size(), before + 1);
    for (ULONG i = 0; i <= maps; ++i) EXPECT_EQ(UnmapSurface(target, h), CMM_OK);
    EXPECT_EQ(CMM_FindSurfaceView(h, o), nullptr);
    EXPECT_EQ(miniport.user_views().size(), before);
    EXPECT_EQ(Free(target), CMM_OK);
  }
  EXPECT_EQ(miniport.stray_unmaps, 0u);
}

// A surface's CPU address (descriptor +12) is its owner's, by the kind of the target it is made for: a
// kind-1 client's surfaces go to the calling process's owner object of their pool group (frame buffer or
// the others) and are reached through its views of the pool; a kind-2 object reaches the block through
// its own view in its own process; a process client through its view of the surface (none when the
// request asks for none); a usage-7 target gets none. A lock by the target answers the address in the
// calling process: the same there, none from another process.
TEST_F(Processes, ASurfacesCpuAddressIsItsOwnersByTheTargetsKind) {
  const ULONG fbBase = slot->pPools->aPools[CMM_POOL_FB].ulCardAddress;
  const ULONG agpBase = slot->pPools->aPools[CMM_POOL_AGP].ulCardAddress;
  // Where the miniport mapped a pool offset into the process by a request: the user address in the
  // narrowest view that holds it (a surface's own window before the views of whole pools).
  auto mapped = [&](ULONG code, ULONG offset) -> PVOID {
    PVOID user = nullptr;
    ULONG size = 0;
    for (const auto& v : miniport.user_views())
      if (v.code == code && v.process == pid && offset >= v.offset && offset - v.offset < v.size &&
          (!user || v.size < size)) {
        user = static_cast<PUCHAR>(v.user) + (offset - v.offset);
        size = v.size;
      }
    return user;
  };
  auto lock = [&](ULONG hTarget, ULONG h) {
    CMM_SURFACE_REQUEST r{CMM_SURFACE_REQUEST_SIZE, 0, hTarget, h, 0, 0, 0, {}};
    CMM_SURFACE_DESC d{};
    d.pvCpuAddress = reinterpret_cast<PVOID>(1);
    d.ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
    EXPECT_EQ(CMM_LockSurface(client, &r, &d), CMM_OK);
    return d.pvCpuAddress;
  };
  ULONG kernelClient = 0, object = 0, processClient = 0, usage7 = 0;
  {
    ProcessScope in(pid);
    kernelClient = Make(0x110, 3);
    object = Make(kProcessObject, 6);
    processClient = Make(kProcessClient, 5);
    usage7 = Make(kProcessObject, 7);
  }
  ASSERT_TRUE(kernelClient && object && processClient && usage7);
  CMM_SURFACE_DESC fb1{}, agp1{}, fb2{}, fb4{}, none4{}, fb7{}, outside{};
  {
    ProcessScope in(pid);
    ASSERT_NE(Surface(kernelClient, &fb1), 0u);
    ASSERT_NE(Surface(kernelClient, &agp1, 0x012), 0u);  // AGP
    ASSERT_NE(Surface(object, &fb2), 0u);
    ASSERT_NE(Surface(processClient, &fb4), 0u);
    ASSERT_NE(Surface(processClient, &none4, 0x800011), 0u);  // no CPU view
    ASSERT_NE(Surface(usage7, &fb7), 0u);
  }
  ASSERT_NE(Surface(object, &outside), 0u);

  // The kind-1 client's surfaces belong to the process's owners of their pool groups.
  CMM_CLIENT_OBJECT* fbOwner = CMM_FindOwnerClient(TRUE, client, pid, slot);
  CMM_CLIENT_OBJECT* poolOwner = CMM_FindOwnerClient(FALSE, client, pid, slot);
  ASSERT_NE(fbOwner, nullptr);
  ASSERT_NE(poolOwner, nullptr);
  EXPECT_EQ(CMM_LookupSurface(slot->pSurfaces, fb1.hSurface)->pOwner, fbOwner);
  EXPECT_EQ(CMM_LookupSurface(slot->pSurfaces, agp1.hSurface)->pOwner, poolOwner);
  EXPECT_EQ(CMM_LookupSurface(slot->pSurfaces, fb2.hSurface)->pOwner, CMM_LookupClientObject(client, object));

  // Whether an address is a pool offset's place in one of the process's mappings by that request (one
  // object's view of a segment and another's whole-frame-buffer view may both hold it).
  auto mappedAt = [&](PVOID address, ULONG code, ULONG offset) {
    for (const auto& v : miniport.user_views())
      if (v.code == code && v.process == pid && offset >= v.offset && offset - v.offset < v.size &&
          static_cast<PUCHAR>(v.user) + (offset - v.offset) == address)
        return true;
    return false;
  };
  struct Expect {
    const char* what;
    const CMM_SURFACE_DESC& d;
    ULONG code;  // the mapping request; 0: no address
    ULONG offset;
  };
  const Expect expected[] = {
      {"kind 1, frame buffer", fb1, IOCTL_VIDEO_SHARE_VIDEO_MEMORY, fb1.ulPoolOffset - fbBase},
      {"kind 1, AGP", agp1, IOCTL_MP_AGP_MAP_TO_PROCESS, agp1.ulPoolOffset - agpBase},
      {"kind 2", fb2, IOCTL_VIDEO_SHARE_VIDEO_MEMORY, fb2.ulPoolOffset - fbBase},
      {"process client", fb4, IOCTL_VIDEO_SHARE_VIDEO_MEMORY, fb4.ulPoolOffset - fbBase},
      {"process client, no view", none4, 0, 0},
      {"usage 7", fb7, 0, 0},
      {"kind 2 from another process", outside, 0, 0}};
  for (const Expect& e : expected) {
    if (e.code)
      EXPECT_TRUE(mappedAt(e.d.pvCpuAddress, e.code, e.offset)) << e.what << ": mapped in the process";
    else
      EXPECT_EQ(e.d.pvCpuAddress, nullptr) << e.what;
  }
  EXPECT_EQ(CMM_FindSurfaceView(none4.hSurface, CMM_LookupClientObject(client, processClient)), nullptr);

  // Locks in the process answer the same addresses; from another process there is none.
  {
    ProcessScope in(pid);
    EXPECT_EQ(lock(kernelClient, fb1.hSurface), fb1.pvCpuAddress);
    EXPECT_EQ(lock(kernelClient, agp1.hSurface), agp1.pvCpuAddress);
    EXPECT_EQ(lock(object, fb2.hSurface), fb2.pvCpuAddress);
    EXPECT_EQ(lock(processClient, fb4.hSurface), fb4.pvCpuAddress);
    EXPECT_EQ(lock(processClient, fb1.hSurface), nullptr) << "a surface the process client does not own";
  }
  EXPECT_EQ(lock(kernelClient, fb1.hSurface), nullptr);
  EXPECT_EQ(lock(object, fb2.hSurface), nullptr);

  // A head's eviction moves movable surfaces out; their restore in the process brings the address along:
  // the process client's view is made again over the new place, the kind-1 client's address is its
  // owner's view of the new block.
  CMM_SURFACE_DESC moved4{}, moved1{};
  {
    ProcessScope in(pid);
    ASSERT_NE(Surface(processClient, &moved4, 0x021), 0u);
    ASSERT_NE(Surface(kernelClient, &moved1, 0x021), 0u);
  }
  ASSERT_TRUE(CMM_EvictHeadSurfaces(slot, client));
  for (const auto& [hTarget, h] : {std::pair{processClient, moved4.hSurface}, std::pair{kernelClient, moved1.hSurface}}) {
    CMM_SURFACE* rec = CMM_LookupSurface(slot->pSurfaces, h);
    ASSERT_TRUE(rec->flFlags & CMM_SURF_EVICTED);
    EXPECT_EQ(rec->pvCpu, nullptr) << "the address went with the memory";
    CMM_SURFACE_REQUEST r{CMM_SURFACE_REQUEST_SIZE, 0, hTarget, h, 0, 0, 0, {}};
    CMM_SURFACE_DESC back{};
    {
      ProcessScope in(pid);
      back.ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
      ASSERT_EQ(CMM_RestoreSurface(client, &r, &back), CMM_OK);
    }
    EXPECT_NE(back.pvCpuAddress, nullptr);
    EXPECT_EQ(back.pvCpuAddress, mapped(IOCTL_VIDEO_SHARE_VIDEO_MEMORY, back.ulPoolOffset - fbBase));
    EXPECT_EQ(rec->pvCpu, back.pvCpuAddress);
  }
}

// The owner a kind-1 client's surfaces get in a process stays while the process's driver object will
// take it away at the process end; a client that asks for no driver object gets an owner that goes with
// its last surface.
TEST_F(Processes, AKindOneClientsOwnerGoesWithItsLastSurfaceWithoutADriverObject) {
  for (const bool noDriverObject : {false, true}) {
    SCOPED_TRACE(noDriverObject ? "no driver object" : "driver object");
    const std::uint32_t p = rig.kernel().processes().create(noDriverObject ? "B.EXE" : "A.EXE", 0);
    ProcessScope in(p);
    const ULONG target = Make(noDriverObject ? 0x1110 : 0x110, 3);
    ASSERT_NE(target, 0u);
    CMM_SURFACE_DESC a{}, b{};
    ASSERT_NE(Surface(target, &a), 0u);
    ASSERT_NE(Surface(target, &b), 0u);
    CMM_CLIENT_OBJECT* owner = CMM_FindOwnerClient(TRUE, client, p, slot);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->pProcess->hDriverObject != nullptr, !noDriverObject);
    CMM_SURFACE_REQUEST r{CMM_SURFACE_REQUEST_SIZE, 4, target, a.hSurface, 0, 0, 0, {}};
    ASSERT_EQ(CMM_FreeSurface(client, &r), CMM_OK);
    EXPECT_EQ(CMM_FindOwnerClient(TRUE, client, p, slot), owner) << "a surface is left";
    r.hSurface = b.hSurface;
    ASSERT_EQ(CMM_FreeSurface(client, &r), CMM_OK);
    EXPECT_EQ(CMM_FindOwnerClient(TRUE, client, p, slot) == nullptr, noDriverObject);
    EXPECT_EQ(Free(target), CMM_OK);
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
  CMM_SEGMENT_VIEW sv{};
  ASSERT_TRUE(CMM_LookupSegmentView(&sv, RecordOf(owner), s->pSegment,
                                    CMM_LookupClientObject(client, owner)->ulLocation));
  EXPECT_EQ(p, static_cast<PUCHAR>(sv.pvUser) + (s->pucKernel - sv.pucKernelBase));

  // A released surface: 205 to both.
  s->flFlags |= CMM_SURF_RELEASED;
  a.pvUser = reinterpret_cast<PVOID>(0x99);
  EXPECT_EQ(CMM_MapSurfaceToProcess(client, &r, &a), CMM_ERR_SURFACE_RELEASED);
  EXPECT_EQ(a.pvUser, reinterpret_cast<PVOID>(0x99));
  EXPECT_EQ(CMM_UnmapSurfaceFromProcess(client, &r), CMM_ERR_SURFACE_RELEASED);
  s->flFlags &= ~CMM_SURF_RELEASED;
}

// Service 42 maps the whole frame buffer into the calling process through an object of its own, which
// service 43 finds again by the address and destroys, undoing the views; a process that renders directly
// gets nothing. With a surface handle, or an address inside a surface, it answers the surface's address
// in the process (moved by the address's distance into the surface); anything else answers null and
// leaves no object behind.
TEST_F(Processes, TheDisplayDriverMapsTheFrameBufferAndSurfacesIntoAProcess) {
  const HANDLE self = reinterpret_cast<HANDLE>(~ULONG_PTR{0});
  QS_ENGINE_START_RECORD& start = slot->pQueue->EngineStart;
  start.ulFlags = 0;
  start.ulCapabilitiesEx = 0;
  auto objects = [&] {
    ULONG n = 0;
    for (CMM_CLIENT_OBJECT* o = slot->pObjectFirst; o; o = o->pNext) ++n;
    return n;
  };
  PVOID fb = nullptr;
  {
    ProcessScope in(pid);
    fb = CMM_MapVideoMemory(client, 0, nullptr, 0, self, 0);
  }
  ASSERT_NE(fb, nullptr);
  const auto views = miniport.user_views();
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(views.front().code, IOCTL_VIDEO_SHARE_VIDEO_MEMORY);
  bool found = false;
  for (const auto& v : views) found |= v.user == fb;
  EXPECT_TRUE(found) << "the address of a frame-buffer view";
  EXPECT_EQ(CMM_UnmapVideoMemory(client, slot, fb, self), 0u) << "the caller is another process";
  {
    ProcessScope in(pid);
    EXPECT_EQ(CMM_UnmapVideoMemory(client, slot, reinterpret_cast<PUCHAR>(fb) + 4096, self), 0u) << "not a view";
    EXPECT_EQ(CMM_UnmapVideoMemory(client, slot, fb, self), 1u);
    EXPECT_EQ(CMM_UnmapVideoMemory(client, slot, fb, self), 0u) << "gone";
    start.ulFlags = QS_ENGINE_START_DIRECT_RENDERING;
    EXPECT_EQ(CMM_UnmapVideoMemory(client, slot, fb, self), 1u) << "direct rendering answers 1";
    EXPECT_EQ(CMM_UnmapVideoMemory(nullptr, slot, fb, self), 0u);
  }
  EXPECT_TRUE(miniport.user_views().empty());
  EXPECT_EQ(miniport.stray_unmaps, 0u);

  // A process with a direct-rendering client gets no second frame-buffer mapping.
  ULONG target = 0;
  {
    ProcessScope in(pid);
    target = Make(kProcessClient, 5);
    ASSERT_NE(target, 0u);
    start.ulCapabilitiesEx = 1;
    const ULONG before = objects();
    EXPECT_EQ(CMM_MapVideoMemory(client, 0, nullptr, 0, self, 0), nullptr);
    EXPECT_EQ(objects(), before);
    start.ulFlags = start.ulCapabilitiesEx = 0;
  }

  // Surfaces: by handle, and by an address inside one.
  CMM_SURFACE_DESC d{};
  const ULONG h = Surface(target, &d);
  ASSERT_NE(h, 0u);
  CMM_SURFACE* s = CMM_LookupSurface(slot->pSurfaces, h);
  {
    ProcessScope in(pid);
    PVOID byHandle = CMM_MapVideoMemory(client, 0, nullptr, h, self, 0);
    ASSERT_NE(byHandle, nullptr);
    PVOID byAddress = CMM_MapVideoMemory(client, 0, s->pucKernel + 0x100, 0, self, 0);
    EXPECT_EQ(byAddress, static_cast<PUCHAR>(byHandle) + 0x100);
    const ULONG before = objects();
    EXPECT_EQ(CMM_MapVideoMemory(client, 0, reinterpret_cast<PVOID>(0x10), 0, self, 0), nullptr) << "no surface";
    s->flFlags |= CMM_SURF_RELEASED;
    EXPECT_EQ(CMM_MapVideoMemory(client, 0, nullptr, h, self, 0), nullptr) << "released";
    s->flFlags &= ~CMM_SURF_RELEASED;
    EXPECT_EQ(objects(), before) << "a refused map leaves no object";
  }
  // Nothing is mapped into a process other than the calling one (the double resolves handle 0x10000 + id).
  const HANDLE game = reinterpret_cast<HANDLE>(ULONG_PTR{0x10000} + pid);
  EXPECT_EQ(CMM_MapVideoMemory(client, 0, nullptr, h, game, 0), nullptr);
  EXPECT_EQ(CMM_MapVideoMemory(client, 0, nullptr, 0, game, 0), nullptr);
}

// User memory locked through the user-buffer aperture: a range of one page more than the buffer is taken
// from the lowest free address and handed to the miniport, the lock becomes a mapping of the target with
// an identifier, and unlocking it gives the pages back for the next lock. A lock the miniport makes only
// in part answers 115 with the bytes locked; the target's destruction releases what is left.
TEST_F(Processes, UserBuffersAreLockedThroughTheApertureRanges) {
  // The cache options of a GART lock need pools of their kind.
  slot->pPools->flEnable |= 0x200 | 0x400;
  ULONG target = 0;
  {
    ProcessScope in(pid);
    target = Make(kProcessObject, 6);
  }
  ASSERT_NE(target, 0u);
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(client, target);
  CMM_MAP_ANSWER a{};
  ASSERT_EQ(Lock(target, 0x2, 0x50000000, 1, &a), CMM_OK);
  MP_LOCK_GART_REQUEST sent = LastLock();
  EXPECT_EQ(sent.pvUserAddress, reinterpret_cast<PVOID>(0x50000000));
  EXPECT_EQ(sent.ulLength, 1u);
  EXPECT_EQ(sent.ulFlags, 0x32u) << "both cache options when none is given";
  EXPECT_EQ(sent.ulEntryIndex, 0u);
  EXPECT_EQ(sent.ulChipAddress, kAperture);
  EXPECT_EQ(a.ulAddress, kAperture);
  EXPECT_EQ(a.ulMapped, 1u);
  EXPECT_EQ(a.ulForm, 8u);
  const ULONG first = a.ulId;
  ASSERT_NE(first, 0u);
  // One byte took two pages: the next range starts two pages on.
  ASSERT_EQ(Lock(target, 0xA, 0x50100000, 8192, &a), CMM_OK) << "bits 1 and 3 are served as bit 1";
  sent = LastLock();
  EXPECT_EQ(sent.ulFlags, 0x32u);
  EXPECT_EQ(sent.ulEntryIndex, 2u);
  EXPECT_EQ(sent.ulChipAddress, kAperture + 2 * 4096);
  const ULONG second = a.ulId;
  EXPECT_NE(second, first);
  EXPECT_EQ(miniport.live_gart_locks(), 2u);

  // Unlocked, the first range is taken again by the next lock.
  EXPECT_EQ(Unlock(target, 0x4, first), CMM_OK);
  EXPECT_EQ(miniport.live_gart_locks(), 1u);
  EXPECT_EQ(Unlock(target, 0x4, first), 112u) << "gone";
  miniport.gart_lock_limit = 4096;
  EXPECT_EQ(Lock(target, 0x2, 0x50200000, 4096, &a), CMM_OK);
  EXPECT_EQ(LastLock().ulChipAddress, kAperture);
  // In part: 115 and the bytes locked, the mapping recorded all the same.
  EXPECT_EQ(Lock(target, 0x2, 0x50300000, 3 * 4096, &a), 115u);
  EXPECT_EQ(a.ulMapped, 4096u);
  EXPECT_NE(CMM_FindLockedRange(o, a.ulId), nullptr);
  // An update arms the deferred unlock at a stamp of the chosen kind.
  EXPECT_EQ(Unlock(target, 0x2, a.ulId, 0x1234, 5), CMM_OK);
  const CMM_RANGE_RECORD* x = CMM_FindLockedRange(o, a.ulId);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->flFlags & (CMM_RANGE_UNLOCK_AT_A | CMM_RANGE_UNLOCK_AT_B), CMM_RANGE_UNLOCK_AT_B);
  EXPECT_EQ(x->Stamp.ulLow, 0x1234u);
  EXPECT_EQ(x->Stamp.lHigh, 5);
  EXPECT_EQ(Unlock(target, 0x2, 999), 112u);
  EXPECT_EQ(Unlock(target, 0x0, a.ulId), CMM_ERR_BAD_REQUEST);

  // The object goes: every lock is released and the aperture is whole again.
  {
    ProcessScope in(pid);
    EXPECT_EQ(Free(target), CMM_OK);
  }
  EXPECT_EQ(miniport.live_gart_locks(), 0u);
  const CMM_GART_RANGES& cache = slot->pSurfaces->GartRanges;
  ASSERT_NE(cache.pFree, nullptr);
  EXPECT_EQ(cache.pFree->pNext, nullptr);
  EXPECT_EQ(cache.pFree->ulPages, 64u);
  EXPECT_EQ(cache.pUsed, nullptr);
}

// The PCI-GART table rebuilt (after a hang recovery), the remap enters the pools' segments again (this
// fixture's pools have none in the GART); the ranges of the aperture that hold locked user memory are
// not sent: a program's address is no kernel range (the miniport enters the lists it holds locked itself).
TEST_F(Processes, TheRemapHandsOnNoProgramsAddress) {
  slot->pPools->flEnable |= 0x200 | 0x400;
  ULONG target = 0;
  {
    ProcessScope in(pid);
    target = Make(kProcessObject, 6);
  }
  ASSERT_NE(target, 0u);
  CMM_MAP_ANSWER a{};
  ASSERT_EQ(Lock(target, 0x2, 0x50000000, 1, &a), CMM_OK);
  ASSERT_EQ(Lock(target, 0x2, 0x50100000, 8192, &a), CMM_OK);
  miniport.clear_requests();
  CMM_RemapGartPools(slot->pPools);
  for (const auto& r : miniport.requests(IOCTL_MP_PCIGART_MAP)) {
    MP_PCIGART_MAP_REQUEST in{};
    ASSERT_EQ(r.input.size(), sizeof in);
    std::memcpy(&in, r.input.data(), sizeof in);
    EXPECT_LT(in.ulChipAddress, kAperture) << "a locked range was sent";
    EXPECT_NE(in.pvKernelAddress, reinterpret_cast<PVOID>(0x50000000));
    EXPECT_NE(in.pvKernelAddress, reinterpret_cast<PVOID>(0x50100000));
  }
  EXPECT_TRUE(miniport.requests(IOCTL_MP_PCIGART_MAP).empty());
  {
    ProcessScope in(pid);
    EXPECT_EQ(Free(target), CMM_OK);
  }
}

// Without the stamps' write-back the retired stamps come from the scratch registers. A lock armed to go at
// a stamp the engine has not reached stays while the engine runs; once a hang recovery has forced every
// stamp retired, the owner's next look-up unlocks it, and the forced stamps stay as they are: the
// look-up's refresh does not bring back the registers of the stopped engine.
class ProcessesWithoutStampWriteBack : public Processes {
 protected:
  ProcessesWithoutStampWriteBack() : Processes({{u"DisableTimeStampWriteBack", 1}}) {}
};

TEST_F(ProcessesWithoutStampWriteBack, ALockArmedAtAStampGoesAtTheFirstLookUpAfterARecovery) {
  slot->pPools->flEnable |= 0x200 | 0x400;
  QS_STATE* q = slot->pQueue;
  ASSERT_NE(q->QS_DISABLE_FLAGS & QS_DISABLE_TIMESTAMP_WRITE_BACK, 0u);
  ASSERT_NE(q->Flags.load() & QS_FLAG_RUNNING, 0u);
  ULONG target = 0;
  {
    ProcessScope in(pid);
    target = Make(kProcessObject, 6);
  }
  ASSERT_NE(target, 0u);
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(client, target);
  CMM_MAP_ANSWER a{}, b{};
  ASSERT_EQ(Lock(target, 0x2, 0x50000000, 4096, &a), CMM_OK);
  const LONGLONG ahead = QS_CurrentStamp(q) + 100;
  ASSERT_EQ(Unlock(target, 0x1, a.ulId, ULONG(ahead), ULONG(ULONGLONG(ahead) >> 32)), CMM_OK);
  {
    ProcessScope in(pid);
    ASSERT_EQ(Lock(target, 0x2, 0x50100000, 4096, &b), CMM_OK);
  }
  EXPECT_EQ(miniport.live_gart_locks(), 2u) << "the engine has not passed the stamp";
  EXPECT_NE(CMM_FindLockedRange(o, a.ulId), nullptr);
  QS_StopAndRecover(q);
  {
    ProcessScope in(pid);
    ASSERT_EQ(Lock(target, 0x2, 0x50200000, 4096, &b), CMM_OK);
  }
  EXPECT_EQ(CMM_FindLockedRange(o, a.ulId), nullptr) << "unlocked at the look-up";
  EXPECT_EQ(miniport.live_gart_locks(), 2u) << "the armed lock went, the new one came";
  EXPECT_EQ(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A), QS_STAMP_ALL_RETIRED);
  EXPECT_EQ(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_B), QS_STAMP_ALL_RETIRED);
}

// The lock's flags against what the manager keeps: refused requests send nothing; the entry checks
// write nothing.
TEST_F(Processes, UserBufferLocksAreRefusedWithoutTheirCapability) {
  ULONG target = 0;
  {
    ProcessScope in(pid);
    target = Make(kProcessObject, 6);
  }
  ASSERT_NE(target, 0u);
  CMM_SURFACE_MANAGER* m = slot->pSurfaces;
  struct Case {
    const char* what;
    ULONG flags, enable, transfer;
    ULONG code;
  };
  for (const Case& c : {Case{"bit 3 alone", 0x8, 0x600, 1, 116}, Case{"no cache pools", 0x2, 0, 1, 116},
                        Case{"uswc pool only, both options", 0x2, 0x200, 1, 116},
                        Case{"uswc pool, its option", 0x12, 0x200, 1, CMM_OK},
                        Case{"no aperture", 0x2, 0x600, 0, 116}, Case{"no lock kind", 0x40, 0x600, 1, 102},
                        Case{"unmap bit", 0x6, 0x600, 1, 106}, Case{"AGP", 0x1, 0, 0, CMM_OK}}) {
    slot->pPools->flEnable = (slot->pPools->flEnable & ~0x61Fu) | c.enable;
    m->PoolValues.ulTransferPool = c.transfer;
    miniport.clear_requests();
    CMM_MAP_ANSWER a{};
    EXPECT_EQ(Lock(target, c.flags, 0x50000000, 4096, &a), c.code) << c.what;
    EXPECT_EQ(miniport.requests(IOCTL_MP_LOCK_GART_MEMORY).size(), c.code == CMM_OK ? 1u : 0u) << c.what;
    if (c.code != CMM_OK) {
      EXPECT_EQ(a.ulId, 0u) << c.what << ": the worker clears its outputs first";
    } else if (c.flags & 1) {
      EXPECT_EQ(LastLock().ulChipAddress, 0u) << "AGP locks take no aperture range";
      EXPECT_EQ(a.ulForm, 1u);
    }
  }
  m->PoolValues.ulTransferPool = 1;
  CMM_MAP_ANSWER a{};
  EXPECT_EQ(Lock(target, 0x1, 0x50000000, 4096, &a, 77), CMM_ERR_BAD_INPUT) << "no mapping 77 to lock again";
  CMM_MAP_REQUEST shortRequest{CMM_MAP_REQUEST_SIZE - 1, 1, target, 0x50000000, 0, 4096};
  a.ulId = 0x55;
  EXPECT_EQ(CMM_MapMemory(client, &shortRequest, &a), CMM_ERR_BAD_INPUT);
  EXPECT_EQ(a.ulId, 0x55u);
  EXPECT_EQ(CMM_UnmapMemory(client, &shortRequest), CMM_ERR_BAD_INPUT);
  CMM_MAP_REQUEST r{CMM_MAP_REQUEST_SIZE, 1, target, 0x50000000, 0, 4096};
  EXPECT_EQ(CMM_MapMemory(client, &r, nullptr), CMM_ERR_BAD_OUTPUT);
  EXPECT_EQ(CMM_MapMemory(nullptr, &r, &a), CMM_ERR_NULL_CLIENT);
  r.hClient = 0;
  EXPECT_EQ(CMM_MapMemory(client, &r, &a), CMM_ERR_INVALID_HANDLE);
  EXPECT_EQ(CMM_UnmapMemory(client, &r), CMM_ERR_INVALID_HANDLE);
}

// A record's view of a segment for an object of a location code. The AGP pool is mapped as a whole, so
// its first view serves every AGP segment, described at the segment's offset in the pool; other kinds
// need a view of the segment itself, and a frame-buffer owner (location 8) reaches frame-buffer segments
// through the whole frame buffer's views only.
TEST(ProcessViews, ASegmentIsFoundThroughTheViewListOfItsKindAndLocation) {
  CMM_POOL agp{};
  agp.ulKind = CMM_POOL_AGP;
  agp.ulCardAddress = 0x80000000;
  CMM_POOL fbPool{};
  fbPool.ulKind = CMM_POOL_FB;
  UCHAR memory[0x3000] = {};
  CMM_SEGMENT agp1{}, agp2{}, fb1{}, fb2{};
  for (CMM_SEGMENT* s : {&agp1, &agp2}) {
    s->ulKind = CMM_POOL_AGP;
    s->pPool = &agp;
  }
  agp1.ulCardAddress = 0x80000000;
  agp1.pucKernelAddress = memory;
  agp1.ulSize = 0x1000;
  agp2.ulCardAddress = 0x80002000;
  agp2.pucKernelAddress = memory + 0x2000;
  agp2.ulSize = 0x800;
  for (CMM_SEGMENT* s : {&fb1, &fb2}) {
    s->ulKind = CMM_POOL_FB;
    s->pPool = &fbPool;
  }
  auto* user = reinterpret_cast<PUCHAR>(0x10000000);
  auto* mapping = reinterpret_cast<PVOID>(0x77);
  CMM_SEGMENT_VIEW agpView{nullptr, user, memory, mapping, &agp1, 0, 0x3000};
  CMM_SEGMENT_VIEW fbOwn{nullptr, user + 0x100000, nullptr, nullptr, &fb1, 0, 0x1000};
  CMM_SEGMENT_VIEW fbWhole{nullptr, user + 0x200000, nullptr, nullptr, &fb2, 0, 0x1000};
  CMM_PROCESS r{};
  r.apViews[CMM_POOL_AGP] = &agpView;
  r.apViews[CMM_POOL_FB] = &fbOwn;
  r.apViews[CMM_VIEWS_FRAME_BUFFER] = &fbWhole;

  struct Case {
    const char* name;
    const CMM_SEGMENT* segment;
    ULONG location;
    bool found;
    PVOID user;
  };
  const Case cases[] = {
      {"first AGP segment", &agp1, 3, true, user},
      {"second AGP segment, through the first view", &agp2, 3, true, user + 0x2000},
      {"frame-buffer segment with a view of its own", &fb1, 1, true, user + 0x100000},
      {"another object's whole-frame-buffer view does not stand in", &fb2, 1, false, nullptr},
      {"its own view is not a frame-buffer owner's", &fb1, 8, false, nullptr},
      {"the whole frame buffer's views are", &fb2, 8, true, user + 0x200000},
  };
  for (const Case& c : cases) {
    CMM_SEGMENT_VIEW v{};
    EXPECT_EQ(CMM_LookupSegmentView(&v, &r, c.segment, c.location) != FALSE, c.found) << c.name;
    EXPECT_EQ(CMM_LookupSegmentView(nullptr, &r, c.segment, c.location) != FALSE, c.found) << c.name;
    EXPECT_EQ(v.pvUser, c.user) << c.name;
    if (c.found) {
      EXPECT_EQ(v.pSegment, c.segment) << c.name;
    }
  }
  CMM_SEGMENT_VIEW v{};
  ASSERT_TRUE(CMM_LookupSegmentView(&v, &r, &agp2, 0));
  EXPECT_EQ(v.pucKernelBase, agp2.pucKernelAddress);
  EXPECT_EQ(v.ulOffset, 0x2000u);
  EXPECT_EQ(v.ulSize, agp2.ulSize);
  EXPECT_EQ(v.pvMapping, mapping);
  r.apViews[CMM_POOL_AGP] = nullptr;
  EXPECT_FALSE(CMM_LookupSegmentView(&v, &r, &agp1, 3)) << "no AGP view";
  EXPECT_FALSE(CMM_LookupSegmentView(&v, nullptr, &agp1, 3));
  EXPECT_FALSE(CMM_LookupSegmentView(&v, &r, nullptr, 3));
}

}  // namespace

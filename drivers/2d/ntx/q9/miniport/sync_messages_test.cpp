// The driver-wide lock record, client events with their mirroring to the partner head, the message
// ring, the object and wait requests, through the miniport's dispatcher.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "mp_sync.h"
#include "nt/actor.h"
#include "tests/mp_fixture.h"
#include "win/ob.h"

namespace {

using mp_test::MiniportTest;

// An engine event as the display driver registers it (from XP on): the record whose first field is the
// kernel event.
struct EngineEvent {
  EngineEvent() {
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    record.pKEvent = &event;
  }
  bool set() { return KeReadStateEvent(&event) != 0; }
  void clear() { KeClearEvent(&event); }
  KEVENT event;
  VIDEO_PORT_EVENT record{};
};

class SyncMessages : public MiniportTest {
 protected:
  void SetUp() override {
    a = Find(0);
    b = Find(1);
  }
  // The two heads of one chip.
  void Partners() {
    a->pPartner = b;
    b->pPartner = a;
    b->ulDisplayIndex = 1;
  }
  ULONG Register(PHW_DEVICE_EXTENSION ext, EngineEvent* e, ULONG id, ULONG operation = 1) {
    const MP_CLIENT_EVENT_REQUEST r{e ? &e->record : nullptr, id, operation};
    return Request(ext, IOCTL_MP_REGISTER_EVENT, &r, sizeof r, nullptr, 0);
  }
  ULONG SlotOf(PHW_DEVICE_EXTENSION ext, ULONG id) {
    for (ULONG i = 0; i < MP_CLIENT_EVENT_SLOTS; ++i)
      if (ext->aClientEvents[i].ulClientId == id) return i;
    return MP_CLIENT_EVENT_SLOTS;
  }
  // Fetches the oldest message with a capacity; the status, the code and the payload.
  ULONG Fetch(PHW_DEVICE_EXTENSION ext, ULONG capacity, ULONG* code = nullptr, std::vector<UCHAR>* payload = nullptr,
              ULONG* returned = nullptr) {
    MP_MESSAGE in{};
    in.ulReserved0 = 0xA5A5A5A5;
    in.ulCapacity = capacity;
    std::vector<UCHAR> out(MP_MESSAGE_HEADER_BYTES + capacity, 0xEE);
    const ULONG status = Request(ext, IOCTL_MP_GET_MESSAGE, &in, sizeof in, out.data(), ULONG(out.size()), returned);
    if (status == MP_OK) {
      ULONG first;
      std::memcpy(&first, out.data(), 4);
      EXPECT_EQ(first, 0xA5A5A5A5u) << "the caller's header comes back";
      if (code) std::memcpy(code, out.data() + 4, 4);
      if (payload) payload->assign(out.begin() + MP_MESSAGE_HEADER_BYTES, out.end());
    }
    return status;
  }
  BOOL Post(PHW_DEVICE_EXTENSION ext, ULONG display, ULONG code, ULONG length, UCHAR fill = 0x11) {
    std::vector<UCHAR> payload(length, fill);
    return bMPPostMessage(MPHandleOf(ext), display, code, length, payload.data());
  }
  PHW_DEVICE_EXTENSION a = nullptr, b = nullptr;
};

TEST_F(SyncMessages, EveryAdapterHandsOutTheOneRecordSetUpOnce) {
  vMPSetupSyncBlock();  // as driver entry does
  MP_SYNC_BLOCK_REPLY ra{}, rb{};
  ULONG n = 0;
  ASSERT_EQ(Request(a, IOCTL_MP_GET_SYNC_BLOCK, nullptr, 0, &ra, sizeof ra, &n), MP_OK);
  EXPECT_EQ(n, MP_SYNC_BLOCK_REPLY_SIZE);
  ASSERT_EQ(Request(b, IOCTL_MP_GET_SYNC_BLOCK, nullptr, 0, &rb, sizeof rb), MP_OK);
  ASSERT_EQ(ra.pSyncBlock, rb.pSyncBlock);
  MP_SYNC_BLOCK* s = ra.pSyncBlock;
  EXPECT_EQ(s->lLockCount, 0);
  EXPECT_EQ(s->ulOwner, MP_SYNC_NO_OWNER);
  EXPECT_EQ(s->ulThree, MP_SYNC_LAYOUT);
  EXPECT_EQ(s->ullActivity, 0u);
  EXPECT_NE(s->pvHandOffEvent, s->pvSleepEvent);
  // A user's state survives later requests: the record is not set up again by a request.
  s->ullActivity = 7;
  ASSERT_EQ(Request(a, IOCTL_MP_GET_SYNC_BLOCK, nullptr, 0, &ra, sizeof ra), MP_OK);
  EXPECT_EQ(s->ullActivity, 7u);
  s->ullActivity = 0;

  // Any input, or an output too short for the address: refused and logged.
  ULONG in = 0;
  EXPECT_EQ(Request(a, IOCTL_MP_GET_SYNC_BLOCK, &in, 4, &ra, sizeof ra), MP_REFUSED);
  EXPECT_EQ(Request(a, IOCTL_MP_GET_SYNC_BLOCK, nullptr, 0, &ra, 3), MP_REFUSED);
  const auto log = port.error_log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back().error_code, MP_EVENT_BUILD_MISMATCH);
  EXPECT_EQ(log.back().unique_id, MP_ID_SYNC_BLOCK_REQUEST);
}

// The users' protocol on the record: a recursive lock handed from thread to thread with the record's
// own set and wait routines.
thread_local int t_identity;
void Acquire(MP_SYNC_BLOCK* s) {
  const auto self = reinterpret_cast<ULONG_PTR>(&t_identity);
  const LONG count = std::atomic_ref<LONG>(s->lLockCount).fetch_add(1) + 1;
  if (count > 1 && std::atomic_ref<ULONG_PTR>(s->ulOwner).load() == self) {
    s->lRecursion++;
    return;
  }
  if (count > 1) s->pfnWait(s->pvHandOffEvent, nullptr);
  std::atomic_ref<ULONG_PTR>(s->ulOwner).store(self);
  s->lRecursion = 1;
}
void Release(MP_SYNC_BLOCK* s) {
  if (--s->lRecursion > 0) {
    std::atomic_ref<LONG>(s->lLockCount).fetch_sub(1);
    return;
  }
  std::atomic_ref<ULONG_PTR>(s->ulOwner).store(MP_SYNC_NO_OWNER);
  if (std::atomic_ref<LONG>(s->lLockCount).fetch_sub(1) != 1) s->pfnSet(s->pvHandOffEvent);
}

TEST_F(SyncMessages, RecordRoutinesHandTheLockOverAndSleepOnTheirTimeOut) {
  vMPSetupSyncBlock();
  MP_SYNC_BLOCK* s = pMPSyncBlock();
  for (int i = 0; i < 3; ++i) Acquire(s);
  EXPECT_EQ(s->lRecursion, 3);
  for (int i = 0; i < 3; ++i) Release(s);
  EXPECT_EQ(s->lLockCount, 0);
  EXPECT_EQ(s->ulOwner, MP_SYNC_NO_OWNER);

  // A second thread waits for the holder and gets the lock when it is released.
  Acquire(s);
  std::atomic<int> got{0};
  sim::nt::ActorThread other(
      [&] {
        Acquire(s);
        got = 1;
        Release(s);
      },
      "waiter");
  LARGE_INTEGER step{};
  step.QuadPart = -1'000'000;  // 100 ms on the sleep event nobody sets
  const ULONGLONG before = KeQueryInterruptTime();
  EXPECT_FALSE(s->pfnWait(s->pvSleepEvent, &step));
  EXPECT_GE(KeQueryInterruptTime() - before, 1'000'000u);
  EXPECT_EQ(got.load(), 0);
  Release(s);
  other.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(s->lLockCount, 0);
  EXPECT_EQ(s->ulOwner, MP_SYNC_NO_OWNER);
}

TEST_F(SyncMessages, ClientEventRulesAndMirroring) {
  Partners();
  EngineEvent e5, e32, e128, again;
  // Bad input.
  EXPECT_EQ(Register(a, &e5, 0), MP_BAD_PARAMETER);
  EXPECT_EQ(Register(a, nullptr, 5), MP_BAD_PARAMETER);
  const MP_CLIENT_EVENT_REQUEST shortReq{&e5.record, 5, 1};
  EXPECT_EQ(Request(a, IOCTL_MP_REGISTER_EVENT, &shortReq, sizeof shortReq - 1, nullptr, 0), MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(Register(a, nullptr, 9, 0), MP_BAD_PARAMETER) << "unregistering an id without a slot";

  // Id 128 is set at once and stays on its own head; ids other than 32 and 128 go to the partner too.
  ASSERT_EQ(Register(a, &e128, MP_CLIENT_REGISTERED), MP_OK);
  EXPECT_TRUE(e128.set());
  EXPECT_EQ(SlotOf(b, MP_CLIENT_REGISTERED), MP_CLIENT_EVENT_SLOTS);
  ASSERT_EQ(Register(a, &e32, MP_CLIENT_MESSAGE), MP_OK);
  EXPECT_EQ(SlotOf(b, MP_CLIENT_MESSAGE), MP_CLIENT_EVENT_SLOTS);
  ASSERT_EQ(Register(a, &e5, 5), MP_OK);
  ASSERT_LT(SlotOf(b, 5), MP_CLIENT_EVENT_SLOTS);
  EXPECT_EQ(b->aClientEvents[SlotOf(b, 5)].pvObject, &e5.record);

  // Set and clear by request on the partner's copy.
  MP_CLIENT_EVENT_REQUEST set{nullptr, 5, 1};
  ASSERT_EQ(Request(b, IOCTL_MP_SET_CLIENT_EVENT, &set, sizeof set, nullptr, 0), MP_OK);
  EXPECT_TRUE(e5.set());
  set.ulOperation = 0;
  ASSERT_EQ(Request(b, IOCTL_MP_SET_CLIENT_EVENT, &set, sizeof set, nullptr, 0), MP_OK);
  EXPECT_FALSE(e5.set());
  set.ulClientId = 0;
  EXPECT_EQ(Request(b, IOCTL_MP_SET_CLIENT_EVENT, &set, sizeof set, nullptr, 0), MP_BAD_PARAMETER);
  set.ulClientId = 77;
  EXPECT_EQ(Request(b, IOCTL_MP_SET_CLIENT_EVENT, &set, sizeof set, nullptr, 0), MP_BAD_PARAMETER);

  // Registering an id again replaces its slot on both heads.
  ASSERT_EQ(Register(a, &again, 5), MP_OK);
  EXPECT_EQ(b->aClientEvents[SlotOf(b, 5)].pvObject, &again.record);
  EXPECT_EQ(std::count_if(std::begin(b->aClientEvents), std::end(b->aClientEvents),
                          [](const MP_CLIENT_EVENT_SLOT& s) { return s.ulClientId == 5; }),
            1);

  // Unregistering copies the table to the partner: the mirrored ids, while the partner keeps the
  // message and registration events it registered for itself (and takes none of this head's).
  EngineEvent b32, b128, e6;
  ASSERT_EQ(Register(b, &b32, MP_CLIENT_MESSAGE), MP_OK);
  ASSERT_EQ(Register(b, &b128, MP_CLIENT_REGISTERED), MP_OK);
  ASSERT_EQ(Register(a, &e6, 6), MP_OK);
  b->aClientEvents[SlotOf(b, 6)] = MP_CLIENT_EVENT_SLOT{};  // lost on the partner: the copy brings it back
  ASSERT_EQ(Register(a, nullptr, MP_CLIENT_REGISTERED, 0), MP_OK);
  EXPECT_EQ(SlotOf(a, MP_CLIENT_REGISTERED), MP_CLIENT_EVENT_SLOTS);
  ASSERT_LT(SlotOf(b, 6), MP_CLIENT_EVENT_SLOTS);
  EXPECT_EQ(b->aClientEvents[SlotOf(b, 6)].pvObject, &e6.record);
  EXPECT_EQ(b->aClientEvents[SlotOf(b, 5)].pvObject, &again.record);
  ASSERT_LT(SlotOf(b, MP_CLIENT_MESSAGE), MP_CLIENT_EVENT_SLOTS);
  EXPECT_EQ(b->aClientEvents[SlotOf(b, MP_CLIENT_MESSAGE)].pvObject, &b32.record) << "the partner's own";
  ASSERT_LT(SlotOf(b, MP_CLIENT_REGISTERED), MP_CLIENT_EVENT_SLOTS);
  EXPECT_EQ(b->aClientEvents[SlotOf(b, MP_CLIENT_REGISTERED)].pvObject, &b128.record);
  // A message for the partner's display wakes the partner's driver, not this head's.
  e32.clear();
  b32.clear();
  EXPECT_TRUE(Post(a, 1, 0x77, 0));
  EXPECT_TRUE(b32.set());
  EXPECT_FALSE(e32.set());
  ASSERT_EQ(Fetch(b, 4), MP_OK);
  ASSERT_EQ(Register(b, nullptr, MP_CLIENT_MESSAGE, 0), MP_OK);
  ASSERT_EQ(Register(b, nullptr, MP_CLIENT_REGISTERED, 0), MP_OK);
  EXPECT_LT(SlotOf(a, MP_CLIENT_MESSAGE), MP_CLIENT_EVENT_SLOTS) << "and the other way round";

  // An event that is gone (a block of its own pages, freed) is not taken: nothing is stored, result 0.
  auto* freed = static_cast<UCHAR*>(mp_test::FreedPoolBlock());
  ASSERT_NE(freed, nullptr);
  const MP_CLIENT_EVENT_REQUEST gone{freed, 9, 1};
  EXPECT_EQ(Request(a, IOCTL_MP_REGISTER_EVENT, &gone, sizeof gone, nullptr, 0), MP_OK);
  EXPECT_EQ(SlotOf(a, 9), MP_CLIENT_EVENT_SLOTS);
  EXPECT_EQ(SlotOf(b, 9), MP_CLIENT_EVENT_SLOTS);

  // A full table refuses with 8.
  std::vector<EngineEvent> many(MP_CLIENT_EVENT_SLOTS);
  ULONG status = MP_OK;
  for (ULONG id = 100; status == MP_OK && id < 100 + MP_CLIENT_EVENT_SLOTS; ++id)
    status = Register(b, &many[id - 100], id);
  EXPECT_EQ(status, MP_NO_MEMORY);
}

TEST_F(SyncMessages, RingRefusesPastEightMessagesOrTheirPayloadArea) {
  EngineEvent e32;
  ASSERT_EQ(Register(a, &e32, MP_CLIENT_MESSAGE), MP_OK);
  // Nine posts: the ninth is refused, the event set all the same.
  for (ULONG i = 0; i < 8; ++i) EXPECT_TRUE(Post(a, 0, 0x100 + i, 0));
  e32.clear();
  EXPECT_FALSE(Post(a, 0, 0x200, 0));
  EXPECT_TRUE(e32.set());
  ULONG code = 0;
  ASSERT_EQ(Fetch(a, 4, &code), MP_OK);
  EXPECT_EQ(code, 0x100u);
  EXPECT_TRUE(Post(a, 0, 0x201, 0));
  for (ULONG i = 0; i < 8; ++i) ASSERT_EQ(Fetch(a, 4), MP_OK);

  // 200 then 100 bytes: refused (300 > 256); 56 fits exactly.
  EXPECT_TRUE(Post(a, 0, 1, 200, 0x21));
  EXPECT_FALSE(Post(a, 0, 2, 100, 0x22));
  EXPECT_TRUE(Post(a, 0, 3, 56, 0x23));
  // Too small a capacity: 122, the message stays, a later fetch gets it.
  EXPECT_EQ(Fetch(a, 199), MP_BUFFER_TOO_SMALL);
  std::vector<UCHAR> payload;
  ULONG returned = 0;
  ASSERT_EQ(Fetch(a, 220, &code, &payload, &returned), MP_OK);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(returned, MP_MESSAGE_HEADER_BYTES + 200);
  EXPECT_EQ(std::count(payload.begin(), payload.begin() + 200, 0x21), 200);
  // The last queued message does not set the event again.
  e32.clear();
  ASSERT_EQ(Fetch(a, 56, &code, &payload), MP_OK);
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(std::count(payload.begin(), payload.end(), 0x23), 56);
  EXPECT_FALSE(e32.set());
  EXPECT_EQ(a->Ring.ulPayloadUsed, 0u);
}

TEST_F(SyncMessages, FetchAndPostRequestsCheckTheirBuffers) {
  EngineEvent e32;
  ULONG code = 0x12345;
  EXPECT_EQ(Request(a, IOCTL_MP_POST_MESSAGE, &code, 4, nullptr, 0), MP_OK);
  EXPECT_EQ(Request(a, IOCTL_MP_POST_MESSAGE, &code, 3, nullptr, 0), MP_BAD_PARAMETER);
  UCHAR eight[8] = {};
  EXPECT_EQ(Request(a, IOCTL_MP_POST_MESSAGE, eight, 8, nullptr, 0), MP_BAD_PARAMETER);
  EXPECT_EQ(Fetch(a, 4), MP_BUFFER_TOO_SMALL) << "no event 32 registered";
  ASSERT_EQ(Register(a, &e32, MP_CLIENT_MESSAGE), MP_OK);
  // The output must be exactly the header and the capacity; the input exactly 32 bytes.
  MP_MESSAGE in{};
  in.ulCapacity = 8;
  std::vector<UCHAR> out(64);
  EXPECT_EQ(Request(a, IOCTL_MP_GET_MESSAGE, &in, sizeof in, out.data(), 37), MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(Request(a, IOCTL_MP_GET_MESSAGE, &in, 31, out.data(), 36), MP_BUFFER_TOO_SMALL);
  in.ulCapacity = 0xFFFFFFFF;  // a capacity that wraps the length
  EXPECT_EQ(Request(a, IOCTL_MP_GET_MESSAGE, &in, sizeof in, out.data(), 27), MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(a->Ring.ucCount, 1);
  ULONG got = 0;
  ASSERT_EQ(Fetch(a, 4, &got), MP_OK);
  EXPECT_EQ(got, 0x12345u);
  EXPECT_EQ(Fetch(a, 4), MP_BUFFER_TOO_SMALL) << "empty ring";
}

TEST_F(SyncMessages, PostsForThePartnersDisplayGoToItsRing) {
  EngineEvent ea, eb;
  EXPECT_FALSE(Post(a, 1, 0x50, 4)) << "no partner: nothing posted";
  EXPECT_EQ(a->Ring.ucCount, 0);
  Partners();
  ASSERT_EQ(Register(a, &ea, MP_CLIENT_MESSAGE), MP_OK);
  ASSERT_EQ(Register(b, &eb, MP_CLIENT_MESSAGE), MP_OK);
  EXPECT_TRUE(Post(a, 1, 0x50, 4));
  EXPECT_EQ(a->Ring.ucCount, 0);
  EXPECT_EQ(b->Ring.ucCount, 1);
  EXPECT_TRUE(eb.set());
  EXPECT_FALSE(ea.set());
}

TEST_F(SyncMessages, ObjectReferenceSetAndWaitRequests) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  MP_WAIT_OBJECT_REQUEST wait{&event, 0, 99};
  MP_WAIT_OBJECT_REQUEST reply{};
  ULONG n = 0;
  ASSERT_EQ(Request(a, IOCTL_MP_WAIT_OBJECT, &wait, sizeof wait, &reply, sizeof reply, &n), MP_OK);
  EXPECT_EQ(reply.ulTimedOut, 1u);
  EXPECT_EQ(n, MP_WAIT_OBJECT_REQUEST_SIZE);

  MP_OBJECT_REQUEST set{&event, {}};
  ASSERT_EQ(Request(a, IOCTL_MP_SET_EVENT2, &set, sizeof set, nullptr, 0), MP_OK);
  EXPECT_NE(KeReadStateEvent(&event), 0);
  wait.ulTimeoutMs = MP_WAIT_FOREVER;
  ASSERT_EQ(Request(a, IOCTL_MP_WAIT_OBJECT, &wait, sizeof wait, &reply, sizeof reply), MP_OK);
  EXPECT_EQ(reply.ulTimedOut, 0u);
  EXPECT_EQ(Request(a, IOCTL_MP_WAIT_OBJECT, &wait, sizeof wait - 1, &reply, sizeof reply), MP_BUFFER_TOO_SMALL);

  // A handle of the caller's event, referenced and released.
  HANDLE handle = nullptr;
  ASSERT_TRUE(NT_SUCCESS(ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE)));
  MP_OBJECT_REQUEST ref{handle, {}}, out{};
  ASSERT_EQ(Request(a, IOCTL_MP_REFERENCE_OBJECT, &ref, sizeof ref, &out, sizeof out, &n), MP_OK);
  ASSERT_NE(out.pvObject, nullptr);
  EXPECT_EQ(n, MP_OBJECT_REQUEST_SIZE);
  ASSERT_EQ(Request(a, IOCTL_MP_DEREFERENCE_OBJECT2, &out, sizeof out, nullptr, 0), MP_OK);
  ZwClose(handle);
}

TEST_F(SyncMessages, WorkerThreadBuffersAreChecked) {
  MP_WORKER_THREAD_REQUEST req{};
  MP_WORKER_THREAD out{};
  EXPECT_EQ(Request(a, IOCTL_MP_CREATE_WORKER_THREAD, &req, sizeof req, nullptr, 0), MP_BAD_PARAMETER);
  EXPECT_EQ(Request(a, IOCTL_MP_CREATE_WORKER_THREAD, nullptr, 0, &out, sizeof out), MP_BAD_PARAMETER);
  EXPECT_EQ(Request(a, IOCTL_MP_CREATE_WORKER_THREAD, &req, sizeof req - 1, &out, sizeof out), MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(Request(a, IOCTL_MP_CREATE_WORKER_THREAD, &req, sizeof req, &out, sizeof out - 1), MP_BUFFER_TOO_SMALL);
  // Without a routine no thread is made (it would do nothing, and nobody would wait for it).
  EXPECT_EQ(Request(a, IOCTL_MP_CREATE_WORKER_THREAD, &req, sizeof req, &out, sizeof out), MP_BAD_PARAMETER);
  // A null thread object is ignored.
  EXPECT_EQ(Request(a, IOCTL_MP_WAIT_WORKER_THREAD, &out, sizeof out, nullptr, 0), MP_OK);
}

}  // namespace

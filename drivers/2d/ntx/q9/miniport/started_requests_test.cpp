// Requests to adapters started by the miniport's own driver entry: a dual-function chip and a second
// chip, as the display drivers see them through the video port.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mp_dispatch.h"
#include "nt/dispatcher.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_doubles.h"
#include "tests/mp_rig.h"

namespace {

using mp_test::D;
using sim::nt::vp::Adapter;


// Each test boots its own rig of two boards, the first with two functions, so three adapters
// start: indices 0 and 1 are the two heads of one chip, and index 2 is the other chip. The tests
// send their requests through the video port, by adapter index, and look into the device
// extensions for names, numbers and shared pointers to compare with the replies.
class StartedRequests : public ::testing::Test {
 protected:
  StartedRequests() {
    mp_test::ResetDoubles();
    vMPResetDriverState();
  }
  // The rig goes first, so the adapters are torn down while the driver state they were started
  // with still stands.
  ~StartedRequests() override {
    booted.reset();
    vMPResetDriverState();
  }

  void SetUp() override {
    // Chip A: two functions (two heads); chip B: one.
    sim::hw::RigDesc rig;
    rig.boards = {mp_test::Board("zel-d2", 1, 0, true), mp_test::Board("zel-s1", 1, 1, false)};
    booted = std::make_unique<mp_test::Rig>(rig);
    port = booted->port.get();
    ASSERT_EQ(port->start_driver(DriverEntry, "Vandrelk"), STATUS_SUCCESS);
    port->start_all();
    all = port->adapters();
    // Two functions on the first board and one on the second make three; the tests index up to 2
    // and rely on this count.
    ASSERT_EQ(all.size(), 3u);
    for (Adapter* a : all) ASSERT_TRUE(a->started());
  }

  PHW_DEVICE_EXTENSION Ext(std::size_t i) { return static_cast<PHW_DEVICE_EXTENSION>(all[i]->extension()); }
  // The byte count starts at zero and is handed back whatever the status, so a caller can read it
  // after a refusal too.
  VP_STATUS Request(std::size_t i, ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                    ULONG* returned = nullptr) {
    ULONG n = 0;
    VP_STATUS s = port->device_io_control(all[i], code, in, in_length, out, out_length, &n);
    if (returned) *returned = n;
    return s;
  }
  // One buffer serves as input and output: the version goes in and the reply overwrites it.
  MP_DEVICE_INFO Handshake(std::size_t i) {
    MP_DEVICE_INFO info{};
    info.ulVersion = MP_DEVICE_INFO_VERSION;
    EXPECT_EQ(Request(i, IOCTL_MP_GET_DEVICE_INFO, &info, sizeof info, &info, sizeof info), NO_ERROR);
    return info;
  }
  // Narrows each character to one byte, which keeps the name intact only while it is plain ASCII.
  std::string Name(std::size_t i) {
    std::string s;
    for (const WCHAR* p = Ext(i)->awcAdapterName; *p; ++p) s.push_back(static_cast<char>(*p));
    return s;
  }

  std::unique_ptr<mp_test::Rig> booted;
  sim::nt::vp::VideoPort* port = nullptr;
  std::vector<Adapter*> all;
};

TEST_F(StartedRequests, HandshakeAndComparisonSeeTheChipsAsStarted) {
  const MP_DEVICE_INFO h0 = Handshake(0), h1 = Handshake(1), h2 = Handshake(2);
  EXPECT_EQ(h0.ulDisplayIndex, 0u);
  EXPECT_EQ(h1.ulDisplayIndex, 1u);
  ASSERT_NE(h0.pSharedAdapter, nullptr);
  EXPECT_EQ(h1.pSharedAdapter, h0.pSharedAdapter);  // one record per chip
  EXPECT_NE(h2.pSharedAdapter, h0.pSharedAdapter);
  EXPECT_EQ(h0.ulOsVersion, g_MPDriver.ulOsVersion);

  MP_COMPARE_ADAPTERS in{};
  in.ulSize = MP_COMPARE_ADAPTERS_BYTES;
  // Both name fields are cleared on each call because the copies carry no terminator, and a
  // shorter name would otherwise keep the tail of the one before. Adapter 2 is asked even when the
  // pair is 0 and 1.
  auto relation = [&](std::size_t a, std::size_t b) {
    std::memset(in.acFirstName, 0, sizeof in.acFirstName);
    std::memset(in.acSecondName, 0, sizeof in.acSecondName);
    const std::string x = Name(a), y = Name(b);
    std::memcpy(in.acFirstName, x.data(), x.size());
    std::memcpy(in.acSecondName, y.data(), y.size());
    MP_COMPARE_ADAPTERS_REPLY out{};
    EXPECT_EQ(Request(2, IOCTL_MP_COMPARE_ADAPTERS, &in, sizeof in, &out, sizeof out), NO_ERROR);
    return out.ulRelation;
  };
  EXPECT_EQ(relation(0, 1), MP_ADAPTERS_SAME_CHIP);
  EXPECT_EQ(relation(1, 0), MP_ADAPTERS_SAME_CHIP);
  EXPECT_EQ(relation(0, 2), MP_ADAPTERS_OTHER_CHIPS);
}

TEST_F(StartedRequests, ArrayRoutingThroughTheRequestsOnly) {
  const MP_DEVICE_INFO chipB = Handshake(2);
  const ULONG target = Ext(2)->ArrayConfig.ulAdapterNumber;
  ASSERT_EQ(Request(0, IOCTL_MP_SET_TARGET_ADAPTER, &target, 4, nullptr, 0), NO_ERROR);
  MP_ARRAY_CONFIG record{};
  ULONG n = 0;
  ASSERT_EQ(Request(0, IOCTL_MP_GET_ARRAY_CONFIG, nullptr, 0, &record, sizeof record, &n), NO_ERROR);
  EXPECT_EQ(n, sizeof record);
  // The record goes back as it was read, with just the redirect bit changed.
  record.ulFlags |= MP_ARRAY_REDIRECT;
  ASSERT_EQ(Request(0, IOCTL_MP_SET_REDIRECT_FLAG, &record, sizeof record, nullptr, 0), NO_ERROR);
  EXPECT_EQ(Handshake(0).pSharedAdapter, chipB.pSharedAdapter);  // redirected
  record.ulFlags &= ~MP_ARRAY_REDIRECT;
  // This is sent to adapter 0 while it is redirected, so the handshake below also shows that the
  // clearing still reached adapter 0's own setting.
  ASSERT_EQ(Request(0, IOCTL_MP_SET_REDIRECT_FLAG, &record, sizeof record, nullptr, 0), NO_ERROR);
  EXPECT_NE(Handshake(0).pSharedAdapter, chipB.pSharedAdapter);
}

TEST_F(StartedRequests, BothHeadsShareOnePageBlockAndTheLockKeepsTheirRequestsApart) {
  // The second head works on a copy of the first one's core state: the same layer and page block.
  ASSERT_EQ(Ext(1)->pDalInstance, Ext(0)->pDalInstance);
  // Checked before the comparison, since two null pointers would also be equal.
  ASSERT_NE(Ext(0)->apvPageBlocks[MP_PAGE_BLOCK_DAL_REQUEST], nullptr);
  ASSERT_EQ(Ext(1)->apvPageBlocks[MP_PAGE_BLOCK_DAL_REQUEST], Ext(0)->apvPageBlocks[MP_PAGE_BLOCK_DAL_REQUEST]);

  // Too long for the page block.
  std::vector<UCHAR> big(5000);
  // The header's size agrees with the length passed, leaving the length itself as the reason for
  // the refusal.
  DAL_REQUEST header{5000, 0x110001, 0, 0};
  std::memcpy(big.data(), &header, sizeof header);
  ULONG out = 0, n = 0;
  EXPECT_EQ(Request(0, IOCTL_MP_DAL_REQUEST, big.data(), 5000, &out, 4, &n), MP_BUFFER_TOO_SMALL);

  // Each head's request reaches the layer whole: the layer reads it again once the other head has had its
  // chance to copy its own over it (it waits at the lock, or is done), without sleeping.
  sim::nt::Dispatcher& dispatcher = booted->machine->kernel().dispatcher();
  // Baseline of threads already waiting before the heads start; a different count later suggests
  // that the other head has reached the lock.
  const std::size_t idle = dispatcher.waiting();
  std::atomic<int> heads_done{0};
  D().dal_hook = [&](PVOID, const DAL_REQUEST* r, ULONG, PVOID reply, ULONG length, PULONG written) {
    const ULONG view = r->ulView;
    // The wait ends after 100 yields at most, or sooner if the waiting count moves, a head has
    // finished or the view has changed. The atomic reference makes each pass read memory again.
    for (int i = 0; i < 100 && dispatcher.waiting() == idle && heads_done.load() == 0 &&
                    std::atomic_ref<ULONG>(const_cast<ULONG&>(r->ulView)).load() == view;
         ++i)
      std::this_thread::yield();
    const ULONG again = r->ulView;
    // If head 0's view of 0 turns into 1 during the wait, the answer is 0xBAD, which matches
    // neither head. A request overwritten before the first read gives the other head's number,
    // which the caller also counts as wrong.
    const ULONG answer = view == again ? view : 0xBAD;
    if (length >= 4) std::memcpy(reply, &answer, 4);
    *written = 4;
    return ULONG{DAL_RESULT_OK};
  };
  std::atomic<int> wrong{0};
  auto head = [&](std::size_t i) {
    for (int round = 0; round < 300; ++round) {
      DAL_REQUEST r{sizeof r, 0x110001, 0, static_cast<ULONG>(i)};
      // Starts at a value neither head expects, so a reply that was never written counts as wrong.
      ULONG answer = 0xFFFFFFFF, bytes = 0;
      if (Request(i, IOCTL_MP_DAL_REQUEST, &r, sizeof r, &answer, sizeof answer, &bytes) != NO_ERROR || bytes != 4 ||
          answer != i)
        ++wrong;
    }
    // Lets the remaining head's hook stop waiting for a rival that sends nothing more.
    ++heads_done;
  };
  std::thread a(head, 0), b(head, 1);
  // Both threads use this function's locals by reference, so they must end before the count is
  // read and the locals go.
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

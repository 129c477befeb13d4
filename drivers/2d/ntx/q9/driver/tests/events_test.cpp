// Display-event clients on a PDEV whose miniport is a small display-layer double: registration rules,
// slot reuse, the data each kind of event copies into the client's buffers, and the calls it makes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "gdi/engine.h"
#include "nt/kernel.h"
#include "tq_events.h"

namespace {

// The display layer as the notification reads it: controller configuration, timing, display information
// and the power-state information, each a fixed pattern per controller so records can be told apart.
struct DisplayLayer {
  // Filled by tests while the fixture is running. A code listed here fails before the reply buffer
  // is cleared, so the caller's request bytes stay in place.
  std::set<ULONG> failing;  // request codes answered with an error
  int power_reads = 0;
  ULONG theater_mode = 0x5;

  // Stands in for the miniport's control entry. The theater query is answered on its own path with
  // its own size check; other requests must be the DAL code with at least 16 bytes of input,
  // because four header dwords are read from it.
  sim::gdi::IoctlResult operator()(DWORD code, void* buf, ULONG in, ULONG out) {
    BYTE* b = static_cast<BYTE*>(buf);
    if (code == IOCTL_MP_QUERY_THEATER_MODE) {
      MP_THEATER_MODE t{};
      t.ulSize = 32;
      t.ulTheaterWord = theater_mode;
      if (out < sizeof t) return {static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), 0};
      std::memcpy(buf, &t, sizeof t);
      return {NO_ERROR, sizeof t};
    }
    if (code != IOCTL_MP_DAL_REQUEST || in < 16) return {static_cast<DWORD>(ERROR_INVALID_FUNCTION), 0};
    ULONG h[4];
    std::memcpy(h, buf, sizeof h);
    const ULONG req = h[1], index = h[2];
    if (failing.count(req)) return {static_cast<DWORD>(ERROR_INVALID_PARAMETER), 0};
    // Request and reply share one buffer, so the header has to be copied out before this clear;
    // req and index would otherwise read as zero.
    std::memset(buf, 0, out);
    switch (req) {
      case DALREQ_CONTROLLER_GET_CONFIG: {
        DAL_CONTROLLER_CONFIG r{};
        r.ulSize = sizeof r;
        // The index is zero-based: controller 2 is asked for as index 1 and gets width 0x801 and
        // height 0xC01, the values the record test looks for.
        r.ulWidth = 0x800 + index;
        r.ulHeight = 0xC00 + index;
        r.ulDisplayMask = index == 1 ? 0x4 : 0x1;  // controller 2 drives display 2, controller 1 display 0
        r.ulStatusFlags = DAL_CONFIG_STATUS_GENERAL_BIT0;
        std::memcpy(b, &r, sizeof r);
        return {NO_ERROR, sizeof r};
      }
      case DALREQ_CONTROLLER_GET_TIMING: {
        DAL_CONTROLLER_TIMING_REPLY r{};
        r.ulFlags = DAL_TIMING_READ_BACK;
        // The two borders use different bases, so a swap shows up: index 1 gives 1001 for the
        // bottom and 2001 for the top.
        r.usBottomBorder = static_cast<USHORT>(1000 + index);
        r.usTopBorder = static_cast<USHORT>(2000 + index);
        std::memcpy(b, &r, sizeof r);
        return {NO_ERROR, sizeof r};
      }
      case DALREQ_DISPLAY_GET_INFO: {
        DAL_DISPLAY_INFO_REPLY r{};
        r.ulSize = sizeof r;
        r.ulKind = index == 2 ? DAL_DISPLAY_KIND_DFP : DAL_DISPLAY_KIND_TV;  // display 2 is a flat panel
        r.ulHeight = 0xD00 + index;
        std::memcpy(b, &r, sizeof r);
        return {NO_ERROR, sizeof r};
      }
      case DALREQ_ADAPTER_GET_POWER_STATE_INFO:
        ++power_reads;
        // The product wraps at 256 when stored in a byte. Byte 10 holds 70, which the registration
        // test checks in the client's buffer.
        for (ULONG i = 0; i < out; ++i) b[i] = static_cast<BYTE>(i * 7);
        return {NO_ERROR, out};
      default:
        return {static_cast<DWORD>(ERROR_INVALID_FUNCTION), 0};
    }
  }
};

struct Call {
  ULONG flEvents;
  PVOID pvBuffer, pvBuffer2, pvContext;
};
// The callbacks are plain function pointers with no object behind them, so what they receive is
// collected in a global. SetUp empties it, and tests clear it again before a notification whose
// calls they count.
std::vector<Call> g_calls;

// Registration tells clients apart by callback address, so each N used in a test stands for a
// separate client. The context pointer is the same for all of them.
template <int N>
void Callback(DRV_EVENT_RECORD* ev) {
  // A failed ASSERT returns from the callback alone; the call is then missing from g_calls, and
  // the test's count fails as well.
  ASSERT_EQ(ev->cjSize, 64u);
  g_calls.push_back({ev->flEvents, ev->pvBuffer, ev->pvBuffer2, ev->pvContext});
}

// A client's buffer: its size in the first dword, room for the largest data.
struct Buffer {
  // The storage has the same length whatever cj says, so a buffer declared as 95 bytes is short in
  // its first dword only. The 0xEE filler makes bytes nobody wrote recognizable.
  explicit Buffer(ULONG cj) : bytes(DEVT_POWER_STATE_BYTES + 4, 0xEE) { std::memcpy(bytes.data(), &cj, 4); }
  PVOID get() { return bytes.data(); }
  // The index counts dwords, not bytes: dword(10) reads bytes 40 to 43.
  ULONG dword(ULONG i) const {
    ULONG v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    return v;
  }
  std::vector<BYTE> bytes;
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    // Passed by reference, so a test that edits dal_.failing changes the answers of the target
    // already registered with the engine.
    hdriver_ = engine_.add_ioctl_target(std::ref(dal_));
    pdev_ = std::make_unique<PDEV>();
    p()->hDriver = hdriver_;
    p()->ulView = 0;
    // The PDEV holds a pointer to the fixture's mask, so assigning controllers_ changes the active
    // controllers without touching the PDEV.
    p()->pulControllerMask = &controllers_;
    p()->cjPixel = 4;
    p()->cxMode = 1280;
    p()->cyMode = 1024;
    p()->cxPrimaryPitch = 1280;
    // The placements and display starts differ between the two controllers, so a record built from
    // the wrong array element is noticed.
    p()->arclVisible[0] = {10, 20, 1290, 1044};
    p()->arclVisible[1] = {30, 40, 1310, 1064};
    p()->aulDisplayStart[0] = 0x1000;
    p()->aulDisplayStart[1] = 0x2000;
    p()->xDesktop = 1280;
    p()->yDesktop = 0;
  }
  PDEV* p() { return pdev_.get(); }
  // Builds a registration whose size and flags are valid, so a test case can spoil one field and
  // know which check refused it.
  DRV_CLIENT_REGISTRATION Reg(PFN_DISPLAY_EVENT cb, ULONG mask, PVOID buf = nullptr, PVOID buf2 = nullptr) {
    DRV_CLIENT_REGISTRATION r{};
    r.cjSize = DRV_CLIENT_REGISTRATION_SIZE;
    r.flFlags = DRV_CLIENT_FLAG_REQUIRED;
    r.pfnCallback = cb;
    r.flEventMask = mask;
    r.pvBuffer = buf;
    r.pvBuffer2 = buf2;
    r.pvContext = reinterpret_cast<PVOID>(0xC0C0);
    return r;
  }
  // The payload length cj is separate from the cjSize field inside the record, and the cases below
  // shorten them one at a time. The record is taken by value, so the caller's copy is not changed.
  ULONG Register(DRV_CLIENT_REGISTRATION r, ULONG cj = DRV_CLIENT_REGISTRATION_SIZE) {
    return ulRegisterClient(p(), cj, &r);
  }
  // A slot counts as free when both its mask and its callback are zero; a refused registration
  // that left either behind would be caught here.
  bool AllSlotsFree() {
    for (const CLIENT_SLOT& s : p()->aClient)
      if (s.flEventMask || s.pfnCallback) return false;
    return true;
  }

  // Members are destroyed from the bottom up, so the PDEV goes first, while the mask it points to
  // and the engine and kernel doubles still exist.
  sim::nt::Kernel kernel_{};
  sim::gdi::Engine engine_{};
  DisplayLayer dal_;
  HANDLE hdriver_ = nullptr;
  ULONG controllers_ = 1;
  std::unique_ptr<PDEV> pdev_;
};

// Expected results are 3 for a wrong size, 2 for a bad mask, flag or callback, and 5 for a timing
// kind with no buffer. A pass-through kind with no buffer gives 3 instead.
TEST_F(EventsTest, RegistrationChecksComeBeforeAnySlotIsTaken) {
  Buffer b95(95), b96(96), b15(15), b16(16), b31(31), b32(32), b63(63), b64(64), b531(531), b532(532), b533(533);
  struct Case {
    const char* name;
    DRV_CLIENT_REGISTRATION r;
    ULONG cj;
    ULONG result;
  };
  auto R = [&](ULONG mask, Buffer* a = nullptr, Buffer* c = nullptr) {
    return Reg(&Callback<0>, mask, a ? a->get() : nullptr, c ? c->get() : nullptr);
  };
  DRV_CLIENT_REGISTRATION small_size = R(0x1, &b96);
  small_size.cjSize = DRV_CLIENT_REGISTRATION_SIZE - 1;
  DRV_CLIENT_REGISTRATION no_flag = R(0x1, &b96);
  no_flag.flFlags = 0x1;
  // Sizes are probed one byte below the limit, such as 95 against 96. The power kind is also
  // probed one above, at 533, because it takes 532 exactly.
  const Case cases[] = {
      {"size field short", small_size, DRV_CLIENT_REGISTRATION_SIZE, 3},
      {"payload short", R(0x1, &b96), DRV_CLIENT_REGISTRATION_SIZE - 1, 3},
      {"mask 0x200", R(0x200), DRV_CLIENT_REGISTRATION_SIZE, 2},
      {"mask 0x400", R(0x10 | 0x400, &b96), DRV_CLIENT_REGISTRATION_SIZE, 2},
      {"flags without bit 1", no_flag, DRV_CLIENT_REGISTRATION_SIZE, 2},
      {"timing with timer", R(0x1 | 0x4000, &b96), DRV_CLIENT_REGISTRATION_SIZE, 2},
      {"timing with kind 0x2000", R(0x80 | 0x2000, &b96), DRV_CLIENT_REGISTRATION_SIZE, 2},
      {"timing without a buffer", R(0x10000), DRV_CLIENT_REGISTRATION_SIZE, 5},
      {"timing buffer 95", R(0x1, &b95), DRV_CLIENT_REGISTRATION_SIZE, 3},
      {"second timing buffer 95", R(0x1, &b96, &b95), DRV_CLIENT_REGISTRATION_SIZE, 3},
      {"kind 0x2000 with timer", R(0x2000 | 0x4000, &b32), DRV_CLIENT_REGISTRATION_SIZE, 2},
      {"kind 0x2000 buffer 15", R(0x2000, &b15), DRV_CLIENT_REGISTRATION_SIZE, 3},
      {"timer buffer 31", R(0x4000, &b31), DRV_CLIENT_REGISTRATION_SIZE, 3},
      {"theater buffer 31", R(0x20000, &b31), DRV_CLIENT_REGISTRATION_SIZE, 3},
      {"pass-through buffer 63", R(0x80000, &b63), DRV_CLIENT_REGISTRATION_SIZE, 3},
      {"pass-through without buffer", R(0x80000), DRV_CLIENT_REGISTRATION_SIZE, 3},
      {"power buffer 531", R(0x40000, &b531), DRV_CLIENT_REGISTRATION_SIZE, 3},
      {"power buffer 533", R(0x40000, &b533), DRV_CLIENT_REGISTRATION_SIZE, 3},
      {"no callback", Reg(nullptr, 0x100000), DRV_CLIENT_REGISTRATION_SIZE, 2},
  };
  // The slots are checked after each row, so a refusal that leaves a half-filled slot is reported
  // under the name of the case that caused it.
  for (const Case& c : cases) {
    EXPECT_EQ(Register(c.r, c.cj), c.result) << c.name;
    EXPECT_TRUE(AllSlotsFree()) << c.name;
  }
  EXPECT_EQ(ulRegisterClient(p(), DRV_CLIENT_REGISTRATION_SIZE, nullptr), 3u);

  // Every kind at its exact size is taken.
  struct Good {
    ULONG mask;
    Buffer* buf;
    Buffer* buf2;
  } good[] = {{0x1, &b96, nullptr}, {0x1, &b96, &b96},  {0x2000, &b16, nullptr}, {0x4000, &b32, nullptr},
              {0x20000, &b32, nullptr}, {0x80000, &b64, nullptr}, {0x40000, &b532, nullptr}, {0x100000, nullptr, nullptr}};
  for (const Good& g : good) {
    EXPECT_EQ(Register(R(g.mask, g.buf, g.buf2)), 0u) << std::hex << g.mask;
    // The key carries a zero mask and no buffers: the callback alone is enough to find the client
    // to remove.
    DRV_CLIENT_REGISTRATION key = R(0);
    ASSERT_EQ(ulUnregisterClient(p(), sizeof key, &key), 0u);
    EXPECT_TRUE(AllSlotsFree());
  }
}

TEST_F(EventsTest, OneSlotPerCallbackMasksAccumulateAndTheSeventeenthClientIsRefused) {
  Buffer timer(32);
  EXPECT_EQ(Register(Reg(&Callback<0>, 0x100000)), 0u);
  EXPECT_EQ(Register(Reg(&Callback<0>, 0x4000, timer.get())), 0u);
  // The second registration with the same callback is merged into slot 0: 0x100000 | 0x4000 is
  // 0x104000, and slot 1 stays empty.
  EXPECT_EQ(p()->aClient[0].flEventMask, 0x104000u);
  EXPECT_EQ(p()->aClient[1].flEventMask, 0u);

  // Fifteen further callbacks take slots 1 to 15 in order, which with Callback<0> fills all
  // sixteen. Mask 0x800 is used because it needs no buffer.
  PFN_DISPLAY_EVENT more[] = {&Callback<1>,  &Callback<2>,  &Callback<3>,  &Callback<4>,  &Callback<5>,
                              &Callback<6>,  &Callback<7>,  &Callback<8>,  &Callback<9>,  &Callback<10>,
                              &Callback<11>, &Callback<12>, &Callback<13>, &Callback<14>, &Callback<15>};
  for (PFN_DISPLAY_EVENT cb : more) ASSERT_EQ(Register(Reg(cb, 0x800)), 0u);
  EXPECT_EQ(Register(Reg(&Callback<16>, 0x800)), 1u);
  EXPECT_EQ(Register(Reg(&Callback<3>, 0x1000)), 0u);  // a known client still finds its slot
  EXPECT_EQ(p()->aClient[3].flEventMask, 0x1800u);

  // Unregistering frees the slot for a newcomer; an unknown callback is reported.
  DRV_CLIENT_REGISTRATION gone = Reg(&Callback<5>, 0);
  EXPECT_EQ(ulUnregisterClient(p(), sizeof gone, &gone), 0u);
  EXPECT_EQ(p()->aClient[5].pfnCallback, nullptr);
  // Removing the same client twice is reported as 1, not ignored; a payload one byte short gives 3
  // before any lookup matters.
  EXPECT_EQ(ulUnregisterClient(p(), sizeof gone, &gone), 1u);
  EXPECT_EQ(ulUnregisterClient(p(), sizeof gone - 1, &gone), 3u);
  EXPECT_EQ(Register(Reg(&Callback<16>, 0x800)), 0u);
  // The newcomer lands in slot 5, the one just freed, so a slot number says nothing about the age
  // of a registration.
  EXPECT_EQ(p()->aClient[5].pfnCallback, &Callback<16>);
}

TEST_F(EventsTest, TimingRecordsFollowTheControllersAndTheSplit) {
  struct Case {
    const char* name;
    ULONG active;     // the view's controllers
    ULONG mask;       // the notification's controllers
    bool split;
    bool second;      // the client gave a second buffer
    ULONG first_controller, second_controller;  // the record each buffer holds afterwards (0: untouched)
  };
  // With controller 2 alone, the split flag decides the destination: the first buffer on an
  // unsplit desktop, the second on a split one. With both controllers and a single buffer, record
  // 2 overwrites record 1.
  const Case cases[] = {
      {"controller 1", 1, 1, false, true, 1, 0},
      {"controller 2 on an unsplit desktop goes to the first buffer", 2, 2, false, true, 2, 0},
      {"both controllers", 3, 3, false, true, 1, 2},
      {"both without a second buffer: the last record wins", 3, 3, false, false, 2, 0},
      {"split desktop, controller 2 alone", 3, 2, true, true, 0, 2},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    controllers_ = c.active;
    p()->flStatus = c.split ? PDEV_SPLIT_COLUMNS : 0;
    Buffer first(96), second(96);
    ASSERT_EQ(Register(Reg(&Callback<0>, 0x1 | 0x100000, first.get(), c.second ? second.get() : nullptr)), 0u)
        << c.name;
    // Registration can already fill a client's buffers, so they are wiped here; what is found
    // later must come from the notification. The size dword is wiped too, so it reads 96 again
    // only if a record was written.
    std::memset(first.bytes.data(), 0xEE, 96);
    if (c.second) std::memset(second.bytes.data(), 0xEE, 96);
    vNotifyDisplayEvent(p(), 0x1 | 0x100000 | 0x4000, c.mask);
    // One call carries the timing bits and the bare bit with them; 0x4000 is not the client's.
    ASSERT_EQ(g_calls.size(), 1u) << c.name;
    EXPECT_EQ(g_calls[0].flEvents, 0x100001u) << c.name;
    EXPECT_EQ(g_calls[0].pvBuffer, first.get()) << c.name;
    EXPECT_EQ(g_calls[0].pvContext, reinterpret_cast<PVOID>(0xC0C0)) << c.name;
    // Dword 0 is the record size and dword 10 its controller. An untouched buffer starts with
    // 0xEEEEEEEE, not 96, and so reports 0.
    auto holds = [](const Buffer& b) -> ULONG { return b.dword(0) == 96 ? b.dword(10) : 0; };
    EXPECT_EQ(holds(first), c.first_controller) << c.name;
    if (c.second) {
      EXPECT_EQ(holds(second), c.second_controller) << c.name;
    }
    // The buffers die at the end of this pass, so the client must be removed before the slot is
    // left with dangling pointers.
    DRV_CLIENT_REGISTRATION gone = Reg(&Callback<0>, 0);
    ulUnregisterClient(p(), sizeof gone, &gone);
  }
}

// The display layer stops answering for the controller: the next timing event delivers a zeroed record,
// not the one the client kept from the last event (its display start and mode no longer true).
TEST_F(EventsTest, ARecordTheDisplayLayerCannotAnswerReachesTheClientZeroed) {
  controllers_ = 1;
  Buffer first(96);
  ASSERT_EQ(Register(Reg(&Callback<0>, 0x1, first.get())), 0u);
  vNotifyDisplayEvent(p(), 0x1, 1);
  ASSERT_EQ(first.dword(0), 96u);
  ASSERT_NE(first.dword(13), 0u) << "the display start the first record carries";
  for (ULONG code : {DALREQ_CONTROLLER_GET_CONFIG, DALREQ_CONTROLLER_GET_TIMING}) {
    SCOPED_TRACE(code);
    // Refills the buffer while the display layer still answers. Without this the second pass would
    // start from the zeros of the first and pass without proving anything.
    vNotifyDisplayEvent(p(), 0x1, 1);
    dal_.failing = {code};
    g_calls.clear();
    vNotifyDisplayEvent(p(), 0x1, 1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].pvBuffer, first.get());
    // 24 dwords are the whole 96 bytes, size field included, so a client can recognize an
    // unanswered record by its zero size.
    for (ULONG i = 0; i < 24; ++i) EXPECT_EQ(first.dword(i), 0u) << "dword " << i;
    dal_.failing.clear();
  }
  DRV_CLIENT_REGISTRATION gone = Reg(&Callback<0>, 0);
  ulUnregisterClient(p(), sizeof gone, &gone);
}

TEST_F(EventsTest, AControllerRecordCarriesTheDisplayLayersAnswersAndThePdevsPlacement) {
  controllers_ = 3;
  p()->flStatus = PDEV_TILING_1;
  CONTROLLER_RECORD r;
  // Controller 2 reads index 1 throughout: 2000 + 1 and 1000 + 1 for timing, 0xC00 + 1 and 0x800 +
  // 1 for configuration, and element 1 of the PDEV's placement arrays.
  ASSERT_TRUE(bBuildControllerRecord(p(), 2, &r));
  EXPECT_EQ(r.cjSize, 96u);
  EXPECT_EQ(r.ulTiming4, 2001u);
  EXPECT_EQ(r.ulTiming8, 1001u);
  EXPECT_EQ(r.ulConfig12, 0xC01u);
  EXPECT_EQ(r.ulConfig8, 0x801u);
  EXPECT_EQ(r.xVisible, 30);
  EXPECT_EQ(r.yVisible, 40);
  EXPECT_EQ(r.flDigitalDisplay, 2u);  // display 2 is of kind 3
  // Configuration mask 0x4 is bit 2, so display 2 is queried and answers 0xD00 + 2.
  EXPECT_EQ(r.ulDisplayValue, 0xD02u);
  EXPECT_EQ(r.flController, 2u);
  EXPECT_EQ(r.flActiveControllers, 3u);
  EXPECT_EQ(r.ulControllerArg, 1u);
  EXPECT_EQ(r.ulDisplayStart, 0x2000u);
  // Derived from the pixel size in bytes: cjPixel 4 times 8 bits.
  EXPECT_EQ(r.ulBitsPerPixel, 32u);
  EXPECT_EQ(r.cxMode, 1280u);
  EXPECT_EQ(r.cyMode, 1024u);
  EXPECT_EQ(r.cxPitch, 1280u);
  EXPECT_EQ(r.flFlags, 0x40u | 0x80u | 0x100u | 0x4u);
  EXPECT_EQ(r.xDesktop, 1280);

  // Controller 1 drives no display of kind 2 or 3; one controller alone names itself.
  controllers_ = 1;
  ASSERT_TRUE(bBuildControllerRecord(p(), 1, &r));
  EXPECT_EQ(r.flDigitalDisplay, 0u);
  EXPECT_EQ(r.ulControllerArg, 1u);
  EXPECT_EQ(r.ulDisplayStart, 0x1000u);

  // 3 is the mask of both controllers, and a record describes one, so the build is refused even
  // with the display layer answering.
  EXPECT_FALSE(bBuildControllerRecord(p(), 3, &r));
  dal_.failing.insert(DALREQ_CONTROLLER_GET_TIMING);
  EXPECT_FALSE(bBuildControllerRecord(p(), 1, &r));
}

TEST_F(EventsTest, EachKindOfDataReachesItsClientOnce) {
  Buffer timer(32), theater(32), pass(64), power(532);
  std::vector<BYTE> record(64);
  for (int i = 0; i < 64; ++i) record[i] = static_cast<BYTE>(0x40 + i);
  // The PDEV points into this vector, which therefore has to outlive the notifications below.
  p()->pPassThrough = record.data();
  p()->requestTimer[3] = 7;
  p()->requestTimer[4] = 0x100;
  ASSERT_EQ(Register(Reg(&Callback<1>, 0x4000, timer.get())), 0u);
  EXPECT_EQ(timer.dword(1), 7u);  // filled at registration
  ASSERT_EQ(Register(Reg(&Callback<2>, 0x20000, theater.get())), 0u);
  EXPECT_EQ(theater.dword(5), 5u);  // the miniport's theater word, also kept in the PDEV
  EXPECT_EQ(p()->theaterState[5], 5u);
  ASSERT_EQ(Register(Reg(&Callback<3>, 0x80000, pass.get())), 0u);
  ASSERT_EQ(Register(Reg(&Callback<4>, 0x40000, power.get())), 0u);
  // Byte 10 of the pattern (10 * 7) sits at byte 10 of the buffer, so the power data keeps its
  // offsets there.
  EXPECT_EQ(power.bytes[10], 70);

  struct Case {
    ULONG event;
    PVOID buffer;  // null: nobody is called
  };
  // Changed after registration, so the new values can reach the buffers only through an event. The
  // miniport still answers 5 for the theater word, so finding 6 later shows that the event copies
  // the PDEV's state.
  p()->requestTimer[3] = 3;
  p()->theaterState[5] = 6;
  const Case cases[] = {{0x4000, timer.get()}, {0x20000, theater.get()}, {0x80000, pass.get()},
                        {0x40000, power.get()}, {0x800, nullptr}};
  for (const Case& c : cases) {
    g_calls.clear();
    vNotifyDisplayEvent(p(), c.event, 1);
    if (!c.buffer) {
      EXPECT_TRUE(g_calls.empty()) << std::hex << c.event;
      continue;
    }
    ASSERT_EQ(g_calls.size(), 1u) << std::hex << c.event;
    EXPECT_EQ(g_calls[0].flEvents, c.event);
    EXPECT_EQ(g_calls[0].pvBuffer, c.buffer);
  }
  EXPECT_EQ(timer.dword(1), 3u);
  EXPECT_EQ(timer.dword(2), 0x100u);
  EXPECT_EQ(theater.dword(5), 6u);
  EXPECT_EQ(0, std::memcmp(pass.get(), record.data(), 64));

  // A timer event sent together with a timing bit still carries the timer's data to the timer client.
  p()->requestTimer[3] = 9;
  g_calls.clear();
  // No client holds bit 0x1, so one call is expected, and its flags are cut down to the 0x4000 its
  // client asked for.
  vNotifyDisplayEvent(p(), 0x1 | 0x4000, 1);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].flEvents, 0x4000u);
  EXPECT_EQ(timer.dword(1), 9u);

  // Power-state data the display layer cannot give is not delivered, nor does a registration for it succeed.
  dal_.failing.insert(DALREQ_ADAPTER_GET_POWER_STATE_INFO);
  g_calls.clear();
  vNotifyDisplayEvent(p(), 0x40000, 1);
  EXPECT_TRUE(g_calls.empty());
  Buffer power2(532);
  EXPECT_EQ(Register(Reg(&Callback<5>, 0x40000, power2.get())), 1u);
  // Callbacks 1 to 4 hold slots 0 to 3, so slot 4 is the one the failed registration would have
  // used.
  EXPECT_EQ(p()->aClient[4].flEventMask, 0u);

  // A module going away takes its registrations with it.
  vClearClientMasks(p());
  g_calls.clear();
  // Timer and theater clients were still registered until the masks were cleared, so silence here
  // comes from the clearing.
  vNotifyDisplayEvent(p(), 0x4000 | 0x20000, 1);
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace

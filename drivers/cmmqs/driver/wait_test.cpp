// The wait loop on a booted chip: conditions met, time-outs with their client blocks, the hang decision,
// stop and recovery, and services 64 to 67.
#include "qs_wait.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "gdi/engine.h"
#include "machine/testing/chip_rig.h"
#include "hw/chip.h"
#include "hw/engine/cp.h"
#include "tests/cmm_doubles.h"
#include "win/ke.h"

namespace {

// A type-3 packet header of n dwords.
constexpr ULONG QS_Type3(ULONG ulDwords, ULONG ulOpcode) {
  return 0xC0000000 | ((ulDwords - 2) << 16) | (ulOpcode << 8);
}


using halvicor_test::DriverDouble;
using halvicor_test::Handlers;
using halvicor_test::MiniportDouble;
using sim::machine::testing::ChipRig;

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr unsigned kSlow = 500000;  // about ten no-operation packets a second

// A device with one client on head 1 and a queue-server state over the rig's registers, its options read
// through the miniport double.
class Waits : public ::testing::Test {
 protected:
  Waits() {
    CMM_ResetModuleValues();
    Handlers().reset();
  }
  ~Waits() override {
    Handlers().reset();
    CMM_ResetModuleValues();
  }

  // Boots the rig (the family-50 command processor for family 50) and the engine with the doubles.
  void Boot(ULONG family = 26) {
    rig_ = std::make_unique<ChipRig>(sim::machine::testing::ChipRigOptions{
        .chip = "zel-v2", .memory_mb = 32, .family50 = family == QS_CHIP_FAMILY_50});
    engine_ = std::make_unique<sim::gdi::Engine>();
    miniport_ = std::make_unique<MiniportDouble>(*engine_);
    driver_ = std::make_unique<DriverDouble>();
    family_ = family;
  }

  void Start() {
    const ULONG family = family_;
    device.Handles = miniport_->handles();
    device.bHandles = TRUE;
    CMM_ReadOptionTable(&device.Options, &device.Handles, FALSE, FALSE);
    device.pClients = &clients;
    device.pQueue = &state;
    client.pDevice = &device;
    client.ulHead = 1;
    clients.pFirst = clients.pLast = &client;
    clients.ulCount = 1;
    clients.apCurrent[0] = &client;
    state.pDevice = &device;
    state.ulChipFamily = family;
    state.RegisterBlock = rig_->registers();
    if (family == QS_CHIP_FAMILY_50)
      QS_BuildRegisterMapF50(&state.Map, rig_->registers());
    else
      QS_BuildRegisterMap(&state.Map, rig_->registers());
    EngQueryPerformanceFrequency(&state.llFrequency);
    state.QS_DISABLE_FLAGS = device.Options.aflDisable[0];
    state.ulSmartSaveSeconds = device.Options.ulSmartSaveTimeOut;
    state.llWaitTimeOutTicks = state.llFrequency * state.ulSmartSaveSeconds;
    state.ulConfirmSeconds = device.Options.ulAsicResponseTimeOutLimit;
    state.pucWriteBack = write_back.data();
    const ULONG watch[] = {0x390, 0x1C4, 0x1CF, 0x1FE, 0x1FF};
    state.ulWatchCount = 5;
    for (ULONG i = 0; i < 5; ++i) state.aulWatch[i] = watch[i];
  }

  std::size_t Count(ULONG code) const { return miniport_->requests(code).size(); }

  std::unique_ptr<ChipRig> rig_;
  std::unique_ptr<sim::gdi::Engine> engine_;
  std::unique_ptr<MiniportDouble> miniport_;
  std::unique_ptr<DriverDouble> driver_;
  ULONG family_ = 26;
  CMM_DEVICE device{};
  CMM_CLIENT_LIST clients{};
  CMM_CLIENT client{};
  QS_STATE state{};
  alignas(64) std::array<UCHAR, QS_WRITEBACK_SIZE> write_back{};
};

// Never true.
class Never final : public QS_WAIT_PREDICATE {
 public:
  Never(QS_STATE* s, void*) : QS_WAIT_PREDICATE(s) {}
  BOOL Test() override {
    ++tests;
    return FALSE;
  }
  ULONG tests = 0;
};

// True once the loop has timed out this many times.
class AfterTimeOuts final : public QS_WAIT_PREDICATE {
 public:
  AfterTimeOuts(QS_STATE* s, ULONG n) : QS_WAIT_PREDICATE(s), n(n) {}
  BOOL Test() override {
    if (bTimedOut) {
      ++seen;
      bTimedOut = FALSE;
    }
    return seen >= n;
  }
  ULONG n, seen = 0;
};

TEST_F(Waits, AConditionAlreadyTrueEndsAtOnce) {
  Boot();
  Start();
  rig_->write(1402, 0x5);
  QS_WAIT_BITS_SET p(&state, 0x5, rig_->registers() + 1402);
  const auto t0 = rig_->now();
  EXPECT_EQ(QS_Wait(&p), 1u);
  EXPECT_LT(rig_->now() - t0, 1'000'000u);
  EXPECT_FALSE(p.bTimedOut);
}

TEST_F(Waits, DefaultsRecoverAStuckEngineOnceAfterTheTimeOutAndTheConfirmationWindow) {
  Boot();
  miniport_->set_dword(u"DisableSmartSave", 0);
  Start();
  state.StopFlags |= QS_STATE_RECOVERY_LOG;
  rig_->chip().set_engine_hung(true);
  int resets = 0;
  miniport_->on_recovery = [&] { ++resets; };
  Never p(&state, nullptr);
  const auto t0 = rig_->now();
  EXPECT_EQ(QS_Wait(&p), 0u);
  const auto elapsed = rig_->now() - t0;
  EXPECT_GE(elapsed, 12 * kSecond);
  EXPECT_LT(elapsed, 12 * kSecond + kSecond / 10);
  EXPECT_EQ(resets, 1);
  EXPECT_TRUE(QS_EngineStopped(&state));
  EXPECT_EQ(Count(IOCTL_MP_STORE_CLIENT_BLOCK), 1u);
  EXPECT_EQ(Count(IOCTL_MP_RECOVERY_LOG), 3u);  // hang confirmed, reset asked, reset done
  EXPECT_EQ(miniport_->requests(IOCTL_MP_ENGINE_RECOVERY)[0].input.size(), MP_CLIENT_RECORD_BYTES);
  // Work is done: the stamps read retired; the stop bit is in map entry 0.
  ULONGLONG a = 0;
  std::memcpy(&a, write_back.data() + QS_WB_RETIRED_STAMP_A, 8);
  EXPECT_EQ(a, 0x7FFFFFFFFFFFFFFFull);
  EXPECT_NE(rig_->read(7) & QS_HANG_STOP_BIT, 0u);
  // Every later wait ends at once; a second hang stops nothing more.
  Never again(&state, nullptr);
  EXPECT_EQ(QS_Wait(&again), 0u);
  EXPECT_EQ(again.tests, 0u);
  QS_StopAndRecover(&state);
  EXPECT_EQ(resets, 1);
}

TEST_F(Waits, AWatchedRegisterThatMovesIsNoHang) {
  Boot();
  miniport_->set_dword(u"DisableSmartSave", 0);
  miniport_->set_dword(u"SmartSaveTimeout", 1);
  miniport_->set_dword(u"AsicResponseTimeOutLimit", 1);
  Start();
  // A slow command processor works through a long ring: its packet counter (a watched register) moves.
  rig_->load_microcode();
  sim::machine::RingWriter w = rig_->setup_ring(rig_->frame_buffer().part(0x100000, 0x10000), {});
  rig_->run_cp();
  rig_->chip().cp().set_slow(kSlow);
  std::vector<std::uint32_t> stream;
  while (stream.size() < 0x3000) {
    stream.push_back(QS_Type3(64, 0x10));
    stream.insert(stream.end(), 63, 0);
  }
  ASSERT_TRUE(w.submit(stream));
  // The wait goes on through three time-outs, each a new deadline after a confirmation that saw work.
  AfterTimeOuts p(&state, 3);
  const auto t0 = rig_->now();
  EXPECT_EQ(QS_Wait(&p), 1u);
  EXPECT_GE(rig_->now() - t0, 3 * kSecond);
  EXPECT_FALSE(QS_EngineStopped(&state));
  EXPECT_EQ(Count(IOCTL_MP_ENGINE_RECOVERY), 0u);
  EXPECT_EQ(Count(IOCTL_MP_STORE_CLIENT_BLOCK), 3u);
  EXPECT_NE(QS_ReadMapRegister(&state.Map, QS_MAP_ENGINE_STATUS) & QS_ENGINE_BUSY, 0u);  // still working
}

// "DisableSmartSave" set (the default): a wait on a hung engine is never ended by the module. It hands
// the miniport a client block at every time-out and ends when its condition holds (here the register is
// set at the third block), with the engine neither stopped nor reset.
TEST_F(Waits, WithSmartSaveDisabledAWaitRunsUntilItsConditionHolds) {
  Boot();
  miniport_->set_dword(u"SmartSaveTimeout", 1);
  Start();
  ASSERT_NE(state.QS_DISABLE_FLAGS & QS_DISABLE_SMART_SAVE, 0u);  // the default
  rig_->chip().set_engine_hung(true);
  unsigned blocks = 0;
  miniport_->on_client_block = [&] {
    if (++blocks == 3) rig_->write(1403, 0x1);
  };
  const auto t0 = rig_->now();
  EXPECT_EQ(QS_WaitBitsSet(&client, 0x1, rig_->registers() + 1403), 0u);
  EXPECT_GE(rig_->now() - t0, 3 * kSecond);
  EXPECT_LT(rig_->now() - t0, 4 * kSecond);
  EXPECT_EQ(rig_->read(1403) & 1, 1u);
  EXPECT_FALSE(QS_EngineStopped(&state));
  EXPECT_EQ(Count(IOCTL_MP_STORE_CLIENT_BLOCK), 3u);
  EXPECT_EQ(Count(IOCTL_MP_ENGINE_RECOVERY), 0u);
  miniport_->on_client_block = nullptr;
  // The client block carries the two stamp registers.
  rig_->write(1400, 0xAA);
  rig_->write(1401, 0xBB);
  miniport_->clear_requests();
  QS_SendClientBlock(&state);
  const auto r = miniport_->requests(IOCTL_MP_STORE_CLIENT_BLOCK);
  ASSERT_EQ(r.size(), 1u);
  MP_CLIENT_HEADER h{};
  std::memcpy(&h, r[0].input.data(), sizeof h);
  EXPECT_EQ(h.ulRegister1400, 0xAAu);
  EXPECT_EQ(h.ulRegister1401, 0xBBu);
}

// A wait whose condition never holds does not run for ever, "DisableSmartSave" or not: at its
// QS_WAIT_MOST_TIME_OUTS-th time-out in a row the engine is declared hung, stopped and reset once, and
// the wait answers 0; later waits end at once.
TEST_F(Waits, AWaitThatNeverEndsIsEndedAsAHangAtItsBound) {
  Boot();
  miniport_->set_dword(u"SmartSaveTimeout", 1);
  Start();
  ASSERT_NE(state.QS_DISABLE_FLAGS & QS_DISABLE_SMART_SAVE, 0u);  // the default
  state.StopFlags |= QS_STATE_RECOVERY_LOG;
  rig_->chip().set_engine_hung(true);
  Never p(&state, nullptr);
  const auto t0 = rig_->now();
  EXPECT_EQ(QS_Wait(&p), 0u);
  EXPECT_GE(rig_->now() - t0, QS_WAIT_MOST_TIME_OUTS * kSecond);
  EXPECT_LT(rig_->now() - t0, (QS_WAIT_MOST_TIME_OUTS + 1) * kSecond);
  EXPECT_TRUE(QS_EngineStopped(&state));
  EXPECT_EQ(Count(IOCTL_MP_STORE_CLIENT_BLOCK), QS_WAIT_MOST_TIME_OUTS);
  EXPECT_EQ(Count(IOCTL_MP_ENGINE_RECOVERY), 1u);
  EXPECT_EQ(Count(IOCTL_MP_RECOVERY_LOG), 3u);  // hung, reset asked, reset done
  EXPECT_NE(rig_->read(7) & QS_HANG_STOP_BIT, 0u);
  Never again(&state, nullptr);
  EXPECT_EQ(QS_Wait(&again), 0u);
  EXPECT_EQ(again.tests, 0u);
}

TEST_F(Waits, WithoutAClientNoBlockGoesOutAndTheRecoveryCarriesNone) {
  Boot(50);
  miniport_->set_dword(u"DisableSmartSave", 0);
  miniport_->set_dword(u"SmartSaveTimeout", 1);
  miniport_->set_dword(u"AsicResponseTimeOutLimit", 1);
  Start();
  clients.apCurrent[0] = nullptr;
  rig_->chip().set_engine_hung(true);
  Never p(&state, nullptr);
  EXPECT_EQ(QS_Wait(&p), 0u);
  EXPECT_EQ(Count(IOCTL_MP_STORE_CLIENT_BLOCK), 0u);
  ASSERT_EQ(Count(IOCTL_MP_ENGINE_RECOVERY), 1u);
  EXPECT_TRUE(miniport_->requests(IOCTL_MP_ENGINE_RECOVERY)[0].input.empty());
  EXPECT_EQ(rig_->read(7) & QS_HANG_STOP_BIT, 0u);  // family 50 leaves entry 0
}

TEST_F(Waits, ServicesSixtyFourToSixtySeven) {
  Boot();
  miniport_->set_dword(u"SmartSaveTimeout", 1);
  Start();
  rig_->write(1403, 0x3);
  EXPECT_EQ(QS_WaitBitsSet(&client, 0x3, rig_->registers() + 1403), 0u);
  EXPECT_EQ(QS_WaitBitsClear(&client, 0x4, rig_->registers() + 1403), 0u);
  EXPECT_EQ(Count(IOCTL_MP_STORE_CLIENT_BLOCK), 0u);
  EXPECT_EQ(QS_WaitBitsSet(nullptr, 0x3, rig_->registers() + 1403), 1u);
  EXPECT_EQ(QS_WaitDisplayStatus(nullptr, 1), 1u);
  // Selectors other than 16, 32, 64 and 128 answer 1 without waiting.
  for (ULONG selector : {0u, 8u, 48u, 256u}) EXPECT_EQ(QS_WaitScratch(&client, selector, 0), 1u) << selector;
  // A scratch value whose write-back is off is read from its register.
  state.QS_DISABLE_FLAGS |= QS_DISABLE_3D_SCRATCH0_WRITE_BACK;
  rig_->write(1406, 0x77);
  EXPECT_EQ(QS_WaitScratch(&client, 64, 0x77), 0u);
  EXPECT_EQ(Count(IOCTL_MP_STORE_CLIENT_BLOCK), 0u);
  ULONG v = 0;
  std::memcpy(&v, write_back.data() + 24, 4);
  EXPECT_EQ(v, 0x77u);
}

// A scratch value the engine never writes back (the read-back's, selector 16) ends the wait at its first
// time-out, after the client block and with the engine left running: the service answers the failure. A
// value that arrives by then is taken.
struct ScratchCase {
  const char* what;
  bool arrives;  // written back when the first client block goes out
  ULONG answer;
};
class ScratchWaits : public Waits, public ::testing::WithParamInterface<ScratchCase> {};

TEST_P(ScratchWaits, AValueThatDoesNotComeEndsTheWaitAtItsTimeOut) {
  const ScratchCase c = GetParam();
  Boot();
  miniport_->set_dword(u"SmartSaveTimeout", 1);
  Start();
  constexpr ULONG kValue = 0x1234;
  miniport_->on_client_block = [&] {
    if (c.arrives) std::memcpy(write_back.data() + 16, &kValue, sizeof kValue);
  };
  const auto t0 = rig_->now();
  EXPECT_EQ(QS_WaitScratch(&client, 16, kValue), c.answer);
  EXPECT_GE(rig_->now() - t0, kSecond);
  EXPECT_LT(rig_->now() - t0, 2 * kSecond);
  EXPECT_EQ(Count(IOCTL_MP_STORE_CLIENT_BLOCK), 1u);
  EXPECT_FALSE(QS_EngineStopped(&state));
  miniport_->on_client_block = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Values, ScratchWaits,
                         ::testing::Values(ScratchCase{"NeverWrittenBack", false, QS_ERR_WAIT_FAILED},
                                           ScratchCase{"WrittenBackByTheTimeOut", true, 0}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Waits, TheDisplayStatusOfAControllerThatIsOffCountsAsOne) {
  Boot(50);
  miniport_->set_dword(u"SmartSaveTimeout", 1);
  Start();  // family 50 has neither status register: the controller reads as off
  const auto t0 = rig_->now();
  EXPECT_EQ(QS_WaitDisplayStatus(&client, 7), 0u);  // any non-zero state is 1: met at once
  EXPECT_LT(rig_->now() - t0, kSecond / 1000);
  EXPECT_EQ(Count(IOCTL_MP_STORE_CLIENT_BLOCK), 0u);
}

// The scan-line window and its wait on head 1 of the chip, at 640x480 with 525 lines in all: the window
// is the first quarter of the blank below the picture and its bottom border.
TEST_F(Waits, TheScanLineWaitEndsInTheFirstLinesOfTheBlank) {
  Boot();
  Start();
  auto& chip = rig_->chip();
  rig_->write(130, 479u << 16 | 524);
  chip.set_pll(7, 2u << 16 | 75);
  chip.set_pll(3, 6 | 0x8000);
  ASSERT_NE(chip.timing(0).pixel_clock_hz, 0u);
  struct Case {
    ULONG borders;  // register 142: top in bits 16-25, bottom in bits 0-9
    ULONG start, end;
  };
  for (const Case& c : {Case{0, 480, 491}, Case{8u << 16 | 4, 484, 492}, Case{60u << 16 | 0, 480, 480}}) {
    rig_->write(142, c.borders);
    QS_LINE_WINDOW w{};
    ASSERT_TRUE(QS_ScanLineWindow(&state.Map, 1, &w));
    EXPECT_EQ(w.ulStart, c.start) << c.borders;
    EXPECT_EQ(w.ulEnd, c.end) << c.borders;
  }
  rig_->write(142, 0);
  QS_LINE_WINDOW w{};
  EXPECT_FALSE(QS_ScanLineWindow(&state.Map, 3, &w));
  EXPECT_EQ(QS_WaitScanLine(&state, 3), 0u);

  // Off: met at once, wherever the position is.
  auto line = [&] { return (rig_->read(132) >> 16) & 0xFFF; };
  rig_->write(20, rig_->read(20) & ~QS_DISPLAY_ENABLED);
  auto t0 = rig_->now();
  EXPECT_EQ(QS_WaitScanLine(&state, 1), 1u);
  EXPECT_LT(rig_->now() - t0, kSecond / 10000);
  // On: from the middle of the picture the wait ends inside the window, within one frame.
  rig_->write(20, rig_->read(20) | QS_DISPLAY_ENABLED);
  const std::uint64_t frame = chip.timing(0).frame_ns;
  while (line() < 200 || line() > 300) rig_->advance(frame / 50);
  t0 = rig_->now();
  EXPECT_EQ(QS_WaitScanLine(&state, 1), 1u);
  const ULONG at = line();
  EXPECT_GE(at, 480u);
  EXPECT_LE(at, 491u);
  EXPECT_LT(rig_->now() - t0, frame);
  EXPECT_EQ(Count(IOCTL_MP_STORE_CLIENT_BLOCK), 0u);

  // Lines as short as any monitor takes (about 8 us, a 123 kHz line rate), with a one-line window: this
  // thread polls alone, so its pauses move time in larger steps, never so large as to pass over the line.
  rig_->write(142, 60u << 16);  // the window is line 480 alone
  chip.set_pll(7, 0u << 16 | 75);
  chip.set_pll(3, 8 | 0x8000);
  const std::uint64_t fast_frame = chip.timing(0).frame_ns, line_ns = fast_frame / 525;
  ASSERT_LT(line_ns, 8'200u);
  for (std::uint64_t phase = 0; phase < 8; ++phase) {  // the wait starts at eight points of a line
    while (line() < 200 || line() > 300) rig_->advance(fast_frame / 50);
    rig_->advance(phase * line_ns / 8);
    const ULONG from = line();
    t0 = rig_->now();
    EXPECT_EQ(QS_WaitScanLine(&state, 1), 1u);
    EXPECT_EQ(line(), 480u) << phase;
    EXPECT_LT(rig_->now() - t0, (481 - from) * line_ns) << "the line's first pass was missed; phase " << phase;
  }
  rig_->write(142, 0);

  // A controller without a pixel clock stays on one line: the wait gives up after a tenth of a second
  // without a time-out's client block or a stop.
  chip.set_pll(3, 0 | 0x8000);
  ASSERT_EQ(chip.timing(0).pixel_clock_hz, 0u);
  ASSERT_LT(line(), 480u);
  t0 = rig_->now();
  EXPECT_EQ(QS_WaitScanLine(&state, 1), 0u);
  EXPECT_GE(rig_->now() - t0, kSecond / 10);
  EXPECT_LT(rig_->now() - t0, kSecond / 5);
  EXPECT_EQ(Count(IOCTL_MP_STORE_CLIENT_BLOCK), 0u);
  EXPECT_FALSE(QS_EngineStopped(&state));
}

}  // namespace

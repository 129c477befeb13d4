// Register-update lists through the private requests: field mode (one list per field, flips of the
// double-buffered address, parity wait, the status report), counter mode (condition registers, the
// pending apply, deferred tails, the wait limit), and the checks on what a client hands in.
#include <cstring>
#include <memory>
#include <vector>

#include "inc/mm_interfaces.h"
#include "mmlib/mm_internal.h"
#include "mmlib/tests/mm_fixture.h"
#include "win/ke.h"

namespace {

constexpr ULONG kRlWindowDwords = 0x4000;
constexpr ULONG kRlFieldBit = 0x40;        // group-0 status bit of the field source 0x20001000
constexpr ULONG kRlController1Bit = 0x4;   // group-0 status bit of display controller 1 (0x8000000)
constexpr ULONG kRlStatus0 = 0x11;
constexpr ULONG kRlCounterMode = 0x1;
// Parameter-block selectors.
constexpr ULONG kRlSetMode = 0x10000, kRlSetOffset = 0x20000, kRlSetFlip = 0x80000, kRlSetWrite = 0x100000,
                kRlSetRingEnd = 0x800000, kRlSetParityWait = 0x1000000, kRlSetParity = 0x4000000,
                kRlSetRingStart = 0x8000000;

struct RlEntry {
  ULONG tag = 0;
  ULONG count = 0;
  ULONG pairs[16][2] = {};
};
static_assert(sizeof(RlEntry) == 136);

RlEntry RlList(ULONG tag, std::initializer_list<std::pair<ULONG, ULONG>> pairs, ULONG count = ~0u) {
  RlEntry e;
  e.tag = tag;
  ULONG n = 0;
  for (const auto& [reg, value] : pairs) {
    e.pairs[n][0] = reg;
    e.pairs[n][1] = value;
    ++n;
  }
  e.count = count == ~0u ? n : count;
  return e;
}

class MmRegList : public mmtest::MmFixture {
 protected:
  void SetUp() override {
    MmFixture::SetUp();
    registers.assign(kRlWindowDwords, 0);
    init.pvRegisters = registers.data();
    ASSERT_EQ(Initialize(), 0u);
    mm->extension = nullptr;  // synchronized work runs directly without a video port
    mm->attached = 1;
    vMMInitInterruptClients(mm.get());
  }

  // A private request to the library of `to` (the fixture's adapter unless given).
  ULONG Send(ULONG code, const void* in, ULONG inSize, ULONG outSize = 64, MM_CONTEXT* to = nullptr) {
    out.assign(outSize / 4 + 1, 0xCCCCCCCC);
    MM_PRIVATE_REQUEST r{code, inSize, const_cast<void*>(in), outSize, outSize ? out.data() : nullptr};
    status = STATUS_BLOCK{};
    VIDEO_REQUEST_PACKET p{0x23212C, &status, &r, MM_PRIVATE_REQUEST_SIZE, &r, MM_PRIVATE_REQUEST_SIZE};
    return ulMMPrivateRequest(to ? to : mm.get(), 0x23212C, &p);
  }
  ULONG StartWith(std::initializer_list<std::pair<ULONG, ULONG>> dwords, MM_CONTEXT* to = nullptr) {
    ULONG p[16] = {};
    for (const auto& [i, v] : dwords) p[i] = v;
    return Send(MMREQ_REGLIST_START, p, sizeof p, 64, to);
  }
  // A field-mode start: write and flip, ring [0, ring), address offset 0x100.
  ULONG StartField(ULONG ring, ULONG extraSelect = 0, ULONG parity = 0, MM_CONTEXT* to = nullptr) {
    return StartWith({{0, kRlSetMode | kRlSetOffset | kRlSetFlip | kRlSetWrite | kRlSetRingEnd | kRlSetRingStart |
                              extraSelect},
                      {2, 0}, {3, 0x100}, {5, ring}, {6, parity}, {7, 0}},
                     to);
  }
  ULONG Sync(const RlEntry& e, MM_CONTEXT* to = nullptr) { return Send(MMREQ_REGLIST_WRITE_SYNC, &e, sizeof e, 64, to); }
  // One interrupt of a group-0 source: its interrupt-time clients run; queued DPCs are dropped.
  void Fire(ULONG bit, MM_CONTEXT* at = nullptr) {
    MM_CONTEXT* c = at ? at : mm.get();
    auto* regs = static_cast<ULONG*>(c->registers);
    regs[kRlStatus0] = bit;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    bMMInterruptService(c);
    for (auto& set : c->dpcListSet)
      for (KDPC& dpc : set) KeRemoveQueueDpc(&dpc);
    for (auto& set : c->dpcSlotSet)
      for (KDPC& dpc : set) KeRemoveQueueDpc(&dpc);
    KeLowerIrql(old);
    regs[kRlStatus0] = 0;
  }
  std::vector<ULONG> Status(ULONG outSize = 128, MM_CONTEXT* of = nullptr) {
    ULONG zero = 0;
    EXPECT_EQ(Send(MMREQ_REGLIST_STATUS, &zero, 4, outSize, of), 0u);
    return std::vector<ULONG>(out.begin(), out.begin() + (status.Information >= 4 ? status.Information / 4 : 1));
  }

  std::vector<ULONG> out;
  STATUS_BLOCK status{};
};

TEST_F(MmRegList, FieldModeWritesOneListPerFieldAndFlipsTheDoubleBufferedAddress) {
  ASSERT_EQ(StartField(4), 0u);
  EXPECT_EQ(out[0], 0x80000000u);
  EXPECT_EQ(status.Information, 64u);
  R(284) = 0x000C0007;
  // The first pair's value is also the buffer address the flip writes.
  for (ULONG i = 0; i < 3; ++i) ASSERT_EQ(Sync(RlList(0, {{400, 0x10000 * (i + 1)}, {300, i + 1}})), 0u) << i;
  EXPECT_EQ(R(272), 0u) << "nothing applies before a field";

  Fire(kRlFieldBit);
  EXPECT_EQ(R(272), 0x10000u + 0x100);
  EXPECT_EQ(R(284), 0x40u) << "toggle 0: the mode flags, the control bits cleared";
  EXPECT_EQ(R(124), (1u << 16) | 1);
  Fire(kRlFieldBit);
  EXPECT_EQ(R(275), 0x20000u + 0x100);
  EXPECT_EQ(R(284), 3u) << "toggle 1: mode 3, bit 0x40 flipped back";
  EXPECT_EQ(R(124), (2u << 16) | 2);

  const std::vector<ULONG> report = Status();
  EXPECT_EQ(report, (std::vector<ULONG>{3, 0x10000, 0x20000, 0x30000}));
  Fire(kRlFieldBit);
  Fire(kRlFieldBit);  // the ring is empty: nothing happens
  EXPECT_EQ(R(272), 0x30000u + 0x100);
  EXPECT_EQ(R(124), (3u << 16) | 3);
  EXPECT_EQ(Status(), (std::vector<ULONG>{2, 0x20000, 0x30000}));
}

// Each adapter keeps its own lists: a start on a second adapter leaves the first one's ring alone, and
// a list queued on the first is written through the first adapter's registers only.
TEST_F(MmRegList, EachAdapterKeepsItsOwnRing) {
  std::vector<ULONG> registers2(kRlWindowDwords, 0);
  std::vector<UCHAR> a2(MM_BUFFER_A_BYTES), b2(MM_BUFFER_B_BYTES);
  auto mm2 = std::make_unique<MM_CONTEXT>();
  std::memset(mm2.get(), 0, sizeof(MM_CONTEXT));
  int extension2 = 0;
  mmtest::Fake().devices[&extension2] = mm2.get();
  MP_MM_INIT init2 = init;
  init2.pvExtension = &extension2;
  init2.pvRegisters = registers2.data();
  ASSERT_EQ(ulMMInitialize(&init2, mm2.get(), 0, a2.data(), b2.data()), 0u);
  mm2->extension = nullptr;
  mm2->attached = 1;
  vMMInitInterruptClients(mm2.get());

  ASSERT_EQ(StartField(4), 0u);
  ASSERT_EQ(Sync(RlList(0, {{400, 0x10000}, {300, 1}})), 0u);
  ASSERT_EQ(StartField(4, 0, 0, mm2.get()), 0u);
  ASSERT_EQ(Sync(RlList(0, {{400, 0x70000}, {300, 7}}), mm2.get()), 0u);
  EXPECT_EQ(Status(128, mm2.get()), (std::vector<ULONG>{0})) << "nothing applied on the second adapter";

  Fire(kRlFieldBit);
  EXPECT_EQ(R(272), 0x10000u + 0x100) << "the first adapter's list survived the second one's start";
  EXPECT_EQ(R(300), 1u);
  EXPECT_EQ(registers2[272], 0u);
  EXPECT_EQ(registers2[300], 0u);
  Fire(kRlFieldBit, mm2.get());
  EXPECT_EQ(registers2[272], 0x70000u + 0x100);
  EXPECT_EQ(registers2[300], 7u);
  EXPECT_EQ(R(300), 1u);
  mmtest::Fake().devices.erase(&extension2);
}

TEST_F(MmRegList, FieldModeWritesThePairsOfEachList) {
  ASSERT_EQ(StartField(2), 0u);
  ASSERT_EQ(Sync(RlList(0, {{301, 0x1111}, {302, 0x2222}})), 0u);
  Fire(kRlFieldBit);
  EXPECT_EQ(R(301), 0x1111u);
  EXPECT_EQ(R(302), 0x2222u);
  EXPECT_EQ(R(260) & 1, 0u) << "the register lock is given back";
  // WRITE writes at once, outside the ring.
  const RlEntry now = RlList(0, {{303, 5}});
  ASSERT_EQ(Send(MMREQ_REGLIST_WRITE, &now, 16), 0u);
  EXPECT_EQ(R(303), 5u);
  EXPECT_EQ(status.Information, 4u);
}

TEST_F(MmRegList, ParityWaitAppliesOnlyOnFieldsOfTheWantedParity) {
  ASSERT_EQ(StartField(8, kRlSetParityWait | kRlSetParity, 1), 0u);
  for (ULONG i = 0; i < 4; ++i) ASSERT_EQ(Sync(RlList(0, {{310 + i, 1}})), 0u);
  struct Field {
    ULONG parityRegister;
    ULONG appliedAfter;
  } fields[] = {{0, 0}, {0, 0}, {1, 1}, {0, 1}, {1, 2}, {0, 2}, {1, 3}};
  ULONG n = 0;
  for (const Field& f : fields) {
    R(524) = f.parityRegister;
    Fire(kRlFieldBit);
    EXPECT_EQ(R(124) >> 16, f.appliedAfter) << "field " << n;
    ++n;
  }
  EXPECT_EQ(R(313), 0u) << "the fourth list waits for the next field of parity 1";
}

TEST_F(MmRegList, RingRangeParameterSizeAndAFullRingAreRefused) {
  struct Case {
    const char* what;
    ULONG start, end;
    ULONG result, word;
  } cases[] = {
      {"start 0, end 17", 0, 17, MMREQ_REFUSED, 0x80000040},
      {"start 0, end 16", 0, 16, 0, 0x80000000},
      {"start 5, end 5: one entry", 5, 5, 0, 0x80000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartWith({{0, kRlSetRingEnd | kRlSetRingStart | kRlSetWrite}, {5, c.end}, {7, c.start}}), c.result)
        << c.what;
    EXPECT_EQ(out[0], c.word) << c.what;
    Send(MMREQ_REGLIST_STOP, nullptr, 0);
  }
  ULONG shortBlock[15] = {};
  EXPECT_EQ(Send(MMREQ_REGLIST_START, shortBlock, sizeof shortBlock), MMREQ_REFUSED);
  EXPECT_EQ(out[0], 0x80000001u);

  ASSERT_EQ(StartField(16), 0u);
  for (ULONG i = 0; i < 16; ++i) ASSERT_EQ(Sync(RlList(0, {{320, i}})), 0u) << i;
  EXPECT_EQ(Sync(RlList(0, {{320, 99}})), MMREQ_REFUSED);
  EXPECT_EQ(out[0], 0x80000010u);
  const std::vector<ULONG> report = Status(20 * 4);
  ASSERT_GE(report.size(), 1u);
  EXPECT_EQ(report[0], 0u) << "nothing applied yet";
  for (ULONG i = 0; i < 16; ++i) Fire(kRlFieldBit);
  EXPECT_EQ(R(320), 15u) << "the refused list was not queued";
}

TEST_F(MmRegList, BadListsAndShortBuffersAreRefusedAndWriteNothing) {
  ASSERT_EQ(StartField(4), 0u);
  RlEntry tooMany = RlList(0, {{330, 1}});
  tooMany.count = 17;
  RlEntry outside = RlList(0, {{330, 1}, {kRlWindowDwords, 2}});
  RlEntry good = RlList(0, {{330, 1}, {331, 2}, {332, 3}});
  struct Case {
    const char* what;
    ULONG code;
    const RlEntry* entry;
    ULONG inSize, outSize;
  } cases[] = {
      {"count above 16", MMREQ_REGLIST_WRITE, &tooMany, sizeof(RlEntry), 4},
      {"pairs beyond the input", MMREQ_REGLIST_WRITE, &good, 8 + 16, 4},
      {"register outside the window", MMREQ_REGLIST_WRITE, &outside, sizeof(RlEntry), 4},
      {"synchronized list shorter than an entry", MMREQ_REGLIST_WRITE_SYNC, &good, 128, 4},
      {"register outside the window, synchronized", MMREQ_REGLIST_WRITE_SYNC, &outside, sizeof(RlEntry), 4},
      {"output below one dword", MMREQ_REGLIST_WRITE, &good, sizeof(RlEntry), 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(c.code, c.entry, c.inSize, c.outSize), MMREQ_REFUSED) << c.what;
    EXPECT_EQ(R(330), 0u) << c.what;
  }
  for (ULONG i = 0; i < 4; ++i) Fire(kRlFieldBit);
  EXPECT_EQ(R(330), 0u) << "nothing was queued";
  EXPECT_EQ(Status()[0], 0u);

  // The reply needs one dword per ring entry and one more; an input whose first dword is not 0 is refused.
  ULONG zero = 0, one = 1;
  EXPECT_EQ(Send(MMREQ_REGLIST_STATUS, &zero, 4, 4 * 4), MMREQ_REFUSED);
  EXPECT_EQ(out[0], 0x8FFFFFFFu);
  EXPECT_EQ(Send(MMREQ_REGLIST_STATUS, &one, 4, 5 * 4), MMREQ_REFUSED);
  EXPECT_EQ(Send(MMREQ_REGLIST_STATUS, &zero, 4, 5 * 4), 0u);
}

TEST_F(MmRegList, CounterModeWaitsForItsConditionAndForTheChipToTakeTheLastList) {
  ASSERT_EQ(StartWith({{0, kRlCounterMode}}), 0u);
  EXPECT_EQ(out[0], 0x80000000u);
  // A list waiting for register 500 to reach 10: queued, then written on the controller's interrupt.
  R(500) = 5;
  R(286) = 0x77;
  ASSERT_EQ(Sync(RlList(0x101, {{500, 10}, {340, 7}})), 0u);
  EXPECT_EQ(R(340), 0u);
  Fire(kRlController1Bit);
  EXPECT_EQ(R(340), 0u) << "still below the target";
  R(500) = 10;
  Fire(kRlController1Bit);
  EXPECT_EQ(R(340), 7u);
  EXPECT_EQ(R(500), 10u) << "the condition pair is not written";
  // The chip has not moved register 286 yet: the next list waits in the ring.
  const RlEntry second = RlList(0x200, {{341, 8}});
  ASSERT_EQ(Send(MMREQ_REGLIST_WRITE, &second, sizeof second), 0u);
  EXPECT_EQ(R(341), 0u);
  Fire(kRlController1Bit);
  EXPECT_EQ(R(341), 0u);
  std::vector<ULONG> report = Status();
  EXPECT_EQ(report, (std::vector<ULONG>{4, 0x101, 0, 0, 0x200}));
  R(286) = 0x78;
  Fire(kRlController1Bit);
  EXPECT_EQ(R(341), 8u);
  EXPECT_EQ(Status(), (std::vector<ULONG>{3, 0x200, 0x101, 0}));
  // Once in counter mode a start without the bit stays in counter mode.
  EXPECT_EQ(StartWith({{0, kRlSetWrite | kRlSetRingEnd}, {5, 2}}), 0u);
  R(286) = 0x79;
  ASSERT_EQ(Sync(RlList(0x300, {{342, 9}})), 0u);
  EXPECT_EQ(R(342), 9u) << "an idle ring writes a list without a condition at once";
  EXPECT_EQ(Send(MMREQ_REGLIST_STOP, nullptr, 0), 0u);
}

TEST_F(MmRegList, CounterModeTailWaitsItsFieldsAndTheWaitLimitResets) {
  ASSERT_EQ(StartWith({{0, kRlCounterMode}}), 0u);
  RlEntry withTail = RlList(0x400, {{350, 1}, {0xFEEDBEEF, (2u << 16) | 1}, {351, 2}}, 1);
  ASSERT_EQ(Sync(withTail), 0u);
  EXPECT_EQ(R(350), 1u);
  EXPECT_EQ(R(351), 0u);
  R(286) = 1;  // the chip took the list
  Fire(kRlController1Bit);
  EXPECT_EQ(R(351), 0u) << "one field of two";
  Fire(kRlController1Bit);
  EXPECT_EQ(R(351), 2u);

  // A tail that claims more pairs than the entry holds is refused.
  RlEntry badTail = RlList(0x500, {{352, 1}, {0xFEEDBEEF, (1u << 16) | 15}}, 1);
  EXPECT_EQ(Sync(badTail), MMREQ_REFUSED);
  EXPECT_EQ(R(352), 0u);

  // Wait limit 50: a condition that never holds resets the service after 51 waiting fields.
  ULONG configure[16] = {1u << 16};
  configure[8] = 50;
  ASSERT_EQ(Send(MMREQ_REGLIST_CONFIGURE, configure, sizeof configure), 0u);
  R(286) = 2;
  ASSERT_EQ(Sync(RlList(0x601, {{501, 100}, {353, 3}})), 0u);
  // The request's own try is the first wait; 49 fields make 50.
  for (ULONG i = 0; i < 49; ++i) Fire(kRlController1Bit);
  EXPECT_EQ(Status()[0], 4u) << "still queued after 50 waits";
  Fire(kRlController1Bit);
  EXPECT_EQ(Status()[0], 0u) << "reset: nothing queued, nothing applied";
  EXPECT_EQ(R(353), 0u);
  configure[8] = 49;  // below the smallest limit: kept at 50
  ASSERT_EQ(Send(MMREQ_REGLIST_CONFIGURE, configure, sizeof configure), 0u);
  EXPECT_EQ(mm->lib.regList.waitLimit, 50u);
}

// A client sizes the status reply by the ring: one dword per entry and one more. A full ring outgrows that
// by its history; the reply then lists the queued entries that fit, and its count says how many.
TEST_F(MmRegList, TheStatusOfAFullRingListsWhatFitsTheClientsReply) {
  ASSERT_EQ(StartField(4), 0u);
  ASSERT_EQ(Sync(RlList(0, {{400, 0x10000}})), 0u);
  Fire(kRlFieldBit);
  for (ULONG i = 2; i <= 5; ++i) ASSERT_EQ(Sync(RlList(0, {{400, 0x10000 * i}})), 0u) << i;
  struct Case {
    ULONG outDwords;
    std::vector<ULONG> reply;
  } cases[] = {
      {5, {4, 0, 0x10000, 0x20000, 0x30000}},
      {6, {5, 0, 0x10000, 0x20000, 0x30000, 0x40000}},
      {8, {6, 0, 0x10000, 0x20000, 0x30000, 0x40000, 0x50000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Status(c.outDwords * 4), c.reply) << c.outDwords;
    EXPECT_EQ(out[c.outDwords], 0xCCCCCCCCu) << "nothing written past the reply of " << c.outDwords;
  }
  // A ring of one entry still needs room for the count and the history.
  ASSERT_EQ(StartField(1), 0u);
  ULONG zero = 0;
  EXPECT_EQ(Send(MMREQ_REGLIST_STATUS, &zero, 4, 2 * 4), MMREQ_REFUSED);
  EXPECT_EQ(Send(MMREQ_REGLIST_STATUS, &zero, 4, 3 * 4), 0u);
}

// The tracked parity is lost over fields that pass with an empty ring: the next list waits for the
// hardware's parity again instead of landing on a field of the other one.
TEST_F(MmRegList, AfterTheRingRanEmptyTheParityIsTakenFromTheHardwareAgain) {
  ASSERT_EQ(StartField(8, kRlSetParityWait | kRlSetParity, 1), 0u);
  auto field = [&](ULONG parity) {
    R(524) = parity;
    Fire(kRlFieldBit);
    return R(124) >> 16;
  };
  ASSERT_EQ(Sync(RlList(0, {{360, 1}})), 0u);
  EXPECT_EQ(field(1), 1u);
  EXPECT_EQ(field(0), 1u) << "empty ring";
  ASSERT_EQ(Sync(RlList(0, {{361, 2}})), 0u);
  EXPECT_EQ(field(1), 2u) << "a field of the wanted parity takes the list";
  EXPECT_EQ(R(361), 2u);
  ASSERT_EQ(Sync(RlList(0, {{362, 3}})), 0u);
  EXPECT_EQ(field(0), 2u);
  EXPECT_EQ(field(1), 3u);
}

// A client may ask for its field lists at DPC time (dword 4 with selector 0x400000): they apply there.
TEST_F(MmRegList, AFieldClientAtDpcTimeAppliesItsLists) {
  ASSERT_EQ(
      StartWith({{0, kRlSetMode | kRlSetOffset | kRlSetFlip | kRlSetWrite | kRlSetRingEnd | kRlSetRingStart | 0x400000},
                 {3, 0x100},
                 {4, MMINT_KIND_DPC},
                 {5, 4}}),
      0u);
  ASSERT_EQ(Sync(RlList(0, {{400, 0x10000}, {370, 9}})), 0u);
  R(kRlStatus0) = kRlFieldBit;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  bMMInterruptService(mm.get());
  EXPECT_EQ(R(370), 0u) << "nothing at interrupt time";
  for (auto& set : mm->dpcSlotSet)
    for (KDPC& dpc : set) KeRemoveQueueDpc(&dpc);
  for (auto& set : mm->dpcListSet)
    for (KDPC& dpc : set) {
      const KDPC copy = dpc;
      if (KeRemoveQueueDpc(&dpc))
        copy.DeferredRoutine(&dpc, copy.DeferredContext, copy.SystemArgument1, copy.SystemArgument2);
    }
  KeLowerIrql(old);
  R(kRlStatus0) = 0;
  EXPECT_EQ(R(370), 9u);
  EXPECT_EQ(R(272), 0x10000u + 0x100);
}

// Counter-mode configuration takes its bits by number: 2 resets, 4 and 8 choose the controller whose
// interrupt applies the lists, 16 sets the wait limit.
TEST_F(MmRegList, CounterModeConfigureTakesItsBitsByNumber) {
  constexpr ULONG kRlController2Bit = 0x40;  // group-0 status bit of display controller 2 (0x20001000)
  ASSERT_EQ(StartWith({{0, kRlCounterMode}}), 0u);
  auto configure = [&](ULONG select) {
    ULONG p[16] = {select};
    EXPECT_EQ(Send(MMREQ_REGLIST_CONFIGURE, p, sizeof p), 0u);
  };
  R(286) = 1;
  R(502) = 0;
  ASSERT_EQ(Sync(RlList(0x11, {{502, 5}, {380, 1}})), 0u);  // waits for register 502 to reach 5
  configure(0x8);                                           // not a bit of the configuration
  R(502) = 5;
  Fire(kRlController2Bit);
  EXPECT_EQ(R(380), 0u) << "controller 1 still applies";
  configure(1u << 8);
  Fire(kRlController1Bit);
  EXPECT_EQ(R(380), 0u) << "controller 2 applies now";
  Fire(kRlController2Bit);
  EXPECT_EQ(R(380), 1u);
  configure(1u << 4);
  R(286) = 2;
  R(503) = 0;
  ASSERT_EQ(Sync(RlList(0x12, {{503, 5}, {381, 1}})), 0u);
  configure(1u << 2);
  EXPECT_EQ(Status()[0], 0u) << "reset: nothing queued, nothing applied";
  R(503) = 5;
  Fire(kRlController1Bit);
  EXPECT_EQ(R(381), 0u);
}

// What a counter-mode list reads is checked as what it writes: a condition register outside the window
// is refused also when the list's count leaves the condition pair out.
TEST_F(MmRegList, ACounterConditionOutsideTheWindowIsRefused) {
  ASSERT_EQ(StartWith({{0, kRlCounterMode}}), 0u);
  const RlEntry outside = RlList(0x1, {{kRlWindowDwords, 5}}, 0);
  EXPECT_EQ(Send(MMREQ_REGLIST_WRITE, &outside, sizeof outside), MMREQ_REFUSED);
  EXPECT_EQ(Sync(outside), MMREQ_REFUSED);
  for (ULONG i = 0; i < 3; ++i) Fire(kRlController1Bit);
  EXPECT_EQ(Status()[0], 0u);
  // While register 286 still holds the snapshot a reset left there, a new list waits in the ring.
  R(286) = 0xDEADBEEF;
  ASSERT_EQ(Sync(RlList(0x20, {{390, 4}})), 0u);
  EXPECT_EQ(R(390), 0u);
  R(286) = 0;
  Fire(kRlController1Bit);
  EXPECT_EQ(R(390), 4u);
}

}  // namespace

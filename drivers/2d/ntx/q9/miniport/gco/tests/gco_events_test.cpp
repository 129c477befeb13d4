// Events, controller properties, the system-BIOS calls and the command-table object's mode set.
#include <algorithm>
#include <cstring>

#include "gco_kit.h"
#include "hw/bios.h"
#include "hw/chip.h"
#include "hw/pc.h"
#include "machine/machine.h"

namespace gco_test {
namespace {

class Events : public EnabledTest {
 protected:
  void SetUp() override {
    EnabledTest::SetUp();
    if (HasFatalFailure()) return;
    MP().biosCalls.clear();
  }
};

TEST_F(Events, BusyEventsBalanceAndTheSecondClearsEvenAlone) {
  s->ulRules1 |= 0x1000;
  s->Header.aulFeature[0] |= 0x40;
  board->chip().poke(10, 0x40000000);
  EXPECT_EQ(ulGCOSetEvent(s, 0, 2, 0), 1u);
  EXPECT_EQ(R(10) & 0x40000000, 0u) << "no requester left";
  EXPECT_EQ(ulGCOSetEvent(s, 0, 1, 0), 1u);
  EXPECT_EQ(R(10) & 0x40000000, 0x40000000u);
  EXPECT_EQ(ulGCOSetEvent(s, 0, 2, 0), 1u);
  EXPECT_EQ(R(10) & 0x40000000, 0u);
  for (ULONG code : {0u, 8u, 9u, 10u, 12u}) EXPECT_EQ(ulGCOSetEvent(s, 0, code, 0), 0u) << code;
}

TEST_F(Events, SurfaceLayoutAboveThreeIsStoredButWritesNothing) {
  s->Header.aulFeature[1] |= 0x2;
  board->chip().poke(138, 0x12345678);
  EXPECT_EQ(ulGCOSetEvent(s, 0, 6, 4), 0u);
  EXPECT_EQ(s->aulSurfaceLayout[0], 4u);
  EXPECT_EQ(R(138), 0x12345678u);
  EXPECT_EQ(ulGCOSetEvent(s, 0, 6, 3), 1u);
  EXPECT_EQ(R(138) & 0xA000, 0xA000u);
  EXPECT_EQ(ulGCOSetEvent(s, 5, 6, 1), 0u) << "a controller beyond the chip's";
}

// Event 6 reprograms the display FIFO when the layout enters or leaves the group {2, 3}, the one question
// the FIFO routines ask of it. A chip without feature word 2 bit 0x2 takes any value: one above 3 counts
// with {0, 1}, so 3 -> 4 reprograms and 1 -> 4 or 4 -> 0 do not.
TEST_F(Events, SurfaceLayoutReprogramsTheFifoOnlyAcrossTheGroupTwoThree) {
  ResetMiniport();
  board->Serve();
  MP_ADAPTER_INFO i = board->Info(7);  // feature word 2 without bit 0x2
  Prepared q;
  ASSERT_TRUE(bGCOEnable(Handle(), q.block.data(), &i, &q.gco));
  GCO_STATE* t = q.state();
  ASSERT_FALSE(t->Header.aulFeature[1] & 0x2);
  DAL_MODE m{0, 1024, 768, 32, 60};
  ASSERT_EQ(q.gco.SetModeExtended(t, &m, 0, 0, 4096, GDO_DISPLAY_CRT, nullptr), 1u);
  struct Step {
    ULONG value;
    bool reprograms;
  };
  const Step steps[] = {{1, false}, {2, true}, {3, false}, {4, true}, {1, false},
                        {4, false}, {0, false}, {5, false}, {2, true}, {0, true}};
  for (const Step& k : steps) {
    SCOPED_TRACE(testing::Message() << "from " << t->aulSurfaceLayout[0] << " to " << k.value);
    board->chip().clear_access_log();
    EXPECT_EQ(ulGCOSetEvent(t, 0, 6, k.value), 1u);
    EXPECT_EQ(t->aulSurfaceLayout[0], k.value);
    bool fifo = false;
    for (const sim::hw::RegisterAccess& a : board->chip().access_log()) fifo |= a.write && a.index == 188;
    EXPECT_EQ(fifo, k.reprograms) << "the display request register written";
  }
}

TEST_F(Events, PropertyRecordsOfTheWrongSizeAreLeftAlone) {
  struct Case {
    ULONG type, size;
    bool written;
  };
  for (Case c : {Case{1, 8, true}, Case{1, 12, false}, Case{2, 16, false}, Case{2, 20, true}, Case{3, 4, false},
                 Case{4, 8, true}, Case{5, 4, false}, Case{5, 8, true}}) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " size " << c.size);
    ULONG record[6] = {c.size, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
    ulGCOGetControllerProperty(s, 0, c.type, record);
    EXPECT_EQ(record[1] != 0xAAAAAAAA, c.written);
    EXPECT_EQ(record[5], 0xAAAAAAAAu);
  }
  ULONG record[2] = {8, 0};
  ulGCOGetControllerProperty(s, 0, 5, record);
  EXPECT_EQ(record[1], 2u) << "the ROM's value";
  // Types 6 and 7 read no record: the layer passes none.
  ulGCOGetControllerProperty(s, 0, 6, nullptr);
  ulGCOGetControllerProperty(s, 0, 7, nullptr);
  ASSERT_EQ(MP().biosCalls.size(), 2u);
  EXPECT_EQ(MP().biosCalls[0].Eax, 0xA08Fu);
  EXPECT_EQ(MP().biosCalls[0].Ebx & 0xFFF8, 0x1400u);
  EXPECT_EQ(MP().biosCalls[1].Ebx, 0x9400u);
}

// ---- the system-BIOS calls, answered by the board's video BIOS ----

// Board 0 of the default rig alone (a CRT and a flat panel connected), with the system-BIOS calls
// switched on.
class BiosCalls : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    sim::hw::RigDesc rig = sim::hw::DefaultRig();
    rig.boards.resize(1);
    board = &UseRig("default-board0", rig);
    info = board->Info(48);  // a family with the scratch state and the system-BIOS calls
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
    s = p.state();
    ASSERT_TRUE(GcoFeature(s, 1, 0x10) && GcoFeature(s, 1, 0x40));
    ASSERT_NE(Bios(), nullptr);
  }
  sim::hw::VideoBios* Bios() { return board->machine->pc().bios(); }
  ULONG R(ULONG i) { return board->chip().peek(i); }
  Board* board = nullptr;
  MP_ADAPTER_INFO info{};
  Prepared p;
  GCO_STATE* s = nullptr;
};

// The display configuration for the displays asked: the connected ones on the first controller, the
// other connected ones on the second; a failed call is retried in the older forms, whose answer fills
// only the first word; when every form fails the result is 0.
TEST_F(BiosCalls, SystemBiosInfoRetriesAndReportsWhatTheBiosAnswers) {
  GCO_SYSTEM_BIOS_INFO out{0xAAAA, 0xAAAA, {}};
  ASSERT_EQ(ulGCOGetSystemBiosInfo(s, GDO_DISPLAY_CRT | GDO_DISPLAY_LCD, &out), 1u);
  EXPECT_EQ(out.ulBootDisplays, GDO_DISPLAY_CRT) << "the LCD is not connected";
  EXPECT_EQ(out.ulSecondDisplays, GDO_DISPLAY_DFP) << "the other connected display";
  ASSERT_EQ(MP().biosCalls.size(), 1u);
  EXPECT_EQ(MP().biosCalls[0].Ebx, 0x8903u) << "CRT 0x2 and LCD 0x1 in the BIOS's bits";

  MP().biosCalls.clear();
  out.ulBootDisplays = out.ulSecondDisplays = 0xAAAA;
  Bios()->fail_calls(0xA08F, 0x89, 1);
  ASSERT_EQ(ulGCOGetSystemBiosInfo(s, GDO_DISPLAY_DFP, &out), 1u);
  ASSERT_EQ(MP().biosCalls.size(), 2u);
  EXPECT_EQ(MP().biosCalls[1].Ebx, 0x8808u);
  EXPECT_EQ(out.ulBootDisplays, GDO_DISPLAY_DFP);
  EXPECT_EQ(out.ulSecondDisplays, 0xAAAAu) << "a retry fills only the first word";

  MP().biosCalls.clear();
  Bios()->fail_calls(0xA08F, -1, 3);
  EXPECT_EQ(ulGCOGetSystemBiosInfo(s, GDO_DISPLAY_CRT, &out), 0u);
  ASSERT_EQ(MP().biosCalls.size(), 3u);
  EXPECT_EQ(MP().biosCalls[2].Ebx, 0x0802u);
}

// After a mode set of the flat panel on controller 0 the BIOS is told what that mode set asked: expansion
// and keeping the aspect ratio, each on or off, whatever else the layer's scratch flags say (flag bit 3,
// a connected flat panel, sits in register 8 bit 3, beside the marks the mode set left).
TEST_F(BiosCalls, AfterAModeSetTheBiosIsToldTheExpansionAndAspectItAskedFor) {
  constexpr ULONG kKeepAspect = 0x1000000, kExpand = 0x20000000;
  struct Case {
    bool expand, keep;
  };
  for (const Case k : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "expansion " << k.expand << ", keep aspect " << k.keep);
    DAL_MODE mode{0, 1024, 768, 32, 60};
    const ULONG displays = GDO_DISPLAY_DFP | (k.expand ? kExpand : 0) | (k.keep ? kKeepAspect : 0);
    ASSERT_EQ(p.gco.SetModeExtended(s, &mode, 0, 0x100000, 4096, displays, nullptr), 1u);
    const GCO_DRIVEN_TYPES words{{GDO_DISPLAY_DFP, 0}};
    ASSERT_NE(p.gco.UpdateBiosState, nullptr);
    p.gco.UpdateBiosState(s, &words, 2, 0x8, 0);
    EXPECT_EQ(R(8) & 0x8, 0x8u) << "the connected flat panel's flag";
    EXPECT_EQ(Bios()->expansion(), k.expand ? 1u : 0u);
    EXPECT_EQ(Bios()->aspect(), k.keep ? 1u : 0u);
  }
}

// Property 6 tells the BIOS the display field of register 8 (bits 20-22).
TEST_F(BiosCalls, PropertySixTellsTheBiosTheDisplayField) {
  for (const ULONG field : {0u, 5u, 3u}) {
    board->chip().poke(8, field << 20);
    ASSERT_EQ(ulGCOGetControllerProperty(s, 0, 6, nullptr), 1u);
    EXPECT_EQ(Bios()->display_field(), field);
  }
}

// The display power call reaches the CRT's syncs: the VESA form only for power-state requests (bit 7)
// on chips of feature-set bit 0x4, else 0xA08E for the displays named.
TEST_F(BiosCalls, DpmsByBiosDrivesTheCrtsSyncs) {
  struct Case {
    bool vesa;
    ULONG displays, power;
    ULONG syncs;
  };
  const Case cases[] = {
      {false, GDO_DISPLAY_CRT, 0x82, 0x100}, {false, GDO_DISPLAY_CRT, 0x83, 0x200},
      {false, GDO_DISPLAY_DFP, 0x80, 0x200},  {false, GDO_DISPLAY_CRT | GDO_DISPLAY_DFP, 0x80, 0x300},
      {true, GDO_DISPLAY_CRT, 0x81, 0},        {true, GDO_DISPLAY_CRT, 0x02, 0},
      {true, GDO_DISPLAY_CRT, 0x80, 0x300},    {false, GDO_DISPLAY_CRT, 0x81, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << (k.vesa ? "VESA chip" : "other chip") << ", power " << k.power);
    SetDword("Q9_ENABLEEXTVBIOSANDSBIOSCONTROL", k.vesa ? 1 : 0);  // feature-set bit 0x4
    vGCOSetDpmsByBios(s, k.displays, k.power);
    EXPECT_EQ(R(21) & 0x300, k.syncs);
  }
}

// The displays-on-off notice, installed by its option, calls the BIOS only on a chip whose feature word 1
// has bit 0x40 (family 48; family 42 has not).
TEST_F(Events, DisplaysOnOffReachTheBiosOnlyOnChipsThatCallIt) {
  for (const ULONG family : {48u, 42u}) {
    SCOPED_TRACE(testing::Message() << "family " << family);
    ResetMiniport();
    board->Serve();
    SetDword("GCOOPTION_DisplaysOnOffNotification", 1);
    MP_ADAPTER_INFO i = board->Info(family);
    Prepared q;
    ASSERT_TRUE(bGCOEnable(Handle(), q.block.data(), &i, &q.gco));
    ASSERT_NE(q.gco.NotifyDisplaysOnOff, nullptr);
    q.gco.NotifyDisplaysOnOff(q.state(), GDO_DISPLAY_LCD | GDO_DISPLAY_DFPX, 1);
    q.gco.NotifyDisplaysOnOff(q.state(), GDO_DISPLAY_CRT, 0);
    if (family == 42) {
      EXPECT_TRUE(MP().biosCalls.empty());
      continue;
    }
    ASSERT_EQ(MP().biosCalls.size(), 2u);
    EXPECT_EQ(MP().biosCalls[0].Ebx, 0x4500u);
    EXPECT_EQ(MP().biosCalls[0].Ecx, 0x81u);
    EXPECT_EQ(MP().biosCalls[1].Ebx, 0x0500u);
  }
}

TEST_F(Events, CoherentMode) {
  vGCOSetTmdsCoherentMode(s, 1);
  EXPECT_TRUE(R(169) & 0x10000000);
  GCO_OPTION_RANGE four{};
  vGCOGetTmdsCoherentMode(s, &four);
  EXPECT_EQ(four.ulCurrent, 1u);
  vGCOSetTmdsCoherentMode(s, 0);
  EXPECT_FALSE(R(169) & 0x10000000);
}

TEST_F(Events, BiosStateCarriesEachControllersDisplays) {
  s->Header.aulFeature[0] |= 0x50;
  board->chip().poke(9, 0xFFFFFFFF);
  const GCO_DRIVEN_TYPES words{{GDO_DISPLAY_CRT | GDO_DISPLAY_TV, GDO_DISPLAY_LCD}};
  vGCOUpdateBiosState(s, &words, 2, 0, 1);
  EXPECT_EQ(R(9), 0x07FF0106u) << "the groups carrying a bit are rewritten, bits 16-23 kept";
  ASSERT_GE(MP().biosCalls.size(), 1u);
  EXPECT_EQ(MP().biosCalls[0].Eax, 0xA08Bu);
  EXPECT_EQ(MP().biosCalls[0].Ebx, 0x8000u);
  EXPECT_EQ(MP().biosCalls[0].Ecx & 0xFF, 0x7u) << "CRT, TV and LCD";
  MP().biosCalls.clear();
  s->Header.aulFeature[0] &= ~0x10u;
  board->chip().poke(9, 0);
  vGCOUpdateBiosState(s, &words, 2, 0, 1);
  EXPECT_EQ(R(9), 0u) << "without the scratch feature nothing is written";
  EXPECT_TRUE(MP().biosCalls.empty());
}

// ---- the command-table object ----

// The display request size: bits per pixel x characters / 16, within the chip's limit and 120 for the
// layouts 2 and 3, never beyond the 7-bit field; the fast-clock form on chips with feature word 2 bit
// 0x200000; the register's other bits kept.
TEST_F(Events, DisplayRequestSizeStaysInItsField) {
  struct Case {
    ULONG bpp, chars, limit, layout;
    bool feature, fast;
    ULONG want;  // the low 16 bits of register 188
  };
  const Case cases[] = {
      {8, 80, 124, 0, false, false, 40 | 40 << 8},
      {32, 160, 124, 0, false, false, 124 | 124 << 8},
      {32, 160, 124, 2, false, false, 120 | 120 << 8},
      {32, 160, 124, 3, false, false, 120 | 120 << 8},
      {32, 200, 0, 0, false, false, 127 | 127 << 8},  // 400 without a limit: the largest, not 400 AND 127
      {8, 80, 124, 0, true, true, 24 | 40 << 8},
      {16, 21, 124, 0, true, true, 21 | 21 << 8},
      {8, 80, 124, 0, true, false, 0x4C4C},
  };
  const ULONG feature2 = s->Header.aulFeature[1], limit = s->ulRequestSizeLimit, layout = s->aulSurfaceLayout[0];
  const ULONG engine = s->ulTargetEngine, memory = s->ulTargetMemory;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.bpp << " bpp, " << k.chars << " chars, limit " << k.limit << ", layout "
                                    << k.layout << (k.feature ? (k.fast ? ", fast clocks" : ", slow clocks") : ""));
    s->ulRequestSizeLimit = k.limit;
    s->aulSurfaceLayout[0] = k.layout;
    s->Header.aulFeature[1] = k.feature ? (feature2 | 0x200000) : (feature2 & ~0x200000u);
    s->ulTargetEngine = k.fast ? 12000 : 9000;
    s->ulTargetMemory = 9000;
    board->chip().poke(188, 0xFFFFFFFF);
    vGCOSetDisplayRequestSize(s, 0, k.bpp, k.chars);
    EXPECT_EQ(R(188), k.want | 0x2F808080 | 0x30000000) << "the masked bits kept, 0x30000000 set";
  }
  s->Header.aulFeature[1] = feature2;
  s->ulRequestSizeLimit = limit;
  s->aulSurfaceLayout[0] = layout;
  s->ulTargetEngine = engine, s->ulTargetMemory = memory;
}

// The BIOS power call of a display: the VESA call only for power-state requests (bit 7) on chips of
// feature-set bit 0x4, else 0xA08E with the displays in the BIOS's bits.
// A chip without system-BIOS calls (feature word 1 bit 0x40 clear: family 42 here) makes neither.
TEST_F(Events, DpmsByBiosTakesTheVesaCallOrTheDisplayCall) {
  struct Case {
    ULONG family;
    bool vesa;
    ULONG displays, power;
    bool call;
    ULONG eax, ebx, ecx;
  };
  const Case cases[] = {
      {48, true, GDO_DISPLAY_LCD, 0x81, true, 0x4F10, 0x0081, 0},
      {48, true, GDO_DISPLAY_LCD, 0x84, true, 0x4F10, 0x0481, 0},
      {48, true, GDO_DISPLAY_LCD, 0x04, false, 0, 0, 0},
      {48, false, GDO_DISPLAY_LCD, 0x84, true, 0xA08E, 0, 0x84 | 0x1 << 8},
      {48, false, GDO_DISPLAY_CRT | GDO_DISPLAY_DFPX, 0x1, true, 0xA08E, 0, 0x1 | (0x2 | 0x80) << 8},
      {42, true, GDO_DISPLAY_LCD, 0x81, false, 0, 0, 0},
      {42, false, GDO_DISPLAY_LCD, 0x84, false, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "family " << k.family << ", " << (k.vesa ? "VESA chip" : "other chip")
                                    << ", power " << k.power);
    ResetMiniport();
    board->Serve();
    SetDword("Q9_ENABLEEXTVBIOSANDSBIOSCONTROL", k.vesa ? 1 : 0);  // feature-set bit 0x4
    MP_ADAPTER_INFO i = board->Info(k.family);
    Prepared q;
    ASSERT_TRUE(bGCOEnable(Handle(), q.block.data(), &i, &q.gco));
    MP().biosCalls.clear();
    vGCOSetDpmsByBios(q.state(), k.displays, k.power);
    ASSERT_EQ(MP().biosCalls.size(), k.call ? 1u : 0u);
    if (!k.call) continue;
    EXPECT_EQ(MP().biosCalls[0].Eax, k.eax);
    EXPECT_EQ(MP().biosCalls[0].Ebx, k.ebx);
    EXPECT_EQ(MP().biosCalls[0].Ecx, k.ecx);
  }
}

// The requests the display objects send the layer: the controller's current timing (type 2, subtype 4)
// copied out only on the layer's 0, and the general form with its type and subtype.
TEST_F(Events, DalServiceRequestsCopyOnlyAnsweredResults) {
  static DAL_SERVICE_REQUEST seen;
  static ULONG answer;
  auto callback = [](PVOID instance, DAL_SERVICE_REQUEST* r) -> ULONG {
    EXPECT_EQ(instance, reinterpret_cast<PVOID>(0x1234));
    seen = *r;
    ULONG result[8];
    for (ULONG i = 0; i < 8; ++i) result[i] = 0xA0 + i;
    std::memcpy(reinterpret_cast<UCHAR*>(r) + offsetof(DAL_SERVICE_REQUEST, ulFlags), result, sizeof result);
    return answer;
  };
  ULONG out[8];
  for (ULONG a : {ULONG(DAL_SERVICE_DONE), ULONG(DAL_SERVICE_DONE + 1)}) {
    SCOPED_TRACE(a);
    answer = a;
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(ulGCOCallDalService(callback, reinterpret_cast<PVOID>(0x1234), 1, 77, out), a == DAL_SERVICE_DONE ? 1u : 0u);
    EXPECT_EQ(seen.ulSize, DAL_SERVICE_REQUEST_SIZE);
    EXPECT_EQ(seen.ulType, ULONG(DAL_SERVICE_CONTROLLER));
    EXPECT_EQ(seen.ulSubType, 4u);
    EXPECT_EQ(seen.ulController, 1u);
    EXPECT_EQ(seen.ulValue, 77u);
    EXPECT_EQ(out[0], a == DAL_SERVICE_DONE ? 0xA0u : 0xEEEEEEEEu) << "copied only when answered";
    EXPECT_EQ(out[7], a == DAL_SERVICE_DONE ? 0xA7u : 0xEEEEEEEEu);
    EXPECT_EQ(ulGCOCallDalServiceEx(callback, reinterpret_cast<PVOID>(0x1234), 0, 5, 9, 3),
              a == DAL_SERVICE_DONE ? 1u : 0u);
    EXPECT_EQ(seen.ulType, 3u);
    EXPECT_EQ(seen.ulSubType, 9u);
    EXPECT_EQ(seen.ulValue, 5u);
  }
  EXPECT_EQ(ulGCOCallDalService(nullptr, nullptr, 0, 0, out), 0u);
}

class CommandTable : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    ResetMiniport();
    board = &UseBoard("zel-v6");
    info = board->Info(60);
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
    s = p.cmd();
    MP().library = [this](ULONG table, PVOID block) {
      tables.push_back(table);
      if (table == 40) {
        USHORT v[4];
        std::memcpy(v, block, sizeof v);
        overscan.assign(v, v + 4);
      }
      return 0u;
    };
  }
  void TearDown() override {
    MP().library = nullptr;
    ObjectTest::TearDown();
  }
  // A built-in timing of 1024x768 at 60 Hz.
  GCO_CRTC_TIMING Timing() {
    DAL_MODE m{0, 1024, 768, 0, 60};
    const GCO_TIMING_ENTRY* row = nullptr;
    EXPECT_TRUE(bGCOFindMode(&m, &row));
    return row ? row->Timing : GCO_CRTC_TIMING{};
  }
  // The layer's display programming entry of a CRT (display 0) with that timing: the display's words come
  // first, as the layer fills them (the manufacturer code of an identified monitor among them).
  GCO_DISPLAY_ENTRY Record(const GCO_CRTC_TIMING& t) {
    GCO_DISPLAY_ENTRY r{};
    r.ulDisplay = 0, r.ulDisplayType = GDO_DISPLAY_CRT, r.ulManufacturer = 0x5A4C, r.ulProduct = 0x1234;
    r.Timing = t;
    return r;
  }
  Board* board = nullptr;
  MP_ADAPTER_INFO info{};
  Prepared p;
  GCO_CMD_STATE* s = nullptr;
  std::vector<ULONG> tables;
  std::vector<USHORT> overscan;  // the last overscan block: right, left, bottom, top
};

TEST_F(CommandTable, NoDisplayRecordIsRefusedBeforeAnyHardware) {
  DAL_MODE m{0, 1024, 768, 32, 60};
  EXPECT_FALSE(p.gco.SetModeCmdTable(s, &m, 0, GDO_DISPLAY_CRT, nullptr, nullptr, nullptr));
  EXPECT_TRUE(tables.empty());
}

// The mode set takes the timing of the layer's 52-byte display programming entry, which follows the
// display's five words; the service request then answers it.
TEST_F(CommandTable, ModeSetStoresTheTimingTheServiceRequestAnswers) {
  GCO_CRTC_TIMING t = Timing();
  GCO_DISPLAY_ENTRY record = Record(t);
  DAL_MODE m{0, 1024, 768, 32, 60};
  const GCO_PLL_SETTING zero{};
  ASSERT_EQ(p.gco.SetModeCmdTable(s, &m, 0, GDO_DISPLAY_CRT, &record, &zero, nullptr), 1u);
  EXPECT_EQ(s->aMode[0].ulWidth, 1024u);
  DAL_SERVICE_REQUEST r{};
  r.ulSubType = 4;
  r.ulController = 0;
  EXPECT_EQ(p.gco.ServiceRequest(s, &r), 0u);
  GCO_CRTC_TIMING back;
  std::memcpy(&back, &r.ulFlags, sizeof back);
  EXPECT_EQ(std::memcmp(&back, &t, sizeof t), 0);
  // A bare timing where the entry's words belong is no entry: what stands at the entry's timing is none.
  struct {
    GCO_CRTC_TIMING t;
    UCHAR rest[20];
  } bare{t, {}};
  static_assert(sizeof bare == sizeof(GCO_DISPLAY_ENTRY));
  EXPECT_FALSE(p.gco.SetModeCmdTable(s, &m, 1, GDO_DISPLAY_CRT, &bare, &zero, nullptr));
  EXPECT_EQ(s->aMode[1].ulWidth, 0u);
  // Switched off: the stored mode and timing go.
  ASSERT_EQ(p.gco.SetModeCmdTable(s, &m, 0, 0, nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(s->aMode[0].ulWidth, 0u);
  EXPECT_EQ(s->aulControllerWord[0], 8u);
  r = {};
  r.ulSubType = 4;
  p.gco.ServiceRequest(s, &r);
  EXPECT_EQ(r.ulFlags, 0u);
}

// Through the board's own ROM routines: the raster of the entry's timing on each controller with its pixel
// clock worked out by the ROM, the outputs routed to it, and the view's surface fetched in the mode's
// format. A zeroed surface record leaves the surface alone.
TEST_F(CommandTable, TheRomsRoutinesSetTheRasterAndTheControllerFetchesTheSurface) {
  MP().library = nullptr;
  s->Start.ulObjectFlags &= ~(GXO_FLAG_TEST_ENVIRONMENT | GXO_FLAG_ADAPTER_BIT1);
  GCO_DISPLAY_ENTRY record = Record(Timing());
  DAL_MODE m{0, 1024, 768, 32, 60};
  const GCO_PLL_SETTING zero{};
  struct Case {
    ULONG controller, displays, start, pitch;
  };
  for (const Case& c : {Case{0, GDO_DISPLAY_DFP, 0x234000, 4096}, Case{1, GDO_DISPLAY_CRT, 0x600000, 4352}}) {
    SCOPED_TRACE(c.controller);
    GCO_CMD_SURFACE surface{c.start, c.pitch, {}};
    ASSERT_EQ(p.gco.SetModeCmdTable(s, &m, c.controller, c.displays, &record, &zero,
                                    &surface),
              1u);
    const sim::hw::ControllerTiming t = board->chip().timing(c.controller);
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.width, 1024u);
    EXPECT_EQ(t.height, 768u);
    EXPECT_EQ(t.htotal, 1344u);
    EXPECT_EQ(t.vtotal, 806u);
    EXPECT_EQ(t.hsync_start, record.Timing.usHSyncStart);
    EXPECT_EQ(t.vsync_start, record.Timing.usVSyncStart);
    EXPECT_NEAR(double(t.pixel_clock_hz), 65e6, 65e6 * 0.005) << "the ROM's dividers for 65 MHz";
    EXPECT_EQ(t.base, c.start);
    EXPECT_EQ(t.pitch, c.pitch);
    EXPECT_EQ(t.format, 6u) << "32 bits per pixel";
  }
  EXPECT_EQ(board->chip().peek(31) & 0x1, 0x1u) << "the CRT on controller 1";
  EXPECT_EQ(board->chip().peek(161) & 0x2C00, 0u) << "the flat panel on controller 0";
  // A zeroed surface record: the raster is set again, the surface stays.
  GCO_CMD_SURFACE none{};
  ASSERT_EQ(p.gco.SetModeCmdTable(s, &m, 0, GDO_DISPLAY_DFP, &record, &zero, &none), 1u);
  EXPECT_EQ(board->chip().timing(0).base, 0x234000u);
  // Switched off: the ROM stops the clock and the controller.
  ASSERT_EQ(p.gco.SetModeCmdTable(s, &m, 1, 0, nullptr, nullptr, nullptr), 1u);
  EXPECT_FALSE(board->chip().timing(1).enabled);
  EXPECT_FALSE(board->chip().timing(1).running());
}

// The set-pixel-clock routine (table 12) runs only when the ROM's current PLL (table 36) differs from the
// record the controller keeps, whatever the display; a ROM that cannot tell, or a record without dividers,
// always sets the clock.
TEST_F(CommandTable, ThePixelClockIsSetOnlyWhenTheRomsCurrentPllDiffers) {
  struct Case {
    const char* what;
    ULONG displays;
    GCO_PLL_SETTING given;
    bool answers;
    USHORT ref, fb, frac;
    UCHAR post;
    bool set;
  };
  const GCO_PLL_SETTING pll{12, 200, 3, 2, 0, 0};
  const Case cases[] = {
      {"the same PLL", GDO_DISPLAY_CRT, pll, true, 12, 200, 3, 2, false},
      {"the same PLL on a flat panel", GDO_DISPLAY_DFP, pll, true, 12, 200, 3, 2, false},
      {"another feedback divider", GDO_DISPLAY_CRT, pll, true, 12, 201, 3, 2, true},
      {"another reference divider", GDO_DISPLAY_CRT, pll, true, 13, 200, 3, 2, true},
      {"another fraction", GDO_DISPLAY_CRT, pll, true, 12, 200, 4, 2, true},
      {"another post divider", GDO_DISPLAY_CRT, pll, true, 12, 200, 3, 4, true},
      {"the ROM cannot tell", GDO_DISPLAY_CRT, pll, false, 12, 200, 3, 2, true},
  };
  GCO_DISPLAY_ENTRY t = Record(Timing());
  DAL_MODE m{0, 1024, 768, 32, 60};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    tables.clear();
    MP().library = [&](ULONG table, PVOID block) -> ULONG {
      tables.push_back(table);
      if (table != 36) return 0;
      if (!k.answers) return 1;
      auto* b = static_cast<UCHAR*>(block);
      EXPECT_EQ(b[0], 1) << "controller 0";
      b[1] = k.post;
      std::memcpy(b + 4, &k.ref, 2), std::memcpy(b + 6, &k.fb, 2);
      const ULONG frac = k.frac;
      std::memcpy(b + 8, &frac, 4);
      return 0;
    };
    GCO_PLL_SETTING given = k.given;
    ASSERT_EQ(p.gco.SetModeCmdTable(s, &m, 0, k.displays, &t, &given, nullptr), 1u);
    EXPECT_EQ(std::count(tables.begin(), tables.end(), 12u), k.set ? 1 : 0);
  }
  // A kept record without dividers: the ROM works them out from the clock, every time.
  s->aPll[0] = {};
  tables.clear();
  const GCO_PLL_SETTING zero{};
  ASSERT_EQ(p.gco.SetModeCmdTable(s, &m, 0, GDO_DISPLAY_CRT, &t, &zero, nullptr), 1u);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), 12u), 1);
}

TEST_F(CommandTable, CentringBordersAModeInsideTheTiming) {
  s->aTiming[0] = Timing();
  struct Case {
    DAL_MODE mode, size;
    std::vector<USHORT> want;  // right, left, bottom, top
  };
  const Case cases[] = {
      {{0, 640, 480, 32, 60}, {0, 640, 480, 32, 60}, {0, 0, 0, 0}},    // scaled by the whole factor 1
      {{0, 512, 384, 32, 60}, {0, 512, 384, 32, 60}, {0, 0, 0, 0}},    // factor 2 fills the timing
      {{0, 1024, 768, 32, 60}, {0, 800, 600, 32, 60}, {112, 112, 84, 84}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode.ulWidth << " in " << c.size.ulWidth);
    vGCOSetCmdTableCentring(s, 0, &c.mode, &c.size);
    ASSERT_EQ(overscan.size(), 4u);
    if (c.mode.ulWidth == 640) {
      EXPECT_EQ(overscan[0] + overscan[1], 1024u - 640u);
      EXPECT_EQ(overscan[2] + overscan[3], 768u - 480u);
      EXPECT_EQ(overscan[1], (1024u - 640u) / 2) << "left = (W - w) / 2";
    } else {
      EXPECT_EQ(overscan, c.want);
    }
  }
}


// The command-table object's mode set clears the controller's expansion scratch bits (register 10 bits
// 12-13 for controller 0, 14-15 for controller 1) and leaves the other controller's and every other bit.
TEST_F(CommandTable, AModeSetClearsItsControllersExpansionScratchBits) {
  const GCO_CRTC_TIMING t0 = Timing();
  for (const ULONG c : {0u, 1u}) {
    SCOPED_TRACE(c);
    board->chip().poke(10, 0xFFFFFFFF);
    DAL_MODE m{0, 1024, 768, 32, 60};
    GCO_DISPLAY_ENTRY r = Record(t0);
    ASSERT_EQ(p.gco.SetModeCmdTable(s, &m, c, GDO_DISPLAY_CRT, &r, nullptr, nullptr), 1u);
    const ULONG mine = c ? 0xC000 : 0x3000, other = c ? 0x3000 : 0xC000;
    EXPECT_EQ(board->chip().peek(10) & mine, 0u);
    EXPECT_EQ(board->chip().peek(10) & other, other);
    EXPECT_EQ(board->chip().peek(10) & ~(mine | 0x100u), ~(mine | 0x100u)) << "nothing else changed but the mode-change bit";
  }
}

// The ROM's GPIO routines: the panel's power line (type 1) and the flat panel's power-on sequence (types
// 2, 4, 8). A nonzero flag, an unknown type or a ROM that names no routine change nothing and answer 0.
std::vector<std::uint8_t> GpioStateOnRecord() {
  // Steps {mask, value, delay}: bit 4 high (2 ms), bit 5 high (3 ms), bit 6 high (5 ms).
  std::vector<std::uint8_t> r(31, 0);
  r[0] = 1;
  const ULONG bits[3] = {0x10, 0x20, 0x40}, delays[3] = {2, 3, 5};
  for (int i = 0; i < 3; ++i) {
    const ULONG mask = ~bits[i];
    for (int b = 0; b < 4; ++b) r[1 + 10 * i + b] = std::uint8_t(mask >> 8 * b), r[5 + 10 * i + b] = std::uint8_t(bits[i] >> 8 * b);
    r[9 + 10 * i] = std::uint8_t(delays[i]);
  }
  return r;
}

TEST(GpioState, TheRomsRoutinesDriveTheLinesTheyName) {
  ResetMiniport();
  struct Case {
    const char* name;
    bool panelLine, flatSequence;
    ULONG family, flag, type, result;
    ULONG r107, r108, r109, r103, r104, r4bit24;  // expected after the call
    std::uint64_t minMs;
  };
  const Case cases[] = {
      {"panel line, family 46", true, true, 46, 0, 1, 1, 0x8, 0x8, 0x8, 0, 0, 1, 0},
      {"panel line, family 42", true, true, 42, 0, 1, 1, 0x8, 0x8, 0x8, 0, 0, 0, 0},
      {"no panel line in the ROM", false, true, 46, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0},
      {"flat panel sequence, type 8", true, true, 42, 0, 8, 1, 0, 0, 0, 0x70, 0x70, 0, 10},
      {"flat panel sequence, type 2", true, true, 42, 0, 2, 1, 0, 0, 0, 0x70, 0x70, 0, 10},
      {"no sequence in the ROM", true, false, 42, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0},
      {"a nonzero flag", true, true, 46, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {"an unknown type", true, true, 42, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::hw::RomRecipe recipe;
    recipe.panel = sim::hw::RomPanel{};
    if (c.panelLine) recipe.panel->gpio_register = 108, recipe.panel->gpio_bit = 3;
    if (c.flatSequence) recipe.flat_panel_on = GpioStateOnRecord();
    Board& b = UseBoard("zel-d2", &recipe);
    sim::hw::Chip& chip = b.chip();
    Prepared p;
    const MP_ADAPTER_INFO info = b.Info(c.family);
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
    for (ULONG r : {102u, 103u, 104u, 107u, 108u, 109u}) chip.write_register(r, 0);
    chip.write_register(4, chip.read_register(4) & ~0x1000000u);
    const std::uint64_t before = chip.now();
    EXPECT_EQ(ulGCOSetGPIOState(p.state(), c.flag, c.type), c.result);
    EXPECT_GE((chip.now() - before) / 1'000'000, c.minMs);
    EXPECT_EQ(chip.read_register(107), c.r107);
    EXPECT_EQ(chip.read_register(108), c.r108);
    EXPECT_EQ(chip.read_register(109), c.r109);
    EXPECT_EQ(chip.read_register(103), c.r103);
    EXPECT_EQ(chip.read_register(104) & 0x70, c.r104);
    EXPECT_EQ(chip.read_register(102), 0u) << "the sequence's prepared bits are given back";
    EXPECT_EQ((chip.read_register(4) >> 24) & 1, c.r4bit24);
  }
}

}  // namespace
}  // namespace gco_test

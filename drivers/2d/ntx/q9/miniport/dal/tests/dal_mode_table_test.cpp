// The mode table: order and identity of entries, the insertion path with its checks and marks, the
// controller check, bandwidth, the operating system's list, the searches, the detailed-timing override
// cache and a display's custom-mode list.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dal_kit.h"

using namespace dal_kit;

namespace {

// Fixture of all the tests here. The fakes are set up in SetUp, but the layer is initialized only
// when a test calls Init, so that a test can still add displays or change capabilities of the
// fakes first.
class DalModeTable : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    // Added to whatever capability bits the fake controller already has. A test that assigns the
    // whole word, as the bandwidth test does, must put this bit back itself if it needs it.
    K().controller.h |= GCO_H_VALIDATE_MODE;
  }
  // A failed initialization is only recorded here, not fatal, so the test goes on with the
  // instance it gets.
  DAL_INSTANCE* Init() {
    EXPECT_TRUE(layer.Initialize());
    return layer.inst();
  }
  // Takes the mode by value: the insertion writes its marks into the record it is given, and here
  // that is a copy the test never sees. A test that wants to look at those marks calls the
  // function directly.
  ULONG Add(DAL_MODE m, ULONG controller, ULONG options = 0) {
    return ulDALAddModeForController(layer.inst(), &m, nullptr, controller, nullptr, options);
  }
  // Looks an entry up by identity and yields null when it is missing. The pointer goes straight
  // into the live table, where insertions and deletions shift entries, so it should be used at
  // once and not kept over another Add or delete.
  const DAL_MODE_ENTRY* Entry(const DAL_MODE& m) {
    ULONG at = 0;
    return bDALFindMode(layer.inst(), &m, &at) ? &pDALModeTable(layer.inst())[at] : nullptr;
  }
  Layer layer;
};

// Each step depends on the entries and controller bits left by the ones before it, so the rows
// cannot be reordered. The mask has one bit per controller: 1 for controller 0, 3 for both.
TEST_F(DalModeTable, AddingKeepsTheOrderAndAnswersPerController) {
  DAL_INSTANCE* inst = Init();
  ASSERT_EQ(inst->ulModeCount, 0u);
  struct Step {
    DAL_MODE mode;
    ULONG controller;
    ULONG result;
    ULONG mask_after;
  };
  const DAL_MODE at75 = Mode(800, 600, 32, 75), at60 = Mode(800, 600, 32, 60);
  const DAL_MODE large = Mode(1600, 600, 32, 60, DALMODE_LARGE_DESKTOP);
  // The wide mode shows that creating an entry and granting it to a controller are separate.
  // Controller 1 creates it with mask 0, controller 0 then gets ADDED because its bit is new, and
  // controller 1 is refused once the entry exists.
  const Step steps[] = {
      {at75, 0, DAL_ADD_ADDED, 1},
      {at60, 0, DAL_ADD_ADDED, 1},
      {at60, 1, DAL_ADD_ADDED, 3},
      {at60, 1, DAL_ADD_PRESENT, 3},
      {large, 1, DAL_ADD_ADDED, 0},  // created, but a large desktop is controller 0's alone
      {large, 0, DAL_ADD_ADDED, 1},
      {large, 1, DAL_ADD_REFUSED, 1},
      {large, 0, DAL_ADD_PRESENT, 1},
      {Mode(800, 600, 32, 60, DALMODE_INTERLACED), 0, DAL_ADD_PRESENT, 3},  // flags are no part of identity
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Add(s.mode, s.controller), s.result)
        << s.mode.ulWidth << "@" << s.mode.ulRefreshRate << " c" << s.controller;
    // Holds after the refused step as well, since the refusal concerns the controller and leaves
    // the existing entry in place.
    ASSERT_NE(Entry(s.mode), nullptr);
    EXPECT_EQ(Entry(s.mode)->ulControllerMask, s.mask_after);
  }
  const auto table = Table(inst);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].Mode.ulWidth, 1600u);
  EXPECT_EQ(table[1].Mode.ulRefreshRate, 75u);  // descending: 75 Hz before 60 Hz
  EXPECT_EQ(table[2].Mode.ulRefreshRate, 60u);
  // The insertion point of a missing mode, and of one below everything.
  ULONG at = 9;
  // With 1600 wide at 0, 75 Hz at 1 and 60 Hz at 2, a 70 Hz mode belongs at 2, pushing 60 Hz down.
  // The 640 wide mode comes after all three entries, so its place equals the count, 3.
  const DAL_MODE at70 = Mode(800, 600, 32, 70), smallest = Mode(640, 480, 8, 60);
  EXPECT_FALSE(bDALFindMode(inst, &at70, &at));
  EXPECT_EQ(at, 2u);
  EXPECT_FALSE(bDALFindMode(inst, &smallest, &at));
  EXPECT_EQ(at, 3u);
}

// The marks are worked out from the size when the entry is created. A caller's keep-fallback flag
// suppresses the not-fallback mark and stays in the entry itself.
TEST_F(DalModeTable, NewEntriesAreMarkedLowResolutionAndNotFallback) {
  DAL_INSTANCE* inst = Init();
  struct Case {
    DAL_MODE mode;
    ULONG flags;
  };
  const ULONG L = DALMODE_LOW_RESOLUTION, N = DALMODE_NOT_FALLBACK, K_ = DALMODE_KEEP_FALLBACK;
  // Sizes of 4:3 such as 1152 x 864 get no not-fallback mark, and neither does 1280 x 1024, which
  // is 5:4. Shape alone does not decide: 1920 x 1200 and 2048 x 1280 are both 8:5, yet only the
  // first is marked. 640 x 431 counts as low resolution although it is 640 wide.
  const Case cases[] = {
      {Mode(1280, 768, 32, 60), N},    {Mode(1280, 960, 32, 60), 0},      {Mode(1280, 1024, 32, 60), 0},
      {Mode(1152, 864, 32, 60), 0},    {Mode(1920, 1440, 32, 60), 0},     {Mode(1920, 1200, 32, 60), N},
      {Mode(2048, 1280, 32, 60), 0},   {Mode(512, 384, 32, 60), L},       {Mode(720, 400, 32, 70), L | N},
      {Mode(640, 431, 32, 60), L | N}, {Mode(1280, 768, 32, 75, K_), K_},
  };
  for (const Case& c : cases) {
    // A writable copy, because the call changes the flags and the expected values are looked up
    // with the untouched case.
    DAL_MODE m = c.mode;
    EXPECT_EQ(ulDALAddModeForController(inst, &m, nullptr, 0, nullptr, 0), DAL_ADD_ADDED);
    EXPECT_EQ(Entry(c.mode)->Mode.ulFlags, c.flags) << c.mode.ulWidth << "x" << c.mode.ulHeight;
    EXPECT_EQ(m.ulFlags, c.flags);  // the caller's record carries the marks too
  }
  // Adding an entry again with the keep-fallback flag takes its mark away.
  EXPECT_EQ(Add(Mode(1280, 768, 32, 60, DALMODE_KEEP_FALLBACK), 0), DAL_ADD_PRESENT);
  // The result was PRESENT, so no controller bit changed, yet the mark is gone: flags are updated
  // even when nothing is added. The keep-fallback flag is not stored in an entry that already
  // existed.
  EXPECT_EQ(Entry(Mode(1280, 768, 32, 60))->Mode.ulFlags, 0u);
}

// The cases share one table that grows with each accepted row. Where a mode is refused under one
// condition and accepted under another, the refused row comes first, so that both meet it as a new
// mode.
TEST_F(DalModeTable, RefusalsLeaveTheTableAlone) {
  DAL_INSTANCE* inst = Init();
  inst->RestrictedModes.ulCount = 1;
  // Zeros in the last two fields act as wildcards, which is why this one record also catches the
  // 16 bpp, 85 Hz mode below.
  inst->RestrictedModes.aModes[0] = DAL_LIST_MODE{1024, 768, 0, 0};  // every depth and refresh
  struct Case {
    const char* what;
    DAL_MODE mode;
    ULONG options;
    bool rule8;
    ULONG result;
  };
  // The memory limit is inclusive: 4096 x 4096 at 4 bytes per pixel is 67,108,864 bytes, exactly
  // 64 MB, while one more column adds 16,384 bytes and is refused. The restricted list counts only
  // when the caller passes the option for it.
  const Case cases[] = {
      {"8 bpp under the rule", Mode(800, 600, 8, 60), 0, true, DAL_ADD_REFUSED},
      {"8 bpp without it", Mode(800, 600, 8, 60), 0, false, DAL_ADD_ADDED},
      {"too large for 64 MB", Mode(4097, 4096, 32, 60), 0, false, DAL_ADD_REFUSED},
      {"just fits 64 MB", Mode(4096, 4096, 32, 60), 0, false, DAL_ADD_ADDED},
      {"restricted, checked", Mode(1024, 768, 16, 85), DAL_ADD_CHECK_RESTRICTED, false, DAL_ADD_REFUSED},
      {"restricted, not checked", Mode(1024, 768, 16, 85), 0, false, DAL_ADD_ADDED},
      {"no width", Mode(0, 768, 16, 85), 0, false, DAL_ADD_REFUSED},
      {"no depth", Mode(640, 480, 0, 60), 0, false, DAL_ADD_REFUSED},
  };
  for (const Case& c : cases) {
    // Set for every case, on or off, because the rule stays in the instance and would otherwise
    // carry over into the next row.
    vDALSetRule(inst, DALRULE_RESTRICTALL8BPPMODES, c.rule8);
    const auto before = Table(inst);
    EXPECT_EQ(Add(c.mode, 0, c.options), c.result) << c.what;
    if (c.result == DAL_ADD_REFUSED) {
      EXPECT_EQ(Table(inst).size(), before.size()) << c.what;
    }
  }
  EXPECT_EQ(Add(Mode(640, 480, 32, 60), 2), DAL_ADD_REFUSED);  // no controller 2
}

TEST_F(DalModeTable, AFullTableRefusesTheNextModeButAcceptsKnownOnes) {
  DAL_INSTANCE* inst = Init();
  // Fills the table with widths 640 to 1279. As the order is descending, width 1279 ends up at
  // index 0 and width 640 at index 639.
  for (ULONG i = 0; i < DAL_MODE_TABLE_ENTRIES; ++i) ASSERT_EQ(Add(Mode(640 + i, 480, 16, 60), 0), DAL_ADD_ADDED);
  ASSERT_EQ(inst->ulModeCount, 640u);
  const auto before = Table(inst);
  // The two refused modes would go to opposite ends, 639 after the last entry and 2000 before the
  // first. The comparison below then shows that neither attempt shifted an entry before the lack
  // of room was noticed.
  EXPECT_EQ(Add(Mode(639, 480, 16, 60), 0), DAL_ADD_REFUSED);
  EXPECT_EQ(Add(Mode(2000, 480, 16, 60), 0), DAL_ADD_REFUSED);
  EXPECT_EQ(inst->ulModeCount, 640u);
  EXPECT_EQ(std::memcmp(Table(inst).data(), before.data(), before.size() * sizeof(DAL_MODE_ENTRY)), 0);
  EXPECT_EQ(Add(Mode(700, 480, 16, 60), 1), DAL_ADD_ADDED);  // known: only its controller bit is new
  EXPECT_EQ(Entry(Mode(700, 480, 16, 60))->ulControllerMask, 3u);
  // The low-level insertion guards the capacity on its own, so a caller that bypasses the add path
  // cannot push out the last entry either.
  EXPECT_FALSE(bDALInsertModeAt(inst, &before[0].Mode, 0));
  // Deleting renumbers and zeroes the freed slot.
  ASSERT_TRUE(bDALDeleteModeAt(inst, 0));
  EXPECT_EQ(inst->ulModeCount, 639u);
  // Width 1279 stood at index 0 and is gone, so 1278 moves up to take its place.
  EXPECT_EQ(pDALModeTable(inst)[0].Mode.ulWidth, 640u + 638);
  EXPECT_EQ(pDALModeTable(inst)[639].Mode.ulWidth, 0u);
  // With 639 entries left, index 639 is the first free slot and no longer a valid entry to delete.
  EXPECT_FALSE(bDALDeleteModeAt(inst, 639));
  // There is room for one more entry now, so it is the index that is refused: insertion accepts
  // positions up to the count, 639, and 640 would leave a gap.
  EXPECT_FALSE(bDALInsertModeAt(inst, &before[0].Mode, 640));  // beyond the count
}

// A full table gives up an entry of the controllers' list outside the common rates for a display's own
// mode: the highest rate above them goes first, of equal rates the smallest mode, then the lowest rate
// below them; a display's listed and other own modes and the large desktops stay, and without such an
// entry nothing changes.
TEST_F(DalModeTable, AFullTableMakesRoomForADisplaysModeFromTheControllersHighRates) {
  DAL_INSTANCE* inst = Init();
  struct Case {
    const char* what;
    std::vector<DAL_MODE> special;  // put in first, the rest of the table at 60 Hz
    DAL_MODE mode;
    BOOL room;
    DAL_MODE gone;  // width 0: nothing removed
  } cases[] = {
      {"nothing above 85 Hz", {Mode(900, 480, 16, 85)}, Mode(1400, 1050, 32, 60), FALSE, {}},
      {"the highest rate",
       {Mode(900, 480, 16, 100), Mode(800, 480, 16, 120)},
       Mode(1400, 1050, 32, 60),
       TRUE,
       Mode(800, 480, 16, 120)},
      {"of equal rates the smallest",
       {Mode(900, 480, 16, 120), Mode(800, 480, 16, 120)},
       Mode(1400, 1050, 32, 60),
       TRUE,
       Mode(800, 480, 16, 120)},
      {"listed and large desktops stay",
       {Mode(900, 480, 16, 160, DALMODE_DISPLAY_LISTED), Mode(1800, 480, 16, 150, DALMODE_LARGE_DESKTOP),
        Mode(800, 480, 16, 100)},
       Mode(1400, 1050, 32, 60),
       TRUE,
       Mode(800, 480, 16, 100)},
      {"the mode is there already", {Mode(800, 480, 16, 120)}, Mode(700, 400, 16, 60), TRUE, {}},
      {"then the lowest rate below 60 Hz",
       {Mode(900, 480, 16, 56), Mode(800, 480, 16, 50), Mode(1800, 480, 16, 30, DALMODE_NON_STANDARD)},
       Mode(1400, 1050, 32, 60),
       TRUE,
       Mode(800, 480, 16, 50)},
      {"above 85 Hz before below 60 Hz",
       {Mode(900, 480, 16, 50), Mode(800, 480, 16, 90)},
       Mode(1400, 1050, 32, 60),
       TRUE,
       Mode(800, 480, 16, 90)},
      {"listed modes below 60 Hz stay",
       {Mode(900, 480, 16, 50, DALMODE_DISPLAY_LISTED), Mode(1800, 480, 16, 30, DALMODE_LARGE_DESKTOP)},
       Mode(1400, 1050, 32, 60),
       FALSE,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    while (inst->ulModeCount) ASSERT_TRUE(bDALDeleteModeAt(inst, 0));
    for (const DAL_MODE& m : c.special) ASSERT_EQ(Add(m, 0), DAL_ADD_ADDED);
    // Tops the table up to exactly 640 entries with 60 Hz modes, however many special ones were
    // put in, since room is only made in a full table.
    for (ULONG i = 0; inst->ulModeCount < DAL_MODE_TABLE_ENTRIES; ++i)
      ASSERT_EQ(Add(Mode(640 + i, 400, 16, 60), 0), DAL_ADD_ADDED);
    const auto before = Table(inst);
    DAL_MODE_ENTRY removed{};
    // A value that no case expects: the record has to be overwritten, with the removed entry or
    // with width 0, even when nothing is taken out.
    removed.Mode.ulWidth = 1;
    // TRUE means that the mode can be added now, not that something was removed. A mode already in
    // the table needs no slot, so the 120 Hz candidate survives in that case.
    EXPECT_EQ(bDALMakeRoomForMode(inst, &c.mode, &removed), c.room);
    EXPECT_EQ(removed.Mode.ulWidth, c.gone.ulWidth);
    if (c.gone.ulWidth) {
      EXPECT_EQ(inst->ulModeCount, DAL_MODE_TABLE_ENTRIES - 1);
      EXPECT_EQ(Entry(c.gone), nullptr);
      EXPECT_EQ(removed.Mode.ulRefreshRate, c.gone.ulRefreshRate);
      EXPECT_EQ(removed.ulControllerMask, 1u) << "the entry as it stood";
      // The freed slot is enough for the add to succeed and fills the table again.
      EXPECT_EQ(Add(c.mode, 0), DAL_ADD_ADDED);
    } else {
      EXPECT_EQ(inst->ulModeCount, DAL_MODE_TABLE_ENTRIES);
      EXPECT_EQ(std::memcmp(Table(inst).data(), before.data(), before.size() * sizeof(DAL_MODE_ENTRY)), 0);
    }
    for (const DAL_MODE& m : c.special) {
      // Only protected modes are checked here. Unprotected ones may be the entry that had to go.
      if (m.ulFlags & (DALMODE_DISPLAY_LISTED | DALMODE_LARGE_DESKTOP | DALMODE_NON_STANDARD)) {
        EXPECT_NE(Entry(m), nullptr);
      }
    }
  }
  // A table with room, or none at all, is left alone.
  while (inst->ulModeCount) ASSERT_TRUE(bDALDeleteModeAt(inst, 0));
  const DAL_MODE panel = Mode(1400, 1050, 32, 60);
  // The removed entry is optional, as a null pointer is accepted for it, whereas a null mode makes
  // the call fail.
  EXPECT_TRUE(bDALMakeRoomForMode(inst, &panel, nullptr));
  EXPECT_EQ(inst->ulModeCount, 0u);
  EXPECT_FALSE(bDALMakeRoomForMode(inst, nullptr, nullptr));
}

// A mode fits when its mean need is at most the first available value and its peak need at most
// the second. The add path has to reach the same verdict as the direct check.
TEST_F(DalModeTable, BandwidthFitAgainstTheFirstAndSecondAvailableValues) {
  FakeController& c = K().controller;
  // Only controller 0 gets the capability, which is why the same oversized mode passes on
  // controller 1.
  c.caps[0] = GCO_CONTROLLER_CAP_BANDWIDTH;
  c.s |= GCO_S_BANDWIDTH;
  c.available[0] = GCO_FIXED{100, 128};  // 100.5
  c.available[1] = GCO_FIXED{50, 0};
  // The fake turns the mode into easy numbers: a tenth of the width is the whole part and the
  // refresh rate the fraction in 256ths. 1000 wide at 128 Hz needs 100 + 128/256 = 100.5, exactly
  // what is available, and 129 Hz is just over it.
  c.bandwidth = [](const DAL_MODE& m) { return GCO_FIXED{m.ulWidth / 10, m.ulRefreshRate}; };
  // 500 lines need a peak of 50, equal to the second available value, and 510 lines need 51.
  c.peak = [](const DAL_MODE& m) { return GCO_FIXED{m.ulHeight / 10, 0}; };
  struct Case {
    const char* what;
    ULONG h;
    DAL_MODE mode;
    ULONG controller;
    BOOL fits;
  };
  const ULONG both = GCO_H_MODE_BANDWIDTH | GCO_H_PEAK_BANDWIDTH;
  // In the legacy rows 1010 wide needs 101 and fails on the mean value. The 900 lines would need a
  // peak of 90, so the fitting row also proves that no peak is compared there.
  const Case cases[] = {
      {"fits", both, Mode(1000, 500, 32, 128), 0, TRUE},
      {"fraction over", both, Mode(1000, 500, 32, 129), 0, FALSE},
      {"peak over", both, Mode(1000, 510, 32, 60), 0, FALSE},
      {"large desktop is exempt", both, Mode(2000, 900, 32, 60, DALMODE_LARGE_DESKTOP), 0, TRUE},
      {"no check flag", both, Mode(2000, 900, 32, 60, DALMODE_NO_BANDWIDTH_CHECK), 0, TRUE},
      {"controller 1 lacks the capability", both, Mode(2000, 900, 32, 60), 1, TRUE},
      {"legacy slots", 0, Mode(1010, 900, 32, 60), 0, FALSE},  // no legacy peak: peak 0
      {"legacy slots, fits", 0, Mode(1000, 900, 32, 60), 0, TRUE},
  };
  for (const Case& k : cases) {
    // The capability word is set before a new layer is initialized, so each case runs with its own
    // capabilities and an empty table.
    c.h = GCO_H_VALIDATE_MODE | k.h;
    Layer l;
    ASSERT_TRUE(l.Initialize());
    DAL_MODE m = k.mode;
    EXPECT_EQ(bDALModeFitsControllerBandwidth(l.inst(), k.controller, &m, nullptr), k.fits) << k.what;
    // An exact match in both directions: a mode that does not fit must be refused, and one that
    // fits must not be refused for some other reason.
    EXPECT_EQ(ulDALAddModeForController(l.inst(), &m, nullptr, k.controller, nullptr, 0) != DAL_ADD_REFUSED,
              k.fits != FALSE)
        << k.what;
  }
  // Without capability S bit 0x10000000 nothing is asked.
  c.s = 0;
  c.h = both;
  Layer l;
  ASSERT_TRUE(l.Initialize());
  // Drops the calls made during initialization, so the check below sees only those of the
  // bandwidth query.
  K().calls.clear();
  DAL_MODE m = Mode(5000, 900, 8, 60);
  EXPECT_TRUE(bDALModeFitsControllerBandwidth(l.inst(), 0, &m, nullptr));
  EXPECT_TRUE(CallsTo("GetModeBandwidth").empty());
}

// Each controller is asked about the mode and the add path runs only for those that accept it. The
// entry is marked as validated in the same pass.
TEST_F(DalModeTable, OnlyControllersThatValidateGetTheMode) {
  DAL_INSTANCE* inst = Init();
  // Controller 1 accepts everything and controller 0 only modes 1024 wide, so the rows can tell
  // the two apart.
  K().controller.validate = [](ULONG c, const DAL_MODE& m, const GCO_CRTC_TIMING*) {
    return c == 1 || m.ulWidth == 1024 ? TRUE : FALSE;
  };
  struct Case {
    DAL_MODE mode;
    ULONG results[2];
    bool validated;  // the entry's controller-check bit afterwards
    size_t asked;
  };
  // A result of 0 means the controller did not get the mode, 1 that it is new there and 2 that it
  // had it already, as the repeated first row shows. A mode with no height or no refresh rate is
  // turned away before any controller is asked.
  const Case cases[] = {
      {Mode(800, 600, 32, 60), {0, 1}, true, 2},
      {Mode(800, 600, 32, 60), {0, 2}, true, 2},
      {Mode(1024, 768, 32, 60), {1, 1}, true, 2},
      {Mode(1600, 600, 32, 60, DALMODE_LARGE_DESKTOP), {0, 1}, true, 2},  // created for controller 1
      {Mode(1024, 0, 32, 60), {0, 0}, false, 0},
      {Mode(1024, 768, 16, 0), {0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    K().calls.clear();
    DAL_MODE m = c.mode;
    // Starts from 9 so that a result left unwritten shows up, also for the modes that are turned
    // away early.
    ULONG results[2] = {9, 9};
    GCO_CRTC_TIMING timing{};
    vDALAddModeForValidatingControllers(inst, &m, &timing, results);
    EXPECT_EQ(results[0], c.results[0]) << c.mode.ulWidth;
    EXPECT_EQ(results[1], c.results[1]) << c.mode.ulWidth;
    auto asked = CallsTo("ValidateMode");
    ASSERT_EQ(asked.size(), c.asked);
    if (!asked.empty()) {
      // The caller's timing has to reach the controller as the same pointer, not as a copy or
      // null.
      EXPECT_EQ(asked[0].args[6], reinterpret_cast<ULONG_PTR>(&timing));
    }
    const DAL_MODE_ENTRY* e = Entry(c.mode);
    EXPECT_EQ(e && (e->ulEntryBits & DAL_ENTRY_VALIDATED), c.validated) << c.mode.ulWidth;
  }
  // Found without the large-desktop flag, as flags are not part of a mode's identity. The entry
  // exists, but no controller owns it yet.
  EXPECT_EQ(Entry(Mode(1600, 600, 32, 60))->ulControllerMask, 0u);
  // A large desktop already present for controller 0 counts as validated.
  K().controller.validate = nullptr;
  DAL_MODE large = Mode(1600, 600, 32, 60, DALMODE_LARGE_DESKTOP);
  ULONG results[2];
  vDALAddModeForValidatingControllers(inst, &large, nullptr, results);
  // The entry was there already, but with mask 0, so controller 0's bit is new and the answer is
  // ADDED and not PRESENT.
  EXPECT_EQ(results[0], DAL_ADD_ADDED);
  EXPECT_TRUE(Entry(large)->ulEntryBits & DAL_ENTRY_VALIDATED);
  // Without capability H bit 0x1 no controller is asked.
  inst->aControllers[0].pInterface->ulCapsH &= ~GCO_H_VALIDATE_MODE;
  K().calls.clear();
  DAL_MODE m = Mode(640, 480, 32, 60);
  vDALAddModeForValidatingControllers(inst, &m, nullptr, results);
  EXPECT_TRUE(CallsTo("ValidateMode").empty());
  // With nobody to validate it the mode is not added at all; the missing capability does not count
  // as consent.
  EXPECT_FALSE(bDALIsModeInTable(inst, &m));
}

// The list handed out is the table reversed: ascending by width, height, depth and rate, while
// each record keeps its table index as the mode number.
TEST_F(DalModeTable, TheOperatingSystemSeesTheModesSmallestFirst) {
  DAL_INSTANCE* inst = Init();
  const DAL_MODE modes[] = {
      Mode(800, 600, 32, 75),
      Mode(800, 600, 32, 60),
      Mode(640, 480, 8, 60),
      Mode(640, 480, 15, 60),
      Mode(640, 480, 16, 60, DALMODE_INTERLACED),
      Mode(1024, 768, 24, 60),
      Mode(2048, 768, 32, 60, DALMODE_LARGE_DESKTOP | DALMODE_DRIVER_ATTRIBUTE_4000),
      Mode(1600, 1200, 32, 60, DALMODE_NO_BANDWIDTH_CHECK),
      Mode(640, 480, 12, 60),
  };
  for (const DAL_MODE& m : modes) ASSERT_EQ(Add(m, 0), DAL_ADD_ADDED);
  const ULONG n = inst->ulModeCount;
  std::vector<VIDEO_MODE_INFORMATION> out(n + 1);
  // A pattern other than zero shows both that a refused call writes nothing and, further down,
  // that fields without a value are cleared by the function and not merely left alone.
  std::memset(out.data(), 0xAB, out.size() * sizeof out[0]);
  EXPECT_EQ(ulDALGetVideoModes(inst, out.data(), n - 1), 0u);  // too small a capacity: nothing written
  EXPECT_EQ(out[0].Length, 0xABABABABu);
  ASSERT_EQ(ulDALGetVideoModes(inst, out.data(), n + 1), n);
  for (ULONG i = 0; i < n; ++i) {
    // With nine modes the first record, the smallest mode, has number 8 and the last one number 0.
    EXPECT_EQ(out[i].ModeIndex, n - 1 - i);  // mode numbers count down
    if (i) {
      const auto& a = out[i - 1];
      const auto& b = out[i];
      const auto ka = std::make_tuple(a.VisScreenWidth, a.VisScreenHeight, a.BitsPerPlane, a.Frequency);
      const auto kb = std::make_tuple(b.VisScreenWidth, b.VisScreenHeight, b.BitsPerPlane, b.Frequency);
      // Strictly less, so a repeated record would fail as well as a misplaced one.
      EXPECT_LT(ka, kb);
    }
  }
  auto find = [&](ULONG w, ULONG bpp, ULONG r) -> const VIDEO_MODE_INFORMATION& {
    for (ULONG i = 0; i < n; ++i)
      if (out[i].VisScreenWidth == w && out[i].BitsPerPlane == bpp && out[i].Frequency == r) return out[i];
    ADD_FAILURE() << w;
    // The spare record past the list gives the lambda something valid to return a reference to
    // after a failed search.
    return out[n];
  };
  const auto& m8 = find(640, 8, 60);
  // The structure consists of twenty ULONG fields, hence 80 bytes.
  EXPECT_EQ(m8.Length, 80u);
  EXPECT_EQ(m8.NumberOfPlanes, 1u);
  EXPECT_EQ(m8.XMillimeter, 320u);
  EXPECT_EQ(m8.YMillimeter, 240u);
  // 8 bpp is a palette mode, so there are no colour masks. Its attribute value 15 is the 3 of the
  // direct-colour modes plus the two palette bits, 4 and 8.
  EXPECT_EQ(m8.NumberRedBits, 6u);
  EXPECT_EQ(m8.RedMask, 0u);
  EXPECT_EQ(m8.AttributeFlags, 15u);
  EXPECT_EQ(m8.VideoMemoryBitmapWidth, 640u);
  const auto& m15 = find(640, 15, 60);
  // 15 bpp is 5-5-5, with red in bits 10 to 14. At 16 bpp green gains a sixth bit, and its mask
  // grows from 0x03E0 to 0x07E0.
  EXPECT_EQ(m15.RedMask, 0x7C00u);
  EXPECT_EQ(m15.GreenMask, 0x03E0u);
  EXPECT_EQ(m15.NumberGreenBits, 5u);
  EXPECT_EQ(m15.AttributeFlags, 3u);
  const auto& m16 = find(640, 16, 60);
  EXPECT_EQ(m16.GreenMask, 0x07E0u);
  EXPECT_EQ(m16.NumberGreenBits, 6u);
  EXPECT_EQ(m16.AttributeFlags, 3u | VIDEO_MODE_INTERLACED);
  const auto& m24 = find(1024, 24, 60);
  EXPECT_EQ(m24.RedMask, 0xFF0000u);
  EXPECT_EQ(m24.BlueMask, 0xFFu);
  // Mode flags of the table are passed on to the display driver in this field; the two flags of
  // the large desktop entry together give 0x4004.
  EXPECT_EQ(find(2048, 32, 60).DriverSpecificAttributeFlags, 0x4004u);
  EXPECT_EQ(find(1600, 32, 60).DriverSpecificAttributeFlags, 0x20000u);
  const auto& m12 = find(640, 12, 60);  // another depth: only the fields up to the physical size
  EXPECT_EQ(m12.YMillimeter, 240u);
  EXPECT_EQ(m12.AttributeFlags, 0u);
  EXPECT_EQ(m12.RedMask, 0u);

  VIDEO_MODE_INFORMATION current{};
  inst->aViews[0].ModeInUse = Mode(800, 600, 32, 75);
  ULONG at = 0;
  ASSERT_TRUE(bDALFindMode(inst, &inst->aViews[0].ModeInUse, &at));
  ASSERT_TRUE(bDALGetCurrentVideoMode(inst, &current, 0));
  // The same numbering as in the full list, so the number can be used to find the record there.
  EXPECT_EQ(current.ModeIndex, at);
  EXPECT_EQ(current.Frequency, 75u);
  // No 85 Hz entry exists. A view whose mode is not in the table has no mode number to report, so
  // the call fails.
  inst->aViews[1].ModeInUse = Mode(800, 600, 32, 85);
  EXPECT_FALSE(bDALGetCurrentVideoMode(inst, &current, 1));
  EXPECT_FALSE(bDALGetCurrentVideoMode(inst, &current, 2));
}

TEST_F(DalModeTable, StandardSizeHdtvAndHalfSearches) {
  K().displays[2].caps_b = GDO_B_DISPLAY_OPTION;  // the TV
  DAL_INSTANCE* inst = Init();
  const ULONG tv = 3;
  // Makes the search look at controller 1's display mask alone until the display loses its
  // controller further down.
  inst->aDisplays[tv].lController = 1;
  // Writes the display masks straight into the entry, in place of a real check against the
  // display. The entry is looked up after the add, because the insertion may have moved others.
  auto add = [&](DAL_MODE m, ULONG mask1, ULONG both = 0) {
    ASSERT_NE(Add(m, 0), DAL_ADD_REFUSED);
    DAL_MODE_ENTRY* e = const_cast<DAL_MODE_ENTRY*>(Entry(m));
    e->aulDisplayMask[1] = mask1;
    e->aulDisplayMask[0] = both;
  };
  const ULONG bit = 1u << tv;
  add(Mode(800, 600, 32, 60), 0);  // not valid on the TV
  add(Mode(1024, 768, 32, 60), bit);
  add(Mode(1280, 1024, 32, 60), bit, bit);
  add(Mode(1280, 720, 32, 60), bit);
  add(Mode(1280, 720, 32, 30, DALMODE_INTERLACED), bit);
  add(Mode(1920, 1080, 32, 60), bit);
  add(Mode(1920, 1080, 32, 30, DALMODE_INTERLACED), bit);
  DAL_MODE found{};
  const DAL_MODE small = Mode(700, 500, 32, 60), small75 = Mode(700, 500, 32, 75);
  ASSERT_TRUE(bDALFindStandardModeForDisplay(inst, &small, tv, &found));
  // 800 x 600 would be the nearest larger size, but its mask lacks the TV, so the search goes on
  // to 1024 x 768. At 75 Hz nothing is found, because the rate has to match.
  EXPECT_EQ(found.ulWidth, 1024u);
  EXPECT_FALSE(bDALFindStandardModeForDisplay(inst, &small75, tv, &found));
  inst->aDisplays[tv].lController = DAL_NO_CONTROLLER;  // then both controllers must list it
  ASSERT_TRUE(bDALFindStandardModeForDisplay(inst, &small, tv, &found));
  // Only 1280 x 1024 has the TV's bit in both masks, so 1024 x 768 no longer qualifies.
  EXPECT_EQ(found.ulWidth, 1280u);
  EXPECT_FALSE(bDALFindStandardModeForDisplay(inst, &small, 7, &found));

  // HDTV: up to 480 lines the given mode; then 1280 x 720 at 60 and 30i, 1920 x 1080 at 60 and 30i.
  const DAL_MODE sd = Mode(720, 480, 16, 60), hd = Mode(1280, 720, 32, 60), near = Mode(1280, 700, 32, 60);
  ASSERT_TRUE(bDALFindHdtvModeForDisplay(inst, &sd, tv, &found));
  EXPECT_EQ(found.ulWidth, 720u);
  EXPECT_TRUE(CallsTo("SetDisplayOption").empty());
  // The displays already exist after Init, so the live objects have to be changed and not the
  // descriptions they were made from.
  for (auto& d : K().live_displays)
    if (d.name == "KITTV") d.display_option_result = FALSE;
  K().calls.clear();
  EXPECT_FALSE(bDALFindHdtvModeForDisplay(inst, &hd, tv, &found));
  auto asked = CallsTo("SetDisplayOption");
  ASSERT_EQ(asked.size(), 4u);
  // Width, refresh rate and interlace flag of each question in turn. A refusal moves the search on
  // to the next format, and only after the fourth does it fail.
  const ULONG expected[4][3] = {{1280, 60, 0}, {1280, 30, 1}, {1920, 60, 0}, {1920, 30, 1}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(asked[i].args[1], 3u);
    EXPECT_EQ(asked[i].args[4], expected[i][0]);
    EXPECT_EQ(asked[i].args[7], expected[i][1]);
    EXPECT_EQ(asked[i].args[3], expected[i][2]);
  }
  for (auto& d : K().live_displays)
    if (d.name == "KITTV") d.display_option_result = TRUE;
  // The given mode need not be an HDTV size: 700 lines are more than 480, so the formats are
  // tried, and the first, 1280 x 720 at 60 Hz without interlace, is accepted.
  ASSERT_TRUE(bDALFindHdtvModeForDisplay(inst, &near, tv, &found));
  EXPECT_EQ(found.ulWidth, 1280u);
  EXPECT_EQ(found.ulFlags, 0u);
  inst->aDisplays[tv].pInterface->ulCapsB &= ~GDO_B_DISPLAY_OPTION;
  EXPECT_FALSE(bDALFindHdtvModeForDisplay(inst, &near, tv, &found));

  DAL_MODE half = Mode(2560, 768, 32, 60);
  ULONG axis = 9;
  // The mode is halved in place even though the search fails: 1280 x 768 is not in the table. Axis
  // 0 stands for a halved width and 1 for a halved height; 1280 x 2048 becomes 1280 x 1024, which
  // is there.
  EXPECT_FALSE(bDALFindHalfMode(inst, &half, &axis));
  EXPECT_EQ(half.ulWidth, 1280u);
  EXPECT_EQ(axis, 0u);
  half = Mode(1280, 2048, 32, 60);
  EXPECT_TRUE(bDALFindHalfMode(inst, &half, &axis));
  EXPECT_EQ(half.ulHeight, 1024u);
  EXPECT_EQ(axis, 1u);
}

TEST_F(DalModeTable, DetailedTimingOverridesAreCachedPerMode) {
  // Has to come before Init, which creates the displays; being the last in the list, the panel
  // gets index 4.
  K().displays.push_back(MakeDisplay("KITDFP", DAL_DISPLAY_DFP));
  constexpr ULONG kPanel = 4;  // after the CRT, the second-DAC CRT, the LCD and the TV
  DAL_INSTANCE* inst = Init();
  // Totals of 1344 x 806 and a clock of 6500 in units of 10 kHz give 65,000,000 / 1,083,264, about
  // 60 Hz. That is why the value suits the 60 Hz mode and not the 75 Hz one later on.
  const ULONG fields[15] = {1344, 1024, 1048, 136, 806, 768, 771, 6, 6500, 0, 0, 0, 0, 0, 0};
  SetBytes("DAL_CRTDTMCRTBCD", OverrideValue(0, fields));
  const DAL_MODE mode = Mode(1024, 768, 32, 60);
  GCO_CRTC_TIMING timing{};
  // What has been looked up is remembered in the mode's table entry, so without an entry there is
  // no override, even though the registry value exists.
  EXPECT_FALSE(bDALGetTimingOverride(inst, DAL_DISPLAY_CRT, 0, &mode, &timing));  // not in the table
  ASSERT_EQ(Add(mode, 0), DAL_ADD_ADDED);
  ASSERT_TRUE(bDALGetTimingOverride(inst, DAL_DISPLAY_CRT, 0, &mode, &timing));
  EXPECT_EQ(timing.usHTotal, 1344u);
  EXPECT_EQ(timing.usPixelClock, 6500u);
  EXPECT_EQ(Entry(mode)->ulEntryBits, DAL_ENTRY_CRT_LOOKED_UP | DAL_ENTRY_CRT_FOUND);
  EXPECT_EQ(inst->aTimingOverrides[0].usWidth, 1024u);
  EXPECT_EQ(inst->aTimingOverrides[0].ucFlags, DAL_OVERRIDE_CRT);
  // A hit needs no registry value any more.
  K().registry.erase("DAL_CRTDTMCRTBCD");
  // Cleared, so that the numbers checked next can only come from the cache.
  timing = GCO_CRTC_TIMING{};
  ASSERT_TRUE(bDALGetTimingOverride(inst, DAL_DISPLAY_CRT, 0, &mode, &timing));
  EXPECT_EQ(timing.usVTotal, 806u);
  // A flat panel has its own bits; a miss is remembered and not read again.
  EXPECT_FALSE(bDALGetTimingOverride(inst, DAL_DISPLAY_DFP, kPanel, &mode, &timing));
  // The mask 0xC covers the panel's two bits: looked up is set and found is not. The CRT's bits in
  // the same entry stay as they were.
  EXPECT_EQ(Entry(mode)->ulEntryBits & 0xC, DAL_ENTRY_PANEL_LOOKED_UP);
  SetBytes("DAL_DFPDTMDFPBCD", OverrideValue(0, fields));
  // The value is there now, but the remembered miss settles the question without another read.
  EXPECT_FALSE(bDALGetTimingOverride(inst, DAL_DISPLAY_DFP, kPanel, &mode, &timing));
  EXPECT_FALSE(bDALGetTimingOverride(inst, DAL_DISPLAY_TV, 0, &mode, &timing));
  // A kind that is not the display's own is no override of it.
  SetBytes("DAL_CRTDTMDFPBCD", OverrideValue(0, fields));
  EXPECT_FALSE(bDALGetTimingOverride(inst, DAL_DISPLAY_DFP, 0, &mode, &timing));
  // A value whose timing shows another mode is no override of this one, and the miss is remembered.
  const DAL_MODE xga75 = Mode(1024, 768, 32, 75);
  ASSERT_EQ(Add(xga75, 0), DAL_ADD_ADDED);
  SetBytes("DAL_CRTDTMCRTBCD", OverrideValue(0, fields));
  timing = GCO_CRTC_TIMING{};
  EXPECT_FALSE(bDALGetTimingOverride(inst, DAL_DISPLAY_CRT, 0, &xga75, &timing));
  EXPECT_EQ(timing.usHTotal, 0u);
  EXPECT_EQ(Entry(xga75)->ulEntryBits & 0x3, DAL_ENTRY_CRT_LOOKED_UP);
  // Still 1, as only the first override took a slot; misses use none.
  EXPECT_EQ(inst->ulTimingOverrideCursor, 1u);
  // Seventeen modes, each with the value of its own timing: the cursor wraps and the oldest slot is
  // taken again.
  for (ULONG i = 0; i < 16; ++i) {
    const DAL_MODE m = Mode(800 + i, 600, 16, 60);
    const ULONG own[15] = {1056, 800 + i, 840 + i, 128, 628, 600, 601, 4, 4000, 0, 0, 0, 0, 0, 0};
    // Written before the first lookup of each mode, because a lookup that finds no matching value
    // would be remembered as a miss.
    SetBytes("DAL_CRTDTMCRTBCD", OverrideValue(0, own));
    ASSERT_EQ(Add(m, 0), DAL_ADD_ADDED);
    ASSERT_TRUE(bDALGetTimingOverride(inst, DAL_DISPLAY_CRT, 0, &m, &timing)) << m.ulWidth;
    EXPECT_EQ(timing.usHDisplay, m.ulWidth);
  }
  EXPECT_EQ(inst->ulTimingOverrideCursor, 1u);
  EXPECT_EQ(inst->aTimingOverrides[0].usWidth, 815u);
  // Under the per-mode rule the timing is read but nothing is kept.
  vDALSetRule(inst, DALRULE_READDETAILEDTIMINGPERMODE, true);
  const DAL_MODE other = Mode(640, 480, 16, 60);
  ASSERT_EQ(Add(other, 0), DAL_ADD_ADDED);
  const ULONG vga[15] = {800, 640, 656, 96, 525, 480, 490, 2, 2520, 0, 0, 0, 0, 0, 0};
  SetBytes("DAL_CRTDTMCRTBCD", OverrideValue(0, vga));
  timing = GCO_CRTC_TIMING{};
  // The result is FALSE although the timing has been filled in, so under this rule the return
  // value does not tell whether the caller's record was written.
  EXPECT_FALSE(bDALGetTimingOverride(inst, DAL_DISPLAY_CRT, 0, &other, &timing));
  EXPECT_EQ(timing.usHTotal, 800u);
  EXPECT_EQ(inst->ulTimingOverrideCursor, 1u);
}

// The list is sorted by the fourth value, and among equal ones the narrower mode comes first. It
// holds at most ten modes, without duplicates, and only for displays that offer custom modes.
TEST_F(DalModeTable, CustomModesStayOrderedByTheFourthValue) {
  K().displays[0].option_caps = GDO_OPTCAP_CUSTOM_MODES;
  DAL_INSTANCE* inst = Init();
  struct Step {
    ULONG values[5];
    BOOL ok;
  };
  // The three modes with fourth value 5 arrive as 720, 800 and 640 wide, so the last one has to be
  // inserted ahead of the other two and not appended.
  const Step steps[] = {
      {{720, 480, 1, 5, 60}, TRUE},  {{640, 480, 1, 3, 60}, TRUE},    {{800, 600, 1, 5, 60}, TRUE},
      {{640, 480, 1, 5, 60}, TRUE},  {{640, 480, 1, 5, 60}, FALSE},    // duplicate
      {{1024, 768, 2, 9, 60}, TRUE}, {{70000, 480, 1, 5, 60}, FALSE},  // wider than a u16
      {{640, 480, 0, 5, 60}, FALSE},                                   // a zero value would end the list
  };
  for (const Step& s : steps) EXPECT_EQ(bDALAddDisplayCustomMode(inst, s.values, 0), s.ok) << s.values[0];
  const DAL_DISPLAY& d = inst->aDisplays[0];
  ASSERT_EQ(d.ulCustomModeCount, 5u);
  // Each row gives the width and the fourth value. The refused steps have left no trace between
  // them.
  const USHORT order[5][2] = {{640, 3}, {640, 5}, {720, 5}, {800, 5}, {1024, 9}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(d.aCustomModes[i].usWidth, order[i][0]) << i;
    EXPECT_EQ(d.aCustomModes[i].usB, order[i][1]) << i;
  }
  // Five more bring the list to ten. Their fourth value of 20 places them all behind the existing
  // modes.
  for (ULONG i = 0; i < 5; ++i) {
    const ULONG v[5] = {1000 + i, 480, 1, 20, 60};
    EXPECT_TRUE(bDALAddDisplayCustomMode(inst, v, 0));
  }
  const ULONG eleventh[5] = {2000, 480, 1, 20, 60};
  EXPECT_FALSE(bDALAddDisplayCustomMode(inst, eleventh, 0));
  EXPECT_FALSE(bDALAddDisplayCustomMode(inst, steps[0].values, 2));  // the LCD offers no custom modes
  // There is no display 7, and the call fails instead of reaching past the displays in use.
  EXPECT_FALSE(bDALAddDisplayCustomMode(inst, steps[0].values, 7));
}

}  // namespace

// The host-bridge settings through the entry points on booted machines: the fix table (host ids x
// capability bits x configuration bytes -> configuration writes, AGP level, workaround level), the
// AGP level options, failed configuration accesses, the "OptimalNB" byte and the memory-hub word.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cail_chip.h"
#include "cail_fixture.h"
#include "hw/pc.h"

namespace cail_test {
namespace {

using cail::Bit;
using sim::machine::Machine;

// This stands both for an option that is not set and for an AGP level that the fixes left open.
constexpr ULONG kUndecided = 0xFFFFFFFF;

// `word` indexes the adapter's capability array, and `bit` is a bit number within that word, not a
// mask.
struct CapBit {
  unsigned word, bit;
};
// Nb is the host bridge's configuration space and Br that of the AGP bridge. Some hosts have their
// tuning byte at the same offset in one or the other, so the place has to be named.
enum Where { Nb, Br };
struct ConfigByte {
  Where where;
  std::uint8_t offset, value;
};

// A row describes the machine, the adapter state before the call and the outcome. The defaults
// describe a host for which nothing happens: success, no level, no workaround. A row therefore
// names only what differs, and it can leave out the expected bytes when none are of interest.
struct FixCase {
  const char* name;
  std::uint16_t vendor, device;
  std::uint8_t revision;
  std::vector<CapBit> caps = {};
  std::vector<ConfigByte> preset = {};  // configuration bytes as the firmware left them
  std::vector<ConfigByte> expect = {};  // bytes after the fixes
  ULONG result = CAIL_OK;
  ULONG level = kUndecided;
  ULONG workaround = 0;
  ULONG disable = 0;  // disable bits set before the call
  ULONG second = 0;   // second option word bits
  ULONG agp_level_option = kUndecided;
  std::uint16_t bridge_vendor = 0x8086, bridge_device = 0x2571;
};

// The preset bytes go into the description before the machine is built, so they are already in
// place when the adapter starts.
sim::hw::RigDesc Rig(const FixCase& f) {
  sim::hw::RigDesc r = OneBoard("zel-d2");
  r.host.vendor = f.vendor;
  r.host.device = f.device;
  r.host.revision = f.revision;
  r.host.bridge_vendor = f.bridge_vendor;
  r.host.bridge_device = f.bridge_device;
  for (const ConfigByte& b : f.preset)
    (b.where == Nb ? r.host.config : r.host.bridge_config).push_back({b.offset, b.value});
  return r;
}

// Peeking reads the simulated device directly and not through the driver's configuration access.
// The Br path needs a machine that has an AGP bridge.
std::uint8_t ConfigOf(Machine& m, Where w, std::uint8_t offset) {
  return w == Nb ? m.pc().host().peek8(offset) : m.pc().agp_bridge()->peek8(offset);
}

TEST(CailChipsetFixes, HostTable) {
  // Several rows name a bit of a 32-bit register but check one byte: bit 31 of 0x40 is bit 7 of
  // byte 0x43, so 0x80, and bit 30 of 0xE4 is bit 6 of byte 0xE7, so 0x40. Rows with a preset show
  // which bits a fix leaves alone. For 0655, 0xFF becomes 0x6F with bits 7 and 4 cleared, and word
  // 3 bit 5 clears bit 6 as well, giving 0x2F. A valid level option wins over the level a host
  // asks for, as 8 does on the 0691 that otherwise gets 1.
  const std::vector<FixCase> cases = {
      {.name = "host 10B9:1541 sets bit 31 of 0x40",
       .vendor = 0x10B9,
       .device = 0x1541,
       .revision = 0,
       .expect = {{Nb, 0x43, 0x80}}},
      {.name = "host 10B9:1541 with its fix disabled",
       .vendor = 0x10B9,
       .device = 0x1541,
       .revision = 0,
       .expect = {{Nb, 0x43, 0x00}},
       .disable = cail::dis::kAliFix},
      {.name = "1130 with 0x8C bit 0",
       .vendor = 0x8086,
       .device = 0x1130,
       .revision = 0,
       .preset = {{Nb, 0x8C, 0x01}},
       .workaround = 2},
      {.name = "0691 old revision",
       .vendor = 0x1106,
       .device = 0x0691,
       .revision = 0xB0,
       .expect = {{Nb, 0xAC, 0x40}},
       .level = 1},
      {.name = "0691 C2 without 0xAC bit 0",
       .vendor = 0x1106,
       .device = 0x0691,
       .revision = 0xC2,
       .expect = {{Nb, 0xAC, 0x40}},
       .level = 2},
      {.name = "0691 C2 with 0xAC bit 0",
       .vendor = 0x1106,
       .device = 0x0691,
       .revision = 0xC2,
       .preset = {{Nb, 0xAC, 0x01}},
       .expect = {{Nb, 0xAC, 0x41}}},
      {.name = "0691 keeps the level option",
       .vendor = 0x1106,
       .device = 0x0691,
       .revision = 0xB0,
       .expect = {{Nb, 0xAC, 0x40}},
       .level = 8,
       .agp_level_option = 8},
      {.name = "0305", .vendor = 0x1106, .device = 0x0305, .revision = 0, .expect = {{Nb, 0xAC, 0x40}}},
      {.name = "0391 revision 1",
       .vendor = 0x1106,
       .device = 0x0391,
       .revision = 1,
       .expect = {{Nb, 0xAC, 0x40}},
       .level = 2},
      {.name = "0655 revision 0x10",
       .vendor = 0x1039,
       .device = 0x0655,
       .revision = 0x10,
       .caps = {{3, 26}},
       .preset = {{Nb, 0xE2, 0xFF}},
       .expect = {{Nb, 0xE2, 0x6F}}},
      {.name = "0655 with word 3 bit 5",
       .vendor = 0x1039,
       .device = 0x0655,
       .revision = 0,
       .caps = {{3, 26}, {3, 5}},
       .preset = {{Nb, 0xE2, 0xFF}},
       .expect = {{Nb, 0xE2, 0x2F}}},
      {.name = "0655 other revision",
       .vendor = 0x1039,
       .device = 0x0655,
       .revision = 0x20,
       .caps = {{3, 26}},
       .preset = {{Nb, 0xE2, 0xFF}},
       .expect = {{Nb, 0xE2, 0xFF}}},
      {.name = "0648 revision 0x50 on the bridge",
       .vendor = 0x1039,
       .device = 0x0648,
       .revision = 0x50,
       .caps = {{3, 26}},
       .preset = {{Br, 0xE2, 0xF3}, {Nb, 0xE2, 0xF3}},
       .expect = {{Br, 0xE2, 0x63}, {Nb, 0xE2, 0xF3}}},
      {.name = "1A30 with 0xE4 bit 30",
       .vendor = 0x8086,
       .device = 0x1A30,
       .revision = 0,
       .preset = {{Nb, 0xE7, 0x40}},
       .workaround = 2},
      {.name = "1A30 without", .vendor = 0x8086, .device = 0x1A30, .revision = 0},
      {.name = "2500 revision 1", .vendor = 0x8086, .device = 0x2500, .revision = 1, .result = CAIL_ERR_FAILED},
      {.name = "2500 revision 2", .vendor = 0x8086, .device = 0x2500, .revision = 2},
      {.name = "3189 revision 0",
       .vendor = 0x1106,
       .device = 0x3189,
       .revision = 0,
       .caps = {{3, 26}},
       .preset = {{Nb, 0xFD, 0x10}, {Nb, 0xB2, 0x02}},
       .expect = {{Nb, 0xFD, 0x10}, {Nb, 0xAF, 0x0F}, {Nb, 0xB2, 0x01}}},
      {.name = "3189 revision 0x80",
       .vendor = 0x1106,
       .device = 0x3189,
       .revision = 0x80,
       .caps = {{3, 26}},
       .preset = {{Nb, 0xB2, 0x40}},
       .expect = {{Nb, 0xAF, 0x00}, {Nb, 0xB2, 0x43}}},
      {.name = "3189 without word 3 bit 26",
       .vendor = 0x1106,
       .device = 0x3189,
       .revision = 0x80,
       .preset = {{Nb, 0xB2, 0x40}},
       .expect = {{Nb, 0xB2, 0x40}}},
      {.name = "3580", .vendor = 0x8086, .device = 0x3580, .revision = 0, .workaround = 2},
      {.name = "3575 revision 0x40", .vendor = 0x8086, .device = 0x3575, .revision = 0x40, .level = 1, .workaround = 2},
      {.name = "own host of the fix list",
       .vendor = cail::kChipMakerVendor,
       .device = 0x7E12,
       .revision = 0,
       .caps = {{3, 26}, {1, 28}},
       .expect = {{Br, 0x82, 0x30}, {Br, 0x86, 0x30}},
       .workaround = 2},
      {.name = "own host of the fix list, word 3 bit 5",
       .vendor = cail::kChipMakerVendor,
       .device = 0x7E12,
       .revision = 0,
       .caps = {{3, 26}, {3, 5}},
       .expect = {{Br, 0x82, 0x00}}},
      {.name = "own host of the workaround list",
       .vendor = cail::kChipMakerVendor,
       .device = 0x7E19,
       .revision = 0,
       .caps = {{1, 28}},
       .workaround = 2},
      {.name = "7006", .vendor = 0x1022, .device = 0x7006, .revision = 0, .level = 1},
      {.name = "7180", .vendor = 0x8086, .device = 0x7180, .revision = 0, .expect = {{Nb, 0xB1, 0x20}}},
      {.name = "7190 mobile",
       .vendor = 0x8086,
       .device = 0x7190,
       .revision = 0,
       .preset = {{Nb, 0xB1, 0xFF}},
       .expect = {{Nb, 0xB1, 0x5F}},
       .workaround = 1,
       .second = cail::kSecondMobilePlatform},
      {.name = "fixes disabled",
       .vendor = 0x1106,
       .device = 0x0305,
       .revision = 0,
       .expect = {{Nb, 0xAC, 0x00}},
       .disable = cail::dis::kChipsetFixs},
      {.name = "bridge 10B9:5243",
       .vendor = 0x8086,
       .device = 0x2570,
       .revision = 2,
       .preset = {{Br, 0x84, 0xFC}},
       .expect = {{Br, 0x84, 0x03}},
       .bridge_vendor = 0x10B9,
       .bridge_device = 0x5243},
      {.name = "AgpLevel 3 is no level", .vendor = 0x8086, .device = 0x2570, .revision = 2, .agp_level_option = 3},
  };
  for (const FixCase& f : cases) {
    SCOPED_TRACE(f.name);
    // A new machine for each row keeps configuration writes of one host from showing up in the
    // next.
    Machine m(Rig(f));
    Adapter a(m, 0);
    a.Start();
    // The adapter state is changed after Start and before the fixes are applied, so only the call
    // below sees it. Bits are only added: capabilities that the board has by itself stay set. The
    // rows with disabled fixes still expect 0x00, which also shows that Start alone doesn't write
    // those bytes.
    for (const CapBit& b : f.caps) a.c().aulCaps[b.word] |= Bit(b.bit);
    a.c().ulDisable |= f.disable;
    a.c().ulSecond |= f.second;
    // This is assigned in every row, so rows without an option run with it explicitly unset.
    a.c().aulNumeric[cail::kOptAgpLevel] = f.agp_level_option;
    EXPECT_EQ(ulCAILApplyChipsetFixes(a.context()), f.result);
    // The cast makes the parameter comparable with kUndecided, which is an unsigned value with all
    // bits set.
    EXPECT_EQ(ULONG(ulCAILGetParameter(a.context(), CAIL_PARAM_AGP_LEVEL)), f.level);
    // The workaround level is checked even where the row doesn't mention it, so a host that
    // wrongly gets one fails against the default 0.
    EXPECT_EQ(a.c().Bus.ulWorkaroundLevel, f.workaround);
    // Only the listed bytes are compared. A row that must prove that a byte is untouched lists it
    // with its old value, as 3189 without word 3 bit 26 does.
    for (const ConfigByte& b : f.expect)
      EXPECT_EQ(ConfigOf(m, b.where, b.offset), b.value)
          << (b.where == Nb ? "host" : "bridge") << " byte 0x" << std::hex << unsigned(b.offset);
  }
}

TEST(CailChipsetFixes, IdleClockOptionIsCappedOn1130) {
  FixCase f{.name = "1130", .vendor = 0x8086, .device = 0x1130, .revision = 0};
  // On this host the option is limited to 64: 100 becomes 64 and 50 stays. An unset option stays
  // unset although its value is numerically far above 64. With the register-93 flag, 64 replaces
  // the smaller 50 too, so the flag forces the value and doesn't just cap it.
  struct Row {
    ULONG option;
    bool register93;  // state flag bit 6 from the register-93 test
    ULONG expected;
  } rows[] = {{100, false, 64}, {50, false, 50}, {kUndecided, false, kUndecided}, {50, true, 64}};
  for (auto [option, register93, expected] : rows) {
    Machine m(Rig(f));
    Adapter a(m, 0);
    a.Start();
    a.c().aulNumeric[cail::kOptWmAgpMaxIdleClk] = option;
    // The flag is set or cleared explicitly, so a row doesn't depend on what Start found.
    a.c().ulStateFlags =
        register93 ? (a.c().ulStateFlags | cail::kStateReg93) : (a.c().ulStateFlags & ~cail::kStateReg93);
    EXPECT_EQ(ulCAILApplyChipsetFixes(a.context()), CAIL_OK);
    EXPECT_EQ(a.c().aulNumeric[cail::kOptWmAgpMaxIdleClk], expected) << option;
  }
}

// The level without an option: 4 for small-memory AGP 3 parts, 1 for "AiBVersion" behind other hosts.
TEST(CailChipsetFixes, AgpLevelFromCapabilitiesAndAiBVersion) {
  // Rows 1 to 3 vary the memory size alone: 64 MB gives level 4, while 128 MB and a size of 0 give
  // none, so an unknown size doesn't count as small. The others set the AiB option. Host vendor
  // 0x1106 then gets 1 even with 64 MB, so this rule wins over the memory rule, while 0x8086 and
  // 0x1166 are exempt from it.
  struct Row {
    std::uint16_t vendor;
    ULONG memory_mb, aib;
    ULONG level;
  } rows[] = {{0x8086, 64, 0, 4}, {0x8086, 128, 0, kUndecided}, {0x8086, 0, 0, kUndecided},
              {0x8086, 64, 1, 4}, {0x1106, 64, 1, 1},           {0x1166, 256, 1, kUndecided}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.vendor << " " << std::dec << r.memory_mb << " MB, AiB " << r.aib);
    sim::hw::RigDesc rig = OneBoard("zel-v2");
    rig.host.vendor = r.vendor;
    // This device id has no row in the host table above, so the level can be put down to the rules
    // tested here.
    rig.host.device = 0x1234;
    rig.host.agp.version = 3;
    rig.host.agp.rates = 3;
    Machine m(rig);
    Adapter a(m, 0);
    a.Start();
    // The level 4 rule is for AGP 3, so the test stops here if the adapter didn't come up in that
    // mode; otherwise the level checks would fail for an unrelated reason.
    ASSERT_EQ(a.c().Bus.ulAgpMajor, 3u);
    a.c().aulCaps[3] |= Bit(26);
    a.c().aulCaps[1] |= Bit(14);
    a.c().aulNumeric[cail::kOptAiBVersion] = r.aib;
    // The parameter is in bytes, so 64 MB is passed as 64 << 20, or 0x4000000.
    ulCAILSetParameter(a.context(), CAIL_PARAM_MEMORY_SIZE, r.memory_mb << 20);
    EXPECT_EQ(ulCAILApplyChipsetFixes(a.context()), CAIL_OK);
    EXPECT_EQ(ULONG(ulCAILGetParameter(a.context(), CAIL_PARAM_AGP_LEVEL)), r.level);
  }
}

TEST(CailChipsetFixes, FailedConfigurationAccessEndsWithOne) {
  FixCase f{.name = "0305", .vendor = 0x1106, .device = 0x0305, .revision = 0};
  Machine m(Rig(f));
  Adapter a(m, 0);
  a.Start();
  // The failure is injected after Start, so it hits the fixes and not the initialization.
  m.pc().pci().inject_short_transfer({0, 0, 0}, 0, 1);
  EXPECT_EQ(ulCAILApplyChipsetFixes(a.context()), CAIL_ERR_FAILED);
  // This host normally gets 0x40 in 0xAC. The 0 shows that the failed access ended the call before
  // the write.
  EXPECT_EQ(m.pc().host().peek8(0xAC), 0u);
  EXPECT_EQ(ulCAILApplyChipsetFixes(nullptr), CAIL_ERR_INVALID_CONTEXT);
}

// ---- the north-bridge tuning byte ----

struct NbCase {
  // `before` is the byte as preset, and `previous` must report it. `setting` is the value handed
  // to the call, which goes into a bit field of the byte at `offset`.
  const char* name;
  std::uint16_t vendor, device;
  std::uint8_t revision;
  std::uint8_t agp_version;
  bool cap27;
  ULONG setting;
  Where where;
  std::uint8_t offset, before;
  std::optional<std::uint8_t> after;  // none: the host does not qualify and nothing is returned
};

TEST(CailOptimalNorthBridge, TuningByteByHost) {
  // The field depends on the host. At 0xB2 it is the low two bits: 2 on 0x7D (binary 01111101)
  // gives 0x7E. At 0xE2 it is the top three bits: 5 on 0x1F gives 101 followed by 11111, which is
  // 0xBF, and 1 on 0xFF gives 0x3F. The last three rows each miss one condition: AGP 3, the
  // capability bit or a known host.
  const NbCase cases[] = {
      {"host 1106:3189, 2 on 0x7D", 0x1106, 0x3189, 0, 3, true, 2, Nb, 0xB2, 0x7D, 0x7E},
      {"host 1106:3189, unchanged byte", 0x1106, 0x3189, 0, 3, true, 1, Nb, 0xB2, 0x7D, 0x7D},
      {"host 1039:0655, 5 on 0x1F", 0x1039, 0x0655, 0, 3, true, 5, Nb, 0xE2, 0x1F, 0xBF},
      {"host 1039:0661 revision 0x11, on the bridge", 0x1039, 0x0661, 0x11, 3, true, 1, Br, 0xE2, 0xFF, 0x3F},
      {"AGP 2 host", 0x1106, 0x3189, 0, 2, true, 2, Nb, 0xB2, 0x7D, std::nullopt},
      {"without word 4 bit 27", 0x1106, 0x3189, 0, 3, false, 2, Nb, 0xB2, 0x7D, std::nullopt},
      {"other vendor", 0x10B9, 0x1541, 0, 3, true, 2, Nb, 0xB2, 0x7D, std::nullopt},
  };
  for (const NbCase& n : cases) {
    SCOPED_TRACE(n.name);
    // The fix-table case is borrowed only for its host ids and its preset, so that Rig can build
    // the machine.
    FixCase f{.name = n.name,
              .vendor = n.vendor,
              .device = n.device,
              .revision = n.revision,
              .preset = {{n.where, n.offset, n.before}}};
    sim::hw::RigDesc rig = Rig(f);
    rig.host.agp.version = n.agp_version;
    rig.host.agp.rates = n.agp_version == 3 ? 3 : 7;
    Machine m(rig);
    Adapter a(m, 0);
    a.Start();
    // The bit is only added, so the row without it relies on the board not having it after Start.
    if (n.cap27) a.c().aulCaps[4] |= Bit(27);
    // The two marker values tell an untouched output from one that was written. A host that
    // doesn't qualify still returns CAIL_OK, so the outputs are the caller's only sign that
    // nothing was done.
    ULONG previous = 0xAA, next = 0xBB;
    EXPECT_EQ(ulCAILApplyOptimalNorthBridge(a.context(), n.setting, &previous, &next), CAIL_OK);
    if (n.after) {
      EXPECT_EQ(previous, n.before);
      EXPECT_EQ(next, *n.after);
      EXPECT_EQ(ConfigOf(m, n.where, n.offset), *n.after);
    } else {
      EXPECT_EQ(previous, 0xAAu);
      EXPECT_EQ(next, 0xBBu);
      EXPECT_EQ(ConfigOf(m, n.where, n.offset), n.before);
    }
  }
}

// Host 8086:2570 keeps its tuning in a word of the memory hub (device 0x2576) reached by a mapping.
struct Hub {
  // The machine is built from a description made in a lambda, because it has to exist complete
  // before the adapter is constructed on it. Byte 0xF4 of the host starts at 0, which lets the
  // tests check that it has that value again after a call. The window bytes are written after
  // Start, so the state under test is the one given here: the word at 0x82A with its low byte
  // first, then the single byte at 0x82C.
  explicit Hub(std::uint8_t word_low, std::uint8_t word_high, std::uint8_t byte2)
      : m([&] {
          sim::hw::RigDesc r = OneBoard("zel-v2");
          r.host.agp.version = 3;
          r.host.agp.rates = 3;
          r.host.hub_device = 0x2576;
          r.host.config = {{0xF4, 0x00}};
          return r;
        }()),
        a(m, 0) {
    a.Start();
    a.c().aulCaps[4] |= Bit(27);
    window()[0x82A] = word_low, window()[0x82B] = word_high, window()[0x82C] = byte2;
  }
  std::uint8_t* window() { return m.pc().hub()->window(); }
  // Initialization kept the hub's base address (its north-bridge step scans bus 0 for it).
  void ExpectBarKept() { EXPECT_EQ(a.c().Bus.ul2576Bar & ~0xFu, ULONG(m.pc().hub()->bar_base(0))); }
  // The machine must be declared before the adapter: members are constructed in this order, and
  // the adapter is given the machine.
  Machine m;
  Adapter a;
};

TEST(CailOptimalNorthBridge, MemoryHubWordOfHost2570) {
  // Two places hold the setting together: bit 14 of the word, seen as 0x40 in its high byte, and
  // bit 0 of the byte behind it. State 1 is 0x40 with 0, state 0 is 0x00 with 1. The last row has
  // both set, which is neither state, so `previous` is not written, but the setting is still
  // applied.
  struct Row {
    std::uint8_t high, byte2;  // W bits 8-15, B
    ULONG setting;
    ULONG previous;  // 0xAA: the caller's value stays
    std::uint8_t high_after, byte2_after;
  } rows[] = {
      {0x00, 0x01, 1, 0, 0x40, 0x00},     // state 0 -> 1
      {0x40, 0x00, 1, 1, 0x40, 0x00},     // already 1
      {0x40, 0x00, 0, 1, 0x00, 0x01},     // state 1 -> 0
      {0x40, 0x01, 0, 0xAA, 0x00, 0x01},  // neither state
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "W high 0x" << std::hex << unsigned(r.high) << " B " << unsigned(r.byte2)
                                    << " setting " << r.setting);
    Hub h(0x5A, r.high, r.byte2);
    // The call reaches the hub through the base address kept at initialization, so this is checked
    // before the rows' own results.
    h.ExpectBarKept();
    ULONG previous = 0xAA, next = 0xBB;
    EXPECT_EQ(ulCAILApplyOptimalNorthBridge(h.a.context(), r.setting, &previous, &next), CAIL_OK);
    EXPECT_EQ(previous, r.previous);
    EXPECT_EQ(next, r.setting);
    // The low byte of the word is not part of the setting, and 0x5A shows that writing the word
    // keeps it.
    EXPECT_EQ(h.window()[0x82A], 0x5A);
    EXPECT_EQ(h.window()[0x82B], r.high_after);
    EXPECT_EQ(h.window()[0x82C], r.byte2_after);
    EXPECT_EQ(h.m.pc().host().peek8(0xF4), 0u) << "0xF4 is restored";
  }
}

TEST(CailOptimalNorthBridge, Host2570WithoutTheHubBaseFails) {
  Hub h(0, 0, 1);
  // Clearing the kept base address after Start stands for a machine on which the hub was not
  // found.
  h.a.c().Bus.ul2576Bar = 0;
  ULONG previous = 0xAA, next = 0xBB;
  EXPECT_EQ(ulCAILApplyOptimalNorthBridge(h.a.context(), 1, &previous, &next), CAIL_ERR_FAILED);
  // The hub starts in state 0, so applying setting 1 would have cleared this byte. It keeps its 1
  // because the call fails before it writes to the window.
  EXPECT_EQ(h.window()[0x82C], 1);
  EXPECT_EQ(h.m.pc().host().peek8(0xF4), 0u);
  // The base address is still 0 here, yet the result is a different one: the null output pointer
  // is refused before the hub is looked at.
  EXPECT_EQ(ulCAILApplyOptimalNorthBridge(h.a.context(), 1, nullptr, &next), CAIL_ERR_INVALID_CONTEXT);
}

}  // namespace
}  // namespace cail_test

// The chip's card address space: which window decodes an address, through which table, and that an
// access is whole or nothing.
#include "hw/engine/card_space.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "hw/chip.h"
#include "hw/registers.h"

namespace sim::hw {
namespace {

using namespace reg;
using Window = CardSpace::Window;

// Bus memory: RAM below 16 MB, and a register range at 0xE0000000 that bus masters must not reach.
class Bus : public DmaSpace {
 public:
  static constexpr std::uint64_t kRam = 16 << 20, kRegisters = 0xE0000000;
  bool dma_read(std::uint64_t pa, void* buf, std::size_t n) override {
    if (pa + n > kRam) return false;
    for (std::size_t i = 0; i < n; ++i) static_cast<std::uint8_t*>(buf)[i] = mem[pa + i];
    return true;
  }
  bool dma_write(std::uint64_t pa, const void* buf, std::size_t n) override {
    if (pa + n > kRam) return false;
    for (std::size_t i = 0; i < n; ++i) mem[pa + i] = static_cast<const std::uint8_t*>(buf)[i];
    return true;
  }
  bool dma_is_memory(std::uint64_t pa, std::size_t n) override { return pa + n <= kRam; }
  void put32(std::uint64_t pa, std::uint32_t v) { dma_write(pa, &v, 4); }
  std::uint32_t get32(std::uint64_t pa) {
    std::uint32_t v = 0;
    dma_read(pa, &v, 4);
    return v;
  }
  std::map<std::uint64_t, std::uint8_t> mem;
};

struct CardSpaceBench {
  explicit CardSpaceBench(ChipPreset p)
      : preset(p), chip(preset, [] {
          ChipConfig c;
          c.name = "c";
          c.memory_mb = 16;
          return c;
        }()) {
    chip.set_clock([] { return std::uint64_t(0); });
    chip.set_dma(&bus);
  }
  void W(std::uint32_t i, std::uint32_t v) { chip.write_register(i, v); }
  void Indexed(std::uint32_t i, std::uint32_t v) {
    W(kPcieIndex, i);
    W(kPcieData, v);
  }
  void Indexed2(std::uint32_t i, std::uint32_t v) {
    W(kIndex2, i | kIndex2WriteEnable);
    W(kData2, v);
    W(kIndex2, 127);
  }
  CardSpace::Target T(std::uint32_t card) { return chip.card_space().translate(card); }
  // A 64 MB PCI-GART at card address 0x08000000 with its table at kTable (or 684/685 for 64-bit entries).
  void PciGart(bool on, bool wide = false);
  // The pooled GART with standard entries over card addresses [0x10000000, 0x12800000).
  void PooledGart();
  ChipPreset preset;
  Bus bus;
  Chip chip;
};

ChipPreset With(const char* name, std::initializer_list<std::pair<unsigned, std::uint32_t>> caps) {
  ChipPreset p = *FindPreset(name);
  for (auto [word, bits] : caps) p.caps[word] |= bits;
  return p;
}

constexpr std::uint64_t kTable = 0x100000, kPage = 0x345000;

void CardSpaceBench::PciGart(bool on, bool wide) {
  if (wide) {
    W(kPciGartTableLow, kTable);
    W(kPciGartTableHigh, 0);
  } else {
    W(kPciGartTable, kTable);
  }
  W(kPciGartFirst, 0x08000000);
  W(kPciGartLast, 0x0BFFFFFF);
  if (on) W(kPciGartControl, kPciGartOn);
}

void CardSpaceBench::PooledGart() {
  Indexed(kIdxPoolGartTable, kTable);
  Indexed(kIdxPoolGartFirst, 0x10000000);
  Indexed(kIdxPoolGartEnd, 0x12800000);
  Indexed(kIdxPoolGartControl, kPoolGartOn);
}

TEST(CardSpace, EachWindowDecodesThroughItsRegistersAndTable) {
  struct Case {
    const char* what;
    ChipPreset preset;
    std::function<void(CardSpaceBench&)> set_up;
    std::uint32_t card;
    Window window;
    std::uint64_t address;
  } cases[] = {
      {"frame buffer", *FindPreset("zel-v2"), [](CardSpaceBench&) {}, 0x123456, Window::FrameBuffer, 0x123456},
      {"frame buffer moved", *FindPreset("zel-v2"), [](CardSpaceBench& b) { b.W(kFbLocation, 0x20FF2000); }, 0x20000010,
       Window::FrameBuffer, 0x10},
      {"frame buffer window beyond the memory", *FindPreset("zel-v2"), [](CardSpaceBench& b) { b.W(kFbLocation, 0x1FFF0000); },
       0x01000000, Window::None, 0},
      {"AGP window to a bus address", *FindPreset("zel-v2"),
       [](CardSpaceBench& b) {
         b.W(kAgpLocation, 0xD3FFD000);
         b.W(kAgpBase, 0xD0000000);
       },
       0xD0001234, Window::Agp, 0xD0001234},
      {"AGP window off after power-on", *FindPreset("zel-v2"), [](CardSpaceBench&) {}, 0xFFFF0000, Window::None, 0},
      {"PCI-GART, 32-bit entries", *FindPreset("zel-v2"),
       [](CardSpaceBench& b) {
         b.bus.put32(kTable + 4 * 3, std::uint32_t(kPage));
         b.PciGart(true);
       },
       0x08003010, Window::PciGart, kPage + 0x10},
      {"PCI-GART off", *FindPreset("zel-v2"),
       [](CardSpaceBench& b) {
         b.bus.put32(kTable + 4 * 3, std::uint32_t(kPage));
         b.PciGart(false);
       },
       0x08003010, Window::None, 0},
      {"PCI-GART empty entry", *FindPreset("zel-v2"), [](CardSpaceBench& b) { b.PciGart(true); }, 0x08003010, Window::None, 0},
      {"PCI-GART, 64-bit entries", With("zel-v2", {{5, cap::k5PciGart64}}),
       [](CardSpaceBench& b) {
         b.bus.put32(kTable + 8 * 3, std::uint32_t(kPage));
         b.bus.put32(kTable + 8 * 3 + 4, 0x1);
         b.PciGart(true, true);
       },
       0x08003010, Window::PciGart, 0x100000000ull + kPage + 0x10},
      {"pooled GART, standard entries", With("zel-p2", {{2, cap::k2PooledGart}}),
       [](CardSpaceBench& b) {
         // Page 0x1_2345_6000: bits 12-31 in entry bits 4-23, bits 32-39 in 24-31.
         b.bus.put32(kTable + 4 * 2, 0x01234560u | 0xC);
         b.PooledGart();
       },
       0x10002008, Window::PooledGart, 0x123456008ull},
      {"pooled GART, end is exclusive", With("zel-p2", {{2, cap::k2PooledGart}}), [](CardSpaceBench& b) { b.PooledGart(); },
       0x12800000, Window::None, 0},
      {"pooled GART, extended entries in the AGP window",
       With("zel-v2", {{2, cap::k2PooledGart}, {5, cap::k5PooledGartExtended}}),
       [](CardSpaceBench& b) {
         // Page 0x1_2345_6000: bits 12-31 in place, bits 32-39 in entry bits 4-11.
         b.bus.put32(kTable + 4 * 2, 0x23456000u | 0x10 | 0xD);
         b.Indexed2(kIdx2PoolGartTable, std::uint32_t(kTable));
         b.Indexed2(kIdx2PoolGartControl, 2 | kPoolGartOn);
         b.W(kAgpLocation, 0xD3FFD000);
         b.W(kAgpBase, 0xD0000000);
       },
       0xD0002008, Window::PooledGart, 0x123456008ull},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    CardSpaceBench b(c.preset);
    c.set_up(b);
    CardSpace::Target t = b.T(c.card);
    EXPECT_EQ(t.window, c.window) << to_string(t.window);
    if (c.window != Window::None) {
      EXPECT_EQ(t.address, c.address);
    }
  }
}

TEST(CardSpace, AnAccessIsWholeOrNothing) {
  CardSpaceBench b(*FindPreset("zel-v2"));
  b.bus.put32(kTable + 4 * 0, 0x00200000);
  b.bus.put32(kTable + 4 * 1, 0x00400000);  // page 2 stays empty
  b.PciGart(true);
  // Across two mapped pages: scattered underneath.
  std::uint32_t two[2] = {0x11111111, 0x22222222};
  ASSERT_TRUE(b.chip.card_space().write(0x08000FFC, two, 8));
  EXPECT_EQ(b.bus.get32(0x00200FFC), 0x11111111u);
  EXPECT_EQ(b.bus.get32(0x00400000), 0x22222222u);
  // Into the empty page: nothing written, and a read gives zeros.
  std::uint32_t more[2] = {0x33333333, 0x44444444};
  EXPECT_FALSE(b.chip.card_space().write(0x08001FFC, more, 8));
  EXPECT_EQ(b.bus.get32(0x00401FFC), 0u);
  std::uint32_t back[2] = {7, 7};
  EXPECT_FALSE(b.chip.card_space().read(0x08001FFC, back, 8));
  EXPECT_EQ(back[0], 0u);
  EXPECT_EQ(back[1], 0u);
  // From the frame buffer into the PCI-GART: two windows, both mapped... but not adjacent in card space
  // here, so the end of the frame buffer meets nothing.
  const std::uint32_t top = std::uint32_t(b.chip.memory_size());
  EXPECT_FALSE(b.chip.card_space().write(top - 4, two, 8));
  EXPECT_EQ(b.chip.fb_read32(top - 4), 0u);
  // Past the end of the card address space.
  EXPECT_FALSE(b.chip.card_space().read(0xFFFFFFFC, back, 8));
  // A bus address that is not memory (a register range behind the AGP window).
  b.W(kAgpLocation, 0xD000D000);
  b.W(kAgpBase, std::uint32_t(Bus::kRegisters));
  EXPECT_EQ(b.T(0xD0000000).window, Window::Agp);
  EXPECT_FALSE(b.chip.card_space().write(0xD0000000, two, 4));
}

}  // namespace
}  // namespace sim::hw

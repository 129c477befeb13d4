// A booted machine: the rig's hardware on the kernel's ports, a test pattern through the registers,
// screenshots that show it.
#include "machine/machine.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <fstream>

#include "hw/ddc.h"
#include "hw/engine/engine3d.h"
#include "hw/monitor.h"
#include "hw/registers.h"
#include "hw/scanout.h"
#include "machine/rig.h"
#include "machine/test_pattern.h"
#include "nt/clock.h"
#include "nt/machine.h"
#include "nt/physmem.h"
#include "nt/registry.h"
#include "win/hal.h"
#include "win/ke.h"
#include "win/mm.h"

namespace sim::machine {
namespace {

TEST(Machine, BootsTheDefaultRigAndShowsThePatternOnEveryMonitor) {
  Machine m(hw::DefaultRig());
  // Configuration mechanism 1 through the kernel's port space reaches the first board.
  m.kernel().machine().port_write(0xCF8, 4, 0x80000000u | 1u << 16);
  EXPECT_EQ(m.kernel().machine().port_read(0xCFC, 4) & 0xFFFF, hw::kVendorId);
  hw::Chip& chip = m.pc().chip(0);
  PatternResult r;
  ASSERT_TRUE(ShowTestPattern(chip, hw::Output::Dfp, 1, 0x123456, &r, [&] { m.kernel().clock().advance(1000); }));
  EXPECT_TRUE(r.pll_settled);
  hw::Image img = hw::RenderOutput(chip, hw::Output::Dfp);
  ASSERT_TRUE(img.signal);
  EXPECT_EQ(img.width, 1280u);
  EXPECT_EQ(img.at(5, 5), 0x123456u);       // the tint in the corner
  EXPECT_EQ(img.at(0, 0), 0xFFFFFFu);       // the frame
  EXPECT_EQ(img.at(1270, 200), 0x000000u);  // the last bar
  EXPECT_EQ(img.at(1270, 100), 0x123456u);  // the copy of the tint box at the top right
  // The frame buffer's memory file tells the scan-out where it holds data: the pattern's frame does,
  // the memory past it was never written.
  const auto data = chip.frame_buffer_data(0, chip.memory_size());
  ASSERT_FALSE(data.empty());
  EXPECT_LE(data.front().first, r.base);
  EXPECT_LT(data.back().second, chip.memory_size());
  auto dir = m.kernel().config().machine_dir / "shots";
  auto shots = m.screenshots(dir);
  ASSERT_EQ(shots.size(), 4u);  // three monitors and the desktop
  for (const auto& s : shots) EXPECT_TRUE(std::filesystem::exists(s.file)) << s.file;
  EXPECT_FALSE(shots[0].signal);  // board0's CRT was not programmed
  EXPECT_TRUE(shots[1].signal);
}

// The demo's pattern drawn by each chip's own engines through its ring (fills, a host-data row copied
// down, glyphs, a 3D copy) gives the very screenshots of the pattern the CPU draws.
TEST(Machine, ThePatternDrawnThroughEachRingShowsTheCpusScreenshots) {
  Machine m(hw::DefaultRig());
  auto tick = [&] { m.kernel().clock().advance(1000); };
  const auto dir = m.kernel().config().machine_dir;
  std::vector<std::pair<hw::Chip*, PatternResult>> shown;
  auto show = [&](bool through_ring, const char* name) {
    unsigned n = 0;
    for (std::size_t i = 0; i < m.pc().chip_count(); ++i) {
      hw::Chip& chip = m.pc().chip(i);
      std::unique_ptr<PatternRing> ring;
      if (through_ring) {
        ring = PatternRing::Start(chip, tick);
        EXPECT_NE(ring, nullptr);
      }
      unsigned next = 0;
      for (hw::Output o : hw::kAllOutputs) {
        if (!chip.monitor(o)) continue;
        PatternResult r;
        EXPECT_TRUE(ShowTestPattern(chip, o, std::min(next++, chip.controller_count() - 1), 0x3060A0 + 0x202020 * n++,
                                    &r, tick, ring.get()))
            << name << " " << chip.name();
        shown.push_back({&chip, r});
      }
    }
    return m.screenshots(dir / name);
  };
  const auto ring = show(true, "ring");
  std::uint64_t quads = 0;
  for (std::size_t i = 0; i < m.pc().chip_count(); ++i) {
    EXPECT_GT(m.pc().chip(i).engine2d().counters().pixels, 0u);
    EXPECT_EQ(m.pc().chip(i).engine2d().counters().all_faults(), 0u);
    quads += m.pc().chip(i).engine3d().counters().packets;
  }
  // Every frame the engines drew is spoilt, so the CPU's pictures below show only what the CPU wrote.
  for (const auto& [chip, r] : shown) {
    auto fb = chip->frame_buffer();
    ASSERT_LE(std::uint64_t(r.base) + std::uint64_t(r.pitch) * r.height, fb.size());
    std::fill_n(fb.begin() + r.base, std::size_t(r.pitch) * r.height, std::uint8_t(0xA5));
  }
  EXPECT_EQ(quads, 3u) << "a 3D copy on each monitor's frame";
  const auto cpu = show(false, "cpu");
  ASSERT_EQ(ring.size(), cpu.size());
  auto bytes = [](const std::filesystem::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (std::size_t i = 0; i < ring.size(); ++i) {
    SCOPED_TRACE(ring[i].file.string());
    EXPECT_EQ(ring[i].signal, cpu[i].signal);
    EXPECT_TRUE(bytes(ring[i].file) == bytes(cpu[i].file)) << "differs from " << cpu[i].file;
  }
}

// A mode wider or taller than the controller's fields can hold is refused, not shown with a wrapped
// pitch or total.
TEST(Machine, TestPatternRefusesModesTheControllerCannotHold) {
  hw::ChipConfig cfg;
  cfg.name = "c";
  hw::Chip chip(*hw::FindPreset("zel-v2"), cfg);
  std::uint64_t now = 0;
  chip.set_clock([&] { return now; });
  struct {
    std::uint32_t w, h;
    bool shown;
  } cases[] = {{1600, 1200, true}, {4096, 1024, false}, {2048, 4000, false}};
  for (const auto& c : cases) {
    hw::MonitorDesc d;
    d.width = c.w, d.height = c.h;
    chip.attach_monitor(hw::Output::Crt, std::make_shared<hw::Monitor>(d, std::vector<std::uint8_t>{}));
    PatternResult r;
    ASSERT_EQ(ShowTestPattern(chip, hw::Output::Crt, 0, 0x123456, &r, [&] { now += 1000; }), c.shown) << c.w << "x" << c.h;
    if (!c.shown) continue;
    hw::Image img = hw::RenderOutput(chip, hw::Output::Crt);
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
    EXPECT_EQ(img.at(5, 5), 0x123456u);
  }
}

// BARs are placed below 4 GB; a board whose windows find no room there is an error naming the board,
// found before anything boots, not a board without a frame buffer.
TEST(Machine, BoardsWhoseWindowsDoNotFitBelow4GbAreRefused) {
  hw::RigDesc r = ParseRig(R"({"boards": [{"chip": "zel-v2", "bus": 0, "device": 2}, {"chip": "zel-v2", "bus": 0, "device": 3},
      {"chip": "zel-v2", "bus": 0, "device": 4}]})");
  r.boards.push_back(r.boards.back());
  r.boards.back().name = "board3";
  r.boards.back().device = 5;
  try {
    Machine m(r);
    ADD_FAILURE() << "four 256 MB frame-buffer windows and the aperture were placed in 1008 MB";
  } catch (const RigError& e) {
    EXPECT_NE(std::string(e.what()).find("boards[3]: no room below 4 GB for its 256 MB frame-buffer window"),
              std::string::npos)
        << e.what();
  }
  r.boards.pop_back();
  Machine fits(r);
  EXPECT_TRUE(fits.memory_placed());
}

// The CPU's path to a board: the BARs read from configuration space lie in the kernel's physical address
// space; a mapped register BAR reaches the chip through the accessors (and only through them), a mapped
// frame-buffer BAR is the chip's memory, aliasing beyond what is installed.
TEST(Machine, BarsAreReachedThroughKernelMappings) {
  Machine m(hw::DefaultRig());
  ASSERT_TRUE(m.memory_placed());
  hw::Chip& chip = m.pc().chip(0);
  hw::PciLocation at = m.pc().location(0);
  ULONG bars[3] = {};
  ASSERT_EQ(HalGetBusDataByOffset(PCIConfiguration, at.bus, at.slot(), bars, 0x10, sizeof bars), sizeof bars);
  std::uint64_t fb_pa = bars[0] & ~0xFu, reg_pa = bars[2] & ~0xFu;
  ASSERT_NE(fb_pa, 0u);
  ASSERT_NE(reg_pa, 0u);
  EXPECT_TRUE(m.kernel().phys().is_mmio(reg_pa));
  EXPECT_TRUE(m.kernel().phys().is_device_memory(fb_pa));

  PHYSICAL_ADDRESS pa;
  pa.QuadPart = static_cast<LONGLONG>(reg_pa);
  auto* regs = static_cast<volatile ULONG*>(MmMapIoSpace(pa, hw::Chip::kRegisterApertureSize, MmNonCached));
  ASSERT_NE(regs, nullptr);
  chip.clear_access_log();
  auto t0 = m.kernel().clock().now_ns();
  WRITE_REGISTER_ULONG(const_cast<PULONG>(regs + hw::reg::kScratch4), 0xCAFEF00D);
  EXPECT_EQ(READ_REGISTER_ULONG(const_cast<PULONG>(regs + hw::reg::kScratch4)), 0xCAFEF00Du);
  EXPECT_EQ(chip.peek(hw::reg::kScratch4), 0xCAFEF00Du);
  EXPECT_GT(m.kernel().clock().now_ns(), t0);  // each access costs virtual time
  auto log = chip.access_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].index, hw::reg::kScratch4);
  MmUnmapIoSpace(const_cast<ULONG*>(regs), hw::Chip::kRegisterApertureSize);

  pa.QuadPart = static_cast<LONGLONG>(fb_pa);
  std::uint64_t installed = chip.memory_size();
  auto* fb = static_cast<volatile ULONG*>(MmMapIoSpace(pa, 2 * installed, MmWriteCombined));
  ASSERT_NE(fb, nullptr);
  fb[5] = 0x11223344;
  EXPECT_EQ(chip.fb_read32(20), 0x11223344u);
  EXPECT_EQ(fb[installed / 4 + 5], 0x11223344u);  // beyond the installed memory the frame buffer repeats
  MmUnmapIoSpace(const_cast<ULONG*>(fb), 2 * installed);
}

// A monitor's EDID read bit by bit through the platform's register accessors, with the monitor holding
// the clock after each acknowledge and the master stalling in virtual time; then the monitor unplugged.
TEST(Machine, MonitorAnswersDdcThroughTheRegisterAccessors) {
  hw::RigDesc rig = hw::DefaultRig();
  rig.boards[1].monitors[0].ddc_stretch_us = 400;
  Machine m(rig);
  hw::Chip& chip = m.pc().chip(1);
  PHYSICAL_ADDRESS pa;
  pa.QuadPart = static_cast<LONGLONG>(chip.function(0).bar_base(2));
  auto* regs = static_cast<PULONG>(MmMapIoSpace(pa, hw::Chip::kRegisterApertureSize, MmNonCached));
  ASSERT_NE(regs, nullptr);
  PULONG line = regs + hw::ddc::RegisterFor(hw::Output::Crt, chip.preset().crt_ddc_register);  // the CRT's DDC line
  // Line 0 is the clock (pin at bit 0), line 1 the data (pin at bit 1); level 0 drives it low.
  auto set = [&](int l, bool level) {
    ULONG enable = l == 0 ? 0x10000 : 0x20000, v = READ_REGISTER_ULONG(line) & ~3u;
    WRITE_REGISTER_ULONG(line, level ? (v & ~enable) : (v | enable));
    KeStallExecutionProcessor(5);
  };
  auto get = [&](int l) { return (READ_REGISTER_ULONG(line) & (l == 0 ? 0x100u : 0x200u)) != 0; };
  unsigned stretched = 0;
  auto clock_high = [&] {
    set(0, true);
    for (int i = 0; i < 128; ++i, ++stretched, KeStallExecutionProcessor(10))
      if (get(0)) return true;
    return false;
  };
  auto start = [&] { return set(1, true), clock_high() && get(1) && (set(1, false), set(0, false), true); };
  auto send = [&](std::uint8_t b) {
    for (int i = 7; i >= 0; --i) set(1, (b >> i) & 1), clock_high(), set(0, false);
    set(1, true);
    clock_high();
    bool ack = !get(1);
    set(0, false);
    return ack;
  };
  auto receive = [&](bool ack) {
    std::uint8_t v = 0;
    set(1, true);
    for (int i = 0; i < 8; ++i) clock_high(), v = std::uint8_t(v << 1 | get(1)), set(0, false);
    set(1, !ack), clock_high(), set(0, false), set(1, true);
    return v;
  };
  auto stop = [&] { set(0, false), set(1, false), clock_high(), set(1, true); };
  auto read = [&](std::size_t n) {
    std::vector<std::uint8_t> out;
    if (start() && send(0xA0) && send(0) && start() && send(0xA1))
      for (std::size_t i = 0; i < n; ++i) out.push_back(receive(i + 1 < n));
    stop();
    return out;
  };
  const auto& edid = chip.monitor(hw::Output::Crt)->edid();
  EXPECT_EQ(read(16), std::vector<std::uint8_t>(edid.begin(), edid.begin() + 16));
  EXPECT_GT(stretched, 16u * 30) << "the monitor held the clock after every byte";
  chip.set_monitor_connected(hw::Output::Crt, false);
  EXPECT_TRUE(read(1).empty());
  MmUnmapIoSpace(regs, hw::Chip::kRegisterApertureSize);
}

// Settings survive a reboot of the same machine directory; a registry that cannot be read stops the
// boot with its line and is never overwritten.
// The chip's timed interrupts arrive at their own times while every thread of the machine waits: the
// quiet machine moves from one vertical blank (or timer) to the next, not straight to the time-out.
TEST(Machine, TimedChipInterruptsArriveWhileEveryThreadWaits) {
  Machine m(hw::DefaultRig());
  hw::Chip& chip = m.pc().chip(0);
  struct Seen {
    std::uint64_t at;
    std::uint32_t status;
  };
  std::vector<Seen> seen;
  m.pc().set_interrupt_handler([&](hw::Chip& c) {
    const std::uint32_t status = c.read_register(hw::reg::kIntStatus) & c.read_register(hw::reg::kIntEnable);
    seen.push_back({m.kernel().clock().now_ns(), status});
    c.write_register(hw::reg::kIntStatus, status);  // acknowledged: the line goes low again
  });
  chip.write_register(hw::reg::kIntEnable, hw::reg::irq::kController0 | hw::reg::irq::kTimer);
  const std::uint32_t ticks = 5000;  // 256 engine cycles each
  const std::uint64_t period = std::uint64_t(ticks) * 256 * 1'000'000'000ull / (chip.preset().engine_clock * 10'000ull);
  const std::uint64_t armed = m.kernel().clock().now_ns();
  chip.write_register(hw::reg::kTimer, ticks | 0x40000000u);

  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER to;
  to.QuadPart = -1'000'000;  // 100 ms
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &to), STATUS_TIMEOUT);

  const std::uint64_t frame = chip.timing(0).frame_ns;
  std::vector<std::uint64_t> blanks;
  int timers = 0;
  for (const Seen& s : seen) {
    if (s.status & hw::reg::irq::kController0) blanks.push_back(s.at);
    if (s.status & hw::reg::irq::kTimer) {
      ++timers;
      EXPECT_EQ(s.at, armed + period) << "at the timer's own time";
    }
  }
  EXPECT_EQ(timers, 1);
  ASSERT_GE(blanks.size(), 100'000'000 / frame - 1);
  for (std::size_t i = 1; i < blanks.size(); ++i) EXPECT_EQ(blanks[i] - blanks[i - 1], frame) << i;
  m.pc().set_interrupt_handler(nullptr);
}

// A rig whose array takes two of its three boards: the desktop picture shows the array's desktop (each
// member in its cell) and, beside it, the board outside the array, each as its monitor shows it.
TEST(Machine, TheDesktopPictureShowsTheArrayAndTheBoardBesideIt) {
  hw::RigDesc rig;
  rig.name = "array-and-one";
  hw::ArrayDesc a;
  a.primary = "board0", a.columns = 2, a.rows = 1;
  for (unsigned i = 0; i < 3; ++i) {
    hw::BoardDesc b;
    b.name = "board" + std::to_string(i);
    b.chip = "zel-s1";
    b.device = static_cast<std::uint8_t>(2 + i);
    hw::MonitorDesc mon;
    mon.output = hw::Output::Crt;
    mon.width = 1024, mon.height = 768, mon.refresh = 60;
    b.monitors.push_back(mon);
    rig.boards.push_back(b);
    if (i < 2) a.members.push_back(b.name);
  }
  rig.arrays.push_back(a);
  Machine m(rig);
  std::vector<hw::Image> shown;
  for (std::size_t i = 0; i < m.pc().chip_count(); ++i) {
    PatternResult r;
    ASSERT_TRUE(ShowTestPattern(m.pc().chip(i), hw::Output::Crt, 0, 0x203040 + 0x402000 * std::uint32_t(i), &r,
                                [&] { m.kernel().clock().advance(1000); }));
    shown.push_back(hw::RenderOutput(m.pc().chip(i), hw::Output::Crt));
    ASSERT_TRUE(shown.back().signal);
  }
  const auto shots = m.screenshots(m.kernel().config().machine_dir / "array-shots");
  ASSERT_EQ(shots.back().board, "desktop");
  // Side by side with a 16-pixel gap: the array's 2048 x 768, then board2's 1024 x 768.
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&png, shots.back().file.c_str()));
  png.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(png));
  ASSERT_TRUE(png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr));
  ASSERT_EQ(png.width, 16 + 2048 + 16 + 1024 + 16u);
  ASSERT_EQ(png.height, 16 + 768 + 16u);
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &rgb[(std::size_t(y) * png.width + x) * 3];
    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
  };
  const std::uint32_t left[] = {16, 16 + 1024, 16 + 2048 + 16};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::uint32_t y = 0; y < 768; y += 37)
      for (std::uint32_t x = 0; x < 1024; x += 41)
        ASSERT_EQ(at(left[i] + x, 16 + y), shown[i].at(x, y)) << "board" << i << " at " << x << "," << y;
}

TEST(Machine, RegistryLivesInTheMachineDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("tessivo-reboot-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const char* key = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Probe";
  {
    Machine m(hw::DefaultRig(), dir);
    ASSERT_EQ(m.kernel().registry().set_dword(key, "Device", 7), STATUS_SUCCESS);
  }
  {
    Machine m(hw::DefaultRig(), dir);
    EXPECT_EQ(m.kernel().registry().get_dword(key, "Device"), std::optional<std::uint32_t>(7));
    EXPECT_TRUE(m.kernel().registry().key_exists(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Watchdog\\Display"));
  }
  auto file = dir / "registry.reg";
  {
    std::ofstream out(file, std::ios::app);
    out << "[HKEY_LOCAL_MACHINE\\Broken\n\"x\"=dword:zz\n";
  }
  auto before = std::filesystem::file_size(file);
  EXPECT_THROW(Machine(hw::DefaultRig(), dir), std::runtime_error);
  EXPECT_EQ(std::filesystem::file_size(file), before);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim::machine

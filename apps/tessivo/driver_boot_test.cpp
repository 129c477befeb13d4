// The demo's driver boot on the default rig: what it reports for each chip function is what the rig
// holds (ids, family, revisions, controllers, clocks and memory from the post), and every adapter starts
// with its view holding displays.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver_boot.h"
#include "hw/presets.h"
#include "machine/rig_library.h"
#include "nt/testing/cpu_hog.h"

namespace {

const sim::hw::BoardDesc* BoardNamed(const sim::hw::RigDesc& rig, const std::string& name) {
  for (const auto& b : rig.boards)
    if (b.name == name) return &b;
  return nullptr;
}

// The report's line for a started layer.
std::string Format(ULONG view, ULONG displays) {
  char line[96];
  std::snprintf(line, sizeof line, "layer:      started; view %lu was given display mask 0x%02lX", static_cast<unsigned long>(view),
                static_cast<unsigned long>(displays));
  return line;
}

TEST(DriverBoot, ReportsTheRigsChipsAsTheLibraryFoundThem) {
  const sim::hw::RigDesc rig = sim::hw::DefaultRig();
  sim::machine::Machine m(rig);
  const tessivo::BootReport r = tessivo::BootDrivers(m);
  EXPECT_EQ(r.entry_status, STATUS_SUCCESS);
  EXPECT_EQ(r.init_data_size, VIDEO_HW_INIT_DATA_SIZE_XP);
  std::size_t functions = 0;
  for (const auto& b : rig.boards) functions += sim::hw::FindPreset(b.chip)->functions;
  ASSERT_EQ(r.adapters.size(), functions);

  const std::string text = tessivo::FormatBootReport(r);
  ULONG number = 0;
  for (const tessivo::AdapterReport& a : r.adapters) {
    SCOPED_TRACE(a.board + " function " + std::to_string(a.function));
    const sim::hw::BoardDesc* board = BoardNamed(rig, a.board);
    ASSERT_NE(board, nullptr);
    const sim::hw::ChipPreset& chip = *sim::hw::FindPreset(board->chip);
    EXPECT_EQ(a.bus, board->bus);
    EXPECT_EQ(a.device, board->device);
    EXPECT_EQ(a.vendor_id, sim::hw::kVendorId);
    EXPECT_EQ(a.device_id, a.function ? chip.device_id_second : chip.device_id);
    EXPECT_EQ(a.find_status, NO_ERROR);
    EXPECT_TRUE(a.events.empty());
    ASSERT_TRUE(a.initialize_result.has_value());
    EXPECT_TRUE(*a.initialize_result);
    EXPECT_TRUE(a.layer_started);
    EXPECT_EQ(a.view, a.function);  // each function of a chip serves its own view
    EXPECT_EQ(a.device_value, number++);
    EXPECT_EQ(a.family, chip.family);
    EXPECT_EQ(a.second_function, a.function == 1);
    const std::uint32_t mb = board->memory_mb ? board->memory_mb : chip.default_memory_mb;
    // What the display control panel reads: the memory size among the HardwareInformation values, a mode
    // list, and the adapter's power states from on to hibernate.
    const auto size = std::find_if(a.hardware_information.begin(), a.hardware_information.end(),
                                   [](const auto& v) { return v.first == "MemorySize"; });
    ASSERT_NE(size, a.hardware_information.end());
    EXPECT_EQ(size->second, std::to_string(mb) + " MB");
    ASSERT_TRUE(a.modes.has_value());
    EXPECT_GT(*a.modes, 0u);
    EXPECT_EQ(a.power_states, (std::vector<ULONG>{1, 2, 3, 4, 5}));
    EXPECT_NE(text.find("              MemorySize " + std::to_string(mb) + " MB\n"), std::string::npos) << text;
    // The layer gave the view a display a monitor of the rig is on (on a two-function chip each head its own).
    EXPECT_NE(a.view_displays, 0u);
    EXPECT_NE(text.find(Format(a.view, a.view_displays)), std::string::npos) << text;
    if (a.second_function) {
      EXPECT_EQ(a.memory_size, mb << 20);  // posted through the first function, whose state it shares
      continue;
    }
    EXPECT_EQ(a.asic_revision, chip.asic_revision);
    EXPECT_EQ(a.pci_revision, chip.revision);
    EXPECT_EQ(a.controllers, chip.controllers);
    EXPECT_EQ(a.memory_clock, chip.memory_clock);
    EXPECT_EQ(a.engine_clock, chip.engine_clock);
    EXPECT_EQ(a.memory_size, mb << 20);
    // The printed lines carry the same facts.
    EXPECT_NE(text.find("family " + std::to_string(chip.family) + ", ASIC revision " +
                        std::to_string(chip.asic_revision)),
              std::string::npos);
    EXPECT_NE(text.find(std::to_string(mb) + " MB of memory found"), std::string::npos);
    // The memory size comes from the chip on the VGA owner, from the range elsewhere.
    EXPECT_EQ(a.memory_from_register, board->vga);
    EXPECT_EQ(a.mapped_memory, mb << 20);
    // A started adapter keeps the interrupt sources start-up enabled.
    ASSERT_TRUE(a.sources_enabled.has_value());
    EXPECT_NE(a.sources_after, (std::array<ULONG, 2>{0, 0}));
    EXPECT_EQ(a.sources_after, *a.sources_enabled);
    // The layer's display objects: detection found exactly the rig's monitors (a CRT and a flat panel
    // here), and neither chip's family gives its controller object power states.
    std::vector<std::string> connected, expected;
    for (const auto& o : a.objects)
      if (o.connected) connected.push_back(o.name);
    for (const sim::hw::MonitorDesc& md : board->monitors)
      expected.push_back(md.output == sim::hw::Output::Crt ? "Q9 CRT" : md.output == sim::hw::Output::Dfp ? "Q9 DFP" : "?");
    std::sort(connected.begin(), connected.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(connected, expected);
    EXPECT_FALSE(a.power_states_offered);
    EXPECT_NE(text.find("levels:     the controller object offers no power states (family " +
                        std::to_string(chip.family) + ")"),
              std::string::npos);
  }
  EXPECT_NE(text.find("layer:      instance of 50600 bytes and 11 blocks of 60928 bytes"), std::string::npos) << text;
}

// Every embedded rig boots with the drivers: the entry succeeds, and each board's first function is
// found and started, its view holding a display, with nothing in the event log.
TEST(DriverBoot, EveryEmbeddedRigBoots) {
  for (const sim::machine::EmbeddedRig& e : sim::machine::EmbeddedRigs()) {
    SCOPED_TRACE(std::string(e.name));
    const sim::hw::RigDesc rig = *sim::machine::FindEmbeddedRig(e.name);
    sim::machine::Machine m(rig);
    const tessivo::BootReport r = tessivo::BootDrivers(m);
    EXPECT_EQ(r.entry_status, STATUS_SUCCESS);
    for (const auto& b : rig.boards) {
      SCOPED_TRACE(b.name);
      auto first = std::find_if(r.adapters.begin(), r.adapters.end(), [&](const tessivo::AdapterReport& a) {
        return a.bus == b.bus && a.device == b.device && a.function == 0;
      });
      ASSERT_NE(first, r.adapters.end());
      EXPECT_EQ(first->board, b.name);
      EXPECT_EQ(first->find_status, NO_ERROR);
      ASSERT_TRUE(first->initialize_result.has_value());
      EXPECT_TRUE(*first->initialize_result);
      EXPECT_TRUE(first->layer_started);
      EXPECT_NE(first->view_displays, 0u);
      EXPECT_NE(first->memory_size, 0u) << "posted";
      EXPECT_TRUE(first->events.empty());
    }
  }
}

// The "component" rig's HDTV set is found behind its box on the VGA connector, and not once it is
// unplugged from the box (which stays and still answers on the DDC line): the component object reports
// the set, not the box; the flat panel is found either way.
TEST(DriverBoot, TheComponentObjectFindsTheSetNotItsBox) {
  for (bool plugged : {true, false}) {
    SCOPED_TRACE(plugged ? "the set plugged in" : "the set unplugged from its box");
    sim::hw::RigDesc rig = *sim::machine::FindEmbeddedRig("component");
    for (sim::hw::MonitorDesc& md : rig.boards[0].monitors)
      if (md.output == sim::hw::Output::ComponentVideo) md.connected = plugged;
    sim::machine::Machine m(rig);
    const tessivo::BootReport r = tessivo::BootDrivers(m);
    ASSERT_FALSE(r.adapters.empty());
    const tessivo::AdapterReport& a = r.adapters[0];
    std::map<std::string, bool> objects;
    for (const auto& o : a.objects) objects[o.name] = o.connected;
    ASSERT_TRUE(objects.count("Q9 CV"));
    EXPECT_EQ(objects["Q9 CV"], plugged);
    EXPECT_TRUE(objects["Q9 DFP"]);
    EXPECT_EQ(tessivo::FormatBootReport(r).find("Q9 CV (connected)") != std::string::npos, plugged);
  }
}

// The memory and interrupt lines: the source of the size, the sources enabled and whether they were
// cleared again, or that the chip's log could not tell.
TEST(DriverBoot, MemoryAndInterruptLinesSayWhereTheyComeFrom) {
  struct Case {
    const char* what;
    bool vga;
    std::optional<std::array<ULONG, 2>> enabled;
    std::array<ULONG, 2> after;
    std::vector<const char*> lines;
  };
  const Case cases[] = {
      {"enabled and cleared", true, std::array<ULONG, 2>{0x40000010, 0x1}, {0, 0},
       {"memory:     64 MB, read from the chip (register 62)\n",
        "interrupts: enabled during start-up: register 16 bits 40000010, register 0x242 bits 00000001\n",
        "after start-up: cleared again"}},
      {"enabled and still on", false, std::array<ULONG, 2>{0x10, 0}, {0x10, 0},
       {"memory:     64 MB, the frame-buffer range (the adapter does not own VGA)\n",
        "after start-up: register 16 00000010, register 0x242 00000000\n"}},
      {"nothing enabled", true, std::array<ULONG, 2>{0, 0}, {0, 0}, {"interrupts: no source enabled"}},
      {"log overrun", true, std::nullopt, {0, 0}, {"interrupts: not known"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tessivo::AdapterReport a;
    a.mapped_memory = 64u << 20;
    a.memory_from_register = c.vga;
    a.sources_enabled = c.enabled;
    a.sources_after = c.after;
    const std::string text = tessivo::FormatMemoryAndInterrupts(a);
    for (const char* line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// A view the layer started without a display is named with why its drivers are refused; a view with a
// display, or one whose adapter did not start, is not.
TEST(DriverBoot, AViewTheLayerGaveNoDisplayIsNamed) {
  tessivo::BootReport r;
  auto adapter = [&](ULONG number, BOOLEAN initialized, bool started, ULONG mask) {
    tessivo::AdapterReport a;
    a.number = number, a.view = number, a.initialize_result = initialized, a.layer_started = started;
    a.view_displays = mask;
    r.adapters.push_back(a);
  };
  adapter(0, TRUE, true, 0x05);
  adapter(1, TRUE, true, 0);
  adapter(2, FALSE, true, 0);
  adapter(3, TRUE, false, 0);
  const std::map<ULONG, std::string> why = tessivo::ViewsWithoutDisplay(r);
  ASSERT_EQ(why.size(), 1u);
  ASSERT_TRUE(why.count(1));
  EXPECT_NE(why.at(1).find("gave view 1 no display"), std::string::npos) << why.at(1);
}

// The AGP line says what start-up left: no AGP on the chip, none from the bus, or the rate, the write
// switches and the aperture kept (or given back), with the host-bridge window when there is one.
TEST(DriverBoot, AgpLinesSayWhatStartUpLeft) {
  using Agp = tessivo::AdapterReport::Agp;
  struct Case {
    const char* what;
    std::optional<Agp> agp;
    std::vector<const char*> lines;
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {"not read (a second function)", std::nullopt, {}, {"agp:"}},
      {"chip without AGP", Agp{.chip_without_agp = true, .available = true, .rate = 4},
       {"agp:        none (the chip has no AGP"}, {"aperture"}},
      {"not asked for", Agp{}, {"agp:        not asked for"}, {"aperture"}},
      {"bus without AGP", Agp{.asked = true}, {"agp:        not available"}, {"aperture"}},
      {"in use with an aperture and window",
       Agp{.asked = true, .available = true, .in_use = true, .agp_writes = true, .fast_writes = false, .rate = 4,
           .aperture_base = 0xE0400000, .aperture_length = 60ull << 20, .host_window = 0xE3000000},
       {"agp:        4x, AGP writes on, fast writes off\n", "aperture: 60 MB usable at 0xE0400000\n",
        "host-bridge window: 16 MB at chip address 0xE3000000\n"},
       {"not in use"}},
      {"given back",
       Agp{.asked = true, .available = true, .in_use = false, .agp_writes = false, .fast_writes = true, .rate = 8},
       {"agp:        8x, AGP writes off, fast writes on; not in use", "aperture: none kept after start-up"},
       {"host-bridge"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tessivo::AdapterReport a;
    a.agp = c.agp;
    const std::string text = tessivo::FormatAgp(a);
    for (const char* line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    for (const char* no : c.absent) EXPECT_EQ(text.find(no), std::string::npos) << no << "\n" << text;
  }
}

// The board in the AGP slot of the default rig runs AGP as its firmware left it: the chip's capability
// says so, start-up keeps the fastest rate both ends offer (4x on AGP 2.0), reserves the aperture and
// writes the host path; the PCI board says it did not ask. Its multimedia library comes up exactly as on
// the same rig without AGP.
TEST(DriverBoot, TheAgpSlotsBoardRunsAgpAndItsMultimediaLibraryAsWithout) {
  const sim::hw::RigDesc rig = sim::hw::DefaultRig();
  ASSERT_FALSE(rig.boards.empty());
  ASSERT_EQ(rig.boards[0].bus, 1);
  sim::hw::RigDesc without = rig;
  without.host.agp.present = false;
  tessivo::BootReport r, w;
  {
    sim::machine::Machine m(rig);
    r = tessivo::BootDrivers(m);
  }
  {
    sim::machine::Machine m(without);
    w = tessivo::BootDrivers(m);
  }
  ASSERT_FALSE(r.adapters.empty());
  ASSERT_EQ(r.adapters.size(), w.adapters.size());
  for (std::size_t i = 0; i < r.adapters.size(); ++i) {
    const tessivo::AdapterReport& a = r.adapters[i];
    SCOPED_TRACE(a.board + " function " + std::to_string(a.function));
    EXPECT_TRUE(a.events.empty());
    EXPECT_TRUE(w.adapters[i].events.empty());
    ASSERT_EQ(a.multimedia.has_value(), w.adapters[i].multimedia.has_value());
    if (a.multimedia) {
      const tessivo::MultimediaReport &x = *a.multimedia, &y = *w.adapters[i].multimedia;
      EXPECT_EQ(x.flags, y.flags);
      EXPECT_EQ(x.hardware_table, y.hardware_table);
      EXPECT_EQ(x.multimedia_table, y.multimedia_table);
      EXPECT_EQ(x.hardware_present, y.hardware_present);
      EXPECT_EQ(x.children, y.children);
    }
    const std::string text = tessivo::FormatAgp(a);
    if (a.function) {
      EXPECT_FALSE(a.agp.has_value()) << "a second function shares its chip's AGP state";
      EXPECT_EQ(text, "");
      continue;
    }
    ASSERT_TRUE(a.agp.has_value());
    if (a.board != rig.boards[0].name) {
      EXPECT_FALSE(a.agp->asked);
      EXPECT_NE(text.find("not asked for"), std::string::npos) << text;
      continue;
    }
    EXPECT_TRUE(a.agp->asked);
    EXPECT_TRUE(a.agp->available);
    EXPECT_TRUE(a.agp->in_use);
    EXPECT_EQ(a.agp->rate, 4u);
    EXPECT_NE(text.find("agp:        4x, AGP writes on"), std::string::npos) << text;
    EXPECT_GE(a.agp->aperture_length, 4ull << 20);
    EXPECT_EQ(a.agp->aperture_base % (4ull << 20), 0u);
    EXPECT_NE(text.find("aperture: " + std::to_string(a.agp->aperture_length >> 20) + " MB usable at 0x"),
              std::string::npos)
        << text;
    // Both ends of the bus run AGP at the reported rate (AGP 2.0 codes: the rate itself).
    EXPECT_EQ(a.agp->chip_command & 0x107, 0x100 | a.agp->rate);
    EXPECT_EQ(a.agp->bridge_command & 0x107, 0x100 | a.agp->rate);
    EXPECT_FALSE(a.agp->host_path.empty());
    EXPECT_NE(text.find("host path written: register "), std::string::npos) << text;
    ASSERT_TRUE(w.adapters[i].agp.has_value());
    EXPECT_FALSE(w.adapters[i].agp->asked) << "without AGP on the bus the firmware leaves it off";
  }
}

// Status and event codes are 32-bit values: one with its top bit set prints as such, not sign-extended
// to 64 bits.
TEST(DriverBoot, CodesPrintAsTheir32Bits) {
  struct {
    VP_STATUS code;
    const char* find_line;
    const char* event_line;
  } cases[] = {
      {static_cast<VP_STATUS>(0xC0000001u), "find:       0xC0000001\n", "event log:  0xC0000001, unique id 7\n"},
      {static_cast<VP_STATUS>(0x80000005u), "find:       0x80000005\n", "event log:  0x80000005, unique id 7\n"},
      {31, "find:       31\n", "event log:  0x0000001F, unique id 7\n"},
      {ERROR_INVALID_PARAMETER, "find:       87 (invalid parameter)\n", "event log:  0x00000057, unique id 7\n"},
  };
  for (const auto& c : cases) {
    tessivo::BootReport r;
    tessivo::AdapterReport a;
    a.board = "board0";
    a.find_status = c.code;
    a.events.push_back({c.code, 7});
    r.adapters.push_back(a);
    const std::string text = tessivo::FormatBootReport(r);
    EXPECT_NE(text.find(c.find_line), std::string::npos) << text;
    EXPECT_NE(text.find(c.event_line), std::string::npos) << text;
    EXPECT_EQ(text.find("FFFFFFFF"), std::string::npos) << text;
  }
}

// Start-up is the same story on every run, loaded or not: what it found, the virtual time it took and
// which waits timed out in what order.
TEST(DriverBoot, TheReportIsTheSameOnEveryRunUnderLoad) {
  sim::nt::testing::CpuHog hog;
  std::string first;
  for (int run = 0; run < 2; ++run) {
    sim::machine::Machine m(sim::hw::DefaultRig());
    const std::string text = tessivo::FormatBootReport(tessivo::BootDrivers(m));
    if (run == 0)
      first = text;
    else
      EXPECT_EQ(text, first);
  }
  EXPECT_NE(first.find("of virtual time; waits that timed out:"), std::string::npos) << first;
}

// The capture rig: the library reads the board's tables from the ROM, detects the decoder from its
// multimedia table, and announces the tuner and five more children.
TEST(DriverBoot, TheCaptureRigsLibraryAnnouncesItsChildren) {
  const sim::hw::RigDesc rig = *sim::machine::FindEmbeddedRig("capture");
  sim::machine::Machine m(rig);
  const tessivo::BootReport r = tessivo::BootDrivers(m);
  ASSERT_FALSE(r.adapters.empty());
  const tessivo::AdapterReport& a = r.adapters.front();
  ASSERT_TRUE(a.multimedia.has_value());
  EXPECT_EQ(a.multimedia->hardware_table, (std::vector<UCHAR>{0x88, 0x35, 1, 2}));
  EXPECT_EQ(a.multimedia->multimedia_table.size(), 12u);
  EXPECT_EQ(a.multimedia->hardware_present, 0x3E2u);
  EXPECT_EQ(a.multimedia->children,
            (std::vector<std::string>{"NTzelvtuxx", "NTzelvrvxx", "NTzelvraxx", "NTzelvxsxx", "NTzelvmdxx", "NTzelvpdxx"}));
  EXPECT_NE(tessivo::FormatBootReport(r).find("children NTzelvtuxx, NTzelvrvxx"), std::string::npos);
}

}  // namespace

namespace {

// A chip whose family offers power states: the report lists the controller object's states with their
// clocks (the running clocks first, then the ROM's half-speed level) and marks the current one.
TEST(DriverBoot, AFamilyWithPowerStatesListsThemWithTheirClocks) {
  sim::hw::RigDesc rig;
  rig.name = "states";
  sim::hw::BoardDesc b;
  b.name = "board0";
  b.chip = "zel-v2";
  b.rom = sim::hw::RomKind::Legacy;  // the command-table ROM's controller object leaves power states to it
  // The installer says so too, and clears the bus-mode strap requirement that only the command-table
  // ROM's post answers.
  b.unset_caps[1] = 0x20000;
  b.unset_caps[4] = sim::hw::cap::k4CommandTableRom;
  b.bus = 1;
  b.vga = true;
  b.monitors.push_back({.output = sim::hw::Output::Crt, .model = "Varnholt V15", .width = 1024, .height = 768,
                        .refresh = 60, .width_mm = 300, .height_mm = 225, .edid_file = {}, .connected = true});
  rig.boards = {b};
  sim::machine::Machine m(rig);
  const tessivo::BootReport r = tessivo::BootDrivers(m);
  ASSERT_FALSE(r.adapters.empty());
  const tessivo::AdapterReport& a = r.adapters.front();
  ASSERT_TRUE(a.power_states_offered) << tessivo::FormatBootReport(r);
  const sim::hw::ChipPreset& chip = *sim::hw::FindPreset("zel-v2");
  // State 1 is the running clocks (the engine's the nearest its PLL makes), state 2 the ROM's level.
  ASSERT_EQ(a.controller_levels.size(), 2u);
  EXPECT_NEAR(static_cast<double>(a.controller_levels[0].first), chip.engine_clock, chip.engine_clock / 100.0);
  EXPECT_EQ(a.controller_levels[0].second, chip.memory_clock);
  EXPECT_EQ(a.controller_levels[1], (std::pair<ULONG, ULONG>{chip.engine_clock / 2, chip.memory_clock / 2}));
  EXPECT_EQ(a.power_state_current, 1u);
  const std::string text = tessivo::FormatBootReport(r);
  EXPECT_NE(text.find("levels:     the controller object offers 2 power states: 1) engine "), std::string::npos) << text;
  EXPECT_NE(text.find(", memory 310.00 MHz (current); 2) engine 162.50 MHz, memory 155.00 MHz\n"), std::string::npos)
      << text;
}

}  // namespace

TEST(DriverBoot, ScratchLegacyNotebook) {
  sim::hw::RigDesc rig = *sim::machine::FindEmbeddedRig("laptop");
  rig.boards[0].rom = sim::hw::RomKind::Legacy;
  sim::machine::Machine m(rig);
  const tessivo::BootReport r = tessivo::BootDrivers(m);
  std::printf("%s\n", tessivo::FormatBootReport(r).c_str());
}

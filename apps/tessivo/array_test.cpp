// Boards shown as one desktop, on booted machines with the real miniport, memory manager and display
// drivers: the rig's array record reaches the primary's key at the first boot, the display manager's
// driver choice gives the array to the spanning driver, and the demo's desktop drawn across the boards
// matches the engine's renderer, with the pixels several boards show agreeing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "desktop.h"
#include "desktop_chip.h"
#include "display_load.h"
#include "driver_boot.h"
#include "gdi/host.h"
#include "machine/machine.h"
#include "machine/rig.h"
#include "mp_extension.h"
#include "mp_ioctl.h"
#include "nt/registry.h"
#include "span_state.h"
#include "nt/videoport/video_port.h"

namespace {

struct ArrayShape {
  const char* name;
  unsigned columns, rows;
  int x_overlap, y_overlap;
  bool hang_board1 = false;  // after the desktop, board 1 hangs and is recovered (ArrayBoot::hang)
  int refusing = -1;  // a board whose blits the driver leaves to the engine ("DisableDrvBitBlt"), or none
};

// Single-view boards, each with a CRT at 1024 x 768, all in one array on board0.
sim::hw::RigDesc ArrayRig(const ArrayShape& s) {
  sim::hw::RigDesc rig;
  rig.name = s.name;
  sim::hw::ArrayDesc a;
  a.primary = "board0";
  a.columns = s.columns, a.rows = s.rows;
  a.x_overlap = s.x_overlap, a.y_overlap = s.y_overlap;
  for (unsigned i = 0; i < s.columns * s.rows; ++i) {
    sim::hw::BoardDesc b;
    b.name = "board" + std::to_string(i);
    b.chip = "zel-s1";
    b.device = static_cast<std::uint8_t>(2 + i);
    sim::hw::MonitorDesc mon;
    mon.output = sim::hw::Output::Crt;
    mon.width = 1024, mon.height = 768, mon.refresh = 60;
    b.monitors.push_back(mon);
    rig.boards.push_back(b);
    a.members.push_back(b.name);
  }
  rig.arrays.push_back(a);
  return rig;
}

// What one boot of an array rig showed (booted once per shape: a boot is the expensive part).
struct ArrayBoot {
  std::map<std::string, std::uint32_t> record;  // the primary key's values before start-up
  std::vector<std::uint8_t> map;
  std::vector<tessivo::ViewLoadReport> views;
  std::string desktop;              // the demo's report lines for the array
  std::vector<sim::machine::Machine::Screenshot> shots;
  std::vector<bool> signal;         // per member monitor
  // The pointer, its shape set on board0 and then moved onto board1 and back (PointerAcrossArray).
  std::vector<std::vector<std::uint32_t>> pointer;
  std::pair<std::uint32_t, std::uint32_t> caps{};  // the capability words the array's display gave the engine
  tessivo::SpanState span;  // the spanning driver's state after the demo's desktop
  // Each member's monitor against the renderer's picture of its part of the desktop, the pointer hidden.
  std::vector<tessivo::MonitorMatch> monitors;
  tessivo::HungBoardOutcome hang;
};

// The pointer's path: set on board0, then 10 pixels left of board1's edge (twice), onto board1, 10 pixels
// above the second row's edge, and back to board0.
std::vector<std::pair<long, long>> PointerPath(const ArrayShape& s) {
  const long left1 = 1024 - s.x_overlap, top2 = 768 - s.y_overlap;
  return {{100, 100}, {left1 - 10, 300}, {left1 - 10, 310}, {left1 + 476, 300}, {100, top2 - 10}, {200, 500}};
}

ArrayBoot Boot(const ArrayShape& s) {
  ArrayBoot out;
  // One directory per process: runs of this test in several trees at once must not share it.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tessivo-array-" + std::string(s.name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  sim::machine::Machine m(ArrayRig(s), dir);
  const std::string key = sim::machine::Machine::DeviceKey(0);
  for (const char* name : {"ArrayWidth", "ArrayHeight", "xOverlap", "yOverlap", "MultiScreen"})
    if (auto v = m.kernel().registry().get_dword(key, name)) out.record[name] = *v;
  out.map = m.kernel().registry().get_binary(key, "ArrayMap").value_or(std::vector<std::uint8_t>{});
  // The board's blits, scrolls under a complex clip among them, are drawn by the engine on its frame buffer.
  if (s.refusing >= 0)
    m.kernel().registry().set_dword(sim::machine::Machine::DeviceKey(unsigned(s.refusing)), "DisableDrvBitBlt", 1);
  // The memory manager decides on hangs, after a second of waiting and a second of no progress.
  if (s.hang_board1)
    for (unsigned i = 0; i < s.columns * s.rows; ++i) {
      const std::string board = sim::machine::Machine::DeviceKey(i);
      m.kernel().registry().set_dword(board, "DisableSmartSave", 0);
      m.kernel().registry().set_dword(board, "SmartSaveTimeout", 1);
      m.kernel().registry().set_dword(board, "AsicResponseTimeOutLimit", 1);
    }
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    out.views = tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      for (const tessivo::EnabledDisplay& d : displays) {
        if (d.members.empty()) continue;
        if (d.device) out.caps = tessivo::DisplayCapabilityWords(*d.device);
        std::vector<std::size_t> chips;
        for (ULONG a : d.members) {
          const tessivo::View& v = views.at(a);
          chips.push_back(*tessivo::ChipIndexAt(m, v.bus, v.device));
        }
        tessivo::DesktopPicture picture;
        out.desktop = tessivo::DrawDesktopOnArray(m, chips, d.columns, d.rows, d.x_overlap, d.y_overlap, *d.device,
                                                  u"array", dir / "screenshots", &picture);
        out.span = tessivo::ReadSpanState(*d.device);
        // The pointer hidden, each monitor against its part of the renderer's picture: the board in column c
        // and row r shows the desktop from (c x (1024 - x overlap), r x (768 - y overlap)).
        d.device->move_pointer(-1, -1);
        for (std::size_t i = 0; i < chips.size(); ++i)
          out.monitors.push_back(tessivo::MonitorAgainstPicture(m, chips[i], sim::hw::Output::Crt,
                                                                long(i % s.columns) * (1024 - s.x_overlap),
                                                                long(i / s.columns) * (768 - s.y_overlap), picture));
      }
      out.shots = m.screenshots(dir / "screenshots");
      for (const tessivo::EnabledDisplay& d : displays) {
        if (d.members.empty() || !d.device) continue;
        std::vector<std::size_t> chips;
        for (ULONG a : d.members) {
          const tessivo::View& v = views.at(a);
          chips.push_back(*tessivo::ChipIndexAt(m, v.bus, v.device));
        }
        out.pointer = tessivo::PointerAcrossArray(m, chips, d.columns, d.x_overlap, d.y_overlap, *d.device, PointerPath(s));
        if (s.hang_board1) {
          // A member's message ring read from its miniport's extension, as a debugger would: the messages
          // stay queued for whoever fetches them.
          auto queued = [&](std::size_t member) {
            std::vector<std::uint32_t> codes;
            const std::vector<sim::nt::vp::Adapter*> adapters = port.adapters();
            const ULONG a = d.members.at(member);
            const auto* e = a < adapters.size() ? static_cast<const HW_DEVICE_EXTENSION*>(adapters[a]->extension())
                                                : nullptr;
            for (unsigned k = 0; e && k < e->Ring.ucCount && k < MP_MESSAGE_RING_ENTRIES; ++k)
              codes.push_back(e->Ring.aEntries[(e->Ring.ucHead + k) % MP_MESSAGE_RING_ENTRIES].ulCode);
            return codes;
          };
          out.hang = tessivo::HangAndRecoverBoard(m, chips, *d.device, 1, queued);
        }
      }
    });
  });
  return out;
}

constexpr ArrayShape kShapes[] = {
    {"row", 2, 1, 0, 0},
    // Board 2 leaves its blits to the engine: the demo's scroll under a note goes through the board's
    // fall-back, rectangle by rectangle in the copy's order.
    {"square", 2, 2, 32, 0, false, 2},
    // Gaps between the boards in both directions: desktop pixels no monitor shows.
    {"gaps", 2, 2, -40, -24, true},
};

const ArrayBoot& Booted(const ArrayShape& s) {
  static std::map<std::string, ArrayBoot> boots;
  auto it = boots.find(s.name);
  if (it == boots.end()) it = boots.emplace(s.name, Boot(s)).first;
  return it->second;
}

class ArrayDesktop : public ::testing::TestWithParam<ArrayShape> {};

TEST_P(ArrayDesktop, TheRecordReachesThePrimarysKeyAtTheFirstBoot) {
  const ArrayShape s = GetParam();
  const ArrayBoot& b = Booted(s);
  EXPECT_EQ(b.record.at("ArrayWidth"), s.columns);
  EXPECT_EQ(b.record.at("ArrayHeight"), s.rows);
  EXPECT_EQ(static_cast<int>(b.record.at("xOverlap")), s.x_overlap);
  EXPECT_EQ(static_cast<int>(b.record.at("yOverlap")), s.y_overlap);
  EXPECT_EQ(b.record.at("MultiScreen"), 1u);
  std::vector<std::uint8_t> map;
  for (unsigned i = 0; i < s.columns * s.rows; ++i) map.push_back(static_cast<std::uint8_t>(i));
  map.push_back(0xFF);
  EXPECT_EQ(b.map, map);
}

TEST_P(ArrayDesktop, TorquineRefusesTheBoardsAndSembrileTakesThePrimary) {
  const ArrayShape s = GetParam();
  const ArrayBoot& b = Booted(s);
  ASSERT_EQ(b.views.size(), s.columns * s.rows);
  const tessivo::ViewLoadReport& primary = b.views[0];
  ASSERT_EQ(primary.refused_by.size(), 1u);
  EXPECT_EQ(primary.refused_by[0].image, "Torquine.dll");
  EXPECT_EQ(primary.image, "Sembrile.dll");
  EXPECT_TRUE(primary.enabled) << primary.refusal;
  for (std::size_t i = 1; i < b.views.size(); ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    EXPECT_FALSE(b.views[i].enabled);
    EXPECT_TRUE(b.views[i].array_member);
  }
  const ULONG cx = s.columns * 1024 - (s.columns - 1) * s.x_overlap;
  const ULONG cy = s.rows * 768 - (s.rows - 1) * s.y_overlap;
  EXPECT_EQ(primary.width, cx);
  EXPECT_EQ(primary.height, cy);
  EXPECT_EQ(primary.first_mode[0], 0u) << "the desktop came up at another mode";
}

// The desktop carries the board build's device capabilities: no DirectDraw or panning, no gamma ramp and
// no OpenGL across monitors (Torquine's own build offers those), at 32 bits no palette.
TEST_P(ArrayDesktop, TheDesktopCarriesTheBoardBuildsCapabilities) {
  const ArrayBoot& b = Booted(GetParam());
  constexpr std::uint32_t kPaletteManaged = 0x80000, kColourDither = 0x20, kAlphaCursor = 0x20;
  EXPECT_EQ(b.caps.first, 0x28152Cu & ~(kPaletteManaged | kColourDither));
  EXPECT_EQ(b.caps.second, kAlphaCursor);
}

// The engine calls the board build's entries for the desktop and for every board's own surface: the
// hooks are the board build's five (blits, text, strokes, lines, copies) on each.
TEST_P(ArrayDesktop, TheDesktopAndEveryBoardsSurfaceHookTheBoardBuildsCalls) {
  const ArrayShape s = GetParam();
  const ArrayBoot& b = Booted(s);
  ASSERT_TRUE(b.span.spanning) << "the primary's display is not the spanning driver's";
  // Bit blits 0x1, text 0x8, stroked paths 0x20, lines 0x100, copies 0x400.
  constexpr std::uint32_t kBoardHooks = 0x1 | 0x8 | 0x20 | 0x100 | 0x400;
  EXPECT_EQ(b.span.desktop_hooks, kBoardHooks);
  ASSERT_EQ(b.span.boards.size(), s.columns * s.rows);
  for (std::size_t i = 0; i < b.span.boards.size(); ++i) {
    SCOPED_TRACE("board " + std::to_string(i));
    EXPECT_TRUE(b.span.boards[i].present);
    EXPECT_EQ(b.span.boards[i].hooks, kBoardHooks);
  }
}

// The demo scrolls a window across the horizontal edge: where the rows of boards meet, the lines that
// cross it reach the lower boards through the staging bitmap (across a gap nothing crosses: those lines
// are shown by no board). The report gives each board's count.
TEST_P(ArrayDesktop, AScrollAcrossTheHorizontalEdgeReachesTheLowerBoardsThroughStaging) {
  const ArrayShape s = GetParam();
  const ArrayBoot& b = Booted(s);
  ASSERT_EQ(b.span.boards.size(), s.columns * s.rows);
  std::string line = "  per board:  staging copies of the desktop:";
  for (std::size_t i = 0; i < b.span.boards.size(); ++i)
    line += (i ? ", board" : " board") + std::to_string(i) + " " + std::to_string(b.span.boards[i].staging_copies);
  EXPECT_NE(b.desktop.find(line + "\n"), std::string::npos) << b.desktop;
  if (s.rows < 2 || s.y_overlap < 0) return;
  std::uint32_t lower = 0;
  for (std::size_t i = s.columns; i < b.span.boards.size(); ++i) lower += b.span.boards[i].staging_copies;
  EXPECT_GT(lower, 0u) << b.desktop;
}

TEST_P(ArrayDesktop, TheDesktopAcrossTheBoardsMatchesTheEnginesRenderer) {
  const ArrayShape s = GetParam();
  const ArrayBoot& b = Booted(s);
  EXPECT_NE(b.desktop.find("checked:    every call matches the engine's renderer pixel for pixel"), std::string::npos)
      << b.desktop;
  EXPECT_EQ(b.desktop.find("did not finish"), std::string::npos) << b.desktop;
  // The driver's layout escape describes the same grid.
  const std::string layout = "layout:     desktop " + std::to_string(s.columns * 1024 - (s.columns - 1) * s.x_overlap) +
                             "x" + std::to_string(s.rows * 768 - (s.rows - 1) * s.y_overlap) +
                             ", boards 1024x768, overlap x " + std::to_string(s.x_overlap) + ", y " +
                             std::to_string(s.y_overlap) + ", 4 bytes per pixel, " + std::to_string(s.columns) +
                             " x " + std::to_string(s.rows);
  EXPECT_NE(b.desktop.find(layout), std::string::npos) << b.desktop;
  EXPECT_EQ(b.desktop.find("no controller shows"), std::string::npos) << b.desktop;
  if (s.x_overlap > 0 || s.y_overlap > 0) {
    EXPECT_NE(b.desktop.find(", 0 of them differ\n"), std::string::npos) << b.desktop;
  }
}

TEST_P(ArrayDesktop, EveryMonitorShowsItsPartAndTheDesktopPictureTheLayout) {
  const ArrayShape s = GetParam();
  const ArrayBoot& b = Booted(s);
  ASSERT_EQ(b.shots.size(), s.columns * s.rows + 1);
  for (const auto& shot : b.shots) {
    SCOPED_TRACE(shot.file.string());
    EXPECT_TRUE(shot.signal);
  }
  const auto& desk = b.shots.back();
  EXPECT_EQ(desk.board, "desktop");
  EXPECT_EQ(desk.width, s.columns * 1024 - (s.columns - 1) * s.x_overlap);
  EXPECT_EQ(desk.height, s.rows * 768 - (s.rows - 1) * s.y_overlap);
}

// What a person sees: each board's monitor, as its screenshot has it, shows the renderer's picture of its
// part of the desktop, the board whose blits the engine draws on its tiled primary too.
TEST_P(ArrayDesktop, EveryMonitorShowsTheRenderersPictureOfItsPart) {
  const ArrayShape s = GetParam();
  const ArrayBoot& b = Booted(s);
  ASSERT_EQ(b.monitors.size(), s.columns * s.rows);
  for (std::size_t i = 0; i < b.monitors.size(); ++i) {
    SCOPED_TRACE("board " + std::to_string(i));
    const tessivo::MonitorMatch& match = b.monitors[i];
    ASSERT_TRUE(match.compared) << match.why;
    EXPECT_EQ(match.pixels, 1024u * 768u);
    EXPECT_EQ(match.differing, 0u) << tessivo::FormatMonitorMatch(match);
  }
}

// A shape set while the pointer is on one board shows on every board the pointer then moves onto.
TEST_P(ArrayDesktop, ThePointerShowsOnEveryBoardItMovesOnto) {
  const ArrayBoot& b = Booted(GetParam());
  ASSERT_EQ(b.pointer.size(), PointerPath(GetParam()).size());
  for (std::size_t k = 0; k < b.pointer.size(); ++k)
    for (std::size_t i = 0; i < b.pointer[k].size(); ++i) {
      if (b.pointer[k][i] == tessivo::kPointerOffBoard) continue;
      SCOPED_TRACE("move " + std::to_string(k) + ", board " + std::to_string(i));
      EXPECT_EQ(b.pointer[k][i], 0xFFFFFFu);
    }
}

// Board 1 hangs under the desktop: the wait on it ends in a recovery of that board alone (the memory
// manager's request follows the board the drawing selected), and once the display is programmed again
// every board draws.
TEST(ArrayHang, AHungBoardOneIsRecoveredWithBoardZeroUntouched) {
  const ArrayShape& s = kShapes[2];
  ASSERT_TRUE(s.hang_board1);
  const tessivo::HungBoardOutcome& h = Booted(s).hang;
  ASSERT_EQ(h.engine_resets.size(), 4u);
  EXPECT_TRUE(h.read_back);
  EXPECT_FALSE(h.hung_after) << "board 1 was not brought back";
  EXPECT_TRUE(h.reasserted);
  EXPECT_GE(h.engine_resets[1], 1u);
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_EQ(h.engine_resets[i], 0u) << "board " << i << " was reset";
  for (std::size_t i = 0; i < h.second_fill_shown.size(); ++i)
    EXPECT_TRUE(h.second_fill_shown[i]) << "board " << i << " does not draw after the recovery";
  // The recovery is announced on the recovered board's own ring only; the notice that its engine was
  // tested and runs again follows once the display is programmed again.
  auto has = [](const std::vector<std::uint32_t>& codes, std::uint32_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  ASSERT_EQ(h.messages_recovered.size(), 4u);
  ASSERT_EQ(h.messages_reprogrammed.size(), 4u);
  EXPECT_TRUE(has(h.messages_recovered[1], MP_MESSAGE_RECOVERED));
  EXPECT_FALSE(has(h.messages_recovered[1], MP_MESSAGE_RECOVERY_DONE)) << "announced done before the engine ran";
  const std::vector<std::uint32_t>& after = h.messages_reprogrammed[1];
  const auto recovered = std::find(after.begin(), after.end(), MP_MESSAGE_RECOVERED);
  EXPECT_NE(std::find(recovered, after.end(), MP_MESSAGE_RECOVERY_DONE), after.end())
      << "no notice that the engine runs again after the recovery's announcement";
  for (std::size_t i : {0u, 2u, 3u})
    for (const std::vector<std::uint32_t>& codes : {h.messages_recovered[i], h.messages_reprogrammed[i]}) {
      EXPECT_FALSE(has(codes, MP_MESSAGE_RECOVERED)) << "board " << i << " announces a recovery it did not have";
      EXPECT_FALSE(has(codes, MP_MESSAGE_RECOVERY_DONE)) << "board " << i;
    }
}

// A member whose adapter does not start (a 4 MB board: its primary and the memory manager's ring do not
// fit) cannot be selected: its cell stays empty and no monitor shows that part of the desktop, the array
// comes up on the boards that are there, and the stored record keeps the member for the next start.
TEST(ArrayMember, AMemberWhoseAdapterDidNotStartLeavesItsCellEmptyAndStaysInTheRecord) {
  sim::hw::RigDesc rig = ArrayRig({"failing", 3, 1, 0, 0});
  rig.boards[2].memory_mb = 4;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tessivo-array-failing-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::vector<tessivo::ViewLoadReport> views;
  tessivo::SpanState span;
  std::map<std::string, std::uint32_t> record;
  std::vector<std::uint8_t> map;
  {
    sim::machine::Machine m(rig, dir);
    tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
      views = tessivo::LoadDisplayDrivers(tessivo::PortViews(port), [&](const std::vector<tessivo::EnabledDisplay>& ds) {
        for (const tessivo::EnabledDisplay& d : ds)
          if (d.device && !d.members.empty()) span = tessivo::ReadSpanState(*d.device);
      });
    });
    const std::string key = sim::machine::Machine::DeviceKey(0);
    // The miniport stores the record through the video port as binary values.
    for (const char* name : {"ArrayWidth", "ArrayHeight", "MultiScreen"}) {
      if (auto v = m.kernel().registry().get_dword(key, name)) record[name] = *v;
      const std::vector<std::uint8_t> b = m.kernel().registry().get_binary(key, name).value_or(std::vector<std::uint8_t>{});
      if (b.size() == 4) record[name] = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
    }
    map = m.kernel().registry().get_binary(key, "ArrayMap").value_or(std::vector<std::uint8_t>{});
  }
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].image, "Sembrile.dll");
  EXPECT_TRUE(views[0].enabled) << views[0].refusal;
  EXPECT_EQ(views[0].width, 3072u);
  EXPECT_EQ(views[0].height, 768u);
  ASSERT_EQ(span.boards.size(), 3u);
  EXPECT_TRUE(span.boards[0].present);
  EXPECT_TRUE(span.boards[1].present);
  EXPECT_FALSE(span.boards[2].present) << "a board was enabled on another member's adapter";
  EXPECT_EQ(record["ArrayWidth"], 3u);
  EXPECT_EQ(record["ArrayHeight"], 1u);
  EXPECT_EQ(record["MultiScreen"], 1u);
  EXPECT_EQ(map, (std::vector<std::uint8_t>{0, 1, 2, 0xFF}));
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ArrayDesktop, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

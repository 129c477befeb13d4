// Requests the multimedia library and the configuration tool hand the miniport and the display layer: sent by the real sender on a booted machine, checked by what the receiver did.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "dal_requests.h"
#include "display_load.h"
#include "drv_escapes.h"
#include "drv_requests.h"
#include "driver_boot.h"
#include "gdi/host.h"
#include "hw/bus_master.h"
#include "hw/chip.h"
#include "hw/pc.h"
#include "inc/mm_interfaces.h"
#include "inc/mmlib.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "mp_extension.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "nt/registry.h"
#include "nt/videoport/video_port.h"
#include "tool_run.h"
#include "tool_session.h"
#include "user/desktop.h"
#include "win/user.h"
#include "win/ke.h"

namespace requests_library {

// The registry key of adapter `n` of a booted rig.
std::u16string AdapterKey(unsigned n, const char* subkey = nullptr) {
  std::string k = sim::machine::Machine::DeviceKey(n);
  if (subkey) k = k + "\\" + subkey;
  return std::u16string(k.begin(), k.end());
}

// The library's registry services on a first function: its switch-off DWORDs (a DWORD read with a default
// from the function's own key) turn its services off as the key says, and on a machine whose key holds no
// replacement tables it leaves the template in the key (binary writes under a subkey, each value with its
// name and length as the library gave them).
TEST(LibraryServicesRig, TheLibrarysRegistryReadsAndWritesReachTheAdaptersKey) {
  sim::machine::Machine m(sim::machine::ResolveRig("single"));
  auto& registry = m.kernel().registry();
  ASSERT_EQ(registry.set_dword(AdapterKey(0), u"DisableMMKernelVPE", 1), STATUS_SUCCESS);
  ASSERT_EQ(registry.set_dword(AdapterKey(0), u"DisableMMSnifferCode", 1), STATUS_SUCCESS);
  ASSERT_EQ(registry.set_dword(AdapterKey(0), u"DisableMMAll", 0), STATUS_SUCCESS);
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    ASSERT_FALSE(port.adapters().empty());
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(port.adapters().front()->extension());
    ASSERT_TRUE(ext->ulStatusFlags & MP_STATUS_MM_PRESENT) << "the library did not start";
    const auto* mm = static_cast<const MM_CONTEXT*>(ext->pMmContext);
    ASSERT_NE(mm, nullptr);
    EXPECT_EQ(mm->flags & (MMF_KERNEL_VPE | MMF_SNIFFER | MMF_ALL), MMF_KERNEL_VPE | MMF_SNIFFER)
        << "the switch-off values were not read from the adapter's own key";

    const std::vector<std::uint8_t> clock{0x32, 0x2E, 0, 0};  // 11826
    EXPECT_EQ(registry.get_binary(AdapterKey(0, "ZEL WDM Configurations\\Frequency Table"), u"Virtual Reference Clock"),
              clock);
    EXPECT_EQ(registry.get_binary(AdapterKey(0, "ZEL WDM Configurations"), u"EnableVirtualTables"),
              (std::vector<std::uint8_t>{0, 0, 0, 0}));
    const std::vector<std::uint8_t> hardware{0x02, 0x35, 0x01, 0x02};
    EXPECT_EQ(registry.get_binary(AdapterKey(0, "ZEL WDM Configurations\\Hardware Info"), u"Virtual Hardware Table Data"),
              hardware);
    ran = true;
  });
  EXPECT_TRUE(ran);
}

// The library's context on the booted adapter `a`, or null.
const MM_CONTEXT* LibraryOf(sim::nt::vp::Adapter* a) {
  const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(a->extension());
  return ext && (ext->ulStatusFlags & MP_STATUS_MM_PRESENT) ? static_cast<const MM_CONTEXT*>(ext->pMmContext) : nullptr;
}

constexpr std::uint32_t kPooledGartCap = 0x4;  // capability word 2: the chip's GART is the pooled one

std::vector<std::uint8_t> Dword(ULONG v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The library's start on the capture board, each read through the miniport's services: its hardware and
// multimedia tables are the ROM's bytes (ROM reads at the table pointers), the device id and the word at
// 26 are the function's configuration space (PCI configuration reads), and its options are what the
// adapter's "MMLIB" key holds, kept by the library's rules; with "OutDebugRegistry" on, it writes its
// read-only status values back under the same key, the memory size among them as the miniport decodes it.
TEST(LibraryServicesRig, TheLibraryReadsTheRomTheConfigurationSpaceAndItsOptionsThroughTheMiniport) {
  sim::machine::Machine m(sim::machine::ResolveRig("capture"));
  auto& registry = m.kernel().registry();
  const std::u16string options = AdapterKey(0, "MMLIB");
  ASSERT_EQ(registry.set_binary(options, u"OutDebugRegistry", Dword(1)), STATUS_SUCCESS);
  ASSERT_EQ(registry.set_binary(options, u"EnableMemcpyBM", Dword(7)), STATUS_SUCCESS);
  ASSERT_EQ(registry.set_binary(options, u"EnableBMFixOverride", Dword(1)), STATUS_SUCCESS);
  ASSERT_EQ(registry.set_binary(options, u"EnableUseAGPMemForPhysicalList", Dword(0)), STATUS_SUCCESS);
  sim::hw::Chip& chip = m.pc().chip(0);
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    ASSERT_FALSE(port.adapters().empty());
    const MM_CONTEXT* mm = LibraryOf(port.adapters().front());
    ASSERT_NE(mm, nullptr) << "the library did not start";

    const std::vector<std::uint8_t> hardware(mm->lib.hardwareTable, mm->lib.hardwareTable + mm->lib.hardwareTableLength);
    EXPECT_EQ(hardware, (std::vector<std::uint8_t>{136, 53, 1, 2})) << "the ROM's hardware table";
    const std::vector<std::uint8_t> multimedia(mm->lib.multimediaTable,
                                               mm->lib.multimediaTable + mm->lib.multimediaTableLength);
    EXPECT_EQ(multimedia, (std::vector<std::uint8_t>{17, 25, 6, 128, 51, 102, 2, 5, 6, 0, 0, 7}))
        << "the ROM's multimedia table";

    EXPECT_EQ(mm->deviceId, chip.function(0).config_read(2, 2));
    EXPECT_EQ(mm->configWord26, chip.function(0).config_read(26, 2) & ~1u);
    EXPECT_NE(mm->deviceId, 0);

    EXPECT_EQ(mm->lib.options.outDebugRegistry, 1u);
    EXPECT_EQ(mm->lib.options.memcpyBm, 1u) << "a nonzero value turns the option on";
    EXPECT_EQ(mm->lib.options.bmFixOverride, 0x80000001u);
    EXPECT_EQ(mm->lib.options.agpForPhysicalList, 0u) << "the key's 0 over the default 1";
    EXPECT_EQ(mm->lib.options.agpCopyForSpdif, 1u) << "a value the key lacks keeps its default";
    EXPECT_EQ(registry.get_binary(options, u"ROMemcpyBMEnabled"), Dword(1));
    EXPECT_EQ(registry.get_binary(options, u"ROBMFixOverrideEnabled"), Dword(0x80000001));
    EXPECT_EQ(registry.get_binary(options, u"ROUseAGPMemForPhysicalListEnabled"), Dword(0));
    EXPECT_EQ(registry.get_binary(options, u"ROLocalVideoSize"), Dword(mm->frameBufferSize));
    EXPECT_EQ(mm->frameBufferSize, chip.frame_buffer().size());
    ran = true;
  });
  EXPECT_TRUE(ran);
}

// The library's transfer test on the notebook board, which has no AGP: each transfer's system side lies
// outside the frame buffer, so the library enters it in the pooled GART's multimedia window through the
// miniport for the time of the transfer. The chip's engine reaches the pages through that window (the
// frame buffer's bytes land in the granted memory, no list ends at an unmapped descriptor), and once the
// test is stopped the window is free again.
TEST(LibraryServicesRig, TheLibrarysTransfersReachSystemMemoryThroughTheMultimediaWindowOfThePooledGart) {
  sim::hw::RigDesc rig = *sim::machine::FindEmbeddedRig("laptop");
  rig.boards[0].set_caps[2] |= kPooledGartCap;  // the adapter key's capability override
  sim::machine::Machine m(rig);
  sim::hw::Chip& chip = m.pc().chip(0);
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    sim::nt::vp::Adapter* adapter = port.adapters().front();
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(adapter->extension());
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_FALSE(displays.empty());
      const MM_CONTEXT* mm = LibraryOf(adapter);
      ASSERT_NE(mm, nullptr) << "the library did not start";
      ASSERT_EQ(mm->familyClass, 2u);
      ASSERT_NE(mm->gartTransfers, 0u) << "the board has no AGP";
      ASSERT_TRUE(ext->ulStatusFlags & MP_STATUS_POOLED_GART);
      ASSERT_NE(ext->pShared->Pools[3].ulPages, 0u) << "no multimedia window";
      ASSERT_NE(mm->lib.grants.transferTest, nullptr) << "no memory granted for the transfer test";
      const auto* granted = static_cast<const std::uint8_t*>(mm->lib.grants.transferTest);
      const ULONG length = mm->lib.grants.transferTestLength;
      ASSERT_GT(length, 0u);
      auto fb = chip.frame_buffer();
      for (ULONG i = 0; i < length; ++i) fb[4096 + i] = static_cast<std::uint8_t>(i * 13 + i / 509 + 1);

      // A capture driver's query through the miniport's request for the library.
      auto query = [&](ULONG sub) {
        ULONG in[3] = {0, sub, 0}, answer[3] = {};
        MM_PRIVATE_REQUEST r{MMREQ_QUERY, sizeof in, in, sizeof answer, answer};
        ULONG information = 0;
        port.start_io(adapter, IOCTL_MP_MM_REQUEST, &r, sizeof r, sizeof r, &information);
        return answer[2];
      };
      const auto before = chip.bus_master().counters();
      ASSERT_EQ(query(MMQUERY_START_TRANSFER), MMQUERY_STATUS_OK);
      EXPECT_EQ(ext->pShared->PooledGart.ulMmWindowInUse, 1u) << "the running transfer holds the window";
      LARGE_INTEGER interval;
      interval.QuadPart = -20'000 * 10;
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
      KeFlushQueuedDpcs();
      EXPECT_EQ(query(MMQUERY_STOP_TRANSFER), MMQUERY_STATUS_OK);
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
      KeFlushQueuedDpcs();
      const auto after = chip.bus_master().counters();
      EXPECT_GE(after.lists - before.lists, 2u) << "submitted again at each completion";
      EXPECT_EQ(after.unmapped, before.unmapped) << "the engine met an address the window does not map";
      EXPECT_EQ(std::memcmp(granted, &fb[4096], length), 0) << "the frame buffer's bytes in the granted memory";
      EXPECT_EQ(ext->pShared->PooledGart.ulMmWindowInUse, 0u) << "the window was not given back";
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

// A program's display-layer request through the display driver's private escape: the driver's result; the
// reply (its size preset) in `reply`.
template <typename Reply>
ULONG AskLayer(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG code, ULONG index, Reply* reply) {
  const DAL_REQUEST q{sizeof q, code, index, 0};
  reply->ulSize = sizeof *reply;
  sim::nt::ProcessScope scope(pid);
  return display.escape(ESC_PRIVATE_REQUEST, std::span<const BYTE>(reinterpret_cast<const BYTE*>(&q), sizeof q),
                        std::span<BYTE>(reinterpret_cast<BYTE*>(reply), sizeof *reply));
}

// The visible control `id` of the foremost top-level window (its pages included), or null.
HWND VisibleControl(int id) {
  sim::user::Desktop& d = sim::user::Desktop::current();
  std::lock_guard lk(d.mu);
  sim::user::Wnd* top = nullptr;
  for (sim::user::Wnd* w : d.top_levels)
    if (w->alive && (w->style & WS_VISIBLE)) top = w;
  std::vector<sim::user::Wnd*> holders;
  if (top) holders.push_back(top);
  while (!holders.empty()) {
    sim::user::Wnd* h = holders.back();
    holders.pop_back();
    for (sim::user::Wnd* c : h->children) {
      if (!c->alive || !(c->style & WS_VISIBLE)) continue;
      if (c->id == static_cast<UINT_PTR>(id)) return c->h;
      holders.push_back(c);
    }
  }
  return nullptr;
}

// The TV's contrast as the display layer holds it is what the tool's TV Out page shows: another program
// sets it through the driver before the tool starts, so the value can reach the page only through the
// layer's adjustments request. The slider's top is the range's maximum.
TEST(ToolLayerRig, TheTvPageShowsTheContrastTheLayerHolds) {
  sim::machine::Machine m(sim::machine::ResolveRig("tv"));
  tessivo::ToolBoot boot;
  LONG held = 0;
  GXO_ADJUST_RANGE range{};
  LRESULT position = -1, minimum = -1, maximum = -1;
  const bool booted = tessivo::BootForTool(m, boot, [&](const std::vector<tessivo::EnabledDisplay>& displays,
                                                        const tessivo::ChipOf& chip_of) {
    ASSERT_FALSE(displays.empty());
    sim::gdi::DisplayDevice& display = *displays.back().device;
    const std::uint32_t app = m.kernel().processes().create("TVSET.EXE", 0);
    // The television among the layer's displays.
    constexpr ULONG kNone = 0xFFFFFFFF, kLastIndex = 6;
    ULONG tv = kNone;
    for (ULONG i = 0; i <= kLastIndex && tv == kNone; ++i) {
      DAL_DISPLAY_INFO_REPLY info{};
      if (AskLayer(display, app, DALREQ_DISPLAY_GET_INFO, i, &info) != 0) break;
      if (info.ulKind == DAL_DISPLAY_KIND_TV) tv = i;
    }
    ASSERT_NE(tv, kNone) << "the layer reports no television";
    DAL_ADJUSTMENT_RANGES ranges{};
    DAL_ADJUSTMENT_VALUES values{};
    ASSERT_EQ(AskLayer(display, app, DALREQ_DISPLAY_GET_ADJUSTMENT_RANGES, tv, &ranges), 0u);
    ASSERT_EQ(AskLayer(display, app, DALREQ_DISPLAY_GET_ADJUSTMENTS, tv, &values), 0u);
    range = ranges.aRanges[DAL_ADJUSTMENT_PLACE_CONTRAST];
    ASSERT_NE(range.lStep, 0) << "the television offers no contrast";
    // A value off the default and off the middle, so neither a default nor a mirrored slider shows it.
    held = range.lMaximum - range.lStep;
    ASSERT_NE(held, values.alValues[DAL_ADJUSTMENT_PLACE_CONTRAST]);
    ASSERT_NE(held, range.lDefault);
    values.alValues[DAL_ADJUSTMENT_PLACE_CONTRAST] = held;
    DAL_ADJUSTMENT_SET_REQUEST set{{sizeof set, DALREQ_DISPLAY_SET_ADJUSTMENTS, tv, 0}, values};
    {
      sim::nt::ProcessScope scope(app);
      ASSERT_EQ(display.escape(ESC_PRIVATE_REQUEST,
                               std::span<const BYTE>(reinterpret_cast<const BYTE*>(&set), sizeof set), {}),
                0u);
    }
    const std::filesystem::path out = std::filesystem::absolute("tool-layer-contrast");
    std::filesystem::create_directories(out);
    const tessivo::ToolRun run = tessivo::RunTool(m, displays, chip_of,
                                                  "? click 1\n? tray dblclick\ntab TV Out\nclick 32769\nshot tv\n",
                                                  out, [&](const std::string&) {
                                                    HWND slider = VisibleControl(1078);
                                                    if (!slider) return;
                                                    position = SendMessageA(slider, TBM_GETPOS, 0, 0);
                                                    minimum = SendMessageA(slider, TBM_GETRANGEMIN, 0, 0);
                                                    maximum = SendMessageA(slider, TBM_GETRANGEMAX, 0, 0);
                                                  });
    ASSERT_EQ(run.failure, "") << tessivo::FormatToolRun(run);
  });
  ASSERT_TRUE(booted);
  ASSERT_NE(position, -1) << "the TV Out page's contrast slider is not showing";
  EXPECT_EQ(minimum, range.lMinimum);
  EXPECT_EQ(maximum, range.lMaximum);
  EXPECT_EQ(position, LRESULT{range.lMinimum} + range.lMaximum - held) << "the slider shows " << position;
}

// The TV's adjustments as the display layer holds them, or an empty record when the layer names no television.
struct TvOnLayer {
  ULONG index = 0xFFFFFFFF;
  DAL_ADJUSTMENT_VALUES values{};
  DAL_ADJUSTMENT_RANGES ranges{};
};
TvOnLayer AskTv(sim::gdi::DisplayDevice& display, std::uint32_t pid) {
  TvOnLayer tv;
  constexpr ULONG kLastIndex = 6;
  for (ULONG i = 0; i <= kLastIndex && tv.index == 0xFFFFFFFF; ++i) {
    DAL_DISPLAY_INFO_REPLY info{};
    if (AskLayer(display, pid, DALREQ_DISPLAY_GET_INFO, i, &info) != 0) break;
    if (info.ulKind == DAL_DISPLAY_KIND_TV) tv.index = i;
  }
  if (tv.index == 0xFFFFFFFF) return tv;
  if (AskLayer(display, pid, DALREQ_DISPLAY_GET_ADJUSTMENTS, tv.index, &tv.values) != 0 ||
      AskLayer(display, pid, DALREQ_DISPLAY_GET_ADJUSTMENT_RANGES, tv.index, &tv.ranges) != 0)
    tv.index = 0xFFFFFFFF;
  return tv;
}

// The TV Out page's position and size arrows write back through the layer's set request: each moves the
// layer's adjustment of its own direction, the way its arrow points (the vertical ones upward toward the
// minimum, the horizontal ones rightward toward the maximum), and each write carries every other value as
// the layer gave it. One press per arrow, so a vertical arrow that moved the horizontal adjustment (or the
// reverse) shows as a value moving the wrong way.
TEST(ToolLayerRig, TheTvPagesArrowsMoveTheLayersAdjustmentOfTheirOwnDirection) {
  struct Press {
    int arrow;
    const char* half;
    ULONG place;
    int sign;  // the way the layer's value moves
  };
  constexpr Press kPresses[] = {
      {1071, "up", DAL_ADJUSTMENT_PLACE_V_POSITION, -1},
      {1072, "up", DAL_ADJUSTMENT_PLACE_H_POSITION, +1},
      {1075, "down", DAL_ADJUSTMENT_PLACE_V_SIZE, +1},
      {1076, "down", DAL_ADJUSTMENT_PLACE_H_SIZE, -1},
  };
  sim::machine::Machine m(sim::machine::ResolveRig("tv"));
  tessivo::ToolBoot boot;
  bool checked = false;
  const bool booted = tessivo::BootForTool(m, boot, [&](const std::vector<tessivo::EnabledDisplay>& displays,
                                                        const tessivo::ChipOf& chip_of) {
    ASSERT_FALSE(displays.empty());
    sim::gdi::DisplayDevice& display = *displays.back().device;
    const std::uint32_t app = m.kernel().processes().create("TVCHECK.EXE", 0);
    const TvOnLayer before = AskTv(display, app);
    ASSERT_NE(before.index, 0xFFFFFFFFu) << "the layer reports no television";
    std::string script = "? click 1\n? tray dblclick\ntab TV Out\nclick 32769\n";
    for (const Press& p : kPresses) {
      const GXO_ADJUST_RANGE& range = before.ranges.aRanges[p.place];
      const LONG held = before.values.alValues[p.place];
      ASSERT_NE(range.lStep, 0) << p.arrow << ": the television offers no such adjustment";
      ASSERT_TRUE(held > range.lMinimum && held < range.lMaximum) << p.arrow << ": the value cannot move both ways";
      script += "arrow " + std::to_string(p.arrow) + " " + p.half + "\n";
    }
    const std::filesystem::path out = std::filesystem::absolute("tool-layer-arrows");
    std::filesystem::create_directories(out);
    const tessivo::ToolRun run = tessivo::RunTool(m, displays, chip_of, script, out);
    ASSERT_EQ(run.failure, "") << tessivo::FormatToolRun(run);

    const TvOnLayer after = AskTv(display, app);
    ASSERT_EQ(after.index, before.index);
    for (ULONG place = 0; place < DAL_ADJUSTMENT_PLACES; ++place) {
      const LONG was = before.values.alValues[place], now = after.values.alValues[place];
      const Press* pressed = nullptr;
      for (const Press& p : kPresses)
        if (p.place == place) pressed = &p;
      if (!pressed) {
        EXPECT_EQ(now, was) << "place " << place << " moved";
        continue;
      }
      const GXO_ADJUST_RANGE& range = before.ranges.aRanges[place];
      EXPECT_TRUE(pressed->sign < 0 ? now < was : now > was)
          << pressed->arrow << ": place " << place << " went from " << was << " to " << now;
      EXPECT_TRUE(now >= range.lMinimum && now <= range.lMaximum) << place;
    }
    checked = true;
  });
  ASSERT_TRUE(booted);
  EXPECT_TRUE(checked);
}

}  // namespace requests_library

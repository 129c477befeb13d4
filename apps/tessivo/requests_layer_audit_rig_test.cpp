// The display layer's records as the configuration tool reads them through the display driver, on a booted
// machine with the real images: the tool finds the television where the layer registered it and offers its
// TV page only on the display whose controller drives it. And the use counts the memory manager raises in
// the display driver for a program's memory objects, judged by what the driver then asks of the miniport.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "cmmqs_services.h"
#include "dal_requests.h"
#include "display_load.h"
#include "driver_boot.h"
#include "drv_escapes.h"
#include "gdi/host.h"
#include "machine/machine.h"
#include "machine/rig.h"
#include "machine/rig_library.h"
#include "mp_extension.h"
#include "mp_ioctl.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "nt/registry.h"
#include "nt/videoport/video_port.h"
#include "tool_session.h"

namespace requests_layer_audit {
namespace {

// A rig file of its own for the case, beside the test's other files.
std::string RigFile(const std::string& name, const std::string& json) {
  const std::filesystem::path path = std::filesystem::path(testing::TempDir()) / (name + ".json");
  std::ofstream(path) << json;
  return path.string();
}

// The tool run on the rig with the script; the first boot's run.
tessivo::ToolRun RunTool(const std::string& rig, const std::string& dir_name, const std::string& script) {
  const std::filesystem::path dir = std::filesystem::absolute(dir_name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const tessivo::ToolSession session = tessivo::RunToolSession(sim::machine::ResolveRig(rig), dir, script);
  if (session.boots.empty() || !session.boots.front().ran) {
    tessivo::ToolRun failed;
    failed.failure = "the machine did not run the tool";
    return failed;
  }
  return session.boots.front().run;
}

}  // namespace

// A board whose layer registers the television at another index than 2: with the CRTs left out of the
// display list the TV is the layer's first display and the only one the view's controller drives. The
// controller's configuration names its displays by index, so the tool must look for the TV's own bit
// there: the TV Out page is offered and opens.
TEST(ToolTvOutOnTheLayer, TheTvPageFollowsTheTelevisionsOwnIndexInTheControllersDisplays) {
  const std::string rig = RigFile("tv-first", R"({"name": "tv-first", "boards": [{"name": "board0", "chip": "zel-d2",
      "bus": 1, "vga": true, "registry": {"DisableCRT": 1}, "monitors": [
        {"output": "crt", "model": "Varnholt V17", "mode": "1024x768@60", "size_mm": [320, 240]},
        {"output": "tv", "model": "Television", "tv_connector": "svideo", "tv_standard": "ntsc"}]}]})");
  const tessivo::ToolRun run = RunTool(rig, "tool-tv-first",
                                       "? click 1\n"
                                       "? tray dblclick\n"
                                       "tab TV Out\n");
  EXPECT_EQ(run.failure, "") << tessivo::FormatToolRun(run);
}

namespace {

constexpr ULONG kMemoryManagerDone = 0x7FFFFFFF;  // the memory manager's success, as it encodes it

// A program's request to the memory manager through the display driver's private escape.
template <class In, class Out>
ULONG AskMemoryManager(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG code, const In& in, Out* out) {
  std::vector<BYTE> request(sizeof(PRIVATE_ESCAPE_HEADER) + sizeof in);
  const PRIVATE_ESCAPE_HEADER header{sizeof(PRIVATE_ESCAPE_HEADER), code, 0, 0};
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + sizeof header, &in, sizeof in);
  sim::nt::ProcessScope scope(pid);
  return display.escape(ESC_PRIVATE_REQUEST, request,
                        out ? std::span<BYTE>(reinterpret_cast<BYTE*>(out), sizeof *out) : std::span<BYTE>());
}

}  // namespace

// A program's memory object of the aperture-view usage makes the memory manager raise the display driver's
// use count of that kind (through the driver's own private request); that count holds the driver's forced
// refresh, which the driver asks of the miniport, until the object goes. Objects of the other counted usages
// raise other counts and leave the refresh alone.
TEST(MemoryManagerUseCounts, AnApertureViewObjectHoldsTheDriversForcedRefreshUntilItGoes) {
  sim::machine::Machine m(sim::machine::ResolveRig("single"));
  m.kernel().registry().set_dword(sim::machine::Machine::DeviceKey(0), "OGLForceRate", 75);
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 1u);
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(port.adapters().front()->extension());
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      sim::gdi::DisplayDevice& display = *displays[0].device;
      const std::uint32_t app = m.kernel().processes().create("VIEWS.EXE", 0);
      struct Case {
        ULONG flags, usage;
        ULONG held;  // the miniport's timing-change word while the object lives
      } cases[] = {{0x420, 5, 1}, {0x210, 6, 0}, {0x230, 1, 0}};
      for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        ASSERT_EQ(ext->ulTimingChange, 0u);
        const CMM_MEMORY_REQUEST make{CMM_MEMORY_REQUEST_SIZE, c.flags, 0, c.usage, nullptr, {}};
        CMM_MEMORY_ANSWER made{};
        ASSERT_EQ(AskMemoryManager(display, app, CMMESC_ALLOC_MEMORY, make, &made), kMemoryManagerDone);
        ASSERT_NE(made.ulHandle, 0u);
        EXPECT_EQ(ext->ulTimingChange, c.held);
        const CMM_MEMORY_REQUEST drop{CMM_MEMORY_REQUEST_SIZE, 0, made.ulHandle, 0, nullptr, {}};
        ASSERT_EQ(AskMemoryManager(display, app, CMMESC_FREE_MEMORY, drop, static_cast<CMM_MEMORY_ANSWER*>(nullptr)),
                  kMemoryManagerDone);
        EXPECT_EQ(ext->ulTimingChange, 0u) << "the forced refresh outlived the object";
      }
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

// With both heads of a two-controller board running their display drivers, the shared record the display
// drivers read their controllers from holds each view's controllers as the layer answers for that view
// (its view controllers, not the controllers no view holds): one each, not the same.
TEST(SharedControllerMasks, EachViewsMaskIsTheLayersControllersOfThatView) {
  sim::machine::Machine m(sim::machine::ParseRig(R"({"name": "two-heads", "boards": [{"name": "board0",
      "chip": "zel-d2", "bus": 1, "monitors": [
        {"output": "crt", "model": "Varnholt V19", "mode": "1024x768@60", "size_mm": [360, 290]},
        {"output": "dfp", "model": "Lumeray FP17", "mode": "1024x768@60", "size_mm": [340, 270]}]}]})"));
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 2u);
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 2u);
      sim::nt::vp::Adapter* adapter = port.adapters().at(0);
      const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(adapter->extension());
      ASSERT_NE(ext->pShared, nullptr);
      ULONG held[DAL_MAX_VIEWS] = {};
      for (ULONG view = 0; view < DAL_MAX_VIEWS; ++view) {
        SCOPED_TRACE(view);
        DAL_REQUEST ask{sizeof ask, DALREQ_ADAPTER_GET_VIEW_CONTROLLERS, 0, view};
        DAL_VIEW_CONTROLLERS_REPLY reply{};
        ULONG returned = 0;
        ASSERT_EQ(port.device_io_control(adapter, IOCTL_MP_DAL_REQUEST, &ask, sizeof ask, &reply, sizeof reply,
                                         &returned),
                  NO_ERROR);
        held[view] = reply.ulViewControllers;
        EXPECT_NE(held[view], 0u);
        EXPECT_EQ(ext->pShared->aulViewControllers[view], held[view]);
      }
      EXPECT_EQ(held[0] & held[1], 0u);
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

// The display-state reset the display driver asks of the miniport is the user's quiet choice of the first
// power state: while the power row in force (the AC row) names another state that ends no chain, the layer
// keeps that row's state rather than the first.
TEST(DisplayStateReset, TheResetKeepsThePowerRowsState) {
  sim::machine::Machine m(sim::machine::ResolveRig("agp8x"));
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_FALSE(displays.empty());
      sim::nt::vp::Adapter* adapter = port.adapters().at(0);
      auto send = [&](const void* in, ULONG cjIn, void* out, ULONG cjOut) {
        ULONG returned = 0;
        return port.device_io_control(adapter, IOCTL_MP_DAL_REQUEST, const_cast<void*>(in), cjIn, out, cjOut,
                                      &returned);
      };
      // The AC row (event 1) takes state 2.
      struct EventRecord {
        ULONG ulSize;  // 136
        ULONG ulFields;  // 31
        ULONG ulEvent;
        ULONG flRow;  // bit 0: the row's default
        ULONG ulThreshold;
        ULONG ulState;
        ULONG aulRest[28];
      };
      static_assert(sizeof(EventRecord) == 136);
      struct {
        DAL_REQUEST Header;
        ULONG ulSize;
        ULONG ulReserved;
        EventRecord Row;
      } rows{{sizeof rows, DALREQ_ADAPTER_SET_POWER_STATE_RECORDS, 0, 0}, 8 + sizeof(EventRecord), 0,
             {sizeof(EventRecord), 31, 1, 0, 0, 2, {}}};
      ASSERT_EQ(send(&rows, sizeof rows, nullptr, 0), NO_ERROR);
      ASSERT_EQ(port.device_io_control(adapter, IOCTL_MP_RESET_DISPLAY_STATE, nullptr, 0, nullptr, 0, nullptr),
                NO_ERROR);
      const DAL_REQUEST ask{sizeof ask, DALREQ_ADAPTER_GET_POWER_STATE, 0, 0};
      DAL_POWER_STATE_REPLY state{};
      ASSERT_EQ(send(&ask, sizeof ask, &state, sizeof state), NO_ERROR);
      EXPECT_EQ(state.ulSize, sizeof state);
      EXPECT_EQ(state.ulEventRow, 1u) << "the AC row is in force";
      EXPECT_EQ(state.ulRequestedState, 2u) << "the requested state";
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

}  // namespace requests_layer_audit

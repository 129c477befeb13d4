// What the tool's tests share: a desktop with display devices whose escape answers play the display
// drivers (a single head of Torquine, with its display layer; or a Sembrile array head), and a harness
// program on whose thread the tool's routines run, as they do in the tool.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tilewain.h"
#include "user/testing.h"

namespace tilewain_test {

using sim::user::DisplayDesc;
using sim::user::DisplayMode;

// One escape as the driver saw it.
struct SeenEscape {
  ULONG code = 0;
  std::vector<BYTE> in;
  std::size_t out = 0;
  ULONG request() const { return code == ESC_PRIVATE_REQUEST && in.size() >= 8 ? Dword(4) : 0; }
  ULONG Dword(std::size_t at) const {
    ULONG v = 0;
    if (at + 4 <= in.size()) std::memcpy(&v, in.data() + at, 4);
    return v;
  }
};

// The driver behind one display. Torquine serves the private requests (its display layer included) and
// the array-record escapes; Sembrile answers QUERYESCSUPPORT and the array-record escapes only.
struct FakeDriver {
  bool sembrile = false;
  MP_ARRAY_CONFIG array{};
  bool has_array = true;
  bool keeps_set = false;  // a record set is answered by the next get, as the miniport stores it
  ULONG rotation = 0;
  ULONG width = 1024, height = 768, bpp = 32;
  std::map<std::string, ULONG> registry;  // the adapter key's rule values
  // Display layer.
  ULONG view_mask = 1;
  bool config_refused = false;
  // The displays the view's controller drives, as the layer's configuration reports them (bit i display i):
  // these, and the TV's own bit when it is on the controller.
  ULONG controller_displays = 0x1;
  bool tv_on_controller = true;
  ULONG tv_index = 2;       // display index of the TV; 0xFF: none
  ULONG displays = 4;       // indices 0..displays-1 answer
  DAL_ADJUSTMENT_VALUES values{};   // the TV's, by the layer's places
  DAL_ADJUSTMENT_RANGES ranges{};
  std::vector<DAL_ADJUSTMENT_VALUES> written;  // every set the layer accepted
  std::vector<SeenEscape> seen;
  std::vector<MP_ARRAY_CONFIG> arrays_set;

  FakeDriver() {
    values.ulSize = sizeof values;
    ranges.ulSize = sizeof ranges;
    for (LONG p = 0; p < static_cast<LONG>(DAL_ADJUSTMENT_PLACES); ++p) {
      values.alValues[p] = 101 + p;
      ranges.aRanges[p] = {p, -10 * p, 200 + 10 * p, 1};  // the values above lie inside
    }
    array.ulColumns = 1;
    array.ulRows = 1;
    std::memset(array.aucArrayMap, 0xFF, sizeof array.aucArrayMap);
    std::memset(array.aucCloneMap, 0xFF, sizeof array.aucCloneMap);
  }

  int Answer(ULONG code, std::span<const BYTE> in, std::span<BYTE> out);
  // The escape function of a display description (the driver lives as long as the returned function).
  static std::function<int(ULONG, std::span<const BYTE>, std::span<BYTE>)> Bind(std::shared_ptr<FakeDriver> d) {
    return [d](ULONG code, std::span<const BYTE> in, std::span<BYTE> out) { return d->Answer(code, in, out); };
  }
  std::vector<ULONG> Requests() const {
    std::vector<ULONG> r;
    for (const SeenEscape& e : seen) r.push_back(e.code == ESC_PRIVATE_REQUEST ? e.request() : e.code);
    return r;
  }
};

class ToolTest : public sim::user::testing::UserTest {
 public:
  static std::string KeyOf(int n);  // "\Registry\Machine\System\...\Vandrelk\Device<n>"
  // Writes a value of a device key named as KeyOf names it (a fatal failure when it cannot).
  static void SetDeviceKey(const std::string& key, const char* name, DWORD type, const void* data, DWORD size);

 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs fn on the harness program's thread; returns once the thread is idle (fn may still wait in a modal
  // dialog: then Finished() is false until the dialog ends).
  void Run(std::function<void()> fn);
  bool Finished() const;
  void Devices(std::vector<DisplayDesc> devices) { desktop.displays().set_devices(std::move(devices)); }
  sim::user::Program* harness = nullptr;
};

// "Tilewain.exe" in its folder on drive C:, run from `entry` linked into the test (the tool's own WinMain,
// or a stand-in) with the tool's resources unless others are given.
sim::user::ProgramLaunch ToolLaunch(PFN_WinMain entry = TilewainMain,
                                    const PROGRAM_RESOURCES* resources = TilewainResources());
// A tool a test left running closes from its tray menu (through `main`, else the tool's own main window)
// and the test waits for its end.
void CloseTool(sim::user::Script& script, sim::user::Program* tool, HWND main = nullptr);

// The title of tab `i` of a tab control.
std::string TabTitle(HWND tabs, int i);

std::vector<DisplayMode> StandardModes();
DisplayDesc TorquineDisplay(std::shared_ptr<FakeDriver> driver, int key, bool attached, POINTL at = {});

}  // namespace tilewain_test

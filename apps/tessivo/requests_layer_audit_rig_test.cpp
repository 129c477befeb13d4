// The display layer's records as the configuration tool reads them through the display driver, on a booted
// machine with the real images: the tool finds the television where the layer registered it and offers its
// TV page only on the display whose controller drives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "machine/machine.h"
#include "machine/rig_library.h"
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

}  // namespace requests_layer_audit

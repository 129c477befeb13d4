// `tessivo tool`: the configuration tool run on a booted rig. The displays the display driver enabled are
// the desktop's display devices (modes and escapes through the driver), "Tilewain.exe" is put on drive C:
// and started as a program, and a script (or the default tour) drives it as a user would. At each shot
// every visible top-level window is written as a PNG, the windows are put on the monitors through the
// display driver and every monitor is photographed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim::machine {
class Machine;
}
namespace sim::user {
struct EnabledDisplay;
}

namespace tessivo {

using EnabledDisplay = sim::user::EnabledDisplay;
// The index of the machine's chip behind an adapter, if it is known.
using ChipOf = std::function<std::optional<std::size_t>(unsigned long adapter)>;

// The tour a script-less run takes: the welcome, the window opened from the tray, each tab, each dialog
// opened and cancelled, a test pattern and identify, then the tool closed.
extern const char kDefaultTour[];

struct ToolRun {
  bool started = false;
  std::string failure;  // why the tool did not start, or the script's first bad line
  int exit_code = 0;
  bool ended = false;   // the tool ended by itself (else it was stopped after the script)
  std::vector<std::filesystem::path> pictures;  // windows' and monitors' pictures, in order
  // The displays still enabled when the tool starts: the settings a boot carries out take a display kept
  // off the desktop off again.
  std::size_t enabled = 0;
  std::vector<std::string> devices;             // the display devices as the desktop lists them
  std::vector<std::string> devices_at_end;      // and when the script ended
  std::map<std::string, std::vector<std::string>> devices_at_shot;  // and at each shot, by its name
  // The rows of the tool's display list ("1. <monitor> on <adapter>") at each shot its main window was open.
  std::map<std::string, std::vector<std::string>> display_rows_at_shot;
  std::vector<std::string> notes;               // what a shot could not do
  // The tool's restart prompt was answered Yes: the run ended there (the tool stopped as the system stops
  // programs), and `rest` holds the script's lines after that step, for the machine booted again.
  bool restart = false;
  std::string rest;
};

// Called after each shot, with its name, while the monitors still show it.
using ShotSeen = std::function<void(const std::string& shot)>;

// Runs the tool on `displays` (enabled on `m`'s chips) with `script`; pictures go to `out_dir`.
//
// The script is the user layer's text form, a step a line, where "click ID" clicks the control in the
// foremost window that shows it (pages included), and with the front end's own steps:
//   shot NAME          a PNG of every visible window (NAME-<title>.png) and the monitors (NAME/)
//   tab TITLE|N        a click on the main window's tab with that title (case ignored) or number
//   choose ID TEXT     the drop-down list's row TEXT, chosen with the keyboard
//   drag ID DX DY      control ID pressed, moved by (DX, DY), released, the mouse back over it
//   command ID         what a menu item sends the main window (WM_COMMAND ID)
//   file PATH|cancel   the answer to the next file dialog
//   fill DEV L T R B RRGGBB  a rectangle filled through a DC of display DEV (DISPLAY: the primary)
//   restart yes|no     the answer to the restart prompts that follow (yes unless a script says no)
//   ? STEP             a step that may fail (the run's notes say so)
// Empty: the default tour.
ToolRun RunTool(sim::machine::Machine& m, const std::vector<EnabledDisplay>& displays, const ChipOf& chip_of,
                const std::string& script, const std::filesystem::path& out_dir, const ShotSeen& on_shot = {});
std::string FormatToolRun(const ToolRun& r);

}  // namespace tessivo

#include "tool_run.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "desktop_chip.h"
#include "display_load.h"
#include "gdi/drawobjects.h"
#include "gdi/host.h"
#include "machine/machine.h"
#include "nt/files.h"
#include "nt/kernel.h"
#include "nt/loader.h"
#include "user/desktop.h"
#include "user/display.h"
#include "user/program.h"
#include "user/script.h"
#include "win/gdi.h"
#include "win/user.h"

namespace tessivo {

const char kDefaultTour[] =
    "# The welcome, shown at the first start while the tool sits in the tray (a step after \"?\" may fail).\n"
    "shot welcome\n"
    "? click 1\n"
    "? tray dblclick\n"
    "shot main\n"
    "tab Position\n"
    "shot tab-position\n"
    "tab Layout and Test\n"
    "shot tab-layout-and-test\n"
    "tab Global Options\n"
    "shot tab-global-options\n"
    "tab Settings\n"
    "# Each dialog, opened and cancelled.\n"
    "click 1022\n"
    "shot list-all-modes\n"
    "click 2\n"
    "command 1098\n"
    "shot display-options\n"
    "click 2\n"
    "command 2028\n"
    "shot multiscreen\n"
    "click 2\n"
    "command 40004\n"
    "shot about\n"
    "click 1\n"
    "# A test pattern on every attached display, then identify. The first click on End Test lands on the\n"
    "# pattern over the button, which closes that pattern; the second reaches the button.\n"
    "tab Layout and Test\n"
    "click 1034\n"
    "click 1035\n"
    "shot pattern\n"
    "click 1036\n"
    "click 1036\n"
    "click 1002\n"
    "shot identify\n"
    "run 3000\n"
    "shot identify-gone\n"
    "# Closed from the tray menu.\n"
    "tray rclick\n"
    "menu Close\n";

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A file name part from a window's title: letters and digits, the rest as '-'.
std::string FilePart(const std::string& title) {
  std::string out;
  for (char c : title) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c));
    if (keep) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "window" : out;
}

// The visible top-level windows, bottom to top.
std::vector<sim::user::Wnd*> VisibleTopLevels(sim::user::Desktop& d) {
  std::vector<sim::user::Wnd*> out;
  for (sim::user::Wnd* w : d.top_levels)
    if (w->alive && (w->style & WS_VISIBLE) && w->so) out.push_back(w);
  return out;
}

// The display devices as a program lists them: name, adapter, mode and place, or detached, and monitor.
std::vector<std::string> ListDevices() {
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    DISPLAY_DEVICEA dd{};
    dd.cb = sizeof dd;
    if (!EnumDisplayDevicesA(nullptr, i, &dd, 0)) break;
    DEVMODEA dm{};
    dm.dmSize = sizeof dm;
    DISPLAY_DEVICEA monitor{};
    monitor.cb = sizeof monitor;
    std::string line = std::string(dd.DeviceName) + " " + dd.DeviceString + ", " +
                       (EnumDisplayDevicesA(dd.DeviceName, 0, &monitor, 0) ? "monitor " + std::string(monitor.DeviceString)
                                                                           : std::string("no monitor"));
    if ((dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) && EnumDisplaySettingsA(dd.DeviceName, ENUM_CURRENT_SETTINGS, &dm))
      line += ": " + std::to_string(dm.dmPelsWidth) + "x" + std::to_string(dm.dmPelsHeight) + ", " +
              std::to_string(dm.dmBitsPerPel) + " bpp at (" + std::to_string(dm.dmPosition.x) + ", " +
              std::to_string(dm.dmPosition.y) + ")" + ((dd.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) ? ", primary" : "");
    else
      line += ": detached";
    out.push_back(line);
  }
  return out;
}

class Runner {
 public:
  Runner(sim::machine::Machine& m, const std::filesystem::path& dir, ToolRun& r, const ShotSeen& on_shot)
      : m_(m), dir_(dir), r_(r), on_shot_(on_shot) {}

  // One step of the script; false with the reason.
  bool Step(std::string line, std::string* why) {
    if (const auto at = line.find_first_not_of(' '); at != std::string::npos && line[at] == '?') {
      std::string ignored;
      if (!Step(line.substr(at + 1), &ignored)) r_.notes.push_back("skipped:" + line.substr(at + 1) + ": " + ignored);
      return true;
    }
    std::istringstream ls(line);
    std::string op;
    if (!(ls >> op) || op[0] == '#') return true;
    if (op == "shot") {
      std::string name;
      if (!(ls >> name)) return *why = "shot needs a name", false;
      Shot(FilePart(name));
      return true;
    }
    if (op == "tab") {
      std::string which;
      std::getline(ls, which);
      which.erase(0, which.find_first_not_of(' '));
      if (which.empty()) return *why = "tab needs a tab's title or number (0 for the first)", false;
      return ClickTab(which, why);
    }
    if (op == "command") {
      long id = -1;
      if (!(ls >> id) || id < 0 || id > 0xFFFF) return *why = "command needs a command id (0..65535)", false;
      HWND main = MainWindow();
      if (!main) return *why = "the tool has no main window", false;
      PostMessageA(main, WM_COMMAND, static_cast<WPARAM>(id), 0);
      script_.wait_idle();
      return true;
    }
    if (op == "choose") {
      int id = 0;
      std::string text;
      if (!(ls >> id)) return *why = "choose needs a combo box id and a row's text", false;
      std::getline(ls, text);
      text.erase(0, text.find_first_not_of(' '));
      return Choose(id, text, why);
    }
    if (op == "drag") {
      int id = 0;
      LONG dx = 0, dy = 0;
      if (!(ls >> id >> dx >> dy)) return *why = "drag needs a control id and how far (dx dy)", false;
      return Drag(id, dx, dy, why);
    }
    if (op == "file") {
      std::string rest;
      std::getline(ls, rest);
      rest.erase(0, rest.find_first_not_of(' '));
      if (rest.empty()) return *why = "file needs a path, or cancel", false;
      if (rest == "cancel") script_.cancel_file();
      else script_.answer_file(rest);
      return true;
    }
    if (op == "restart") {
      std::string answer;
      ls >> answer;
      if (answer != "yes" && answer != "no") return *why = "restart needs yes or no", false;
      restart_answer_ = answer == "yes" ? IDYES : IDNO;
      return true;
    }
    if (op == "fill") {
      std::string device;
      LONG left = 0, top = 0, right = 0, bottom = 0;
      std::string colour;
      if (!(ls >> device >> left >> top >> right >> bottom >> colour) || colour.size() != 6 ||
          colour.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return *why = "fill needs a display (DISPLAY for the primary, or \\\\.\\DISPLAYn), left top right bottom and a "
                      "colour RRGGBB",
               false;
      return Fill(device, RECT{left, top, right, bottom}, std::stoul(colour, nullptr, 16), why);
    }
    // The user layer's own steps; a control id is looked for in the foremost window that shows it.
    HWND target = Foremost();
    if (op == "click" || op == "rclick" || op == "dblclick" || op == "arrow" || op == "row") {
      int id = 0;
      if (ls >> id) target = HolderOf(id);
    }
    std::string err;
    if (!script_.run_text(line, target, &err)) {
      const auto colon = err.find(": ");
      *why = colon == std::string::npos ? err : err.substr(colon + 2);
      return false;
    }
    return true;
  }

  sim::user::Script& script() { return script_; }
  int restart_answer() const { return restart_answer_; }

 private:
  // The main window's list of displays (a drop-down list).
  static constexpr int kDisplayList = 1015;

  // The tool's main window: its dialog 101 (visible or not).
  static HWND MainWindow() { return FindWindowA("#32770", "Tilewain by Quornel"); }

  // The foremost visible top-level window.
  static HWND Foremost() {
    sim::user::Desktop& d = sim::user::Desktop::current();
    std::lock_guard lk(d.mu);
    const std::vector<sim::user::Wnd*> v = VisibleTopLevels(d);
    return v.empty() ? nullptr : v.back()->h;
  }

  // The parent of the visible control `id` in the foremost window that has one (pages are child dialogs).
  static HWND HolderOf(int id) {
    sim::user::Desktop& d = sim::user::Desktop::current();
    std::lock_guard lk(d.mu);
    std::function<sim::user::Wnd*(sim::user::Wnd*)> look = [&](sim::user::Wnd* w) -> sim::user::Wnd* {
      for (sim::user::Wnd* c : w->children) {
        if (!c->alive || !(c->style & WS_VISIBLE)) continue;
        if (c->id == static_cast<UINT_PTR>(id)) return w;
        if (sim::user::Wnd* f = look(c)) return f;
      }
      return nullptr;
    };
    const std::vector<sim::user::Wnd*> v = VisibleTopLevels(d);
    for (auto it = v.rbegin(); it != v.rend(); ++it)
      if (sim::user::Wnd* f = look(*it)) return f->h;
    return v.empty() ? nullptr : v.back()->h;
  }

  // A row of a drop-down list chosen as a user does with the keyboard: a click opens the list (and gives the
  // box the focus), a second click on the box closes it, then the arrow keys walk to the row.
  bool Choose(int id, const std::string& text, std::string* why) {
    HWND holder = HolderOf(id);
    HWND combo = holder ? GetDlgItem(holder, id) : nullptr;
    if (!combo) return *why = "no control " + std::to_string(id), false;
    const LRESULT count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
    LRESULT row = -1;
    for (LRESULT i = 0; i < count && row < 0; ++i) {
      char item[256] = {};
      if (SendMessageA(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0) >= LRESULT(sizeof item)) continue;
      SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
      if (Lower(item) == Lower(text)) row = i;
    }
    if (row < 0) return *why = "control " + std::to_string(id) + " has no row \"" + text + "\"", false;
    script_.click(sim::user::Script::center(combo));
    script_.click(sim::user::Script::center(combo));
    LRESULT cur = SendMessageA(combo, CB_GETCURSEL, 0, 0);
    if (cur < 0) {
      script_.key(VK_DOWN);  // an empty box takes the first row
      cur = SendMessageA(combo, CB_GETCURSEL, 0, 0);
    }
    for (; cur < row; ++cur) script_.key(VK_DOWN);
    for (; cur > row; --cur) script_.key(VK_UP);
    if (SendMessageA(combo, CB_GETCURSEL, 0, 0) != row)
      return *why = "control " + std::to_string(id) + " did not take row \"" + text + "\" from the keyboard", false;
    return true;
  }

  // Control `id` pressed at its centre, moved by (dx, dy) in steps, released, and the mouse moved again
  // where it stopped (where a move loop drops what it carried).
  bool Drag(int id, LONG dx, LONG dy, std::string* why) {
    HWND holder = HolderOf(id);
    HWND c = holder ? GetDlgItem(holder, id) : nullptr;
    if (!c) return *why = "no control " + std::to_string(id), false;
    const POINT from = sim::user::Script::center(c);
    script_.press(sim::user::Button::Left, from);
    // The first step stays on the control (a drag starts where it was pressed), past a 10-pixel threshold.
    auto sign = [](LONG v) { return v > 0 ? 1 : v < 0 ? -1 : 0; };
    script_.move({from.x + 12 * sign(dx), from.y + 12 * sign(dy)});
    for (LONG k = 1; k <= 4; ++k) script_.move({from.x + dx * k / 4, from.y + dy * k / 4});
    script_.release(sim::user::Button::Left, {from.x + dx, from.y + dy});
    // A move loop holds a child inside its parent, so the cursor may stop short of the release point; the
    // next movement starts where it stopped, over what it carried.
    POINT now{};
    GetCursorPos(&now);
    if (IsWindow(c)) script_.move(now);
    return true;
  }

  // A rectangle filled through a DC made for a display, as a program drawing on the screen does: the
  // display's driver draws it on its primary surface (the next shot shows it until windows cover it).
  static bool Fill(const std::string& device, const RECT& r, unsigned long rgb, std::string* why) {
    HDC dc = Lower(device) == "display" ? CreateDCA("DISPLAY", nullptr, nullptr, nullptr)
                                        : CreateDCA(nullptr, device.c_str(), nullptr, nullptr);
    if (!dc) return *why = "no display " + device, false;
    HBRUSH brush = CreateSolidBrush(RGB(rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF));
    const bool filled = FillRect(dc, &r, brush) != 0;
    DeleteObject(brush);
    DeleteDC(dc);
    if (!filled) return *why = "the display's DC did not draw (no driver runs " + device + ")", false;
    return true;
  }

  // A click on a tab, named by its title (case ignored) or its number.
  bool ClickTab(const std::string& which, std::string* why) {
    HWND main = MainWindow();
    HWND tabs = main ? GetDlgItem(main, 1010) : nullptr;
    if (!tabs || !IsWindowVisible(main)) return *why = "the tool's window is not open", false;
    const LRESULT count = SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0);
    LRESULT n = -1;
    for (LRESULT i = 0; i < count && n < 0; ++i) {
      char title[64] = {};
      TCITEMA item{};
      item.mask = TCIF_TEXT;
      item.pszText = title;
      item.cchTextMax = sizeof title;
      if (SendMessageA(tabs, TCM_GETITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item)) &&
          Lower(title) == Lower(which))
        n = i;
    }
    if (n < 0 && !which.empty() && which.find_first_not_of("0123456789") == std::string::npos && which.size() < 4)
      n = std::stoi(which);
    if (n < 0 || n >= count) return *why = "no tab \"" + which + "\" (the window has " + std::to_string(count) + ")", false;
    RECT r{};
    if (!SendMessageA(tabs, TCM_GETITEMRECT, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(&r)))
      return *why = "the tab control gave no place for tab " + std::to_string(n), false;
    POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ClientToScreen(tabs, &p);
    script_.click(p);
    return true;
  }

  void Shot(const std::string& name) {
    sim::user::Desktop& d = sim::user::Desktop::current();
    std::vector<std::pair<HWND, std::string>> windows;
    {
      std::lock_guard lk(d.mu);
      for (sim::user::Wnd* w : VisibleTopLevels(d)) windows.emplace_back(w->h, w->text);
    }
    std::map<std::string, int> seen;
    for (const auto& [h, title] : windows) {
      std::string part = FilePart(title);
      if (int k = seen[part]++) part += "-" + std::to_string(k + 1);
      const std::filesystem::path file = dir_ / (name + "-" + part + ".png");
      std::string why;
      if (sim::user::WriteWindowPng(h, file, &why)) r_.pictures.push_back(file);
      else r_.notes.push_back("shot " + name + ": window \"" + title + "\" not written: " + why);
    }
    for (std::string& note : d.displays().compose()) r_.notes.push_back(std::move(note));
    for (const auto& s : m_.screenshots(dir_ / name)) r_.pictures.push_back(s.file);
    r_.devices_at_shot[name] = ListDevices();
    if (HWND main = MainWindow(); main && IsWindowVisible(main)) {
      std::vector<std::string>& rows = r_.display_rows_at_shot[name];
      HWND list = GetDlgItem(main, kDisplayList);
      const LRESULT count = list ? SendMessageA(list, CB_GETCOUNT, 0, 0) : 0;
      for (LRESULT i = 0; i < count; ++i) {
        char row[320] = {};
        if (SendMessageA(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0) >= LRESULT(sizeof row)) continue;
        SendMessageA(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(row));
        rows.emplace_back(row);
      }
    }
    if (on_shot_) on_shot_(name);
  }

  sim::machine::Machine& m_;
  std::filesystem::path dir_;
  ToolRun& r_;
  const ShotSeen& on_shot_;
  sim::user::Script script_;
  int restart_answer_ = IDYES;
};

}  // namespace

ToolRun RunTool(sim::machine::Machine& m, const std::vector<EnabledDisplay>& displays, const ChipOf& chip_of,
                const std::string& script, const std::filesystem::path& out_dir, const ShotSeen& on_shot) {
  ToolRun r;
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  sim::user::Desktop desktop;
  // The displays the drivers enabled, behind the desktop's devices; a chip settles after each composition.
  // An array's desktop is drawn by every member board: each member's chip finishes, not only the primary's
  // (a board still drawing would show the previous picture in its shot).
  desktop.displays().use_drivers(displays, [&m, chip_of, displays](ULONG adapter) {
    std::vector<ULONG> boards{adapter};
    for (const EnabledDisplay& d : displays)
      if (d.adapter == adapter && !d.members.empty()) boards = d.members;
    bool ok = true;
    for (ULONG a : boards) {
      const std::optional<std::size_t> chip = chip_of ? chip_of(a) : std::nullopt;
      if (chip) ok = SettleChip(m, *chip) && ok;
    }
    return ok;
  });
  for (const EnabledDisplay& d : displays) r.enabled += d.device && d.device->enabled();
  r.devices = ListDevices();

  // The program's file on drive C:, where it runs from.
  const std::filesystem::path image = sim::nt::Loader::instance().image_dir() / "Tilewain.exe";
  const std::filesystem::path folder = m.kernel().files().drive_c() / "Program Files" / "Tilewain";
  std::filesystem::create_directories(folder, ec);
  std::filesystem::copy_file(image, folder / "Tilewain.exe", std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    r.failure = "Tilewain.exe could not be put on drive C: " + ec.message();
    return r;
  }

  Runner run(m, out_dir, r, on_shot);
  // The restart prompt is answered as the script says (Yes unless told otherwise).
  desktop.hooks.restart = [&run](const sim::user::RestartRecord&) { return run.restart_answer(); };
  sim::user::ProgramLaunch launch;
  launch.name = "Tilewain.exe";
  launch.directory = "C:\\Program Files\\Tilewain";
  launch.image_file = "Tilewain.exe";
  sim::user::Program* p = run.script().start(launch);
  if (!p) {
    r.failure = "Tilewain.exe did not start";
    return r;
  }
  r.started = true;
  run.script().wait_idle();
  std::istringstream in(script.empty() ? std::string(kDefaultTour) : script);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::string why;
    if (!run.Step(line, &why)) {
      r.failure = "script line " + std::to_string(n) + " (" + line + "): " + why;
      break;
    }
    bool restart = false;
    {
      std::lock_guard lk(desktop.mu);
      for (const sim::user::RestartRecord& rec : desktop.restarts) restart = restart || rec.answer == IDYES;
    }
    if (restart) {
      // The system restarts: the programs are stopped, and what is left of the script runs after the boot.
      r.restart = true;
      for (std::string rest; std::getline(in, rest);) r.rest += rest + "\n";
      break;
    }
    if (p->done) break;
  }
  run.script().wait_idle();
  r.devices_at_end = ListDevices();
  r.ended = p->done;
  if (r.ended) r.exit_code = p->exit_code;
  sim::user::StopPrograms();  // frees the program's record
  return r;
}

std::string FormatToolRun(const ToolRun& r) {
  std::string out = "display devices:\n";
  for (const std::string& d : r.devices) out += "  " + d + "\n";
  if (r.started && r.devices_at_end != r.devices) {
    out += "display devices when the script ended:\n";
    for (const std::string& d : r.devices_at_end) out += "  " + d + "\n";
  }
  if (!r.started) return out + "the tool did not start: " + r.failure + "\n";
  out += "pictures:\n";
  for (const auto& f : r.pictures) out += "  " + f.string() + "\n";
  for (const std::string& n : r.notes) out += "note: " + n + "\n";
  if (!r.failure.empty()) out += "stopped at " + r.failure + "\n";
  if (r.restart)
    out += "the tool's restart prompt was answered Yes: the tool was stopped and the machine restarts\n";
  else
    out += r.ended ? "the tool ended (exit code " + std::to_string(r.exit_code) + ")\n"
                   : "the tool was still running after the script; it was stopped\n";
  return out;
}

}  // namespace tessivo

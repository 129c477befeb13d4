// The scripted input driver: what a test or the front end does to a running program, as a user would.
// Input goes through hit testing, capture and activation, into the owning thread's queue; every step waits
// until the program's threads are idle again (waiting in message loops with nothing due), so what a step
// caused has happened when it returns.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "user/desktop.h"
#include "user/display.h"
#include "user/program.h"

namespace sim::user {

enum class Button { Left, Right };
constexpr unsigned kShift = 1, kControl = 2, kAlt = 4;

class Script {
 public:
  Script() = default;

  Program* start(const ProgramLaunch& launch);
  // Until every program thread waits in a message loop with nothing due (or has ended).
  void wait_idle();
  // Lets virtual time run (timers fire, sleeps end), then waits for idle.
  void run_for(std::uint32_t ms);

  // ---- mouse (screen coordinates, or a window's client point) ----
  void move(POINT screen);
  void press(Button b, POINT screen);
  void release(Button b, POINT screen);
  void click(POINT screen, Button b = Button::Left);
  void double_click(POINT screen);
  // The centre of a window, or of a dialog's control.
  static POINT center(HWND w);
  bool click_item(HWND dialog, int id, Button b = Button::Left);
  bool double_click_item(HWND dialog, int id);
  // A click on the row of list box `id` whose text is `text` (any case); false with the reason when the box,
  // the row or a visible place for it is missing.
  bool click_row(HWND dialog, int id, const std::string& text, std::string* why);

  // ---- keyboard (to the focus) ----
  void key(int vk, unsigned modifiers = 0);
  void type(const std::string& text);

  // ---- shell and system ----
  // A click on the program's tray icon: its callback message with the mouse message as lParam.
  bool tray_click(UINT mouse_message, UINT id = 0);
  // Chooses an item of the open popup menu by its text (the first item whose text matches, "&" ignored).
  bool choose_menu(const std::string& text);
  // Presses a button of the open message box (IDOK, IDYES, ...).
  bool answer_box(int id);
  void answer_file(const std::string& path);
  void cancel_file();

  // ---- reading state ----
  static HWND find_dialog(WORD template_id);  // the top-most visible dialog made from that template
  static HWND message_box();                  // the open message box, if any
  static HWND open_menu();
  static std::string text(HWND w);
  static bool write_png(HWND w, const std::filesystem::path& file);
  // The visible buttons and text statics under a window whose text does not fit where they draw it (wider
  // or taller than that room, its wrapped lines included): one line each, naming the control and both sizes.
  static std::vector<std::string> cut_texts(HWND w);

  // The text form: one step a line ("click 1009", "key ctrl+m", "run 1000", "answer yes", ...); false with
  // the line's error on the first bad step.
  bool run_text(const std::string& script, HWND dialog, std::string* error);
};

// Where a script's mouse input goes: the window under the point (children first, hidden and transparent
// ones skipped), its hit-test code.
HWND HitTest(POINT screen, LRESULT* code);
bool WriteWindowPng(HWND h, const std::filesystem::path& file, std::string* why = nullptr);
std::optional<COLORREF> WindowPixel(HWND h, int x, int y);  // a window's pixel, window coordinates

}  // namespace sim::user

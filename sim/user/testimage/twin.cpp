// "Twin.exe": a small program image started twice by the user layer's tests. Each copy keeps its own
// counter, names its window after its command line, and asks the other copy through a send.
#include <cstdio>
#include <cstring>

#include "win/base.h"
#include "win/user.h"

namespace {

constexpr UINT kBump = WM_APP + 1;      // adds one to this copy's counter; the new count
constexpr UINT kAskOther = WM_APP + 2;  // sends kBump to the window titled by lParam; its answer + 1000 x own count
constexpr UINT kWhoAmI = WM_APP + 3;    // the process the window procedure runs in

int g_count = 0;

LRESULT TwinProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kBump: return ++g_count;
    case kAskOther: {
      HWND other = FindWindowA("TwinWindow", reinterpret_cast<LPCSTR>(lp));
      if (!other || other == h) return -1;
      const LRESULT answer = SendMessageA(other, kBump, 0, 0);
      return answer + 1000 * g_count;
    }
    case kWhoAmI: return static_cast<LRESULT>(GetCurrentProcessId());
    case WM_DESTROY: PostQuitMessage(g_count); return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

constexpr PROGRAM_RESOURCES kResources{nullptr, 0, nullptr, 0, nullptr, 0};

}  // namespace

TESSIVO_EXPORT const PROGRAM_RESOURCES* GetProgramResources() { return &kResources; }

TESSIVO_EXPORT int WinMain(HINSTANCE inst, HINSTANCE, LPSTR cmd, int show) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = TwinProc;
  wc.hInstance = inst;
  wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
  wc.lpszClassName = "TwinWindow";
  RegisterClassA(&wc);  // the second copy finds it registered by the first: its own procedure still runs
  HWND h = CreateWindowExA(0, "TwinWindow", cmd, WS_OVERLAPPED | WS_CAPTION, 20, 20, 200, 80, nullptr, nullptr, inst,
                           nullptr);
  if (!h) return -1;
  ShowWindow(h, show);
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  return static_cast<int>(m.wParam);
}

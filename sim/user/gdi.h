// The user layer's drawing objects and device contexts (what the GDI calls of win/gdi.h work on).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/user.h"

namespace sim::gdi {
class DisplayDevice;
class Font;
}  // namespace sim::gdi

namespace sim::user {

enum class GdiKind { Brush, Pen, Font, Bitmap, Icon };

struct GdiObject {
  GdiKind kind = GdiKind::Brush;
  void* handle = nullptr;
  bool stock = false;
  bool null = false;      // NULL_BRUSH, NULL_PEN
  COLORREF color = 0;     // brushes and pens
  int hatch = -1;         // a hatch brush's HS_*
  int width = 1;          // pens
  std::string face;       // fonts: the DejaVu file
  LONG pixels = 11;       // fonts: em height in pixels
  bool bold = false;
  HSURF surface = nullptr;  // bitmaps
  SURFOBJ* so = nullptr;
  LONG cx = 0, cy = 0;    // icons and cursors
  std::vector<DWORD> argb;  // icons and cursors: 0xAARRGGBB, rows top to bottom
  POINT hot{};
};

struct Dc {
  HDC handle = nullptr;
  HWND wnd = nullptr;        // a window's DC (client area unless window_dc)
  bool window_dc = false;
  std::optional<RECT> paint_clip;  // surface coordinates
  GdiObject* pen = nullptr;
  GdiObject* brush = nullptr;
  GdiObject* font = nullptr;
  GdiObject* bitmap = nullptr;  // a memory DC's bitmap
  COLORREF text_color = 0;
  COLORREF bk_color = 0xFFFFFF;
  int bk_mode = 2;  // OPAQUE
  POINT pos{};
  // A display's DC: its device and capabilities, and what deleting it undoes.
  std::function<sim::gdi::DisplayDevice*()> display;
  std::function<int(int index)> display_caps;
  std::function<void()> on_release;
  std::string display_name;
  // SetPixel's cache of the target (renewed when serial moves).
  unsigned serial = 1, cache_serial = 0, cache_compositions = 0;
  SURFOBJ* cached_so = nullptr;
  RECT cached_clip{};
  POINT cached_org{};
};

GdiObject* FindObject(HGDIOBJ h);
HGDIOBJ AddObject(std::unique_ptr<GdiObject> o);
bool RemoveObject(HGDIOBJ h);
Dc* FindDc(HDC h);
HDC AddDc(std::unique_ptr<Dc> dc);
void RemoveDc(HDC h);
void ReleaseGdiObjects();

sim::gdi::Font* EngineFont(const GdiObject* font);
LONG TextWidth(const GdiObject* font, std::u16string_view s);
LONG LineHeight(const GdiObject* font);

// Helpers of the classic look.
bool DrawFill(HDC dc, const RECT& r, COLORREF color);
void DrawEdge3D(HDC dc, RECT r, COLORREF top_left, COLORREF bottom_right);
void DrawIconAt(HDC dc, HICON icon, int x, int y, int cx, int cy);

}  // namespace sim::user

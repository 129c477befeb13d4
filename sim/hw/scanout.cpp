#include "hw/scanout.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "hw/chip.h"
#include "hw/hdtv_set.h"
#include "hw/rom.h"
#include "hw/tv_encoder.h"
#include "hw/tv_set.h"
#include "hw/connectors.h"
#include "hw/memory_layout.h"
#include "hw/monitor.h"
#include "hw/panel_scaler.h"
#include "hw/registers.h"

namespace sim::hw {

using namespace reg;

std::uint32_t pixfmt::bytes_per_pixel(std::uint32_t code) {
  switch (code) {
    case k8: return 1;
    case k555: case k565: case k555b: return 2;
    case k24: return 3;
    case k32: return 4;
    default: return 0;
  }
}

namespace {

std::uint32_t Expand5(std::uint32_t v) { return (v << 3) | (v >> 2); }
std::uint32_t Expand6(std::uint32_t v) { return (v << 2) | (v >> 4); }

// 10-bit palette entry to 0x00RRGGBB.
std::uint32_t PaletteRgb(std::uint32_t e) {
  return ((e >> 22) & 0xFF) << 16 | ((e >> 12) & 0xFF) << 8 | ((e >> 2) & 0xFF);
}

struct Lut {
  std::uint8_t r[256], g[256], b[256];
};

// One row of a pixel format: `n` pixels from the row's bytes to 0x00RRGGBB (`pal`: the palette as RGB).
using RowReader = void (*)(const std::uint8_t* src, std::uint32_t n, const std::uint32_t* pal, std::uint32_t* out);

void Row4(const std::uint8_t* src, std::uint32_t n, const std::uint32_t* pal, std::uint32_t* out) {
  for (std::uint32_t x = 0; x < n; ++x) out[x] = pal[(x & 1) ? (src[x / 2] & 0xF) : (src[x / 2] >> 4)];
}
void Row8(const std::uint8_t* src, std::uint32_t n, const std::uint32_t* pal, std::uint32_t* out) {
  for (std::uint32_t x = 0; x < n; ++x) out[x] = pal[src[x]];
}
void Row555(const std::uint8_t* src, std::uint32_t n, const std::uint32_t*, std::uint32_t* out) {
  for (std::uint32_t x = 0; x < n; ++x) {
    std::uint32_t v = src[2 * x] | std::uint32_t(src[2 * x + 1]) << 8;
    out[x] = Expand5((v >> 10) & 31) << 16 | Expand5((v >> 5) & 31) << 8 | Expand5(v & 31);
  }
}
void Row565(const std::uint8_t* src, std::uint32_t n, const std::uint32_t*, std::uint32_t* out) {
  for (std::uint32_t x = 0; x < n; ++x) {
    std::uint32_t v = src[2 * x] | std::uint32_t(src[2 * x + 1]) << 8;
    out[x] = Expand5((v >> 11) & 31) << 16 | Expand6((v >> 5) & 63) << 8 | Expand5(v & 31);
  }
}
void Row24(const std::uint8_t* src, std::uint32_t n, const std::uint32_t*, std::uint32_t* out) {
  for (std::uint32_t x = 0; x < n; ++x, src += 3)
    out[x] = std::uint32_t(src[2]) << 16 | std::uint32_t(src[1]) << 8 | src[0];
}
void Row32(const std::uint8_t* src, std::uint32_t n, const std::uint32_t*, std::uint32_t* out) {
  for (std::uint32_t x = 0; x < n; ++x, src += 4)
    out[x] = std::uint32_t(src[2]) << 16 | std::uint32_t(src[1]) << 8 | src[0];
}

// By pixel-format code; null: not a format the controller shows (black).
constexpr RowReader kRowReaders[] = {nullptr, Row4, Row8, Row555, Row565, Row24, Row32, Row555};

// The bytes of one row of `pixels` pixels of a format.
std::uint64_t RowBytes(std::uint32_t format, std::uint32_t pixels) {
  return format == pixfmt::k4 ? (std::uint64_t(pixels) + 1) / 2
                              : std::uint64_t(pixels) * pixfmt::bytes_per_pixel(format);
}

// True when a layout is recorded anywhere in the `n` bytes from `at` (wrapping at the end of memory).
bool Recorded(const MemoryLayout& layout, std::uint64_t at, std::uint64_t n, std::uint64_t size) {
  if (layout.empty()) return false;
  if (n >= size) return true;
  return at + n <= size ? layout.any_in(at, at + n) : layout.any_in(at, size) || layout.any_in(0, at + n - size);
}

// The `n` bytes of line y as the display fetch reads them: the layout it is told places them in memory;
// each byte there was put by the layout recorded for it, which says which pixel of its writer's surface
// it is, and so which stored (linear) byte. Matching layouts read the line as written; others scramble it
// by whole tile rows, and the padding of a writer's tile row reads as zeros. In a tiled layout the start
// address may lie inside a tile (a display panned within its surface): its offset in the tile gives the
// byte within the tile's line and the line within the tile it starts at (tiled surfaces start on a tile).
void FetchRow(std::span<const std::uint8_t> fb, const MemoryLayout& layout, const ControllerTiming& t, std::uint32_t y,
              std::uint8_t* out, std::uint64_t n) {
  const std::uint64_t size = fb.size(), mask = size - 1;
  const layout::Tile told = layout::TileOf(t.tiling);
  const std::uint64_t in_tile = t.base % (std::uint64_t(told.width) * told.lines);
  const std::uint64_t origin = t.base - in_tile, x0 = in_tile % told.width, y0 = in_tile / told.width;
  for (std::uint64_t xb = 0; xb < n;) {
    const std::uint64_t at = (origin + layout::Offset(t.tiling, t.pitch, x0 + xb, y0 + y)) & mask;
    std::uint64_t len = std::min(n - xb, size - at);
    if (t.tiling != layout::kLinear) len = std::min<std::uint64_t>(len, told.width - (x0 + xb) % told.width);
    const MemoryLayout::Run run = layout.at(at);
    len = std::min(len, run.end - at);
    std::uint64_t from = at;
    if (run.writer.code != layout::kLinear) {
      const MemoryLayout::Writer& w = run.writer;
      std::uint64_t wx = 0, wy = 0;
      layout::Position(w.code, w.pitch, at - w.base, &wx, &wy);
      len = std::min(len, layout::TileOf(w.code).width - wx % layout::TileOf(w.code).width);
      if (wx >= w.pitch) {
        std::memset(out + xb, 0, len);
        xb += len;
        continue;
      }
      len = std::min(len, w.pitch - wx);
      from = (w.base + wy * w.pitch + wx) & mask;
      len = std::min(len, size - from);
    }
    std::memcpy(out + xb, fb.data() + from, len);
    xb += len;
  }
}

// A flat-panel port's source select (161 and 162 alike): bit 0x2000 takes the second controller, and so
// does 0x400 without 0x800 on the chips whose drivers route through bits 10-11.
unsigned FlatPanelSource(std::uint32_t control) {
  return (control & 0x2000) || (control & 0xC00) == 0x400 ? 1 : 0;
}

}  // namespace

unsigned SourceController(Chip& chip, Output output) {
  if (chip.controller_count() < 2) return 0;
  switch (output) {
    case Output::Crt: return (chip.peek(kDacCntl2) & 0x1) ? 1 : 0;
    case Output::Dfp: return FlatPanelSource(chip.peek(kHotplug1));
    case Output::DfpExternal: return FlatPanelSource(chip.peek(kExtTmds));
    case Output::Lcd:
      if (chip.connectors().panel_on_second_port()) return (chip.peek(kExtTmds) & 0x2000) ? 1 : 0;
      return (chip.peek(kLvds) & 0x800000) ? 1 : 0;
    case Output::Crt2:
    case Output::Tv: return 1;
    case Output::ComponentVideo: return DecodeComponentSignal(chip).controller;
  }
  return 0;
}

Image RenderController(Chip& chip, unsigned c, Fetch fetch) {
  Image img;
  if (c >= chip.controller_count()) return img;
  ControllerTiming t = chip.timing(c);
  // The layout recorded where the picture starts, as if the registers named it.
  if (fetch == Fetch::AsWritten)
    t.tiling = chip.memory_layout().at(t.base & (chip.frame_buffer().size() - 1)).writer.code;
  img.width = t.width + t.border_left + t.border_right;
  img.height = t.height + t.border_top + t.border_bottom;
  img.pixels.assign(std::size_t(img.width) * img.height, 0);
  if (!t.enabled || !t.running()) return img;
  img.signal = true;
  img.judgement = Judgement::Picture;
  const RowReader reader = t.format < std::size(kRowReaders) ? kRowReaders[t.format] : nullptr;
  if (!reader) return img;  // an unknown format shows black

  // Colour lookup: the palette for indexed formats; for direct colour the gamma ramp when enabled.
  Lut lut;
  bool indexed = t.format == pixfmt::k8 || t.format == pixfmt::k4;
  bool gamma = !indexed && (chip.peek(kDacCntl) & 0x100);
  std::uint32_t pal[256];
  for (unsigned i = 0; i < 256; ++i) {
    pal[i] = PaletteRgb(chip.palette(c, i));
    lut.r[i] = std::uint8_t(gamma ? (pal[i] >> 16) & 0xFF : i);
    lut.g[i] = std::uint8_t(gamma ? (pal[i] >> 8) & 0xFF : i);
    lut.b[i] = std::uint8_t(gamma ? pal[i] & 0xFF : i);
  }
  auto fb = chip.frame_buffer();
  std::uint64_t mask = fb.size() - 1;  // frame-buffer addresses wrap like the board's
  auto byte = [&](std::uint64_t off) { return fb[off & mask]; };
  // A row read whole from the frame buffer; one that runs past the end of memory is gathered first, and
  // so is every row where the layout the fetch is told or the one the bytes were written in is tiled.
  const std::uint64_t row_bytes = RowBytes(t.format, t.width);
  const MemoryLayout& layout = chip.memory_layout();
  const bool linear =
      t.tiling == layout::kLinear &&
      !Recorded(layout, t.base & mask, layout::TileRowBytes(t.tiling, t.pitch) * t.height + row_bytes, fb.size());
  std::vector<std::uint8_t> gathered;
  // Where the frame's memory holds data: a row wholly outside it reads zero and is not fetched (its
  // never-written pages stay untouched).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> data;
  std::vector<std::uint8_t> zeros;
  const std::uint64_t frame_bytes = std::uint64_t(t.height - 1) * t.pitch + row_bytes;
  if (linear && t.height && (t.base & mask) + frame_bytes <= fb.size()) {
    data = chip.frame_buffer_data(t.base & mask, frame_bytes);
    zeros.assign(row_bytes, 0);
  }
  auto holds_data = [&](std::uint64_t row) {
    if (zeros.empty()) return true;
    auto it = std::lower_bound(data.begin(), data.end(), row,
                               [](const std::pair<std::uint64_t, std::uint64_t>& d, std::uint64_t at) { return d.second <= at; });
    return it != data.end() && it->first < row + row_bytes;
  };
  for (std::uint32_t y = 0; y < t.height; ++y) {
    std::uint64_t row = (t.base + std::uint64_t(y) * t.pitch) & mask;
    const std::uint8_t* src = fb.data() + row;
    if (linear && !holds_data(row)) {
      src = zeros.data();
    } else if (!linear) {
      gathered.resize(row_bytes);
      FetchRow(fb, layout, t, y, gathered.data(), row_bytes);
      src = gathered.data();
    } else if (row + row_bytes > fb.size()) {
      gathered.resize(row_bytes);
      for (std::uint64_t i = 0; i < row_bytes; ++i) gathered[i] = byte(row + i);
      src = gathered.data();
    }
    std::uint32_t* out = &img.pixels[std::size_t(y + t.border_top) * img.width + t.border_left];
    reader(src, t.width, pal, out);
    if (gamma)
      for (std::uint32_t x = 0; x < t.width; ++x) {
        std::uint32_t rgb = out[x];
        out[x] = std::uint32_t(lut.r[(rgb >> 16) & 0xFF]) << 16 | lut.g[(rgb >> 8) & 0xFF] << 8 | lut.b[rgb & 0xFF];
      }
  }

  // Hardware cursor: the image's columns from the hot x offset on, and 64 - (hot y offset) of its rows
  // from the image offset, drawn from (x, y); nothing once an offset reaches 64 or while parked (hot
  // offset 0x3F003F). Mode 3 shows like mode 2.
  std::uint32_t gen = chip.peek(c ? kGenCntl1 : kGenCntl0);
  std::uint32_t hot_word = chip.peek(kCursorHot0 + c * kControllerStride);
  if ((gen & kGenCursorEnable) && hot_word != kCursorParkedHot) {
    std::uint32_t base = c * kControllerStride;
    std::uint32_t mode = (gen >> 20) & 7;
    std::uint64_t img_off = chip.peek(kCursorOffset0 + base) & 0x0FFFFFFF;
    std::uint32_t pos = chip.peek(kCursorPos0 + base);
    int px = int((pos >> 16) & 0x7FFF), py = int(pos & 0xFFFF);
    int hx = int((hot_word >> 16) & 0x7FFF), hy = int(hot_word & 0xFFFF);
    std::uint32_t col0 = chip.peek(kCursorColor0 + base) & 0xFFFFFF, col1 = chip.peek(kCursorColor0 + 1 + base) & 0xFFFFFF;
    const int rows = hx >= 64 || hy >= 64 ? 0 : 64 - hy;
    for (int iy = 0; iy < rows; ++iy) {
      for (int ix = hx; ix < 64; ++ix) {
        int sx = px + ix - hx, sy = py + iy;
        if (sx < 0 || sy < 0 || sx >= int(t.width) || sy >= int(t.height)) continue;
        std::uint32_t& dst = img.pixels[std::size_t(sy + int(t.border_top)) * img.width + std::size_t(sx) + t.border_left];
        if (mode == 0) {
          std::uint64_t row = img_off + std::uint64_t(iy) * 16;
          bool a = (byte(row + ix / 8) >> (7 - ix % 8)) & 1, xo = (byte(row + 8 + ix / 8) >> (7 - ix % 8)) & 1;
          if (!a) dst = xo ? col1 : col0;
          else if (xo) dst ^= 0xFFFFFF;
        } else {
          std::uint64_t p = img_off + std::uint64_t(iy) * 256 + std::uint64_t(ix) * 4;
          std::uint32_t v = std::uint32_t(byte(p)) | std::uint32_t(byte(p + 1)) << 8 | std::uint32_t(byte(p + 2)) << 16 |
                            std::uint32_t(byte(p + 3)) << 24;
          if (mode == 1) {  // colour: 0x80000000 transparent, 0x80FFFFFF inverted
            if (v == 0x80000000u) continue;
            dst = v == 0x80FFFFFFu ? dst ^ 0xFFFFFF : v & 0xFFFFFF;
          } else {  // alpha, premultiplied
            std::uint32_t a = v >> 24, out = 0;
            for (int sh = 0; sh <= 16; sh += 8) {
              std::uint32_t s = (v >> sh) & 0xFF, d = (dst >> sh) & 0xFF;
              out |= std::min<std::uint32_t>(255, s + d * (255 - a) / 255) << sh;
            }
            dst = out;
          }
        }
      }
    }
  }
  return img;
}

namespace {

// Capitals of the monitors' messages, 5 x 7 (bit 4 of each row leftmost).
struct Letter {
  char c;
  std::uint8_t rows[7];
};
constexpr Letter kLetters[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
};

// A black screen of the monitor's size with `text` in a framed box in its middle.
void DrawMessage(Image& img, const char* text) {
  const std::uint32_t n = std::uint32_t(std::strlen(text));
  std::uint32_t scale = std::max<std::uint32_t>(1, std::min(img.width / (n * 6 + 8), img.height / 24));
  scale = std::min<std::uint32_t>(scale, 4);
  const std::uint32_t tw = (n * 6 - 1) * scale, th = 7 * scale;
  if (tw + 8 > img.width || th + 8 > img.height) return;
  const std::uint32_t x0 = (img.width - tw) / 2, y0 = (img.height - th) / 2;
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint32_t c) { img.pixels[std::size_t(y) * img.width + x] = c; };
  for (std::uint32_t x = x0 - 4; x < x0 + tw + 4; ++x) put(x, y0 - 4, 0xC0C0C0), put(x, y0 + th + 3, 0xC0C0C0);
  for (std::uint32_t y = y0 - 4; y < y0 + th + 4; ++y) put(x0 - 4, y, 0xC0C0C0), put(x0 + tw + 3, y, 0xC0C0C0);
  for (std::uint32_t i = 0; i < n; ++i) {
    const Letter* l = nullptr;
    for (const Letter& k : kLetters)
      if (k.c == text[i]) l = &k;
    if (!l) continue;
    for (std::uint32_t r = 0; r < 7 * scale; ++r)
      for (std::uint32_t col = 0; col < 5 * scale; ++col)
        if ((l->rows[r / scale] >> (4 - col / scale)) & 1) put(x0 + i * 6 * scale + col, y0 + r, 0xFFFFFF);
  }
}

constexpr std::uint32_t kExtPortOn = 0x0A000004;  // register 162: the port on and both its pad enables
constexpr std::uint64_t kSingleLinkHz = 165'000'000;  // the most one TMDS link carries

bool IsPanel(Output o) { return o == Output::Lcd || o == Output::Dfp || o == Output::DfpExternal; }

// Bytes per second a running controller fetches for its active picture.
std::uint64_t FetchRate(const ControllerTiming& t) {
  if (!t.enabled || !t.running() || !t.htotal) return 0;
  const std::uint64_t bytes = RowBytes(t.format, t.width);
  return t.pixel_clock_hz * bytes / t.htotal;
}

}  // namespace

const char* to_string(Judgement j) {
  switch (j) {
    case Judgement::Picture: return "picture";
    case Judgement::NoSignal: return "no signal";
    case Judgement::OutOfRange: return "out of range";
  }
  return "?";
}

MonitorRange RangeFromEdid(const std::vector<std::uint8_t>& edid) {
  MonitorRange r;
  if (edid.size() < 128) return r;
  for (std::size_t d = 54; d + 18 <= 126; d += 18) {
    const std::uint8_t* p = edid.data() + d;
    if (p[0] || p[1] || p[2] || p[3] != 0xFD) continue;
    r.present = true;
    r.vmin_hz = p[5], r.vmax_hz = p[6], r.hmin_khz = p[7], r.hmax_khz = p[8], r.max_clock_mhz = p[9] * 10u;
    break;
  }
  return r;
}

Image RenderOutput(Chip& chip, Output output) {
  Monitor* m = chip.monitor(output);
  if (!m || !m->connected()) return {};
  // A television judges the encoder's signal (on-chip or behind the VIP port), not a controller's.
  // One DAC drives one signal: the TV DAC carries the second CRT while register 31 selects it (bit 0x2),
  // else the component encoder while that is enabled, else the TV encoder; the primary DAC carries the
  // component encoder while register 22 routes it there, else the CRT.
  const ComponentDacRoute cv_route = DecodeComponentSignal(chip).route;
  if (output == Output::Tv) {
    Image img;
    if (chip.peek(kDacCntl2) & 0x2) {
      img.width = TvStandardOf(m->desc().pal).width, img.height = TvStandardOf(m->desc().pal).height;
      img.pixels.assign(std::size_t(img.width) * img.height, 0);
      img.reason = "the TV DAC is routed to the second CRT";
    } else if (cv_route == ComponentDacRoute::TvDac) {
      img.width = TvStandardOf(m->desc().pal).width, img.height = TvStandardOf(m->desc().pal).height;
      img.pixels.assign(std::size_t(img.width) * img.height, 0);
      img.reason = "the TV DAC carries the component encoder";
    } else {
      img = RenderTv(chip, *m);
    }
    if (img.judgement != Judgement::Picture) DrawMessage(img, "NO SIGNAL");
    return img;
  }
  if (output == Output::ComponentVideo) {
    Image img = RenderHdtv(chip, *m);
    if (img.judgement != Judgement::Picture) DrawMessage(img, "NO SIGNAL");
    return img;
  }
  const unsigned c = SourceController(chip, output);
  const ControllerTiming t = chip.timing(c);
  auto refuse = [&](Judgement j, std::string why) {
    Image img;
    img.width = m->desc().width, img.height = m->desc().height;
    img.pixels.assign(std::size_t(img.width) * img.height, 0);
    img.judgement = j;
    img.reason = std::move(why);
    DrawMessage(img, j == Judgement::OutOfRange ? "OUT OF RANGE" : "NO SIGNAL");
    return img;
  };
  if (chip.in_d3()) return refuse(Judgement::NoSignal, "the chip is powered down");
  if (c >= chip.controller_count() || !t.enabled) return refuse(Judgement::NoSignal, "the controller is off");
  if (!t.running()) return refuse(Judgement::NoSignal, "no pixel clock");
  // The primary DAC drives a CRT only while it is powered, and sends the syncs the CRTC does not hold back.
  if (output == Output::Crt) {
    const std::uint32_t r21 = chip.peek(kCrtcExtCntl), r22 = chip.peek(kDacCntl);
    if ((r22 & 0x8000) || (r21 & 0x800) || (chip.peek(kDacMacroCntl) & 0x70000))
      return refuse(Judgement::NoSignal, "the DAC is off");
    if (cv_route == ComponentDacRoute::Primary) return refuse(Judgement::NoSignal, "the DAC carries the component encoder");
    if ((r21 & 0x300) == 0x300) return refuse(Judgement::NoSignal, "power off: no sync");
    if (r21 & 0x100) return refuse(Judgement::NoSignal, "standby: no horizontal sync");
    if (r21 & 0x200) return refuse(Judgement::NoSignal, "suspend: no vertical sync");
  }
  // The second CRT hangs on the TV DAC: selected (31 bit 0x2), powered (547) and not switched off (254 bit 0x10).
  if (output == Output::Crt2) {
    if (!(chip.peek(kDacCntl2) & 0x2)) return refuse(Judgement::NoSignal, "the second DAC is not selected");
    if ((chip.peek(kTvDacCntl) & 0x0F000040) || (chip.peek(kGenCntl1) & 0x10))
      return refuse(Judgement::NoSignal, "the TV DAC is off");
  }
  // The internal flat panel needs its TMDS transmitter enabled (161 bit 0x4).
  if (output == Output::Dfp && !(chip.peek(kHotplug1) & 0x4)) return refuse(Judgement::NoSignal, "the transmitter is off");
  if (output == Output::Dfp && chip.connectors().transmitter_unlatched())
    return refuse(Judgement::NoSignal, "the transmitter's settings were not latched");
  // The external flat-panel port sends nothing until it is switched on with both its pad enables (162 bits
  // 0x4, 0x2000000 and 0x8000000): after power-on nothing is routed there.
  if (output == Output::DfpExternal && (chip.peek(kExtTmds) & kExtPortOn) != kExtPortOn)
    return refuse(Judgement::NoSignal, "the external port is off");
  if (output == Output::DfpExternal) {
    if (const auto control = chip.connectors().external_transmitter_control()) {
      if (!(*control & rom::kExtTransmitterOn)) return refuse(Judgement::NoSignal, "the external transmitter is off");
      if (t.pixel_clock_hz > kSingleLinkHz && !(*control & rom::kExtTransmitterDualLink))
        return refuse(Judgement::NoSignal, "one link cannot carry " + std::to_string(t.pixel_clock_hz / 1'000'000) +
                                               " MHz");
    }
  }
  // A panel of one TMDS link on the internal transmitter receives no more than that link carries.
  if (output == Output::Dfp && !m->desc().dual_link && t.pixel_clock_hz > kSingleLinkHz)
    return refuse(Judgement::NoSignal,
                  "the panel's one link cannot carry " + std::to_string(t.pixel_clock_hz / 1'000'000) + " MHz");
  if ((output == Output::Dfp || output == Output::DfpExternal) && chip.connectors().flat_panel_unpowered())
    return refuse(Judgement::NoSignal, "the panel's power sequence has not run");
  // The LCD panel needs its power and the LVDS transmitter (180 bits 0x1 and 0x80).
  // A panel the ROM puts on the second flat-panel port lights by that port (162 bit 0x4) instead.
  const bool lcd_on_port = output == Output::Lcd && chip.connectors().panel_on_second_port();
  if (lcd_on_port && !(chip.peek(kExtTmds) & 0x4)) return refuse(Judgement::NoSignal, "the panel's port is off");
  if (output == Output::Lcd && !lcd_on_port && (chip.peek(kLvds) & 0x81) != 0x81)
    return refuse(Judgement::NoSignal, "the panel is off");
  if (output == Output::Lcd && chip.connectors().panel_power_line_low())
    return refuse(Judgement::NoSignal, "the panel's power line is low");
  if (output == Output::Lcd && chip.connectors().panel_sequence_broken())
    return refuse(Judgement::NoSignal, "the panel was lit out of its power sequence");
  // Sync the monitor can lock to: both pulses present, each inside its blank (after the picture and its
  // far border, ending before the near border of the next line or frame).
  if (!t.hsync_width || !t.vsync_width) return refuse(Judgement::NoSignal, "no sync");
  if (t.hsync_start < t.width + t.border_right || t.hsync_start + t.hsync_width + t.border_left > t.htotal)
    return refuse(Judgement::NoSignal, "horizontal sync outside the blank");
  if (t.vsync_start < t.height + t.border_bottom || t.vsync_start + t.vsync_width + t.border_top > t.vtotal)
    return refuse(Judgement::NoSignal, "vertical sync outside the blank");
  // An LCD panel receives controller 0's raster through its panel scaler; so does the internal flat panel,
  // whose smaller modes the scaler expands to its size where the registers set a ratio.
  const PanelScale scale =
      output == Output::Lcd || output == Output::Dfp ? PanelScalerOf(chip, c) : PanelScale{};
  if (!scale.takes(t.width + t.border_left + t.border_right, t.height + t.border_top + t.border_bottom))
    return refuse(Judgement::OutOfRange, "the panel scaler cannot shrink " +
                                             std::to_string(t.width + t.border_left + t.border_right) + "x" +
                                             std::to_string(t.height + t.border_top + t.border_bottom) + " to " +
                                             std::to_string(scale.h_size) + "x" + std::to_string(scale.v_size));
  const bool scaled = output == Output::Lcd || scale.stretches();
  const ControllerTiming seen = scaled ? PanelRaster(t, scale) : t;
  // Rates, against the EDID's range limits.
  const std::uint64_t line_hz = seen.pixel_clock_hz / seen.htotal;
  const std::uint64_t refresh_mhz = seen.pixel_clock_hz * 1000 / (std::uint64_t(seen.htotal) * seen.vtotal);
  const MonitorRange r = RangeFromEdid(m->edid());
  if (r.present) {
    const std::uint64_t khz = (line_hz + 500) / 1000, hz = (refresh_mhz + 500) / 1000;
    if (khz < r.hmin_khz || khz > r.hmax_khz)
      return refuse(Judgement::OutOfRange, "line rate " + std::to_string(khz) + " kHz");
    if (hz < r.vmin_hz || hz > r.vmax_hz) return refuse(Judgement::OutOfRange, "refresh " + std::to_string(hz) + " Hz");
    if (r.max_clock_mhz && t.pixel_clock_hz > std::uint64_t(r.max_clock_mhz) * 1'000'000)
      return refuse(Judgement::OutOfRange, "pixel clock " + std::to_string(t.pixel_clock_hz / 1'000'000) + " MHz");
  }
  const std::uint32_t shown_w = seen.width + seen.border_left + seen.border_right,
                      shown_h = seen.height + seen.border_top + seen.border_bottom;
  if (IsPanel(output) && (shown_w > m->desc().width || shown_h > m->desc().height))
    return refuse(Judgement::OutOfRange, std::to_string(shown_w) + "x" + std::to_string(shown_h) + " on a " +
                                             std::to_string(m->desc().width) + "x" + std::to_string(m->desc().height) +
                                             " panel");
  // An LCD panel has no scaler of its own: it takes only a picture of its native size (the controller's
  // scaler or borders make one of a smaller mode).
  if (output == Output::Lcd && !PanelTakesRaster(shown_w, shown_h, m->desc().width, m->desc().height))
    return refuse(Judgement::OutOfRange, std::to_string(shown_w) + "x" + std::to_string(shown_h) + " on a " +
                                             std::to_string(m->desc().width) + "x" + std::to_string(m->desc().height) +
                                             " panel without a scaler");
  Image img = RenderController(chip, c);
  // Moved through, never copied: a screen-sized picture costs fresh host pages.
  auto on_panel = [&](Image&& shown) -> Image {
    if (scaled) return PanelPicture(shown, scale, m->desc().width, m->desc().height);
    return std::move(shown);
  };
  // A blanked DAC or panel keeps the syncs and sends black; so does a panel without its backlight.
  const bool dark_panel =
      output == Output::Lcd && (lcd_on_port ? (chip.peek(kExtTmds) & 0x2) != 0
                                            : ((chip.peek(kLvds) & 0x2) || !(chip.peek(kLvds) & 0x80000)));
  if ((output == Output::Crt && (chip.peek(kDacExtCntl) & 0x22)) || (output == Output::Dfp && (chip.peek(kHotplug1) & 0x2)) ||
      (output == Output::DfpExternal && (chip.peek(kExtTmds) & 0x2)) || dark_panel) {
    std::fill(img.pixels.begin(), img.pixels.end(), 0u);
    return on_panel(std::move(img));
  }
  // The display fetch of every running controller shares the memory: what does not fit is missing from
  // the end of each row.
  std::uint64_t demand = 0;
  for (unsigned k = 0; k < chip.controller_count(); ++k) demand += FetchRate(k == c ? t : chip.timing(k));
  const std::uint64_t bandwidth = chip.display_bandwidth();
  if (demand > bandwidth && t.width) {
    const std::uint32_t keep = std::uint32_t(std::uint64_t(t.width) * bandwidth / demand);
    for (std::uint32_t y = 0; y < t.height; ++y) {
      std::uint32_t* row = &img.pixels[std::size_t(y + t.border_top) * img.width + t.border_left];
      std::fill(row + keep, row + t.width, 0u);
    }
    img.cut_rows = t.height;
  }
  return on_panel(std::move(img));
}

}  // namespace sim::hw

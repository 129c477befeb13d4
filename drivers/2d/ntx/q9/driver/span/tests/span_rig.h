// A grid of board doubles behind one miniport handle that routes requests to the selected adapter, as
// the miniport does while an array is on. Each board double records the calls the spanning layer makes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gdi/engine.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "sp_span.h"

// The board double's device record.
struct BOARD_PDEV {
  ULONG ulAdapter;
  ULONG ulFormat;
  ULONG cjPixel;
  ULONG ulView;
  volatile ULONG* pulRegisters;
  LONG cxScreen, cyScreen;
  SPAN_PDEV* pspdev;
  SPAN_BOARD* pboard;
  ULONG iBoard;
};

namespace span_test {

// The drawing brackets open at this moment (their kinds), as the board build's bracket entries record them.
std::vector<ULONG>& OpenDrawings();

// Register writes of one board's register block, in order, each with the drawing brackets open then.
class RegisterLog : public sim::nt::MmioHandler {
 public:
  std::vector<std::pair<ULONG, ULONG>> writes;  // byte offset, value
  std::vector<std::vector<ULONG>> brackets;     // per write: the brackets open
  std::map<ULONG, ULONG> values;
  std::uint32_t mmio_read(std::uint64_t offset, unsigned) override { return values[static_cast<ULONG>(offset)]; }
  void mmio_write(std::uint64_t offset, unsigned, std::uint32_t v) override {
    writes.emplace_back(static_cast<ULONG>(offset), v);
    brackets.push_back(OpenDrawings());
    values[static_cast<ULONG>(offset)] = v;
  }
};

struct Adapter {
  std::vector<DAL_MODE> modes;
  ULONG widest = 0;  // the widest mode the board's memory holds (0: any)
  bool fail_count = false;
  bool fail_enable = false;
  bool fail_assert = false;
  bool fail_blit = false;  // the board's blits answer FALSE without drawing
  ULONG view = 0;
  RegisterLog regs;
  volatile ULONG* mapped = nullptr;
  // The board's command stream: each commit one chunk of dwords.
  ULONG packet_limit = 1024;
  ULONG blt_control = 0x000006F0;  // 32 bpp, no brush
  int text_tiling = 0;
  ULONG pitch_offset = 0x12000000;
  std::vector<ULONG> reserved;
  std::vector<std::vector<ULONG>> commits;
  std::vector<std::vector<ULONG>> commit_brackets;  // per commit: the drawing brackets open
  ULONG pointer_answer = SPS_ACCEPT_NOEXCLUDE;  // the board's DrvSetPointerShape answer
};

// What a board's engine lights for the line packets committed to it: (x, y) pixels within the packets'
// clip and the board, by the chip's integer line rule (the end point left out).
std::set<std::pair<LONG, LONG>> LitByPackets(const Adapter& a, LONG cx, LONG cy);
// What a board's engine paints for the fill, line and glyph packets committed to it: colour by pixel.
std::map<std::pair<LONG, LONG>, ULONG> PaintByPackets(const Adapter& a, LONG cx, LONG cy);
// The packets of every commit, split by their headers.
std::vector<std::vector<ULONG>> Packets(const Adapter& a);

// The state the doubles share with the test that runs them.
struct World {
  std::vector<Adapter> adapters;
  ULONG target = 0;
  MP_ARRAY_CONFIG stored{};
  std::vector<MP_ARRAY_CONFIG> set_configs;  // records sent with IOCTL_MP_SET_ARRAY_CONFIG
  std::vector<ULONG> redirect_flags;          // flag words sent with IOCTL_MP_SET_REDIRECT_FLAG
  std::vector<ULONG> codes;                   // every request, in order
  std::map<ULONG, int> refused_selects;       // adapter: how many of its next selections are refused
  std::vector<std::string> calls;             // board calls, "what@adapter"
  std::set<std::pair<ULONG, ULONG>> refused_modes;  // (adapter, width) the chip check refuses
  int live_boards = 0;
  struct Blit {
    LONG target;  // adapter of a board target, -1 for a bitmap
    RECTL rcl;
    LONG source;  // adapter of a board source, -1 for a bitmap or none
    POINTL src;
    POINTL brush;  // (-999, -999): none
  };
  std::vector<Blit> blits;
  std::vector<ULONG> drawings;  // the drawing brackets open, innermost last
  std::vector<std::vector<ULONG>> blit_brackets;  // per blit: the drawing brackets open
  ULONG rotation_level = 2;

  sim::gdi::IoctlResult Request(DWORD code, void* buf, ULONG in, ULONG out);
  void Call(const std::string& what, ULONG adapter) { calls.push_back(what + "@" + std::to_string(adapter)); }
};

World& W();

MP_ARRAY_CONFIG Config(ULONG w, ULONG h, LONG ox, LONG oy, std::vector<UCHAR> members, ULONG flags = MP_ARRAY_MULTI_SCREEN);
DAL_MODE Mode(ULONG w, ULONG h, ULONG bpp, ULONG hz);

// A booted kernel and engine with `n` adapters behind one handle, the array enabled on them.
class SpanRig {
 public:
  SpanRig();
  ~SpanRig();
  SpanRig(const SpanRig&) = delete;
  SpanRig& operator=(const SpanRig&) = delete;
  void Adapters(ULONG n);
  // The engine's DrvEnablePDEV with a desktop mode; null when refused.
  SPAN_PDEV* Enable(ULONG cx, ULONG cy, ULONG bpp = 32, ULONG hz = 60);
  bool EnableSurface();
  void Disable();

  sim::nt::Kernel kernel_{};
  sim::gdi::Engine engine_{};
  HANDLE hdriver_ = nullptr;
  HDEV hdev_ = nullptr;
  DEVMODEW dm_{};
  GDIINFO gdi_{};
  DEVINFO devinfo_{};
  SPAN_PDEV* span_ = nullptr;
  HSURF desktop_ = nullptr;
  SURFOBJ* desktop_so_ = nullptr;
};

class SpanTest : public ::testing::Test, public SpanRig {
 protected:
  void TearDown() override;
};

}  // namespace span_test

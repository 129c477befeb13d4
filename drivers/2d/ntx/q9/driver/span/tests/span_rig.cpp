/*
 * Simulates the miniport and the per-board driver so that the spanning driver can run on boards
 * that exist only in memory. The rig creates one World, which answers the driver's IOCTLs and is
 * shared by all the board doubles at the end. An IOCTL selects the target adapter, and the doubles
 * that enable, disable or draw on a board check that it is the selected one. Drawing goes through
 * reserve and commit into the adapter's commit list, which Packets splits and PaintByPackets
 * replays into pixels. Tests call Adapters, Enable and EnableSurface in that order, and Disable
 * undoes the last two.
 */
#include "span_rig.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "gdi/clip.h"
#include "gdi/region.h"

namespace span_test {

namespace {
// The board entries are free functions with fixed signatures, so they can reach the test's state
// only through a global. It is null outside a SpanRig's lifetime, and W() does not check.
World* g_world = nullptr;
constexpr ULONG kBoardHooks = 0x529;
constexpr ULONG kFormat32 = 6;  // BMF_32BPP
}  // namespace

World& W() { return *g_world; }
std::vector<ULONG>& OpenDrawings() { return g_world->drawings; }

// Map entries that members does not fill stay 0xFF, and members past the end of the map are
// dropped. Two members, 0 and 1, give 0, 1 and then 0xFF to the end.
MP_ARRAY_CONFIG Config(ULONG w, ULONG h, LONG ox, LONG oy, std::vector<UCHAR> members, ULONG flags) {
  MP_ARRAY_CONFIG c{};
  c.ulColumns = w;
  c.ulRows = h;
  c.lOverlapX = ox;
  c.lOverlapY = oy;
  c.ulFlags = flags;
  std::memset(c.aucArrayMap, 0xFF, sizeof c.aucArrayMap);
  std::memset(c.aucCloneMap, 0xFF, sizeof c.aucCloneMap);
  for (std::size_t i = 0; i < members.size() && i < sizeof c.aucArrayMap; ++i) c.aucArrayMap[i] = members[i];
  return c;
}

DAL_MODE Mode(ULONG w, ULONG h, ULONG bpp, ULONG hz) { return DAL_MODE{0, w, h, bpp, hz}; }

// One buffer serves as input and output, so a case that needs the input copies it out before
// answering. Every code is logged first, including those that are then refused.
sim::gdi::IoctlResult World::Request(DWORD code, void* buf, ULONG in, ULONG out) {
  codes.push_back(code);
  auto answer = [&](const void* p, ULONG n) -> sim::gdi::IoctlResult {
    // A short buffer is refused whole and left untouched.
    if (out < n) return {static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), 0};
    std::memcpy(buf, p, n);
    return {NO_ERROR, n};
  };
  switch (code) {
    case IOCTL_MP_SET_TARGET_ADAPTER: {
      ULONG a;
      if (in < 4) return {static_cast<DWORD>(ERROR_INVALID_PARAMETER), 0};
      std::memcpy(&a, buf, 4);
      // As the miniport: a number no started adapter holds is refused, and the target stays.
      if (a >= adapters.size() || (refused_selects[a] > 0 && refused_selects[a]--)) return {1, 0};
      // Reached only once the adapter's count of refusals has run down: a count of 2 turns away
      // two selects and lets the third through.
      target = a;
      return {NO_ERROR, 0};
    }
    case IOCTL_MP_GET_ARRAY_CONFIG:
      return answer(&stored, sizeof stored);
    case IOCTL_MP_SET_ARRAY_CONFIG:
      if (in < sizeof stored) return {static_cast<DWORD>(ERROR_INVALID_PARAMETER), 0};
      std::memcpy(&stored, buf, sizeof stored);
      set_configs.push_back(stored);
      return {NO_ERROR, 0};
    case IOCTL_MP_SET_REDIRECT_FLAG: {
      MP_ARRAY_CONFIG c;
      std::memcpy(&c, buf, sizeof c);
      redirect_flags.push_back(c.ulFlags);
      // Only the redirect bit is taken from the request; the other stored flags keep their values
      // whatever the caller sent.
      stored.ulFlags = (stored.ulFlags & ~MP_ARRAY_REDIRECT) | (c.ulFlags & MP_ARRAY_REDIRECT);
      return {NO_ERROR, 0};
    }
    case IOCTL_MP_GET_DEVICE_INFO: {
      MP_DEVICE_INFO info{};
      // Starts from the caller's structure, so fields not set below go back as they came.
      std::memcpy(&info, buf, sizeof info);
      info.ulStatus = 0;
      std::memcpy(info.acFamilyTag, "SPNT", 4);
      info.ulRotationSupportLevel = rotation_level;
      // The selected adapter's shared record: here only a tag naming the adapter (never read through).
      info.pSharedAdapter = reinterpret_cast<MP_SHARED_ADAPTER*>(&adapters[target]);
      return answer(&info, sizeof info);
    }
    case IOCTL_MP_QUERY_MODE_COUNT: {
      Adapter& a = adapters[target];
      if (a.fail_count) return {static_cast<DWORD>(ERROR_INVALID_FUNCTION), 0};
      ULONG n = static_cast<ULONG>(a.modes.size());
      return answer(&n, 4);
    }
    case IOCTL_MP_QUERY_MODE_LIST: {
      Adapter& a = adapters[target];
      // Cuts the list to the caller's buffer instead of refusing it: three modes asked for with
      // room for two return the first two.
      const ULONG bytes = static_cast<ULONG>(a.modes.size() * sizeof(DAL_MODE));
      return answer(a.modes.data(), bytes < out ? bytes : out);
    }
    case IOCTL_MP_QUERY_SHARED_VALUES: {
      // The selected adapter's number leads the answer, so values fetched from different boards
      // can be told apart.
      ULONG v[2] = {target, 1};
      return answer(v, 8);
    }
    default:
      return {static_cast<DWORD>(ERROR_INVALID_FUNCTION), 0};
  }
}

// Walks each commit from header to header, so a packet has to lie within one commit. A malformed
// packet is reported but the walk goes on, with the copy cut at the commit's end.
std::vector<std::vector<ULONG>> Packets(const Adapter& a) {
  std::vector<std::vector<ULONG>> out;
  for (const auto& c : a.commits) {
    for (std::size_t k = 0; k < c.size();) {
      // The count field holds the payload length less one, so a line packet of 8 ULONGs carries 6.
      // The step is at least 2, which means the loop always ends.
      const ULONG n = ((c[k] >> 16) & 0x3FFF) + 2;  // header and payload
      EXPECT_EQ(c[k] >> 30, 3u) << "not a type-3 packet";
      EXPECT_LE(k + n, c.size()) << "a packet runs past its commit";
      out.emplace_back(c.begin() + std::ptrdiff_t(k), c.begin() + std::ptrdiff_t(std::min<std::size_t>(k + n, c.size())));
      k += n;
    }
  }
  return out;
}

// Replays the packets in order, and a later pixel replaces an earlier one. Clip and colours carry
// over from packet to packet as in the chip's state, so runs and glyphs depend on the setup packet
// before them; the clip starts empty, and lines without a setup paint nothing. Opcodes not listed
// here are skipped.
std::map<std::pair<LONG, LONG>, ULONG> PaintByPackets(const Adapter& a, LONG cx, LONG cy) {
  std::map<std::pair<LONG, LONG>, ULONG> out;
  RECTL clip{0, 0, 0, 0};
  ULONG colour = 0, fg = 0;
  // Coordinates are signed 16-bit halves: 0xFFF6 reads as -10, which is how a line can start left
  // of its board.
  auto x_of = [](ULONG p) { return LONG(std::int16_t(p & 0xFFFF)); };
  auto y_of = [](ULONG p) { return LONG(std::int16_t(p >> 16)); };
  auto put = [&](LONG x, LONG y, ULONG c, bool clipped) {
    if (clipped && !(x >= clip.left && x < clip.right && y >= clip.top && y < clip.bottom)) return;
    if (x >= 0 && x < cx && y >= 0 && y < cy) out[{x, y}] = c;
  };
  // Steps along the longer axis from the start and stops short of the end point, so equal ends
  // light nothing. The clip only hides pixels and never moves the start, so the steps are the same
  // on every board the line crosses.
  auto line = [&](ULONG p0, ULONG p1) {
    const std::int64_t x0 = x_of(p0), y0 = y_of(p0), dx = x_of(p1) - x0, dy = y_of(p1) - y0;
    const std::int64_t n = std::max(std::llabs(dx), std::llabs(dy));
    const bool x_major = std::llabs(dx) >= std::llabs(dy);
    const std::int64_t d = x_major ? dy : dx, s = x_major ? (dx > 0 ? 1 : -1) : (dy > 0 ? 1 : -1);
    // Division truncates towards zero, which is already the ceiling for a negative quotient; one
    // is added only when there is a remainder and the signs agree. So 7 / 2 gives 4 and -7 / 2
    // gives -3.
    auto ceil_div = [](std::int64_t u, std::int64_t v) { return u / v + ((u % v != 0) && ((u < 0) == (v < 0))); };
    for (std::int64_t i = 0; i < n; ++i) {
      // This is i * d / n rounded to the nearest whole number, with exact halves going to the
      // smaller coordinate. For 4 across and 2 down, the exact offsets 0, 0.5, 1 and 1.5 become 0,
      // 0, 1 and 1.
      const std::int64_t m = ceil_div(2 * i * d - n, 2 * n);
      put(LONG(x_major ? x0 + i * s : x0 + m), LONG(x_major ? y0 + m : y0 + i * s), colour, true);
    }
  };
  for (const auto& p : Packets(a)) {
    const ULONG op = (p[0] >> 8) & 0xFF;
    if (op == 0x95) {
      clip = {x_of(p[3]), y_of(p[3]), x_of(p[4]), y_of(p[4])};
      colour = p[5];
      // The points form a polyline, each one ending a segment and starting the next. A packet that
      // stops after the colour only sets the state.
      for (std::size_t k = 6; k + 1 < p.size(); ++k) line(p[k], p[k + 1]);
    } else if (op == 0x15) {
      // Here the points go in separate pairs, hence the step of two, drawn with the clip and
      // colour of the last 0x95 packet.
      for (std::size_t k = 1; k + 1 < p.size(); k += 2) line(p[k], p[k + 1]);
    } else if (op == 0x9A) {
      // This packet has its halves the other way round, x and width high, y and height low. It
      // also ignores the clip, and only the board's edges limit it.
      const LONG x = y_of(p[4]), y = x_of(p[4]), w = y_of(p[5]), h = x_of(p[5]);
      for (LONG yy = y; yy < y + h; ++yy)
        for (LONG xx = x; xx < x + w; ++xx) put(xx, yy, p[3], false);
    } else if (op == 0x94) {
      clip = {x_of(p[3]), y_of(p[3]), x_of(p[4]), y_of(p[4])};
      fg = p[5];
    } else if (op == 0x19) {
      const LONG x = x_of(p[1]), y = y_of(p[1]), w = x_of(p[2]), h = y_of(p[2]);
      // Glyph rows are padded to whole bytes: a width of 9 takes 2 bytes a row.
      const std::size_t row_bytes = std::size_t(w + 7) / 8;
      EXPECT_GE((p.size() - 3) * 4, row_bytes * std::size_t(h)) << "glyph data short of its rows";
      // Bytes come out of each ULONG lowest first, after three ULONGs of header: byte 5 is bits 8
      // to 15 of p[4]. Within a byte the leftmost pixel is the top bit.
      auto byte = [&](std::size_t k) { return BYTE(p[3 + k / 4] >> (8 * (k % 4))); };
      for (LONG r = 0; r < h; ++r)
        for (LONG c = 0; c < w; ++c)
          if ((byte(std::size_t(r) * row_bytes + std::size_t(c) / 8) >> (7 - c % 8)) & 1) put(x + c, y + r, fg, true);
    }
  }
  return out;
}

// A pixel counts as lit whatever its colour, 0 included.
std::set<std::pair<LONG, LONG>> LitByPackets(const Adapter& a, LONG cx, LONG cy) {
  std::set<std::pair<LONG, LONG>> lit;
  for (const auto& [p, c] : PaintByPackets(a, cx, cy)) lit.insert(p);
  return lit;
}

SpanRig::SpanRig() {
  // The World must exist before the engine has a handler to call, since the handler looks it up
  // through W() on each request.
  g_world = new World();
  hdriver_ = engine_.add_ioctl_target(
      [](DWORD code, void* buf, ULONG in, ULONG out) { return W().Request(code, buf, in, out); });
  hdev_ = engine_.create_device(hdriver_, POINTL{0, 0});
}

SpanRig::~SpanRig() {
  // The driver has to go first, because its shutdown calls the doubles and they use the World
  // deleted below.
  Disable();
  for (Adapter& a : W().adapters) {
    if (a.mapped) kernel_.phys().unmap(const_cast<ULONG*>(a.mapped), 4096);
  }
  delete g_world;
  g_world = nullptr;
}

// Runs ahead of the rig's destructor, while the World and its count are still there. The second
// Disable that follows finds null handles and does nothing.
void SpanTest::TearDown() {
  Disable();
  EXPECT_EQ(W().live_boards, 0) << "a board PDEV outlived the array";
}

void SpanRig::Adapters(ULONG n) {
  // The vector reaches its full size before the loop, which hands out the address of each
  // adapter's registers; growing it later would move them.
  W().adapters.resize(n);
  for (Adapter& a : W().adapters) {
    const std::uint64_t base = kernel_.phys().allocate_device_window(4096);
    ASSERT_NE(base, 0u);
    ASSERT_TRUE(kernel_.phys().add_mmio(base, 4096, &a.regs, "board registers"));
    a.mapped = static_cast<volatile ULONG*>(kernel_.phys().map(base, 4096, sim::nt::Caching::NonCached));
  }
}

SPAN_PDEV* SpanRig::Enable(ULONG cx, ULONG cy, ULONG bpp, ULONG hz) {
  dm_ = {};
  dm_.dmSize = sizeof dm_;
  dm_.dmPelsWidth = cx;
  dm_.dmPelsHeight = cy;
  dm_.dmBitsPerPel = bpp;
  dm_.dmDisplayFrequency = hz;
  gdi_ = {};
  devinfo_ = {};
  span_ = reinterpret_cast<SPAN_PDEV*>(dhpdevSpanEnablePDEV(&dm_, nullptr, 0, nullptr, sizeof gdi_, &gdi_,
                                                            sizeof devinfo_, &devinfo_, hdev_, nullptr, hdriver_));
  // The second step runs only if the first gave a PDEV. After a refusal span_ stays null, which
  // the caller sees and Disable skips.
  if (span_) vSpanCompletePDEV(reinterpret_cast<DHPDEV>(span_), hdev_);
  return span_;
}

// Needs a PDEV from a successful Enable. If the lock fails, desktop_ stays set so that Disable
// still takes the surface down.
bool SpanRig::EnableSurface() {
  desktop_ = hsurfSpanEnableSurface(reinterpret_cast<DHPDEV>(span_));
  if (!desktop_) return false;
  desktop_so_ = EngLockSurface(desktop_);
  return desktop_so_ != nullptr;
}

// Undoes the setup in reverse: the lock, then the surface, then the PDEV that owns it. Each handle
// is cleared afterwards, so a repeated call or one after a partial setup is harmless.
void SpanRig::Disable() {
  if (desktop_so_) EngUnlockSurface(desktop_so_);
  desktop_so_ = nullptr;
  if (desktop_) vSpanDisableSurface(reinterpret_cast<DHPDEV>(span_));
  desktop_ = nullptr;
  if (span_) vSpanDisablePDEV(reinterpret_cast<DHPDEV>(span_));
  span_ = nullptr;
}

}  // namespace span_test

using span_test::W;

// ---- the board build's entries, as doubles ----
BOARD_PDEV* bEnableBoardPDEV(DEVMODEW* pdm, LPWSTR, ULONG, HSURF*, ULONG, GDIINFO* pgdi, ULONG, DEVINFO*, HDEV, LPWSTR,
                             HANDLE) {
  // No argument names the board, so it is whichever adapter is selected now. The number is kept in
  // the PDEV, and later calls are checked against it.
  const ULONG a = W().target;
  // Logged before the failure switch, so a test sees the refused attempt too.
  W().Call("enable", a);
  if (W().adapters[a].fail_enable) return nullptr;
  auto* b = new BOARD_PDEV{};
  b->ulAdapter = a;
  b->ulFormat = span_test::kFormat32;
  b->cjPixel = pdm->dmBitsPerPel / 8;
  b->ulView = W().adapters[a].view;
  b->pulRegisters = W().adapters[a].mapped;
  b->cxScreen = static_cast<LONG>(pdm->dmPelsWidth);
  b->cyScreen = static_cast<LONG>(pdm->dmPelsHeight);
  pgdi->ulHorzSize = 320;
  pgdi->ulVertSize = 240;
  pgdi->ulVRefresh = pdm->dmDisplayFrequency;
  ++W().live_boards;
  return b;
}
void vCompleteBoardPDEV(BOARD_PDEV* p, HDEV) { W().Call("complete", p->ulAdapter); }
void vDisableBoardPDEV(BOARD_PDEV* p) {
  EXPECT_EQ(W().target, p->ulAdapter) << "a board disabled while another was selected";
  W().Call("disable", p->ulAdapter);
  --W().live_boards;
  delete p;
}
HSURF bEnableBoardSurface(BOARD_PDEV* p) {
  EXPECT_EQ(W().target, p->ulAdapter) << "a board surface enabled while another was selected";
  W().Call("surface", p->ulAdapter);
  // Takes its size from the PDEV at this moment, so a change through vSetBoardScreenSize counts
  // only if it comes earlier. With no bits passed in, the engine allocates the memory.
  return reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{p->cxScreen, p->cyScreen}, 0, p->ulFormat, BMF_TOPDOWN, nullptr));
}
void vDisableBoardSurface(BOARD_PDEV* p) { W().Call("nosurface", p->ulAdapter); }
BOOL bAssertBoardMode(BOARD_PDEV* p, BOOL) {
  W().Call("assert", p->ulAdapter);
  return !W().adapters[p->ulAdapter].fail_assert;
}
void vMovePointerBoard(SURFOBJ* pso, LONG x, LONG y, RECTL*) {
  auto* p = reinterpret_cast<BOARD_PDEV*>(pso->dhpdev);
  // The coordinates go into the log as the board received them, which lets a test check the shift
  // from desktop to board.
  W().Call("move(" + std::to_string(x) + "," + std::to_string(y) + ")", p->ulAdapter);
}
ULONG ulSetBoardPointerShape(SURFOBJ* pso, SURFOBJ*, SURFOBJ*, XLATEOBJ*, LONG, LONG, LONG x, LONG y, RECTL*, FLONG) {
  auto* p = reinterpret_cast<BOARD_PDEV*>(pso->dhpdev);
  W().Call("shape(" + std::to_string(x) + "," + std::to_string(y) + ")", p->ulAdapter);
  return W().adapters[p->ulAdapter].pointer_answer;
}
ULONG ulDitherBoardColor(BOARD_PDEV* p, ULONG, ULONG, ULONG*) {
  W().Call("dither", p->ulAdapter);
  return DCR_SOLID;
}
BOOL bRealizeBoardBrush(BRUSHOBJ*, SURFOBJ* pso, SURFOBJ*, SURFOBJ*, XLATEOBJ*, ULONG) {
  W().Call("brush", reinterpret_cast<BOARD_PDEV*>(pso->dhpdev)->ulAdapter);
  return TRUE;
}
ULONG ulBoardGetModes(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm) { return ulSpanGetModes(hDriver, cjSize, pdm); }
BOOL bBoardCheckModeSupported(const MP_DEVICE_INFO* pInfo, const MP_SHARED_VALUES* pShared, const DAL_MODE* pMode, ULONG,
                              ULONG) {
  // The chip's check, by the memory of the adapter the device information answered for.
  for (const span_test::Adapter& a : W().adapters)
    if (pInfo && pInfo->pSharedAdapter == reinterpret_cast<const MP_SHARED_ADAPTER*>(&a) && a.widest &&
        pMode->ulWidth > a.widest)
      return FALSE;
  // Refusals are keyed by the adapter's value and the width together, so one board can turn down a
  // mode that the others accept.
  return !W().refused_modes.count({pShared->ulDriverValue, pMode->ulWidth});
}
void vDisableBoardDriver() {}
// Each reservation replaces the adapter's previous one, so the pointer is good only until the next
// call. The fill pattern makes a word the driver forgot to write stand out in the commit.
ULONG* pulBoardReserve(BOARD_PDEV* p, ULONG c) {
  auto& a = W().adapters[p->ulAdapter];
  EXPECT_LE(c, a.packet_limit) << "a reservation past the packet limit";
  EXPECT_EQ(W().target, p->ulAdapter) << "drawing on a board that is not selected";
  a.reserved.assign(c, 0xDEADBEEF);
  return a.reserved.data();
}
void vBoardCommit(BOARD_PDEV* p, ULONG* end) {
  auto& a = W().adapters[p->ulAdapter];
  // end points just past the last word written and must lie in the current reservation. Words
  // reserved but not used are left out.
  a.commits.emplace_back(a.reserved.data(), end);
  // Exactly one entry per commit, which keeps the two lists in step.
  a.commit_brackets.push_back(W().drawings);
}
BOARD_DRAWING bBoardBeginDrawing(ULONG bit) {
  W().drawings.push_back(bit);
  return BOARD_DRAWING{bit, FALSE, TRUE};
}
void vBoardEndDrawing(BOARD_DRAWING d) {
  EXPECT_FALSE(W().drawings.empty()) << "a drawing bracket ended twice";
  // Calling back() on an empty vector is undefined, so after reporting the stray end there is
  // nothing more to do.
  if (W().drawings.empty()) return;
  EXPECT_EQ(W().drawings.back(), d.ulBit) << "drawing brackets ended out of order";
  W().drawings.pop_back();
}
ULONG ulBoardPacketLimit(const BOARD_PDEV* p) { return W().adapters[p->ulAdapter].packet_limit; }
ULONG ulBoardBltControl(const BOARD_PDEV* p) { return W().adapters[p->ulAdapter].blt_control; }
ULONG ulBoardPitchOffset(const BOARD_PDEV* p) { return W().adapters[p->ulAdapter].pitch_offset; }
void vBoardTextTiling(BOARD_PDEV* p) { ++W().adapters[p->ulAdapter].text_tiling; }

// The board blit as the engine's blit on the board's surface (an engine bitmap here); a board told to
// refuse answers FALSE before it draws. A complex clip on a board target comes in desktop coordinates: the
// engine draws under its rectangles brought onto the board.
BOOL bBoardBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
                  POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
  auto* board = psoTrg->dhpdev ? reinterpret_cast<BOARD_PDEV*>(psoTrg->dhpdev) : nullptr;
  auto* source = psoSrc && psoSrc->dhpdev ? reinterpret_cast<BOARD_PDEV*>(psoSrc->dhpdev) : nullptr;
  if (board || source) {
    EXPECT_EQ(W().target, (board ? board : source)->ulAdapter) << "a blit on a board that is not selected";
  }
  // Recorded before a refusal can happen, so refused blits are listed too. A surface with no board
  // is -1, and a missing brush origin is -999,-999 to tell it from a real origin of 0,0.
  W().blits.push_back({board ? LONG(board->ulAdapter) : -1, *prclTrg, source ? LONG(source->ulAdapter) : -1,
                       pptlSrc ? *pptlSrc : POINTL{}, pptlBrush ? *pptlBrush : POINTL{-999, -999}});
  W().blit_brackets.push_back(W().drawings);
  if ((board && W().adapters[board->ulAdapter].fail_blit) || (source && W().adapters[source->ulAdapter].fail_blit))
    return FALSE;
  if (!board || !pco || pco->iDComplexity != DC_COMPLEX)
    return EngBitBlt(psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
  std::vector<RECTL> on_board;
  CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_ANY, 0);
  // Laid out as the engine fills it, a count followed by the rectangles, at most 50 to a batch.
  struct {
    ULONG c;
    RECTL arcl[50];
  } batch;
  BOOL more;
  do {
    // The batch for which this returns FALSE can still hold rectangles, so it is handled before
    // the loop tests the result.
    more = CLIPOBJ_bEnum(pco, sizeof batch, reinterpret_cast<ULONG*>(&batch));
    for (ULONG k = 0; k < batch.c && k < 50; ++k) {
      RECTL b;
      // Uses the links set by vSetBoardLinks, so those must be in place before a complex clip
      // arrives. Rectangles that miss this board are dropped.
      if (bSpanClipRectToBoard(board->pspdev, board->pboard, &batch.arcl[k], &b)) on_board.push_back(b);
    }
  } while (more);
  // Nothing of the clip falls on this board, so the blit is complete without drawing; FALSE would
  // read as a refusal.
  if (on_board.empty()) return TRUE;
  sim::gdi::Clip clip = sim::gdi::Clip::FromRegion(sim::gdi::Region::FromRects(on_board));
  return EngBitBlt(psoTrg, psoSrc, psoMask, clip.get(), pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
}
ULONG ulBoardBitmapFormat(const BOARD_PDEV* p) { return p->ulFormat; }
ULONG cjBoardPixel(const BOARD_PDEV* p) { return p->cjPixel; }
ULONG ulBoardView(const BOARD_PDEV* p) { return p->ulView; }
volatile ULONG* pulBoardRegisters(const BOARD_PDEV* p) { return p->pulRegisters; }
FLONG flBoardHooks(const BOARD_PDEV*) { return span_test::kBoardHooks; }
void vSetBoardScreenSize(BOARD_PDEV* p, LONG cx, LONG cy) {
  p->cxScreen = cx;
  p->cyScreen = cy;
}
void vSetBoardLinks(BOARD_PDEV* p, SPAN_PDEV* s, SPAN_BOARD* b) {
  p->pspdev = s;
  p->pboard = b;
}
void vSetBoardIndex(BOARD_PDEV* p, ULONG i) { p->iBoard = i; }

/*
 * Runs the demo's desktop through a display driver on simulated chips and reports what the frame
 * buffers and monitors then hold. The drawing functions look up which controller scans the primary
 * surface, wrap that place in a DesktopChip's hooks and hand these to DrawDesktop, whose report
 * they format as text. The turned variants first send the driver a rotation request from a made-up
 * process, set the turned mode, and end by setting the upright mode and drawing again. Frame
 * buffers are read after the chips are settled, because drawing is queued and takes effect as
 * virtual time passes. The remaining functions test gamma ramps, the pointer over an array of
 * boards, and recovery of a hung board.
 */
#include "desktop_chip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "desktop.h"
#include "directdraw_head.h"
#include "drv_escapes.h"
#include "drv_requests.h"
#include "gdi/drawobjects.h"
#include "gdi/engine.h"
#include "gdi/host.h"
#include "gdi/testing.h"
#include "hw/chip_engine_regs.h"
#include "hw/engine/cp.h"
#include "hw/scanout.h"
#include "machine/machine.h"
#include "nt/clock.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "span_state.h"
#include "win/ke.h"

namespace tessivo {

namespace {

// What a display driver answered a program's private request: the result and the output's dwords.
struct DriverAnswer {
  // The escape's own return value. The callers here take 0 as success for the chip, rotation and
  // set-rotation requests and decode a record only then.
  ULONG result = 0;
  // Sized by the caller and filled with zeros before the call, so dwords the driver leaves alone
  // read as 0.
  std::vector<ULONG> out;
};
// Sends one private request as process `pid`: header and payload go in as one block of dwords, and
// the answer comes back in `cj_out` bytes rounded down to whole dwords. A `cj_out` of 0 gives an
// empty `out`, so a caller that indexes it must have asked for at least 4 bytes.
DriverAnswer AskDriver(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG code,
                       const std::vector<ULONG>& payload, ULONG cj_out) {
  const PRIVATE_ESCAPE_HEADER header{PRIVATE_ESCAPE_HEADER_SIZE, code, 0, 0};
  // The header's room is counted from PRIVATE_ESCAPE_HEADER_SIZE while the copy takes sizeof
  // header, so the structure must not be larger than that constant. The payload is appended right
  // behind this room.
  std::vector<ULONG> in(PRIVATE_ESCAPE_HEADER_SIZE / 4);
  std::memcpy(in.data(), &header, sizeof header);
  in.insert(in.end(), payload.begin(), payload.end());
  DriverAnswer a;
  a.out.assign(cj_out / 4, 0);
  // The scope must be open before the escape and last until it returns, since the request is made
  // in the name of `pid`.
  sim::nt::ProcessScope scope(pid);
  a.result = display.escape(ESC_PRIVATE_REQUEST,
                            std::span<const BYTE>(reinterpret_cast<const BYTE*>(in.data()), in.size() * 4),
                            std::span<BYTE>(reinterpret_cast<BYTE*>(a.out.data()), a.out.size() * 4));
  return a;
}

// A request's record as the payload's dwords, and the answer's record from its output.
template <typename Record>
std::vector<ULONG> Payload(const Record& r) {
  // A record with a tail of odd bytes would get a vector too short for the copy below: 10 bytes
  // would give 2 dwords, 8 bytes of room.
  static_assert(sizeof r % 4 == 0);
  std::vector<ULONG> v(sizeof r / 4);
  std::memcpy(v.data(), &r, sizeof r);
  return v;
}
// Takes the smaller of the record and the output, so a short answer leaves the record's remaining
// fields zero and a long one is cut off.
template <typename Record>
Record Answered(const DriverAnswer& a) {
  Record r{};
  std::memcpy(&r, a.out.data(), std::min(sizeof r, a.out.size() * sizeof(ULONG)));
  return r;
}

// The longest text is "0xFFFFFFFF", 10 characters and the terminator, which fits the 16 bytes.
std::string Hex(ULONG v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", static_cast<unsigned>(v));
  return b;
}

// The head's answers to a program: the driver's version, its chip's identity and its rotation.
std::string FormatHeadAnswers(sim::gdi::DisplayDevice& display, std::uint32_t pid) {
  // Each request is sent on its own and its result printed whatever it is. Only the chip and
  // rotation records depend on a result of 0; the version dword is printed in any case, as one
  // dword was asked for and so out[0] exists.
  std::string out = "  what the driver tells a program of this head:\n";
  const DriverAnswer version = AskDriver(display, pid, DRVREQ_GET_VERSION, {}, sizeof(ULONG));
  out += "    version request: result " + std::to_string(version.result) + ", " + Hex(version.out[0]) + "\n";
  const DriverAnswer chip = AskDriver(display, pid, DRVREQ_GET_CHIP_INFO, {}, DRVREQ_IDENTITY_SIZE);
  out += "    chip information: result " + std::to_string(chip.result);
  if (chip.result == 0) {
    const auto info = Answered<DRVREQ_CHIP_INFO>(chip);
    // The one dword holds both identities, the vendor in the upper half: 0x12345678 prints as
    // device 0x5678 of vendor 0x1234.
    out += ", device " + Hex(info.ulDeviceVendor & 0xFFFF) + " of vendor " + Hex(info.ulDeviceVendor >> 16) +
           ", family " + Hex(info.ulChipFamily) + ", memory type " + std::to_string(info.ulMemoryType) +
           ", engine generation " + std::to_string(info.ulGeneration);
  }
  out += "\n";
  const DriverAnswer rot = AskDriver(display, pid, DRVREQ_GET_ROTATION, {}, DRVREQ_ROTATION_STATE_SIZE);
  out += "    rotation: result " + std::to_string(rot.result);
  if (rot.result == 0) {
    const auto state = Answered<DRVREQ_ROTATION_STATE>(rot);
    out += ", " + std::to_string(state.ulWidth) + " x " + std::to_string(state.ulHeight) + " at " +
           std::to_string(state.ulBitsPerPixel) + " bits, the miniport's rotation " + std::to_string(state.ulRotation);
  }
  out += "\n";
  return out;
}

// Nothing is left to wait for in three cases: the command processor was never put to work, it
// hangs, or its read pointer has caught up with the write pointer and no indirect buffer is open.
// A hang counts as drained so that waits end; who needs to know of one reads state().hung, as
// HangAndRecoverBoard does.
bool Drained(sim::hw::Chip& chip) {
  const sim::hw::CpState s = chip.cp().state();
  return !s.commanded || s.hung || (s.read == s.write && !s.indirect);
}

// Runs the chip until its command processor has drawn everything queued (bounded in virtual time).
bool Settle(sim::machine::Machine& m, sim::hw::Chip& chip) {
  // Simulated chips work only while the virtual clock moves, so each round advances it by 1000 and
  // looks again. After 100000 rounds the loop gives up; the check behind it catches a chip that
  // drained in the very last step.
  for (int i = 0; i < 100000; ++i) {
    if (Drained(chip)) return true;
    m.kernel().clock().advance(1000);
  }
  return Drained(chip);
}

// The controllers scanning from `offset`: "controller 0 at 60.0 Hz" and the like.
std::string Scanners(sim::hw::Chip& chip, std::uint64_t offset) {
  // Several controllers may scan the same place and are then joined with commas. The rate comes
  // from the frame time in nanoseconds: 16,666,667 ns gives 60.0 Hz. The text has no line end, so
  // callers add it.
  std::string out;
  for (unsigned c = 0; c < chip.controller_count(); ++c) {
    const sim::hw::ControllerTiming t = chip.timing(c);
    if (!t.enabled || !t.running() || t.base != offset) continue;
    char line[96];
    std::snprintf(line, sizeof line, "%scontroller %u (%ux%u, pitch %u, %.2f MHz, %.1f Hz)", out.empty() ? "" : ", ", c,
                  t.width, t.height, t.pitch, t.pixel_clock_hz / 1e6, 1e9 / double(t.frame_ns));
    out += line;
  }
  return out.empty() ? "no controller scans it" : out;
}

// The 3D module's surface shown on the desktop at `at`; the report's line. A landscape desktop has it where
// the first desktop does; a portrait (turned) one below its windows, clear of them and of the pointer.
constexpr POINTL kModuleBoxAt{380, 600}, kModuleBoxAtPortrait{380, 760};
// With these sizes the box ends at (580, 712) in its landscape place and at (580, 872) in its
// portrait one. RedrawDesktop tests these ends against the screen, so a change here moves its
// limits too.
constexpr LONG kModuleBoxWidth = 200, kModuleBoxHeight = 112;
// Settling comes after the surface is shown so that a later look at the frame buffer finds it
// drawn. A chip that does not finish adds a line to the report and is otherwise no error.
std::string ShowModuleBox(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display, POINTL at) {
  std::string out = ShowModuleSurface(display, at, kModuleBoxWidth, kModuleBoxHeight);
  if (!Settle(m, m.pc().chip(index))) out += "  (the chip did not finish)\n";
  return out;
}

}  // namespace

// Builds the hooks for one board. The hard part is read_primary: it is set only when exactly one
// place in the frame buffer can be the primary, and otherwise left empty so that the engine reads
// the surface itself. `rotation` counts how the controller's picture is turned against the
// primary, 0 for upright, and decides both the size looked for and the way pixels are fetched.
DesktopReport DrawDesktopOnChip(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                                std::u16string_view label, const std::filesystem::path& shots_dir, std::string* out,
                                std::optional<std::uint64_t> scan_offset, unsigned rotation, bool pictures) {
  sim::hw::Chip& chip = m.pc().chip(index);
  tessivo::DesktopChip hooks;
  hooks.pictures = pictures;
  // A turned screen (by its controller, or through a shadow the driver turns) gets its 16-level text
  // blended by the processor: the ramp's rule.
  const bool turned = rotation || display.mode().dmDisplayOrientation != DMDO_DEFAULT;
  hooks.gray_text = turned ? sim::gdi::GrayTextRule::Ramp : BoardGrayTextRule(m, index);
  // The hooks hold references to the machine and the chip, and so are good only while those live;
  // here they end with the function.
  hooks.settle = [&m, &chip] { return Settle(m, chip); };
  hooks.ring_dwords = [&chip] { return chip.cp().counters().dwords; };
  // The surface is locked just long enough to learn its size. Without a primary the size stays 0 x
  // 0.
  SURFOBJ* screen = display.primary() ? EngLockSurface(display.primary()) : nullptr;
  const SIZEL size = screen ? screen->sizlBitmap : SIZEL{};
  if (screen) EngUnlockSurface(screen);
  std::string head = "  board:      " + chip.name();
  // The primary is where the controllers showing a picture of its size scan from: where the driver asked
  // them to, when known; otherwise one place only (the engine reads the surface when two places qualify).
  std::optional<sim::hw::ControllerTiming> shown;
  // Two controllers with the same base and pitch show one place and do no harm; only a match that
  // differs in either makes the choice unsure.
  bool ambiguous = false;
  for (unsigned c = 0; c < chip.controller_count(); ++c) {
    const sim::hw::ControllerTiming t = chip.timing(c);
    // After a quarter turn the controller's width is the primary's height: a 1024 x 768 primary is
    // looked for as a picture of 768 x 1024.
    const bool quarter = rotation == 1 || rotation == 3;
    if (!t.enabled || !t.running() || LONG(t.width) != (quarter ? size.cy : size.cx) ||
        LONG(t.height) != (quarter ? size.cx : size.cy))
      continue;
    // A given offset rules out pictures of the right size that lie elsewhere.
    // DrawDesktopShadowTurned uses this to rule out every controller, by passing an offset with
    // all bits set.
    if (scan_offset && t.base != *scan_offset) continue;
    if (shown && (shown->base != t.base || shown->pitch != t.pitch)) ambiguous = true;
    if (!shown) shown = t;
  }
  if (shown && !ambiguous) {
    char at[64];
    std::snprintf(at, sizeof at, ", primary at 0x%X: ", shown->base);
    head += at + Scanners(chip, shown->base) + "\n";
    // The reader keeps copies of the base and pitch found before the drawing, so it does not
    // follow a controller that is programmed anew later. A mode change needs a new call of this
    // function.
    const std::uint64_t base = shown->base, pitch = shown->pitch;
    hooks.read_primary = [&chip, base, pitch, rotation, size](SURFOBJ*, const RECTL& rect, SURFOBJ* into) {
      const std::uint64_t n = BytesPerPixel(into->iBitmapFormat);
      // BytesPerPixel gives 0 for formats other than 16, 24 and 32 bits, for which no address can
      // be worked out.
      if (!into->pvScan0 || !n) return false;
      const std::span<std::uint8_t> fb = chip.frame_buffer();
      // Neighbours on a turned row are not neighbours in the frame buffer, so pixels are fetched
      // one at a time here; the upright case below copies whole rows.
      if (rotation >= 1 && rotation <= 3) {
        for (LONG y = rect.top; y < rect.bottom; ++y)
          for (LONG x = rect.left; x < rect.right; ++x) {
            // Maps a desktop pixel to its place in the scanned picture. On a 1024 x 768 primary,
            // pixel (10, 20) is found at (747, 10) for rotation 1, at (1013, 747) for rotation 2
            // and at (20, 1013) for rotation 3. DrawDesktopShadowTurned uses the same formulas,
            // and the two must stay alike.
            const LONG sx = rotation == 1 ? size.cy - 1 - y : rotation == 2 ? size.cx - 1 - x : y;
            const LONG sy = rotation == 1 ? x : rotation == 2 ? size.cy - 1 - y : size.cx - 1 - x;
            const std::uint64_t at = base + std::uint64_t(sy) * pitch + std::uint64_t(sx) * n;
            // Giving up part way leaves the pixels copied so far in `into`, so its contents count
            // only when the result is true.
            if (at + n > fb.size()) return false;
            // `into` is addressed by desktop coordinates, not from the rectangle's corner, so it
            // must reach as far as `rect` does. The row is multiplied as a signed, pointer-sized
            // value because lDelta may be negative for a bottom-up bitmap.
            std::memcpy(static_cast<std::uint8_t*>(into->pvScan0) + std::ptrdiff_t{y} * into->lDelta + x * LONG(n),
                        fb.data() + at, n);
          }
        return true;
      }
      for (LONG y = rect.top; y < rect.bottom; ++y) {
        const std::uint64_t at = base + std::uint64_t(y) * pitch + std::uint64_t(rect.left) * n;
        // For columns 100 to 300 at 4 bytes per pixel, 800 bytes are copied, starting 400 bytes
        // into the row.
        const std::size_t bytes = std::size_t(rect.right - rect.left) * n;
        if (at + bytes > fb.size()) return false;
        std::memcpy(static_cast<std::uint8_t*>(into->pvScan0) + std::ptrdiff_t{y} * into->lDelta + rect.left * LONG(n),
                    fb.data() + at, bytes);
      }
      return true;
    };
  } else {
    // Reaching this branch with `shown` set means the match was ambiguous, which selects the first
    // text.
    head += shown ? ", two places show a picture of the primary's size (the engine reads the primary)\n"
                  : ", no controller shows a picture of the primary's size (the engine reads the primary)\n";
  }
  // Handed over before the drawing starts; a caller that words the board line itself passes null.
  if (out) *out = head;
  return tessivo::DrawDesktop(display, hooks, label, shots_dir / ("mismatches-" + chip.name()));
}

// Returns false when commands are still queued after the bounded wait.
bool SettleChip(sim::machine::Machine& m, std::size_t index) { return Settle(m, m.pc().chip(index)); }

// Looks at the board's capabilities alone. DrawDesktopOnChip overrules the answer for a turned
// screen, where the ramp applies on both generations.
sim::gdi::GrayTextRule BoardGrayTextRule(sim::machine::Machine& m, std::size_t index) {
  // Capability word 4: bit 24 the second engine generation (its alpha tables). The 3D module and the
  // processor both blend by the ramp.
  constexpr std::uint32_t kGen2 = 0x1000000;
  return m.pc().chip(index).preset().caps[4] & kGen2 ? sim::gdi::GrayTextRule::AlphaTables
                                                      : sim::gdi::GrayTextRule::Ramp;
}

namespace {

// Where a board's primary is: the controller showing a picture of the board's size.
struct BoardScan {
  // Points into the machine, which owns the chip; FindBoards sets it for each entry, whether a
  // controller was found or not.
  sim::hw::Chip* chip = nullptr;
  std::uint64_t base = 0, pitch = 0;
  // While this is false, base and pitch are still 0 and say nothing about where the picture is, so
  // readers are set up only when it holds for the whole array.
  bool found = false;
  long x = 0, y = 0;  // the board's place on the desktop
};

// The boards of an array in grid order, each with its place and the controller that shows it.
std::vector<BoardScan> FindBoards(sim::machine::Machine& m, const std::vector<std::size_t>& members, unsigned columns,
                                  unsigned rows, long x_overlap, long y_overlap, long cx_board, long cy_board) {
  // Places each member by its index, left to right and then down, and takes the first running
  // controller of the board's size. Boards without one stay in the list, so that an index means
  // the same here and in `members`.
  std::vector<BoardScan> boards;
  // With columns or rows at 0 the product is 0 and the loop does not start, which also keeps the
  // division by `columns` below from being reached.
  for (std::size_t i = 0; i < members.size() && i < std::size_t(columns) * rows; ++i) {
    BoardScan b;
    b.chip = &m.pc().chip(members[i]);
    // With boards 1024 wide, an overlap of 64 and two columns, member 3 is in column 1 and row 1
    // and starts at x = 960. A negative overlap pushes the boards apart and leaves a gap.
    b.x = long(i % columns) * (cx_board - x_overlap);
    b.y = long(i / columns) * (cy_board - y_overlap);
    for (unsigned c = 0; c < b.chip->controller_count() && !b.found; ++c) {
      const sim::hw::ControllerTiming t = b.chip->timing(c);
      if (!t.enabled || !t.running() || long(t.width) != cx_board || long(t.height) != cy_board) continue;
      b.found = true, b.base = t.base, b.pitch = t.pitch;
    }
    boards.push_back(b);
  }
  return boards;
}

// `rect` of the desktop into the same place of `into`, each pixel from the first board showing it (a gap
// between boards is left as it is).
bool ReadBoards(const std::vector<BoardScan>& boards, long cx_board, long cy_board, const RECTL& rect, SURFOBJ* into) {
  const std::uint64_t n = BytesPerPixel(into->iBitmapFormat);
  if (!into->pvScan0 || !n) return false;
  for (LONG y = rect.top; y < rect.bottom; ++y) {
    // Each row is copied in runs, one per board it crosses. With boards at 0 and 960, both 1024
    // wide, a row from 0 to 1984 takes 0 to 1024 from the first board, then 1024 to 1984 from the
    // second, starting at that board's column 64.
    LONG x = rect.left;
    while (x < rect.right) {
      const BoardScan* shown = nullptr;
      // In an overlap the board earlier in grid order wins. What the later board holds there is
      // not seen by this reader; DrawDesktopOnArray compares the shared pixels separately.
      for (const BoardScan& b : boards)
        if (x >= b.x && x < b.x + cx_board && y >= b.y && y < b.y + cy_board) {
          shown = &b;
          break;
        }
      if (!shown) {
        ++x;
        continue;
      }
      // The run stops at the board's right edge or the rectangle's, whichever comes first. Since x
      // lies inside the board, the end is always beyond x and the loop makes progress.
      const LONG end = std::min<LONG>(rect.right, LONG(shown->x + cx_board));
      const std::span<std::uint8_t> fb = shown->chip->frame_buffer();
      const std::uint64_t at = shown->base + std::uint64_t(y - shown->y) * shown->pitch + std::uint64_t(x - shown->x) * n;
      const std::size_t bytes = std::size_t(end - x) * n;
      if (at + bytes > fb.size()) return false;
      std::memcpy(static_cast<std::uint8_t*>(into->pvScan0) + std::ptrdiff_t{y} * into->lDelta + x * LONG(n),
                  fb.data() + at, bytes);
      x = end;
    }
  }
  return true;
}

}  // namespace

// Gives a reader that can be called again and again, or an empty function when there are no boards
// or one of them shows no picture of its size; callers must test for that before calling. The
// places are looked up once, so a mode change calls for a new reader.
std::function<bool(const RECTL& rect, SURFOBJ* into)> ArrayDesktopReader(sim::machine::Machine& m,
                                                                         const std::vector<std::size_t>& members,
                                                                         unsigned columns, unsigned rows,
                                                                         long x_overlap, long y_overlap,
                                                                         long cx_board, long cy_board) {
  const std::vector<BoardScan> boards = FindBoards(m, members, columns, rows, x_overlap, y_overlap, cx_board, cy_board);
  if (boards.empty() || !std::all_of(boards.begin(), boards.end(), [](const BoardScan& b) { return b.found; }))
    return {};
  // The board list is copied into the reader because the local one ends here, while the machine is
  // held by reference and must outlive it.
  return [&m, boards, cx_board, cy_board](const RECTL& rect, SURFOBJ* into) {
    bool settled = true;
    // Settle stands left of && on purpose: the other way round, the first board that failed would
    // keep the ones after it from being run at all.
    for (const BoardScan& b : boards) settled = Settle(m, *b.chip) && settled;
    return settled && ReadBoards(boards, cx_board, cy_board, rect, into);
  };
}

// Does for an array what DrawDesktopOnChip does for one board, with hooks that treat the boards as
// one. It takes counters before and after the drawing to share the work out by board, and last
// compares the pixels that two boards both show. `picture`, when given, receives the renderer's
// picture.
std::string DrawDesktopOnArray(sim::machine::Machine& m, const std::vector<std::size_t>& members, unsigned columns,
                               unsigned rows, long x_overlap, long y_overlap, sim::gdi::DisplayDevice& display,
                               std::u16string_view label, const std::filesystem::path& shots_dir,
                               DesktopPicture* picture) {
  SURFOBJ* screen = display.primary() ? EngLockSurface(display.primary()) : nullptr;
  const SIZEL size = screen ? screen->sizlBitmap : SIZEL{};
  if (screen) EngUnlockSurface(screen);
  // The desktop is the boards' widths less the overlaps between them, solved here for one board: a
  // desktop 1984 wide with two columns and an overlap of 64 gives (1984 + 64) / 2 = 1024. An empty
  // grid gives 0 rather than a division by zero.
  const long cx_board = columns ? (long(size.cx) + long(columns - 1) * x_overlap) / long(columns) : 0;
  const long cy_board = rows ? (long(size.cy) + long(rows - 1) * y_overlap) / long(rows) : 0;
  // The hooks below refer to this vector, so it must stay unchanged until DrawDesktop has
  // returned.
  const std::vector<BoardScan> boards =
      FindBoards(m, members, columns, rows, x_overlap, y_overlap, cx_board, cy_board);
  std::vector<RECTL> hooks_boards;
  std::string head = "  array:      " + std::to_string(columns) + " x " + std::to_string(rows) + " boards of " +
                     std::to_string(cx_board) + "x" + std::to_string(cy_board) + ", overlap x " +
                     std::to_string(x_overlap) + ", y " + std::to_string(y_overlap) + ", desktop " +
                     std::to_string(size.cx) + "x" + std::to_string(size.cy) + "\n";
  for (const BoardScan& b : boards) {
    char line[160];
    // The line is left open when a controller was found, and the scanners' text then completes it;
    // the other case brings its own line end.
    std::snprintf(line, sizeof line, "  board:      %s at (%ld, %ld): %s", b.chip->name().c_str(), b.x, b.y,
                  b.found ? "" : "no controller shows a picture of the board's size\n");
    head += line;
    if (b.found) head += Scanners(*b.chip, b.base) + "\n";
  }
  for (const BoardScan& b : boards)
    hooks_boards.push_back(RECTL{LONG(b.x), LONG(b.y), LONG(b.x + cx_board), LONG(b.y + cy_board)});
  // What the spanning driver says of itself: its layout escape and its mode list.
  {
    // An answer of 1 means the layout was filled in; with any other the structure is not read and
    // the answer itself is printed. The overlaps are cast to LONG for printing so that a gap
    // between boards appears as a negative number.
    SPAN_LAYOUT layout{};
    const ULONG ok =
        display.escape(ESC_SPAN_LAYOUT, {}, std::span<BYTE>(reinterpret_cast<BYTE*>(&layout), sizeof layout));
    char line[200];
    if (ok == 1)
      std::snprintf(line, sizeof line,
                    "  layout:     desktop %lux%lu, boards %lux%lu, overlap x %ld, y %ld, %lu bytes per pixel, "
                    "%lu x %lu, %lu Hz\n",
                    (unsigned long)layout.cxDesktop, (unsigned long)layout.cyDesktop, (unsigned long)layout.cxTile,
                    (unsigned long)layout.cyTile, (long)LONG(layout.cxOverlap), (long)LONG(layout.cyOverlap),
                    (unsigned long)layout.cjPixel, (unsigned long)layout.cColumns, (unsigned long)layout.cRows,
                    (unsigned long)layout.ulRefresh);
    else
      std::snprintf(line, sizeof line, "  layout:     the layout escape answered %lu\n", (unsigned long)ok);
    head += line;
    const std::optional<std::vector<DEVMODEW>> modes = display.modes();
    head += "  modes:      ";
    if (!modes || modes->empty()) {
      head += "none listed\n";
    } else {
      head += std::to_string(modes->size()) + " desktop modes every board lists:";
      std::size_t shown = 0;
      // Lists at most six modes, those of 32 bits per pixel, while the number printed before them
      // counts the modes of all depths. `shown` also picks the separator: a space before the
      // first, commas after it.
      for (std::size_t i = 0; i < modes->size() && shown < 6; ++i) {
        const DEVMODEW& dm = (*modes)[i];
        if (dm.dmBitsPerPel != 32) continue;
        head += (shown++ ? ", " : " ") + std::to_string(dm.dmPelsWidth) + "x" + std::to_string(dm.dmPelsHeight) + "@" +
                std::to_string(dm.dmDisplayFrequency);
      }
      head += shown ? " (32 bpp)" : "";
      head += "\n";
    }
  }
  // The chips' counters run on from earlier work, so the report needs their values from before the
  // drawing. The driver's staging counters are read here for the same reason.
  std::vector<std::uint64_t> dwords_before;
  for (const BoardScan& b : boards) dwords_before.push_back(b.chip->cp().counters().dwords);
  const SpanState span_before = ReadSpanState(display);
  const bool all_found = !boards.empty() && std::all_of(boards.begin(), boards.end(), [](const BoardScan& b) { return b.found; });
  tessivo::DesktopChip hooks;
  hooks.boards = std::move(hooks_boards);
  hooks.settle = [&m, &boards] {
    bool ok = true;
    for (const BoardScan& b : boards) ok = Settle(m, *b.chip) && ok;
    return ok;
  };
  // The sum over the boards grows when a call reaches any board's ring, which lets DrawDesktop
  // judge the array as if it were one chip.
  hooks.ring_dwords = [&boards] {
    std::uint64_t n = 0;
    for (const BoardScan& b : boards) n += b.chip->cp().counters().dwords;
    return n;
  };
  if (all_found) {
    // Unlike ArrayDesktopReader this does not settle the boards first, because read_primary is
    // called with the chips already settled.
    hooks.read_primary = [&boards, cx_board, cy_board](SURFOBJ*, const RECTL& rect, SURFOBJ* into) {
      return ReadBoards(boards, cx_board, cy_board, rect, into);
    };
  } else {
    head += "  (the engine reads the desktop: not every board shows a picture of the board's size)\n";
  }
  DesktopReport r = tessivo::DrawDesktop(display, hooks, label, shots_dir / "mismatches-array");
  // The pixels are moved rather than copied, so after this line r.picture must not be relied on.
  if (picture) *picture = std::move(r.picture);
  std::string out = head + FormatDesktopReport(r);
  out += "  per board:  ring dwords of the desktop:";
  for (std::size_t i = 0; i < boards.size(); ++i)
    out += (i ? ", " : " ") + boards[i].chip->name() + " " +
           std::to_string(boards[i].chip->cp().counters().dwords - dwords_before[i]);
  out += "\n";
  // Screen copies between boards go through the spanning driver's staging bitmap, a strip per board pair.
  const SpanState span_after = ReadSpanState(display);
  // Copies are counted as differences by index, which makes sense only while the driver is
  // spanning and lists as many boards as before.
  if (span_after.spanning && span_after.boards.size() == span_before.boards.size()) {
    out += "  per board:  staging copies of the desktop:";
    // The driver may list more boards than were found in `members`; those are named by their cell
    // number.
    for (std::size_t i = 0; i < span_after.boards.size(); ++i)
      out += (i ? ", " : " ") + (i < boards.size() ? boards[i].chip->name() : "cell " + std::to_string(i)) + " " +
             std::to_string(span_after.boards[i].staging_copies - span_before.boards[i].staging_copies);
    out += "\n";
  }
  // The pixels two boards show must agree.
  if (all_found) {
    std::uint64_t compared = 0, differing = 0;
    const std::uint64_t n = 4;
    // Each pair of boards is taken once. A pixel that four boards share at a corner is therefore
    // compared six times and counted six times in the totals.
    for (std::size_t i = 0; i < boards.size(); ++i)
      for (std::size_t j = i + 1; j < boards.size(); ++j) {
        const BoardScan& a = boards[i];
        const BoardScan& b = boards[j];
        // The common part runs from the later start to the earlier end: boards at 0 and 960, 1024
        // wide, share columns 960 to 1024. Boards that do not meet get an end at or before the
        // start, and the loops do nothing.
        const long left = std::max(a.x, b.x), right = std::min(a.x, b.x) + cx_board;
        const long top = std::max(a.y, b.y), bottom = std::min(a.y, b.y) + cy_board;
        for (long y = top; y < bottom; ++y)
          for (long x = left; x < right; ++x) {
            std::uint32_t pa = 0, pb = 0;
            const std::span<std::uint8_t> fa = a.chip->frame_buffer(), fb = b.chip->frame_buffer();
            const std::uint64_t ia = a.base + std::uint64_t(y - a.y) * a.pitch + std::uint64_t(x - a.x) * n;
            const std::uint64_t ib = b.base + std::uint64_t(y - b.y) * b.pitch + std::uint64_t(x - b.x) * n;
            // A pixel outside either frame buffer is left out of both counts.
            if (ia + n > fa.size() || ib + n > fb.size()) continue;
            std::memcpy(&pa, fa.data() + ia, n);
            std::memcpy(&pb, fb.data() + ib, n);
            ++compared;
            differing += pa != pb;
          }
      }
    char line[160];
    if (compared)
      std::snprintf(line, sizeof line, "  overlaps:   %llu pixels shown by two boards, %llu of them differ%s\n",
                    static_cast<unsigned long long>(compared), static_cast<unsigned long long>(differing),
                    differing ? " between the boards" : "");
    else
      std::snprintf(line, sizeof line, "  overlaps:   no pixel is shown by two boards\n");
    out += line;
  }
  return out;
}

// Compares what a monitor displays with the renderer's picture, the monitor's top left corner
// lying at (x, y) of the desktop. When no comparison is possible, `compared` stays false and `why`
// tells the reason, which FormatMonitorMatch prints instead of counts.
MonitorMatch MonitorAgainstPicture(sim::machine::Machine& m, std::size_t index, sim::hw::Output output, long x, long y,
                                   const DesktopPicture& picture) {
  MonitorMatch out;
  if (picture.pixels.empty()) {
    out.why = "no picture of the renderer's (the desktop is not at 32 bits per pixel)";
    return out;
  }
  const sim::hw::Image shown = m.monitor_picture(index, output);
  if (!shown.signal) {
    out.why = shown.reason.empty() ? "the monitor shows no picture" : "the monitor shows no picture: " + shown.reason;
    return out;
  }
  // The signs are tested first, since a negative place would become a huge number in the casts
  // that follow. Adding in 64 bits keeps the sums from wrapping.
  if (x < 0 || y < 0 || std::uint64_t(x) + shown.width > picture.width ||
      std::uint64_t(y) + shown.height > picture.height) {
    out.why = "the monitor's " + std::to_string(shown.width) + "x" + std::to_string(shown.height) +
              " picture from (" + std::to_string(x) + ", " + std::to_string(y) + ") is not within the desktop's " +
              std::to_string(picture.width) + "x" + std::to_string(picture.height);
    return out;
  }
  out.compared = true;
  for (std::uint32_t sy = 0; sy < shown.height; ++sy)
    for (std::uint32_t sx = 0; sx < shown.width; ++sx) {
      const std::uint32_t on = shown.at(sx, sy), want = picture.at(std::uint32_t(x) + sx, std::uint32_t(y) + sy);
      ++out.pixels;
      // The count goes up only for a pixel that differs, and its old value decides the rest: the
      // first difference yields 0 and goes on to be recorded, later ones yield more and are just
      // counted.
      if (on == want || out.differing++) continue;
      out.first_x = x + long(sx), out.first_y = y + long(sy), out.shown = on, out.rendered = want;
    }
  return out;
}

std::string FormatMonitorMatch(const MonitorMatch& match) {
  if (!match.compared) return "not compared: " + match.why;
  char line[200];
  if (!match.differing)
    std::snprintf(line, sizeof line, "shows the renderer's picture: %llu pixels",
                  static_cast<unsigned long long>(match.pixels));
  else
    std::snprintf(line, sizeof line,
                  "%llu of %llu pixels differ from the renderer's picture; the first at (%ld, %ld): 0x%06X, the "
                  "renderer's 0x%06X",
                  static_cast<unsigned long long>(match.differing), static_cast<unsigned long long>(match.pixels),
                  match.first_x, match.first_y, static_cast<unsigned>(match.shown),
                  static_cast<unsigned>(match.rendered));
  return line;
}

// The full run on an upright board: DirectDraw on, the desktop, the 3D module's surface, a
// read-back of part of the screen, DirectDraw off. The last two steps before switching off are
// left out when the drawing failed or the mode is smaller than 1024 x 768.
std::string DrawDesktopOn(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                          std::u16string_view label, const std::filesystem::path& shots_dir,
                          std::optional<std::uint64_t> scan_offset) {
  // DirectDraw as the engine starts it for an application, so the desktop's pictures may go through the 3D
  // module; a surface the module makes is shown beside them; then the application ends.
  const DirectDrawHead dd = StartDirectDraw(display);
  std::string head;
  const DesktopReport r = DrawDesktopOnChip(m, index, display, label, shots_dir, &head, scan_offset, 0, true);
  std::string out = head + FormatDirectDrawHead(dd) + FormatDesktopReport(r);
  // At 1024 x 768 there is room both for the module's box, which ends at (580, 712), and for the
  // rectangle read back below, which ends at (1010, 232).
  if (dd.enabled && r.failure.empty() && dd.width >= 1024 && dd.height >= 768) {
    out += ShowModuleBox(m, index, display, kModuleBoxAt);
    sim::hw::Chip& chip = m.pc().chip(index);
    char name[64];
    std::snprintf(name, sizeof name, "%s-at-0x%llX.png", chip.name().c_str(), static_cast<unsigned long long>(dd.primary));
    std::error_code ec;
    // With the error_code form a directory that cannot be made raises no exception.
    std::filesystem::create_directories(shots_dir / "readback", ec);
    // The read-back is done at 32 bits per pixel only; other depths leave its lines out of the
    // report.
    if (BytesPerPixel(display.dev_info().iDitherFormat) == 4)
      out += ReadDesktopBack(m.kernel(), display, RECTL{470, 16, 1010, 232}, chip.frame_buffer(), dd.primary,
                             std::uint64_t(dd.pitch), chip.memory_layout().at(dd.primary).writer.code,
                             (chip.read_register(82) & 0xFFFF) << 16,
                             shots_dir / "readback" / name);
  }
  // Has to come last, because the module's surface and the read-back above work with the
  // DirectDraw state started at the top.
  display.disable_directdraw();
  return out;
}

namespace {

// A desktop drawn again (turned, or upright after a turn) as the first one is: DirectDraw started as for
// an application, so the desktop's pictures may go through the 3D module, and the module's surface shown
// when it fits the screen. *module gets the surface's report line ("" when DirectDraw is off or the
// screen is too small).
DesktopReport RedrawDesktop(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                            std::u16string_view label, const std::filesystem::path& shots_dir, std::string* head,
                            std::optional<std::uint64_t> scan_offset, unsigned rotation, std::string* module) {
  // Cleared first so that a skipped box cannot leave text from an earlier call.
  module->clear();
  const DirectDrawHead dd = StartDirectDraw(display);
  const DesktopReport r = DrawDesktopOnChip(m, index, display, label, shots_dir, head, scan_offset, rotation, true);
  SURFOBJ* screen = display.primary() ? EngLockSurface(display.primary()) : nullptr;
  const SIZEL size = screen ? screen->sizlBitmap : SIZEL{};
  if (screen) EngUnlockSurface(screen);
  // A turned 768 x 1024 screen is taller than wide and gets the lower place; a square one counts
  // as landscape.
  const POINTL at = size.cy > size.cx ? kModuleBoxAtPortrait : kModuleBoxAt;
  // The landscape place needs at least 580 x 712 and the portrait one 580 x 872.
  if (dd.enabled && r.failure.empty() && size.cx >= at.x + kModuleBoxWidth && size.cy >= at.y + kModuleBoxHeight)
    *module = ShowModuleBox(m, index, display, at);
  display.disable_directdraw();
  return r;
}

// A program asks the driver to turn `display` by `quarters` (its rotation request, for the current mode),
// then the mode turned by `orientation` is set. The report's lines; *turned tells whether it worked.
std::string TurnByProgram(sim::gdi::DisplayDevice& display, std::uint32_t app, ULONG quarters, DWORD orientation,
                          bool* turned) {
  *turned = false;
  DRVREQ_ROTATION ask{};
  ask.cjSize = DRVREQ_ROTATION_SIZE;
  ask.ulRotation = quarters;  // no size: the current mode's
  const DriverAnswer set = AskDriver(display, app, DRVREQ_SET_ROTATION, Payload(ask), DRVREQ_ROTATION_REPLY_SIZE);
  std::string out = "  a program asks for " + std::to_string(quarters * 90) + " degrees (rotation request): result " +
                    std::to_string(set.result) + ", status " +
                    std::to_string(Answered<DRVREQ_ROTATION_REPLY>(set).ulStatus) + "\n";
  if (set.result != 0) return out + "  not turned\n";
  DEVMODEW mode = display.mode();
  // A quarter turn swaps the sides, 1024 x 768 becoming 768 x 1024; a half turn would keep them.
  if (orientation == DMDO_90 || orientation == DMDO_270) std::swap(mode.dmPelsWidth, mode.dmPelsHeight);
  // dmFields tells which members of the mode count, so without this flag the orientation set below
  // could be passed over.
  mode.dmFields |= DM_DISPLAYORIENTATION;
  mode.dmDisplayOrientation = orientation;
  if (!display.change_mode(mode))
    return out + "  the turned mode (" + std::to_string(mode.dmPelsWidth) + "x" + std::to_string(mode.dmPelsHeight) +
           ") was refused: " + sim::gdi::Engine::current().last_refusal() + "\n";
  *turned = true;
  return out;
}

// A 48 x 48 pointer with its own alpha: a disc shading from opaque orange at the centre to clear at the rim,
// hot spot at the centre.
sim::gdi::PointerShape AlphaDiscPointer() {
  sim::gdi::PointerShape disc;
  disc.cx = disc.cy = 48;
  disc.x_hot = disc.y_hot = 24;
  disc.flags = SPS_CHANGE | SPS_ALPHA;
  // A row of 48 one-bit pixels takes 6 bytes, padded to 8, and there are two masks of 48 rows, 768
  // bytes in all. They stay zero because the colour's alpha gives the shape.
  disc.mask.assign(std::size_t(8) * 2 * 48, 0);
  disc.color.assign(std::size_t(48) * 48, 0);
  for (LONG y = 0; y < 48; ++y)
    for (LONG x = 0; x < 48; ++x) {
      // Distances are doubled so that pixel centres fall on whole numbers: columns 0, 23, 24 and
      // 47 give -47, -1, 1 and 47, which makes the disc symmetric about the middle between pixels.
      const LONG dx = 2 * x + 1 - 48, dy = 2 * y + 1 - 48;
      const LONG r2 = dx * dx + dy * dy;  // (twice the distance)^2, 48^2 at the rim
      if (r2 >= 48 * 48) continue;
      // The alpha falls with the square of the distance. Pixel (24, 24) has r2 = 2 and stays at
      // 255; pixel (12, 24) has r2 = 530 and gets 255 - 58 = 197, which scales the colour to red
      // 197, green 98 and blue 24.
      const ULONG a = ULONG(255 - 255 * r2 / (48 * 48));
      // Premultiplied: orange (0xFF8020) scaled by the alpha.
      disc.color[std::size_t(y) * 48 + std::size_t(x)] =
          a << 24 | (0xFF * a / 255) << 16 | (0x80 * a / 255) << 8 | (0x20 * a / 255);
    }
  return disc;
}

// The pointer set at (x, y) and moved there; the report's line.
std::string ShowPointer(sim::gdi::DisplayDevice& display, const sim::gdi::PointerShape& shape, LONG x, LONG y,
                        const std::string& what) {
  // The shape is set before the move, and the move is made whatever the answer was. Both accepting
  // answers mean the board shows the pointer; they differ in whether drawing has to keep clear of
  // it.
  const ULONG answer = display.set_pointer_shape(shape, x, y);
  display.move_pointer(x, y);
  const std::string at = " at (" + std::to_string(x) + ", " + std::to_string(y) + "): ";
  return "  pointer:    " + what + at +
         (answer == SPS_ACCEPT_NOEXCLUDE || answer == SPS_ACCEPT_EXCLUDE ? "shown by the board's cursor"
          : answer == SPS_DECLINE                                        ? "declined (the engine would draw it)"
                                                                         : "refused") +
         "\n";
}

// The program asks for no rotation and the upright mode is set again. The new primary starts blank, so the
// desktop is drawn on it again (as the system repaints every window after a mode change), under the check.
std::string SetUprightAgain(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                            std::uint32_t app, DEVMODEW upright, std::u16string_view label,
                            const std::filesystem::path& shots_dir) {
  // Left zero apart from its size, the record asks for rotation 0. The request's result is not
  // looked at; the mode change after it decides what is reported.
  DRVREQ_ROTATION ask{};
  ask.cjSize = DRVREQ_ROTATION_SIZE;
  AskDriver(display, app, DRVREQ_SET_ROTATION, Payload(ask), DRVREQ_ROTATION_REPLY_SIZE);
  upright.dmFields |= DM_DISPLAYORIENTATION;
  upright.dmDisplayOrientation = DMDO_DEFAULT;
  if (!display.change_mode(upright))
    return "  set upright again: refused: " + sim::gdi::Engine::current().last_refusal() + "\n";
  std::u16string name(label);
  // Takes the suffix off the taskbar label for the upright desktop: "Board A turned" becomes
  // "Board A", and a label without the suffix stays as it is.
  constexpr std::u16string_view kTurned = u" turned";
  if (name.size() >= kTurned.size() && name.compare(name.size() - kTurned.size(), kTurned.size(), kTurned) == 0)
    name.resize(name.size() - kTurned.size());
  std::string head, module;
  // The directory of its own keeps this drawing's mismatch pictures from overwriting those of the
  // turned desktop, which have the same folder name.
  const DesktopReport r =
      RedrawDesktop(m, index, display, name, shots_dir / "upright-again", &head, std::nullopt, 0, &module);
  if (!r.failure.empty()) return "  upright again: the desktop could not be drawn: " + r.failure + "\n";
  return "  upright again: the desktop drawn again, " + std::to_string(r.calls) + " calls, " +
         (r.mismatches.empty() ? std::string("every call matches the engine's renderer")
                               : std::to_string(r.mismatches.size()) + " differ from the engine's renderer") +
         "\n" + module;
}

}  // namespace

// Turns the desktop by a quarter, draws and checks it, shows a pointer for the photograph and
// turns back. `rotation` does not choose the turn, which is fixed at DMDO_90; it tells the check
// how the controller's picture lies against the primary.
std::string DrawDesktopTurned(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                              std::u16string_view label, const std::filesystem::path& shots_dir, unsigned rotation,
                              const std::function<void()>& photograph) {
  // Saved before the turn, as display.mode() gives the turned mode afterwards and SetUprightAgain
  // needs the old one.
  const DEVMODEW upright = display.mode();
  const std::uint32_t app = m.kernel().processes().create("TURN.EXE", 0);
  bool turned = false;
  std::string out = TurnByProgram(display, app, 1, DMDO_90, &turned);
  if (!turned) return out;
  std::string head, module;
  const DesktopReport r = RedrawDesktop(m, index, display, label, shots_dir, &head, std::nullopt, rotation, &module);
  // The pointer's line comes last so that the pointer is on the screen when the photograph is
  // taken. Its y of 800 lies on a turned 768 x 1024 screen but would be below an upright one of
  // 768 rows.
  out += head + FormatDesktopReport(r) + module + ShowPointer(display, AlphaDiscPointer(), 300, 800, "a 48 x 48 alpha pointer");
  if (photograph) photograph();
  // Moving the pointer to (-1, -1) takes it off the screen, after the photograph and before the
  // next drawing.
  display.move_pointer(-1, -1);
  out += FormatHeadAnswers(display, app);
  return out + SetUprightAgain(m, index, display, app, upright, label, shots_dir);
}

std::string ShowGammaRamp(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                          const std::function<void()>& photograph) {
  sim::hw::Chip& chip = m.pc().chip(index);
  // Three tables of 256 entries follow each other: red, green, blue.
  std::array<USHORT, 768> ramp{};
  for (unsigned i = 0; i < 256; ++i) {
    // Red stays straight, with 255 giving 0xFFFF; green is cut to three quarters, 255 giving
    // 0xBF00, and blue to half, 255 giving 0x7F00. That is what makes the picture warm.
    ramp[i] = USHORT(i << 8 | i);
    ramp[256 + i] = USHORT((i * 3 / 4) << 8);
    ramp[512 + i] = USHORT((i / 2) << 8);
  }
  bool set = false;
  std::string changes;
  {
    // Each controller's picture after the ramp is compared as it is made, and all are gone before the
    // monitors are photographed: screen-sized pictures held at once cost fresh host memory.
    std::vector<sim::hw::Image> before;
    // These pictures have to be made before the ramp is set, since they are what the later ones
    // are measured against.
    for (unsigned c = 0; c < chip.controller_count(); ++c) before.push_back(sim::hw::RenderController(chip, c));
    set = display.set_gamma_ramp(ramp);
    for (unsigned c = 0; c < before.size(); ++c) {
      const sim::hw::Image after = sim::hw::RenderController(chip, c);
      // Pixels are compared by index, so both pictures must have the same size; a controller
      // without a picture has width 0 and is passed over.
      if (before[c].width != after.width || before[c].height != after.height || !before[c].width) continue;
      std::size_t changed = 0;
      for (std::size_t i = 0; i < after.pixels.size(); ++i) changed += before[c].pixels[i] != after.pixels[i];
      changes += (changes.empty() ? "" : ", ") + std::string("controller ") + std::to_string(c) + " " +
                 std::to_string(changed) + " of " + std::to_string(std::size_t(before[c].width) * before[c].height);
    }
  }
  if (photograph) photograph();
  // After the photograph the same array is refilled with a straight ramp for the three colours.
  // The display ends with this one, not with whatever ramp it had before the call.
  for (unsigned i = 0; i < 256; ++i) ramp[i] = ramp[256 + i] = ramp[512 + i] = USHORT(i << 8 | i);
  const bool back = display.set_gamma_ramp(ramp);
  return "  a warm gamma ramp: " + std::string(set ? "taken" : "refused") +
         "; pixels changed: " + (changes.empty() ? "no controller shows a picture" : changes) + "; the straight ramp " +
         (back ? "set again" : "refused") + "\n";
}

// Covers the case where the driver keeps the primary upright and a worker turns it into a second
// surface, which the controller shows. The drawing is checked on the primary first, then the shown
// surface is compared with it pixel by pixel, and last the worker is given the whole desktop to
// see which way it copies.
std::string DrawDesktopShadowTurned(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                                    std::u16string_view label, const std::filesystem::path& shots_dir,
                                    unsigned rotation, const std::function<void()>& photograph) {
  const DEVMODEW upright = display.mode();
  const std::uint32_t app = m.kernel().processes().create("TURN.EXE", 0);
  bool turned = false;
  std::string out = TurnByProgram(display, app, 3, DMDO_270, &turned);
  if (!turned) return out;
  // No controller scans the upright primary: the reference check reads it through the driver.
  std::string module;
  // Rotation 0 and an offset that no controller scans leave read_primary unset, so the check reads
  // the primary through the engine. The chosen text rule is still the ramp, because the display's
  // mode carries the orientation.
  const DesktopReport r =
      RedrawDesktop(m, index, display, label, shots_dir, nullptr, ~std::uint64_t{0}, 0, &module);
  out += "  board:      " + m.pc().chip(index).name() +
         ", the upright primary read through the driver; the controller shows the shadow it turns\n" +
         FormatDesktopReport(r) + module;
  // The worker's passes (one each 50 ms at the latest) turn what was drawn into the shown surface.
  sim::hw::Chip& chip = m.pc().chip(index);
  LARGE_INTEGER wait{};
  // A negative time is relative and counts units of 100 ns. 100 ms is long enough for two of the
  // worker's passes.
  wait.QuadPart = -1000000;  // 100 ms
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  // The passes may have queued commands of their own, which have to be drawn before the frame
  // buffer is compared.
  Settle(m, chip);
  SURFOBJ* screen = display.primary() ? EngLockSurface(display.primary()) : nullptr;
  if (screen) {
    const SIZEL size = screen->sizlBitmap;
    sim::gdi::testing::Bitmap up(size.cx, size.cy, BMF_32BPP);
    RECTL all{0, 0, size.cx, size.cy};
    POINTL origin{0, 0};
    const bool read = EngCopyBits(up.so(), screen, nullptr, nullptr, &all, &origin);
    // From here on `screen` is tested for null further down but no longer read through.
    EngUnlockSurface(screen);
    const bool quarter = rotation == 1 || rotation == 3;
    std::optional<sim::hw::ControllerTiming> shown;
    unsigned by = 0;
    for (unsigned c = 0; c < chip.controller_count() && !shown; ++c) {
      const sim::hw::ControllerTiming t = chip.timing(c);
      if (t.enabled && t.running() && LONG(t.width) == (quarter ? size.cy : size.cx) &&
          LONG(t.height) == (quarter ? size.cx : size.cy))
        shown = t, by = c;
    }
    const std::span<std::uint8_t> fb = chip.frame_buffer();
    std::size_t differ = 0;
    // The test for `read` and `shown` sits in the loop's condition, so `shown` is never used while
    // empty; the report below looks at the same two.
    for (LONG y = 0; read && shown && y < size.cy; ++y)
      for (LONG x = 0; x < size.cx; ++x) {
        const LONG sx = rotation == 1 ? size.cy - 1 - y : rotation == 2 ? size.cx - 1 - x : y;
        const LONG sy = rotation == 1 ? x : rotation == 2 ? size.cy - 1 - y : size.cx - 1 - x;
        const std::uint64_t at = shown->base + std::uint64_t(sy) * shown->pitch + std::uint64_t(sx) * 4;
        std::uint32_t pixel = 0;
        // A place outside the frame buffer leaves the pixel at 0, so it is compared as black.
        if (at + 4 <= fb.size()) std::memcpy(&pixel, fb.data() + at, 4);
        // The top byte of a 32-bit pixel carries no colour and is masked off on both sides.
        if ((pixel & 0xFFFFFF) != (up.get(x, y) & 0xFFFFFF)) ++differ;
      }
    if (!read || !shown)
      out += "  shown:      no controller shows the turned surface\n";
    else if (differ == 0)
      out += "  shown:      after 100 ms of the update worker controller " + std::to_string(by) +
             " shows the upright desktop turned, pixel for pixel\n";
    else
      out += "  shown:      after 100 ms of the update worker controller " + std::to_string(by) + ": " +
             std::to_string(differ) + " of " + std::to_string(std::size_t(size.cx) * std::size_t(size.cy)) +
             " pixels not turned yet\n";
  }
  // A program marks the whole desktop for the worker: its next pass turns it with the engine (its commands
  // the only ones in the ring meanwhile) or on the processor.
  if (screen) {
    const LONG cx = LONG(display.mode().dmPelsWidth), cy = LONG(display.mode().dmPelsHeight);
    const DRVREQ_DIRTY_RECT whole{DRVREQ_DIRTY_RECT_MIN, 0, 0, 0, cx, cy};
    const DriverAnswer marked = AskDriver(display, app, DRVREQ_ADD_DIRTY_RECT, Payload(whole), 0);
    // Taken after the request has returned, so the difference counts what enters the ring during
    // the wait. No dwords at all means that the processor did the copying.
    const std::uint64_t before = chip.cp().counters().dwords;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    Settle(m, chip);
    const std::uint64_t dwords = chip.cp().counters().dwords - before;
    out += "  copied:     the whole desktop marked for the worker (result " + std::to_string(marked.result) +
           "): its next pass turns it " +
           (dwords ? "with the engine, " + std::to_string(dwords) + " ring dwords" : std::string("on the processor")) +
           "\n";
  }
  out += ShowPointer(display, ArrowPointer(), 300, 800, "the monochrome arrow");
  if (photograph) photograph();
  display.move_pointer(-1, -1);
  out += FormatHeadAnswers(display, app);
  return out + SetUprightAgain(m, index, display, app, upright, label, shots_dir);
}

// Moves the arrow along `path` and samples one colour per board at each step: the result has one
// row per point and in it one value per member. The array is taken to be of 1024 x 768 boards.
std::vector<std::vector<std::uint32_t>> PointerAcrossArray(sim::machine::Machine& m,
                                                           const std::vector<std::size_t>& members, unsigned columns,
                                                           long x_overlap, long y_overlap,
                                                           sim::gdi::DisplayDevice& display,
                                                           const std::vector<std::pair<long, long>>& path) {
  std::vector<std::vector<std::uint32_t>> out;
  // Both tests are needed below: the first point places the shape, and `columns` is a divisor.
  if (path.empty() || !columns) return out;
  const sim::gdi::PointerShape arrow = ArrowPointer();
  display.set_pointer_shape(arrow, LONG(path[0].first), LONG(path[0].second));
  for (const auto& [px, py] : path) {
    display.move_pointer(LONG(px), LONG(py));
    std::vector<std::uint32_t> seen;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const long bx = long(i % columns) * (1024 - x_overlap), by = long(i / columns) * (768 - y_overlap);
      sim::hw::Chip& c = m.pc().chip(members[i]);
      std::optional<sim::hw::Image> im;
      for (unsigned k = 0; k < c.controller_count() && !im; ++k) {
        // Rendered anew after each move, because the controller's picture is what includes the
        // pointer. The first picture of the board's size is used.
        sim::hw::Image one = sim::hw::RenderController(c, k);
        if (one.width == 1024 && one.height == 768) im = std::move(one);
      }
      // Stays at this value when no sampled pixel of the arrow falls on the board.
      std::uint32_t result = kPointerOffBoard;
      for (LONG y = 0; y < 24; ++y)
        for (LONG x = 1; x <= y / 2; ++x) {  // the arrow's inside
          const long bxp = px + x - bx, byp = py + y - by;
          if (bxp < 0 || byp < 0 || bxp >= 1024 || byp >= 768 || y == 23) continue;
          // A board without a picture of the right size reports 1 wherever the arrow would be on
          // it.
          const std::uint32_t v = im ? im->at(std::uint32_t(bxp), std::uint32_t(byp)) : 1;
          // A white sample is replaced by the next one and any other colour is kept, so white is
          // reported only when each sampled pixel on the board was white.
          if (result == kPointerOffBoard || result == 0xFFFFFFu) result = v;
        }
      seen.push_back(result);
    }
    out.push_back(seen);
  }
  return out;
}

// Hangs one board's engine, draws and reads back so that the driver meets the hang, programs the
// displays again and fills the screen a second time. The outcome records each stage. Without a
// primary, or with `hung` outside the array, it comes back with its defaults.
HungBoardOutcome HangAndRecoverBoard(sim::machine::Machine& m, const std::vector<std::size_t>& members,
                                     sim::gdi::DisplayDevice& display, std::size_t hung,
                                     const std::function<std::vector<std::uint32_t>(std::size_t)>& queued_messages) {
  HungBoardOutcome out;
  SURFOBJ* screen = display.primary() ? EngLockSurface(display.primary()) : nullptr;
  if (!screen || hung >= members.size()) {
    if (screen) EngUnlockSurface(screen);
    return out;
  }
  const SIZEL size = screen->sizlBitmap;
  // Kept in the order of `members` until the end, where the numbers of resets are read.
  std::vector<std::shared_ptr<sim::hw::EngineResetModel>> resets;
  for (std::size_t c : members) resets.push_back(sim::hw::InstallEngineReset(m.pc().chip(c)));
  sim::nt::Clock& clock = m.kernel().clock();
  // The coarser step is used for the hang alone; the old one is put back before the recovered
  // boards are looked at.
  const std::uint64_t quantum = clock.quantum_ns();
  clock.set_quantum_ns(10000);  // the hang decision waits seconds of virtual time
  sim::hw::Chip& stuck = m.pc().chip(members[hung]);
  stuck.set_engine_hung(true);
  const RECTL all{0, 0, size.cx, size.cy};
  {
    sim::gdi::testing::Bitmap bits(size.cx, size.cy, BMF_32BPP);
    // The colour is in GDI's order with red in the lowest byte, so 0x0000FF is red. The operation
    // 0xF0F0 in the fill copies the pattern for both foreground and background.
    sim::gdi::Brush red = sim::gdi::Brush::Solid(screen, 0x0000FF);
    display.bit_blt(screen, nullptr, nullptr, nullptr, nullptr, all, nullptr, nullptr, red.get(), nullptr, 0xF0F0);
    out.read_back = display.copy_bits(bits.so(), screen, nullptr, nullptr, all, POINTL{0, 0});
  }
  clock.set_quantum_ns(quantum);
  // Read before the displays are programmed again, so it tells what the driver's own recovery
  // achieved.
  out.hung_after = stuck.cp().state().hung;
  // Adds one entry per board in the order of `members`, or nothing when no callback was given. It
  // runs twice, so that messages from the recovery and from the reprogramming stay apart.
  auto take_messages = [&](std::vector<std::vector<std::uint32_t>>& into) {
    for (std::size_t i = 0; queued_messages && i < members.size(); ++i) into.push_back(queued_messages(i));
  };
  take_messages(out.messages_recovered);
  // The recovered board's engine runs again once its display is programmed again (as after a switch to
  // the console and back).
  out.reasserted = display.assert_mode(false) && display.assert_mode(true);
  take_messages(out.messages_reprogrammed);
  // Green is the same number in GDI's colour order and in a 32-bit pixel, so the corners below can
  // be compared with it directly.
  sim::gdi::Brush green = sim::gdi::Brush::Solid(screen, 0x00FF00);
  display.bit_blt(screen, nullptr, nullptr, nullptr, nullptr, all, nullptr, nullptr, green.get(), nullptr, 0xF0F0);
  for (std::size_t c : members) Settle(m, m.pc().chip(c));
  const std::uint32_t want = screen->iBitmapFormat == BMF_32BPP ? 0x00FF00u : 0u;
  // Unlocked only now, since the fills, the brushes and the format test above all use the surface.
  EngUnlockSurface(screen);
  for (std::size_t i = 0; i < members.size(); ++i) {
    sim::hw::Chip& chip = m.pc().chip(members[i]);
    out.engine_resets.push_back(resets[i]->engine_resets);
    const sim::hw::ControllerTiming t = chip.timing(0);
    const std::span<std::uint8_t> fb = chip.frame_buffer();
    // A disabled or empty controller makes this false, and the loop then ends at its first corner
    // without reading memory, even though width - 1 would have wrapped.
    bool shown = t.enabled && t.width && t.height;
    for (const auto& [x, y] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {t.width - 1u, 0}, {0, t.height - 1u},
                               {t.width - 1u, t.height - 1u}}) {
      const std::uint64_t at = t.base + y * t.pitch + x * 4;
      std::uint32_t px = 0;
      if (!shown || at + 4 > fb.size()) {
        shown = false;
        break;
      }
      std::memcpy(&px, fb.data() + at, 4);
      // A corner that does not match ends the loop at the next round, so the value left is true
      // only when all four corners have the colour.
      shown = (px & 0xFFFFFF) == want;
    }
    out.second_fill_shown.push_back(shown);
  }
  return out;
}

// The first value is flGraphicsCaps and the second flGraphicsCaps2, both brought to 32 bits
// whatever the platform's ULONG is.
std::pair<std::uint32_t, std::uint32_t> DisplayCapabilityWords(const sim::gdi::DisplayDevice& display) {
  const DEVINFO d = display.dev_info();
  return {static_cast<std::uint32_t>(d.flGraphicsCaps), static_cast<std::uint32_t>(d.flGraphicsCaps2)};
}

}  // namespace tessivo

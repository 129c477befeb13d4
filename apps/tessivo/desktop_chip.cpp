#include "desktop_chip.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "desktop.h"
#include "gdi/host.h"
#include "hw/engine/cp.h"
#include "machine/machine.h"
#include "nt/clock.h"

namespace tessivo {

namespace {

bool Drained(sim::hw::Chip& chip) {
  const sim::hw::CpState s = chip.cp().state();
  return !s.commanded || s.hung || (s.read == s.write && !s.indirect);
}

// Runs the chip until its command processor has drawn everything queued (bounded in virtual time).
bool Settle(sim::machine::Machine& m, sim::hw::Chip& chip) {
  for (int i = 0; i < 100000; ++i) {
    if (Drained(chip)) return true;
    m.kernel().clock().advance(1000);
  }
  return Drained(chip);
}

// The controllers scanning from `offset`: "controller 0 at 60.0 Hz" and the like.
std::string Scanners(sim::hw::Chip& chip, std::uint64_t offset) {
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

}  // namespace

DesktopReport DrawDesktopOnChip(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                                std::u16string_view label, const std::filesystem::path& shots_dir, std::string* out,
                                std::optional<std::uint64_t> scan_offset) {
  sim::hw::Chip& chip = m.pc().chip(index);
  tessivo::DesktopChip hooks;
  hooks.settle = [&m, &chip] { return Settle(m, chip); };
  hooks.ring_dwords = [&chip] { return chip.cp().counters().dwords; };
  SURFOBJ* screen = display.primary() ? EngLockSurface(display.primary()) : nullptr;
  const SIZEL size = screen ? screen->sizlBitmap : SIZEL{};
  if (screen) EngUnlockSurface(screen);
  std::string head = "  board:      " + chip.name();
  // The primary is where the controllers showing a picture of its size scan from: where the driver asked
  // them to, when known; otherwise one place only (the engine reads the surface when two places qualify).
  std::optional<sim::hw::ControllerTiming> shown;
  bool ambiguous = false;
  for (unsigned c = 0; c < chip.controller_count(); ++c) {
    const sim::hw::ControllerTiming t = chip.timing(c);
    if (!t.enabled || !t.running() || LONG(t.width) != size.cx || LONG(t.height) != size.cy) continue;
    if (scan_offset && t.base != *scan_offset) continue;
    if (shown && (shown->base != t.base || shown->pitch != t.pitch)) ambiguous = true;
    if (!shown) shown = t;
  }
  if (shown && !ambiguous) {
    char at[64];
    std::snprintf(at, sizeof at, ", primary at 0x%X: ", shown->base);
    head += at + Scanners(chip, shown->base) + "\n";
    const std::uint64_t base = shown->base, pitch = shown->pitch;
    hooks.read_primary = [&chip, base, pitch](SURFOBJ*, const RECTL& rect, SURFOBJ* into) {
      const std::uint64_t n = BytesPerPixel(into->iBitmapFormat);
      if (!into->pvScan0 || !n) return false;
      const std::span<std::uint8_t> fb = chip.frame_buffer();
      for (LONG y = rect.top; y < rect.bottom; ++y) {
        const std::uint64_t at = base + std::uint64_t(y) * pitch + std::uint64_t(rect.left) * n;
        const std::size_t bytes = std::size_t(rect.right - rect.left) * n;
        if (at + bytes > fb.size()) return false;
        std::memcpy(static_cast<std::uint8_t*>(into->pvScan0) + std::ptrdiff_t{y} * into->lDelta + rect.left * LONG(n),
                    fb.data() + at, bytes);
      }
      return true;
    };
  } else {
    head += shown ? ", two places show a picture of the primary's size (the engine reads the primary)\n"
                  : ", no controller shows a picture of the primary's size (the engine reads the primary)\n";
  }
  if (out) *out = head;
  return tessivo::DrawDesktop(display, hooks, label, shots_dir / ("mismatches-" + chip.name()));
}

bool SettleChip(sim::machine::Machine& m, std::size_t index) { return Settle(m, m.pc().chip(index)); }

std::string DrawDesktopOn(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                          std::u16string_view label, const std::filesystem::path& shots_dir,
                          std::optional<std::uint64_t> scan_offset) {
  std::string head;
  const DesktopReport r = DrawDesktopOnChip(m, index, display, label, shots_dir, &head, scan_offset);
  return head + FormatDesktopReport(r);
}

}  // namespace tessivo

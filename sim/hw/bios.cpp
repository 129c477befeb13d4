#include "hw/bios.h"

#include <utility>

#include "hw/chip.h"
#include "hw/connectors.h"
#include "hw/monitor.h"
#include "hw/registers.h"
#include "hw/vga.h"

namespace sim::hw {

namespace {
constexpr struct {
  Output output;
  std::uint32_t bit;
} kBiosBits[] = {{Output::Lcd, 0x1}, {Output::Crt, 0x2},  {Output::Tv, 0x4},          {Output::Dfp, 0x8},
                 {Output::Crt2, 0x20}, {Output::ComponentVideo, 0x40}, {Output::DfpExternal, 0x80}};

void Status(BiosRegisters& r, std::uint32_t ah) { r.eax = (r.eax & 0xFFFF00FFu) | (ah & 0xFF) << 8; }
}  // namespace

std::uint32_t VideoBios::connected_displays() const {
  std::uint32_t bits = 0;
  for (const auto& b : kBiosBits)
    if (Monitor* m = chip_.monitor(b.output); m && m->connected()) bits |= b.bit;
  return bits;
}

bool VideoBios::int10(BiosRegisters& r) {
  std::lock_guard g(mu_);
  if (failing(r.eax & 0xFFFF, r.ebx & 0xFFFF)) {
    ++calls_;
    if ((r.eax & 0xFF00) == 0x4F00) r.eax = (r.eax & 0xFFFF0000u) | 0x014F;
    else Status(r, 1);
    return true;
  }
  return call_locked(r);
}

void VideoBios::fail_calls(std::uint16_t ax, int bh, unsigned count) {
  std::lock_guard g(mu_);
  failures_.push_back({ax, bh, count});
}

bool VideoBios::failing(std::uint32_t ax, std::uint32_t bx) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->ax != ax || (it->bh >= 0 && std::uint32_t(it->bh) != bx >> 8)) continue;
    if (--it->count == 0) failures_.erase(it);
    return true;
  }
  return false;
}

void VideoBios::hold_i2c_engine(bool held) {
  std::lock_guard g(mu_);
  const std::uint32_t v = chip_.peek(reg::kScratch10);
  chip_.write_register(reg::kScratch10, held ? (v | 0x200) : (v & ~0x200u));
}

std::uint32_t VideoBios::bits_of(std::uint32_t legacy) const {
  if (chip_.config().rom_kind == RomKind::Legacy) return legacy;
  constexpr std::pair<std::uint32_t, std::uint32_t> kMap[] = {{0x1, 0x2},  {0x2, 0x1},  {0x4, 0x4},  {0x8, 0x8},
                                                              {0x20, 0x10}, {0x40, 0x100}, {0x80, 0x80}};
  std::uint32_t out = 0;
  for (auto [from, to] : kMap)
    if (legacy & from) out |= to;
  return out;
}

std::uint32_t VideoBios::crt_bit() const { return bits_of(0x2); }

// The CRT's syncs as the VESA power state asks: standby holds the horizontal sync back, suspend the
// vertical one, off both (bits 0x100 and 0x200 of register 21).
void VideoBios::set_crt_power(std::uint32_t vesa) {
  static constexpr std::uint32_t kSyncs[5] = {0, 0x100, 0x200, 0x300, 0x300};
  crt_power_ = vesa;
  const std::uint32_t v = chip_.peek(reg::kCrtcExtCntl);
  chip_.write_register(reg::kCrtcExtCntl, (v & ~0x300u) | kSyncs[vesa < 5 ? vesa : 4]);
}

bool VideoBios::call_locked(BiosRegisters& r) {
  ++calls_;
  std::uint32_t ax = r.eax & 0xFFFF, bx = r.ebx & 0xFFFF, cx = r.ecx & 0xFFFF;
  switch (ax) {
    case 0x0003:  // text mode: the first controller shows the VGA text screen again
      vga_.set_text_mode(true);
      chip_.write_register(reg::kGenCntl0, chip_.peek(reg::kGenCntl0) & ~(reg::kGenDisplayEnable | reg::kGenCursorEnable));
      r.eax = (r.eax & 0xFFFF0000u) | 0x0030;
      return true;
    case 0x4F10:  // display power (VESA) of the CRT: BH 0 on, 1 standby, 2 suspend, 4 off
      switch (bx & 0x7F) {  // BL bit 7: a request flag the callers set
        case 0x00:  // capabilities: standby, suspend and off, version 1.0
          r.ebx = (r.ebx & 0xFFFF0000u) | 0x0710;
          break;
        case 0x01:
          if ((bx >> 8) > 2 && (bx >> 8) != 4) {
            r.eax = (r.eax & 0xFFFF0000u) | 0x014F;
            return true;
          }
          set_crt_power(bx >> 8);
          break;
        case 0x02: r.ebx = (r.ebx & 0xFFFF00FFu) | crt_power_ << 8; break;
        default: r.eax = (r.eax & 0xFFFF0000u) | 0x014F; return true;
      }
      r.eax = (r.eax & 0xFFFF0000u) | 0x004F;
      return true;
    case 0xA082:
      if (bx == 0x0307) {  // the panel keeps its aspect ratio (CL 1) or not
        aspect_ = r.ecx & 0xFF;
        Status(r, 0);
        return true;
      }
      break;
    case 0xA08E: {  // display power: CL the state (1 on, 2 standby, 3 suspend, else off; bit 7 a request
                    // flag), CH the displays
      static constexpr std::uint32_t kVesa[8] = {4, 0, 1, 2, 4, 4, 4, 4};
      if ((cx >> 8) & crt_bit()) set_crt_power(kVesa[cx & 0x7]);
      Status(r, 0);
      return true;
    }
    case 0xA084:
      switch (bx & 0xFF00) {
        case 0x0000:  // query: connected displays in BH
          r.ebx = (r.ebx & 0xFFFF00FFu) | (connected_displays() & 0xFF) << 8;
          Status(r, 0);
          return true;
        case 0x0100:  // set the active displays
          active_ = cx & 0xFF;
          Status(r, 0);
          return true;
        case 0x4500:  // displays on (CL: their bits)
          displays_off_ &= ~(cx & 0xFF);
          Status(r, 0);
          return true;
        case 0x0500:  // displays off
          displays_off_ |= cx & 0xFF;
          Status(r, 0);
          return true;
        default: break;
      }
      break;
    case 0xA085:  // power-up notification
      Status(r, 0);
      return true;
    case 0xA08B:
      switch (bx & 0xFF00) {
        case 0x8000: active_ = cx & 0xFF, Status(r, 0); return true;  // displays
        case 0x8100: expansion_ = cx & 0xFF, Status(r, 0); return true;  // expansion
        case 0x8200: tv_standard_ = cx & 0xFF, Status(r, 0); return true;
        case 0x9000:  // options: bits offered in CL, current value in CH
          r.ecx = (r.ecx & 0xFFFF0000u) | option_ << 8 | 0x07;
          Status(r, 0);
          return true;
        case 0x9100: option_ = cx & 0xFF, Status(r, 0); return true;
        default: break;
      }
      break;
    case 0xA08F:
      switch (bx & 0xFF00) {
        case 0x0700:  // lid state: bit 0 of CL set while the lid is closed; the scratch bit follows it
          r.ecx = chip_.connectors().lid_closed() ? (r.ecx | 1u) : (r.ecx & ~1u);
          chip_.connectors().report_panel();
          Status(r, 0);
          return true;
        case 0x0A00:  // display status
          r.ecx = (r.ecx & 0xFFFF0000u) | (active_ & 0xFF);
          Status(r, 0);
          return true;
        case 0x8900:  // display configuration for the displays asked (BL, or CX on a command-table ROM):
        case 0x8800:  // the connected ones on the first controller, the other connected ones (0x8900
        case 0x0800: {  // only) on the second, in CH
          const std::uint32_t connected = bits_of(connected_displays());
          const bool legacy = chip_.config().rom_kind == RomKind::Legacy;
          const std::uint32_t asked = legacy ? (bx & 0xFF) : (cx & 0x1FF);
          const std::uint32_t first = asked & connected;
          r.ebx = (r.ebx & 0xFFFF0000u) | first;
          if ((bx & 0xFF00) == 0x8900 && legacy) r.ecx = (r.ecx & 0xFFFF00FFu) | (connected & ~first & 0xFF) << 8;
          Status(r, 0);
          return true;
        }
        case 0x1400:  // the display field (BL bits 0-2) the driver keeps
          field_ = bx & 0x7;
          Status(r, 0);
          return true;
        case 0x1200:  // event query: nothing pending
        case 0x9400:
        case 0x8300:
          Status(r, 0);
          return true;
        default: break;
      }
      break;
    default: break;
  }
  if ((ax & 0xFF00) == 0xA000) Status(r, 1);
  return false;
}

}  // namespace sim::hw

#include "hw/bios.h"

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
  return call_locked(r);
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
    case 0x4F10:  // display power (VESA): BH 0 on, 1 standby, 2 suspend, 4 off
      r.eax = (r.eax & 0xFFFF0000u) | 0x004F;
      return true;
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
        case 0x4500:
        case 0x0500:  // displays on / off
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
        case 0x8100: Status(r, 0); return true;                       // expansion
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
        case 0x1200:  // event query: nothing pending
        case 0x1400:
        case 0x9400:
        case 0x8300:
        case 0x8900:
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

// The display-event family of the private-request escape: event and display status read through the
// video BIOS and the interrupt status registers, and a free-form video BIOS call for the display layer.
// Every handler checks its buffers before it touches the chip; a refusal writes nothing.
#include <cstring>

#include "tq_driver.h"
#include "tq_escape.h"
#include "drv_requests.h"

namespace {

constexpr ULONG kRegDisplayStatus = 0x00;  // bit 4: the display-status flag
constexpr ULONG kRegEvents8 = 0x20;
constexpr ULONG kRegEventState = 0x24;
constexpr ULONG kRegEvents10 = 0x28;

// Event bits of register 10 and register 8 that the status read reports and acknowledges.
constexpr ULONG kEv10Display = 0x1, kEv10Connect = 0x2, kEv10Bit4 = 0x10, kEv10Bit5 = 0x20, kEv10Bit6 = 0x40,
                kEv10Bit7 = 0x80;
constexpr ULONG kEv10Reported = kEv10Display | kEv10Connect | kEv10Bit4 | kEv10Bit5 | kEv10Bit6 | kEv10Bit7;
constexpr ULONG kEv10Connected = 0x200 | 0x800;  // connection bits, left as they are
constexpr ULONG kEv8Bit19 = 1u << 19, kEv8Bit23 = 1u << 23;
constexpr ULONG kEv8Reported = kEv8Bit19 | kEv8Bit23;
// A chip whose event bits never clear must not hold the caller forever.
constexpr int kAcknowledgePasses = 16;

constexpr ULONG kOption4BiosEventsAsked = 0x1;
constexpr ULONG kOption4NoDalService = 0x200000;
constexpr ULONG kCap1BiosEvents = 0x40000000;

bool HardwareUsable(const PDEV* p) { return (p->flStatus & PDEV_HW_USABLE) != 0; }

void Answer(PVOID pvOut, const ULONG (&reply)[5]) { std::memcpy(pvOut, reply, DRVREQ_EVENT_REPLY_SIZE); }

}  // namespace

TQ_BEGIN_NAMES

BOOL bCallVideoBios(PDEV* p, MP_VIDEO_BIOS_CALL* call) {
  call->ulSize = sizeof *call;
  ULONG returned = 0;
  return bMiniportRequest(p->hDriver, IOCTL_MP_CALL_VIDEO_BIOS, call, sizeof *call, call, sizeof *call, &returned) &&
         returned >= sizeof *call;
}

void vMaskShadowWord(PDEV* p, ULONG ulRegister, ULONG flBits) {
  vWriteRegister(p, ulRegister, ulReadRegister(p, ulRegister) & ~flBits);
}

ULONG ulGetEventStatus(PDEV* p, ULONG cjOut, PVOID pvOut) {
  if (!pvOut || cjOut < DRVREQ_EVENT_REPLY_SIZE) return 4;
  ULONG out[5] = {DRVREQ_EVENT_REPLY_SIZE, 0, 0, 0, 0};
  if (!(ulCap(p, 1) & kCap1BiosEvents) || !HardwareUsable(p) || !p->pulRegisters) {
    Answer(pvOut, out);
    return 0;
  }
  if (!(p->aflDriverOptions[3] & kOption4BiosEventsAsked)) {
    p->aflDriverOptions[3] |= kOption4BiosEventsAsked;
    MP_VIDEO_BIOS_CALL call{};
    call.usAx = 0xA08F;
    call.usBx = 0x1200;
    bCallVideoBios(p, &call);
  }
  for (int pass = 0; pass < kAcknowledgePasses; ++pass) {
    const ULONG r10 = ulReadRegister(p, kRegEvents10), r8 = ulReadRegister(p, kRegEvents8);
    const ULONG ev10 = r10 & kEv10Reported, ev8 = r8 & kEv8Reported;
    if (!ev10 && !ev8) break;
    if (ev10 & kEv10Connect) {
      // A connection change: reported in dword 3, the connection itself in dword 1.
      out[1] |= 0x10;
      out[3] |= 0x2;
      if (r10 & kEv10Connected)
        out[1] |= 0x2;
      else
        out[1] &= ~0x2u;
    }
    if (ev10 & kEv10Display) {
      const ULONG state = ulReadRegister(p, kRegEventState) & 0xF;
      out[1] |= 0x10;
      out[3] |= 0x1;
      out[2] = (out[2] & ~0xF0000u) | (state << 16);
      out[4] = (out[4] & ~0xFu) | state;
    }
    if (ev10 & kEv10Bit7) out[3] |= 0x4;
    if (ev10 & kEv10Bit6) out[3] |= 0x8;
    if (ev10 & kEv10Bit5) out[1] |= 0x20;
    if (ev10 & kEv10Bit4) out[1] |= 0x4;
    if (ev8 & kEv8Bit23) {
      out[3] |= 0x10;
      out[1] = (out[1] & ~0x1C0u) | (((r8 >> 20) & 0x7) << 6);
    }
    if (ev8 & kEv8Bit19) out[3] |= 0x20;
    // Acknowledged by clearing exactly the bits reported.
    if (ev10) vMaskShadowWord(p, kRegEvents10, ev10);
    if (ev8) vMaskShadowWord(p, kRegEvents8, ev8);
  }
  Answer(pvOut, out);
  return 0;
}

ULONG ulGetDisplayStatus(PDEV* p, ULONG cjOut, PVOID pvOut) {
  if (!pvOut || cjOut < DRVREQ_EVENT_REPLY_SIZE) return 4;
  ULONG out[5] = {DRVREQ_EVENT_REPLY_SIZE, 0, 0, 0, 0};
  if (HardwareUsable(p)) {
    MP_VIDEO_BIOS_CALL call{};
    call.usAx = 0xA08F;
    call.usBx = 0x0A00;
    // Bit 0 of the answer's seventh byte: the low byte of its second register.
    if (bCallVideoBios(p, &call) && (call.usBx & 1)) out[1] |= 0x20;
    if (p->pulRegisters && (ulReadRegister(p, kRegDisplayStatus) & 0x10)) out[1] |= 0x4;
  }
  Answer(pvOut, out);
  return 0;
}

ULONG ulDalServiceRequest(PDEV* p, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (!pvIn || cjIn != DRVREQ_DAL_SERVICE_INPUT_SIZE) return 4;
  if (!pvOut || cjOut != DRVREQ_EVENT_REPLY_SIZE) return 5;
  BYTE in[DRVREQ_DAL_SERVICE_INPUT_SIZE];
  std::memcpy(in, pvIn, sizeof in);
  ULONG header;
  std::memcpy(&header, in, sizeof header);
  if (header != 16) return 6;
  if (!HardwareUsable(p)) return 7;
  if (p->aflDriverOptions[3] & kOption4NoDalService) return 2;
  MP_VIDEO_BIOS_CALL call{};
  std::memcpy(&call.usAx, in + 20, 2);
  std::memcpy(&call.usBx, in + 22, 2);
  std::memcpy(&call.usCx, in + 24, 2);
  std::memcpy(&call.usDx, in + 26, 2);
  if (!bCallVideoBios(p, &call)) return 2;
  const ULONG out[5] = {DRVREQ_EVENT_REPLY_SIZE, call.usAx | (static_cast<ULONG>(call.usBx) << 16), call.usCx, call.usDx,
                        call.usSi};
  Answer(pvOut, out);
  return (call.usAx >> 8) & 0xFF ? 2 : 0;
}

TQ_END_NAMES

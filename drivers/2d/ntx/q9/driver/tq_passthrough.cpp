// Display-configuration pass-throughs: a display-layer request that changes a controller's mode, sent to
// the miniport with the engine kept off the display while it runs (quiesced), and the request that
// brings the controller's normal mode back.
#include <cstring>

#include "tq_driver.h"
#include "tq_placeholders.h"
#include "tq_pointer.h"

TQ_BEGIN_NAMES

namespace {

constexpr ULONG kRegDisplayControl2 = 0x3F8;
constexpr ULONG kDisplayControl2Enable = 1u << 16;
constexpr ULONG kQsDisplayChange = 0x10;  // queue-server flag: the second controller takes part
constexpr ULONG kEventControllers = 0x10000;

ULONG Mask(const PDEV* p) { return p->pulControllerMask ? *p->pulControllerMask : 0; }

bool SecondControllerQueued(PDEV* p) { return (Mask(p) & 2) && p->hQueue; }

// The second controller's vertical blank, when it is on and scans.
void WaitDisplayStatus(PDEV* p) { vWaitVerticalBlank(p, 1); }

// The request with the caller's buffers; a caller output below one dword is replaced by a zeroed
// 8-byte buffer, so the layer's result always has a place. The request's status (0 success).
ULONG DalRequest(PDEV* p, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  ULONG spare[2] = {0, 0};
  if (!pvOut || cjOut < sizeof(ULONG)) {
    pvOut = spare;
    cjOut = sizeof spare;
  }
  DWORD returned = 0;
  return EngDeviceIoControl(p->hDriver, IOCTL_MP_DAL_REQUEST, pvIn, cjIn, pvOut, cjOut, &returned);
}

ULONG InputWord(ULONG cjIn, const void* pvIn, ULONG i) {
  ULONG w = 0;
  if (pvIn && cjIn >= (i + 1) * sizeof(ULONG)) std::memcpy(&w, static_cast<const BYTE*>(pvIn) + i * 4, sizeof w);
  return w;
}

}  // namespace

void vBeginDisplayChange(PDEV* ppdev) {
  if (!SecondControllerQueued(ppdev)) return;
  WaitDisplayStatus(ppdev);
  vWriteRegister(ppdev, kRegDisplayControl2, ulReadRegister(ppdev, kRegDisplayControl2) & ~kDisplayControl2Enable);
  vClearQueueFlags(ppdev, kQsDisplayChange);
}

void vEndDisplayChange(PDEV* ppdev) {
  if (!SecondControllerQueued(ppdev)) return;
  WaitDisplayStatus(ppdev);
  vWriteRegister(ppdev, kRegDisplayControl2, ulReadRegister(ppdev, kRegDisplayControl2) | kDisplayControl2Enable);
  vSetQueueFlags(ppdev, kQsDisplayChange);
}

ULONG bPassThroughQuiesced(PDEV* ppdev, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (ppdev->flStatus & PDEV_TILED_DISPLAY) return 1;
  const ULONG before = Mask(ppdev);
  vBeginDisplayChange(ppdev);
  if (ULONG status = DalRequest(ppdev, cjIn, pvIn, cjOut, pvOut)) {
    vEndDisplayChange(ppdev);
    return status;
  }
  ppdev->flStatus |= PDEV_PASS_THROUGH;
  ppdev->ulDalValue = InputWord(cjIn, pvIn, 2);
  vNotifyDisplayEvent(ppdev, kEventControllers, before | Mask(ppdev));
  return 0;
}

ULONG bPassThroughModeSet(PDEV* ppdev, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (ppdev->flStatus & PDEV_TILED_DISPLAY) return 1;
  const ULONG before = Mask(ppdev);
  if (ULONG status = DalRequest(ppdev, cjIn, pvIn, cjOut, pvOut)) return status;
  STEP_CONTEXT refresh{};
  refresh.ppdev = ppdev;
  refresh.bForward = 1;
  bRunSteps(&gControllerRefreshTable, &refresh);
  ppdev->flStatus &= ~PDEV_PASS_THROUGH;
  vEndDisplayChange(ppdev);
  vNotifyDisplayEvent(ppdev, kEventControllers, before | Mask(ppdev));
  return 0;
}

TQ_END_NAMES

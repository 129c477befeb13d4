// Display-event clients. Outside kernel modules register a callback with an event mask and one buffer per
// kind of event data; every display change calls the clients whose mask meets it, synchronously and in slot
// order, after copying the event's data into their buffers.
#include "tq_events.h"

#include <cstring>

#include "tq_driver.h"
#include "tq_mm.h"

namespace {

ULONG ActiveMask(const PDEV* p) { return p->pulControllerMask ? *p->pulControllerMask : 0; }

BOOL Dal(PDEV* p, ULONG ulCode, ULONG ulIndex, ULONG ulView, PVOID pvReply, ULONG cjReply) {
  DAL_REQUEST header{sizeof header, ulCode, ulIndex, ulView};
  std::memset(pvReply, 0, cjReply);
  return bMiniportRequest(p->hDriver, IOCTL_MP_DAL_REQUEST, &header, sizeof header, pvReply, cjReply);
}

}  // namespace

TQ_BEGIN_NAMES

// One display-layer read each, of a controller or display of the view; the reply zeroed first.
BOOL bDalGetControllerInfo(PDEV* p, DAL_CONTROLLER_INFO_REPLY* pReply, ULONG ulController, ULONG ulView) {
  return Dal(p, DALREQ_CONTROLLER_GET_INFO, ulController, ulView, pReply, sizeof *pReply);
}
BOOL bDalGetControllerConfig(PDEV* p, DAL_CONTROLLER_CONFIG* pReply, ULONG ulController, ULONG ulView) {
  return Dal(p, DALREQ_CONTROLLER_GET_CONFIG, ulController, ulView, pReply, sizeof *pReply);
}
BOOL bDalGetControllerTiming(PDEV* p, DAL_CONTROLLER_TIMING_REPLY* pReply, ULONG ulController, ULONG ulView) {
  return Dal(p, DALREQ_CONTROLLER_GET_TIMING, ulController, ulView, pReply, sizeof *pReply);
}
BOOL bDalGetDisplayInfo(PDEV* p, DAL_DISPLAY_INFO_REPLY* pReply, ULONG ulDisplay, ULONG ulView) {
  return Dal(p, DALREQ_DISPLAY_GET_INFO, ulDisplay, ulView, pReply, sizeof *pReply);
}

TQ_END_NAMES

namespace {

ULONG Dword(const BYTE* pb, ULONG off) {
  ULONG v;
  std::memcpy(&v, pb + off, sizeof v);
  return v;
}

// A client buffer's size is its first dword.
ULONG BufferSize(const void* pv) {
  ULONG cj;
  std::memcpy(&cj, pv, sizeof cj);
  return cj;
}

DRV_TIMER_RECORD TimerRecord(const PDEV* p) {
  DRV_TIMER_RECORD r{};
  r.cjSize = DEVT_TIMER_BYTES;
  r.cRemaining = p->requestTimer[3];
  r.flTimer = p->requestTimer[4];
  return r;
}

BOOL ReadPowerStateInfo(PDEV* p, BYTE (&info)[DEVT_POWER_STATE_BYTES]) {
  static_assert(sizeof info == DAL_POWER_STATE_INFO_BYTES);
  return Dal(p, DALREQ_ADAPTER_GET_POWER_STATE_INFO, 0, p->ulView, info, sizeof info);
}

void Call(const CLIENT_SLOT& slot, ULONG flEvents, PVOID pvBuffer, PVOID pvBuffer2) {
  DRV_EVENT_RECORD ev{};
  ev.cjSize = DRV_EVENT_RECORD_SIZE;
  ev.flEvents = flEvents;
  ev.pvBuffer = pvBuffer;
  ev.pvBuffer2 = pvBuffer2;
  ev.pvContext = slot.pvContext;
  slot.pfnCallback(&ev);
}

// Buffer checks of a registration, by the kinds its mask names; 0 when every buffer to be filled holds its data.
ULONG CheckBuffers(const DRV_CLIENT_REGISTRATION& r) {
  const ULONG m = r.flEventMask;
  const PVOID pv = r.pvBuffer;
  auto fits = [&](ULONG cj) { return pv && BufferSize(pv) >= cj; };
  if (m & DEVT_TIMING_GROUP) {
    if (m & (DEVT_KIND_2000 | DEVT_REQUEST_TIMER)) return 2;
    if (!pv) return 5;
    if (BufferSize(pv) < DEVT_TIMING_BYTES) return 3;
    if (r.pvBuffer2 && BufferSize(r.pvBuffer2) < DEVT_TIMING_BYTES) return 3;
  }
  if (m & DEVT_KIND_2000) {
    if (m & DEVT_REQUEST_TIMER) return 2;
    if (!fits(DEVT_KIND_2000_BYTES)) return 3;
  }
  if ((m & DEVT_REQUEST_TIMER) && !fits(DEVT_TIMER_BYTES)) return 3;
  // Theater and pass-through data are copied into the buffer too: their sizes are checked like the others'.
  if ((m & DEVT_THEATER) && !fits(DEVT_THEATER_BYTES)) return 3;
  if ((m & DEVT_PASS_THROUGH) && !fits(DEVT_PASS_THROUGH_BYTES)) return 3;
  if ((m & DEVT_POWER_STATE) && !(pv && BufferSize(pv) == DEVT_POWER_STATE_BYTES)) return 3;
  return 0;
}

// Controller records of the notification: index 0 for controller 1, 1 for controller 2 (bHave: the
// controller is one of the event's).
struct TimingData {
  CONTROLLER_RECORD rec[2];
  BOOL bHave[2];
};

}  // namespace

TQ_BEGIN_NAMES

BOOL bBuildControllerRecord(PDEV* p, ULONG ulController, CONTROLLER_RECORD* pRecord) {
  std::memset(pRecord, 0, sizeof *pRecord);
  if (ulController != 1 && ulController != 2) return FALSE;
  const ULONG c = ulController - 1;
  DAL_CONTROLLER_CONFIG config;
  DAL_CONTROLLER_TIMING_REPLY timing;
  if (!bDalGetControllerConfig(p, &config, c, p->ulView)) return FALSE;
  if (!bDalGetControllerTiming(p, &timing, c, p->ulView)) return FALSE;

  const ULONG active = ActiveMask(p);
  CONTROLLER_RECORD& r = *pRecord;
  r.cjSize = DEVT_TIMING_BYTES;
  r.flFlags = CONTROLLER_RECORD_ALWAYS;
  if (timing.ulFlags & DAL_TIMING_READ_BACK) {
    r.ulTiming4 = timing.usTopBorder;
    r.ulTiming8 = timing.usBottomBorder;
    r.flFlags |= CONTROLLER_RECORD_TIMING;
  }
  r.ulConfig12 = config.ulHeight;
  r.xVisible = p->arclVisible[c].left;
  r.yVisible = p->arclVisible[c].top;
  // The first display of the controller of kind 2 or 3, among the seven the configuration names.
  for (ULONG d = 0; d < 7; ++d) {
    if (!(config.ulDisplayMask & (1u << d))) continue;
    DAL_DISPLAY_INFO_REPLY info;
    if (!bDalGetDisplayInfo(p, &info, d, p->ulView)) continue;
    if (info.ulKind == DAL_DISPLAY_KIND_LCD || info.ulKind == DAL_DISPLAY_KIND_DFP) {
      r.flDigitalDisplay = ulController;
      r.ulDisplayValue = info.ulHeight;
      break;
    }
  }
  r.flController = ulController;
  r.flActiveControllers = active;
  r.ulControllerArg = (active & 3) == 3 ? 1 : ulController;
  r.ulDisplayStart = p->aulDisplayStart[c];
  r.ulConfig8 = config.ulWidth;
  r.ulBitsPerPixel = p->cjPixel * 8;
  r.cxMode = p->cxMode;
  r.cyMode = p->cyMode;
  r.cxPitch = p->cxPrimaryPitch;
  if (config.ulStatusFlags & DAL_CONFIG_STATUS_GENERAL_BIT0) r.flFlags |= CONTROLLER_RECORD_CONFIG_BIT1;
  if (p->flStatus & PDEV_TILING_1) r.flFlags |= 0x4;
  if (p->flStatus & PDEV_TILING_2) r.flFlags |= 0x10;
  r.xDesktop = p->xDesktop;
  r.yDesktop = p->yDesktop;
  return TRUE;
}

void vNotifyDisplayEvent(PDEV* p, ULONG E, ULONG C) {
  if (!p) return;
  // The data is built once, and only when some client will hear the event.
  ULONG heard = 0;
  for (const CLIENT_SLOT& slot : p->aClient)
    if (slot.pfnCallback) heard |= E & slot.flEventMask;
  if (!heard) return;
  TimingData timing{};
  DRV_TIMER_RECORD timer{};
  if (heard & DEVT_TIMING_GROUP) {
    // Built for each controller of the event, whether or not the display layer answers (then zeroed).
    for (ULONG c = 0; c < 2; ++c) {
      if (!(C & (1u << c))) continue;
      bBuildControllerRecord(p, c + 1, &timing.rec[c]);
      timing.bHave[c] = TRUE;
    }
  }
  if (heard & DEVT_REQUEST_TIMER) timer = TimerRecord(p);  // also beside timing bits: a timer client gets its data
  const BOOL bSplit = (p->flStatus & (PDEV_SPLIT_COLUMNS | PDEV_SPLIT_ROWS)) != 0;

  for (CLIENT_SLOT& slot : p->aClient) {
    ULONG D = E & slot.flEventMask;
    if (!D || !slot.pfnCallback) continue;
    if (D & DEVT_TIMING_GROUP) {
      PVOID pv2 = nullptr;
      // A record the display layer could not answer is delivered zeroed: the client never keeps the last
      // event's controller (its old display start or mode) as this one's.
      if (timing.bHave[0] && slot.pvTiming1) std::memcpy(slot.pvTiming1, &timing.rec[0], DEVT_TIMING_BYTES);
      if (timing.bHave[1]) {
        if ((bSplit || C == 3) && slot.pvTiming2) {
          std::memcpy(slot.pvTiming2, &timing.rec[1], DEVT_TIMING_BYTES);
          pv2 = slot.pvTiming2;
        } else if (slot.pvTiming1) {
          std::memcpy(slot.pvTiming1, &timing.rec[1], DEVT_TIMING_BYTES);
        }
      }
      const ULONG delivered = D & ~(DEVT_KIND_2000 | DEVT_REQUEST_TIMER);
      Call(slot, delivered, slot.pvTiming1, pv2);
      D &= ~delivered;
    }
    if (D & DEVT_REQUEST_TIMER) {
      if (slot.pvTimer) std::memcpy(slot.pvTimer, &timer, sizeof timer);
      Call(slot, D, slot.pvTimer, nullptr);
      D &= ~DEVT_REQUEST_TIMER;
    }
    if (D & DEVT_THEATER) {
      if (slot.pvTheater) std::memcpy(slot.pvTheater, p->theaterState, DEVT_THEATER_BYTES);
      Call(slot, D, slot.pvTheater, nullptr);
      D &= ~DEVT_THEATER;
    }
    if (D & DEVT_PASS_THROUGH) {
      if (slot.pvPassThrough) {
        if (p->pPassThrough)
          std::memcpy(slot.pvPassThrough, p->pPassThrough, DEVT_PASS_THROUGH_BYTES);
        else
          std::memset(slot.pvPassThrough, 0, DEVT_PASS_THROUGH_BYTES);
      }
      Call(slot, D, slot.pvPassThrough, nullptr);
      D &= ~DEVT_PASS_THROUGH;
    }
    if (D & DEVT_POWER_STATE) {
      BYTE info[DEVT_POWER_STATE_BYTES];
      if (ReadPowerStateInfo(p, info)) {
        if (slot.pvPowerState) std::memcpy(slot.pvPowerState, info, sizeof info);
        Call(slot, D, slot.pvPowerState, nullptr);
      }
      D &= ~DEVT_POWER_STATE;
    }
    if (D) Call(slot, D, nullptr, nullptr);
  }
}

ULONG ulRegisterClient(PDEV* p, ULONG cjIn, PVOID pvIn) {
  if (!pvIn) return 3;
  DRV_CLIENT_REGISTRATION r{};
  std::memcpy(&r, pvIn, cjIn < sizeof r ? cjIn : sizeof r);
  if (cjIn < DRV_CLIENT_REGISTRATION_SIZE || r.cjSize < DRV_CLIENT_REGISTRATION_SIZE) return 3;
  if ((r.flEventMask & (DEVT_RESERVED_200 | DEVT_RESERVED_400)) || !(r.flFlags & DRV_CLIENT_FLAG_REQUIRED)) return 2;
  if (!r.pfnCallback || !r.flEventMask) return 2;  // a slot needs a key and a mask to be found again
  if (const ULONG bad = CheckBuffers(r)) return bad;

  CLIENT_SLOT* slot = nullptr;
  for (CLIENT_SLOT& s : p->aClient)
    if (s.flEventMask && s.pfnCallback == r.pfnCallback) slot = &s;
  if (!slot)
    for (CLIENT_SLOT& s : p->aClient)
      if (!s.flEventMask) {
        slot = &s;
        break;
      }
  if (!slot) return 1;

  // The power-state data is read first: a failed read leaves the slot as it was.
  BYTE power[DEVT_POWER_STATE_BYTES];
  if ((r.flEventMask & DEVT_POWER_STATE) && !ReadPowerStateInfo(p, power)) return 1;

  const ULONG m = r.flEventMask;
  if (!slot->flEventMask) *slot = CLIENT_SLOT{};
  slot->flEventMask |= m;
  slot->pfnCallback = r.pfnCallback;
  slot->pvContext = r.pvContext;
  if (m & DEVT_TIMING_GROUP) {
    slot->pvTiming1 = r.pvBuffer;
    slot->pvTiming2 = r.pvBuffer2;
    const ULONG active = ActiveMask(p);
    CONTROLLER_RECORD rec;
    const ULONG first = (active & 1) ? 1 : ((active & 2) ? 2 : 0);
    if (first && bBuildControllerRecord(p, first, &rec)) std::memcpy(r.pvBuffer, &rec, sizeof rec);
    if (r.pvBuffer2) {
      if ((active & 3) == 3 && bBuildControllerRecord(p, 2, &rec))
        std::memcpy(r.pvBuffer2, &rec, sizeof rec);
      else
        std::memset(r.pvBuffer2, 0, DEVT_TIMING_BYTES);
    }
  }
  if (m & DEVT_KIND_2000) slot->pvKind2000 = r.pvBuffer;
  if (m & DEVT_REQUEST_TIMER) {
    slot->pvTimer = r.pvBuffer;
    const DRV_TIMER_RECORD t = TimerRecord(p);
    std::memcpy(r.pvBuffer, &t, sizeof t);
  }
  if (m & DEVT_THEATER) {
    slot->pvTheater = r.pvBuffer;
    MP_THEATER_MODE theater{};
    if (bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_THEATER_MODE, nullptr, 0, &theater, sizeof theater)) {
      DRVREQ_THEATER t{};
      t.cjSize = theater.ulSize;
      t.flMode = theater.ulTheaterMode;
      t.ulSavedSettings = theater.ulSavedSettings;
      t.ulTheaterWord = theater.ulTheaterWord;
      static_assert(sizeof t == sizeof p->theaterState);
      std::memcpy(p->theaterState, &t, sizeof t);
    }
    std::memcpy(r.pvBuffer, p->theaterState, DEVT_THEATER_BYTES);
  }
  if (m & DEVT_PASS_THROUGH) slot->pvPassThrough = r.pvBuffer;
  if (m & DEVT_POWER_STATE) {
    slot->pvPowerState = r.pvBuffer;
    std::memcpy(r.pvBuffer, power, sizeof power);
  }
  return 0;
}

ULONG ulUnregisterClient(PDEV* p, ULONG cjIn, PVOID pvIn) {
  if (!pvIn || cjIn < DRV_CLIENT_REGISTRATION_SIZE) return 3;
  DRV_CLIENT_REGISTRATION r;
  std::memcpy(&r, pvIn, sizeof r);
  for (CLIENT_SLOT& s : p->aClient)
    if (s.flEventMask && s.pfnCallback == r.pfnCallback) {
      s = CLIENT_SLOT{};
      return 0;
    }
  return 1;
}

ULONG ulSignalClients(PDEV* p, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (!pvIn) return 5;
  if (cjIn != TQ_SIGNAL_CLIENTS_SIZE) return 3;
  if (!pvOut) return 6;
  if (cjOut != TQ_SIGNAL_CLIENTS_OUT) return 4;
  if (Dword(static_cast<const BYTE*>(pvIn), 4) != TQ_SIGNAL_CLIENTS_KIND) return 1;
  vNotifyDisplayEvent(p, DEVT_POWER_STATE, 0);
  BYTE info[DEVT_POWER_STATE_BYTES];
  DAL_POWER_STATE_REPLY state;
  if (ReadPowerStateInfo(p, info) && Dal(p, DALREQ_ADAPTER_GET_POWER_STATE, 0, p->ulView, &state, sizeof state)) {
    if (auto update = MmService<PFN_QS_UPDATE_CONTEXT_SWITCH>(CMMQS_ID_QS_UPDATE_CONTEXT_SWITCH))
      update(reinterpret_cast<ULONG_PTR>(pMmDevice(p)), reinterpret_cast<ULONG_PTR>(&p->hDriver),
             reinterpret_cast<ULONG_PTR>(info), reinterpret_cast<ULONG_PTR>(&state));
  }
  return 0;
}

void vClearClientMasks(PDEV* p) {
  for (CLIENT_SLOT& s : p->aClient) s.flEventMask = 0;
}

TQ_END_NAMES

// The controllers' video overlays: handing them out and back with the bandwidth they take, and the
// video request family (claims, stream bandwidth, overlays, options, CRC, registers, capabilities).
#include <cstring>

#include "dal_display.h"
#include "dal_mode_support.h"
#include "dal_modes.h"
#include "dal_overlay_modes.h"
#include "dal_request.h"
#include "dal_seams.h"

namespace {

// Per-controller capability bits of the controller object.
constexpr ULONG kCapOverlay = 0x2;
constexpr ULONG kCapEnableOverlay = 0x100;
constexpr ULONG kCapClaim[3] = {0x1000, 0x2000, 0x4000};

constexpr ULONG kClaimAll = 0x7;
constexpr ULONG kVideoVersion = 0x10004;

// The bits per pixel of an overlay format type (0-8). Type 0 is what the memory manager asks for its video
// surfaces (every format but its three RGB ones): a packed 16-bit video format, which the controller object
// converts through its colour matrix as it does every type below 6.
constexpr ULONG kFormatBits[9] = {16, 16, 16, 12, 9, 9, 16, 16, 32};
bool Packed(ULONG type) { return type != 3 && type != 4 && type != 5; }

GCO_FIXED Unpack(ULONG packed) { return GCO_FIXED{packed >> 8, packed & 0xFF}; }
bool IsZero(const GCO_FIXED& f) { return !f.ulWhole && !f.ulFraction; }

DAL_CONTROLLER* Controller(DAL_INSTANCE* inst, ULONG c) {
  if (!inst || c >= inst->ulControllerCount || c >= DAL_MAX_CONTROLLERS) return nullptr;
  DAL_CONTROLLER* ctl = &inst->aControllers[c];
  return ctl->pInterface ? ctl : nullptr;
}

ULONG Word(const DAL_REQUEST* r, ULONG offset) {
  ULONG v;
  std::memcpy(&v, reinterpret_cast<const UCHAR*>(r) + offset, 4);
  return v;
}
void Put(PVOID reply, ULONG offset, ULONG v) { std::memcpy(static_cast<UCHAR*>(reply) + offset, &v, 4); }

// The overlay mode restriction as it would stand with an overlay on the controller: its view's
// controllers with their current modes and displays.
bool ModesAllowOverlay(DAL_INSTANCE* inst, ULONG c) {
  ULONG controllers = 1u << c;
  for (ULONG v = 0; v < DAL_MAX_VIEWS; ++v)
    if (inst->aulViewControllers[v] & (1u << c)) controllers = inst->aulViewControllers[v];
  UCHAR record[DAL_OVERLAY_ENTRY_BYTES * DAL_MAX_CONTROLLERS] = {};
  for (ULONG k = 0; k < inst->ulControllerCount && k < DAL_MAX_CONTROLLERS; ++k) {
    if (!(controllers & (1u << k))) continue;
    std::memcpy(record + DAL_OVERLAY_ENTRY_BYTES * k, &inst->aControllers[k].CurrentMode, sizeof(DAL_MODE));
    record[DAL_OVERLAY_ENTRY_BYTES * k + sizeof(DAL_MODE)] = static_cast<UCHAR>(inst->aControllers[k].ulDisplayMask);
  }
  ULONG& state = inst->aControllers[c].ulOverlayState;
  const ULONG saved = state;
  state |= DAL_OVERLAY_ALLOCATED;
  const bool allowed = bDALCheckOverlayModes(inst, record);
  state = saved;
  return allowed;
}

// Marks the overlay given and brings its controller's displays to the state an overlay needs.
void Given(DAL_INSTANCE* inst, ULONG c, ULONG type) {
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  // Alpha and per-pixel alpha start from their defaults with every overlay.
  vDALReloadOverlayAdjustments(inst);
  ctl.ulOverlayState |= DAL_OVERLAY_ALLOCATED;
  const GCO_INTERFACE* gco = ctl.pInterface;
  if ((gco->aulControllerCaps[c] & kCapEnableOverlay) && (gco->ulCapsS & GCO_S_ENABLE_OVERLAY) && gco->EnableOverlay)
    gco->EnableOverlay(ctl.pvPrivate, c);
  if (type >= 6)
    ctl.ulOverlayState |= DAL_OVERLAY_WIDE_FORMAT;
  else
    ctl.ulOverlayState &= ~DAL_OVERLAY_WIDE_FORMAT;
  vDALApplyOverlayAdjustments(inst, c);
  // A panel at its reduced refresh goes back to its normal one while the overlay plays.
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if ((ctl.ulDisplayMask & (1u << i)) && pDALDisplay(inst, i) &&
        (inst->aDisplays[i].ulFlags & DAL_DISPLAY_F_REDUCED_REFRESH))
      vDALApplyPanelRefresh(inst, i, 0);
}

// The display of the mask that comes first in the display priority order, or DAL_NO_DISPLAY.
ULONG LeadingDisplay(DAL_INSTANCE* inst, ULONG mask) {
  for (ULONG p = 0; p < DAL_MAX_DISPLAYS; ++p) {
    const ULONG type = inst->aulPrioritySequence[p];
    for (ULONG i = 0; type && i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
      if ((mask & (1u << i)) && pDALDisplay(inst, i) && (ulDALDisplayType(&inst->aDisplays[i]) & type)) return i;
  }
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if (mask & (1u << i)) return i;
  return DAL_NO_DISPLAY;
}

// The first controller of a view, or null.
DAL_CONTROLLER* FirstOfView(DAL_INSTANCE* inst, ULONG view) {
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
    if (inst->aulViewControllers[view] & (1u << c)) return Controller(inst, c);
  return nullptr;
}

// A controller a request names: 6 beyond the count or when another view holds it.
ULONG CheckController(DAL_INSTANCE* inst, ULONG c, ULONG view) {
  if (!Controller(inst, c)) return DAL_RESULT_BAD_PARAMETER;
  if (bDALHeldByOtherView(inst, c, view)) return DAL_RESULT_BAD_PARAMETER;
  return DAL_RESULT_OK;
}

ULONG Acquire(DAL_INSTANCE* inst, ULONG kind, PVOID reply) {
  if (kind < 1 || kind > 3) return DAL_RESULT_BAD_PARAMETER;
  const DAL_CONTROLLER* c0 = Controller(inst, 0);
  if (!c0 || !(c0->pInterface->aulControllerCaps[0] & kCapClaim[kind - 1])) return DAL_RESULT_NOT_SUPPORTED;
  const ULONG bits = kind == 3 ? kClaimAll : 1u << (kind - 1);
  if (inst->ulVideoClaim & bits) return DAL_RESULT_BAD_PARAMETER;
  inst->ulVideoClaim |= bits;
  Put(reply, 0, 8);
  Put(reply, 4, bits);
  return DAL_RESULT_OK;
}

ULONG Release(DAL_INSTANCE* inst, ULONG bits) {
  ULONG& claim = inst->ulVideoClaim;
  if ((bits & kClaimAll) == kClaimAll) {
    if ((claim & kClaimAll) != kClaimAll) return DAL_RESULT_BAD_PARAMETER;
    claim &= ~kClaimAll;
    return DAL_RESULT_OK;
  }
  const ULONG bit = (bits & 0x1) ? 0x1 : (bits & 0x2) ? 0x2 : 0;
  if (!bit || !(claim & bit) || (claim & kClaimAll) == kClaimAll) return DAL_RESULT_BAD_PARAMETER;
  claim &= ~bit;
  return DAL_RESULT_OK;
}

ULONG QueryCaps(DAL_INSTANCE* inst, const DAL_REQUEST* r) {
  const ULONG code = Word(r, 20);
  const DAL_CONTROLLER* first = FirstOfView(inst, r->ulView);
  const ULONG s = first ? first->pInterface->ulCapsS : 0;
  switch (code) {
    case DALREQ_VIDEO_GET_BIOS_INFO_TABLE:
    case DALREQ_VIDEO_GET_BIOS_DATA_TABLE:
      return (s & (GCO_S_BIOS_INFO_TABLE | GCO_S_BIOS_DATA_TABLE)) ? DAL_RESULT_OK : DAL_RESULT_NOT_SUPPORTED;
    case DALREQ_VIDEO_ALLOCATE_OVERLAY:
      return (inst->ulStateFlags & DAL_STATE_RESERVED452) ? DAL_RESULT_NOT_SUPPORTED : DAL_RESULT_OK;
    case DALREQ_VIDEO_ALLOCATE_OVERLAY_EX:
      return (inst->ulStateFlags & DAL_STATE_RESERVED452) ? DAL_RESULT_OK : DAL_RESULT_NOT_SUPPORTED;
    case DALREQ_VIDEO_GET_CRC:
    case DALREQ_VIDEO_ACCESS_REGISTER: {
      const DAL_CONTROLLER* c = Controller(inst, r->ulIndex);
      if (!c) return DAL_RESULT_BAD_PARAMETER;
      return (c->pInterface->ulCapsS & (GCO_S_GET_CRC | GCO_S_ACCESS_REGISTER)) ? DAL_RESULT_OK
                                                                                : DAL_RESULT_NOT_SUPPORTED;
    }
    case DALREQ_VIDEO_REPROGRAM_DISPLAY_FIFO:
      return first && (first->pInterface->ulCapsP & GCO_P_REPROGRAM_FIFO) ? DAL_RESULT_OK : DAL_RESULT_NOT_SUPPORTED;
    default:
      break;
  }
  if ((code >= DALREQ_VIDEO_GET_VERSION && code <= DALREQ_VIDEO_GET_DEVICE_ID) || code == DALREQ_VIDEO_RELEASE_OVERLAY ||
      code == DALREQ_VIDEO_SET_OPTIONS || code == DALREQ_VIDEO_GET_CONTROLLER_BANDWIDTH ||
      (code >= DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE && code <= DALREQ_VIDEO_RESTORE_CONTROLLER_MODE))
    return DAL_RESULT_OK;
  return DAL_RESULT_NOT_SUPPORTED;
}

// Copies the view's video BIOS table after the reply's first 8 bytes, as far as the reply reaches:
// {reply size, table length, bytes}; a short reply gets the table's head and its whole length. The
// table is read into a buffer of our own first, so a refusal (no slot, no table, a length beyond what
// was offered) leaves the reply untouched. Answers the table's length.
constexpr ULONG kBiosTableRoom = 256;
ULONG BiosTable(DAL_INSTANCE* inst, const DAL_REQUEST* r, PVOID reply, ULONG replyLength) {
  DAL_CONTROLLER* first = FirstOfView(inst, r->ulView);
  if (!first) return 0;
  const GCO_INTERFACE* gco = first->pInterface;
  const bool info = r->ulCode == DALREQ_VIDEO_GET_BIOS_INFO_TABLE;
  ULONG (*slot)(PVOID, PVOID, PULONG) = info ? gco->GetBiosInfoTable : gco->GetBiosDataTable;
  if (!(gco->ulCapsS & (info ? GCO_S_BIOS_INFO_TABLE : GCO_S_BIOS_DATA_TABLE)) || !slot) return 0;
  UCHAR table[kBiosTableRoom] = {};
  ULONG length = kBiosTableRoom;
  if (!slot(first->pvPrivate, table, &length) || !length || length > kBiosTableRoom) return 0;
  Put(reply, 0, replyLength);
  Put(reply, 4, length);
  const ULONG space = replyLength - 8;
  std::memcpy(static_cast<UCHAR*>(reply) + 8, table, length < space ? length : space);
  return length;
}

// The controller bandwidth reply: {152, first available pair, the current mode's bandwidth, ..., at 44 the
// reserved-bandwidth limits and at 60 the mode's reserved pair (both under S 0x20000000), at 124 the
// current mode, at 144 the overlay adjustment index}. Built aside and copied whole.
using PFN_VIDEO_LIMITS = ULONG (*)(PVOID Handle, GCO_FIXED* Limits, DAL_MODE* Mode, ULONG DisplayTypes);
using PFN_VIDEO_RESERVED_PAIR = ULONG (*)(PVOID Handle, DAL_MODE* Mode, GCO_FIXED* Pair);
constexpr ULONG kBandwidthReply = 152;
static_assert(sizeof(DAL_MODE) == 20, "the bandwidth reply holds a 20-byte mode at 124");
template <typename F>
F VideoSlot(PFN_GXO_RESERVED slot) {
  return reinterpret_cast<F>(slot);
}
// The reserved-bandwidth check with one more reservation: the table as it stands with the record at the
// given place, each controller's limits for its current mode. TRUE (and the record stored) when it passes
// or the horizontal-time check is off.
bool ReserveRecord(DAL_INSTANCE* inst, ULONG c, ULONG place) {
  static_assert(sizeof(DAL_INSTANCE::aulBandwidthReservations) == DAL_RESERVATIONS * sizeof(DAL_BANDWIDTH_RESERVATION));
  auto* stored = reinterpret_cast<DAL_BANDWIDTH_RESERVATION*>(inst->aulBandwidthReservations);
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  DAL_BANDWIDTH_RESERVATION table[DAL_RESERVATIONS];
  std::memcpy(table, stored, sizeof table);
  table[place] = DAL_BANDWIDTH_RESERVATION{1, c, {}};
  DAL_MODE mode = ctl.CurrentMode;
  if (gco->Reserved120) VideoSlot<PFN_VIDEO_RESERVED_PAIR>(gco->Reserved120)(ctl.pvPrivate, &mode, &table[place].Pair);
  if (inst->ulHTimeCheck) {
    GCO_FIXED limits[DAL_MAX_CONTROLLERS][2] = {};
    DAL_MODE modes[DAL_MAX_CONTROLLERS] = {};
    ULONG types[DAL_MAX_CONTROLLERS] = {};
    for (ULONG k = 0; k < inst->ulControllerCount && k < DAL_MAX_CONTROLLERS; ++k) {
      DAL_CONTROLLER& other = inst->aControllers[k];
      modes[k] = other.CurrentMode;
      types[k] = other.ulDisplayTypes;
      DAL_MODE asked = other.CurrentMode;
      if (other.pInterface->Reserved84)
        VideoSlot<PFN_VIDEO_LIMITS>(other.pInterface->Reserved84)(other.pvPrivate, limits[k], &asked, types[k]);
    }
    const GCO_FIXED flat[DAL_MAX_CONTROLLERS] = {limits[0][0], limits[1][0]};
    if (!bDALValidateReservedBandwidth(inst, table, flat, modes, types)) return false;
  }
  stored[place] = table[place];
  return true;
}

// Takes an amount from an available pair: all of it when it fits; when it does not, refused under the
// bandwidth check, else nothing is taken (and so nothing is given back later).
bool Take(DAL_INSTANCE* inst, GCO_FIXED* available, const GCO_FIXED& need, GCO_FIXED* taken) {
  *taken = GCO_FIXED{};
  if (bGCOCompareBandwidth(*available, need)) {
    vDALSubtractBandwidth(available, &need);
    *taken = need;
    return true;
  }
  return !inst->ulBandwidthCheck;
}

constexpr ULONG kStreamReservation = 3;
constexpr ULONG kOverlayReservation = 0;

// The reservation slot a stream number (1 or 2) names; DAL_VIDEO_STREAMS for any other number.
ULONG ulDALBandwidthSlotIndex(ULONG id) {
  return id >= 1 && id <= DAL_VIDEO_STREAMS ? id - 1 : DAL_VIDEO_STREAMS;
}

// Reserves display bandwidth for a video stream (id 1 or 2) on the view's first controller.
ULONG ReserveStream(DAL_INSTANCE* inst, const DAL_REQUEST* r, PVOID reply) {
  const ULONG id = Word(r, 40), index = ulDALBandwidthSlotIndex(id);
  if (index >= DAL_VIDEO_STREAMS) return DAL_RESULT_BAD_PARAMETER;
  DAL_VIDEO_STREAM& slot = inst->aStreams[index];
  if (slot.ulInUse) return DAL_RESULT_BAD_PARAMETER;
  ULONG c = DAL_MAX_CONTROLLERS;
  for (ULONG k = 0; k < inst->ulControllerCount && k < DAL_MAX_CONTROLLERS && c == DAL_MAX_CONTROLLERS; ++k)
    if (inst->aulViewControllers[r->ulView] & (1u << k)) c = k;
  if (!Controller(inst, c)) return DAL_RESULT_BAD_PARAMETER;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  ULONG record[2] = {Word(r, 24), Word(r, 20)};
  GCO_FIXED need[2] = {}, taken[2] = {};
  const bool accounted = (gco->ulCapsS & GCO_S_BANDWIDTH) && gco->GetExtraBandwidth;
  const bool second = accounted && (gco->ulCapsS & GCO_S_PEAK_BANDWIDTH_LEGACY) && gco->GetExtraBandwidth2;
  if (accounted) {
    gco->GetExtraBandwidth(ctl.pvPrivate, record, &need[0]);
    if (second) gco->GetExtraBandwidth2(ctl.pvPrivate, record, &need[1]);
    const bool fits = bGCOCompareBandwidth(gco->FirstAvailable, need[0]) &&
                      (!second || bGCOCompareBandwidth(gco->SecondAvailable, need[1]));
    if (!fits && inst->ulBandwidthCheck) return DAL_RESULT_BAD_INDEX;
  }
  if ((gco->ulCapsS & GCO_S_RESERVED84) && !ReserveRecord(inst, c, kStreamReservation)) return DAL_RESULT_BAD_INDEX;
  if (accounted) {
    Take(inst, &gco->FirstAvailable, need[0], &taken[0]);
    if (second) Take(inst, &gco->SecondAvailable, need[1], &taken[1]);
  }
  slot = DAL_VIDEO_STREAM{1, Word(r, 20), {Word(r, 24), Word(r, 28), Word(r, 32), Word(r, 36)}, {taken[0], taken[1]}};
  Put(reply, 0, 8);
  Put(reply, 4, id);
  return DAL_RESULT_OK;
}

ULONG ReleaseStream(DAL_INSTANCE* inst, ULONG id) {
  const ULONG index = ulDALBandwidthSlotIndex(id);
  if (index >= DAL_VIDEO_STREAMS || !inst->aStreams[index].ulInUse) return DAL_RESULT_BAD_PARAMETER;
  DAL_VIDEO_STREAM& slot = inst->aStreams[index];
  auto* table = reinterpret_cast<DAL_BANDWIDTH_RESERVATION*>(inst->aulBandwidthReservations);
  table[kStreamReservation] = DAL_BANDWIDTH_RESERVATION{};
  if (DAL_CONTROLLER* c0 = Controller(inst, 0)) {
    if (!IsZero(slot.Taken[0])) vDALAddBandwidth(&c0->pInterface->FirstAvailable, &slot.Taken[0]);
    if (!IsZero(slot.Taken[1])) vDALAddBandwidth(&c0->pInterface->SecondAvailable, &slot.Taken[1]);
  }
  slot = DAL_VIDEO_STREAM{};
  return DAL_RESULT_OK;
}

void ControllerBandwidth(DAL_INSTANCE* inst, ULONG c, PVOID reply) {
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  UCHAR out[kBandwidthReply] = {};
  auto put = [&](ULONG offset, const void* data, ULONG size) { std::memcpy(out + offset, data, size); };
  put(0, &kBandwidthReply, 4);
  put(4, &gco->FirstAvailable, sizeof(GCO_FIXED));
  DAL_MODE mode = ctl.CurrentMode;
  GCO_CRTC_TIMING timing{};
  GCO_CRTC_TIMING* current = nullptr;
  if ((gco->ulCapsH & GCO_H_MODE_BANDWIDTH) && gco->GetCurrentBandwidth &&
      gco->GetCurrentBandwidth(ctl.pvPrivate, c, 0, &timing))
    current = &timing;
  const GCO_FIXED need = DALControllerModeBandwidth(&ctl, c, &mode, current, FALSE);
  put(12, &need, sizeof need);
  if (gco->ulCapsS & GCO_S_RESERVED84) {
    GCO_FIXED limits[2] = {};
    DAL_MODE asked = ctl.CurrentMode;
    if (gco->Reserved84)
      VideoSlot<PFN_VIDEO_LIMITS>(gco->Reserved84)(ctl.pvPrivate, limits, &asked, ctl.ulDisplayTypes);
    put(44, limits, sizeof limits);
    GCO_FIXED pair{};
    asked = ctl.CurrentMode;
    if (gco->Reserved116) VideoSlot<PFN_VIDEO_RESERVED_PAIR>(gco->Reserved116)(ctl.pvPrivate, &asked, &pair);
    put(60, &pair, sizeof pair);
  }
  put(124, &ctl.CurrentMode, sizeof(DAL_MODE));
  const ULONG index = ctl.ulDisplayTypes & DAL_DISPLAY_TYPES;  // the controller's overlay adjustment index
  put(144, &index, 4);
  std::memcpy(reply, out, sizeof out);
}

// The size rule of each code: input at least (or exactly) so many bytes, reply at least so many.
struct VideoRow {
  ULONG code;
  ULONG input;
  bool exact;
  ULONG reply;
};
constexpr VideoRow kVideoRows[] = {
    {DALREQ_VIDEO_GET_VERSION, 16, false, 8},
    {DALREQ_VIDEO_ACQUIRE, 28, false, 8},
    {DALREQ_VIDEO_RESERVE_BANDWIDTH, 48, false, 8},
    {DALREQ_VIDEO_RELEASE, 16, false, 0},
    {DALREQ_VIDEO_RELEASE_BANDWIDTH, 16, false, 0},
    {DALREQ_VIDEO_GET_DEVICE_ID, 16, false, 12},
    {DALREQ_VIDEO_GET_BIOS_INFO_TABLE, 16, false, 8},
    {DALREQ_VIDEO_GET_BIOS_DATA_TABLE, 16, false, 8},
    {DALREQ_VIDEO_ALLOCATE_OVERLAY, 40, false, 8},
    {DALREQ_VIDEO_RELEASE_OVERLAY, 16, false, 0},
    {DALREQ_VIDEO_SET_OPTIONS, 28, false, 0},
    {DALREQ_VIDEO_GET_CRC, 32, false, 8},
    {DALREQ_VIDEO_GET_CONTROLLER_BANDWIDTH, 16, false, 152},
    {DALREQ_VIDEO_ACCESS_REGISTER, 52, false, 8},
    {DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE, 56, false, 0},
    {DALREQ_VIDEO_SET_CONTROLLER_MODE, 56, false, 0},
    {DALREQ_VIDEO_RESTORE_CONTROLLER_MODE, 16, true, 0},
    {DALREQ_VIDEO_QUERY_CONTROLLER_CAPS, 32, true, 0},
    {DALREQ_VIDEO_ALLOCATE_OVERLAY_EX, 56, false, 8},
    {DALREQ_VIDEO_REPROGRAM_DISPLAY_FIFO, 40, false, 8},
};
constexpr bool RowsSorted() {
  for (std::size_t i = 1; i < sizeof kVideoRows / sizeof kVideoRows[0]; ++i)
    if (kVideoRows[i - 1].code >= kVideoRows[i].code) return false;
  return true;
}
static_assert(RowsSorted(), "the video rows must stay sorted by code");

const VideoRow* FindVideoRow(ULONG code) {
  for (const VideoRow& r : kVideoRows)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

extern "C" {

ULONG ulDALCountOverlayControllers(DAL_INSTANCE* inst) {
  ULONG n = 0;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
    if (const DAL_CONTROLLER* ctl = Controller(inst, c); ctl && (ctl->pInterface->aulControllerCaps[c] & kCapOverlay))
      n++;
  return n;
}

ULONG ulDALCountAllocatedOverlays(DAL_INSTANCE* inst) {
  ULONG n = 0;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c)
    if (inst->aControllers[c].ulOverlayState & DAL_OVERLAY_ALLOCATED) n++;
  return n;
}

BOOL bDALCanAllocateOverlay(DAL_INSTANCE* inst, ULONG c) {
  if (!Controller(inst, c) || (inst->aControllers[c].ulOverlayState & DAL_OVERLAY_ALLOCATED)) return FALSE;
  if (ulDALCountAllocatedOverlays(inst) >= ulDALCountOverlayControllers(inst)) return FALSE;
  return ModesAllowOverlay(inst, c) ? TRUE : FALSE;
}

ULONG ulDALAllocateOverlay(PVOID instance, ULONG c, ULONG pitch, ULONG second, ULONG type) {
  DAL_INSTANCE* inst = DALInstance(instance);
  // A format without bits per pixel has no width to compute: refused before anything is asked.
  if (!inst || type > 8 || !bDALCanAllocateOverlay(inst, c)) return 0;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  GCO_INTERFACE* gco = ctl.pInterface;
  ULONG answer = 1;
  if ((gco->ulCapsH & GCO_H_OVERLAY) && gco->AllocOverlay) {
    answer = gco->AllocOverlay(ctl.pvPrivate, c, pitch, second, type);
    if (!answer) return 0;
  }
  auto* reservations = reinterpret_cast<DAL_BANDWIDTH_RESERVATION*>(inst->aulBandwidthReservations);
  const DAL_BANDWIDTH_RESERVATION before = reservations[kOverlayReservation];
  auto undo = [&]() {
    reservations[kOverlayReservation] = before;
    if ((gco->ulCapsH & GCO_H_OVERLAY) && gco->FreeOverlay) gco->FreeOverlay(ctl.pvPrivate, c);
    return 0u;
  };
  const ULONG bits = kFormatBits[type];
  const ULONGLONG width = static_cast<ULONGLONG>(pitch) * 8 / bits;
  if (width > 0xFFFFFFFF) return undo();
  // The overlay's reservation must fit beside the others (checked while the horizontal-time check is on).
  if ((gco->ulCapsS & GCO_S_RESERVED84) && !ReserveRecord(inst, c, kOverlayReservation)) return undo();
  GCO_FIXED taken{};
  if ((gco->ulCapsS & GCO_S_BANDWIDTH) && gco->GetCurrentModeBandwidth) {
    GCO_OVERLAY_MODE record{};
    record.ulSourceWidth = static_cast<ULONG>(width);
    record.ulSecond = second;
    record.ulBitsPerPixel = bits;
    record.ulRefreshRate = ctl.CurrentMode.ulRefreshRate;
    GCO_FIXED need{};
    gco->GetCurrentModeBandwidth(ctl.pvPrivate, Packed(type) ? 1 : 0, &record, &need);
    if (inst->ulBandwidthCheck && !bGCOCompareBandwidth(gco->FirstAvailable, need)) return undo();
    // The kept amount must fit its packed word (whole part below 2^24); no real overlay comes near.
    if (need.ulWhole >= (1u << 24) || need.ulFraction > 0xFF) return undo();
    // Only an amount the pair can give is taken, and exactly that is given back at release.
    if (bGCOCompareBandwidth(gco->FirstAvailable, need)) {
      vDALSubtractBandwidth(&gco->FirstAvailable, &need);
      taken = need;
    }
  }
  inst->aulOverlayBandwidth[c] = taken.ulWhole << 8 | taken.ulFraction;
  Given(inst, c, type);
  return answer;
}

ULONG ulDALAllocateOverlayEx(DAL_INSTANCE* inst, ULONG c, ULONG pitch, ULONG second, ULONG type, ULONG kind) {
  if (!inst || type > 8 || kind < 1 || kind > 3 || !bDALCanAllocateOverlay(inst, c)) return 0;
  DAL_CONTROLLER& ctl = inst->aControllers[c];
  const GCO_INTERFACE* gco = ctl.pInterface;
  if ((gco->ulCapsP & GCO_P_OVERLAY_FORMAT) && gco->SetOverlayFormat &&
      !gco->SetOverlayFormat(ctl.pvPrivate, c, pitch, second, type, kind))
    return 0;
  inst->aulOverlayBandwidth[c] = 0;
  Given(inst, c, type);
  return 1;
}

void vDALReleaseOverlay(PVOID instance, ULONG c) {
  DAL_INSTANCE* inst = DALInstance(instance);
  if (!inst) return;
  inst->ulStateFlags &= ~DAL_STATE_VIDEO_DEPTH_POSTED;
  DAL_CONTROLLER* ctl = Controller(inst, c);
  if (!ctl || !(ctl->ulOverlayState & DAL_OVERLAY_ALLOCATED)) return;
  ctl->ulOverlayState &= ~(DAL_OVERLAY_ALLOCATED | DAL_OVERLAY_WIDE_FORMAT);
  GCO_INTERFACE* gco = ctl->pInterface;
  const GCO_FIXED kept = Unpack(inst->aulOverlayBandwidth[c]);
  if ((gco->ulCapsS & GCO_S_BANDWIDTH) && !IsZero(kept)) vDALAddBandwidth(&gco->FirstAvailable, &kept);
  inst->aulOverlayBandwidth[c] = 0;
  // The overlay's reservation goes with it.
  auto* table = reinterpret_cast<DAL_BANDWIDTH_RESERVATION*>(inst->aulBandwidthReservations);
  if (table[kOverlayReservation].ulInUse && table[kOverlayReservation].ulController == c)
    table[kOverlayReservation] = DAL_BANDWIDTH_RESERVATION{};
  if ((gco->ulCapsH & GCO_H_OVERLAY) && gco->FreeOverlay) gco->FreeOverlay(ctl->pvPrivate, c);
  // The leading panel may go back to its reduced refresh.
  const ULONG lead = LeadingDisplay(inst, ctl->ulDisplayMask);
  if (lead == DAL_NO_DISPLAY) return;
  const DAL_DISPLAY& d = inst->aDisplays[lead];
  constexpr ULONG kRefreshSlots = GDO_B_GET_REFRESH_RATES | GDO_B_SET_REFRESH_RATE;
  if ((d.ulFlags & DAL_DISPLAY_F_REDUCED_REQUESTED) && (d.pInterface->ulCapsB & kRefreshSlots) == kRefreshSlots)
    vDALApplyPanelRefresh(inst, lead, 1);
}

ULONG ulDALReprogramDisplayFifo(DAL_INSTANCE* inst, ULONG c, ULONG value1, ULONG value2) {
  DAL_CONTROLLER* ctl = Controller(inst, c);
  if (!ctl || !(ctl->pInterface->ulCapsP & GCO_P_REPROGRAM_FIFO) || !ctl->pInterface->ReprogramDisplayFifo) return 0;
  return ctl->pInterface->ReprogramDisplayFifo(ctl->pvPrivate, c, value1, value2);
}

BOOL bDALIsOverlayAllocated(PVOID instance, ULONG c) {
  DAL_INSTANCE* inst = DALInstance(instance);
  return Controller(inst, c) && (inst->aControllers[c].ulOverlayState & DAL_OVERLAY_ALLOCATED) ? TRUE : FALSE;
}

ULONG ulDALVideoRequest(DAL_INSTANCE* inst, const DAL_REQUEST* r, ULONG inputLength, PVOID reply, ULONG replyLength,
                        PULONG written) {
  if (!inst || !r || inputLength < sizeof(DAL_REQUEST)) return DAL_RESULT_INPUT_TOO_SMALL;
  if (r->ulView >= DAL_MAX_VIEWS) return DAL_RESULT_BAD_PARAMETER;
  const VideoRow* row = FindVideoRow(r->ulCode);
  if (!row) return DAL_RESULT_NOT_SUPPORTED;
  if (row->exact ? inputLength != row->input : inputLength < row->input) return DAL_RESULT_INPUT_TOO_SMALL;
  if (row->reply && (!reply || replyLength < row->reply)) return DAL_RESULT_OUTPUT_TOO_SMALL;
  auto done = [&](ULONG result, ULONG count) {
    if (written) *written = count;
    return result;
  };
  ULONG code = r->ulCode;
  if (code == DALREQ_VIDEO_ALLOCATE_OVERLAY_EX && !(inst->ulStateFlags & DAL_STATE_RESERVED452))
    code = DALREQ_VIDEO_ALLOCATE_OVERLAY;
  switch (code) {
    case DALREQ_VIDEO_GET_VERSION:
      Put(reply, 0, 8);
      Put(reply, 4, kVideoVersion);
      return done(DAL_RESULT_OK, 8);
    case DALREQ_VIDEO_ACQUIRE: {
      const ULONG result = Acquire(inst, Word(r, 20), reply);
      return result == DAL_RESULT_OK ? done(result, 8) : result;
    }
    case DALREQ_VIDEO_RELEASE:
      return done(Release(inst, r->ulIndex), 0);
    case DALREQ_VIDEO_RESERVE_BANDWIDTH: {
      const ULONG result = ReserveStream(inst, r, reply);
      return result == DAL_RESULT_OK ? done(result, 8) : result;
    }
    case DALREQ_VIDEO_RELEASE_BANDWIDTH:
      return done(ReleaseStream(inst, r->ulIndex), 0);
    case DALREQ_VIDEO_GET_DEVICE_ID:
      Put(reply, 0, 12);
      Put(reply, 4, inst->AdapterInfo.ulDeviceId);
      Put(reply, 8, 0);
      return done(DAL_RESULT_OK, 12);
    case DALREQ_VIDEO_ALLOCATE_OVERLAY:
    case DALREQ_VIDEO_ALLOCATE_OVERLAY_EX: {
      const ULONG c = Word(r, 20);
      if (c >= inst->ulControllerCount) return DAL_RESULT_OUTPUT_TOO_SMALL;
      if (const ULONG check = CheckController(inst, c, r->ulView)) return check;
      ULONG ok;
      if (code == DALREQ_VIDEO_ALLOCATE_OVERLAY_EX) {
        const ULONG kind = Word(r, 36);
        if (kind < 1 || kind > 3) return DAL_RESULT_OUTPUT_TOO_SMALL;
        ok = ulDALAllocateOverlayEx(inst, c, Word(r, 24), Word(r, 28), Word(r, 32), kind);
      } else {
        ok = ulDALAllocateOverlay(inst, c, Word(r, 24), Word(r, 28), Word(r, 32));
      }
      Put(reply, 0, 8);
      Put(reply, 4, ok ? c + 1 : 0);
      return done(ok ? DAL_RESULT_OK : DAL_RESULT_BAD_PARAMETER, 8);
    }
    case DALREQ_VIDEO_RELEASE_OVERLAY: {
      const ULONG one = r->ulIndex;
      if (one < 1 || one > inst->ulControllerCount) return DAL_RESULT_OUTPUT_TOO_SMALL;
      if (const ULONG check = CheckController(inst, one - 1, r->ulView)) return check;
      vDALReleaseOverlay(inst, one - 1);
      return done(DAL_RESULT_OK, 0);
    }
    case DALREQ_VIDEO_SET_OPTIONS: {
      const ULONG options = Word(r, 20);
      inst->ulBandwidthCheck = options & 0x1;
      inst->ulHTimeCheck = options & 0x2;
      return done(DAL_RESULT_OK, 0);
    }
    case DALREQ_VIDEO_GET_CRC: {
      if (const ULONG check = CheckController(inst, r->ulIndex, r->ulView)) return check;
      const ULONG which = Word(r, 20) & 0x3;
      if (!which) return DAL_RESULT_BAD_PARAMETER;
      DAL_CONTROLLER& ctl = inst->aControllers[r->ulIndex];
      if (!(ctl.pInterface->ulCapsS & GCO_S_GET_CRC) || !ctl.pInterface->GetCrc) return DAL_RESULT_NOT_SUPPORTED;
      Put(reply, 0, 8);
      Put(reply, 4, ctl.pInterface->GetCrc(ctl.pvPrivate, r->ulIndex, which));
      return done(DAL_RESULT_OK, replyLength);
    }
    case DALREQ_VIDEO_QUERY_CONTROLLER_CAPS:
      return QueryCaps(inst, r);
    case DALREQ_VIDEO_GET_BIOS_INFO_TABLE:
    case DALREQ_VIDEO_GET_BIOS_DATA_TABLE: {
      const ULONG copied = BiosTable(inst, r, reply, replyLength);
      return copied ? done(DAL_RESULT_OK, replyLength) : DAL_RESULT_BAD_PARAMETER;
    }
    case DALREQ_VIDEO_GET_CONTROLLER_BANDWIDTH: {
      if (const ULONG check = CheckController(inst, r->ulIndex, r->ulView)) return check;
      if (!inst->aControllers[r->ulIndex].ulDisplayMask) return DAL_RESULT_BAD_PARAMETER;
      ControllerBandwidth(inst, r->ulIndex, reply);
      return done(DAL_RESULT_OK, replyLength);
    }
    case DALREQ_VIDEO_ACCESS_REGISTER: {
      if (const ULONG check = CheckController(inst, r->ulIndex, r->ulView)) return check;
      DAL_CONTROLLER& ctl = inst->aControllers[r->ulIndex];
      if (!(ctl.pInterface->ulCapsS & GCO_S_ACCESS_REGISTER) || !ctl.pInterface->AccessRegister)
        return DAL_RESULT_NOT_SUPPORTED;
      // The request names the register at +16 and its flags at +20; the object takes the flags first and
      // the register inside the field record (it refuses registers outside its aperture itself).
      GCO_REGISTER_FIELD field{Word(r, 16), Word(r, 24), Word(r, 28), Word(r, 32), Word(r, 36)};
      const ULONG value = ctl.pInterface->AccessRegister(ctl.pvPrivate, Word(r, 20), 0, &field);
      Put(reply, 0, 8);
      Put(reply, 4, value);
      return done(DAL_RESULT_OK, replyLength);
    }
    case DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE:
      return done(ulDALVideoValidateControllerMode(inst, r, inputLength), 0);
    case DALREQ_VIDEO_SET_CONTROLLER_MODE:
      return done(ulDALVideoSetControllerMode(inst, r, inputLength), 0);
    case DALREQ_VIDEO_RESTORE_CONTROLLER_MODE:
      return done(ulDALVideoRestoreControllerMode(inst, r->ulIndex, r->ulView), 0);
    case DALREQ_VIDEO_REPROGRAM_DISPLAY_FIFO: {
      const ULONG c = Word(r, 20);
      if (c >= inst->ulControllerCount) return DAL_RESULT_OUTPUT_TOO_SMALL;
      if (const ULONG check = CheckController(inst, c, r->ulView)) return check;
      const ULONG ok = ulDALReprogramDisplayFifo(inst, c, Word(r, 24), Word(r, 28));
      Put(reply, 0, 8);
      Put(reply, 4, ok ? c + 1 : 0);
      return done(ok ? DAL_RESULT_OK : DAL_RESULT_BAD_PARAMETER, 8);
    }
    default:
      return DAL_RESULT_NOT_SUPPORTED;
  }
}

}  // extern "C"

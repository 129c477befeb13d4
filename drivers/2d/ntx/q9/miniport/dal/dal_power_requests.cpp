// The power-state requests: the state table and the current state as the clients see them, a requested
// state (from a client, or re-applied by the layer), the power options and the power capabilities.
#include <cstring>

#include "dal_power.h"
#include "dal_request.h"
#include "dal_seams.h"
#include "dal_set_mode.h"

namespace {

constexpr DAL_RULE DALRULE_DISABLEQUELLARPROPERTYPAGE{2, 0x40000000};
constexpr DAL_RULE DALRULE_USEOLDQUELLARPROPERTYPAGE{3, 0x4000};

// A state record's 0x1000 is the object's thermal-data flag, not a boost mark: no state is a boost state
// (as the power-state table reader decides), so every state is reported as a state, without the boost
// mark or values.

// Request kinds of a requested state (record +12).
constexpr ULONG kKindRowLast = 3;  // 1-3 choose the event row
constexpr ULONG kKindForce = 4;
constexpr ULONG kKindRelease = 5;
constexpr ULONG kKindUser = 6;
constexpr ULONG kKindUserQuiet = 8;

constexpr ULONG kOptionsReply = 32;
constexpr ULONG kCapsReply = 136;
constexpr ULONG kInfoReply = DAL_POWER_STATE_INFO_BYTES;
constexpr ULONG kInfoRecord = 136;
constexpr ULONG kInfoRecords[3] = {12, 148, 284};  // clocks, current state, requested state

void Word(PVOID reply, ULONG offset, ULONG value) { std::memcpy(static_cast<UCHAR*>(reply) + offset, &value, 4); }

bool Present(const DAL_INSTANCE* inst) { return inst->PowerFeature.ulStateCount != 0; }

// The flags of a state as the clients see them.
ULONG ulDALMapPowerStateFlags(ULONG f) {
  ULONG out = (f & 0x1) ? 0x1 : (f & 0x2);
  out |= f & (0x4 | 0x8 | 0x10 | 0x20 | 0x40);
  return out;
}

// The state flags of state s (1-based) of the object's table, 0 when unknown.
ULONG RequestStateFlags(DAL_INSTANCE* inst, ULONG s) {
  GCO_POWER_STATE_INFO table[DAL_POWER_MAX_STATES] = {};
  if (s < 1 || s > DAL_POWER_MAX_STATES || !bDALGetPowerStateTable(inst, table)) return 0;
  return table[s - 1].ulFlags;
}

void AskController0(DAL_INSTANCE* inst, ULONG property, PVOID record) {
  if (!inst->ulControllerCount) return;
  DAL_CONTROLLER& c0 = inst->aControllers[0];
  if ((c0.pInterface->ulCapsH & GCO_H_CONTROLLER_PROPERTY) && c0.pInterface->GetControllerProperty)
    c0.pInterface->GetControllerProperty(c0.pvPrivate, 0, property, record);
}

// The clocks and the current and requested states, three 136-byte records. Without the object's clock
// information only the sizes are written and the request answers 2.
ULONG ulDALGetPowerStateInfo(DAL_INSTANCE* inst, PVOID reply) {
  std::memset(reply, 0, kInfoReply);
  Word(reply, 0, kInfoReply);
  Word(reply, 4, 0xF);
  for (ULONG at : kInfoRecords) Word(reply, at, kInfoRecord);
  if (!inst->ulControllerCount) return DAL_RESULT_NOT_SUPPORTED;
  DAL_CONTROLLER& c0 = inst->aControllers[0];
  if (!(c0.pInterface->ulCapsH & GCO_H_CLOCK_INFO) || !c0.pInterface->GetClockInfo) return DAL_RESULT_NOT_SUPPORTED;
  UCHAR* out = static_cast<UCHAR*>(reply);
  const USHORT valid = 0x1FF;
  std::memcpy(out + kInfoRecords[0] + 4, &valid, sizeof valid);
  GCO_CLOCK_INFO clocks{};
  clocks.ulSize = sizeof clocks;
  c0.pInterface->GetClockInfo(c0.pvPrivate, &clocks, sizeof clocks);
  Word(reply, 20, (clocks.ulLinkage & 0x2) ? 2 : (clocks.ulLinkage & 0x1) ? 1 : 0);
  // The current, default, lowest and highest memory and engine clocks, in pairs from reply +24.
  const ULONG copies[8] = {clocks.ulCurrentMemoryClock, clocks.ulCurrentEngineClock, clocks.ulDefaultMemoryClock,
                           clocks.ulDefaultEngineClock, clocks.ulMinMemoryClock,     clocks.ulMinEngineClock,
                           clocks.ulMaxMemoryClock,     clocks.ulMaxEngineClock};
  for (ULONG k = 0; k < 8; ++k) Word(reply, 24 + 4 * k, copies[k]);
  const DAL_POWER_FEATURE& pf = inst->PowerFeature;
  if (!Present(inst)) return DAL_RESULT_OK;
  Word(reply, 8, 1);
  GCO_POWER_STATE_INFO table[DAL_POWER_MAX_STATES] = {};
  if (!bDALGetPowerStateTable(inst, table)) return DAL_RESULT_OK;
  const ULONG states[2] = {pf.ulCurrentState, pf.ulRequestedState};
  for (ULONG k = 0; k < 2; ++k) {
    const ULONG state = states[k];
    // A state outside the table (none requested yet, for one) leaves its record empty.
    if (state < 1 || state > pf.ulStateCount || state > DAL_POWER_MAX_STATES) continue;
    const ULONG at = kInfoRecords[k + 1];
    const GCO_POWER_STATE_INFO& record = table[state - 1];
    Word(reply, at + 4, 0xF);
    Word(reply, at + 8, ulDALMapPowerStateFlags(record.ulFlags));
    Word(reply, at + 12, record.ulMemoryClock);
    Word(reply, at + 16, record.ulEngineClock);
    Word(reply, at + 20, record.ulRefreshRate);
  }
  return DAL_RESULT_OK;
}

ULONG GetPowerStates(DAL_INSTANCE* inst, PVOID replyBuffer) {
  DAL_POWER_STATES_REPLY reply{};
  reply.ulSize = sizeof reply;
  const DAL_POWER_FEATURE& pf = inst->PowerFeature;
  reply.ulVersion = pf.ulVersion;
  GCO_POWER_STATE_INFO table[DAL_POWER_MAX_STATES] = {};
  const bool haveTable = bDALGetPowerStateTable(inst, table);
  ULONG records = 0, flags = 0;
  for (ULONG i = 0; haveTable && i < pf.ulStateCount && i < DAL_POWER_STATE_REPORTS; ++i) {
    const GCO_POWER_STATE_INFO& s = table[i];
    DAL_POWER_STATE_REPORT& r = reply.aStates[records++];
    r.ulFlags = ulDALMapPowerStateFlags(s.ulFlags);
    r.aulWords[0] = s.ulMemoryClock, r.aulWords[1] = s.ulEngineClock, r.aulWords[2] = s.ulRefreshRate;
  }
  if (Present(inst)) {
    if (bDALRule(inst, DALRULE_DISABLEQUELLARPROPERTYPAGE)) flags |= 0x1;
    if (bDALRule(inst, DALRULE_USEOLDQUELLARPROPERTYPAGE)) flags |= 0x2;
  }
  reply.ulStateCount = records;
  reply.ulFlags = flags;
  GCO_PROPERTY_POWER level{};
  level.ulSize = sizeof level;
  AskController0(inst, GCO_PROPERTY_POWER_LEVEL, &level);
  reply.ulPowerLevel = level.ulLevel >= 1 && level.ulLevel <= 3 ? level.ulLevel : 0;
  reply.ulLevelValue = level.ulFlag;
  reply.ucLevelByte = static_cast<UCHAR>(level.ulAddress);
  std::memcpy(replyBuffer, &reply, sizeof reply);
  return DAL_RESULT_OK;
}

}  // namespace

extern "C" {

ULONG ulDALRequestPowerState(DAL_INSTANCE* inst, ULONG view, BOOL fromClient, DAL_POWER_STATE_RECORD* record) {
  if (!inst || !record) return DAL_RESULT_BAD_PARAMETER;
  if (view >= DAL_MAX_VIEWS) view = 0;
  DAL_POWER_FEATURE& pf = inst->PowerFeature;
  const ULONG state = record->ulState;
  const ULONG kind = record->ulIndex;
  const ULONG boost = inst->ulClockBoostFlags;
  ULONG result = DAL_RESULT_OK;
  auto leave = [&](ULONG r) {
    if (fromClient) inst->ulStateFlags &= ~DAL_STATE_POWER_CHANGED;
    return r;
  };
  // 1, 2: nothing is recorded before these refusals.
  if (!Present(inst) && !((boost & DAL_CLOCK_BOOST_ON) && ((boost & DAL_CLOCK_BOOST_KEEP) || state == 1)))
    return leave(DAL_RESULT_NOT_SUPPORTED);
  if (state < 1 || state > pf.ulStateCount) return leave(DAL_RESULT_NOT_READY);
  auto request = [&](ULONG s) {
    if (s != pf.ulRequestedState) inst->ulStateFlags |= DAL_STATE_SURPLUS_UPDATE;
    pf.ulRequestedState = s;
  };
  // 3. No controller lit: the row and the state are only recorded.
  ULONG types = 0, activeCount = 0;
  for (ULONG c = 0; c < inst->ulControllerCount && c < DAL_MAX_CONTROLLERS; ++c) {
    if (!(inst->aControllers[c].ulFlags & DAL_CONTROLLER_ACTIVE)) continue;
    activeCount++;
    types |= inst->aControllers[c].ulDisplayTypes;
  }
  if (!activeCount) {
    if (kind >= 1 && kind <= kKindRowLast) {
      pf.ulCurrentIndex = kind;
      request(state);
    }
    return leave(kind == kKindUserQuiet ? DAL_RESULT_OK : DAL_RESULT_NOT_SUPPORTED);
  }
  // 4.
  ULONG sharing = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if (pDALDisplay(inst, i) && (ulDALDisplayType(&inst->aDisplays[i]) & types)) sharing++;
  DAL_MODE mode = inst->aControllers[0].CurrentMode;
  const ULONG requestedBefore = pf.ulRequestedState, currentBefore = pf.ulCurrentState;
  // 5.
  ULONG wanted = state;
  if (kind >= 1 && kind <= kKindRowLast) {
    pf.ulCurrentIndex = kind;
  } else if (kind == kKindForce) {
    inst->ulStateFlags |= DAL_STATE_POWER_REQUEST;
    if (state != pf.ulForcedState) {
      pf.ulForcedState = state;
      inst->ulStateFlags |= DAL_STATE_SURPLUS_UPDATE;
    }
  } else if (kind == kKindRelease) {
    inst->ulStateFlags &= ~DAL_STATE_POWER_REQUEST;
  } else if (kind == kKindUser || kind == kKindUserQuiet) {
    // The user's choice stays within the current row's state unless that row allows any.
    const ULONG row = ulDALEventRowState(&pf, pf.ulCurrentIndex);
    if (row != 1 && !(RequestStateFlags(inst, row) & DAL_PSTATE_END_OF_CHAIN)) {
      if (wanted == 1) {
        wanted = row;
      } else if ((RequestStateFlags(inst, wanted) & DAL_PSTATE_END_OF_CHAIN) ||
                 (wanted > row && pf.ulCurrentState > 1 && pf.ulCurrentState < row)) {
        return leave(DAL_RESULT_NOT_READY);
      }
    }
  }
  request(wanted);
  // 6.
  // The panel takes the state's refresh whoever asks; a client's switch blanks the displays meanwhile.
  const ULONG choice = ulDALSwitchPowerStateEx(inst, types, &mode, activeCount > 1, sharing > 1,
                                               (fromClient ? DAL_POWER_SWITCH_BLANK : 0) | DAL_POWER_SWITCH_LCD_REFRESH);
  vDALUpdateBandwidthSurplus(inst);
  if (kind == kKindForce || kind == kKindRelease) {
    // A notice: the property takes no record.
    AskController0(inst, GCO_PROPERTY_POWER_NOTICE, nullptr);
  }
  // 7. The mode fits the state only at 16 bits per pixel.
  if (choice == DAL_POWER_REDUCE_DEPTH)
    inst->aViews[view].ulFlags = (inst->aViews[view].ulFlags & ~DAL_VIEW_DEPTH_RESTORE) | DAL_VIEW_DEPTH_REDUCED;
  // 8.
  const bool userKind = kind == kKindUser || kind == kKindUserQuiet;
  if (fromClient && choice != DAL_POWER_SWITCH && choice != DAL_POWER_REDUCE_DEPTH) {
    const bool changed = pf.ulRequestedState != requestedBefore || pf.ulCurrentState != currentBefore;
    if (choice != DAL_POWER_NOT_ALLOWED && choice != DAL_POWER_ALREADY_CURRENT && changed && !userKind)
      ulDALPostPowerMessage(inst, view, pf.ulVersion < 3 ? DAL_MESSAGE_POWER_STATE : DAL_MESSAGE_POWER_STATE_V3);
    result = DAL_RESULT_NOT_READY;
  } else if (inst->ulStateFlags & DAL_STATE_POWER_EVENT) {
    if (pf.ulVersion >= 3 && !userKind) ulDALPostPowerMessage(inst, view, DAL_MESSAGE_POWER_EVENT);
    inst->ulStateFlags &= ~DAL_STATE_POWER_EVENT;
  }
  // 9.
  if (inst->ulStateFlags & DAL_STATE_SURPLUS_UPDATE) {
    ulDALPostPowerMessage(inst, view, DAL_MESSAGE_POWER_PLAY);
    inst->ulStateFlags &= ~DAL_STATE_SURPLUS_UPDATE;
  }
  return leave(result);
}

namespace {

// The event records of the power requests: 136 bytes each, {136, 31, number, the row's second word,
// threshold, state, allowed states, zeros}; numbers 1-5 are rows 0-4, each available with its power flag.
constexpr ULONG kEventRecord = 136, kEventRecordFields = 31, kEventHeader = 8;
constexpr ULONG kEventNumberFlags[DAL_POWER_EVENT_ROWS] = {0x1, 0x2, 0x4, 0x40, 0x80};
constexpr ULONG kEventSaveFlags[DAL_POWER_EVENT_ROWS] = {0x400, 0x800, 0x1000, 0, 0};
constexpr ULONG kEventsChanged = 0x11005;
constexpr ULONG kSpecialRow = 3, kRequestedRow = 4;

bool EventAvailable(const DAL_POWER_FEATURE& pf, ULONG number) {
  return number >= 1 && number <= DAL_POWER_EVENT_ROWS && (pf.ulPowerFlags & kEventNumberFlags[number - 1]);
}

// The special row's state as the controller object counts it now: its default, then the n-th special
// state from state 2 on, as far as there are such states.
void RefreshSpecialRow(DAL_INSTANCE* inst) {
  DAL_POWER_FEATURE& pf = inst->PowerFeature;
  GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
  if (!(pf.ulPowerFlags & 0x100) || !(gco->ulCapsH & GCO_H_CONTROLLER_PROPERTY) || !gco->GetControllerProperty)
    return;
  GCO_PROPERTY_VALUE record{sizeof record, 0};
  gco->GetControllerProperty(inst->aControllers[0].pvPrivate, 0, GCO_PROPERTY_SPECIAL_STATES, &record);
  const ULONG n = record.ulValue;
  if (!n) return;
  DAL_POWER_EVENT_ROW row{};
  vDALGetPowerEventRow(&pf, kSpecialRow, &row);
  row.ulState = row.ulState2;
  GCO_POWER_STATE_INFO table[DAL_POWER_MAX_STATES] = {};
  if (bDALGetPowerStateTable(inst, table)) {
    ULONG seen = 0;
    for (ULONG st = 2; st <= pf.ulStateCount && st <= DAL_POWER_MAX_STATES && seen < n; ++st)
      if (table[st - 1].ulFlags & DAL_PSTATE_SPECIAL) row.ulState = st, ++seen;
  }
  bDALSetPowerEventRow(&pf, kSpecialRow, &row);
}

ULONG ulDALGetPowerStateRecords(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply,
                                ULONG replyLength, PULONG written) {
  DAL_POWER_FEATURE& pf = inst->PowerFeature;
  const ULONG n = (inputLength - sizeof(DAL_REQUEST)) / 4;
  if (n > (0xFFFFFFFFu - kEventHeader) / kEventRecord) return DAL_RESULT_INPUT_TOO_SMALL;
  const ULONG size = kEventHeader + kEventRecord * n;
  *written = size;
  if (!reply || replyLength < size) return DAL_RESULT_OUTPUT_TOO_SMALL;
  std::memset(reply, 0, size);
  Word(reply, 0, size);
  Word(reply, 4, pf.ulCurrentIndex);
  ULONG result = DAL_RESULT_OK;
  for (ULONG i = 0; i < n; ++i) {
    const ULONG number = ulDALPayloadWord(request, i);
    const ULONG at = kEventHeader + kEventRecord * i;
    Word(reply, at, kEventRecord);
    if (!EventAvailable(pf, number)) {
      result = DAL_RESULT_NOT_SUPPORTED;
      continue;
    }
    if (number - 1 == kSpecialRow) RefreshSpecialRow(inst);
    if (number - 1 == kRequestedRow) {
      DAL_POWER_EVENT_ROW row{};
      vDALGetPowerEventRow(&pf, kRequestedRow, &row);
      row.ulState = pf.ulRequestedState;
      bDALSetPowerEventRow(&pf, kRequestedRow, &row);
    }
    DAL_POWER_EVENT_ROW row{};
    vDALGetPowerEventRow(&pf, number - 1, &row);
    Word(reply, at + 4, kEventRecordFields);
    Word(reply, at + 8, number);
    Word(reply, at + 12, row.ulReserved);
    Word(reply, at + 16, row.ulThreshold);
    Word(reply, at + 20, row.ulState);
    Word(reply, at + 24, row.ulAllowed);
  }
  return result;
}

// Stores event records 1-4. Every record is checked before anything is stored, so a refused request
// changes nothing.
ULONG ulDALSetPowerStateRecords(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength) {
  DAL_POWER_FEATURE& pf = inst->PowerFeature;
  const ULONG size = ulDALPayloadWord(request, 0);
  const ULONG room = inputLength - sizeof(DAL_REQUEST);
  if (size < kEventHeader + kEventRecord || (size - kEventHeader) % kEventRecord || size > room)
    return DAL_RESULT_INPUT_TOO_SMALL;
  const ULONG n = (size - kEventHeader) / kEventRecord;
  const auto* records = reinterpret_cast<const UCHAR*>(request + 1) + kEventHeader;
  DAL_POWER_EVENT_ROW rows[DAL_POWER_EVENT_ROWS];
  for (ULONG r = 0; r < DAL_POWER_EVENT_ROWS; ++r) vDALGetPowerEventRow(&pf, r, &rows[r]);
  ULONG changed = 0;
  for (ULONG i = 0; i < n; ++i) {
    ULONG f[6];
    std::memcpy(f, records + kEventRecord * i, sizeof f);
    if (f[0] != kEventRecord) return DAL_RESULT_INPUT_TOO_SMALL;
    if (f[1] != kEventRecordFields || f[2] < 1 || f[2] > kSpecialRow + 1) return DAL_RESULT_BAD_PARAMETER;
    const ULONG r = f[2] - 1;
    if (!EventAvailable(pf, f[2])) return DAL_RESULT_NOT_SUPPORTED;
    ULONG threshold = f[4], state = f[5];
    // Every row keeps the threshold it is given. It is a battery percentage: above 100 it is refused on
    // every row, as the row's record cannot hold it.
    if (f[3] & 0x1) {
      threshold = r == 2 ? 25 : 0;
      state = rows[r].ulState2;
    } else if (threshold > 100 || state < 1 || state > pf.ulStateCount) {
      return DAL_RESULT_BAD_PARAMETER;
    }
    if (threshold != rows[r].ulThreshold || state != rows[r].ulState) {
      rows[r].ulThreshold = threshold;
      rows[r].ulState = state;
      changed |= 1u << r;
    }
  }
  for (ULONG r = 0; r < DAL_POWER_EVENT_ROWS; ++r) {
    if (!(changed & (1u << r)) || !bDALSetPowerEventRow(&pf, r, &rows[r])) continue;
    inst->ulSaveFlags |= kEventSaveFlags[r];
  }
  if (changed) bMPPostMessage(inst->pvMiniport, 0, kEventsChanged, 0, nullptr);
  return DAL_RESULT_OK;
}

}  // namespace

ULONG ulDALGetPendingPowerEventItem(DAL_INSTANCE* inst, PVOID item) {
  static constexpr PCSTR kNames[3] = {"DALEventPowerModeInfoAC", "DALEventPowerModeInfoDC",
                                      "DALEventPowerModeInfoDCLow"};
  if (!inst || !item) return DAL_RESULT_BAD_INDEX;
  for (ULONG r = 0; r < 3; ++r) {
    if (!(inst->ulSaveFlags & kEventSaveFlags[r])) continue;
    inst->ulSaveFlags &= ~kEventSaveFlags[r];
    DAL_POWER_EVENT_ROW row{};
    vDALGetPowerEventRow(&inst->PowerFeature, r, &row);
    bDALFillRegistryItem(item, kNames[r], &row, sizeof row);
    return DAL_RESULT_OK;
  }
  return DAL_RESULT_BAD_INDEX;
}

ULONG ulDALPowerStateRequest(DAL_INSTANCE* inst, DAL_POWER_STATE_RECORD* record) {
  return ulDALRequestPowerState(inst, 0, FALSE, record);
}

// The dispatcher's rows have checked the feature (and its version) each request needs before these run.
ULONG ulDALAdapterPowerRequest(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply,
                               ULONG replyLength, PULONG written) {
  DAL_POWER_FEATURE& pf = inst->PowerFeature;
  switch (request->ulCode) {
    case DALREQ_ADAPTER_GET_POWER_STATES:
      return GetPowerStates(inst, reply);
    case DALREQ_ADAPTER_GET_POWER_STATE_INFO:
      return ulDALGetPowerStateInfo(inst, reply);
    case DALREQ_ADAPTER_GET_POWER_STATE: {
      DAL_POWER_STATE_REPLY out{};
      out.ulSize = sizeof out;
      out.ulRequestedState = pf.ulRequestedState;
      out.ulCurrentState = pf.ulCurrentState;
      out.ulEventRow = pf.ulCurrentIndex;
      std::memcpy(reply, &out, sizeof out);
      return DAL_RESULT_OK;
    }
    case DALREQ_ADAPTER_SET_POWER_STATE: {
      DAL_POWER_STATE_REQUEST in;
      std::memcpy(&in, request, sizeof in);
      return ulDALRequestPowerState(inst, request->ulView, TRUE, &in.Record);
    }
    case DALREQ_ADAPTER_GET_POWER_OPTIONS:
      std::memset(reply, 0, kOptionsReply);
      Word(reply, 0, kOptionsReply);
      Word(reply, 4, pf.ulOptions & DAL_POWER_OPTION_LEAVE_FULL);
      Word(reply, 8, (pf.ulOptions & DAL_POWER_OPTION_REDUCE_DEPTH) ? 1 : 0);
      return DAL_RESULT_OK;
    case DALREQ_ADAPTER_SET_POWER_OPTIONS: {
      pf.ulOptions = (ulDALPayloadWord(request, 1) ? DAL_POWER_OPTION_LEAVE_FULL : 0) |
                     ((ulDALPayloadWord(request, 2) & 0x1) ? DAL_POWER_OPTION_REDUCE_DEPTH : 0);
      DAL_POWER_STATE_RECORD record = DALCurrentPowerRecord(&pf);
      if (pf.ulVersion < 3) record.ulState = pf.ulRequestedState;
      const ULONG result = ulDALRequestPowerState(inst, request->ulView, FALSE, &record);
      inst->ulSaveFlags |= DAL_SAVE_POWER_OPTIONS;
      return result;
    }
    case DALREQ_ADAPTER_GET_POWER_STATE_RECORDS:
      return ulDALGetPowerStateRecords(inst, request, inputLength, reply, replyLength, written);
    case DALREQ_ADAPTER_SET_POWER_STATE_RECORDS:
      return ulDALSetPowerStateRecords(inst, request, inputLength);
    case DALREQ_ADAPTER_GET_POWER_CAPS: {
      std::memset(reply, 0, kCapsReply);
      Word(reply, 0, kCapsReply);
      Word(reply, 4, 1);
      ULONG bits = pf.ulPowerFlags & (0x1 | 0x2 | 0x4 | 0x40 | 0x80);
      if (bDALRule(inst, DALRULE_ENABLESHOWACSLIDER)) bits |= 0x8;
      if (bDALRule(inst, DALRULE_ENABLESHOWDCSLIDER)) bits |= 0x10;
      if (bDALRule(inst, DALRULE_ENABLESHOWDCLOWSLIDER)) bits |= 0x20;
      Word(reply, 8, bits);
      return DAL_RESULT_OK;
    }
    default:
      return DAL_RESULT_NOT_SUPPORTED;
  }
}

}  // extern "C"

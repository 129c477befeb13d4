// The I2C transaction layer: engines and lines from the engine object, speed settings from the registry,
// transaction slots, packetized transfers with retries and segmented reads, and the caller-described
// transaction request.
#include "dal_i2c.h"

#include <cstring>

#include "dal_request.h"

namespace {

// Runs I2C transfers for callers that name a line and a device address, using whichever engine
// serves that line. Initialization asks the engine object for its engines and lines and reads the
// speed settings; after that a caller opens a slot, transfers through it and closes it. The slot
// holds its own copy of the settings, while the engine record remembers which slot's speed is
// loaded, so slots can share an engine. The request handler at the end does the whole sequence for
// one caller-described transaction and translates the outcome into a reply status and a result
// code.
constexpr ULONG kI2cResultFailed = 7;  // the transaction failed; its status is in the reply

DAL_I2C_LAYER* Layer(PVOID block) { return static_cast<DAL_I2C_LAYER*>(block); }

// A slot index is valid only between open and close; a free slot gives null just as an index out
// of range does.
DAL_I2C_SLOT* I2cSlot(DAL_I2C_LAYER* layer, ULONG slot) {
  if (!layer || slot >= DAL_I2C_SLOTS || !layer->aSlots[slot].ulInUse) return nullptr;
  return &layer->aSlots[slot];
}

// A 4-byte registry value, or the default when it is missing or of another length.
ULONG ReadSetting(PVOID miniport, PCSTR name, ULONG fallback) {
  ULONG value = 0, length = sizeof value;
  if (!bMPReadRegistryValue(miniport, name, &value, &length) || length != sizeof value) return fallback;
  return value;
}

// The names share one buffer that each call of the lambda overwrites, so a name must be used up by
// ReadSetting before the next is built.
void ReadSettings(PVOID miniport, bool hardware, DAL_I2C_SETTINGS* s) {
  char name[32];
  auto named = [&](PCSTR tail) {
    bDALBuildName(name, sizeof name, hardware ? "I2c_HW_" : "I2c_SW_", tail, "");
    return name;
  };
  *s = DAL_I2C_SETTINGS{};
  s->ulSpeed = ReadSetting(miniport, named("Speed"), DAL_I2C_DEFAULT_SPEED);
  if (s->ulSpeed == 0) s->ulSpeed = DAL_I2C_DEFAULT_SPEED;  // a stored 0 would divide by zero below
  s->ulSlaveExtraTime = ReadSetting(miniport, named("SlaveExtraTime"), 0);
  s->ulPacketSize = ReadSetting(miniport, named("PacketSize"), DAL_I2C_DEFAULT_PACKET);
  if (s->ulPacketSize == 0) s->ulPacketSize = DAL_I2C_DEFAULT_PACKET;
  const ULONG protocol = ReadSetting(miniport, named("Protocol"), 0);
  // The protocol bits are inverted: a set bit suppresses the condition. The default 0 gives start
  // 1 and stop 1, while 2 gives start 1 and stop 0.
  s->ulStart = (protocol & 0x1) ? 0 : 1;
  s->ulStop = (protocol & 0x2) ? 0 : 1;
}

// The time allowed for one packet grows with its size and falls with the speed: 16 bytes at speed
// 100 with no extra time give 16 * 2000 / 100 = 320. The factors are widened to 64 bits before
// multiplying, and a result too large for a ULONG is held at 0xFFFFFFFF.
ULONG TimeLimit(const DAL_I2C_SETTINGS& s) {
  const ULONGLONG limit = static_cast<ULONGLONG>(s.ulPacketSize) * 2000 / (s.ulSpeed ? s.ulSpeed : 1) +
                          static_cast<ULONGLONG>(s.ulPacketSize) * s.ulSlaveExtraTime;
  return limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(limit);
}

// The clock is optional for an engine object. Without it ulDALI2cTransfer checks neither its
// budget nor the packet time limit, and the retry and poll bounds are what end a transfer.
bool HasClock(const DAL_I2C_LAYER* layer) {
  return (layer->Engine.ulFlags & I2C_ENGINE_FLAG_CLOCK) && layer->Engine.GetTime && layer->Engine.GetElapsedTime;
}

// The reference value SetSpeed carries: the current engine clock of the record the clock callback fills.
ULONG ReferenceValue(DAL_I2C_LAYER* layer) {
  if (!(layer->Clock.ulFlags & 0x1) || !layer->Clock.pfnClockInfo) return DAL_I2C_REFERENCE_DEFAULT;
  // The record starts zeroed, so a callback that leaves the field alone yields 0 and not a stack
  // value.
  GCO_CLOCK_INFO record{};
  layer->Clock.pfnClockInfo(layer->Clock.pvInstance, &record);
  return record.ulCurrentEngineClock;
}

// Polls the engine's status while it reports busy, a bounded number of times.
ULONG WaitStatus(DAL_I2C_LAYER* layer, ULONG engine, ULONG line) {
  PVOID priv = layer->aucPrivate;
  // A hardware engine runs its packet at the bus speed (a byte takes about 0.3 ms at 30 kHz): the polls are
  // spaced so that the bound covers the largest packet at the slowest speed, not a few register reads.
  for (ULONG polls = 0; polls < DAL_I2C_MAX_POLLS; ++polls) {
    const ULONG status = layer->Engine.GetStatus(priv, engine, line);
    if (status != I2C_ENGINE_STATUS_BUSY) return status;
    vMPStallMicroseconds(layer->pvMiniport, DAL_I2C_POLL_SPACING_US);
  }
  return DAL_I2C_RETRIES_OUT;
}

}  // namespace

extern "C" {

// The block must be large enough for a DAL_I2C_LAYER and is wiped here, so calling this again
// drops all open slots. The private area, interface and clock record handed to the engine object
// all lie inside that block.
ULONG ulDALI2cInitialize(PVOID miniport, const MP_ADAPTER_INFO* info, PVOID block, PFN_I2C_ENABLE slot,
                         const DAL_CLOCK_REFERENCE* clock) {
  DAL_I2C_LAYER* layer = Layer(block);
  if (!layer || !slot) return DAL_I2C_NO_RESOURCE;
  std::memset(layer, 0, sizeof *layer);
  // Set before the engine object is called, because it tells that object how much private space it
  // may use.
  layer->Engine.ulSize = DAL_I2C_PRIVATE_SIZE;
  layer->pvMiniport = miniport;
  if (clock) layer->Clock = *clock;
  if (!slot(miniport, layer->aucPrivate, info, &layer->Engine, &layer->Clock)) {
    // Half-filled slots are wiped. The engine and line counts are still 0, so a later open finds
    // no line and returns DAL_I2C_NO_RESOURCE.
    std::memset(&layer->Engine, 0, sizeof layer->Engine);
    return DAL_I2C_NO_RESOURCE;
  }
  I2C_ENGINE_INTERFACE& e = layer->Engine;
  PVOID priv = layer->aucPrivate;
  // An engine object without the slots the layer calls offers no engine at all.
  const bool complete = e.EnumEngine && e.EnumLine && e.SetSpeed && e.ResetEngine && e.Transfer && e.GetStatus &&
                        e.ReadData && e.StartTransaction && e.StopTransaction;
  ULONG lineMasks[DAL_I2C_ENGINES] = {};
  if (complete) {
    for (ULONG i = 0; i < DAL_I2C_ENGINES; ++i) {
      ULONG four[4] = {};
      // Enumeration ends at the first index refused, so the engines in use are always 0 to
      // ulEngineCount - 1.
      if (e.EnumEngine(priv, i, four) != 0) break;
      DAL_I2C_ENGINE_RECORD& r = layer->aEngines[i];
      // No slot is marked as loaded; a plain 0 here would look as if slot 0 had already set the
      // speed.
      r = DAL_I2C_ENGINE_RECORD{four[0], four[1], 0, DAL_I2C_NO_SLOT, four[3]};
      lineMasks[i] = four[2];
      layer->ulEngineCount = i + 1;
    }
    for (ULONG j = 0; j < DAL_I2C_LINES; ++j) {
      ULONG three[3] = {};
      if (e.EnumLine(priv, j, three) != 0) break;
      DAL_I2C_LINE_RECORD& r = layer->aLines[j];
      r = DAL_I2C_LINE_RECORD{three[0], three[2], 0, 0};
      for (ULONG i = 0; i < layer->ulEngineCount; ++i)
        if (lineMasks[i] & (1u << j)) r.ulEngineMask |= 1u << i;
      layer->ulLineCount = j + 1;
    }
  }
  DAL_I2C_SETTINGS software{}, hardware{};
  ReadSettings(miniport, false, &software);
  ReadSettings(miniport, true, &hardware);
  // Each engine's record by the engine's kind, not its position: bit-banged lines (kind 1) run on the
  // "I2c_SW_*" values, hardware engines (kinds 2 and 3) on the "I2c_HW_*" ones, whichever index the engine
  // object gave them. An absent engine keeps the hardware values; it is never chosen.
  for (ULONG i = 0; i < DAL_I2C_ENGINES; ++i)
    layer->aSettings[i] = layer->aEngines[i].ulKind == DAL_I2C_KIND_LINES ? software : hardware;
  return DAL_I2C_OK;
}

// Changes the settings of one open slot; fields without an option flag keep their value, but the
// retries and the time limit start afresh on each call. A speed option takes precedence over a
// time limit option, because each of them fixes the limit.
ULONG ulDALI2cApplyOptions(PVOID block, ULONG slotIndex, const DAL_I2C_OPTIONS* o) {
  DAL_I2C_LAYER* layer = Layer(block);
  DAL_I2C_SLOT* slot = I2cSlot(layer, slotIndex);
  if (!slot) return DAL_I2C_MISSING;
  DAL_I2C_SETTINGS& s = slot->Settings;
  // New settings are loaded into the engine before the next packet.
  DAL_I2C_ENGINE_RECORD& engine = layer->aEngines[slot->ulEngine];
  // Forgetting the loaded slot makes the next transfer call SetSpeed again. If another slot is
  // loaded there is nothing to forget, since the transfer will notice the difference itself.
  if (engine.ulLoadedSlot == slotIndex) engine.ulLoadedSlot = DAL_I2C_NO_SLOT;
  slot->ulRetries = 1;
  slot->ulTimeLimit = TimeLimit(s);
  if (!o) return DAL_I2C_OK;
  if (o->ulFlags & DAL_I2C_OPT_RETRIES) slot->ulRetries = o->ulRetries;
  if (o->ulFlags & DAL_I2C_OPT_SLAVE_EXTRA) s.ulSlaveExtraTime = o->ulSlaveExtraTime;
  if (o->ulFlags & DAL_I2C_OPT_PACKET_SIZE) s.ulPacketSize = o->ulPacketSize;
  if (o->ulFlags & DAL_I2C_OPT_SPEED) {
    s.ulSpeed = o->ulSpeed ? o->ulSpeed : DAL_I2C_DEFAULT_SPEED;
    slot->ulTimeLimit = TimeLimit(s);
  } else if (o->ulFlags & DAL_I2C_OPT_TIME_LIMIT) {
    slot->ulTimeLimit = o->ulTimeLimit;
    const ULONGLONG divisor = 2ull * s.ulSpeed * s.ulSlaveExtraTime + 2000;
    // Works back from the time allowed to a packet size. With no extra time, a limit of 320 at
    // speed 100 gives 320 * 100 / 2000 = 16 bytes, the reverse of TimeLimit. The result is then
    // kept between 1 and the engine's largest packet, where a largest packet of 0 means no bound.
    ULONGLONG size = static_cast<ULONGLONG>(o->ulTimeLimit) * s.ulSpeed / divisor;
    const ULONG largest = engine.ulLargestPacket;
    if (largest && size > largest) size = largest;
    s.ulPacketSize = size ? static_cast<ULONG>(size) : 1;
  }
  // A size of 0 would produce empty packets, and the transfer loop would never advance.
  if (s.ulPacketSize == 0) s.ulPacketSize = 1;
  if (o->ulFlags & DAL_I2C_OPT_PROTOCOL) {
    s.ulStart = (o->ulProtocol & 0x1) ? 0 : 1;
    s.ulStop = (o->ulProtocol & 0x2) ? 0 : 1;
  }
  if (o->ulFlags & DAL_I2C_OPT_TRANSFER_FLAGS) {
    const ULONG t = o->ulTransferFlags;
    s.ulTransferFlags = t & (DAL_I2C_XFER_FIRST_PACKET | DAL_I2C_XFER_2 | DAL_I2C_XFER_8);
    // Per-phase framing wins when both bits are given: 2 puts start and stop only at the ends of a
    // phase, 1 sends the offset again between read packets.
    s.ulSegmentedRead = (t & DAL_I2C_XFER_PER_PHASE) ? 2 : (t & DAL_I2C_XFER_SEGMENTED) ? 1 : 0;
  }
  return DAL_I2C_OK;
}

// Every refusal comes before the first change to the layer, so a failed open leaves nothing to
// undo. One match in either address on the same line is enough to count as already open.
ULONG ulDALI2cOpenTransaction(PVOID block, const DAL_I2C_REQUEST* request, PULONG slotOut) {
  DAL_I2C_LAYER* layer = Layer(block);
  if (!layer || !request || !slotOut) return DAL_I2C_NO_RESOURCE;
  for (const DAL_I2C_SLOT& s : layer->aSlots)
    if (s.ulInUse && s.ulLineId == request->ulLineId &&
        (s.ucReadAddress == request->ucReadAddress || s.ucWriteAddress == request->ucWriteAddress))
      return DAL_I2C_ADDRESS_OPEN;
  // Line ids are values: a line matches its own id only.
  ULONG line = DAL_I2C_LINES;
  for (ULONG j = 0; j < layer->ulLineCount; ++j)
    if (layer->aLines[j].ulIdMask == request->ulLineId) {
      line = j;
      break;
    }
  if (line >= DAL_I2C_LINES) return DAL_I2C_NO_RESOURCE;
  DAL_I2C_LINE_RECORD& l = layer->aLines[line];
  if (l.ulOpen >= DAL_I2C_MAX_PER_LINE) return DAL_I2C_LINE_FULL;
  if (request->ulEngineKinds > 3) return DAL_I2C_NO_RESOURCE;
  ULONG engine = DAL_I2C_ENGINES;
  for (ULONG i = 0; i < layer->ulEngineCount; ++i) {
    const DAL_I2C_ENGINE_RECORD& e = layer->aEngines[i];
    // The requested kinds are bits that the engine must all have: 0 accepts any engine, 2 accepts
    // kinds 2 and 3, and 3 accepts kind 3 only. The lowest index that serves the line and has room
    // is taken.
    if ((l.ulEngineMask & (1u << i)) && e.ulOpen < DAL_I2C_MAX_PER_ENGINE &&
        (e.ulKind & request->ulEngineKinds) == request->ulEngineKinds) {
      engine = i;
      break;
    }
  }
  if (engine >= DAL_I2C_ENGINES) return DAL_I2C_NO_RESOURCE;
  ULONG slot = DAL_I2C_SLOTS;
  for (ULONG k = 0; k < DAL_I2C_SLOTS; ++k)
    if (!layer->aSlots[k].ulInUse) {
      slot = k;
      break;
    }
  if (slot >= DAL_I2C_SLOTS) return DAL_I2C_NO_RESOURCE;
  DAL_I2C_SLOT& s = layer->aSlots[slot];
  s = DAL_I2C_SLOT{};
  s.ulInUse = 1;
  s.ulLineId = request->ulLineId;
  s.ucReadAddress = request->ucReadAddress;
  s.ucWriteAddress = request->ucWriteAddress;
  s.ulEngine = engine;
  s.ulLine = line;
  // A copy, so the options of this slot do not alter the defaults that later slots on the engine
  // start from.
  s.Settings = layer->aSettings[engine];
  // These two counts enforce the limits per line and per engine; ulDALI2cCloseTransaction takes
  // them back.
  l.ulOpen++;
  layer->aEngines[engine].ulOpen++;
  ulDALI2cApplyOptions(block, slot, request->pOptions);
  *slotOut = slot;
  return DAL_I2C_OK;
}

// Sends all bytes to write, then reads, one packet per pass of the loop. Each pass resets the
// engine, loads the slot's speed if needed, starts a packet and waits for its status. The caller's
// write buffer is not constant: a segmented read changes its first byte.
ULONG ulDALI2cTransfer(PVOID block, ULONG slotIndex, ULONG budget, PUCHAR write, ULONG writeCount, PUCHAR read,
                       ULONG readCount, PULONG readDone) {
  DAL_I2C_LAYER* layer = Layer(block);
  DAL_I2C_SLOT* slot = I2cSlot(layer, slotIndex);
  if (!slot) return DAL_I2C_MISSING;
  if ((writeCount && !write) || (readCount && (!read || !readDone))) return DAL_I2C_NO_BUFFER;
  I2C_ENGINE_INTERFACE& e = layer->Engine;
  PVOID priv = layer->aucPrivate;
  const ULONG engine = slot->ulEngine, line = slot->ulLine;
  DAL_I2C_ENGINE_RECORD& er = layer->aEngines[engine];
  const DAL_I2C_SETTINGS& s = slot->Settings;
  const bool clock = HasClock(layer);
  ULONG allowance = slot->ulRetries + 1;
  if (er.ulFlags & DAL_I2C_ENGINE_NEEDS_IDLE) ulMPWaitForEngineIdle(layer->pvMiniport);
  if (clock) slot->ulStartTime = e.GetTime(priv);
  slot->ulBudget = budget;

  ULONG written = 0, readBytes = 0, held = 0;
  ULONG result = DAL_I2C_OK;
  bool lastWasRead = false;
  while ((written < writeCount || readBytes < readCount) && allowance != 0 &&
         (result == DAL_I2C_OK || result == DAL_I2C_HELD)) {
    // The budget covers the whole transfer, counted from ulStartTime, whereas ulTimeLimit further
    // down applies to a single packet.
    if (clock && e.GetElapsedTime(priv, slot->ulStartTime) > slot->ulBudget) {
      result = DAL_I2C_RETRIES_OUT;
      break;
    }
    const ULONG reset = e.ResetEngine(priv, engine, line);
    if (reset != DAL_I2C_OK) {
      // The loop condition repeats the reset only for DAL_I2C_HELD; any other failure code ends
      // the transfer and is returned.
      result = reset;
      // Another agent holding the engine is waited out, but not for ever.
      if (reset == DAL_I2C_HELD && ++held >= DAL_I2C_MAX_POLLS) result = DAL_I2C_RETRIES_OUT;
      continue;
    }
    held = 0;
    result = DAL_I2C_OK;
    // Slots sharing an engine may differ in speed, so the speed is set again whenever another slot
    // used the engine in between.
    if (er.ulLoadedSlot != slotIndex) {
      e.SetSpeed(priv, engine, line, s.ulSpeed, s.ulSlaveExtraTime, ReferenceValue(layer));
      er.ulLoadedSlot = slotIndex;
    }
    const bool writing = written < writeCount;
    const ULONG remaining = writing ? writeCount - written : readCount - readBytes;
    // The packet is the smallest of what remains, the slot's packet size and the engine's own
    // bound: 40 bytes at size 16 go as 16, 16 and 8.
    ULONG length = remaining < s.ulPacketSize ? remaining : s.ulPacketSize;
    if (er.ulLargestPacket && length > er.ulLargestPacket) length = er.ulLargestPacket;
    const ULONG last = length == remaining ? 1 : 0;
    const ULONG first = (writing ? written : readBytes) == 0 ? 1 : 0;
    ULONG start = s.ulStart, stop = s.ulStop;
    if (s.ulSegmentedRead == 2) {
      start = first;
      stop = last;
    }
    const ULONG flags = writing && written == 0 && (er.ulFlags & DAL_I2C_ENGINE_FIRST_PACKET) ? s.ulTransferFlags : 0;
    if (clock) slot->ulPacketStart = e.GetTime(priv);
    const ULONG sent =
        e.Transfer(priv, engine, line, writing ? 1 : 2, writing ? slot->ucWriteAddress : slot->ucReadAddress,
                   write ? write + written : nullptr, length, start, stop, flags);
    // A packet the engine refused to start counts as a failed one.
    const ULONG status = sent != 0 ? DAL_I2C_ENGINE_FAILED : WaitStatus(layer, engine, line);
    lastWasRead = !writing;
    if (status == I2C_ENGINE_STATUS_DONE) {
      if (!writing && e.ReadData(priv, engine, line, slot->ucReadAddress, read + readBytes, length) != 0) {
        result = DAL_I2C_READ_FAILED;
      } else if (writing) {
        written += length;
      } else {
        readBytes += length;
        // Example with a one-byte offset of 0, 32 bytes to read and packets of 16: after the first
        // read the offset becomes 16 and the write phase is reopened for that one byte, then the
        // last 16 are read. Only the first byte is sent again, however long the original write
        // was, and it wraps after 255.
        if (s.ulSegmentedRead == 1 && readBytes < readCount && write && writeCount) {
          // The device's offset is sent again before the next read packet.
          write[0] = static_cast<UCHAR>(write[0] + length);
          writeCount = 1;
          written = 0;
        }
      }
      // Progress restores the full allowance, so failures are counted per packet and not over the
      // transfer.
      if (result == DAL_I2C_OK) allowance = slot->ulRetries + 1;
    } else if (status == I2C_ENGINE_STATUS_FAILED || status == DAL_I2C_ENGINE_FAILED) {
      // A start followed by a stop is put on the line before the packet is tried again. The byte
      // counts did not move, so the retry repeats the same packet.
      e.StartTransaction(priv, engine, line);
      e.StopTransaction(priv, engine, line);
      allowance--;
      result = DAL_I2C_RETRIES_OUT;
      // Each reset attempt costs a unit on top of the one for the failure. With ulRetries 3 the
      // allowance goes 4, 3, 2, and a successful reset at 2 lets the packet be repeated; at 0 the
      // result stays DAL_I2C_RETRIES_OUT.
      while (allowance != 0) {
        allowance--;
        if (allowance != 0 && e.ResetEngine(priv, engine, line) == DAL_I2C_OK) {
          result = DAL_I2C_OK;
          break;
        }
      }
    } else {
      result = status;
    }
    e.StopTransaction(priv, engine, line);
    // Overrunning the packet limit matters only while bytes remain; a slow last packet still
    // counts as success.
    if (clock && result == DAL_I2C_OK && (written < writeCount || readBytes < readCount) &&
        e.GetElapsedTime(priv, slot->ulPacketStart) > slot->ulTimeLimit) {
      e.StartTransaction(priv, engine, line);
      result = DAL_I2C_RETRIES_OUT;
    }
  }
  // If the last packet was a write, *readDone keeps what the caller put there, so callers should
  // set it to 0 beforehand.
  if (lastWasRead && readDone) *readDone = readBytes;
  return result;
}

ULONG ulDALI2cCloseTransaction(PVOID block, ULONG slotIndex) {
  DAL_I2C_LAYER* layer = Layer(block);
  DAL_I2C_SLOT* slot = I2cSlot(layer, slotIndex);
  if (!slot) return DAL_I2C_MISSING;
  layer->Engine.StopTransaction(layer->aucPrivate, slot->ulEngine, slot->ulLine);
  DAL_I2C_LINE_RECORD& l = layer->aLines[slot->ulLine];
  DAL_I2C_ENGINE_RECORD& e = layer->aEngines[slot->ulEngine];
  if (l.ulOpen) l.ulOpen--;
  if (e.ulOpen) e.ulOpen--;
  // The slot index can be handed out again with other settings; if it were still marked as loaded,
  // the new owner's speed would never reach the engine.
  e.ulLoadedSlot = DAL_I2C_NO_SLOT;
  *slot = DAL_I2C_SLOT{};
  return DAL_I2C_OK;
}

// Validates the request, finds the line, then opens, transfers and closes. The reply starts as
// refused, so the early returns that set no other status are reported as a bad parameter by
// ulDALHandleI2cTransactionRequest.
BOOL ulDALI2cRequestTransaction(DAL_INSTANCE* inst, const DAL_I2C_TRANSACTION_REQUEST* req,
                                DAL_I2C_TRANSACTION_REPLY* reply) {
  if (!reply) return FALSE;
  reply->ulStatus = DAL_I2C_STATUS_REFUSED;
  reply->ulReadCount = 0;
  if (!inst || !req || req->ulSize < sizeof *req || req->ulSelector == 0) return FALSE;
  const bool addressInData = (req->ulFlags & DAL_I2C_TR_ADDRESS_IN_DATA) != 0;
  const ULONG wc = req->ulWriteCount, rc = req->ulReadCount;
  if (wc > 256 || rc > 256 || (wc == 0 && rc == 0)) return FALSE;
  // The device address must be given where the flags put it: the first byte written under flag 0x1 (the
  // address field is then unused and stays 0), the address field otherwise. A request whose address is 0
  // is refused either way.
  if (addressInData ? (wc == 0 || (req->aucWrite[0] & 0xFE) == 0) : (req->ulAddress & 0xFE) == 0) return FALSE;

  // The line.
  ULONG lineId = 0;
  // Only controller 0 is asked for a line, whichever controllers the caller has in mind.
  GCO_INTERFACE* gco = inst->ulControllerCount ? inst->aControllers[0].pInterface : nullptr;
  const bool property = gco && (gco->ulCapsH & GCO_H_CONTROLLER_PROPERTY) && gco->GetControllerProperty;
  switch (req->ulSelector) {
    case DAL_I2C_SELECT_CONTROLLER: {
      if (!property) {
        reply->ulStatus = DAL_I2C_STATUS_NO_LINE;
        return FALSE;
      }
      GCO_PROPERTY_POWER record{};
      record.ulSize = sizeof record;
      gco->GetControllerProperty(inst->aControllers[0].pvPrivate, 0, GCO_PROPERTY_POWER_LEVEL, &record);
      if (!record.ulLevel || !record.ulLine) {
        reply->ulStatus = DAL_I2C_STATUS_NO_LINE;
        return FALSE;
      }
      lineId = record.ulLine;
      break;
    }
    case DAL_I2C_SELECT_CONTROLLER_5: {
      if (!property) return FALSE;
      GCO_PROPERTY_VALUE record{sizeof record, 0};
      gco->GetControllerProperty(inst->aControllers[0].pvPrivate, 0, GCO_PROPERTY_DDC_LINE, &record);
      if (!record.ulValue) {
        reply->ulStatus = DAL_I2C_STATUS_NO_LINE;
        // Returns TRUE although nothing was transferred: the request succeeds and the caller
        // learns from the reply status that there is no line.
        return TRUE;
      }
      lineId = record.ulValue;
      break;
    }
    default: {
      constexpr ULONG kTypes[] = {DAL_DISPLAY_CRT,        DAL_DISPLAY_CRT2NDDAC, DAL_DISPLAY_DFP,
                                  DAL_DISPLAY_DFPEXTTMDS, DAL_DISPLAY_CV,        DAL_DISPLAY_LCD};
      // This check also guards the table index below. The table order must follow the selector
      // values from DAL_I2C_SELECT_CRT to DAL_I2C_SELECT_LCD.
      if (req->ulSelector < DAL_I2C_SELECT_CRT || req->ulSelector > DAL_I2C_SELECT_LCD) return FALSE;
      const ULONG type = kTypes[req->ulSelector - DAL_I2C_SELECT_CRT];
      bool found = false;
      // The search does not stop at the first match, so with two displays of one type the later
      // one supplies the line.
      for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
        if (ulDALDisplayType(&inst->aDisplays[i]) == type) {
          found = true;
          lineId = inst->aDisplays[i].pInterface->ulDdcLine;
        }
      if (!found || lineId == 0) return FALSE;
      break;
    }
  }

  DAL_I2C_OPTIONS options{};
  options.ulFlags = DAL_I2C_OPT_TRANSFER_FLAGS;
  options.ulTransferFlags = DAL_I2C_XFER_SEGMENTED;
  if (req->ulFlags & DAL_I2C_TR_FIRST_PACKET) options.ulTransferFlags |= DAL_I2C_XFER_FIRST_PACKET;
  if (req->ulFlags & DAL_I2C_TR_FLAG8) options.ulTransferFlags |= DAL_I2C_XFER_8;
  if (req->ulSpeed) {
    options.ulFlags |= DAL_I2C_OPT_SPEED;
    options.ulSpeed = req->ulSpeed;
  }
  if (req->ulFlags & DAL_I2C_TR_ONE_PACKET) {
    options.ulFlags |= DAL_I2C_OPT_PACKET_SIZE;
    // Covers any read allowed here in one packet, unless the engine's own bound is smaller. A
    // write of 257 bytes still goes as 256 and 1.
    options.ulPacketSize = 256;
  }

  // The bytes written: the offset byte and the data make up to 257 bytes.
  UCHAR staging[257];
  ULONG count = 0;
  UCHAR address = 0;
  // With the address in the data, the first byte is taken off and the rest is sent as it is, so a
  // single byte leaves nothing to write and gives a plain read. Otherwise the offset always goes
  // first: offset 0x10, no data and 8 bytes to read send 0x10 and then read 8.
  if (addressInData) {
    address = req->aucWrite[0] & 0xFE;
    count = wc - 1;
    std::memcpy(staging, req->aucWrite + 1, count);
  } else {
    address = static_cast<UCHAR>(req->ulAddress & 0xFE);
    staging[0] = req->ucOffset;
    std::memcpy(staging + 1, req->aucWrite, wc);
    count = wc + 1;
  }
  // The low bit was masked off, so adding 1 gives the read address without overflow: 0xA0 writes
  // and 0xA1 reads. Engine kinds 0 accepts any engine on the line.
  DAL_I2C_REQUEST open{lineId, static_cast<UCHAR>(address + 1), address, 0, &options};
  ULONG slot = 0;
  if (!inst->pvI2cBlock || ulDALI2cOpenTransaction(inst->pvI2cBlock, &open, &slot) != DAL_I2C_OK) {
    reply->ulStatus = DAL_I2C_STATUS_FAILED;
    return FALSE;
  }
  if (req->ulFlags & DAL_I2C_TR_WAIT_IDLE) ulMPWaitForEngineIdle(inst->pvMiniport);
  ULONG done = 0;
  const ULONG r = ulDALI2cTransfer(inst->pvI2cBlock, slot, 1, staging, count, reply->aucRead, rc, &done);
  // Closed whatever the outcome; a slot left open would make the next request to the same address
  // fail with DAL_I2C_ADDRESS_OPEN.
  ulDALI2cCloseTransaction(inst->pvI2cBlock, slot);
  reply->ulReadCount = done;
  reply->ulStatus = r == DAL_I2C_OK ? DAL_I2C_STATUS_DONE : DAL_I2C_STATUS_FAILED;
  return r == DAL_I2C_OK ? TRUE : FALSE;
}

ULONG ulDALHandleI2cTransactionRequest(DAL_INSTANCE* inst, const DAL_REQUEST* request, ULONG inputLength, PVOID reply,
                                       ULONG replyLength, PULONG written) {
  if (!request || inputLength < DAL_I2C_REQUEST_MIN_INPUT) return DAL_RESULT_INPUT_TOO_SMALL;
  if (!reply || replyLength < sizeof(DAL_I2C_TRANSACTION_REPLY)) return DAL_RESULT_OUTPUT_TOO_SMALL;
  if (!inst || !bDALReady(inst)) return DAL_RESULT_NOT_READY;
  DAL_I2C_TRANSACTION_REQUEST record;
  // The record follows the request header directly, so DAL_I2C_REQUEST_MIN_INPUT has to cover
  // both. It is copied out before anything is written to the reply.
  std::memcpy(&record, request + 1, sizeof record);
  auto* out = static_cast<DAL_I2C_TRANSACTION_REPLY*>(reply);
  if (ulDALI2cRequestTransaction(inst, &record, out)) {
    if (written) *written = sizeof *out;
    return DAL_RESULT_OK;
  }
  // The status tells a malformed request from one that was tried or had no line. On this path the
  // reply is filled in, but *written is left alone.
  return out->ulStatus == DAL_I2C_STATUS_REFUSED ? DAL_RESULT_BAD_PARAMETER : kI2cResultFailed;
}

}  // extern "C"

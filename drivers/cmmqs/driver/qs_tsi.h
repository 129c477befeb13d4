// Time-stamp interrupt sources: one object per device, of the class that fits the interrupt the miniport
// accepted for the stamp waiter and the chip family. A source writes its interrupt request into the ring
// behind a stamp, switches its interrupt on and off in the chip, keeps the 32-byte buffer some sources
// name in their request, and sleeps on the waiter's event.
#pragma once

#include "cmm_pools.h"
#include "qs_state.h"

constexpr ULONG QS_TSI_SOURCE_CONTEXT_SAVE = 0x20000200;
constexpr ULONG QS_TSI_SOURCE_SECOND = 0x20000400;
constexpr ULONG QS_TSI_SOURCE_THIRD = 0x20200000;
constexpr ULONG QS_TSI_SOURCE_COMPARE = 0x40000001;
constexpr ULONG QS_TSI_PACKET_DWORDS = 2;  // the longest interrupt request
constexpr ULONG QS_TSI_BUFFER_BYTES = 32;
constexpr ULONG QS_TSI_ATTACH_FLAGS = 0x10600;  // added to every attaching flag word

// Chip registers the sources use besides their map entries.
constexpr ULONG QS_TSI_MAP_ENABLE = 91;         // the interrupt enable register
constexpr ULONG QS_TSI_MAP_CONTEXT_SAVE = 142;  // its write raises the interrupt
constexpr ULONG QS_TSI_MAP_THIRD_ENABLE = 54;
constexpr ULONG QS_TSI_F50_THIRD_ENABLE = 498;
constexpr ULONG QS_TSI_COMPARE_HIGH = 486, QS_TSI_COMPARE_LOW = 487, QS_TSI_COMPARE_CONTROL = 495;
constexpr ULONG QS_TSI_COMPARE_ARMED = 0x80000000;
constexpr ULONG QS_TSI_COMPARE_CLEARED = 0x703;  // bits 0-1 and 8-10, cleared when armed for a wait

class QS_TSI {
 public:
  QS_TSI(QS_STATE* pState, ULONG ulSourceId, ULONG ulKind) : pState(pState), ulSourceId(ulSourceId), ulKind(ulKind) {}
  virtual ~QS_TSI() = default;
  QS_TSI(const QS_TSI&) = delete;
  QS_TSI& operator=(const QS_TSI&) = delete;

  // Writes the interrupt request at the cursor and answers the cursor behind it (unmoved: none).
  virtual PULONG EmitInterruptPacket(PULONG pulCursor) { return pulCursor; }
  virtual void Enable() {}
  virtual void Disable() {}
  // Prepares the source for a waiter of the client; FALSE when it cannot.
  virtual BOOL Attach(CMM_CLIENT* /*pClient*/, ULONG /*flFlags*/) { return TRUE; }
  virtual void Detach() {}
  // Sleeps until the interrupt for the stamp (or the time-out, 100-ns units) on the holder's event.
  virtual BOOL WaitForInterrupt(const QS_TSI_HOLDER* pHolder, LONGLONG llStamp, LONGLONG llTimeOut100ns) {
    (void)llStamp;
    return WaitEvent(pHolder, llTimeOut100ns);
  }
  BOOL WaitEvent(const QS_TSI_HOLDER* pHolder, LONGLONG llTimeOut100ns);
  ULONG GetSourceId() const { return ulSourceId; }
  ULONG GetKind() const { return ulKind; }
  // The attached buffer (32 bytes) and its chip address; null and 0 while none is attached.
  PULONG AttachedBuffer() const { return pulBuffer; }
  ULONG PacketValue() const { return ulPacketValue; }

 protected:
  // Emits the interrupt request into the ring at once (Enable of the sources whose request is a packet).
  void EmitNow();
  void SetEnableBits(ULONG ulBits, BOOL bSet);

  QS_STATE* pState;
  ULONG ulSourceId;
  ULONG ulKind;  // the kind code of the object's memory
  ULONG flAttached = 0;
  PULONG pulBuffer = nullptr;
  CMM_ALLOC Buffer{};
  ULONG ulPacketValue = 0;
};

// The class for an accepted source id on a chip family; null for an id no class serves or without memory.
QS_TSI* QS_NewTsiSource(QS_STATE* pState, ULONG ulSourceId, ULONG ulChipFamily, ULONG ulKind);
// Families whose context-save request is the prepared header word with the buffer's address | 1.
BOOL QS_TsiHeaderFamily(ULONG ulChipFamily);

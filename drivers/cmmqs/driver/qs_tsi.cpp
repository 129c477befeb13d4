/*
 * Runs the queue server's time-stamp interrupt sources, with one class per way of asking the chip
 * for an interrupt. A factory picks the class from the source id and chip family, and builds it in
 * the device's pool memory. The exported functions then attach, disable and destroy it through an
 * opaque pointer. Enabling sets a register bit and, for the packet-driven sources, puts a request
 * in the ring. The comparator source is armed through registers instead.
 */
#include "qs_tsi.h"

#include <new>

#include "cmm_device.h"
#include "cmm_module.h"
#include "cmm_services.h"
#include "cmm_surface.h"
#include "cmm_surfman.h"
#include "qs_ring.h"
#include "win/mm.h"
#include "win/winddi.h"

namespace {

constexpr ULONG kContextSaveEnable = 1u << 30;
constexpr ULONG kSecondEnable = 1u << 25;
constexpr ULONG kThirdEnable = 1u << 31;
constexpr ULONG kCompareEnable = 1u << 18;
constexpr ULONG kSecondValue = 0x4000000;
constexpr ULONG kThirdValue = 0x80000000;
constexpr ULONG kBufferAlignment = 16;

// Context-save sources: the request names the 32-byte buffer attached for the waiter.
class QS_TSI_20000200 : public QS_TSI {
 public:
  using QS_TSI::QS_TSI;
  // Needs a prior Attach, which sets ulPacketValue to the chip address of the buffer; Detach puts
  // it back to 0.
  PULONG EmitInterruptPacket(PULONG c) override {
    *c++ = 0x8000 | QS_MapRegisterIndex(&pState->Map, QS_TSI_MAP_CONTEXT_SAVE);
    *c++ = ulPacketValue;
    return c;
  }
  void Enable() override {
    // The enable bit goes on before the request is queued, so the source is already on when the
    // chip reaches the packet.
    SetEnableBits(kContextSaveEnable, TRUE);
    EmitNow();
  }
  void Disable() override { SetEnableBits(kContextSaveEnable, FALSE); }
  BOOL Attach(CMM_CLIENT* pClient, ULONG flFlags) override;
  void Detach() override;
};

// The same request through the prepared header word, the address marked by bit 0.
class QS_TSI_20000200_B final : public QS_TSI_20000200 {
 public:
  using QS_TSI_20000200::QS_TSI_20000200;
  // Attach asks for 16-byte alignment, which leaves bit 0 of the address free for the mark: 0x1230
  // goes out as 0x1231.
  PULONG EmitInterruptPacket(PULONG c) override {
    *c++ = pState->Templates.aulWords[13];
    *c++ = ulPacketValue | 1;
    return c;
  }
};

// The request carries a fixed value instead of an address, so this source takes no buffer and
// keeps the base class's Attach and Detach.
class QS_TSI_20000400 final : public QS_TSI {
 public:
  using QS_TSI::QS_TSI;
  PULONG EmitInterruptPacket(PULONG c) override {
    *c++ = pState->Templates.aulWords[15];
    *c++ = kSecondValue;
    return c;
  }
  void Enable() override {
    SetEnableBits(kSecondEnable, TRUE);
    EmitNow();
  }
  void Disable() override { SetEnableBits(kSecondEnable, FALSE); }
};

// Family 50 raises the second source's interrupt from its stamp write: nothing to emit or switch.
class QS_TSI_20000400_F50 final : public QS_TSI {
 public:
  using QS_TSI::QS_TSI;
};

class QS_TSI_20200000 final : public QS_TSI {
 public:
  using QS_TSI::QS_TSI;
  PULONG EmitInterruptPacket(PULONG c) override {
    *c++ = pState->Templates.aulWords[16];
    *c++ = kThirdValue;
    return c;
  }
  void Enable() override {
    Switch(TRUE);
    EmitNow();
  }
  void Disable() override { Switch(FALSE); }

 private:
  void Switch(BOOL bOn) {
    QS_STATE* q = pState;
    // Family 50 has this bit in a register reached directly through the register block, so without
    // a mapped block nothing is switched. Other families go through the register map.
    if (q->ulChipFamily == QS_CHIP_FAMILY_50) {
      if (!q->RegisterBlock) return;
      volatile ULONG* r = q->RegisterBlock + QS_TSI_F50_THIRD_ENABLE;
      const ULONG v = READ_REGISTER_ULONG(r);
      WRITE_REGISTER_ULONG(r, bOn ? v | kThirdEnable : v & ~kThirdEnable);
      return;
    }
    const ULONG v = QS_ReadMapRegister(&q->Map, QS_TSI_MAP_THIRD_ENABLE);
    QS_WriteMapRegister(&q->Map, QS_TSI_MAP_THIRD_ENABLE, bOn ? v | kThirdEnable : v & ~kThirdEnable);
  }
};

// The stamp comparator: the chip raises the interrupt when retired stamp A reaches the armed value.
class QS_TSI_40000001 final : public QS_TSI {
 public:
  using QS_TSI::QS_TSI;
  void Enable() override {
    SetEnableBits(kCompareEnable, TRUE);
    if (volatile ULONG* r = Register(QS_TSI_COMPARE_CONTROL))
      WRITE_REGISTER_ULONG(r, READ_REGISTER_ULONG(r) | QS_TSI_COMPARE_ARMED);
  }
  void Disable() override { SetEnableBits(kCompareEnable, FALSE); }
  // Loads the awaited stamp as two halves (0x100000002 gives low 2, high 1), then arms the
  // comparator through the control register last, once both halves are in place. Without a
  // register block the programming is skipped and only the event wait with its time-out remains.
  BOOL WaitForInterrupt(const QS_TSI_HOLDER* h, LONGLONG s, LONGLONG t) override {
    volatile ULONG* low = Register(QS_TSI_COMPARE_LOW);
    volatile ULONG* high = Register(QS_TSI_COMPARE_HIGH);
    volatile ULONG* control = Register(QS_TSI_COMPARE_CONTROL);
    if (low && high && control) {
      WRITE_REGISTER_ULONG(low, ULONG(s));
      WRITE_REGISTER_ULONG(high, ULONG(ULONGLONG(s) >> 32));
      WRITE_REGISTER_ULONG(control, (READ_REGISTER_ULONG(control) & ~QS_TSI_COMPARE_CLEARED) | QS_TSI_COMPARE_ARMED);
    }
    return WaitEvent(h, t);
  }

 private:
  volatile ULONG* Register(ULONG i) const { return pState->RegisterBlock ? pState->RegisterBlock + i : nullptr; }
};

// A zero flag word is refused. A repeat call with the same flags keeps the present buffer, while
// different flags free it first, so a failure after that leaves the source with no buffer.
BOOL QS_TSI_20000200::Attach(CMM_CLIENT* c, ULONG f) {
  if (!f) return FALSE;
  f += QS_TSI_ATTACH_FLAGS;
  if (pulBuffer && flAttached != f) Detach();
  if (pulBuffer) return TRUE;
  CMM_DEVICE* d = c && c->pDevice ? c->pDevice : pState->pDevice;
  CMM_POOL_MANAGER* pools = d ? d->pPools : nullptr;
  if (!pools) return FALSE;
  const CMM_ALIGNMENT align{kBufferAlignment, 0};
  CMM_ALLOC a{};
  // The buffer lives where the kind (the location code of the flag word) names, as a display buffer does.
  const ULONG mask = CMM_PoolMaskForLocation(pools, f, TRUE);
  const ULONG_PTR kernel = mask ? CMM_AllocFromPools(QS_TSI_BUFFER_BYTES, pools, mask, &align, nullptr, &a) : 0;
  if (!kernel || !a.pSegment || !a.pBlock) return FALSE;
  Buffer = a;
  pulBuffer = reinterpret_cast<PULONG>(kernel);
  flAttached = f;
  // The chip's view of the buffer: segment base plus block offset, so 0x10000000 and 0x240 give
  // 0x10000240.
  ulPacketValue = a.pSegment->ulCardAddress + a.pBlock->ulOffset;
  // The buffer's head: where the chip saves its two words, the save flag, and the two counts.
  pulBuffer[0] = ulPacketValue + 16;
  pulBuffer[1] = ulPacketValue + 20;
  pulBuffer[2] = 0x80000000;
  // Dwords 4 and 5 lie at bytes 16 and 20, the two addresses just stored in dwords 0 and 1.
  pulBuffer[4] = 1;
  pulBuffer[5] = 2;
  Disable();
  return TRUE;
}

// Clearing the fields makes a second call free nothing and lets Attach take a new buffer.
void QS_TSI_20000200::Detach() {
  if (pulBuffer) CMM_FreeToPool(&Buffer);
  Buffer = CMM_ALLOC{};
  pulBuffer = nullptr;
  flAttached = 0;
  ulPacketValue = 0;
}

// Constructs in place in zeroed pool memory, so the object must end with an explicit destructor
// call and Give, not delete. Returns null without pools or memory.
template <class T>
QS_TSI* Make(QS_STATE* q, ULONG id, ULONG kind) {
  CMM_POOL_MANAGER* pools = q->pDevice ? q->pDevice->pPools : nullptr;
  if (!pools) return nullptr;
  void* p = pools->TakeZeroed(sizeof(T));
  return p ? new (p) T(q, id, kind) : nullptr;
}

}  // namespace

void QS_TSI::EmitNow() {
  PULONG c = nullptr;
  QS_ReserveRing(pState, QS_TSI_PACKET_DWORDS, &c);
  // A cursor still null means no ring space was reserved, and the request is dropped without a
  // report.
  if (!c) return;
  c = EmitInterruptPacket(c);
  QS_CommitRing(pState, &c);
}

// Several sources share this register, so the other bits are kept: 0x02000000 with the
// context-save bit set becomes 0x42000000.
void QS_TSI::SetEnableBits(ULONG bits, BOOL set) {
  const ULONG v = QS_ReadMapRegister(&pState->Map, QS_TSI_MAP_ENABLE);
  QS_WriteMapRegister(&pState->Map, QS_TSI_MAP_ENABLE, set ? v | bits : v & ~bits);
}

// Families whose context-save request uses the prepared header word: 43 and 45 qualify, 44, 50 and
// 56 do not.
BOOL QS_TsiHeaderFamily(ULONG f) {
  return f == 6 || f == 7 || (f >= 22 && f <= 27) || f == 43 || (f >= 45 && f <= 49) || f == 51 || f == 54 ||
         f == 55 || (f >= 57 && f <= 59);
}

// The new source is neither attached nor enabled. Null stands for an unknown id as well as for
// failed memory.
QS_TSI* QS_NewTsiSource(QS_STATE* q, ULONG id, ULONG family, ULONG kind) {
  if (!q) return nullptr;
  switch (id) {
    case QS_TSI_SOURCE_CONTEXT_SAVE:
      return QS_TsiHeaderFamily(family) ? Make<QS_TSI_20000200_B>(q, id, kind)
                                        : Make<QS_TSI_20000200>(q, id, kind);
    case QS_TSI_SOURCE_SECOND:
      return family == QS_CHIP_FAMILY_50 ? Make<QS_TSI_20000400_F50>(q, id, kind) : Make<QS_TSI_20000400>(q, id, kind);
    case QS_TSI_SOURCE_THIRD:
      return Make<QS_TSI_20200000>(q, id, kind);
    case QS_TSI_SOURCE_COMPARE:
      return Make<QS_TSI_40000001>(q, id, kind);
    default:
      return nullptr;
  }
}

extern "C" {

PVOID QS_CreateTsiSource(QS_STATE* q, ULONG id, CMM_CLIENT*, ULONG kind) {
  return q ? QS_NewTsiSource(q, id, q->ulChipFamily, kind) : nullptr;
}

BOOL QS_AttachTsiSource(QS_STATE* q, PVOID pv, CMM_CLIENT* c, ULONG kind) {
  if (!q || !pv) return FALSE;
  auto* s = static_cast<QS_TSI*>(pv);
  if (!s->Attach(c, kind)) return FALSE;
  // Also covers an Attach that kept its existing buffer and returned before its own Disable.
  s->Disable();
  return TRUE;
}

void QS_DisableTsiSource(QS_STATE* q, PVOID pv) {
  if (q && pv) static_cast<QS_TSI*>(pv)->Disable();
}

// The buffer goes back first, while the object still holds its record, then the destructor runs,
// and the object's own memory is returned last.
void QS_DestroyTsiSource(QS_STATE* q, PVOID pv, CMM_CLIENT*) {
  if (!q || !pv) return;
  auto* s = static_cast<QS_TSI*>(pv);
  s->Detach();
  s->~QS_TSI();
  // The object came from the device heap; without it (a torn-down device) there is nothing to return to.
  if (q->pDevice && q->pDevice->pPools) q->pDevice->pPools->Give(pv);
}

}  // extern "C"

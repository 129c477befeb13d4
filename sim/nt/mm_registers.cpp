// Register accessors. Register apertures are guard mappings: a direct dereference faults, and these
// calls send the access to the device's handler instead. Elsewhere they are plain memory accesses
// (a ROM or frame buffer mapping). Every access is one clock quantum, so polling loops see time pass.
#include "nt/clock.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "win/ke.h"
#include "win/mm.h"

using sim::nt::Kernel;

namespace {

template <class T>
T Read(volatile T* reg) {
  if (!reg) KeBugCheckEx(0x50 /*PAGE_FAULT_IN_NONPAGED_AREA*/, 0, 0, 0, 0);
  auto& k = Kernel::current();
  k.clock().tick();
  sim::nt::MmioTarget t = k.phys().mmio_target(reg);
  if (!t.guard) return *reg;
  if (!t.handler) return static_cast<T>(~T{0});  // nothing answers at that address any more
  return static_cast<T>(t.handler->mmio_read(t.offset, sizeof(T)));
}

template <class T>
void Write(volatile T* reg, T value) {
  if (!reg) KeBugCheckEx(0x50, 0, 1, 0, 0);
  auto& k = Kernel::current();
  k.clock().tick();
  sim::nt::MmioTarget t = k.phys().mmio_target(reg);
  if (!t.guard) {
    *reg = value;
  } else if (t.handler) {
    t.handler->mmio_write(t.offset, sizeof(T), value);
  }
}

template <class T>
void ReadBuffer(volatile T* reg, T* buffer, ULONG count) {
  if (count && !buffer) KeBugCheckEx(0x50, 0, 0, 0, 0);
  for (ULONG i = 0; i < count; ++i) buffer[i] = Read(reg + i);
}

template <class T>
void WriteBuffer(volatile T* reg, const T* buffer, ULONG count) {
  if (count && !buffer) KeBugCheckEx(0x50, 0, 0, 0, 0);
  for (ULONG i = 0; i < count; ++i) Write(reg + i, buffer[i]);
}

}  // namespace

extern "C" {

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* r) { return Read(r); }
USHORT READ_REGISTER_USHORT(volatile USHORT* r) { return Read(r); }
ULONG READ_REGISTER_ULONG(volatile ULONG* r) { return Read(r); }
void WRITE_REGISTER_UCHAR(volatile UCHAR* r, UCHAR v) { Write(r, v); }
void WRITE_REGISTER_USHORT(volatile USHORT* r, USHORT v) { Write(r, v); }
void WRITE_REGISTER_ULONG(volatile ULONG* r, ULONG v) { Write(r, v); }
void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* r, PUCHAR b, ULONG n) { ReadBuffer(r, b, n); }
void READ_REGISTER_BUFFER_USHORT(volatile USHORT* r, PUSHORT b, ULONG n) { ReadBuffer(r, b, n); }
void READ_REGISTER_BUFFER_ULONG(volatile ULONG* r, PULONG b, ULONG n) { ReadBuffer(r, b, n); }
void WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* r, const UCHAR* b, ULONG n) { WriteBuffer(r, b, n); }
void WRITE_REGISTER_BUFFER_USHORT(volatile USHORT* r, const USHORT* b, ULONG n) { WriteBuffer(r, b, n); }
void WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* r, const ULONG* b, ULONG n) { WriteBuffer(r, b, n); }

}  // extern "C"

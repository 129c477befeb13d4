// The driver-facing machine calls. A fault a real processor would raise stops the machine.
#include <string>

#include "nt/kernel.h"
#include "nt/machine.h"
#include "win/ke.h"
#include "win/machine.h"

namespace {
constexpr ULONG kBugKmodeException = 0x1E;     // KMODE_EXCEPTION_NOT_HANDLED
constexpr ULONG kBugKernelTrap = 0x7F;         // UNEXPECTED_KERNEL_MODE_TRAP
constexpr ULONG kDoubleFault = 8;
constexpr NTSTATUS kIllegalInstruction = static_cast<NTSTATUS>(0xC000001D);

// Looked up at each call and not kept, so calls follow whichever kernel is booted now; with none
// booted, current() aborts.
sim::nt::Machine& M() { return sim::nt::Kernel::current().machine(); }

[[noreturn]] void Fault(NTSTATUS code, ULONG_PTR address) {
  // NTSTATUS is signed, so the cast to ULONG keeps a code such as 0xC000001D from being
  // sign-extended when it widens to a 64-bit parameter.
  KeBugCheckEx(kBugKmodeException, static_cast<ULONG>(code), address, 0, 0);
}

// Drivers pass the port number itself as a pointer, which is never dereferenced. 0x10000 stops the
// machine here; plain truncation would turn it into port 0.
std::uint16_t PortOf(const volatile void* port) {
  auto v = reinterpret_cast<ULONG_PTR>(port);
  if (v > 0xFFFF) Fault(STATUS_ACCESS_VIOLATION, v);
  return static_cast<std::uint16_t>(v);
}

// The port stays the same for the whole transfer and only the buffer advances. Count is in
// elements, and each element is a separate access with its own clock tick. A null buffer is
// accepted when count is zero, but the port is checked even then.
template <class T>
void ReadCallBuffer(const volatile void* port, T* buffer, ULONG count) {
  std::uint16_t p = PortOf(port);
  if (count && !buffer) Fault(STATUS_ACCESS_VIOLATION, 0);
  for (ULONG i = 0; i < count; ++i) buffer[i] = static_cast<T>(M().port_read(p, sizeof(T)));
}

template <class T>
void WriteCallBuffer(const volatile void* port, const T* buffer, ULONG count) {
  std::uint16_t p = PortOf(port);
  if (count && !buffer) Fault(STATUS_ACCESS_VIOLATION, 0);
  for (ULONG i = 0; i < count; ++i) M().port_write(p, sizeof(T), buffer[i]);
}
}  // namespace

extern "C" {

UCHAR READ_PORT_UCHAR(PUCHAR Port) { return static_cast<UCHAR>(M().port_read(PortOf(Port), 1)); }
USHORT READ_PORT_USHORT(PUSHORT Port) { return static_cast<USHORT>(M().port_read(PortOf(Port), 2)); }
ULONG READ_PORT_ULONG(PULONG Port) { return M().port_read(PortOf(Port), 4); }
void WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) { M().port_write(PortOf(Port), 1, Value); }
void WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) { M().port_write(PortOf(Port), 2, Value); }
void WRITE_PORT_ULONG(PULONG Port, ULONG Value) { M().port_write(PortOf(Port), 4, Value); }

// The buffer's element type selects T and with it the access size, so these six need no size
// argument.
void READ_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count) { ReadCallBuffer(Port, Buffer, Count); }
void READ_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count) { ReadCallBuffer(Port, Buffer, Count); }
void READ_PORT_BUFFER_ULONG(PULONG Port, PULONG Buffer, ULONG Count) { ReadCallBuffer(Port, Buffer, Count); }
void WRITE_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count) { WriteCallBuffer(Port, Buffer, Count); }
void WRITE_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count) { WriteCallBuffer(Port, Buffer, Count); }
void WRITE_PORT_BUFFER_ULONG(PULONG Port, PULONG Buffer, ULONG Count) { WriteCallBuffer(Port, Buffer, Count); }

BOOLEAN MachineIdFlagToggles() { return M().id_flag_toggles() ? TRUE : FALSE; }

void MachineCpuid(ULONG Leaf, CPUID_REGS* Regs) {
  // Comes before the pointer check: without the instruction the fault is an illegal instruction,
  // even when Regs is null.
  if (!M().id_flag_toggles()) Fault(kIllegalInstruction, 0);
  if (!Regs) Fault(STATUS_ACCESS_VIOLATION, 0);
  sim::nt::CpuidRegs r = M().cpuid(Leaf);
  *Regs = {r.eax, r.ebx, r.ecx, r.edx};
}

ULONG MachineReadCr(ULONG Register) {
  auto v = M().control_register(Register);
  // Fault does not return, so v holds a value below. The refused register number travels as the
  // fault's address.
  if (!v) Fault(kIllegalInstruction, Register);
  return *v;
}

void MachineWriteCr3(ULONG Value) {
  // Only a reload is simulated; another address space is reached by attaching to its process. Loading
  // a wrong directory brings a real machine down at the next translation.
  if (Value != M().control_register(3)) KeBugCheckEx(kBugKernelTrap, kDoubleFault, Value, 0, 0);
  // Reached only when Value already is the current page directory, so nothing is stored and the
  // one effect is the counted flush.
  M().reload_cr3();
}

void MachineWbinvd() { M().wbinvd(); }
void MachinePause() { M().pause(); }

}  // extern "C"

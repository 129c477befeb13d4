/*
 * Implements the services the library calls back into, and the Adapter that owns the context and
 * hands those services over. The constructor maps the registers, reserves a zeroed context and
 * fills the callback table; EarlyInitialize passes that table on, and Initialize must follow it,
 * as Start does. Services that take an extension pointer get the Adapter back through it and leave
 * their traces there, such as stalled time, registry names, live blocks and synchronize windows,
 * which tests read afterwards. A service answers 0 for success and 1 for failure.
 */
#include "cail_fixture.h"

#include <cstdlib>
#include <cstring>

#include "hw/pc.h"
#include "nt/clock.h"
#include "win/hal.h"
#include "win/mm.h"

namespace cail_test {

namespace {

// Valid because the constructor stores its own this pointer in pvExtension, which comes back as
// the first argument.
Adapter* Of(PVOID p) { return static_cast<Adapter*>(p); }

// Refuses a null buffer, a zero length and more than 256 bytes without touching moved. A short
// transfer reports its count in moved but still answers 1.
ULONG Bus(ULONG bus, ULONG slot, ULONG offset, PVOID buffer, ULONG length, PULONG moved, bool write) {
  if (!buffer || length == 0 || length > 256) return 1;
  ULONG n = write ? HalSetBusDataByOffset(PCIConfiguration, bus, slot, buffer, offset, length)
                  : HalGetBusDataByOffset(PCIConfiguration, bus, slot, buffer, offset, length);
  if (moved) *moved = n;
  return n == length ? 0 : 1;
}
ULONG ReadBus(ULONG bus, ULONG slot, ULONG offset, PVOID buffer, ULONG length, PULONG moved) {
  return Bus(bus, slot, offset, buffer, length, moved, false);
}
ULONG WriteBus(ULONG bus, ULONG slot, ULONG offset, PVOID buffer, ULONG length, PULONG moved) {
  return Bus(bus, slot, offset, buffer, length, moved, true);
}
ULONG ReadOwn(PVOID a, PVOID buffer, ULONG offset, ULONG length, PULONG moved) {
  return Bus(Of(a)->at.bus, Of(a)->at.slot(), offset, buffer, length, moved, false);
}
ULONG WriteOwn(PVOID a, PVOID buffer, ULONG offset, ULONG length, PULONG moved) {
  return Bus(Of(a)->at.bus, Of(a)->at.slot(), offset, buffer, length, moved, true);
}
// The partner service until ConnectPartner is called: it always fails and leaves moved unset.
ULONG NoPartner(PVOID, PVOID, ULONG, ULONG, PULONG) { return 1; }
// The other function of a two-function chip.
ULONG Partner(PVOID a, PVOID buffer, ULONG offset, ULONG length, PULONG moved, bool write) {
  if (Of(a)->chip.function_count() < 2) return 1;
  // A slot number holds the device in bits 0-4 and the function in bits 5-7, so flipping bit 5
  // swaps functions 0 and 1: slot 0x00 becomes 0x20 and back.
  const ULONG slot = Of(a)->at.slot() ^ (1u << 5);
  return Bus(Of(a)->at.bus, slot, offset, buffer, length, moved, write);
}
ULONG ReadPartner(PVOID a, PVOID buffer, ULONG offset, ULONG length, PULONG moved) {
  return Partner(a, buffer, offset, length, moved, false);
}
ULONG WritePartner(PVOID a, PVOID buffer, ULONG offset, ULONG length, PULONG moved) {
  return Partner(a, buffer, offset, length, moved, true);
}
ULONG ReadRom(PVOID a, PVOID buffer, ULONG offset, ULONG length) {
  const std::vector<UCHAR>& rom = Of(a)->rom;
  // The sum is taken in 64 bits so that a large offset cannot wrap round and pass the check.
  if (!buffer || std::uint64_t(offset) + length > rom.size()) return 1;
  // A read that merely runs past the failure offset fails as a whole: with rom_fail_from at 0x108,
  // 16 bytes from 0x100 copy nothing.
  if (std::uint64_t(offset) + length > Of(a)->rom_fail_from) return 1;
  std::memcpy(buffer, rom.data() + offset, length);
  return 0;
}
// No real time passes. The virtual clock moves on by us times 1000 nanoseconds, so 16000 becomes
// 16 ms, and stalled_us keeps the sum for tests.
ULONG Stall(PVOID a, ULONG us) {
  Of(a)->stalled_us += us;
  Of(a)->machine.kernel().clock().advance(std::uint64_t(us) * 1000);
  return 0;
}
// The name is recorded before the lookup, so reads of absent values are logged too. An absent
// value is no failure: the fallback is stored and the answer is 0.
ULONG ReadDword(PVOID a, PCWSTR name, ULONG fallback, PULONG value) {
  Of(a)->dword_reads.push_back(name);
  auto it = Of(a)->dwords.find(name);
  *value = it == Of(a)->dwords.end() ? fallback : it->second;
  return 0;
}
ULONG WriteDword(PVOID, PCWSTR, ULONG) { return 1; }
// A value larger than the buffer is refused rather than cut short.
ULONG ReadBinary(PVOID a, PCWSTR name, PVOID buffer, ULONG capacity) {
  auto it = Of(a)->binaries.find(name);
  if (it == Of(a)->binaries.end() || it->second.size() > capacity) return 1;
  std::memcpy(buffer, it->second.data(), it->second.size());
  return 0;
}
// Runs the routine directly and notes the log size before and after it. The pair holds positions
// in the access log, so it loses its meaning once a test clears the log.
ULONG Synchronize(PVOID a, ULONG, BOOLEAN (*routine)(PVOID), PVOID context) {
  const std::size_t before = Of(a)->chip.access_log().size();
  const BOOLEAN r = routine(context);
  Of(a)->sync_windows.emplace_back(before, Of(a)->chip.access_log().size());
  return r ? 0 : 1;
}
ULONG Alloc(PVOID a, ULONG size, PVOID* memory, ULONG) {
  *memory = nullptr;
  // On refusal the caller gets a null pointer, and neither counter nor block set changes.
  if (Of(a)->fail_allocations || size == 0) return 1;
  *memory = std::calloc(size, 1);
  Of(a)->blocks.insert(*memory);
  Of(a)->allocations++;
  return 0;
}
ULONG FreeBlock(PVOID a, PVOID memory) {
  // Erasing yields 1 just for a block still outstanding, so a second free or a foreign pointer
  // fails the test.
  EXPECT_EQ(Of(a)->blocks.erase(memory), 1u) << "freed a block the allocator did not hand out";
  std::free(memory);
  return 0;
}
ULONG MapIo(ULONG low, ULONG high, ULONG length, PVOID* mapped) {
  PHYSICAL_ADDRESS pa;
  // The high half is widened before the shift, or its bits would be lost: high 1 and low 0x2000
  // give 0x100002000.
  pa.QuadPart = LONGLONG(std::uint64_t(high) << 32 | low);
  *mapped = MmMapIoSpace(pa, length, MmNonCached);
  return *mapped ? 0 : 1;
}
ULONG UnmapIo(PVOID mapped, ULONG length) {
  MmUnmapIoSpace(mapped, length);
  return 0;
}

}  // namespace

// One shared object, read by the doubles of the initialization steps.
LaterSteps& Later() {
  static LaterSteps s;
  return s;
}

sim::hw::RigDesc OneBoard(const std::string& chip, bool bus0) {
  sim::hw::RigDesc r;
  sim::hw::BoardDesc b;
  b.name = "board0";
  b.chip = chip;
  b.bus = bus0 ? 0 : 1;
  b.device = bus0 ? 9 : 0;
  b.vga = true;
  r.boards = {b};
  return r;
}

void Adapter::Free::operator()(UCHAR* p) const { std::free(p); }

Adapter::Adapter(sim::machine::Machine& m, std::size_t board, unsigned function)
    : machine(m), chip(m.pc().chip(board)), at(m.pc().location(board)) {
  // Resets the doubles for each new adapter, so a test must change Later() after building its
  // Adapter.
  Later() = LaterSteps{};
  // Must come before slot() is used below, since the slot number includes the function.
  at.function = std::uint8_t(function);
  rom = chip.rom_image();
  USHORT ids[2] = {};
  EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, at.bus, at.slot(), ids, 0, 4), 4u);
  // The first four configuration bytes are the vendor ID and then the device ID.
  device_id = ids[1];
  registers = Map(function);
  // Function 0 pairs with 1 and the reverse. A chip with one function gets the same pointer twice,
  // which the destructor checks so as not to unmap it twice.
  registers2 = chip.function_count() > 1 ? Map(1 - function) : registers;
  // Reserved as the miniport places it: 64-byte aligned (the allocation rounded up to that).
  block_.reset(static_cast<UCHAR*>(std::aligned_alloc(64, (CAIL_CONTEXT_SIZE + 63) / 64 * 64)));
  std::memset(block_.get(), 0, CAIL_CONTEXT_SIZE);
  EXPECT_EQ(ulCAILSetParameter(context(), CAIL_PARAM_CONTEXT_SIZE, ulCAILGetContextSize()), 0u);

  callbacks.ulSize = MP_CAIL_CALLBACKS_SIZE;
  callbacks.pvExtension = this;
  callbacks.ulDeviceId = device_id;
  callbacks.pfnReadBusConfig = ReadBus;
  callbacks.pfnWriteBusConfig = WriteBus;
  callbacks.pfnReadPciConfig = ReadOwn;
  callbacks.pfnWritePciConfig = WriteOwn;
  callbacks.pfnReadPartnerConfig = NoPartner;
  callbacks.pfnWritePartnerConfig = NoPartner;
  callbacks.pfnReadRom = ReadRom;
  callbacks.pfnStall = Stall;
  callbacks.pfnReadRegistryDword = ReadDword;
  callbacks.pfnWriteRegistryDword = WriteDword;
  callbacks.pfnReadRegistryBinary = ReadBinary;
  callbacks.pfnSynchronize = Synchronize;
  callbacks.pfnAllocMemory = Alloc;
  callbacks.pfnFreeMemory = FreeBlock;
  callbacks.pfnMapIoSpace = MapIo;
  callbacks.pfnUnmapIoSpace = UnmapIo;
}

// The context must still be alive here, because the ROM copy's address is read from it; block_ is
// released after this body ends.
Adapter::~Adapter() {
  // The library keeps its ROM copy for the adapter's lifetime; the caller discards it with the context.
  for (PVOID p : blocks) {
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(p), ulCAILGetParameter(context(), CAIL_PARAM_ROM_IMAGE))
        << "a block other than the ROM copy is still allocated";
    std::free(p);
  }
  if (registers2 && registers2 != registers) MmUnmapIoSpace(const_cast<ULONG*>(registers2), sim::hw::Chip::kRegisterApertureSize);
  if (registers) MmUnmapIoSpace(const_cast<ULONG*>(registers), sim::hw::Chip::kRegisterApertureSize);
}

volatile ULONG* Adapter::Map(unsigned function) {
  sim::hw::PciLocation f = at;
  f.function = std::uint8_t(function);
  ULONG bar = 0;
  EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, f.bus, f.slot(), &bar, 0x18, 4), 4u);
  PHYSICAL_ADDRESS pa;
  // The low four bits of a memory base address register are flags, not address: 0xE0000008 maps
  // 0xE0000000.
  pa.QuadPart = LONGLONG(bar & ~0xFu);
  auto* r = static_cast<volatile ULONG*>(MmMapIoSpace(pa, sim::hw::Chip::kRegisterApertureSize, MmNonCached));
  EXPECT_NE(r, nullptr);
  return r;
}

// Changes both the table that EarlyInitialize passes and the one in the context, so it can be
// called before or after initialization.
void Adapter::ConnectPartner() {
  callbacks.pfnReadPartnerConfig = ReadPartner;
  callbacks.pfnWritePartnerConfig = WritePartner;
  c().Services.pfnReadPartnerConfig = ReadPartner;
  c().Services.pfnWritePartnerConfig = WritePartner;
}

ULONG Adapter::EarlyInitialize(CAIL_ASIC_INFO* info) {
  CAIL_ASIC_INFO local{};
  local.ulSize = CAIL_ASIC_INFO_SIZE;
  return ulCAILEarlyInitialize(context(), info ? info : &local, &callbacks);
}

CAIL_INIT_PARAMS Adapter::Params(ULONG flags) {
  CAIL_INIT_PARAMS p{};
  p.ulSize = CAIL_INIT_PARAMS_SIZE;
  p.ulVersion = CAIL_INIT_PARAMS_VERSION;
  p.pvCallerContext = this;
  p.ulDeviceId = device_id;
  p.pvRomBase = nullptr;
  p.pvRegisterBase = const_cast<ULONG*>(registers);
  p.pvRegisterBase2 = const_cast<ULONG*>(registers2);
  p.ulFlags = flags;
  return p;
}

ULONG Adapter::Initialize(ULONG flags) {
  CAIL_INIT_PARAMS p = Params(flags);
  return ulCAILInitialize(context(), &p);
}

void Adapter::Start(ULONG flags) {
  ASSERT_EQ(EarlyInitialize(), CAIL_OK);
  // Not reached when early initialization failed, because ASSERT_EQ returns from Start at once.
  ASSERT_EQ(Initialize(flags), CAIL_OK);
}

// Keeps direct accesses only; writes that reached a register by another route are left out, though
// they remain in the log.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Writes(const sim::hw::Chip& chip) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& a : chip.access_log())
    if (a.write && a.via == sim::hw::RegisterAccess::Direct) out.emplace_back(a.index, a.value);
  return out;
}

}  // namespace cail_test

// The kernel service layer: wrappers by OS version, the DMA buffer, configuration access, stalls, the
// cache flush on every processor, the processor probe, and each request with a good and a bad buffer.
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "nt/actor.h"
#include "nt/bugcheck.h"
#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/machine.h"
#include "nt/physmem.h"
#include "nt/pool.h"
#include "nt/process.h"
#include "nt/user_space.h"
#include "tests/mp_fixture.h"
#include "win/machine.h"
#include "win/mm.h"
#include "win/ob.h"

namespace {

using mp_test::MiniportTest;
using sim::nt::ProcessScope;

// The low byte lands first in memory, so 0x56 0x4B 0x4C 0x5A reads V, K, L, Z. Tests count pool
// blocks under this tag and also allocate their own memory with it, so a count is only meaningful
// as a difference from one taken just before.
constexpr ULONG kVklz = 0x5A4C4B56;  // "VKLZ"

class Kernel : public MiniportTest {
 protected:
  // The 4 has to agree with the cache flush tests, which read counts for processors 0 to 3 and run
  // callers on processors 1, 2 and 3.
  Kernel() : MiniportTest(4) {}
  void SetUp() override { ext = Find(); }

  // A user process to run requests in, with `bytes` of its own memory.
  std::uint32_t App(const char* name = "TOOL.EXE") { return k.processes().create(name, 0); }
  // The memory belongs to `pid`, so a request that names it has to run inside a ProcessScope of
  // the same process. The test itself can read and write through the returned pointer directly.
  PUCHAR UserMemory(std::uint32_t pid, std::size_t bytes) {
    return static_cast<PUCHAR>(k.phys().user().allocate(pid, bytes));
  }

  PHW_DEVICE_EXTENSION ext = nullptr;
};

// Counting by tag before and after checks two things at once: a block taken under another tag
// would not raise the count, and one that was not freed would not bring it back.
TEST_F(Kernel, PoolByOsVersionIsTaggedAndZeroed) {
  for (ULONG os : {MP_OS_2000, MP_OS_XP}) {
    g_MPDriver.ulOsVersion = os;
    const auto before = k.pool().blocks(kVklz);
    auto* p = static_cast<PUCHAR>(pMPAllocPool(ext, MP_POOL_NONPAGED_CACHE_ALIGNED, 100));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(k.pool().blocks(kVklz), before + 1) << std::hex << os;
    // The OR is zero only if both the first and the last of the 100 requested bytes are zero.
    EXPECT_EQ(p[0] | p[99], 0);
    vMPFreePool(ext, p);
    EXPECT_EQ(k.pool().blocks(kVklz), before);
  }
  EXPECT_EQ(pMPAllocPool(ext, 4, 100), nullptr);  // no such pool kind
  EXPECT_EQ(pMPAllocPool(ext, MP_POOL_PAGED, 0), nullptr);
}

// The free call gets only the pointer, neither length nor physical address. The adapter object has
// to outlive the buffer, so it is put back last.
TEST_F(Kernel, DmaBufferCarriesItsHeader) {
  VP_DEVICE_DESCRIPTION d{TRUE, TRUE, FALSE, 0x100000};
  ext->pDmaAdapter = VideoPortGetDmaAdapter(ext, &d);
  ASSERT_NE(ext->pDmaAdapter, nullptr);
  PHYSICAL_ADDRESS pa{};
  auto* p = static_cast<PUCHAR>(pMPAllocDmaBuffer(ext, 1000, &pa));
  ASSERT_NE(p, nullptr);
  // The physical address handed out has to match the pointer the caller receives; an address taken
  // from the start of a larger block that also holds the header would differ.
  EXPECT_EQ(MmGetPhysicalAddress(p).QuadPart, pa.QuadPart);
  // This is the largest 32-bit length, so adding even one byte of header wraps around to a tiny
  // size. The null result shows that the sum is checked before anything is allocated.
  EXPECT_EQ(pMPAllocDmaBuffer(ext, 0xFFFFFFFF, &pa), nullptr);  // the header would not fit
  vMPFreeDmaBuffer(ext, p);
  vMPFreeDmaBuffer(ext, nullptr);
  VideoPortPutDmaAdapter(ext, static_cast<PVP_DMA_ADAPTER>(ext->pDmaAdapter));
}

TEST_F(Kernel, EventsByOsVersion) {
  const auto pid = App();
  // The handle made below lives in this process's table, so the reference by handle works only
  // while this scope is current.
  ProcessScope in(pid);
  HANDLE h = nullptr;
  ASSERT_EQ(k.processes().create_event(pid, NotificationEvent, false, u"", &h), STATUS_SUCCESS);
  g_MPDriver.ulOsVersion = MP_OS_2000;  // the value is a handle of the calling process
  PVOID object = nullptr;
  vMPReferenceEvent(h, &object);
  ASSERT_NE(object, nullptr);
  vMPSetEventObject(ext, object);
  EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(object)), 1);
  vMPClearEventObject(ext, object);
  EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(object)), 0);
  vMPDereferenceEvent(object);
  // `object` still holds the pointer from the reference just dropped, so the null expected next
  // proves that a failed reference overwrites the output instead of leaving a stale pointer in it.
  vMPReferenceEvent(reinterpret_cast<PVOID>(0x5554), &object);
  EXPECT_EQ(object, nullptr);

  g_MPDriver.ulOsVersion = MP_OS_XP;  // the value is an engine event record, used as it is
  KEVENT kernel;
  KeInitializeEvent(&kernel, NotificationEvent, FALSE);
  VIDEO_PORT_EVENT record{&kernel, 0};
  vMPReferenceEvent(&record, &object);
  // The output is the caller's record itself, not the KEVENT inside it; setting it then has to
  // reach `kernel` through the record's pointer.
  EXPECT_EQ(object, &record);
  vMPSetEventObject(ext, object);
  EXPECT_EQ(KeReadStateEvent(&kernel), 1);
}

// Before XP the value is a handle of the caller: a handle to anything but an event is refused, since
// the object is later set and cleared as an event.
TEST_F(Kernel, EventHandlesOfAnotherTypeAreRefused) {
  const auto pid = App();
  ProcessScope in(pid);
  HANDLE process = nullptr;
  // A real handle in the caller's own table is needed here: an invalid number would be refused by
  // the lookup alone and would not exercise the type check.
  ASSERT_EQ(ObOpenObjectByPointer(PsGetCurrentProcess(), 0, nullptr, 0, *PsProcessType, UserMode, &process),
            STATUS_SUCCESS);
  g_MPDriver.ulOsVersion = MP_OS_2000;
  // Starts non-null so that the expected null can only come from the call.
  PVOID object = reinterpret_cast<PVOID>(0x1);
  vMPReferenceEvent(process, &object);
  EXPECT_EQ(object, nullptr);
  // Reached with a non-null object only when the expectation above has failed; EXPECT carries on,
  // so the reference is still dropped before the handle is closed.
  if (object) vMPDereferenceEvent(object);
  ZwClose(process);
}

// The clock is virtual, so the elapsed time can be compared exactly: 120 microseconds are 120,000
// ns. The null handle adds nothing, so the total from `t0` stays the same after the second call.
TEST_F(Kernel, StallsAdvanceVirtualTimeOnlyThroughAValidHandle) {
  const auto t0 = k.clock().now_ns();
  vMPStallMicroseconds(MPHandleOf(ext), 120);
  EXPECT_EQ(k.clock().now_ns() - t0, 120'000u);
  vMPStallMicroseconds(nullptr, 120);
  EXPECT_EQ(k.clock().now_ns() - t0, 120'000u);
}

TEST_F(Kernel, BusDataRefusesLengthsOutsideTheConfigurationSpace) {
  // Larger than any length asked for below, so a wrongly accepted request would still write inside
  // the array. The refused cases are 257 bytes, one over the 256-byte space, a length of zero, and
  // 200 + 100 = 300, where each number fits but the sum does not.
  UCHAR b[300];
  EXPECT_EQ(ulMPGetBusData(0, 0, b, 0, 257), 0u);
  EXPECT_EQ(ulMPGetBusData(0, 0, b, 0, 0), 0u);
  EXPECT_EQ(ulMPGetBusData(0, 0, b, 200, 100), 0u);
}

// Configuration mechanism 1 at ports 0xCF8/0xCFC, for one function.
struct ConfigPorts : sim::nt::PortHandler {
  // `address` begins with a recognisable value that the code under test has to put back. `dword10`
  // is the one register behind the data port, returned whatever address is selected, so the
  // address is checked through the log instead.
  ULONG address = 0x1234, dword10 = 0x1AFFFFF0;
  std::vector<ULONG> addresses;
  std::uint32_t port_read(std::uint16_t port, unsigned) override { return port == 0xCF8 ? address : dword10; }
  void port_write(std::uint16_t port, unsigned, std::uint32_t value) override {
    if (port == 0xCF8) {
      address = value;
      // Logs address writes in order, the restoring one included, so a test can check both which
      // register was selected and that nothing else was.
      addresses.push_back(value);
    } else {
      dword10 = value;
    }
  }
};

TEST_F(Kernel, DirectConfigurationAccessRestoresTheAddressPort) {
  ConfigPorts ports;
  // Eight ports from 0xCF8 cover the address dword and the data dword at 0xCFC. The handler is a
  // local object, so the claim has to be released before the test returns.
  k.machine().claim_ports(0xCF8, 8, &ports);
  ext->ulBusNumber = 1;
  ext->ulPciSlot = PciSlot(3, 1);
  const auto t0 = k.clock().now_ns();
  ULONG value = 0x6C000000;
  // `value` is both input and output: the new high bits go in, and the old dword comes back
  // through it as well as through the return value.
  EXPECT_EQ(ulMPUpdateBar0High(MPHandleOf(ext), 1, &value), 0x1AFFFFF0u);
  EXPECT_EQ(value, 0x1AFFFFF0u);  // the old dword comes back
  // Only the top seven bits are replaced. 0x1AFFFFF0 & 0x01FFFFFF keeps 0x00FFFFF0, and with
  // 0x6C000000 the register ends up as 0x6CFFFFF0.
  EXPECT_EQ(ports.dword10, 0x6C000000u | (0x1AFFFFF0u & 0x01FFFFFF));
  ASSERT_EQ(ports.addresses.size(), 2u);
  // Enable bit, bus 1, device 3, function 1 and register 0x10 combine to 0x80011910. The second
  // logged write is the restore of 0x1234.
  EXPECT_EQ(ports.addresses[0], 0x80000000u | 1u << 16 | 3u << 11 | 1u << 8 | 0x10);
  EXPECT_EQ(ports.addresses[1], 0x1234u);
  EXPECT_GE(k.clock().now_ns() - t0, 100'000u);  // two 50 us stalls
  // Offset 0x11 is not dword aligned. The log still holding two addresses afterwards shows that
  // the refusal comes before the ports are touched.
  EXPECT_EQ(ulMPConfigPort(ext, 0x11, 0, 0), 0u);  // not a dword
  EXPECT_EQ(ports.addresses.size(), 2u);
  k.machine().release_ports(&ports);
}

TEST_F(Kernel, CacheFlushReachesEveryProcessor) {
  std::vector<std::uint64_t> before;
  for (unsigned p = 0; p < 4; ++p) before.push_back(k.machine().wbinvd_count(p));
  // The flush runs on a thread of its own, which takes processor 2 for itself. The caller's
  // processor has to be flushed like the others, and the caller has to be back at passive level
  // afterwards.
  sim::nt::ActorThread caller(
      [&] {
        k.cpu().set_current(2);
        vMPFlushCachesAllProcessors();
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
      },
      "caller");
  caller.join();
  // Exactly one more each: a count of two would mean that a processor was flushed twice for one
  // call.
  for (unsigned p = 0; p < 4; ++p) EXPECT_EQ(k.machine().wbinvd_count(p), before[p] + 1) << p;
}

TEST_F(Kernel, TwoFlushesAtOnceDoNotWaitForEachOther) {
  // One caller already runs at dispatch level (its processor's DPC queue is held), the other at
  // passive level; whichever takes the flush first needs the other's processor.
  constexpr int kRounds = 50;
  std::vector<std::uint64_t> before;
  for (unsigned p = 0; p < 4; ++p) before.push_back(k.machine().wbinvd_count(p));
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    // `run` captures `ready` and itself is captured by reference, so both threads have to be
    // joined before the round ends and these locals go away.
    auto run = [&](unsigned processor, bool raised) {
      k.cpu().set_current(processor);
      KIRQL old = PASSIVE_LEVEL;
      // At dispatch level this processor does not run its queued DPCs, so a flush that waits for a
      // DPC here can hang if this caller is in turn waiting for the other one.
      if (raised) KeRaiseIrql(DISPATCH_LEVEL, &old);
      // A start barrier: each caller adds one and spins until both have arrived, so the two
      // flushes overlap. The counter is local to the round and starts again from zero.
      ready.fetch_add(1);
      while (ready.load() < 2) KeYieldProcessor();
      vMPFlushCachesAllProcessors();
      if (raised) KeLowerIrql(old);
    };
    // Which one takes the flush first follows from the order they start in: each does on alternate rounds.
    auto raised = [&] { run(1, true); };
    auto passive = [&] { run(3, false); };
    // The two lambdas have different types, so one arm is wrapped in std::function to give the
    // conditional a common type. Even rounds start the raised caller first and odd rounds the
    // passive one, 25 rounds each.
    sim::nt::ActorThread a(round % 2 ? std::function<void()>(passive) : raised, "first");
    sim::nt::ActorThread b(round % 2 ? std::function<void()>(raised) : passive, "second");
    a.join();
    b.join();
  }
  // Lets outstanding work on the processors finish before the counts are read.
  k.cpu().wait_idle();
  // Both callers flush every processor in each round, so 50 rounds add exactly 100 to each count.
  // A flush skipped because another was already running would show up as a smaller number.
  for (unsigned p = 0; p < 4; ++p) EXPECT_EQ(k.machine().wbinvd_count(p), before[p] + 2 * kRounds) << p;
}

// CPUID leaf 0 gives the vendor text in the order EBX, EDX, ECX, not in register order:
// "SomethingXyz" becomes "Some", "thin", "gXyz". `v` needs at least twelve characters, and `max`
// is the highest basic leaf, so 0 means that leaf 1 must not be used.
CPUID_REGS Vendor(const char* v, ULONG max) {
  CPUID_REGS r{max, 0, 0, 0};
  std::memcpy(&r.Ebx, v, 4);
  std::memcpy(&r.Edx, v + 4, 4);
  std::memcpy(&r.Ecx, v + 8, 4);
  return r;
}

// Each row describes a whole processor, and the probe has to turn it into one feature word and a
// cache line size. The rows cover what can cut the probe short (no instruction, unknown vendor, no
// leaf 1) and features that the control registers take away again.
TEST_F(Kernel, ProcessorProbe) {
  constexpr ULONG kMmx = 1u << 23, kSse = 1u << 25, kFxsr = 1u << 24, kSse2 = 1u << 26, kTsc = 1u << 4,
                  kCmov = 1u << 15, kClflush = 1u << 19, kHtt = 1u << 28;
  struct Case {
    const char* what;
    bool has_cpuid;
    CPUID_REGS leaf0, leaf1;
    // `ext_max` has to reach 0x80000001 for `ext_edx` to count. In `cr4`, 0x200 says that the
    // system saves SSE state and 0x4 restricts the time-stamp instruction, which is why rows with
    // the same CPUID bits can expect different words.
    ULONG ext_max, ext_edx, cr0, cr4;
    // The line size comes from bits 8 to 15 of leaf 1's EBX in units of 8 bytes: 0x00020800 holds
    // 8 there, giving 64. Rows without the cache line flush feature expect 0.
    ULONG word, cache_line;
  } cases[] = {
      {"no identification instruction", false, {}, {}, 0, 0, 0, 0, 0x80000000, 0},
      {"unknown vendor", true, Vendor("SomethingXyz", 1), {}, 0, 0, 0, 0, 1, 0},
      {"no feature leaf", true, Vendor("GenuineIntel", 0), {}, 0, 0, 0, 0, 2, 0},
      {"GenuineIntel with everything", true, Vendor("GenuineIntel", 1),
       {0xF29, 0x00020800, 1, kMmx | kSse | kFxsr | kSse2 | kTsc | kCmov | kClflush | kHtt}, 0x80000001, 1u << 29,
       0, 0x200,
       2 | 0x20 | 0x100000 | 0x1000 | 0x10 | 0x200000 | 0x2000 | 0x4000 | 0x8000 | 0x400000 | 0x2000000 | 0x1000000,
       64},
      {"SSE the system does not save", true, Vendor("GenuineIntel", 1), {0x6A0, 0, 0, kSse | kFxsr | kSse2}, 0, 0, 0,
       0, 2 | 0x10 | 0x200000, 0},
      {"time stamps held back", true, Vendor("GenuineIntel", 1), {0x6A0, 0, 0, kTsc}, 0, 0, 0, 0x4, 2 | 0x800000, 0},
      {"AuthenticAMD family F model 4", true, Vendor("AuthenticAMD", 1), {0xF48, 0, 0, 0}, 0x80000001,
       (1u << 31) | (1u << 30) | (1u << 22), 0, 0, 4 | 0x80 | 0x100 | 0x10000 | 0x20000 | 0x40000, 0},
      {"CyrixInstead with MMX", true, Vendor("CyrixInstead", 1), {0x601, 0, 0, kMmx}, 0, 0, 0, 0, 8 | 0x1000, 0},
  };
  for (const Case& c : cases) {
    sim::nt::CpuidTable t;
    auto regs = [](const CPUID_REGS& r) { return sim::nt::CpuidRegs{r.Eax, r.Ebx, r.Ecx, r.Edx}; };
    t[0] = regs(c.leaf0);
    t[1] = regs(c.leaf1);
    t[0x80000000] = {c.ext_max, 0, 0, 0};
    t[0x80000001] = {0, 0, 0, c.ext_edx};
    // The table, the flag and both control registers are all set again for every row, so nothing
    // from an earlier processor reaches the next probe.
    k.machine().set_cpuid_table(t);
    // Software detects the CPUID instruction by trying to change the ID flag; when the flag does
    // not toggle, the table just set must not be consulted.
    k.machine().set_id_flag_toggles(c.has_cpuid);
    k.machine().set_control_register(0, c.cr0);
    k.machine().set_control_register(4, c.cr4);
    EXPECT_EQ(ulMPGetProcessorFeatures(), c.word) << c.what;
    EXPECT_EQ(g_MPDriver.aulProcessorInfo[0], c.word) << c.what;
    EXPECT_EQ(g_MPDriver.ulCacheLineSize, c.cache_line) << c.what;
  }
  // Earlier rows ran with 0x200 and 0x4 in this register and the last with 0, so a value that is
  // not refreshed on each probe would show here.
  EXPECT_EQ(g_MPDriver.aulProcessorInfo[4], 0u);  // the last probe's control register 4
}

TEST_F(Kernel, SmallHelpers) {
  EXPECT_EQ(ulMPRound64(1), 64u);
  EXPECT_EQ(ulMPRound64(128), 128u);
  // 0xFFFFFFF0 + 63 passes 32 bits, so the next multiple of 64 does not fit and the result is 0. A
  // caller that uses it as a size has to expect that zero.
  EXPECT_EQ(ulMPRound64(0xFFFFFFF0), 0u);  // would wrap
  GUID a{1, 2, 3, {4}}, b = a;
  EXPECT_TRUE(bMPCompareIds(&a, &b));
  // The initialiser zero-fills the rest of Data4, so the two ids now differ only in their very
  // last byte; a comparison that stops short would still call them equal.
  b.Data4[7] = 1;
  EXPECT_FALSE(bMPCompareIds(&a, &b));
  EXPECT_EQ(ulMPGetPageSize(), 4096u);
}

// ---- requests ----

TEST_F(Kernel, ProcessIdentity) {
  const auto pid = App();
  ProcessScope in(pid);
  MP_PROCESS_ID_REQUEST r{reinterpret_cast<HANDLE>(MP_CURRENT_PROCESS), 0, 7};
  ULONG n = 0;
  // Input and output share one buffer, so the reply is written over the request. `ulValue` has to
  // survive that and come back as the 7 that was sent.
  EXPECT_EQ(Request(ext, IOCTL_MP_GET_PROCESS_ID, &r, sizeof r, &r, sizeof r, &n), NO_ERROR);
  EXPECT_EQ(n, sizeof r);
  EXPECT_EQ(r.ulProcessId, pid);
  EXPECT_EQ(r.ulValue, 7u);
  // The 99 is there to be overwritten: a bad handle still gives NO_ERROR, and only the process id
  // of 0 in the reply tells the caller that nothing was found.
  r = {reinterpret_cast<HANDLE>(0x7770), 99, 1};  // not a handle
  EXPECT_EQ(Request(ext, IOCTL_MP_GET_PROCESS_ID, &r, sizeof r, &r, sizeof r), NO_ERROR);
  EXPECT_EQ(r.ulProcessId, 0u);
  EXPECT_EQ(Request(ext, IOCTL_MP_GET_PROCESS_ID, &r, sizeof r - 1, &r, sizeof r), ERROR_INSUFFICIENT_BUFFER);

  MP_PROCESS_OBJECT o{};
  EXPECT_EQ(Request(ext, IOCTL_MP_GET_CURRENT_PROCESS, nullptr, 0, &o, sizeof o), NO_ERROR);
  EXPECT_EQ(o.pvProcess, IoGetCurrentProcess());
  UCHAR big[16];
  EXPECT_EQ(Request(ext, IOCTL_MP_GET_CURRENT_PROCESS, nullptr, 0, big, 3), ERROR_INSUFFICIENT_BUFFER);
  // The reply length has to match exactly: too short and too long are both refused, with different
  // errors.
  EXPECT_EQ(Request(ext, IOCTL_MP_GET_CURRENT_PROCESS, nullptr, 0, big, 16), ERROR_INVALID_PARAMETER);
}

TEST_F(Kernel, PageMappedOverAUserRange) {
  const auto pid = App();
  ProcessScope in(pid);
  PUCHAR user = UserMemory(pid, 2 * PAGE_SIZE);
  MP_MAP_PAGE_REQUEST r{PsGetCurrentProcess(), user, 2 * PAGE_SIZE};
  ULONG result = 9;
  EXPECT_EQ(Request(ext, IOCTL_MP_MAP_PAGE_TO_PROCESS, &r, sizeof r, &result, sizeof result), NO_ERROR);
  EXPECT_EQ(result, 1u);
  // One page is mapped repeatedly over the whole range, so a byte written through the first page
  // has to be readable at the same offset in the second.
  user[0] = 0x5A;
  EXPECT_EQ(user[PAGE_SIZE], 0x5A);  // both pages show the one page
  // The address is valid memory but not a process object. The request itself succeeds, and the
  // failure is reported in the result value, which goes from 1 to 0.
  r.pvProcess = &result;  // not a process
  EXPECT_EQ(Request(ext, IOCTL_MP_MAP_PAGE_TO_PROCESS, &r, sizeof r, &result, sizeof result), NO_ERROR);
  EXPECT_EQ(result, 0u);
  UCHAR longer[sizeof r + 4] = {};
  EXPECT_EQ(Request(ext, IOCTL_MP_MAP_PAGE_TO_PROCESS, &r, sizeof r - 1, &result, 4), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Request(ext, IOCTL_MP_MAP_PAGE_TO_PROCESS, longer, sizeof longer, &result, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Request(ext, IOCTL_MP_MAP_PAGE_TO_PROCESS, &r, sizeof r, longer, 8), ERROR_INVALID_PARAMETER);
}

TEST_F(Kernel, KernelMemoryMappedIntoTheCallerAndBackOut) {
  const auto pid = App();
  ProcessScope in(pid);
  auto* kernel = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 2 * PAGE_SIZE, kVklz));
  // The marker sits in the second page, so finding it through the user view proves that the
  // mapping covers the full length and not just the first page.
  kernel[PAGE_SIZE + 8] = 0x77;
  // Both request codes have to behave alike, and each pass unmaps its view before the next one. No
  // view is left by the time the pool memory is freed at the end.
  for (ULONG code : {IOCTL_MP_MAP_KERNEL_BUFFER, IOCTL_MP_MAP_POOL_TO_PROCESS}) {
    MP_PROCESS_MAPPING in_record{reinterpret_cast<HANDLE>(MP_CURRENT_PROCESS), 5, 2 * PAGE_SIZE, kernel, 0};
    UCHAR buffer[sizeof(MP_PROCESS_MAPPING) + sizeof(MP_PROCESS_MAPPING_REPLY)];
    MP_PROCESS_MAPPING_REPLY out{};
    ULONG n = 0;
    EXPECT_EQ(Request(ext, code, &in_record, sizeof in_record, &out, sizeof out, &n), NO_ERROR);
    EXPECT_EQ(n, sizeof out);
    EXPECT_EQ(out.ulValue, 5u);
    auto* user = static_cast<PUCHAR>(out.pvUserAddress);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user[PAGE_SIZE + 8], 0x77);
    MP_PROCESS_MAPPING unmap{nullptr, 0, 2 * PAGE_SIZE, user, 0};
    EXPECT_EQ(Request(ext, IOCTL_MP_UNMAP_KERNEL_BUFFER, &unmap, sizeof unmap, nullptr, 0), NO_ERROR);
    EXPECT_FALSE(k.phys().user().where(user));
    EXPECT_EQ(Request(ext, code, &in_record, sizeof in_record, buffer, sizeof out - 1), ERROR_INSUFFICIENT_BUFFER);
  }
  // Memory that is not the kernel's maps nothing; an unknown view is left alone.
  std::vector<UCHAR> host(PAGE_SIZE);
  // Ordinary memory of the test program, neither pool nor a mapping of the kernel. The request
  // still returns NO_ERROR, so callers have to look at the null address to see that it failed.
  MP_PROCESS_MAPPING bad{nullptr, 0, PAGE_SIZE, host.data(), 0};
  MP_PROCESS_MAPPING_REPLY out{};
  EXPECT_EQ(Request(ext, IOCTL_MP_MAP_KERNEL_BUFFER, &bad, sizeof bad, &out, sizeof out), NO_ERROR);
  EXPECT_EQ(out.pvUserAddress, nullptr);
  PUCHAR mine = UserMemory(pid, PAGE_SIZE);
  MP_PROCESS_MAPPING unknown{nullptr, 0, PAGE_SIZE, mine, 0};
  EXPECT_EQ(Request(ext, IOCTL_MP_UNMAP_KERNEL_BUFFER, &unknown, sizeof unknown, nullptr, 0), NO_ERROR);
  EXPECT_TRUE(k.phys().user().where(mine));
  EXPECT_EQ(Request(ext, IOCTL_MP_UNMAP_KERNEL_BUFFER, &unknown, sizeof unknown - 1, nullptr, 0),
            ERROR_INSUFFICIENT_BUFFER);
  ExFreePoolWithTag(kernel, kVklz);
}

TEST_F(Kernel, UserBufferLockWritesAndClearsThePageList) {
  const auto pid = App();
  ProcessScope in(pid);
  PUCHAR buffer = UserMemory(pid, 3 * PAGE_SIZE);
  auto* list = reinterpret_cast<PULONG>(UserMemory(pid, PAGE_SIZE));
  // Two pages of length starting 0x10 into a page touch three pages, since 0x10 + 0x2000 ends
  // inside the third. The list therefore needs three entries.
  MP_USER_BUFFER_LOCK r{buffer + 0x10, 2 * PAGE_SIZE, list};
  EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_USER_BUFFER, &r, sizeof r, nullptr, 0), NO_ERROR);
  for (ULONG i = 0; i < 3; ++i) {
    // Each entry is the physical address of the buffer position itself, so it keeps the 0x10
    // offset and is not rounded down to the start of the page.
    const auto pa = static_cast<ULONG>(MmGetPhysicalAddress(buffer + 0x10 + i * PAGE_SIZE).QuadPart);
    EXPECT_EQ(list[i], pa) << i;
  }
  EXPECT_EQ(list[3], 0u);
  EXPECT_EQ(Request(ext, IOCTL_MP_UNLOCK_USER_BUFFER, &r, sizeof r, nullptr, 0), NO_ERROR);
  EXPECT_EQ(list[0] | list[1] | list[2], 0u);
  // A page list the caller does not own is not written.
  std::vector<ULONG> host(4, 0xAA);
  // The buffer was unlocked just before, so the list is the only thing wrong with this request.
  // NO_ERROR comes back all the same; the untouched 0xAA is the sign of refusal.
  r.pulPageList = host.data();
  EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_USER_BUFFER, &r, sizeof r, nullptr, 0), NO_ERROR);
  EXPECT_EQ(host[0], 0xAAu);
  EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_USER_BUFFER, &r, sizeof r - 1, nullptr, 0), ERROR_INSUFFICIENT_BUFFER);
}

// The buffer is the caller's: kernel memory named as one is neither locked nor shown by physical address.
TEST_F(Kernel, UserBufferLockRefusesKernelMemory) {
  const auto pid = App();
  ProcessScope in(pid);
  auto* list = reinterpret_cast<PULONG>(UserMemory(pid, PAGE_SIZE));
  PVOID kernel = ExAllocatePoolWithTag(NonPagedPool, 2 * PAGE_SIZE, kVklz);
  ASSERT_NE(kernel, nullptr);
  MP_USER_BUFFER_LOCK r{kernel, 2 * PAGE_SIZE, list};
  EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_USER_BUFFER, &r, sizeof r, nullptr, 0), NO_ERROR);
  // The status does not reveal the refusal, so the empty list is what shows that no physical
  // address was given out.
  EXPECT_EQ(list[0] | list[1] | list[2], 0u);
  ExFreePoolWithTag(kernel, kVklz);
}

// The lock request's pages stay locked until the unlock request of the same buffer releases that lock.
TEST_F(Kernel, UserBufferUnlockReleasesTheLockTaken) {
  const auto pid = App();
  ProcessScope in(pid);
  PUCHAR buffer = UserMemory(pid, 3 * PAGE_SIZE);
  auto* list = reinterpret_cast<PULONG>(UserMemory(pid, PAGE_SIZE));
  // Each lock is held through an MDL, so this count returning to its start shows that the
  // descriptor was freed and not merely the pages unlocked.
  const auto mdls = k.pool().blocks(sim::nt::PoolTag("Mdl "));
  MP_USER_BUFFER_LOCK r{buffer + 0x10, 2 * PAGE_SIZE, list};
  ASSERT_EQ(Request(ext, IOCTL_MP_LOCK_USER_BUFFER, &r, sizeof r, nullptr, 0), NO_ERROR);
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(k.phys().page_locks(k.phys().user().where(buffer + i * PAGE_SIZE)->physical), 1u);
  // A second lock of the same buffer is refused: one lock per buffer, one unlock releases it.
  std::vector<ULONG> before(list, list + 3);
  // Cleared so that a second lock, if wrongly accepted, would be visible as a rewritten entry. The
  // saved value is put back afterwards, and the total of 3 locked pages instead of 6 confirms the
  // refusal.
  list[0] = 0;
  EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_USER_BUFFER, &r, sizeof r, nullptr, 0), NO_ERROR);
  EXPECT_EQ(list[0], 0u);
  list[0] = before[0];
  EXPECT_EQ(k.phys().locked_pages(), 3u);

  ASSERT_EQ(Request(ext, IOCTL_MP_UNLOCK_USER_BUFFER, &r, sizeof r, nullptr, 0), NO_ERROR);
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(k.phys().page_locks(k.phys().user().where(buffer + i * PAGE_SIZE)->physical), 0u);
  EXPECT_EQ(k.phys().locked_pages(), 0u);
  EXPECT_EQ(k.pool().blocks(sim::nt::PoolTag("Mdl ")), mdls);
  EXPECT_EQ(list[0] | list[1] | list[2], 0u);
}

// The table of locked buffers is bounded: a lock beyond it is refused like a failed one.
TEST_F(Kernel, UserBufferLocksAreBounded) {
  const auto pid = App();
  ProcessScope in(pid);
  constexpr ULONG kLimit = 1024;
  PUCHAR buffer = UserMemory(pid, (kLimit + 1) * PAGE_SIZE);
  auto* list = reinterpret_cast<PULONG>(UserMemory(pid, PAGE_SIZE));
  // The bound is inclusive on purpose: requests 0 to 1023 fill the table and request 1024 is the
  // one refused. Each takes 16 bytes at the start of its own page, so locks and locked pages are
  // equal in number.
  for (ULONG i = 0; i <= kLimit; ++i) {
    // All requests share one list, so the entry is cleared each time; otherwise the address from
    // the previous lock would make the refused one look successful.
    list[0] = 0;
    MP_USER_BUFFER_LOCK r{buffer + i * PAGE_SIZE, 16, list};
    ASSERT_EQ(Request(ext, IOCTL_MP_LOCK_USER_BUFFER, &r, sizeof r, nullptr, 0), NO_ERROR);
    EXPECT_EQ(list[0] != 0, i < kLimit) << i;
  }
  EXPECT_EQ(k.phys().locked_pages(), kLimit);
  vMPResetKernelRequests();
  EXPECT_EQ(k.phys().locked_pages(), 0u);
}

// An unlock that names no lock of the caller's changes nothing: the lock and the page list stay.
TEST_F(Kernel, UserBufferUnlockOfAnythingElseIsRefused) {
  const auto pid = App("ONE.EXE"), other = App("TWO.EXE");
  PUCHAR buffer = nullptr;
  PULONG list = nullptr;
  MP_USER_BUFFER_LOCK locked{};
  {
    ProcessScope in(pid);
    buffer = UserMemory(pid, 3 * PAGE_SIZE);
    list = reinterpret_cast<PULONG>(UserMemory(pid, PAGE_SIZE));
    locked = {buffer, 2 * PAGE_SIZE, list};
    ASSERT_EQ(Request(ext, IOCTL_MP_LOCK_USER_BUFFER, &locked, sizeof locked, nullptr, 0), NO_ERROR);
  }
  // A copy of what the lock wrote, to prove after each refused unlock that the list was not
  // cleared. The two entries match the two pages of the page-aligned buffer.
  std::vector<ULONG> written(list, list + 2);
  struct Case {
    const char* what;
    std::uint32_t process;
    MP_USER_BUFFER_LOCK request;
  };
  // A lock is found by process, start address and length together, and each row gets one of them
  // wrong. The row for the other process passes no list, because the list belongs to the first
  // process.
  const Case cases[] = {
      {"never locked", pid, {buffer + PAGE_SIZE, PAGE_SIZE, list}},
      {"another length", pid, {buffer, PAGE_SIZE, list}},
      {"another process", other, {buffer, 2 * PAGE_SIZE, nullptr}},
  };
  for (const Case& c : cases) {
    ProcessScope in(c.process);
    MP_USER_BUFFER_LOCK r = c.request;
    EXPECT_EQ(Request(ext, IOCTL_MP_UNLOCK_USER_BUFFER, &r, sizeof r, nullptr, 0), NO_ERROR) << c.what;
    EXPECT_EQ(k.phys().locked_pages(), 2u) << c.what;
    EXPECT_EQ(list[0], written[0]) << c.what;
    EXPECT_EQ(list[1], written[1]) << c.what;
  }
  ProcessScope in(pid);
  // The exact request still works after the refusals, so none of them removed or damaged the
  // entry.
  EXPECT_EQ(Request(ext, IOCTL_MP_UNLOCK_USER_BUFFER, &locked, sizeof locked, nullptr, 0), NO_ERROR);
  EXPECT_EQ(k.phys().locked_pages(), 0u);
}

// Locks held for a process that ends are released (its views went with it), and a reset releases all.
TEST_F(Kernel, LocksOfAnEndedProcessAndAtResetAreReleased) {
  const auto mdls = k.pool().blocks(sim::nt::PoolTag("Mdl "));
  // Takes both kinds of lock for one process: two buffer pages plus the one page-table page that
  // maps them, three in all. Two processes therefore give the 6 expected below. The returned
  // address is the user view of the page-table page.
  auto lock_both = [&](std::uint32_t pid) {
    ProcessScope in(pid);
    PUCHAR buffer = UserMemory(pid, 2 * PAGE_SIZE);
    auto* list = reinterpret_cast<PULONG>(UserMemory(pid, PAGE_SIZE));
    MP_USER_BUFFER_LOCK r{buffer, 2 * PAGE_SIZE, list};
    EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_USER_BUFFER, &r, sizeof r, nullptr, 0), NO_ERROR);
    // One page table covers 1024 pages of 4 KB, which is 4 MB, so the table's index is the address
    // shifted right by 22.
    const ULONG index = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(buffer)) >> 22;
    MP_USER_PAGE_TABLE out{};
    EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_USER_PAGES, &index, 4, &out, sizeof out), NO_ERROR);
    EXPECT_NE(out.pvLock, nullptr);
    return out.pvUserAddress;
  };
  const auto ending = App("ENDS.EXE"), staying = App("STAYS.EXE");
  lock_both(ending);
  PVOID view = lock_both(staying);
  EXPECT_EQ(k.phys().locked_pages(), 6u);
  EXPECT_EQ(k.phys().locked_pages_of(ending), 3u);
  EXPECT_TRUE(k.processes().end(ending));
  // Released as the process ended, before its address space went: no process ended holding locks.
  EXPECT_EQ(k.phys().processes_ended_with_locked_pages(), 0u);
  EXPECT_EQ(k.phys().locked_pages_of(ending), 0u);
  EXPECT_EQ(k.phys().locked_pages(), 3u);

  // Called outside any ProcessScope: the reset has to remove the view from the process that owns
  // it, not from whichever one happens to be current.
  vMPResetKernelRequests();
  EXPECT_EQ(k.phys().locked_pages(), 0u);
  EXPECT_FALSE(k.phys().user().where(view));
  EXPECT_EQ(k.pool().blocks(sim::nt::PoolTag("Mdl ")), mdls);
}

// A pool block still handed out is freed by a reset.
TEST_F(Kernel, ResetFreesPoolBlocksStillHandedOut) {
  const auto blocks = k.pool().total_blocks();
  const ULONG size = 64;
  MP_POOL_BLOCK out{};
  ASSERT_EQ(Request(ext, IOCTL_MP_ALLOC_POOL, &size, sizeof size, &out, sizeof out), NO_ERROR);
  EXPECT_EQ(k.pool().total_blocks(), blocks + 1);
  // The block is deliberately never returned by a free request, so only the reset can bring the
  // total back down.
  vMPResetKernelRequests();
  EXPECT_EQ(k.pool().total_blocks(), blocks);
}

TEST_F(Kernel, PageTablePagesForTheCaller) {
  const auto pid = App();
  ProcessScope in(pid);
  PUCHAR user = UserMemory(pid, PAGE_SIZE);
  const auto va = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(user));
  const ULONG index = va >> 22;
  const auto mdls = k.pool().blocks(sim::nt::PoolTag("Mdl "));
  MP_USER_PAGE_TABLE out{};
  EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_USER_PAGES, &index, 4, &out, sizeof out), NO_ERROR);
  ASSERT_NE(out.pvUserAddress, nullptr);
  // On 32-bit x86 the page tables appear at 0xC0000000 with 4 bytes per page. For address
  // 0x00401000 the page number is 0x401, so its entry is read at 0xC0001004; in the mapped table,
  // number 1, it is entry 1.
  const ULONG pte = MmReadSelfMap(0xC0000000 + 4 * (va >> 12));
  EXPECT_NE(pte, 0u);
  EXPECT_EQ(static_cast<PULONG>(out.pvUserAddress)[(va >> 12) & 0x3FF], pte);

  // Both fields start as 1 so that the nulls prove they were written. A range without a page table
  // is a successful request with an empty reply, while index 1024, one past the last, is an error.
  MP_USER_PAGE_TABLE empty{reinterpret_cast<PVOID>(1), reinterpret_cast<PVOID>(1)};
  const ULONG unused = 1023;  // the top of the 4 GB space holds no user mapping
  EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_USER_PAGES, &unused, 4, &empty, sizeof empty), NO_ERROR);
  EXPECT_EQ(empty.pvLock, nullptr);
  EXPECT_EQ(empty.pvUserAddress, nullptr);
  const ULONG beyond = 1024;
  EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_USER_PAGES, &beyond, 4, &empty, sizeof empty), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_USER_PAGES, &index, 4, &empty, sizeof empty - 1), ERROR_INSUFFICIENT_BUFFER);

  auto tables = std::make_unique<MP_USER_PAGE_TABLES>();
  // The unlock walks a whole table of locks supplied by the caller, so a pointer the driver never
  // handed out has to be skipped without stopping the real entry from being released.
  tables->apvLocks[0] = &out;  // not a lock of ours: ignored
  tables->apvLocks[index] = out.pvLock;
  tables->apvUserAddresses[index] = out.pvUserAddress;
  EXPECT_EQ(Request(ext, IOCTL_MP_UNLOCK_USER_PAGES, tables.get(), sizeof *tables, nullptr, 0), NO_ERROR);
  EXPECT_EQ(k.pool().blocks(sim::nt::PoolTag("Mdl ")), mdls);
  EXPECT_FALSE(k.phys().user().where(out.pvUserAddress));
  EXPECT_EQ(Request(ext, IOCTL_MP_UNLOCK_USER_PAGES, tables.get(), sizeof *tables - 1, nullptr, 0),
            ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(Kernel, RegistersMappedOncePerProcessAndReleasedWithIt) {
  auto* aperture = static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPool, PAGE_SIZE, kVklz));
  aperture[3] = 0xC0FFEE;
  // A page of pool serves as the register aperture. Address, length and physical range have to be
  // set together, and the marker at index 3 shows that the user view reaches this same page.
  ext->pvRegisters = aperture;
  ext->aulLength[MP_LENGTH_REGISTERS] = PAGE_SIZE;
  ext->aullPhysical[MP_RANGE_REGISTERS] = static_cast<ULONGLONG>(MmGetPhysicalAddress(aperture).QuadPart);
  // Clears the reply before each request, so a pointer left from an earlier call cannot pass for a
  // new answer.
  auto ask = [&](MP_REGISTERS_USER* out, ULONG length = sizeof(MP_REGISTERS_USER)) {
    *out = {};
    return Request(ext, IOCTL_MP_MAP_REGISTERS_USER, nullptr, 0, out, length);
  };
  const auto first = App("ONE.EXE"), second = App("TWO.EXE");
  MP_REGISTERS_USER a{}, again{}, b{};
  {
    ProcessScope in(first);
    EXPECT_EQ(ask(&a), NO_ERROR);
    ASSERT_NE(a.pvRegisters, nullptr);
    EXPECT_EQ(static_cast<PULONG>(a.pvRegisters)[3], 0xC0FFEEu);
    EXPECT_EQ(ask(&again), NO_ERROR);
    EXPECT_EQ(again.pvRegisters, a.pvRegisters);  // one view per process
    EXPECT_EQ(ask(&again, sizeof again - 1), ERROR_INSUFFICIENT_BUFFER);
  }
  {
    ProcessScope in(second);
    EXPECT_EQ(ask(&b), NO_ERROR);
    EXPECT_NE(b.pvRegisters, a.pvRegisters);
  }
  // Ending the first process removes its view without any request; the second view stays until the
  // explicit release, which runs outside that process.
  EXPECT_TRUE(k.processes().end(first));
  EXPECT_FALSE(k.phys().user().where(a.pvRegisters));
  vMPReleaseRegisterViews(ext);
  EXPECT_FALSE(k.phys().user().where(b.pvRegisters));
  // With no register length there is nothing to map: the request succeeds and the null pointer
  // carries the answer. The views are already released, so an earlier one cannot be returned
  // instead.
  ext->aulLength[MP_LENGTH_REGISTERS] = 0;
  {
    ProcessScope in(second);
    EXPECT_EQ(ask(&b), NO_ERROR);
    EXPECT_EQ(b.pvRegisters, nullptr);
  }
  ExFreePoolWithTag(aperture, kVklz);
}

TEST_F(Kernel, PoolBlocksForTheDriversAreCheckedOnTheWayBack) {
  const ULONG size = 64;
  MP_POOL_BLOCK out{};
  ULONG n = 0;
  EXPECT_EQ(Request(ext, IOCTL_MP_ALLOC_POOL, &size, 4, &out, sizeof out, &n), NO_ERROR);
  EXPECT_EQ(n, sizeof out);
  ASSERT_NE(out.pvBlock, nullptr);
  EXPECT_EQ(k.pool().find(out.pvBlock)->tag, kVklz);
  EXPECT_EQ(Request(ext, IOCTL_MP_ALLOC_POOL, &size, 3, &out, sizeof out), ERROR_INSUFFICIENT_BUFFER);
  MP_POOL_BLOCK small{};
  EXPECT_EQ(Request(ext, IOCTL_MP_ALLOC_POOL, &size, 4, &small, 4), ERROR_INSUFFICIENT_BUFFER);  // a pointer
  const ULONG zero = 0;
  EXPECT_EQ(Request(ext, IOCTL_MP_ALLOC_POOL, &zero, 4, &small, sizeof small), ERROR_INVALID_PARAMETER);
  // Makes the next pool allocation fail. The block count read after it has to be unchanged, so a
  // failed request leaves nothing allocated.
  k.pool().fail_next(1);
  const auto live = k.pool().blocks(kVklz);
  EXPECT_EQ(Request(ext, IOCTL_MP_ALLOC_POOL, &size, 4, &small, sizeof small), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(k.pool().blocks(kVklz), live);

  // An address on the stack, not a block that was handed out. It has to be recognised as foreign
  // before it reaches the pool's free routine.
  MP_POOL_BLOCK foreign{&small};
  EXPECT_EQ(Request(ext, IOCTL_MP_FREE_POOL, &foreign, sizeof foreign, nullptr, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Request(ext, IOCTL_MP_FREE_POOL, &out, 4, nullptr, 0), ERROR_INSUFFICIENT_BUFFER);
  const auto blocks = k.pool().blocks(kVklz);
  EXPECT_EQ(Request(ext, IOCTL_MP_FREE_POOL, &out, sizeof out, nullptr, 0), NO_ERROR);
  EXPECT_EQ(k.pool().blocks(kVklz), blocks - 1);
  // The record still holds the old pointer, so the driver has to forget a block when it is freed.
  // Freeing a null block, by contrast, is accepted and does nothing.
  EXPECT_EQ(Request(ext, IOCTL_MP_FREE_POOL, &out, sizeof out, nullptr, 0), ERROR_INVALID_PARAMETER);  // twice
  MP_POOL_BLOCK none{};
  EXPECT_EQ(Request(ext, IOCTL_MP_FREE_POOL, &none, sizeof none, nullptr, 0), NO_ERROR);
}

// A block goes back with the tag it was taken with, whichever adapter the free arrives on: before XP
// the pool checks the tag, and two chips carry different family tags.
TEST_F(Kernel, PoolBlocksAreFreedWithTheirOwnTag) {
  g_MPDriver.ulOsVersion = MP_OS_2000;
  PHW_DEVICE_EXTENSION other = Find(2);
  ASSERT_NE(other, nullptr);
  // Gives the second adapter a different tag from the one the block is taken with, so a free that
  // used the receiving adapter's tag would stop the system in the pool's tag check.
  std::memcpy(other->acFamilyTag, "VKLB", 4);
  const ULONG size = 32;
  MP_POOL_BLOCK out{};
  ASSERT_EQ(Request(ext, IOCTL_MP_ALLOC_POOL, &size, 4, &out, sizeof out), NO_ERROR);
  const auto blocks = k.pool().blocks(kVklz);
  EXPECT_EQ(Request(other, IOCTL_MP_FREE_POOL, &out, sizeof out, nullptr, 0), NO_ERROR);
  EXPECT_EQ(k.pool().blocks(kVklz), blocks - 1);
  EXPECT_FALSE(k.bugchecks().stopped().has_value());
}

TEST_F(Kernel, ProbeSectionAndBufferList) {
  UCHAR eight[8] = {};
  EXPECT_EQ(Request(ext, IOCTL_MP_PROBE, eight, 8, nullptr, 0), NO_ERROR);
  EXPECT_EQ(Request(ext, IOCTL_MP_PROBE, eight, 7, nullptr, 0), ERROR_INSUFFICIENT_BUFFER);

  MP_PAGEABLE_SECTION section{eight};
  PVOID handle = nullptr;
  EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_PAGEABLE_DATA, &section, sizeof section, &handle, sizeof handle), NO_ERROR);
  EXPECT_NE(handle, nullptr);
  section.pvAddress = nullptr;
  EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_PAGEABLE_DATA, &section, sizeof section, &handle, sizeof handle),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Request(ext, IOCTL_MP_LOCK_PAGEABLE_DATA, &section, 3, &handle, sizeof handle), ERROR_INSUFFICIENT_BUFFER);

  auto* pool = ExAllocatePoolWithTag(NonPagedPool, 3 * PAGE_SIZE, kVklz);
  // The second row starts in the last page of the address space, so its second element wraps past
  // the end and the walk reports 0xFFFFFFFF. The third has a count far beyond the three allocated
  // pages, yet gives a parameter error: the count is judged separately from the memory.
  struct Case {
    PVOID start;
    ULONG stride, count;
    VP_STATUS status;
  } cases[] = {
      {pool, PAGE_SIZE, 3, NO_ERROR},
      {reinterpret_cast<PVOID>(~ULONG_PTR{PAGE_SIZE - 1}), PAGE_SIZE, 2, static_cast<VP_STATUS>(0xFFFFFFFF)},
      {pool, PAGE_SIZE, 0x10001, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    MP_BUFFER_LIST_CHECK r{c.start, 0, c.stride, 0, c.count};
    EXPECT_EQ(Request(ext, IOCTL_MP_CHECK_BUFFER_LIST, &r, sizeof r, nullptr, 0), c.status);
  }
  MP_BUFFER_LIST_CHECK r{pool, 0, PAGE_SIZE, 0, 2};
  EXPECT_EQ(Request(ext, IOCTL_MP_CHECK_BUFFER_LIST, &r, sizeof r - 1, nullptr, 0), ERROR_INSUFFICIENT_BUFFER);
  ExFreePoolWithTag(pool, kVklz);
}

}  // namespace

// Small services: the counter on the virtual clock, ids, floating-point state, debug output, probes and
// device attributes.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdarg>
#include <vector>

#include "gdi/testing.h"
#include "nt/clock.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/user_space.h"

namespace {

using sim::gdi::testing::EngineTest;
using Services = EngineTest;

TEST_F(Services, CounterRunsOnTheVirtualClock) {
  LONGLONG f = 0, a = 0, b = 0;
  EngQueryPerformanceFrequency(&f);
  EXPECT_EQ(static_cast<std::uint64_t>(f), kernel.clock().perf_frequency());
  EngQueryPerformanceCounter(&a);
  KeStallExecutionProcessor(1000);  // 1 ms of virtual time
  EngQueryPerformanceCounter(&b);
  // The stall is 1000 microseconds and the frequency is in ticks per second, so at least f / 1000
  // ticks must pass: 10,000 at a frequency of 10,000,000. It is a lower bound, so extra ticks do
  // no harm.
  EXPECT_GE(b - a, f / 1000);
}

TEST_F(Services, IdsAreTheKernelsProcessAndAStableThreadNumber) {
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId()), kernel.processes().current_pid());
  HANDLE mine = EngGetCurrentThreadId();
  EXPECT_EQ(EngGetCurrentThreadId(), mine);
  HANDLE other = nullptr;
  // A new thread starts with its thread-local number at 0, so its first call draws a fresh one
  // from the shared counter. The join must come before the comparison, which reads what the thread
  // wrote.
  std::thread([&] { other = EngGetCurrentThreadId(); }).join();
  EXPECT_NE(other, mine);
}

TEST_F(Services, FloatingPointStateComesBackOncePerSave) {
  // A null buffer asks for the size instead of saving, and the same return value otherwise means
  // success or failure.
  ULONG size = EngSaveFloatingPointState(nullptr, 0);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> buf(size);
  int before = std::fegetround();
  ASSERT_TRUE(EngSaveFloatingPointState(buf.data(), size));
  // Changing the rounding mode gives the restore something visible to undo.
  std::fesetround(FE_TOWARDZERO);
  EXPECT_TRUE(EngRestoreFloatingPointState(buf.data()));
  EXPECT_EQ(std::fegetround(), before);
  // The first restore cleared the marker inside the buffer, so the same bytes no longer count as a
  // save.
  EXPECT_FALSE(EngRestoreFloatingPointState(buf.data()));
  EXPECT_TRUE(Refused("no saved state"));
  EXPECT_FALSE(EngSaveFloatingPointState(buf.data(), size - 1));
  EXPECT_TRUE(Refused("needs"));
}

void Print(PCHAR prefix, PCHAR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  EngDebugPrint(prefix, fmt, ap);
  va_end(ap);
}

TEST_F(Services, DebugPrintIsKept) {
  Print(const_cast<PCHAR>("Drv: "), const_cast<PCHAR>("mode %dx%d\n"), 1024, 768);
  ASSERT_EQ(engine.debug_output().size(), 1u);
  EXPECT_EQ(engine.debug_output().back(), "Drv: mode 1024x768\n");
}

TEST_F(Services, ProbeAcceptsOnlyTheCallingProcesssWritableMemory) {
  auto& processes = kernel.processes();
  std::uint32_t app = processes.create("APP.EXE", 0), other = processes.create("OTHER.EXE", 0);
  auto& user = kernel.phys().user();
  auto* mine = static_cast<BYTE*>(user.allocate(app, 8192));
  auto* theirs = static_cast<BYTE*>(user.allocate(other, 4096));
  ASSERT_TRUE(mine && theirs);
  sim::nt::ProcessScope in(app);
  EXPECT_EQ(EngProbeForReadAndWrite(mine, 72, 1), STATUS_SUCCESS);
  // Bytes 8190 to 8193 are probed, and the last two lie past the 8192 allocated.
  EXPECT_EQ(EngProbeForReadAndWrite(mine + 8190, 4, 1), STATUS_ACCESS_VIOLATION);  // runs off the end
  EXPECT_EQ(EngProbeForReadAndWrite(theirs, 4, 4), STATUS_ACCESS_VIOLATION);
  user.inject_probe_fault(app, mine + 4096, 1);
  // The range covers offsets 4000 to 4199 and so meets the fault at 4096; the same probe passing
  // once faults are cleared shows that nothing else stopped it.
  EXPECT_EQ(EngProbeForReadAndWrite(mine + 4000, 200, 1), STATUS_ACCESS_VIOLATION);
  user.clear_faults();
  EXPECT_EQ(EngProbeForReadAndWrite(mine + 4000, 200, 1), STATUS_SUCCESS);
}

TEST_F(Services, ProbeChecksAlignmentAndWrapBeforeTheAddressSpace) {
  alignas(16) static BYTE buf[64];
  struct Case {
    PVOID p;
    SIZE_T n;
    ULONG align;
    NTSTATUS expect;
  };
  // In order: zero length succeeds before any other check; buf + 1 is off a 4-byte boundary, which
  // the 16-byte alignment of buf guarantees; 3 is not an accepted alignment; and an address 3
  // below the top plus 8 wraps round to 4.
  for (Case c : {Case{buf, 0, 1, STATUS_SUCCESS}, Case{buf + 1, 8, 4, static_cast<NTSTATUS>(0x80000002)},
                 Case{buf, 8, 3, STATUS_INVALID_PARAMETER},
                 Case{reinterpret_cast<PVOID>(~ULONG_PTR{0} - 3), 8, 1, STATUS_ACCESS_VIOLATION}}) {
    EXPECT_EQ(EngProbeForReadAndWrite(c.p, c.n, c.align), c.expect);
  }
}

TEST_F(Services, AccelerationLevelOfALiveDevice) {
  HDEV dev = engine.create_device(nullptr, POINTL{});
  engine.set_acceleration_level(dev, 3);
  DWORD level = 99;
  EXPECT_TRUE(EngQueryDeviceAttribute(dev, QDA_ACCELERATION_LEVEL, nullptr, 0, &level, sizeof level));
  EXPECT_EQ(level, 3u);
  level = 99;
  EXPECT_FALSE(EngQueryDeviceAttribute(dev, QDA_ACCELERATION_LEVEL, nullptr, 0, &level, 2));
  EXPECT_FALSE(EngQueryDeviceAttribute(dev, QDA_RESERVED, nullptr, 0, &level, sizeof level));
  // Still the preset 99, so neither refused call wrote to the output.
  EXPECT_EQ(level, 99u);
  engine.retire_device(dev, nullptr);
  EXPECT_FALSE(EngQueryDeviceAttribute(dev, QDA_ACCELERATION_LEVEL, nullptr, 0, &level, sizeof level));
  EXPECT_TRUE(Refused("not a live device"));
}

}  // namespace

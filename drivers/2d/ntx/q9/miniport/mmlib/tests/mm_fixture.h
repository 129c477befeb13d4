// A library context on a plain register file and the fake miniport: what most library tests start from.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "inc/erec.h"
#include "inc/mmlib.h"
#include "mmlib/tests/mm_miniport_double.h"
#include "mmlib/tests/mm_test_kit.h"
#include "nt/kernel.h"

namespace mmtest {

class MmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFake();
    vERecReset();
    std::memset(mm.get(), 0, sizeof(MM_CONTEXT));
    Fake().devices[&extension] = mm.get();
    Fake().devices[&child] = mm.get();
    Fake().SetConfig(0x5A11);
    init.ulSize = MP_MM_INIT_SIZE;
    init.pvExtension = &extension;
    init.pvRegisters = registers.data();
    init.pvFrameBuffer = nullptr;
    init.ulSubsystemVendorId = 0x7E55;
    init.ulChipFamily = 44;
    init.ulDeviceId = 0x5A11;
    init.ulOsVersion = 0x510;
    init.ulLegacyRom = 1;
  }
  void TearDown() override {
    for (auto& [mdl, va] : pageMdls) {
      if (va) MmUnmapLockedPages(va, mdl);
      MmFreePagesFromMdl(mdl);
      ExFreePool(mdl);
    }
    pageMdls.clear();
    if (bufA) MmFreeContiguousMemory(bufA);
    if (bufB) MmFreeContiguousMemory(bufB);
    bufA = bufB = nullptr;
    vERecReset();
  }

  ULONG Initialize() { return ulMMInitialize(&init, mm.get(), 0, a.data(), b.data()); }
  ULONG& R(ULONG index) { return registers[index]; }
  UCHAR* RegBytes() { return reinterpret_cast<UCHAR*>(registers.data()); }
  // The library's two buffers from physical memory (for lists that need bus addresses), freed at the end
  // of the test, and the frame buffer at chip address 0x1000000.
  void UseContiguousBuffers() {
    bufA = static_cast<UCHAR*>(MmAllocateContiguousMemory(MM_BUFFER_A_BYTES, Pa(0xFFFFFFFF)));
    bufB = static_cast<UCHAR*>(MmAllocateContiguousMemory(MM_BUFFER_B_BYTES, Pa(0xFFFFFFFF)));
    ASSERT_NE(bufA, nullptr);
    ASSERT_NE(bufB, nullptr);
    R(82) = 0x0100;
    R(644) = 0x3333;
  }
  // System pages of exactly `bytes` described by an MDL (mapped for the system, or not); freed at the
  // end of the test.
  PMDL PageMdl(ULONG bytes, bool mapped = true) {
    PMDL mdl = MmAllocatePagesForMdl(Pa(0), Pa(0xFFFFFFFF), Pa(0), bytes);
    EXPECT_NE(mdl, nullptr);
    if (!mdl) return nullptr;
    mdl->ByteCount = bytes;  // exactly the client's size, not whole pages
    PVOID va = mapped ? MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority) : nullptr;
    pageMdls.push_back({mdl, va});
    return mdl;
  }
  // One interrupt of a status bit of physical group `group` (0 or 1): the interrupt service runs at
  // dispatch level, the slot DPCs it queued for that group run here, every other DPC it queued is dropped.
  void Fire(ULONG group, ULONG bit) {
    const ULONG statusRegister = group == 0 ? 0x11 : 0x243;
    R(statusRegister) = bit;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    bMMInterruptService(mm.get());
    for (auto& set : mm->dpcListSet)
      for (KDPC& dpc : set) KeRemoveQueueDpc(&dpc);
    for (KDPC& dpc : mm->dpcSlotSet[group]) {
      const KDPC copy = dpc;
      if (KeRemoveQueueDpc(&dpc))
        copy.DeferredRoutine(&dpc, copy.DeferredContext, copy.SystemArgument1, copy.SystemArgument2);
    }
    for (auto& set : mm->dpcSlotSet)
      for (KDPC& dpc : set) KeRemoveQueueDpc(&dpc);
    KeLowerIrql(old);
    R(statusRegister) = 0;
  }

  sim::nt::Kernel kernel;
  std::unique_ptr<MM_CONTEXT> mm = std::make_unique<MM_CONTEXT>();
  std::vector<ULONG> registers = std::vector<ULONG>(1024, 0);
  std::vector<UCHAR> a = std::vector<UCHAR>(MM_BUFFER_A_BYTES), b = std::vector<UCHAR>(MM_BUFFER_B_BYTES);
  int extension = 0;  // stands for the device extension
  int child = 0;      // a capture driver's device object on a child of the adapter
  MP_MM_INIT init{};
  std::vector<std::pair<PMDL, PVOID>> pageMdls;  // what PageMdl handed out
  UCHAR* bufA = nullptr;  // UseContiguousBuffers' buffers
  UCHAR* bufB = nullptr;
};

}  // namespace mmtest

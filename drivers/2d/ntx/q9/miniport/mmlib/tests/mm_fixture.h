// A library context on a plain register file and the fake miniport: what most library tests start from.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "inc/erec.h"
#include "inc/mmlib.h"
#include "mmlib/tests/mm_miniport_double.h"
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
  void TearDown() override { vERecReset(); }

  ULONG Initialize() { return ulMMInitialize(&init, mm.get(), 0, a.data(), b.data()); }
  ULONG& R(ULONG index) { return registers[index]; }
  UCHAR* RegBytes() { return reinterpret_cast<UCHAR*>(registers.data()); }

  sim::nt::Kernel kernel;
  std::unique_ptr<MM_CONTEXT> mm = std::make_unique<MM_CONTEXT>();
  std::vector<ULONG> registers = std::vector<ULONG>(1024, 0);
  std::vector<UCHAR> a = std::vector<UCHAR>(MM_BUFFER_A_BYTES), b = std::vector<UCHAR>(MM_BUFFER_B_BYTES);
  int extension = 0;  // stands for the device extension
  int child = 0;      // a capture driver's device object on a child of the adapter
  MP_MM_INIT init{};
};

}  // namespace mmtest

// A booted machine with the video port and a small test miniport built on the core: find-adapter lays
// out the core state of the extension as the start-up does for what these tests need, and requests go
// through the miniport's dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mp_core.h"
#include "mp_dispatch.h"
#include "mp_doubles.h"
#include "nt/kernel.h"
#include "nt/videoport/testing/fake_machine.h"
#include "nt/videoport/video_port.h"
#include "win/mm.h"

namespace mp_test {

constexpr USHORT kVendor = MP_CHIP_VENDOR_ID;
constexpr char kService[] = "Vandrelk";

// What the test miniport's find-adapter does beyond the basic layout.
inline std::function<void(PHW_DEVICE_EXTENSION, PVIDEO_PORT_CONFIG_INFO)>& ExtraFind() {
  static std::function<void(PHW_DEVICE_EXTENSION, PVIDEO_PORT_CONFIG_INFO)> f;
  return f;
}

inline VP_STATUS TestFind(PVOID raw, PVOID, PWSTR, PVIDEO_PORT_CONFIG_INFO config, PUCHAR again) {
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(raw);
  *again = FALSE;
  ext->pSelf = ext;
  ext->ulBusNumber = config->SystemIoBusNumber;
  ext->ulPageSize = 4096;
  std::memcpy(ext->acFamilyTag, "VKLZ", 4);
  const std::u16string path = config->DriverRegistryPath;
  const std::u16string name = path.substr(18);
  std::copy(name.begin(), name.end(), ext->awcAdapterName);
  VIDEO_ACCESS_RANGE ranges[5]{};
  USHORT vendor = kVendor, device = 0;
  ULONG slot = 0;
  if (VideoPortGetAccessRanges(ext, 0, nullptr, 5, ranges, &vendor, &device, &slot) != NO_ERROR)
    return ERROR_DEV_NOT_EXIST;
  ext->ulPciSlot = slot;
  vMPBindOptionalServices(ext, config);
  if (ExtraFind()) ExtraFind()(ext, config);
  return NO_ERROR;
}

inline BOOLEAN TestInitialize(PVOID) { return TRUE; }

inline NTSTATUS TestEntry(PVOID driver, PUNICODE_STRING path) {
  VIDEO_HW_INITIALIZATION_DATA d{};
  d.HwInitDataSize = VIDEO_HW_INIT_DATA_SIZE_XP;
  d.AdapterInterfaceType = PCIBus;
  d.HwFindAdapter = TestFind;
  d.HwInitialize = TestInitialize;
  d.HwStartIO = MPStartIO;
  d.HwDeviceExtensionSize = MP_CORE_STATE_SIZE;
  return static_cast<NTSTATUS>(VideoPortInitialize(driver, path, &d, nullptr));
}

// The address of memory that is no longer resident, as a caller's stale pointer names: a pool block of
// its own pages (they go with it), freed at once. Null when the pool had no room.
inline PVOID FreedPoolBlock() {
  constexpr ULONG kTag = 0x74736574u;
  PVOID block = ExAllocatePoolWithTag(NonPagedPool, 2 * 4096, kTag);
  if (block) ExFreePoolWithTag(block, kTag);
  return block;
}

inline sim::nt::Config Processors(unsigned n) {
  sim::nt::Config c;
  c.processors = n;
  return c;
}

inline sim::nt::vp::testing::FakeMachine TwoChips() {
  sim::nt::vp::testing::FakeMachine m;
  m.add_function(1, 0, 0, kVendor, 0x5A01);
  m.add_function(1, 0, 1, kVendor, 0x5A09, 0, 0x80);
  m.add_function(2, 3, 0, kVendor, 0x5B00);
  return m;
}

class MiniportTest : public ::testing::Test {
 protected:
  explicit MiniportTest(unsigned processors = 2) : k(Processors(processors)) {
    ResetDoubles();
    vMPResetDriverState();
    ExtraFind() = nullptr;
    EXPECT_EQ(port.start_driver(TestEntry, kService), STATUS_SUCCESS);
  }
  ~MiniportTest() override {
    vMPResetDriverState();
    ExtraFind() = nullptr;
  }

  PHW_DEVICE_EXTENSION Find(std::size_t function = 0) {
    sim::nt::vp::Adapter* a = port.find_adapter(function);
    EXPECT_TRUE(a && a->find_status() == NO_ERROR);
    return a ? static_cast<PHW_DEVICE_EXTENSION>(a->extension()) : nullptr;
  }
  sim::nt::vp::Adapter* AdapterOf(PHW_DEVICE_EXTENSION ext) { return port.adapter_of(ext); }

  // A request through the port, as a display driver or the memory manager sends it.
  VP_STATUS Request(PHW_DEVICE_EXTENSION ext, ULONG code, const void* in, ULONG in_length, void* out,
                    ULONG out_length, ULONG* returned = nullptr) {
    ULONG n = 0;
    VP_STATUS s = port.device_io_control(AdapterOf(ext), code, in, in_length, out, out_length, &n);
    if (returned) *returned = n;
    return s;
  }

  sim::nt::Kernel k;
  sim::nt::vp::testing::FakeMachine machine = TwoChips();
  sim::nt::vp::VideoPort port{machine};
};

}  // namespace mp_test

// Requests the multimedia library and the configuration tool hand the miniport and the display layer: sent by the real sender on a booted machine, checked by what the receiver did.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver_boot.h"
#include "inc/mmlib.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "mp_extension.h"
#include "nt/kernel.h"
#include "nt/registry.h"

namespace requests_library {

// The registry key of adapter `n` of a booted rig.
std::u16string AdapterKey(unsigned n, const char* subkey = nullptr) {
  std::string k = sim::machine::Machine::DeviceKey(n);
  if (subkey) k = k + "\\" + subkey;
  return std::u16string(k.begin(), k.end());
}

// The library's registry services on a first function: its switch-off DWORDs (a DWORD read with a default
// from the function's own key) turn its services off as the key says, and on a machine whose key holds no
// replacement tables it leaves the template in the key (binary writes under a subkey, each value with its
// name and length as the library gave them).
TEST(LibraryServicesRig, TheLibrarysRegistryReadsAndWritesReachTheAdaptersKey) {
  sim::machine::Machine m(sim::machine::ResolveRig("single"));
  auto& registry = m.kernel().registry();
  ASSERT_EQ(registry.set_dword(AdapterKey(0), u"DisableMMKernelVPE", 1), STATUS_SUCCESS);
  ASSERT_EQ(registry.set_dword(AdapterKey(0), u"DisableMMSnifferCode", 1), STATUS_SUCCESS);
  ASSERT_EQ(registry.set_dword(AdapterKey(0), u"DisableMMAll", 0), STATUS_SUCCESS);
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    ASSERT_FALSE(port.adapters().empty());
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(port.adapters().front()->extension());
    ASSERT_TRUE(ext->ulStatusFlags & MP_STATUS_MM_PRESENT) << "the library did not start";
    const auto* mm = static_cast<const MM_CONTEXT*>(ext->pMmContext);
    ASSERT_NE(mm, nullptr);
    EXPECT_EQ(mm->flags & (MMF_KERNEL_VPE | MMF_SNIFFER | MMF_ALL), MMF_KERNEL_VPE | MMF_SNIFFER)
        << "the switch-off values were not read from the adapter's own key";

    const std::vector<std::uint8_t> clock{0x32, 0x2E, 0, 0};  // 11826
    EXPECT_EQ(registry.get_binary(AdapterKey(0, "ZEL WDM Configurations\\Frequency Table"), u"Virtual Reference Clock"),
              clock);
    EXPECT_EQ(registry.get_binary(AdapterKey(0, "ZEL WDM Configurations"), u"EnableVirtualTables"),
              (std::vector<std::uint8_t>{0, 0, 0, 0}));
    const std::vector<std::uint8_t> hardware{0x02, 0x35, 0x01, 0x02};
    EXPECT_EQ(registry.get_binary(AdapterKey(0, "ZEL WDM Configurations\\Hardware Info"), u"Virtual Hardware Table Data"),
              hardware);
    ran = true;
  });
  EXPECT_TRUE(ran);
}

}  // namespace requests_library

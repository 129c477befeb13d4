// Requests between the package's parts on a booted machine with the real images: what the display driver
// and the memory manager hand the miniport, checked by what the miniport did with it.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include "display_load.h"
#include "driver_boot.h"
#include "drv_requests.h"
#include "gdi/host.h"
#include "hw/chip.h"
#include "hw/monitor.h"
#include "hw/pc.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "mp_extension.h"
#include "mp_ioctl.h"
#include "nt/kernel.h"
#include "nt/process.h"

namespace {

constexpr ULONG kPrivateRequestEscape = 0x7306;

// A program's private request to the display driver; the driver's result.
ULONG AskDriver(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG code, const std::vector<ULONG>& payload,
                std::span<BYTE> out = {}) {
  std::vector<ULONG> in{16, code, 0, 0};
  in.insert(in.end(), payload.begin(), payload.end());
  sim::nt::ProcessScope scope(pid);
  return display.escape(kPrivateRequestEscape,
                        std::span<const BYTE>(reinterpret_cast<const BYTE*>(in.data()), in.size() * 4), out);
}

struct Region {
  ULONG offset = 0;
  std::vector<UCHAR> bytes;
};

// The memory manager's region-save list, built when the display driver lets the display go, is what the
// miniport keeps across off and on: a program's escape-side surface (a movable frame-buffer surface) is
// listed, its bytes come back after the chip lost its memory, and the list is gone once the display is
// back (the memory manager frees it and clears the shared record's pointer).
TEST(RequestsRig, TheMemoryManagersRegionSaveListIsWhatTheMiniportKeepsAcrossOffAndOn) {
  sim::machine::Machine m(sim::machine::ResolveRig("single"));
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 1u);
    sim::nt::vp::Adapter* adapter = port.adapters().front();
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(adapter->extension());
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      sim::gdi::DisplayDevice& display = *displays[0].device;
      const std::uint32_t app = m.kernel().processes().create("ESCSURF.EXE", 0);
      // The escape block and the escape-side surface of the shown controller (payload {size, 1}).
      std::vector<ULONG> take(DRVREQ_ESCAPE_SURFACE_SIZE / 4, 0);
      take[0] = DRVREQ_ESCAPE_SURFACE_SIZE;
      take[1] = 1;
      ASSERT_EQ(AskDriver(display, app, DRVREQ_ESCAPE_SURFACE, take), 0u);
      ASSERT_TRUE(display.assert_mode(false));

      // The list as the miniport reads it at the power-down.
      ASSERT_NE(ext->pShared, nullptr);
      const auto* list = static_cast<const MP_REGION_SAVE_LIST*>(ext->pShared->pvRegionSaveList);
      ASSERT_NE(list, nullptr) << "the memory manager left no list in the shared record";
      ASSERT_EQ(list->ulSize, MP_REGION_SAVE_LIST_SIZE);
      ASSERT_GE(list->ulCount, 1u);
      ASSERT_NE(list->pEntries, nullptr);
      sim::hw::Chip& chip = m.pc().chip(0);
      auto fb = chip.frame_buffer();
      std::vector<Region> regions;
      for (ULONG i = 0; i < list->ulCount; ++i) {
        const MP_REGION_SAVE_ENTRY& e = list->pEntries[i];
        ASSERT_GT(e.ulLength, 0u);
        ASSERT_LE(ULONGLONG{e.ulOffset} + e.ulLength, fb.size());
        Region r{e.ulOffset, std::vector<UCHAR>(e.ulLength)};
        for (ULONG b = 0; b < e.ulLength; ++b) r.bytes[b] = static_cast<UCHAR>(b * 29 + i * 7 + 3);
        std::memcpy(fb.data() + e.ulOffset, r.bytes.data(), e.ulLength);
        regions.push_back(std::move(r));
      }

      ASSERT_EQ(port.set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOff), NO_ERROR);
      // Off, the chip holds none of it.
      bool lost = true;
      for (const Region& r : regions)
        lost = lost && std::memcmp(chip.frame_buffer().data() + r.offset, r.bytes.data(), r.bytes.size()) != 0;
      EXPECT_TRUE(lost) << "the power-down left the chip's memory as it was: the test proves nothing";
      ASSERT_EQ(port.set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOn), NO_ERROR);
      for (const Region& r : regions)
        EXPECT_EQ(std::memcmp(chip.frame_buffer().data() + r.offset, r.bytes.data(), r.bytes.size()), 0)
            << "the region at " << r.offset << " did not come back";
      for (ULONG i = 0; i < list->ulCount; ++i) EXPECT_EQ(list->pEntries[i].pvPoolCopy, nullptr);

      ASSERT_TRUE(display.assert_mode(true));
      EXPECT_EQ(ext->pShared->pvRegionSaveList, nullptr);
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

// The memory manager's time-stamp waiter (its engine event and the two stamps the engine writes back into
// its write-back block) is the one the miniport's interrupt serves: the waiter's event is the time-stamp
// source's, the stamps it reads are the ones the engine retired, and the awaited values the memory manager
// writes through the reply's addresses never run ahead of them.
TEST(RequestsRig, TheMemoryManagersStampWaiterIsTheOneTheMiniportServes) {
  sim::machine::Machine m(sim::machine::ResolveRig("single"));
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 1u);
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(port.adapters().front()->extension());
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      const auto* entry = static_cast<const MP_INTERRUPT_CLIENT*>(ext->pTimestampClient);
      ASSERT_NE(entry, nullptr) << "no time-stamp source";
      EXPECT_NE(entry->pvEvent, nullptr) << "the memory manager's engine event is not the source's";
      ASSERT_NE(ext->apullWrittenStamps[0], nullptr);
      ASSERT_NE(ext->apullWrittenStamps[1], nullptr);
      // The engine has retired stamps into both places the miniport reads.
      EXPECT_GT(*ext->apullWrittenStamps[0], 0u);
      EXPECT_GT(*ext->apullWrittenStamps[1], 0u);
      // The memory manager wrote its awaited values through the addresses of the reply: nothing awaited
      // (the top bit) or a stamp not beyond the retired one.
      constexpr ULONGLONG kNothingAwaited = 1ull << 63;
      for (int i = 0; i < 2; ++i) {
        const ULONGLONG awaited = ext->aullAwaitedStamps[i];
        EXPECT_TRUE(awaited == kNothingAwaited || (awaited != 0 && awaited <= *ext->apullWrittenStamps[i]))
            << "stamp " << i << ": awaited " << awaited;
      }
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

// A program reads a monitor's EDID through the display driver's I2C pass-through: the driver hands the
// miniport the transfer record, the miniport runs it on the library's first line and answers the bytes the
// monitor sent, behind the reply's header.
TEST(RequestsRig, AProgramsI2cTransferThroughTheDisplayDriverReadsTheMonitorsEdid) {
  sim::machine::Machine m(sim::machine::ResolveRig("single"));
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 1u);
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      const std::uint32_t app = m.kernel().processes().create("EDID.EXE", 0);
      // The driver takes exactly 192 bytes: the record, then nothing.
      struct {
        MP_I2C_TRANSFER t;
        UCHAR aucPad[192 - sizeof(MP_I2C_TRANSFER)];
      } transfer{};
      static_assert(sizeof transfer == 192);
      transfer.t.ulLine = 1;
      transfer.t.ulOperation = 1;  // read
      transfer.t.ulReadAddress = 0xA1;
      transfer.t.ulWriteAddress = 0xA0;
      transfer.t.ulReadCount = 128;
      transfer.t.ulLength = 1;  // the EDID offset, 0
      transfer.t.ulSpeedKhz = 50;
      std::vector<ULONG> payload(sizeof transfer / 4);
      std::memcpy(payload.data(), &transfer, sizeof transfer);
      MP_I2C_TRANSFER_REPLY reply{};
      ASSERT_EQ(AskDriver(*displays[0].device, app, DRVREQ_MINIPORT_BLOCK192, payload,
                          std::span<BYTE>(reinterpret_cast<BYTE*>(&reply), sizeof reply)),
                0u);
      EXPECT_EQ(reply.ulSize, sizeof reply);
      EXPECT_EQ(reply.ulVersion, MP_I2C_REPLY_VERSION);
      ASSERT_EQ(reply.ulResult, 0u);
      EXPECT_EQ(reply.ulReadCount, 128u);
      // The bytes are the EDID of a monitor on the chip.
      sim::hw::Chip& chip = m.pc().chip(0);
      bool found = false;
      for (sim::hw::Output o : sim::hw::kAllOutputs) {
        const sim::hw::Monitor* monitor = chip.monitor(o);
        if (monitor && monitor->edid().size() >= 128 &&
            std::memcmp(monitor->edid().data(), reply.aucData, 128) == 0)
          found = true;
      }
      EXPECT_TRUE(found) << "the reply holds no monitor's EDID";
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

}  // namespace

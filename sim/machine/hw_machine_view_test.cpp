// The video port over the default rig's hardware: the chips' functions and BARs as a miniport finds
// them, registers and frame buffer through the port's mappings, ROMs, the video BIOS of the VGA owner,
// and a chip's interrupt line reaching the miniport's interrupt callback.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/chip.h"
#include "hw/config.h"
#include "hw/presets.h"
#include "hw/registers.h"
#include "machine/hw_machine_view.h"
#include "machine/machine.h"
#include "nt/videoport/video_port.h"

namespace {

using sim::machine::HwMachineView;
using sim::nt::vp::Adapter;
using sim::nt::vp::VideoPort;

constexpr ULONG PAGE_SIZE_BYTES = 4096;

struct Ext {
  VIDEO_ACCESS_RANGE ranges[5];
  volatile ULONG* registers;
  PUCHAR frame_buffer;
  ULONG chip_id;
  ULONG interrupts;
};

VP_STATUS Find(PVOID raw, PVOID, PWSTR, PVIDEO_PORT_CONFIG_INFO, PUCHAR again) {
  auto* e = static_cast<Ext*>(raw);
  *again = FALSE;
  USHORT vendor = sim::hw::kVendorId, device = 0;
  ULONG slot = 0;
  if (VideoPortGetAccessRanges(e, 0, nullptr, 5, e->ranges, &vendor, &device, &slot) != NO_ERROR)
    return ERROR_DEV_NOT_EXIST;
  // The register aperture is the 64 KB memory range (a chip's second function has only that one);
  // the frame buffer, when there is one, the first range.
  for (const VIDEO_ACCESS_RANGE& r : e->ranges)
    if (!r.RangeInIoSpace && r.RangeLength == sim::hw::Chip::kRegisterApertureSize)
      e->registers = static_cast<volatile ULONG*>(
          VideoPortGetDeviceBase(e, r.RangeStart, r.RangeLength, VIDEO_MEMORY_SPACE_MEMORY));
  if (!e->registers) return ERROR_DEV_NOT_EXIST;
  e->chip_id = VideoPortReadRegisterUlong(e->registers + sim::hw::reg::kChipId);
  if (e->ranges[0].RangeLength > sim::hw::Chip::kRegisterApertureSize && !e->ranges[0].RangeInIoSpace)
    e->frame_buffer = static_cast<PUCHAR>(
        VideoPortGetDeviceBase(e, e->ranges[0].RangeStart, PAGE_SIZE_BYTES, VIDEO_MEMORY_SPACE_P6CACHE));
  return NO_ERROR;
}
BOOLEAN Initialize(PVOID) { return TRUE; }
BOOLEAN StartIo(PVOID, PVIDEO_REQUEST_PACKET) { return TRUE; }
BOOLEAN Interrupt(PVOID raw) {
  auto* e = static_cast<Ext*>(raw);
  const ULONG status = VideoPortReadRegisterUlong(e->registers + sim::hw::reg::kIntStatus);
  const ULONG enabled = VideoPortReadRegisterUlong(e->registers + sim::hw::reg::kIntEnable);
  if (!(status & enabled)) return FALSE;
  VideoPortWriteRegisterUlong(e->registers + sim::hw::reg::kIntStatus, status & enabled);  // write 1 to clear
  e->interrupts++;
  return TRUE;
}

NTSTATUS Entry(PVOID driver, PUNICODE_STRING path) {
  VIDEO_HW_INITIALIZATION_DATA d{};
  d.HwInitDataSize = VIDEO_HW_INIT_DATA_SIZE_XP;
  d.AdapterInterfaceType = PCIBus;
  d.HwFindAdapter = Find;
  d.HwInitialize = Initialize;
  d.HwStartIO = StartIo;
  d.HwInterrupt = Interrupt;
  d.HwDeviceExtensionSize = sizeof(Ext);
  return static_cast<NTSTATUS>(VideoPortInitialize(driver, path, &d, nullptr));
}

TEST(HwMachineView, DefaultRigThroughThePort) {
  sim::machine::Machine machine(sim::hw::DefaultRig());
  HwMachineView view(machine.pc());
  VideoPort port(view);
  view.connect(port);
  ASSERT_EQ(port.start_driver(Entry, "Vandrelk"), STATUS_SUCCESS);
  ASSERT_EQ(port.functions().size(), 3u);  // the two-function chip and the single-function chip
  port.start_all();
  std::vector<Adapter*> adapters = port.adapters();
  ASSERT_EQ(adapters.size(), 3u);
  for (Adapter* a : adapters) {
    EXPECT_EQ(a->find_status(), NO_ERROR);
    auto* e = static_cast<Ext*>(a->extension());
    EXPECT_EQ(e->chip_id & 0xFFFF, sim::hw::kVendorId);
    const auto* preset = sim::hw::FindPresetByDeviceId(static_cast<USHORT>(e->chip_id >> 16));
    EXPECT_NE(preset, nullptr);
  }

  // board1 is the single-function chip on bus 0; board0 the two-function chip behind the AGP bridge.
  Adapter* board0 = nullptr;
  Adapter* board1 = nullptr;
  for (Adapter* a : adapters) {
    if (a->function().location.bus == 1 && a->function().location.function == 0) board0 = a;
    if (a->function().location.bus == 0) board1 = a;
  }
  ASSERT_TRUE(board0 && board1);
  EXPECT_TRUE(board0->function().agp);
  EXPECT_FALSE(board1->function().agp);

  auto* rom = static_cast<PUCHAR>(VideoPortGetRomImage(board0->extension(), nullptr, 0, 0x10000));
  ASSERT_NE(rom, nullptr);
  EXPECT_EQ(rom[0], 0x55);
  EXPECT_EQ(rom[1], 0xAA);

  VIDEO_X86_BIOS_ARGUMENTS args{};
  args.Eax = 0xA084;
  EXPECT_EQ(VideoPortInt10(board0->extension(), &args), NO_ERROR);
  args = {};
  args.Eax = 0xA084;
  EXPECT_EQ(VideoPortInt10(board1->extension(), &args), ERROR_INVALID_FUNCTION);  // no BIOS there

  auto* e0 = static_cast<Ext*>(board0->extension());
  ASSERT_NE(e0->frame_buffer, nullptr);
  e0->frame_buffer[16] = 0xA5;
  EXPECT_EQ(machine.pc().chip_by_name("board0")->frame_buffer()[16], 0xA5);

  // A status bit that is enabled raises the line; the miniport's callback sees and clears it.
  VideoPortWriteRegisterUlong(e0->registers + sim::hw::reg::kIntEnable, 0x10000);
  machine.pc().chip_by_name("board0")->raise_status(0x10000);
  EXPECT_EQ(e0->interrupts, 1u);
  EXPECT_FALSE(machine.pc().chip_by_name("board0")->interrupt_pending());
  view.disconnect();
}

}  // namespace

namespace {

// The rig's installation values reach the device key of each board's first function, and nothing else.
TEST(HwMachineView, RigInstallationValuesSeedTheBoardsDeviceKeys) {
  sim::hw::RigDesc rig = sim::hw::DefaultRig();
  ASSERT_GE(rig.boards.size(), 2u);
  rig.boards[0].rotation_support_level = 2;
  rig.boards[0].gsetting_control = 1;
  rig.boards[1].gsetting_control = 0;
  sim::machine::Machine machine(rig);
  HwMachineView view(machine.pc());
  for (const sim::hw::BoardDesc& b : rig.boards) {
    const auto values = view.installed_values({b.bus, b.device, 0});
    std::vector<std::pair<std::u16string, ULONG>> want;
    if (b.rotation_support_level) want.emplace_back(u"RotationSupportLevel", *b.rotation_support_level);
    if (b.gsetting_control) want.emplace_back(u"GSettingControl", *b.gsetting_control);
    EXPECT_EQ(values, want) << b.name;
    EXPECT_TRUE(view.installed_values({b.bus, b.device, 1}).empty()) << b.name;
  }
  VideoPort port(view);
  ASSERT_EQ(port.start_driver(Entry, "Vandrelk"), STATUS_SUCCESS);
  port.start_all();
  for (Adapter* a : port.adapters()) {
    const auto& l = a->function().location;
    std::vector<UCHAR> data;
    const bool first = l.bus == rig.boards[0].bus && l.device == rig.boards[0].device && l.function == 0;
    EXPECT_EQ(port.registry_get(a, u"RotationSupportLevel", &data), first) << a->number();
  }
}

}  // namespace

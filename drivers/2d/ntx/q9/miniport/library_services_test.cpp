// Services for the in-house libraries: the entry tables, the adapter description, the handle-based
// services (strings, video BIOS, registers, registry values by ANSI name), display events, the ASIC
// initialization library's callbacks and early initialization, and the multimedia buffers.
#include <cstring>
#include <string>
#include <vector>

#include "mp_gart.h"
#include "mp_library_requests.h"
#include "nt/machine.h"
#include "mp_library_requests.h"
#include "tests/mp_fixture.h"

namespace {

using mp_test::D;
using mp_test::MiniportTest;

// Fixture for tests that need one found adapter. Some services take the device extension itself
// and others the handle made from it, so both are kept and refer to the same adapter; a test sets
// the inputs of a service directly in ext before calling it.
class Services : public MiniportTest {
 protected:
  void SetUp() override {
    ext = Find();
    handle = MPHandleOf(ext);
  }
  PHW_DEVICE_EXTENSION ext = nullptr;
  PVOID handle = nullptr;
};

TEST_F(Services, DisplayEntryTableFollowsTheDisableFlags) {
  struct Case {
    ULONG disable1;
    std::vector<PFN_GDO_ENABLE> entries;
  } cases[] = {
      {0, {bCRTEnable, bLCDEnable, bTVEnable, bDFPEnable}},
      {MPF1_DISABLE_CRT | MPF1_DISABLE_TV, {bLCDEnable, bDFPEnable}},
      {MPF1_DISABLE_CRT | MPF1_DISABLE_TV | MPF1_DISABLE_LCD | MPF1_DISABLE_DFP, {}},
  };
  // One extension serves all cases, so the list has to be worked out from the flags at each call.
  // The count starts at 99 to show that the service stores it even when the answer is zero.
  for (const Case& c : cases) {
    ext->FeatureFlags.ulDisable1 = c.disable1;
    ULONG count = 99;
    const PFN_GDO_ENABLE* list = pMPGetDisplayEnableList(handle, &count);
    // With all four displays disabled the list pointer is still not null and only the count is 0.
    // A null pointer is kept for a null handle, so a caller can tell an empty table from a failed
    // call.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::vector<PFN_GDO_ENABLE>(list, list + count), c.entries);
  }
  ULONG count = 0;
  EXPECT_EQ(pMPGetDisplayEnableList(nullptr, &count), nullptr);
  const PFN_GCO_ENABLE* controllers = pMPGetControllerEnableList(handle, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(controllers[0], bGCOEnable);
}

TEST_F(Services, StringsAreNarrowedAndZeroFilled) {
  UCHAR block[256];
  // The 0xEE fill makes the zero tail visible. The path is 50 characters long, so a 0 at byte 255
  // can only come from the service clearing the rest of the block.
  std::memset(block, 0xEE, sizeof block);
  EXPECT_EQ(ulMPGetAdapterString(handle, block), 256u);
  const std::string expected = "System\\CurrentControlSet\\Services\\Vandrelk\\Device0";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block)), expected);
  EXPECT_EQ(block[255], 0);
  EXPECT_EQ(ulMPGetDefaultIdString(handle, block), 256u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block)), "0000");
  // The block still held the zero-filled path from the first call. What this call must show is the
  // short "0000" with its terminator and nothing left of the longer string.
  EXPECT_EQ(block[200], 0);
  EXPECT_EQ(ulMPGetAdapterString(nullptr, block), 0u);
}

TEST_F(Services, RegistryValuesByAnsiNameKeepTheExactLengthRules) {
  std::vector<UCHAR> value300(300);
  // Each byte holds its index modulo 256, so the last byte copied shows how far a copy went: after
  // 300 bytes, buffer[299] is 299 & 0xFF = 43, and after 256 bytes, buffer[255] is 255.
  for (int i = 0; i < 300; ++i) value300[i] = static_cast<UCHAR>(i);
  ASSERT_TRUE(port.registry_set(AdapterOf(ext), u"DALObjectData", value300));
  ASSERT_TRUE(port.registry_set(AdapterOf(ext), u"Exact", std::vector<UCHAR>(256, 7)));
  // length is the buffer size passed in and length_after the value left in the same variable. Only
  // a successful read replaces it with the stored size, as when 400 becomes 300. A value that is
  // too long returns FALSE yet still fills the buffer, so a caller must check the result before
  // using the data.
  struct Case {
    const char* name;
    ULONG length;
    BOOL result;
    ULONG length_after;
    ULONG copied;
  } cases[] = {
      {"DALObjectData", 256, FALSE, 256, 256},  // too long: the first bytes, length unchanged
      {"DALObjectData", 400, TRUE, 300, 300},
      {"Exact", 256, TRUE, 256, 256},
      {"Missing", 256, FALSE, 256, 0},
  };
  for (const Case& c : cases) {
    // The buffer is larger than any length passed in, so the byte just after the copied part can
    // be checked. For the missing value that is byte 0, which means the buffer was not touched at
    // all.
    std::vector<UCHAR> buffer(512, 0xEE);
    ULONG length = c.length;
    EXPECT_EQ(bMPReadRegistryValue(handle, c.name, buffer.data(), &length), c.result) << c.name;
    EXPECT_EQ(length, c.length_after) << c.name;
    if (c.copied) {
      EXPECT_EQ(buffer[c.copied - 1], std::string(c.name) == "Exact" ? 7 : (c.copied - 1) & 0xFF);
    }
    EXPECT_EQ(buffer[c.copied], 0xEE) << c.name;
  }
  // A name of 256 characters makes the read return FALSE, although the length and the buffer
  // passed with it are valid.
  const std::string long_name(256, 'a');
  ULONG length = 4;
  UCHAR b[4];
  EXPECT_FALSE(bMPReadRegistryValue(handle, long_name.c_str(), b, &length));

  UCHAR data[2] = {5, 6};
  // A write of zero bytes is refused even though the data pointer is good. The same call with
  // length 2 then stores exactly those two bytes.
  EXPECT_FALSE(bMPWriteRegistryValue(handle, "Written", data, 0));
  EXPECT_TRUE(bMPWriteRegistryValue(handle, "Written", data, 2));
  std::vector<UCHAR> stored;
  ASSERT_TRUE(port.registry_get(AdapterOf(ext), u"Written", &stored));
  EXPECT_EQ(stored, (std::vector<UCHAR>{5, 6}));
}

// Counts the calls that reach the hook. It is global because the hook is a plain function with no
// context argument, so the test using it resets it first.
ULONG g_int10_calls = 0;
// Hook for the int 10h path. It changes Ebx in the caller's own argument block, which lets the
// test see that results come back through the block that was passed in.
ULONG Int10Ok(PHW_DEVICE_EXTENSION, PVIDEO_X86_BIOS_ARGUMENTS args) {
  ++g_int10_calls;
  args->Ebx = 0x55;
  return NO_ERROR;
}

TEST_F(Services, VideoBiosOnlyOnTheVgaOwner) {
  ext->Hooks.pfnInt10 = Int10Ok;
  VIDEO_X86_BIOS_ARGUMENTS args{};
  args.Eax = 0xA084;
  g_int10_calls = 0;
  EXPECT_FALSE(bMPCallVideoBios(handle, &args));
  // The refusal has to come before the hook: an adapter that does not own the VGA must not run the
  // video BIOS at all, so a FALSE result alone would not be enough.
  EXPECT_EQ(g_int10_calls, 0u);
  ext->ulOwnsVga = 1;
  EXPECT_TRUE(bMPCallVideoBios(handle, &args));
  EXPECT_EQ(args.Ebx, 0x55u);
  EXPECT_FALSE(bMPCallVideoBios(handle, nullptr));
}

TEST_F(Services, RegisterReadModifyWriteStaysInsideTheAperture) {
  std::vector<ULONG> regs(16, 0xF0F0F0F0);
  ext->pvRegisters = regs.data();
  // The length is in bytes while the services take register indexes. 16 * 4 = 64 bytes makes index
  // 15 the last valid one, and index 16 would start at byte 64.
  ext->aulLength[MP_LENGTH_REGISTERS] = 16 * 4;
  vMPAndRegister(handle, 3, 0x0000FFFF);
  vMPOrRegister(handle, 4, 0x1);
  vMPOrRegister(handle, 16, 0x1);  // one past the aperture: nothing
  // The AND keeps only the low half: 0xF0F0F0F0 & 0x0000FFFF = 0x0000F0F0. The OR below adds bit 0
  // to the same pattern and gives 0xF0F0F0F1.
  EXPECT_EQ(regs[3], 0x0000F0F0u);
  EXPECT_EQ(regs[4], 0xF0F0F0F1u);
  EXPECT_EQ(regs[15], 0xF0F0F0F0u);
}

// The memory size as register 62 gives it, decoded by the chip's capability words; without register 62
// in the mapping the frame-buffer range stands in.
TEST_F(Services, MemorySizeDecodesRegister62ByCapability) {
  // Bit 0x80000 of word 2 selects a count of 4 MB units, stored as one less than the count: 7
  // means 8 * 4 = 32 MB and 0x1FF means 512 * 4 MB = 0x80000000. Bit 0x800000 of word 4 moves the
  // count from bit 20 to bit 24. Without the unit bit the register is masked and the result is
  // already in bytes, with the wider mask if word 2 or word 3 asks for it.
  struct Case {
    const char* what;
    ULONG cap2, cap3, cap4, reg62;
    ULONG expect;
  };
  constexpr ULONG kMb = 1u << 20;
  const Case cases[] = {
      {"4 MB units at bit 24", 0x80000, 0, 0x800000, 7u << 24, 32 * kMb},
      {"4 MB units at bit 24, other bits ignored", 0x80000, 0, 0x800000, 0xE0FFFFFFu | 7u << 24, 32 * kMb},
      {"4 MB units at bit 20", 0x80000, 0, 0, 15u << 20, 64 * kMb},
      {"4 MB units at bit 20, the largest count", 0x80000, 0, 0, 0x1FFu << 20, 0x80000000u},
      {"units win over the masks", 0x280000, 0x80000000u, 0, 3u << 20, 16 * kMb},
      {"mask 0x1FF00000 by word 2", 0x200000, 0, 0, 0x12345678u, 0x12300000u},
      {"mask 0x1FF00000 by word 3", 0, 0x80000000u, 0, 0xF8100000u, 0x18100000u},
      {"mask 0x1F000000", 0, 0, 0, 0x12345678u, 0x12000000u},
      {"mask 0x1F000000, nothing in it", 0, 0, 0, 0x00FFFFFFu, 0},
  };
  std::vector<ULONG> regs(64, 0);
  ext->pvRegisters = regs.data();
  ext->aulLength[MP_LENGTH_REGISTERS] = 64 * 4;
  // This length differs from every decoded result in the table, so a fall back to the frame-buffer
  // range while register 62 is mapped would show up as a wrong size.
  ext->aulLength[MP_LENGTH_FRAME_BUFFER] = 0x4000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ext->aulCaps[2] = c.cap2, ext->aulCaps[3] = c.cap3, ext->aulCaps[4] = c.cap4;
    regs[62] = c.reg62;
    EXPECT_EQ(ulMPReadMemorySize(ext), c.expect);
  }
  // 62 * 4 bytes cover registers 0 to 61. The mapping has to reach the end of register 62 before
  // it may be read, and from here on the size comes from the frame-buffer length.
  ext->aulLength[MP_LENGTH_REGISTERS] = 62 * 4;  // register 62 is not mapped
  EXPECT_EQ(ulMPReadMemorySize(ext), 0x4000000u);
  EXPECT_EQ(ulMPReadMemorySize(nullptr), 0u);
}

TEST_F(Services, AdapterInfoForTheLibraries) {
  std::vector<UCHAR> rom(1024);
  ext->ulChipFamily = 52;
  ext->usDeviceId = 0x5A01;
  ext->ulUsableFrameBufferLength = 0x4000000;
  // 0x10000000 is 256 MB, while the usable frame buffer above is only 64 MB. The 256 MB flag is
  // still expected, so the two sizes must not be confused.
  ext->ulMemorySize = 0x10000000;
  ext->pvRomImage = rom.data();
  ext->ulRomDataOffset = 0x100;
  ext->aulLength[MP_LENGTH_ROM] = 1024;
  ext->aulCaps[1] = MP_CAP1_DUAL_FUNCTION;
  ext->aulFindOptionsA[MP_OPT_TEST_ENV] = 1;
  MP_ADAPTER_INFO info;
  // Filling the record with 0xAB shows which fields the service writes. A field expected to be
  // zero or null must be stored explicitly, and the reserved one must keep the pattern.
  std::memset(&info, 0xAB, sizeof info);
  vMPGetAdapterInfo(handle, &info);
  EXPECT_EQ(info.ulChipFamily, 52u);
  EXPECT_EQ(info.ulDeviceId, 0x5A01u);
  EXPECT_EQ(info.pvRomData, rom.data() + 0x100);
  EXPECT_EQ(info.pvVgaScratch, nullptr);  // not the VGA owner
  EXPECT_EQ(info.ulFlags, MP_ADAPTER_INFO_DUAL_FUNCTION | MP_ADAPTER_INFO_MEMORY_256MB);
  EXPECT_EQ(info.ulFlags2, MP_ADAPTER_INFO_TEST_ENV);
  EXPECT_EQ(info.ulReserved28, 0xABABABABu);  // not ours to write
  // The ROM data pointer is the image address plus this offset and is given only while the offset
  // lies inside the image. 0x100 is within the 1024 bytes, 2048 is not, and then the pointer
  // becomes null.
  ext->ulRomDataOffset = 2048;  // past the image
  vMPGetAdapterInfo(handle, &info);
  EXPECT_EQ(info.pvRomData, nullptr);
}

// The VGA sequencer and graphics controller ports, recording what is written.
struct VgaPorts : sim::nt::PortHandler {
  // The order is kept because VGA registers are written in pairs, first the index port and then
  // the data port. The same writes in another order would program other registers.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> writes;
  std::uint32_t port_read(std::uint16_t, unsigned) override { return 0; }
  void port_write(std::uint16_t port, unsigned, std::uint32_t value) override { writes.push_back({port, value}); }
};

TEST_F(Services, VgaScratchBlockOnlyOnAVgaOwnerWithRoomForIt) {
  VgaPorts ports;
  // The claim covers ports 0x3C0 to 0x3DF, which include the sequencer pair 0x3C4/0x3C5 and the
  // graphics controller pair 0x3CE/0x3CF.
  k.machine().claim_ports(0x3C0, 0x20, &ports);
  // A known non-zero fill lets the test see that the search puts back the bytes it writes while
  // probing the memory.
  std::vector<UCHAR> vga(0x20000, 0x11);
  ext->pvPorts3C0 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(0x3C0));
  ext->pvVgaMemory = vga.data();
  ext->aullPhysical[MP_RANGE_VGA_MEMORY] = MP_VGA_MEMORY_BASE;
  struct Case {
    ULONG owns, flags, window;
    LONG offset;  // -1: none
  } cases[] = {
      {1, 0, 0x20000, 0x1A000},
      {1, 0, 0x1A000 + 31, 0x18000},  // one byte short of the first place
      {1, 0, 0x18000 + 31, -1},
      {0, 0, 0x20000, -1},
      {1, MP_ARRAY_NOT_VGA_COMPATIBLE, 0x20000, -1},
  };
  // Two places are tried for the 32-byte block, 0x1A000 first and then 0x18000, and the whole
  // block has to fit in the window. A window of 0x1A000 + 31 misses the first place by one byte
  // and gets the second; 0x18000 + 31 is too short for both.
  for (const Case& c : cases) {
    ext->ulOwnsVga = c.owns;
    ext->ArrayConfig.ulFlags = c.flags;
    ext->aulLength[MP_LENGTH_VGA_MEMORY] = c.window;
    USHORT segment = 0;
    PVOID block = pMPFindVgaScratch(handle, 32, &segment);
    if (c.offset < 0) {
      EXPECT_EQ(block, nullptr) << c.window;
      continue;
    }
    EXPECT_EQ(block, vga.data() + c.offset);
    // The segment is the physical address divided by 16, as real-mode code needs it, so offset
    // 0x1A000 adds 0x1A00 to the segment of the window's base.
    EXPECT_EQ(segment, (MP_VGA_MEMORY_BASE + c.offset) / 16);
    EXPECT_EQ(vga[c.offset], 0x11);  // each byte restored after its test
  }
  // Sequencer: map mask 3, memory mode 2; graphics controller 0-4 zero, 5 = 0x10, 6 = 0x0E, 7 = 0, 8 = 0xFF.
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> program = {
      {0x3C4, 2}, {0x3C5, 3},    {0x3C4, 4}, {0x3C5, 2},    {0x3CE, 0}, {0x3CF, 0},    {0x3CE, 1},
      {0x3CF, 0}, {0x3CE, 2},    {0x3CF, 0}, {0x3CE, 3},    {0x3CF, 0}, {0x3CE, 4},    {0x3CF, 0},
      {0x3CE, 5}, {0x3CF, 0x10}, {0x3CE, 6}, {0x3CF, 0x0E}, {0x3CE, 7}, {0x3CF, 0},    {0x3CE, 8},
      {0x3CF, 0xFF}};
  ASSERT_GE(ports.writes.size(), program.size());
  // The recorder holds the writes of all cases together. Only the first 22 are compared, which are
  // those of the first case.
  EXPECT_EQ(std::vector(ports.writes.begin(), ports.writes.begin() + program.size()), program);
  // The handler is a local object, so the machine has to let go of it before the test returns.
  k.machine().release_ports(&ports);
}

// Fixture for display events: an adapter with its shared record, a started display library, two
// controllers and an enabled view. The library's answers come from the doubles, so a test sets the
// displays and controllers there and then sends an event.
class DisplayEvents : public Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    shared = std::make_unique<MP_SHARED_ADAPTER>();
    ext->pShared = shared.get();
    // The instance only has to be a pointer that is not null, so the address of a plain integer
    // serves.
    ext->pDalInstance = &dal;
    ext->ulDalStarted = 1;
    ext->ulControllerCount = 2;
    ext->ulViewState = MP_VIEW_ENABLED;
  }
  // Sends one event through the same entry the display library uses. The record is zeroed and
  // carries its own size, and flags goes into the change flags, where 0 means that nothing is
  // reported as moved.
  void Event(ULONG code, ULONG flags = 0) {
    DAL_EVENT_RECORD r{};
    r.ulSize = sizeof r;
    r.ulEvent = code;
    r.ulChangeFlags = flags;
    vMPNotifyDisplayEvent(handle, &r);
  }
  std::unique_ptr<MP_SHARED_ADAPTER> shared;
  int dal = 0;
};

TEST_F(DisplayEvents, ChangedDisplaySetEnumeratesChildrenUnchangedDoesNot) {
  // The first number of each pair is the view and the second its controller mask. View 0 shows two
  // displays, 0x1 | 0x2 = 0x3, which differs from the set held in the extension, so the first
  // event has something to report.
  D().view_controllers = {{0, 0x1}, {1, 0x2}};
  D().view_displays[0] = 0x3;
  Event(DALEVENT_DISPLAY_CHANGE_DONE);
  EXPECT_EQ(ext->ulViewDisplays, 0x3u);
  EXPECT_EQ(AdapterOf(ext)->enumerations(), 1u);
  EXPECT_EQ(shared->aulViewControllers[0], 0x1u);
  EXPECT_EQ(shared->aulViewControllers[1], 0x2u);
  EXPECT_EQ(ext->ulSecondControllerWord, 1u);
  EXPECT_FALSE(shared->ulFlags & MP_SHARED_DISPLAY_SET_CHANGED);

  // The display driver waits on client event 16 for a display change that moves a view.
  KEVENT moved;
  // A notification event stays signalled until it is reset, so its state can be read after the
  // call returns without anyone waiting on it.
  KeInitializeEvent(&moved, NotificationEvent, FALSE);
  VIDEO_PORT_EVENT engine{};
  engine.pKEvent = &moved;
  const MP_CLIENT_EVENT_REQUEST registration{&engine, MP_CLIENT_DISPLAYS_CHANGED, 1};
  ASSERT_EQ(Request(ext, IOCTL_MP_REGISTER_EVENT, &registration, sizeof registration, nullptr, 0), MP_OK);
  Event(DALEVENT_DISPLAY_CHANGE_DONE);  // the same set
  EXPECT_EQ(AdapterOf(ext)->enumerations(), 1u);
  EXPECT_EQ(KeReadStateEvent(&moved), 0);
  // The display set is still 0x3, but change flag 0x2 alone is enough to signal the client. The
  // signal follows the change flags, whereas the enumeration follows the set of displays.
  Event(DALEVENT_DISPLAY_CHANGE_DONE, 0x2);
  EXPECT_NE(KeReadStateEvent(&moved), 0);
}

TEST_F(DisplayEvents, ViewsAssignedHoldsBackASingleDisplayChange) {
  shared->ulFlags = MP_SHARED_VIEWS_ASSIGNED;
  D().view_displays[0] = 0x1;  // one display: no enumeration while the views are being assigned
  Event(DALEVENT_DISPLAY_CHANGE_DONE);
  EXPECT_EQ(AdapterOf(ext)->enumerations(), 0u);
  // The flag has to survive a single-display event, because the assignment of the views is still
  // under way.
  EXPECT_TRUE(shared->ulFlags & MP_SHARED_VIEWS_ASSIGNED);
}

ULONG g_notices[4];
ULONG g_notice_count = 0;
// Stores the first four codes but counts every call. Surplus notices therefore show up as a wrong
// count instead of running past the array.
ULONG Notify(PVOID, ULONG code) {
  if (g_notice_count < 4) g_notices[g_notice_count] = code;
  return ++g_notice_count;
}

TEST_F(DisplayEvents, EventsMapToMultimediaNoticesAndReArmTheTimer) {
  g_notice_count = 0;
  ext->apfnMmEntries[MM_ENTRY_NOTIFY] = reinterpret_cast<PVOID>(Notify);
  // With the library's notify entry every event re-arms the chip's timer (register 123) with the adapter's period.
  std::vector<ULONG> regs(128, 0);
  ext->pvRegisters = regs.data();
  ext->aulLength[MP_LENGTH_REGISTERS] = 128 * 4;
  ext->ulTimerPeriod = 0x1234567;
  ext->FeatureFlags.ulDisable1 &= ~MPF1_DISABLE_TIMER_INTERRUPT;
  // Event 9 has no multimedia notice, so four events give three notices, yet it must arm the timer
  // like the others.
  for (ULONG e : {DALEVENT_VIEW_ENABLE, DALEVENT_MODE_SET_DONE, DALEVENT_DISPLAY_CHANGE_BEGIN, 9u}) {
    // Clearing the register before each event proves that this event wrote it and not an earlier
    // one.
    regs[123] = 0;
    Event(e);
    // The period is not stored as it is: 0x01234567 loses bit 24 and gains bit 30, which gives
    // 0x40234567.
    EXPECT_EQ(regs[123], 0x40234567u) << e;
  }
  ASSERT_EQ(g_notice_count, 3u);
  EXPECT_EQ(g_notices[0], MMNOTIFY_BEFORE_MODE_SET);
  EXPECT_EQ(g_notices[1], MMNOTIFY_AFTER_MODE_SET);
  EXPECT_EQ(g_notices[2], MMNOTIFY_BEFORE_DISPLAY_CHANGE);
  // Without the library's notify entry the timer is not armed again.
  ext->apfnMmEntries[MM_ENTRY_NOTIFY] = nullptr;
  regs[123] = 0;
  Event(DALEVENT_MODE_SET_DONE);
  EXPECT_EQ(regs[123], 0u);
  ext->apfnMmEntries[MM_ENTRY_NOTIFY] = reinterpret_cast<PVOID>(Notify);
  // With the timer disabled nothing is armed.
  ext->FeatureFlags.ulDisable1 |= MPF1_DISABLE_TIMER_INTERRUPT;
  regs[123] = 0;
  Event(DALEVENT_VIEW_ENABLE);
  EXPECT_EQ(regs[123], 0u);
  ext->pvRegisters = nullptr;
}

TEST_F(Services, CailCallbacksRecord) {
  MP_CAIL_CALLBACKS cb;
  // With the record filled with 0xCC, the reserved words can only be zero if the routine clears
  // them.
  std::memset(&cb, 0xCC, sizeof cb);
  vMPFillCailCallbacks(ext, 0x5A01, &cb);
  EXPECT_EQ(cb.ulSize, MP_CAIL_CALLBACKS_SIZE);
  EXPECT_EQ(cb.pvExtension, ext);
  EXPECT_EQ(cb.ulDeviceId, 0x5A01u);
  EXPECT_EQ(cb.pfnReadBusConfig, ulMPCailReadBusConfig);
  EXPECT_EQ(cb.pfnReadPciConfig, ulMPCailReadPciConfig);
  EXPECT_EQ(cb.pfnReadPartnerConfig, ulMPCailReadPartnerConfig);
  EXPECT_EQ(cb.pfnReadRom, ulMPCailReadRom);
  EXPECT_EQ(cb.pfnStall, ulMPCailStall);
  EXPECT_EQ(cb.pfnSynchronize, ulMPCailSynchronize);
  EXPECT_EQ(cb.pfnAllocMemory, ulMPCailAllocMemory);
  EXPECT_EQ(cb.pfnUnmapIoSpace, ulMPCailUnmapIoSpace);
  // Every routine slot is filled and the reserved words are zero.
  const auto* slots = reinterpret_cast<const PVOID*>(&cb.pfnReadBusConfig);
  // The routines are read as one array of pointers that starts at pfnReadBusConfig. They must stay
  // next to each other in the record, and MP_CAIL_CALLBACK_ROUTINES must match their number.
  for (unsigned i = 0; i < MP_CAIL_CALLBACK_ROUTINES; ++i) EXPECT_NE(slots[i], nullptr) << i;
  for (ULONG w : cb.aulReserved) EXPECT_EQ(w, 0u);
}

TEST_F(Services, CailConfigurationCallbacks) {
  UCHAR buffer[300];
  ULONG moved = 0xDEAD;
  // These callbacks return 0 for success and 1 for failure. PCI configuration space has 256 bytes,
  // so a request for 257 is refused before the count is written.
  EXPECT_EQ(ulMPCailReadBusConfig(1, PciSlot(0, 0), 0, buffer, 257, &moved), 1u);
  EXPECT_EQ(moved, 0xDEADu);  // nothing touched
  EXPECT_EQ(ulMPCailReadPciConfig(ext, buffer, 0, 64, &moved), 0u);
  EXPECT_EQ(moved, 64u);
  USHORT vendor;
  std::memcpy(&vendor, buffer, 2);
  EXPECT_EQ(vendor, mp_test::kVendor);
  // The length alone would be fine, but 250 + 8 = 258 runs past the 256 bytes.
  EXPECT_EQ(ulMPCailReadPciConfig(ext, buffer, 250, 8, &moved), 1u);  // leaves the configuration space
  EXPECT_EQ(ulMPCailReadPartnerConfig(ext, buffer, 0, 4, &moved), 1u);  // no partner
  ULONG v = 0;
  // The value is not in the registry yet, so the read succeeds with the default of 4 passed in.
  // After the write below, the same call returns the stored 2 and the default no longer counts.
  EXPECT_EQ(ulMPCailReadRegistryDword(ext, u"AgpLevel", 4, &v), 0u);
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(ulMPCailWriteRegistryDword(ext, u"AgpLevel", 2), 0u);
  EXPECT_EQ(ulMPCailReadRegistryDword(ext, u"AgpLevel", 4, &v), 0u);
  EXPECT_EQ(v, 2u);
  // Mapping and unmapping report bad arguments as 2, not as the 1 used by the configuration
  // callbacks.
  EXPECT_EQ(ulMPCailMapIoSpace(0, 0, 0, nullptr), 2u);
  EXPECT_EQ(ulMPCailUnmapIoSpace(nullptr, 4), 2u);
}

TEST_F(Services, PartnerConfigurationAfterTheCopy) {
  PHW_DEVICE_EXTENSION second = Find(1);
  auto shared = std::make_unique<MP_SHARED_ADAPTER>();
  ext->pShared = shared.get();
  ext->pPartner = second;
  ext->ulPartnerSlot = PciSlot(0, 1);
  UCHAR header[16];
  ULONG moved = 0;
  // Having a partner and its slot is not enough. Until the shared flag says that the copy is done,
  // the read fails just as it does with no partner.
  EXPECT_EQ(ulMPCailReadPartnerConfig(ext, header, 0, 16, &moved), 1u);  // not copied yet
  shared->ulFlags |= MP_SHARED_COPY_DONE;
  EXPECT_EQ(ulMPCailReadPartnerConfig(ext, header, 0, 16, &moved), 0u);
  // Offset 0x0A of a PCI header is the subclass. 0x80 stands for "other" there, which shows that
  // the bytes came from the second function's header.
  EXPECT_EQ(header[0x0A], 0x80);
}

TEST_F(Services, RomCopiesStayInsideTheImage) {
  std::vector<UCHAR> rom(512);
  rom[510] = 0x42;
  ext->pvRomImage = rom.data();
  ext->aulLength[MP_LENGTH_ROM] = 512;
  UCHAR out[4] = {};
  // Offset 509 plus 2 bytes ends at 511, inside the 512-byte image, and the second byte comes from
  // rom[510]. Starting at 511 would need byte 512, which does not exist.
  EXPECT_EQ(ulMPCopyRom(ext, out, 509, 2), MP_OK);
  EXPECT_EQ(out[1], 0x42);
  EXPECT_EQ(ulMPCopyRom(ext, out, 511, 2), MP_BAD_PARAMETER);
  // Offset and length add up to 1 in 32 bits, so a check on the plain sum would accept this
  // request. The limit has to hold even when the addition wraps.
  EXPECT_EQ(ulMPCailReadRom(ext, out, 0xFFFFFFFF, 2), 1u);
  ext->pvRomImage = nullptr;
  EXPECT_EQ(ulMPCopyRom(ext, out, 0, 1), MP_BAD_PARAMETER);
}

// "RequestedBusCaps" keeps a bit only while the adapter can serve it: each status flag, the options that
// switch a bit's use off, and the AGP 8x rules of bits 0x20 and 0x40. The result is written back.
TEST_F(Services, RequestedBusCapsAreLimitedToWhatTheAdapterCanServe) {
  // These five status flags stand behind the five low bits of the request: with all of them set
  // 0x1F survives, and with none of them nothing does.
  constexpr ULONG kAllFive = MP_STATUS_AGP_IN_USE | MP_STATUS_AGP_WRITE | MP_STATUS_FAST_WRITE | MP_STATUS_BUS_CAPS_1 |
                             MP_STATUS_BUS_CAPS_4;
  const char16_t* writeBacks[] = {u"DisableRptrWriteBack", u"DisableTimeStampWriteBack",
                                  u"DisableBitBltThrottleWriteBack", u"DisablePixelCachePurgeWriteBack",
                                  u"Disable3DScratch0WriteBack", u"Disable3DScratch1WriteBack"};
  // Bit 0x02 is lost only when a whole group is off: AGP frame buffer, DMA copy and PM4 together,
  // or the engine, DirectDraw, Direct3D and OpenGL together. Bit 0x04 is lost when DMA copy and
  // all six write-backs are off. Bits 0x20 and 0x40 need AGP 8x in use, and the bridge can still
  // remove 0x20: 0x7F becomes 0x5F.
  struct Case {
    const char* what;
    ULONG status, caps4;
    UCHAR rate;
    USHORT bridgeVendor, bridgeDevice;
    ULONG disable0, disable3;
    bool pm4Off, writeBacksOff;
    ULONG result;
  } cases[] = {
      {"all five possible", kAllFive, 0, 4, 0x8086, 0x2570, 0, 0, false, false, 0x1F},
      {"none possible", 0, 0, 4, 0x8086, 0x2570, 0, 0, false, false, 0},
      {"AGP 8x on a listed bridge", kAllFive, 0x8000000, 8, 0x1106, 0, 0, 0, false, false, 0x7F},
      {"AGP 8x, the other bridge id", kAllFive, 0x8000000, 8, 0x8086, 0x2571, 0, 0, false, false, 0x5F},
      {"AGP 8x by the bridge, 4x in use", kAllFive, 0x8000000, 4, 0x1039, 0, 0, 0, false, false, 0x1F},
      {"AGP frame buffer, DMA copy and PM4 off", kAllFive, 0, 4, 0, 0, MPF0_DISABLE_AGPDFB | MPF0_DISABLE_DMACOPY, 0,
       true, false, 0x1D},
      {"PM4 still on", kAllFive, 0, 4, 0, 0, MPF0_DISABLE_AGPDFB | MPF0_DISABLE_DMACOPY, 0, false, false, 0x1F},
      {"every engine off", kAllFive, 0, 4, 0, 0, MPF0_DISABLE_ENGINE | MPF0_DISABLE_DIRECTDRAW | MPF0_DISABLE_D3D,
       MPF3_DISABLE_OPENGL, false, false, 0x1D},
      {"OpenGL still on", kAllFive, 0, 4, 0, 0, MPF0_DISABLE_ENGINE | MPF0_DISABLE_DIRECTDRAW | MPF0_DISABLE_D3D, 0,
       false, false, 0x1F},
      {"DMA copy and every write-back off", kAllFive, 0, 4, 0, 0, MPF0_DISABLE_DMACOPY, 0, false, true, 0x1B},
      {"write-backs off, DMA copy on", kAllFive, 0, 4, 0, 0, 0, 0, false, true, 0x1F},
  };
  sim::nt::vp::Adapter* a = AdapterOf(ext);
  for (const Case& c : cases) {
    ext->ulStatusFlags = c.status;
    ext->aulCaps[4] = c.caps4;
    ext->ucAgpRate = c.rate;
    ext->usHostBridgeVendorId = c.bridgeVendor;
    ext->usHostBridgeDeviceId = c.bridgeDevice;
    ext->FeatureFlags.ulDisable0 = c.disable0;
    ext->FeatureFlags.ulDisable3 = c.disable3;
    ASSERT_TRUE(port.registry_set_dword(a, u"DisableAGPPM4", c.pm4Off ? 1 : 0));
    // All six options are written for each case, also when they are 0, because the registry keeps
    // its values between cases and the limit reads them again at each call.
    for (const char16_t* name : writeBacks) ASSERT_TRUE(port.registry_set_dword(a, name, c.writeBacksOff ? 1 : 0));
    // Each case starts from a full request. The limit only takes bits away, so a bit missing from
    // the result was removed in this case.
    ext->ulRequestedBusCaps = 0x7F;
    vMPLimitBusCaps(ext);
    EXPECT_EQ(ext->ulRequestedBusCaps, c.result) << c.what;
    std::vector<UCHAR> stored;
    ASSERT_TRUE(port.registry_get(a, u"RequestedBusCaps", &stored)) << c.what;
    ASSERT_EQ(stored.size(), 4u);
    ULONG v = 0;
    std::memcpy(&v, stored.data(), 4);
    EXPECT_EQ(v, c.result) << c.what << ": written back";
  }
}

// Fixture for the multimedia buffers: the library counts as present and its context is not null.
// The entries to be summed or placed are put in the doubles, and the bus flags in the shared
// record decide which kinds of memory may be used.
class MultimediaMemory : public Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    shared = std::make_unique<MP_SHARED_ADAPTER>();
    ext->pShared = shared.get();
    ext->ulStatusFlags |= MP_STATUS_MM_PRESENT;
    ext->pMmContext = &context;
  }
  // Builds one buffer request. A kind other than 0 fixes the memory to use; kind 0 leaves the
  // choice to the preference bytes, which are looked at in order and may each name several kinds.
  static MM_MEMORY_ENTRY Entry(ULONG length, ULONG kind, std::vector<UCHAR> preferences = {}) {
    MM_MEMORY_ENTRY e{};
    e.ulSize = MM_MEMORY_ENTRY_SIZE;
    e.ulLength = length;
    e.ulKind = kind;
    std::copy(preferences.begin(), preferences.end(), e.aucPreferences);
    return e;
  }
  std::unique_ptr<MP_SHARED_ADAPTER> shared;
  int context = 0;
};

TEST_F(MultimediaMemory, TotalsPerKindRoundedToPages) {
  shared->ulBusFlags = 0x200;  // PCI-GART allowed, AGP not
  // A preference byte of 0 names no kind: the bytes after it are candidates still.
  D().mm_entries = {Entry(100, 0, {MM_KIND_AGP | MM_KIND_PCIGART}), Entry(5000, MM_KIND_FRAME_BUFFER),
                    Entry(10, MM_KIND_AGP), Entry(200, 0, {0, MM_KIND_AGP, 0, MM_KIND_PCIGART})};
  MP_MM_MEMORY m;
  vMPSumMmMemory(ext, &m);
  EXPECT_EQ(m.aRegions[MP_MM_AGP].ulTotal, 0u);  // the AGP-only entry is not counted
  // The first and the last entry both end up here, since AGP is not allowed. Each is rounded up by
  // itself, so 100 and 200 bytes take two pages although together they would fit in one.
  EXPECT_EQ(m.aRegions[MP_MM_PCIGART].ulTotal, 2u * 4096);
  EXPECT_EQ(m.aRegions[MP_MM_FRAME_BUFFER].ulTotal, 8192u);
  EXPECT_EQ(m.aRegions[MP_MM_FRAME_BUFFER].ulSize, 8192u);
  // Summing only works out sizes. The addresses stay null until someone supplies memory and the
  // entries are placed.
  EXPECT_EQ(m.apvFirst[MP_MM_FRAME_BUFFER], nullptr);
}

TEST_F(MultimediaMemory, InformationRequestReportsTheTotalsInItsRecord) {
  shared->ulBusFlags = 0x200;
  D().mm_entries = {Entry(100, MM_KIND_PCIGART), Entry(5000, MM_KIND_FRAME_BUFFER)};
  std::vector<UCHAR> out(MP_MM_MEMORY_BYTES + 4, 0xEE);
  STATUS_BLOCK status{};
  VIDEO_REQUEST_PACKET vrp{};
  vrp.IoControlCode = IOCTL_MP_QUERY_MM_INFO;
  vrp.StatusBlock = &status;
  vrp.OutputBuffer = out.data();
  // The length must match the record exactly. A longer buffer is refused as well as a short one,
  // and neither reports any bytes.
  for (ULONG length : {0u, MP_MM_MEMORY_BYTES - 4, MP_MM_MEMORY_BYTES + 4}) {
    vrp.OutputBufferLength = length;
    EXPECT_EQ(ulMPIoctlQueryMmInfo(ext, &vrp), MP_BAD_PARAMETER) << length;
    EXPECT_EQ(status.Information, 0u);
  }
  vrp.OutputBufferLength = MP_MM_MEMORY_BYTES;
  ASSERT_EQ(ulMPIoctlQueryMmInfo(ext, &vrp), MP_OK);
  EXPECT_EQ(status.Information, MP_MM_MEMORY_BYTES);
  MP_MM_MEMORY m;
  std::memcpy(&m, out.data(), sizeof m);
  for (PVOID first : m.apvFirst) EXPECT_EQ(first, nullptr);
  EXPECT_EQ(m.aRegions[MP_MM_AGP].ulTotal, 0u);
  EXPECT_EQ(m.aRegions[MP_MM_PCIGART].ulTotal, 4096u);
  EXPECT_EQ(m.aRegions[MP_MM_PCIGART].ulSize, 4096u);
  EXPECT_EQ(m.aRegions[MP_MM_FRAME_BUFFER].ulTotal, 8192u);
  EXPECT_EQ(m.aRegions[MP_MM_FRAME_BUFFER].ulSecond, 0u);
  EXPECT_EQ(out[MP_MM_MEMORY_BYTES], 0xEE);  // nothing past the record
  // Without the library: 87 and no bytes.
  ext->ulStatusFlags &= ~MP_STATUS_MM_PRESENT;
  // The successful query left the record size here, so it is cleared to show that the refused
  // query does not report any bytes.
  status.Information = 0;
  EXPECT_EQ(ulMPIoctlQueryMmInfo(ext, &vrp), MP_BAD_PARAMETER);
  EXPECT_EQ(status.Information, 0u);
}

TEST_F(MultimediaMemory, PlacementFillsRegionsInOrderAndMarksPlaced) {
  // This flag allows AGP memory, which the placement below uses.
  shared->ulBusFlags = 0x80;
  std::vector<UCHAR> agp(3 * 4096), fb(4096);
  MP_MM_MEMORY regions{};
  regions.apvFirst[MP_MM_AGP] = agp.data();
  // The region's size, 8192, sets the limit and not the three pages behind it. The third value is
  // the bus address that belongs to the first byte of the region.
  regions.aRegions[MP_MM_AGP] = {0, 8192, 0x40000000};
  regions.apvFirst[MP_MM_FRAME_BUFFER] = fb.data();
  regions.aRegions[MP_MM_FRAME_BUFFER] = {0, 4096, 0x08000000};
  D().mm_entries = {Entry(4096, MM_KIND_AGP), Entry(4097, 0, {MM_KIND_AGP, MM_KIND_FRAME_BUFFER}),
                    Entry(100, 0, {MM_KIND_AGP | MM_KIND_FRAME_BUFFER}), Entry(1, MM_KIND_PCIGART)};
  // Entry 0 takes the first AGP page. Entry 1 needs two pages for its 4097 bytes, but one is left
  // in AGP and one in the frame buffer, and an entry is not split. Entry 2 then still gets the
  // second AGP page, so one that does not fit does not stop those after it.
  vMPAssignMmMemory(ext, &regions);
  auto& e = D().mm_entries;
  EXPECT_EQ(e[0].pvLinear, agp.data());
  EXPECT_EQ(e[0].ulBusAddress, 0x40000000u);
  EXPECT_EQ(e[1].pvLinear, nullptr);  // two pages fit neither region
  EXPECT_EQ(e[2].pvLinear, agp.data() + 4096);
  // The entry came in with kind 0. Placement writes back the kind it chose, with AGP taken before
  // the frame buffer when one preference byte names both.
  EXPECT_EQ(e[2].ulKind, MM_KIND_AGP);
  EXPECT_EQ(e[3].pvLinear, nullptr);  // no PCI-GART region
  EXPECT_EQ(e[3].ulKind, MM_KIND_PCIGART);
  EXPECT_EQ(D().mm_accepts, 1u);
  EXPECT_EQ(D().mm_setups, 1u);
  EXPECT_EQ(ext->ulMmWord, 1u);
  vMPAssignMmMemory(ext, &regions);  // placed once
  // Once ulMmWord is set, another call must not hand the memory to the library again, so the
  // number of accepts stays at 1.
  EXPECT_EQ(D().mm_accepts, 1u);
}

// The two requests: the record is exactly one MP_MM_MEMORY; the query needs the library.
TEST_F(MultimediaMemory, RequestsTakeExactlyOneRecord) {
  shared->ulBusFlags = 0x80;
  D().mm_entries = {Entry(4096, MM_KIND_AGP)};
  std::vector<UCHAR> agp(4096);
  MP_MM_MEMORY regions{};
  regions.apvFirst[MP_MM_AGP] = agp.data();
  regions.aRegions[MP_MM_AGP] = {0, 4096, 0x40000000};
  struct Case {
    ULONG code;
    ULONG length;  // of the record buffer
    bool library;
    ULONG status;
    ULONG information;
  };
  const Case cases[] = {
      {IOCTL_MP_QUERY_MM_INFO, MP_MM_MEMORY_BYTES, true, MP_OK, MP_MM_MEMORY_BYTES},
      {IOCTL_MP_QUERY_MM_INFO, MP_MM_MEMORY_BYTES - 1, true, MP_BAD_PARAMETER, 0},
      {IOCTL_MP_QUERY_MM_INFO, MP_MM_MEMORY_BYTES + 1, true, MP_BAD_PARAMETER, 0},
      {IOCTL_MP_QUERY_MM_INFO, MP_MM_MEMORY_BYTES, false, MP_BAD_PARAMETER, 0},
      {IOCTL_MP_SET_MM_SETTINGS, MP_MM_MEMORY_BYTES - 1, true, MP_BAD_PARAMETER, 0},
      {IOCTL_MP_SET_MM_SETTINGS, MP_MM_MEMORY_BYTES, true, MP_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << std::dec << " length " << c.length);
    // The flag is set or cleared for each case because the extension carries it over from the case
    // before.
    if (c.library) ext->ulStatusFlags |= MP_STATUS_MM_PRESENT;
    else ext->ulStatusFlags &= ~MP_STATUS_MM_PRESENT;
    const bool query = c.code == IOCTL_MP_QUERY_MM_INFO;
    std::vector<UCHAR> buffer(c.length + 8, 0xEE);
    // For the short record only c.length bytes are copied. The handler has to refuse it by its
    // length, since what is there looks like the start of a valid record.
    if (!query) std::memcpy(buffer.data(), &regions, std::min<size_t>(sizeof regions, c.length));
    STATUS_BLOCK status{};
    VIDEO_REQUEST_PACKET vrp{};
    vrp.IoControlCode = c.code;
    vrp.StatusBlock = &status;
    (query ? vrp.OutputBuffer : vrp.InputBuffer) = buffer.data();
    (query ? vrp.OutputBufferLength : vrp.InputBufferLength) = c.length;
    EXPECT_EQ((query ? ulMPIoctlQueryMmInfo : ulMPIoctlSetMmSettings)(ext, &vrp), c.status);
    // Setting the regions returns no data, so its byte count is 0 even on success.
    EXPECT_EQ(status.Information, c.information);
    if (query && c.status == MP_OK) {
      MP_MM_MEMORY out;
      std::memcpy(&out, buffer.data(), sizeof out);
      EXPECT_EQ(out.aRegions[MP_MM_AGP].ulTotal, 4096u);
      EXPECT_EQ(buffer[c.length], 0xEE);  // nothing past the record
    } else if (query) {
      EXPECT_EQ(buffer[0], 0xEE);  // a refused query writes nothing
    }
  }
  EXPECT_EQ(D().mm_entries[0].pvLinear, agp.data());  // the exact record was placed
  EXPECT_EQ(ext->ulMmWord, 1u);
}

TEST_F(MultimediaMemory, PendingBusCapabilitiesLeaveTheMemoryUnplaced) {
  ext->ulPendingBusCaps = 0x3;
  MP_MM_MEMORY regions{};
  vMPAssignMmMemory(ext, &regions);
  // While bus capabilities are pending, the placement is put off and not marked as done, so a
  // later call can still carry it out.
  EXPECT_EQ(ext->ulMmWord, 0u);
  ext->ulStatusFlags &= ~MP_STATUS_MM_PRESENT;
  ext->ulPendingBusCaps = 0;
  vMPAssignMmMemory(ext, &regions);
  EXPECT_EQ(ext->ulMmWord, 0u);  // no library: nothing to place
}

}  // namespace

namespace {

// The context is a pointer to the caller's counter, so each test can count its own calls without a
// global.
BOOLEAN CountCall(PVOID context) {
  ++*static_cast<int*>(context);
  return TRUE;
}

TEST_F(Services, SynchronizeExecutionTakesPrioritiesOneToThree) {
  for (ULONG priority : {1u, 2u, 3u}) {
    int calls = 0;
    EXPECT_TRUE(bMPSynchronizeExecution(handle, CountCall, &calls, priority)) << priority;
    EXPECT_EQ(calls, 1) << priority;
  }
  for (ULONG priority : {0u, 4u, 0xFFFFFFFFu}) {
    int calls = 0;
    EXPECT_FALSE(bMPSynchronizeExecution(handle, CountCall, &calls, priority)) << priority;
    // A refused priority must not run the routine at all, so the count is checked as well as the
    // result.
    EXPECT_EQ(calls, 0) << priority;
  }
  int calls = 0;
  EXPECT_FALSE(bMPSynchronizeExecution(nullptr, CountCall, &calls, 1));
  EXPECT_FALSE(bMPSynchronizeExecution(handle, nullptr, &calls, 1));
  EXPECT_EQ(calls, 0);
}

TEST_F(Services, RomTableServicesWithoutTheLibraryFail) {
  USHORT revision = 0x1234;
  EXPECT_FALSE(bMPGetRomTableRevision(handle, 2, &revision));
  // A failed call leaves the caller's variable as it was, here the 0x1234 set beforehand.
  EXPECT_EQ(revision, 0x1234);
  EXPECT_EQ(ulMPExecuteRomTable(handle, nullptr, 2), 1u);
  EXPECT_EQ(ulMPExecuteRomTable(nullptr, nullptr, 2), 1u);
  ULONG value = 0;
  // The second argument says whether to flip the value, and the result is TRUE either way.
  // Starting at 0, the calls with 1, 0 and 1 give 1, then 1 again, then 0.
  EXPECT_TRUE(bMPToggleValue(ext, 1, &value));
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(bMPToggleValue(ext, 0, &value));
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(bMPToggleValue(ext, 1, &value));
  EXPECT_EQ(value, 0u);
}

}  // namespace

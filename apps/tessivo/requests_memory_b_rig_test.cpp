// Requests the memory manager hands the miniport (GART locks and maps, reserved regions, recovery log, memory moves, probes, objects, waits): sent by the real sender on a booted machine, checked by what the receiver did.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "cmm_escape_records.h"
#include "cmmqs_services.h"
#include "display_load.h"
#include "driver_boot.h"
#include "drv_escapes.h"
#include "gdi/host.h"
#include "hw/chip.h"
#include "hw/rom.h"
#include "hw/engine/card_space.h"
#include "hw/engine/cp.h"
#include "hw/pc.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "mp_extension.h"
#include "mp_ioctl.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/user_space.h"

namespace requests_memory_b {

// A program's request of the memory manager's family, through the display driver's private escape: the
// header, then the request's record. The driver's answer (the memory manager's, encoded).
template <class IN>
ULONG AskMemoryManager(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG code, const IN& in,
                       std::span<BYTE> out = {}) {
  PRIVATE_ESCAPE<IN> e{{PRIVATE_ESCAPE_HEADER_SIZE, code, 0, 0}, in};
  sim::nt::ProcessScope scope(pid);
  return display.escape(ESC_PRIVATE_REQUEST, std::span<const BYTE>(reinterpret_cast<const BYTE*>(&e), sizeof e), out);
}
template <class OUT>
std::span<BYTE> Bytes(OUT& o) {
  return std::span<BYTE>(reinterpret_cast<BYTE*>(&o), sizeof o);
}

// A board in a PCI slot whose chip carries the pooled GART with the extended entry format (the miniport
// makes the table itself), and a legacy ROM that keeps two regions of the frame buffer for the firmware.
sim::hw::RigDesc PooledGartRig() {
  sim::hw::RigDesc rig = sim::machine::ResolveRig("single");
  rig.boards[0].set_caps[2] = 0x4;     // pooled GART
  rig.boards[0].set_caps[5] = 0x8000;  // extended entries
  auto recipe = std::make_shared<sim::hw::RomRecipe>();
  recipe->reserved_regions = {{64, 16}, {256, 8}};  // KB from the top of visible memory, KB
  rig.boards[0].rom_recipe = recipe;
  return rig;
}

bool Decodes(sim::hw::Chip& chip, ULONG card) {
  return chip.card_space().translate(card).window == sim::hw::CardSpace::Window::PooledGart;
}

// The memory manager's bring-up hands the miniport its pooled-GART description, and the miniport turns the
// aperture on for the engine. A program then locks three pages of its own memory through the memory
// manager's escape: the miniport enters them into the aperture where the memory manager's range cache put
// them, and the chip reads the program's bytes there; unlocked, the chip reaches nothing there.
TEST(RequestsMemoryB, AProgramsLockedPagesAreWhatTheChipReadsThroughThePooledGart) {
  sim::machine::Machine m(PooledGartRig());
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 1u);
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(port.adapters().front()->extension());
    ASSERT_TRUE(ext->ulStatusFlags & MP_STATUS_POOLED_GART) << "the rig's chip has no pooled GART";
    sim::hw::Chip& chip = m.pc().chip(0);
    const ULONG transfer = ext->pShared->Pools[2].ulChipAddress;
    ASSERT_NE(transfer, 0u);
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      sim::gdi::DisplayDevice& display = *displays[0].device;

      const std::uint32_t app = m.kernel().processes().create("LOCK.EXE", 0);
      CMM_MEMORY_REQUEST make{CMM_MEMORY_REQUEST_SIZE, 0x210, 0, 6, nullptr, {}};  // a per-process object
      CMM_MEMORY_ANSWER made{};
      ASSERT_EQ(AskMemoryManager(display, app, CMMESC_ALLOC_MEMORY, make, Bytes(made)), CMMQS_ESCAPE_ENCODING);
      constexpr ULONG kBytes = 3 * 4096;
      auto* user = static_cast<UCHAR*>(m.kernel().phys().user().allocate(app, kBytes));
      ASSERT_NE(user, nullptr);
      for (ULONG i = 0; i < kBytes; ++i) user[i] = static_cast<UCHAR>(i * 7 + i / 4096 + 1);

      CMM_MAP_REQUEST lock{CMM_MAP_REQUEST_SIZE, 0x2, made.ulHandle, reinterpret_cast<ULONG_PTR>(user), 0, kBytes};
      CMM_MAP_ANSWER locked{};
      ASSERT_EQ(AskMemoryManager(display, app, CMMESC_MAP_MEMORY, lock, Bytes(locked)), CMMQS_ESCAPE_ENCODING);
      EXPECT_EQ(locked.ulForm, 2u) << "entered into the GART table";
      EXPECT_EQ(locked.ulMapped, kBytes);
      EXPECT_NE(locked.ulId, 0u);
      EXPECT_EQ(locked.ulAddress, transfer) << "the first range of the user-buffer aperture";
      std::vector<UCHAR> seen(kBytes);
      ASSERT_TRUE(chip.card_space().read(locked.ulAddress, seen.data(), kBytes));
      EXPECT_EQ(std::memcmp(seen.data(), user, kBytes), 0) << "the chip reads other bytes than the program's";

      CMM_MAP_REQUEST unlock{CMM_MAP_REQUEST_SIZE, 0x4, made.ulHandle, locked.ulId, 0, 0};
      ASSERT_EQ(AskMemoryManager(display, app, CMMESC_UNMAP_MEMORY, unlock), CMMQS_ESCAPE_ENCODING);
      for (ULONG page = 0; page < 3; ++page)
        EXPECT_FALSE(Decodes(chip, locked.ulAddress + page * 4096)) << "page " << page << " still entered";
      EXPECT_EQ(AskMemoryManager(display, app, CMMESC_UNMAP_MEMORY, unlock), CMMQS_ESCAPE_ENCODING ^ 112u)
          << "the mapping is gone";
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

// A board whose chip carries the pooled GART with the standard entry format: the miniport makes no table;
// the memory manager's first mode set places one in the frame buffer and hands it over.
sim::hw::RigDesc StandardPooledGartRig() {
  sim::hw::RigDesc rig = sim::machine::ResolveRig("single");
  rig.boards[0].set_caps[2] = 0x4;  // pooled GART, standard entries
  return rig;
}

// The desktop comes up on it: the table the miniport was handed is the one the chip walks, and the
// engine fetches its ring through it (the ring's card address lies in the pooled aperture, its entry in
// the handed table names the page the chip reads, and the engine ran the ring's packets).
TEST(RequestsMemoryB, TheMemoryManagersTableCarriesTheRingOfAStandardFormatPooledGart) {
  sim::machine::Machine m(StandardPooledGartRig());
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_FALSE(views.empty());
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(port.adapters().front()->extension());
    ASSERT_TRUE(ext->ulStatusFlags & MP_STATUS_POOLED_GART) << "the rig's chip has no pooled GART";
    const MP_POOLED_GART_TABLE& t = ext->pShared->PooledGart;
    ASSERT_EQ(t.pvTable, nullptr) << "the miniport made a table of its own";
    sim::hw::Chip& chip = m.pc().chip(0);
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_FALSE(displays.empty());
      ASSERT_NE(t.pvTable, nullptr) << "no table was handed over";
      const sim::hw::CpState cp = chip.cp().state();
      ASSERT_NE(cp.ring_dwords, 0u);
      const sim::hw::CardSpace::Target ring = chip.card_space().translate(cp.ring_base);
      ASSERT_EQ(ring.window, sim::hw::CardSpace::Window::PooledGart) << std::hex << cp.ring_base;
      const ULONG entry = static_cast<const ULONG*>(t.pvTable)[(cp.ring_base - t.ulApertureBase) / 4096];
      const ULONGLONG page = (ULONGLONG{entry >> 24} << 32) | (ULONGLONG{(entry >> 4) & 0xFFFFF} << 12);
      EXPECT_EQ(ring.address & ~0xFFFull, page) << "the chip walks another table";
      EXPECT_EQ(chip.cp().counters().fault(sim::hw::CpFault::RingAddress), 0u);
      EXPECT_GT(chip.cp().counters().packets, 0u);
      EXPECT_NE(cp.read, 0u) << "the engine read nothing of its ring";
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

// A program's buffer locked into the memory manager's table stays what the chip reads there after a hang
// recovery that another program's wait ran: setting the table up again enters the locked pages as the
// miniport holds them, not through the first program's address read in the second one.
TEST(RequestsMemoryB, ALockedBufferStaysEnteredThroughARecoveryAnotherProgramRan) {
  sim::machine::Machine m(StandardPooledGartRig());
  const std::string key = sim::machine::Machine::DeviceKey(0);
  const std::u16string k(key.begin(), key.end());
  m.kernel().registry().set_dword(k, u"DisableSmartSave", 0);
  m.kernel().registry().set_dword(k, u"SmartSaveTimeout", 1);
  m.kernel().registry().set_dword(k, u"AsicResponseTimeOutLimit", 1);
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    sim::hw::Chip& chip = m.pc().chip(0);
    tessivo::LoadDisplayDrivers(tessivo::PortViews(port), [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_FALSE(displays.empty());
      sim::gdi::DisplayDevice& display = *displays[0].device;
      const std::uint32_t locker = m.kernel().processes().create("LOCK.EXE", 0);
      const std::uint32_t other = m.kernel().processes().create("OTHER.EXE", 0);
      CMM_MEMORY_REQUEST make{CMM_MEMORY_REQUEST_SIZE, 0x210, 0, 6, nullptr, {}};
      CMM_MEMORY_ANSWER made{};
      ASSERT_EQ(AskMemoryManager(display, locker, CMMESC_ALLOC_MEMORY, make, Bytes(made)), CMMQS_ESCAPE_ENCODING);
      constexpr ULONG kBytes = 2 * 4096;
      auto* user = static_cast<UCHAR*>(m.kernel().phys().user().allocate(locker, kBytes));
      ASSERT_NE(user, nullptr);
      for (ULONG i = 0; i < kBytes; ++i) user[i] = static_cast<UCHAR>(i * 3 + i / 4096 + 9);
      // The other program has memory of its own at the same address.
      auto* theirs = static_cast<UCHAR*>(m.kernel().phys().user().allocate(other, kBytes));
      ASSERT_NE(theirs, nullptr);
      std::memset(theirs, 0xEE, kBytes);
      CMM_MAP_REQUEST lock{CMM_MAP_REQUEST_SIZE, 0x2, made.ulHandle, reinterpret_cast<ULONG_PTR>(user), 0, kBytes};
      CMM_MAP_ANSWER locked{};
      ASSERT_EQ(AskMemoryManager(display, locker, CMMESC_MAP_MEMORY, lock, Bytes(locked)), CMMQS_ESCAPE_ENCODING);
      auto reads_locker = [&] {
        std::vector<UCHAR> seen(kBytes);
        return chip.card_space().read(locked.ulAddress, seen.data(), kBytes) &&
               std::memcmp(seen.data(), user, kBytes) == 0;
      };
      ASSERT_TRUE(reads_locker());

      chip.cp().hang_now();
      ULONG context = 1;
      EXPECT_EQ(AskMemoryManager(display, other, QSESC_CREATE_CONTEXT, context, Bytes(context)), CMMQS_ESCAPE_ENCODING);
      AskMemoryManager(display, other, QSESC_FLUSH, ULONG{0});
      ASSERT_FALSE(chip.cp().state().hung) << "no recovery reset the engine";
      EXPECT_TRUE(reads_locker()) << "the recovery entered other pages for the locked buffer";
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

// Whether the chip reaches memory at a card address (through any window).
bool Reaches(sim::hw::Chip& chip, ULONG card) {
  return chip.card_space().translate(card).window != sim::hw::CardSpace::Window::None;
}

// A board whose PCI-GART table takes locked pages behind its allocatable range, and the pooled-GART board.
struct LockedListCase {
  const char* name;
  sim::hw::RigDesc (*rig)();
  sim::hw::CardSpace::Window window;
};
sim::hw::RigDesc SingleRig() { return sim::machine::ResolveRig("single"); }

class LockedLists : public ::testing::TestWithParam<LockedListCase> {};

// A program locks three pages through the memory manager's map escape, locks the same list again under
// its identifier (the range cache gives it a new place), then unlocks it: the chip reads the program's
// bytes only where the list is entered now; the place it left and, after the unlock, the place it had
// reach nothing.
TEST_P(LockedLists, TheEntriesOfALockedListGoWhenItMovesAndWhenItIsUnlocked) {
  const LockedListCase c = GetParam();
  sim::machine::Machine m(c.rig());
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 1u);
    sim::hw::Chip& chip = m.pc().chip(0);
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      sim::gdi::DisplayDevice& display = *displays[0].device;
      const std::uint32_t app = m.kernel().processes().create("RELOCK.EXE", 0);
      CMM_MEMORY_REQUEST make{CMM_MEMORY_REQUEST_SIZE, 0x210, 0, 6, nullptr, {}};
      CMM_MEMORY_ANSWER made{};
      ASSERT_EQ(AskMemoryManager(display, app, CMMESC_ALLOC_MEMORY, make, Bytes(made)), CMMQS_ESCAPE_ENCODING);
      constexpr ULONG kBytes = 3 * 4096;
      auto* user = static_cast<UCHAR*>(m.kernel().phys().user().allocate(app, kBytes));
      ASSERT_NE(user, nullptr);
      for (ULONG i = 0; i < kBytes; ++i) user[i] = static_cast<UCHAR>(i * 13 + i / 4096 + 5);
      auto reads_program = [&](ULONG card) {
        std::vector<UCHAR> seen(kBytes);
        return chip.card_space().read(card, seen.data(), kBytes) && std::memcmp(seen.data(), user, kBytes) == 0;
      };

      CMM_MAP_REQUEST lock{CMM_MAP_REQUEST_SIZE, 0x2, made.ulHandle, reinterpret_cast<ULONG_PTR>(user), 0, kBytes};
      CMM_MAP_ANSWER first{};
      ASSERT_EQ(AskMemoryManager(display, app, CMMESC_MAP_MEMORY, lock, Bytes(first)), CMMQS_ESCAPE_ENCODING);
      ASSERT_EQ(first.ulForm, 2u);
      ASSERT_EQ(chip.card_space().translate(first.ulAddress).window, c.window);
      EXPECT_TRUE(reads_program(first.ulAddress));

      lock.ulValue16 = first.ulId;
      CMM_MAP_ANSWER again{};
      ASSERT_EQ(AskMemoryManager(display, app, CMMESC_MAP_MEMORY, lock, Bytes(again)), CMMQS_ESCAPE_ENCODING);
      EXPECT_EQ(again.ulId, first.ulId);
      ASSERT_NE(again.ulAddress, first.ulAddress) << "the list was not entered elsewhere";
      EXPECT_TRUE(reads_program(again.ulAddress));
      for (ULONG page = 0; page < 3; ++page)
        EXPECT_FALSE(Reaches(chip, first.ulAddress + page * 4096)) << "page " << page << " left where it was";

      CMM_MAP_REQUEST unlock{CMM_MAP_REQUEST_SIZE, 0x4, made.ulHandle, again.ulId, 0, 0};
      ASSERT_EQ(AskMemoryManager(display, app, CMMESC_UNMAP_MEMORY, unlock), CMMQS_ESCAPE_ENCODING);
      for (ULONG page = 0; page < 3; ++page)
        EXPECT_FALSE(Reaches(chip, again.ulAddress + page * 4096)) << "page " << page << " still entered";
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

INSTANTIATE_TEST_SUITE_P(
    RequestsMemoryB, LockedLists,
    ::testing::Values(LockedListCase{"BehindThePciGartTable", &SingleRig, sim::hw::CardSpace::Window::PciGart},
                      LockedListCase{"InThePooledGart", &PooledGartRig, sim::hw::CardSpace::Window::PooledGart}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine-recovery log the miniport keeps in the registry ("RevivexLog"), as a program reaches it
// through the memory manager's queue control: the length is the miniport's (a log of three events left by
// an earlier session), turning the log mode on clears the value to its one zero byte, and the length then
// read is that byte's.
TEST(RequestsMemoryB, TheQueueControlsLogRequestsAreServedFromTheMiniportsRegistryValue) {
  sim::machine::Machine m(sim::machine::ResolveRig("single"));
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 1u);
    sim::nt::vp::Adapter* adapter = port.adapters().front();
    ASSERT_TRUE(port.registry_set(adapter, u"RevivexLog", {2, 3, 4}));
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      sim::gdi::DisplayDevice& display = *displays[0].device;
      const std::uint32_t app = m.kernel().processes().create("QUEUE.EXE", 0);
      ULONG context = 1;
      ASSERT_EQ(AskMemoryManager(display, app, QSESC_CREATE_CONTEXT, context, Bytes(context)), CMMQS_ESCAPE_ENCODING);
      ASSERT_NE(context, 0u);
      auto control = [&](ULONG flags) {
        QS_QUEUE_CONTROL_REQUEST r{QS_QUEUE_CONTROL_REQUEST_SIZE, flags, context, 0x55, nullptr, 0, 0};
        EXPECT_EQ(AskMemoryManager(display, app, QSESC_QUEUE_CONTROL, r, Bytes(r)), CMMQS_ESCAPE_ENCODING)
            << std::hex << flags;
        return r;
      };
      constexpr ULONG kLogOn = 0x2000000, kLogLength = 0x4000000;
      EXPECT_EQ(control(kLogLength).ulLogLength, 3u) << "the length the miniport read from the registry";
      control(kLogOn);
      std::vector<UCHAR> log;
      ASSERT_TRUE(port.registry_get(adapter, u"RevivexLog", &log));
      EXPECT_EQ(log, std::vector<UCHAR>{0}) << "cleared to one zero byte";
      EXPECT_EQ(control(kLogLength).ulLogLength, 1u);
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

// What the memory manager leaves free of the frame buffer, as a program's pool-usage escape reports it, on
// a board whose legacy ROM keeps the given regions for the firmware.
ULONG FrameBufferAvailable(std::vector<std::pair<std::uint16_t, std::uint16_t>> regions) {
  sim::hw::RigDesc rig = sim::machine::ResolveRig("single");
  auto recipe = std::make_shared<sim::hw::RomRecipe>();
  recipe->reserved_regions = std::move(regions);
  rig.boards[0].rom_recipe = recipe;
  sim::machine::Machine m(rig);
  ULONG available = 0;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    tessivo::LoadDisplayDrivers(tessivo::PortViews(port), [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      const std::uint32_t app = m.kernel().processes().create("POOLS.EXE", 0);
      struct {
        ULONG ulSize, flPools, aulUnread[2];
      } request{CMM_POOL_USAGE_REQUEST_SIZE, 0x1, {}};  // the frame buffer's pair
      static_assert(sizeof request == CMM_POOL_USAGE_REQUEST_SIZE);
      CMM_POOL_USAGE usage{};
      ASSERT_EQ(AskMemoryManager(*displays[0].device, app, CMMESC_QUERY_POOL_USAGE, request, Bytes(usage)),
                CMMQS_ESCAPE_ENCODING);
      ASSERT_NE(usage.FrameBuffer.ulSize, 0u);
      available = usage.FrameBuffer.ulAvailable;
    });
  });
  return available;
}

// The regions the firmware keeps, as the miniport reads them from the ROM and answers them to the memory
// manager's bring-up, are taken out of the frame buffer it hands out: two regions of 16 and 8 KB leave
// 24 KB less for surfaces.
TEST(RequestsMemoryB, TheFirmwaresRegionsTheMiniportAnswersAreKeptFromTheMemoryManagersFrameBuffer) {
  const ULONG without = FrameBufferAvailable({});
  const ULONG with = FrameBufferAvailable({{64, 16}, {256, 8}});
  ASSERT_NE(without, 0u);
  EXPECT_EQ(without - with, 24u * 1024);
}

// A program opens direct rendering with an event of its own and takes the engine (its owner id in the
// ownership word the open answered); the kernel side, flushing for the program, waits for the engine on the
// holder's event through the miniport: the miniport referenced the program's event at the open, so its
// signal is what the first wait takes, and the second wait runs out, after which the kernel takes the
// engine by force. The context's destruction lets the event go.
TEST(RequestsMemoryB, TheKernelWaitsForADirectRenderingHolderOnTheEventTheProgramGave) {
  sim::hw::RigDesc rig = sim::machine::ResolveRig("single");
  rig.boards[0].set_caps[1] = 0x4000;  // direct rendering
  sim::machine::Machine m(rig);
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    tessivo::LoadDisplayDrivers(tessivo::PortViews(port), [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      sim::gdi::DisplayDevice& display = *displays[0].device;
      const std::uint32_t app = m.kernel().processes().create("GAME.EXE", 0);
      ULONG context = 1;  // a direct context
      ASSERT_EQ(AskMemoryManager(display, app, QSESC_CREATE_CONTEXT, context, Bytes(context)), CMMQS_ESCAPE_ENCODING);
      HANDLE event = nullptr;
      ASSERT_EQ(m.kernel().processes().create_event(app, SynchronizationEvent, false, u"", &event), STATUS_SUCCESS);
      auto open = std::make_unique<QS_DRM_OPEN_REQUEST>();
      open->ulSize = QS_DRM_OPEN_SIZE;
      open->hContext = context;
      open->hEvent = event;
      ASSERT_EQ(AskMemoryManager(display, app, QSESC_DRM_OPEN, *open, Bytes(*open)), CMMQS_ESCAPE_ENCODING);
      ASSERT_NE(open->ulOwnerId, 0u);
      ASSERT_NE(open->pvControl, nullptr);

      PKEVENT kevent = m.kernel().processes().reference_event(app, event);
      ASSERT_NE(kevent, nullptr);
      KeSetEvent(kevent, 0, FALSE);
      auto* owner = static_cast<volatile ULONG*>(open->pvControl);
      *owner = 0x80000000u | open->ulOwnerId;  // the program holds the engine
      EXPECT_EQ(AskMemoryManager(display, app, QSESC_FLUSH, ULONG{0}), CMMQS_ESCAPE_ENCODING);
      EXPECT_NE(*owner & 0x3FFFFFFFu, open->ulOwnerId) << "the kernel did not take the engine";
      EXPECT_EQ(KeReadStateEvent(kevent), 0) << "the wait was not on the program's event";

      ULONG destroy = context;
      EXPECT_EQ(AskMemoryManager(display, app, QSESC_DESTROY_CONTEXT, destroy), CMMQS_ESCAPE_ENCODING);
      ObDereferenceObject(kevent);
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

}  // namespace requests_memory_b

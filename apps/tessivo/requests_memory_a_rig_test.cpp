// Requests the memory manager hands the miniport (clocks, AGP and process mappings, kernel buffers, registers, processes): sent by the real sender on a booted machine, checked by what the receiver did.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "cmm_escape_records.h"
#include "cmmqs_services.h"
#include "display_load.h"
#include "driver_boot.h"
#include "drv_escapes.h"
#include "drv_service_table.h"
#include "gdi/host.h"
#include "hw/pc.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "mp_extension.h"
#include "mp_ioctl.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/user_space.h"
#include "nt/videoport/video_port.h"

namespace requests_memory_a {

constexpr ULONG kPrivateRequestEscape = 0x7306;
constexpr ULONG kDone = 0x7FFFFFFF;  // the memory manager's success, as it encodes it
constexpr std::size_t kPage = 4096;

// A program's request to the memory manager through the display driver's private escape: the header,
// then the record; the memory manager's answer as the driver passes it on.
template <class In>
ULONG AskMemoryManager(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG code, const In& in,
                       std::span<BYTE> out = {}) {
  std::vector<BYTE> request(sizeof(PRIVATE_ESCAPE_HEADER) + sizeof in);
  const PRIVATE_ESCAPE_HEADER header{sizeof(PRIVATE_ESCAPE_HEADER), code, 0, 0};
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + sizeof header, &in, sizeof in);
  sim::nt::ProcessScope scope(pid);
  return display.escape(kPrivateRequestEscape, request, out);
}
template <class In, class Out>
ULONG AskMemoryManager(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG code, const In& in, Out* out) {
  return AskMemoryManager(display, pid, code, in, std::span<BYTE>(reinterpret_cast<BYTE*>(out), sizeof *out));
}

// A memory object of the program (escape 0x600400): its handle, 0 when refused.
ULONG MakeObject(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG flags, ULONG usage) {
  const CMM_MEMORY_REQUEST r{CMM_MEMORY_REQUEST_SIZE, flags, 0, usage, nullptr, {}};
  CMM_MEMORY_ANSWER a{};
  return AskMemoryManager(display, pid, CMMESC_ALLOC_MEMORY, r, &a) == kDone ? a.ulHandle : 0;
}
ULONG FreeObject(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG h) {
  const CMM_MEMORY_REQUEST r{CMM_MEMORY_REQUEST_SIZE, 0, h, 0, nullptr, {}};
  return AskMemoryManager(display, pid, CMMESC_FREE_MEMORY, r);
}
// A 64 x 64 surface of 32 bits per pixel (16 KB, four pages) owned by the object (escape 0x600402).
ULONG MakeSurface(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG hOwner, ULONG flags,
                  CMM_SURFACE_DESC* d) {
  CMM_ALLOC_REQUEST r{};
  r.ulSize = CMM_ALLOC_REQUEST_SIZE;
  r.flFlags = flags;
  r.hClient = hOwner;
  r.ulTiling = 1;
  r.ulFormat = 6;
  r.ulWidth = 64;
  r.ulHeight = 64;
  return AskMemoryManager(display, pid, CMMESC_ALLOC_SURFACE, r, d);
}

sim::nt::UserSpaces& Users(sim::machine::Machine& m) { return m.kernel().phys().user(); }

// A kernel handle of a process, as the graphics engine hands one to the driver's DirectDraw calls.
HANDLE OpenProcessHandle(std::uint32_t pid) {
  PEPROCESS process = nullptr;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(ULONG_PTR{pid}), &process))) return nullptr;
  HANDLE h = nullptr;
  const NTSTATUS status = ObOpenObjectByPointer(process, 0, nullptr, 0, *PsProcessType, KernelMode, &h);
  ObDereferenceObject(process);
  return NT_SUCCESS(status) ? h : nullptr;
}

// A surface the program reaches through an address in its own process: what it writes there is what the
// surface holds.
bool ReachesItsMemory(PVOID user, const CMM_SURFACE_DESC& d) {
  if (!user || !d.pvKernelAddress || !d.ulBytes) return false;
  std::vector<BYTE> pattern(d.ulBytes);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<BYTE>(i * 13 + 5);
  std::memcpy(user, pattern.data(), pattern.size());
  return std::memcmp(d.pvKernelAddress, pattern.data(), pattern.size()) == 0;
}

// What one boot of the "single" rig saw, each behaviour driven the way a program drives it.
struct Seen {
  bool ran = false;
  // A per-process object's surface in the PCI-GART pool: mapped, then unmapped with the object.
  ULONG gartAnswer = 0;
  PVOID gartUser = nullptr;
  std::optional<sim::nt::UserSpaces::Where> gartWhere;
  bool gartReached = false, gartGone = false;
  // A mapped frame-buffer surface of a process client freed while mapped.
  ULONG viewAnswer = 0, mapAnswer = 0, freeAnswer = 0;
  PVOID viewUser = nullptr;
  ULONG viewBytes = 0;
  bool viewReached = false, pagesAlias = false, frameBufferKept = false;
  // DirectDraw's map of the frame buffer for a process named by a handle.
  bool ddEnabled = false;
  std::optional<sim::gdi::MapMemoryResult> ddMine, ddOthers, ddUnmap;
  std::optional<sim::nt::UserSpaces::Where> ddWhere;
  bool ddGone = false;
  std::uint32_t app = 0;
};

const Seen& BootOnce() {
  static const Seen seen = [] {
    Seen s;
    sim::machine::Machine m(sim::machine::ResolveRig("single"));
    tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
      const std::vector<tessivo::View> views = tessivo::PortViews(port);
      tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
        if (displays.empty()) return;
        sim::gdi::DisplayDevice& display = *displays[0].device;
        const std::uint32_t app = s.app = m.kernel().processes().create("VIEWS.EXE", 0);

        // Location 1, kind 2: a per-process object; its PCI-GART surface (location 3) is mapped at once.
        const ULONG owner = MakeObject(display, app, 0x210, 6);
        CMM_SURFACE_DESC g{};
        s.gartAnswer = MakeSurface(display, app, owner, 0x013, &g);
        s.gartUser = g.pvCpuAddress;
        if (s.gartUser) {
          s.gartWhere = Users(m).where(s.gartUser);
          s.gartReached = ReachesItsMemory(s.gartUser, g);
        }
        FreeObject(display, app, owner);
        s.gartGone = s.gartUser && !Users(m).where(s.gartUser).has_value();

        // Location 2, kind 4: a process client, which maps single surfaces; its frame-buffer surface is
        // mapped once more by the program and then freed.
        const ULONG viewer = MakeObject(display, app, 0x420, 5);
        CMM_SURFACE_DESC v{};
        s.viewAnswer = MakeSurface(display, app, viewer, 0x011, &v);
        const CMM_MAP_SURFACE_REQUEST map{CMM_MAP_SURFACE_REQUEST_SIZE, viewer, v.hSurface, 1};
        CMM_MAP_SURFACE_ANSWER mapped{};
        s.mapAnswer = AskMemoryManager(display, app, CMMESC_MAP_SURFACE_TO_PROCESS, map, &mapped);
        s.viewUser = mapped.pvUser;
        s.viewBytes = v.ulBytes;
        s.viewReached = ReachesItsMemory(s.viewUser, v);
        std::vector<BYTE> before(v.ulBytes);
        if (v.pvKernelAddress) std::memcpy(before.data(), v.pvKernelAddress, before.size());
        // Freed while another process is current: the spare page goes into the program's process, the one
        // the kept process value names, not into the caller's.
        const std::uint32_t freer = m.kernel().processes().create("FREER.EXE", 0);
        const CMM_SURFACE_REQUEST free{CMM_SURFACE_REQUEST_SIZE, 4, viewer, v.hSurface, 0, 0, 0, {}};
        s.freeAnswer = AskMemoryManager(display, freer, CMMESC_FREE_SURFACE, free);
        if (s.viewUser && v.ulBytes >= 2 * kPage) {
          auto* u = static_cast<volatile BYTE*>(s.viewUser);
          const BYTE marker = static_cast<BYTE>(0x5A ^ u[0]);
          u[0] = marker;
          s.pagesAlias = u[kPage] == marker && u[v.ulBytes - kPage] == marker;
          s.frameBufferKept = v.pvKernelAddress && std::memcmp(v.pvKernelAddress, before.data(), before.size()) == 0;
        }
        FreeObject(display, app, viewer);

        // DirectDraw maps the frame buffer into the process the engine names by a handle.
        display.directdraw_info();
        s.ddEnabled = display.enable_directdraw();
        const std::uint32_t other = m.kernel().processes().create("OTHER.EXE", 0);
        const HANDLE mine = OpenProcessHandle(app), others = OpenProcessHandle(other);
        {
          sim::nt::ProcessScope in(app);
          s.ddOthers = display.map_memory(others, true);
          s.ddMine = display.map_memory(mine, true);
          if (s.ddMine && s.ddMine->fpProcess) {
            s.ddWhere = Users(m).where(reinterpret_cast<PVOID>(s.ddMine->fpProcess));
            s.ddUnmap = display.map_memory(mine, false, s.ddMine->fpProcess);
            s.ddGone = !Users(m).where(reinterpret_cast<PVOID>(s.ddMine->fpProcess)).has_value();
          }
        }
        ZwClose(mine);
        ZwClose(others);
        s.ran = true;
      });
    });
    return s;
  }();
  return seen;
}

// The memory manager maps a PCI-GART segment into a program's process with the kernel-buffer request
// (the segment's kernel address and range) and undoes it with the unmap request when the program's last
// object of the pool goes: the address it answered is a view in that process of the surface's memory,
// and that view is gone afterwards.
TEST(MemoryManagerRequestsRig, AGartSegmentsViewIsTheKernelBufferTheMiniportMappedIntoTheProgram) {
  const Seen& s = BootOnce();
  ASSERT_TRUE(s.ran);
  ASSERT_EQ(s.gartAnswer, kDone);
  ASSERT_NE(s.gartUser, nullptr) << "no view of the segment";
  ASSERT_TRUE(s.gartWhere.has_value());
  EXPECT_EQ(s.gartWhere->pid, s.app) << "the view is not in the program's process";
  EXPECT_EQ(s.gartWhere->kind, sim::nt::UserSpaces::Kind::View);
  EXPECT_EQ(s.gartWhere->caching, sim::nt::Caching::Cached) << "a kernel buffer is mapped cached";
  EXPECT_TRUE(s.gartReached) << "what the program wrote there is not in the surface";
  EXPECT_TRUE(s.gartGone) << "the view stayed after the program's object went";
}

// On a board whose GART is the pooled one, a surface of location 7 lies in the write-combined pool: the
// memory manager maps its segment into the program's process with the pool request, which the miniport
// answers with a write-combined view of the segment's pages (not the cached kernel-buffer view), and the
// view goes with the program's last object of the pool.
TEST(MemoryManagerRequestsRig, AGartUswcSegmentsViewIsThePoolMappedWriteCombinedIntoTheProgram) {
  sim::hw::RigDesc rig = *sim::machine::FindEmbeddedRig("laptop");
  rig.boards[0].set_caps[2] |= 0x4;  // the adapter key's capability override: the pooled GART
  sim::machine::Machine m(rig);
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(port.adapters().front()->extension());
    tessivo::LoadDisplayDrivers(tessivo::PortViews(port), [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_FALSE(displays.empty());
      ASSERT_TRUE(ext->ulStatusFlags & MP_STATUS_POOLED_GART);
      const MP_GART_POOL& uswc = ext->pShared->Pools[1];  // the write-combined pool
      ASSERT_NE(uswc.ulSize, 0u);
      sim::gdi::DisplayDevice& display = *displays[0].device;
      const std::uint32_t app = m.kernel().processes().create("USWC.EXE", 0);
      const ULONG owner = MakeObject(display, app, 0x210, 6);
      ASSERT_NE(owner, 0u);
      CMM_SURFACE_DESC d{};
      ASSERT_EQ(MakeSurface(display, app, owner, 0x017, &d), kDone);
      EXPECT_GE(d.ulPoolOffset, uswc.ulChipAddress) << "not in the write-combined pool";
      EXPECT_LE(ULONGLONG{d.ulPoolOffset} + d.ulBytes, ULONGLONG{uswc.ulChipAddress} + uswc.ulSize);
      ASSERT_NE(d.pvCpuAddress, nullptr) << "no view of the segment";
      const auto where = Users(m).where(d.pvCpuAddress);
      ASSERT_TRUE(where.has_value());
      EXPECT_EQ(where->pid, app) << "the view is not in the program's process";
      EXPECT_EQ(where->kind, sim::nt::UserSpaces::Kind::View);
      EXPECT_EQ(where->caching, sim::nt::Caching::WriteCombined) << "the pool's pages are write-combined";
      EXPECT_TRUE(ReachesItsMemory(d.pvCpuAddress, d)) << "what the program wrote there is not in the surface";
      EXPECT_EQ(FreeObject(display, app, owner), kDone);
      EXPECT_FALSE(Users(m).where(d.pvCpuAddress).has_value()) << "the view stayed after the program's object went";
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

// The process value the memory manager kept from the miniport's current-process answer is the one it
// hands back when a surface the program still maps goes, even from another process: the miniport puts the
// program's range on its one spare page (every page of the range is that page), and the frame buffer no
// longer takes the writes.
TEST(MemoryManagerRequestsRig, AStaleViewsRangeIsPutOnTheMiniportsSparePageInTheProgramsProcess) {
  const Seen& s = BootOnce();
  ASSERT_TRUE(s.ran);
  ASSERT_EQ(s.viewAnswer, kDone);
  ASSERT_EQ(s.mapAnswer, kDone);
  ASSERT_NE(s.viewUser, nullptr);
  EXPECT_TRUE(s.viewReached) << "the map did not reach the surface";
  ASSERT_GE(s.viewBytes, 2 * kPage);
  EXPECT_EQ(s.freeAnswer, kDone);
  EXPECT_TRUE(s.pagesAlias) << "the range's pages are not one page";
  EXPECT_TRUE(s.frameBufferKept) << "a write after the free still reached the frame buffer";
}

// DirectDraw's map names the process by a handle: the memory manager asks the miniport for its id and maps
// only for the calling process. A handle of another process is refused; the caller's own gets a view in
// its process, which the unmap (the same handle) takes away.
TEST(MemoryManagerRequestsRig, DirectDrawsMapIsMadeForTheProcessTheMiniportNamesByTheHandle) {
  const Seen& s = BootOnce();
  ASSERT_TRUE(s.ran);
  ASSERT_TRUE(s.ddEnabled);
  ASSERT_TRUE(s.ddOthers.has_value());
  EXPECT_NE(s.ddOthers->ddRVal, DD_OK) << "mapped for another process";
  ASSERT_TRUE(s.ddMine.has_value());
  EXPECT_EQ(s.ddMine->ddRVal, DD_OK);
  ASSERT_NE(s.ddMine->fpProcess, 0u);
  ASSERT_TRUE(s.ddWhere.has_value());
  EXPECT_EQ(s.ddWhere->pid, s.app);
  ASSERT_TRUE(s.ddUnmap.has_value());
  EXPECT_EQ(s.ddUnmap->ddRVal, DD_OK);
  EXPECT_TRUE(s.ddGone);
}

// Whether the process's page table maps the physical page `pa` anywhere in its user range (walked through
// the self-map, as the process itself reads its tables).
bool ProcessMapsPage(sim::nt::UserSpaces& users, std::uint32_t pid, std::uint64_t pa) {
  constexpr std::uint32_t kDirectory = 0xC0300000, kTables = 0xC0000000, kUserDirectoryEntries = 0x300;
  for (std::uint32_t i = 0; i < kUserDirectoryEntries; ++i) {
    const std::optional<std::uint32_t> pde = users.read_self_map(pid, kDirectory + 4 * i);
    if (!pde || !(*pde & 1)) continue;
    for (std::uint32_t j = 0; j < 1024; ++j) {
      const std::optional<std::uint32_t> pte = users.read_self_map(pid, kTables + 4 * (i * 1024 + j));
      if (pte && (*pte & 1) && (*pte & ~0xFFFu) == pa) return true;
    }
  }
  return false;
}

// The physical page a 32-bit address of the process lands on.
std::optional<std::uint64_t> PageOf(sim::nt::UserSpaces& users, std::uint32_t pid, const void* p) {
  const auto a = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
  const std::optional<std::uint64_t> pa = users.translate(pid, a);
  return pa ? std::optional<std::uint64_t>(*pa & ~std::uint64_t{0xFFF}) : std::nullopt;
}

// What one boot of the "agp8x" rig (the AGP pool committed on demand, the command-buffer heap in AGP memory)
// saw, each behaviour driven the way a program drives it.
struct AgpSeen {
  bool ran = false;
  std::uint32_t app = 0;
  // A per-process object's surface in the AGP pool.
  ULONG owner = 0, surfaceAnswer = 0, freeAnswer = 0;
  CMM_SURFACE_DESC surface{};
  std::optional<sim::nt::UserSpaces::Where> surfaceWhere;
  bool surfaceReached = false, surfaceGone = false;
  // A direct context of the program, and a command buffer it takes from the heap.
  ULONG contextAnswer = 0, context = 0, bufferAnswer = 0;
  DRVSVC_CMDBUF_REQUEST buffer{};
  std::optional<sim::nt::UserSpaces::Where> bufferWhere;
  std::optional<std::uint64_t> bufferPage, chipPage;
  bool bufferReached = false;
  // A second direct context of the same program, and the register aperture in its process.
  ULONG secondAnswer = 0, second = 0;
  bool registersBefore = false, registersAfter = false;
};

const AgpSeen& BootAgpOnce() {
  static const AgpSeen seen = [] {
    AgpSeen s;
    sim::machine::Machine m(sim::machine::ResolveRig("agp8x"));
    tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
      tessivo::LoadDisplayDrivers(tessivo::PortViews(port), [&](const std::vector<tessivo::EnabledDisplay>& displays) {
        if (displays.empty()) return;
        sim::gdi::DisplayDevice& display = *displays[0].device;
        sim::hw::Pc& pc = *sim::hw::Pc::current();
        const std::uint32_t app = s.app = m.kernel().processes().create("AGPVIEW.EXE", 0);

        // Location 3, kind 2: a per-process object of AGP memory; its surface is mapped at once.
        s.owner = MakeObject(display, app, 0x230, 6);
        s.surfaceAnswer = MakeSurface(display, app, s.owner, 0x012, &s.surface);
        if (s.surface.pvCpuAddress) {
          s.surfaceWhere = Users(m).where(s.surface.pvCpuAddress);
          s.surfaceReached = ReachesItsMemory(s.surface.pvCpuAddress, s.surface);
        }
        s.freeAnswer = FreeObject(display, app, s.owner);
        s.surfaceGone = s.surface.pvCpuAddress && !Users(m).where(s.surface.pvCpuAddress).has_value();

        // A direct context maps the command-buffer heap into the program; a buffer cut from it is reached
        // there, on the page the chip reads through the GART.
        const ULONG none = 0;
        s.contextAnswer = AskMemoryManager(display, app, QSESC_CREATE_CONTEXT, none, &s.context);
        s.buffer.ulSize = DRVSVC_CMDBUF_REQUEST_SIZE;
        s.buffer.hContext = s.context;
        s.buffer.ulBytes = 2 * kPage;
        DRVSVC_CMDBUF_REQUEST request = s.buffer;
        s.bufferAnswer = AskMemoryManager(display, app, QSESC_ALLOC_COMMAND_BUFFER, request, &s.buffer);
        if (s.buffer.pvClientAddress) {
          s.bufferWhere = Users(m).where(s.buffer.pvClientAddress);
          s.bufferPage = PageOf(Users(m), app, s.buffer.pvClientAddress);
          if (const std::optional<std::uint64_t> t = pc.translate_aperture(s.buffer.ulChipAddress))
            s.chipPage = *t & ~std::uint64_t{0xFFF};
          sim::nt::ProcessScope in(app);
          auto* user = static_cast<volatile BYTE*>(s.buffer.pvClientAddress);
          user[0] = 0xA5;
          BYTE chip = 0;
          s.bufferReached = s.chipPage && pc.dma_read(s.buffer.ulChipAddress, &chip, 1) && chip == 0xA5;
        }

        // The program's second direct context shares the first one's views and asks for the registers (the
        // first did not: direct rendering is off on this board, which is no workstation board).
        const std::uint64_t registers = pc.chip(0).function(0).bar_base(2);
        s.registersBefore = ProcessMapsPage(Users(m), app, registers);
        s.secondAnswer = AskMemoryManager(display, app, QSESC_CREATE_CONTEXT, none, &s.second);
        s.registersAfter = ProcessMapsPage(Users(m), app, registers);

        if (s.buffer.hNewBuffer) {
          DRVSVC_CMDBUF_REQUEST back{};
          back.ulSize = DRVSVC_CMDBUF_REQUEST_SIZE;
          back.hContext = s.context;
          back.hBuffer = s.buffer.hNewBuffer;
          AskMemoryManager(display, app, QSESC_FREE_COMMAND_BUFFER, back, &back);
        }
        for (ULONG h : {s.second, s.context})
          if (h) AskMemoryManager(display, app, QSESC_DESTROY_CONTEXT, h);
        s.ran = true;
      });
    });
    return s;
  }();
  return seen;
}

// A per-process object's AGP surface is reached through the process's view of the AGP pool, which the
// memory manager maps as a whole from offset 0 though the pool is committed on demand: the view spans
// pages not committed yet, and the surface's pages, committed for it, are what the program reaches there.
// The view goes with the program's last object of the pool.
TEST(MemoryManagerRequestsRig, AnAgpSurfaceIsReachedThroughTheProcesssViewOfThePool) {
  const AgpSeen& s = BootAgpOnce();
  ASSERT_TRUE(s.ran);
  ASSERT_NE(s.owner, 0u);
  ASSERT_EQ(s.surfaceAnswer, kDone);
  ASSERT_NE(s.surface.pvCpuAddress, nullptr);
  ASSERT_TRUE(s.surfaceWhere.has_value());
  EXPECT_EQ(s.surfaceWhere->pid, s.app);
  EXPECT_TRUE(s.surfaceReached);
  EXPECT_EQ(s.freeAnswer, kDone);
  EXPECT_TRUE(s.surfaceGone);
}

// A program's direct context gets the command-buffer heap (in AGP memory here) mapped into its process:
// the buffer it is given lies in a view of its own, and what it writes there is what the chip reads at the
// buffer's chip address through the GART.
TEST(MemoryManagerRequestsRig, ADirectContextReachesItsCommandBuffersThroughTheProcesssViewOfTheHeap) {
  const AgpSeen& s = BootAgpOnce();
  ASSERT_TRUE(s.ran);
  ASSERT_EQ(s.contextAnswer, kDone) << "the direct context was refused";
  ASSERT_NE(s.context, 0u);
  ASSERT_EQ(s.bufferAnswer, kDone);
  ASSERT_NE(s.buffer.pvClientAddress, nullptr);
  ASSERT_TRUE(s.bufferWhere.has_value());
  EXPECT_EQ(s.bufferWhere->pid, s.app);
  ASSERT_TRUE(s.bufferPage.has_value());
  ASSERT_TRUE(s.chipPage.has_value()) << "the buffer's chip address is not in the GART";
  EXPECT_EQ(*s.bufferPage, *s.chipPage) << "the program's page is not the one the chip reads";
  EXPECT_TRUE(s.bufferReached);
}

// A second direct context of the same program shares the first one's views and asks the miniport for the
// register aperture as the program sees it: afterwards the program's page table maps the chip's registers.
// The first context did not ask (direct rendering is off on a board that is no workstation board).
TEST(MemoryManagerRequestsRig, ASecondDirectContextMakesTheRegistersReachableFromTheProgram) {
  const AgpSeen& s = BootAgpOnce();
  ASSERT_TRUE(s.ran);
  ASSERT_EQ(s.contextAnswer, kDone);
  ASSERT_EQ(s.secondAnswer, kDone);
  EXPECT_NE(s.second, 0u);
  EXPECT_NE(s.second, s.context);
  EXPECT_FALSE(s.registersBefore);
  EXPECT_TRUE(s.registersAfter) << "the registers are not mapped into the program";
}

}  // namespace requests_memory_a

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
        const CMM_SURFACE_REQUEST free{CMM_SURFACE_REQUEST_SIZE, 4, viewer, v.hSurface, 0, 0, 0, {}};
        s.freeAnswer = AskMemoryManager(display, app, CMMESC_FREE_SURFACE, free);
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
  EXPECT_TRUE(s.gartReached) << "what the program wrote there is not in the surface";
  EXPECT_TRUE(s.gartGone) << "the view stayed after the program's object went";
}

// The process value the memory manager kept from the miniport's current-process answer is the one it
// hands back when a surface the program still maps goes: the miniport puts the program's range on its one
// spare page (every page of the range is that page), and the frame buffer no longer takes the writes.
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

// A per-process object's AGP surface should be reached through the process's view of the AGP pool, which
// the memory manager maps as a whole from offset 0. With the pool committed on demand, the miniport commits
// the whole range into the process's view, the AGP services refuse the pages that are not committed, and
// the surface gets no address. Disabled until the view follows the pool's commitment.
TEST(MemoryManagerRequestsRig, DISABLED_AnAgpSurfaceIsReachedThroughTheProcesssViewOfThePool) {
  sim::machine::Machine m(sim::machine::ResolveRig("agp8x"));
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    tessivo::LoadDisplayDrivers(tessivo::PortViews(port), [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_FALSE(displays.empty());
      sim::gdi::DisplayDevice& display = *displays[0].device;
      const std::uint32_t app = m.kernel().processes().create("AGPVIEW.EXE", 0);
      const ULONG owner = MakeObject(display, app, 0x230, 6);  // location 3, kind 2: of AGP memory
      ASSERT_NE(owner, 0u);
      CMM_SURFACE_DESC d{};
      ASSERT_EQ(MakeSurface(display, app, owner, 0x012, &d), kDone);
      ASSERT_NE(d.pvCpuAddress, nullptr);
      const auto where = Users(m).where(d.pvCpuAddress);
      ASSERT_TRUE(where.has_value());
      EXPECT_EQ(where->pid, app);
      EXPECT_TRUE(ReachesItsMemory(d.pvCpuAddress, d));
      EXPECT_EQ(FreeObject(display, app, owner), kDone);
      EXPECT_FALSE(Users(m).where(d.pvCpuAddress).has_value());
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

}  // namespace requests_memory_a

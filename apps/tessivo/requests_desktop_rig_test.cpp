// Requests the drivers hand the miniport while the desktop is drawn (memory, pools, access ranges, clocks,
// options, registers, resets, sync block, shared values, colours, overlays, and the spanning driver's
// requests): sent by the real sender on a booted machine, checked by what the receiver did.
//
// Each boot taps the views' request paths (what the engine hands the port): the tap keeps what the sender
// sent and what the miniport answered, and reads right after the answer what the request left behind (the
// chip's registers, the GART table, the miniport's records), before the sender goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cmmqs_services.h"
#include "display_load.h"
#include "driver_boot.h"
#include "drv_escapes.h"
#include "gdi/host.h"
#include "hw/chip.h"
#include "hw/pc.h"
#include "inc/cail.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "mp_extension.h"
#include "mp_gart.h"
#include "mp_ioctl.h"
#include "mp_option_table.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/registry.h"

namespace requests_desktop {

// One request as the sender sent it, as the miniport answered it, and what it left behind.
struct Seen {
  ULONG adapter = 0, code = 0, status = 0;
  std::vector<BYTE> in, out;
  std::map<std::string, std::uint64_t> facts;
};

template <class T>
T As(const std::vector<BYTE>& bytes) {
  T v{};
  std::memcpy(&v, bytes.data(), std::min(sizeof v, bytes.size()));
  return v;
}

// What the probe of a request reads: before the miniport gets it and after it answered.
using Probe = std::function<void(Seen& s, bool after)>;

// Taps each view's request path.
std::vector<tessivo::View> Tapped(std::vector<tessivo::View> views, std::vector<Seen>* log, const Probe& probe) {
  for (tessivo::View& v : views) {
    auto real = v.request;
    const ULONG adapter = v.adapter;
    v.request = [real, adapter, log, probe](ULONG code, void* buffer, ULONG in, ULONG out, ULONG* information) {
      Seen s{adapter, code, 0, {}, {}, {}};
      if (in && buffer) s.in.assign(static_cast<BYTE*>(buffer), static_cast<BYTE*>(buffer) + in);
      if (probe) probe(s, false);
      s.status = real(code, buffer, in, out, information);
      const ULONG got = information ? std::min(*information, out) : 0;
      if (got && buffer) s.out.assign(static_cast<BYTE*>(buffer), static_cast<BYTE*>(buffer) + got);
      if (probe) probe(s, true);
      log->push_back(std::move(s));
      return s.status;
    };
  }
  return views;
}

const HW_DEVICE_EXTENSION* ExtOf(sim::nt::vp::VideoPort& port, ULONG adapter) {
  for (sim::nt::vp::Adapter* a : port.adapters())
    if (a->number() == adapter) return static_cast<const HW_DEVICE_EXTENSION*>(a->extension());
  return nullptr;
}
sim::nt::vp::Adapter* AdapterOf(sim::nt::vp::VideoPort& port, ULONG adapter) {
  for (sim::nt::vp::Adapter* a : port.adapters())
    if (a->number() == adapter) return a;
  return nullptr;
}

// The rig's chip behind an adapter.
sim::hw::Chip* ChipOf(sim::machine::Machine& m, sim::nt::vp::VideoPort& port, ULONG adapter) {
  sim::nt::vp::Adapter* a = AdapterOf(port, adapter);
  if (!a) return nullptr;
  if (a->parent()) a = a->parent();
  const auto i = tessivo::ChipIndexAt(m, a->function().location.bus, a->function().location.device);
  return i ? &m.pc().chip(*i) : nullptr;
}

// The newest time on the chip's access log, and the writes of a register after a time.
std::uint64_t LastAccess(const sim::hw::Chip& chip) {
  std::uint64_t t = 0;
  chip.visit_access_log([&](const sim::hw::RegisterAccess& a) { t = std::max(t, a.time_ns); });
  return t;
}
std::vector<std::uint32_t> AccessesAfter(const sim::hw::Chip& chip, std::uint64_t since, std::uint32_t index,
                                         bool write) {
  std::vector<std::uint32_t> v;
  chip.visit_access_log([&](const sim::hw::RegisterAccess& a) {
    if (a.time_ns > since && a.write == write && a.index == index && a.via == sim::hw::RegisterAccess::Direct)
      v.push_back(a.value);
  });
  return v;
}
std::vector<std::uint32_t> WritesAfter(const sim::hw::Chip& chip, std::uint64_t since, std::uint32_t index) {
  return AccessesAfter(chip, since, index, true);
}

// A PCI-GART table entry as the miniport lays the table out: 32-bit entries hold the page's physical
// address, 64-bit ones the whole address.
std::uint64_t GartEntry(const MP_PCIGART_BLOCK& g, ULONG index) {
  if (!g.pvTable || index >= g.ulPages) return 0;
  if (g.ulTableBytes >= g.ulPages * 8ull) return static_cast<const std::uint64_t*>(g.pvTable)[index];
  return static_cast<const ULONG*>(g.pvTable)[index] & ~0xFFFull;
}

// Bytes of kernel memory: all zero, and every page backed by RAM.
bool ZeroedAndResident(sim::nt::Kernel& k, const void* p, ULONG length) {
  if (!p || !length) return false;
  const auto* b = static_cast<const BYTE*>(p);
  for (ULONG off = 0; off < length; off += 4096)
    if (!k.phys().physical_of(b + off)) return false;
  return std::all_of(b, b + length, [](BYTE x) { return x == 0; });
}

// A program's escape to a display: the escape's result.
ULONG Escape(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG code, std::span<const BYTE> in,
             std::span<BYTE> out) {
  sim::nt::ProcessScope scope(pid);
  return display.escape(code, in, out);
}

// A program's request to the memory manager through the display driver's private escape: the header,
// then the request's record; the driver's result.
constexpr ULONG kPrivateRequestEscape = 0x7306;
template <class RECORD>
ULONG AskMemoryManager(sim::gdi::DisplayDevice& display, std::uint32_t pid, ULONG code, RECORD* record) {
  PRIVATE_ESCAPE<RECORD> in{{PRIVATE_ESCAPE_HEADER_SIZE, code, 0, 0}, *record};
  return Escape(display, pid, kPrivateRequestEscape,
                std::span<const BYTE>(reinterpret_cast<const BYTE*>(&in), sizeof in),
                std::span<BYTE>(reinterpret_cast<BYTE*>(record), sizeof *record));
}

// ---- the two-board rig ----

// The options the installation leaves under each adapter's key before the boot: one the memory manager
// reads through the miniport, one the display driver's feature flags carry.
constexpr ULONG kSmartSaveTimeout = 25;
constexpr ULONG kSmartSaveTimeoutKey = 68;
constexpr ULONG kDisableSmartSaveKey = 69;

// What one boot of the default rig left on record: every request the drivers sent, the displays the
// desktop came up with, and each adapter's view as the miniport keeps it.
struct DefaultBoot {
  std::vector<Seen> log;
  struct Display {
    ULONG adapter = 0;
    GDIINFO gdi{};
    DEVMODEW mode{};
    // A program's query of the queue server's capabilities: the escape's result and the answer.
    ULONG caps_result = 0;
    QS_CAPS caps{};
    std::size_t caps_from = 0, caps_to = 0;  // the log's span of the query
  };
  std::vector<Display> displays;
  // The second head's view start: the first head's adapter, the second head's, and the view controllers
  // and displays at its first mode set, before and after.
  ULONG first_head = ~0u, second_head = ~0u;
  bool ran = false;
};

const DefaultBoot& Default() {
  static const DefaultBoot boot = [] {
    DefaultBoot b;
    sim::machine::Machine m(sim::machine::ResolveRig("default"));
    for (unsigned n = 0; n < 3; ++n) {
      const std::string key = sim::machine::Machine::DeviceKey(n);
      const std::u16string k(key.begin(), key.end());
      m.kernel().registry().set_dword(k, u"SmartSaveTimeout", kSmartSaveTimeout);
      m.kernel().registry().set_dword(k, u"DisableVBlankFlip", 1);
    }
    tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
      std::map<ULONG, std::uint64_t> since;  // per adapter, for the request running now
      Probe probe = [&](Seen& s, bool after) {
        // The two-controller chip's heads: the adapter serving its second view, and its partner.
        for (sim::nt::vp::Adapter* a : port.adapters()) {
          const auto* x = static_cast<const HW_DEVICE_EXTENSION*>(a->extension());
          if (x && x->ulDisplayIndex == 1 && x->pPartner) {
            b.second_head = a->number();
            for (sim::nt::vp::Adapter* o : port.adapters())
              if (o->extension() == x->pPartner) b.first_head = o->number();
          }
        }
        const HW_DEVICE_EXTENSION* e = ExtOf(port, s.adapter);
        sim::hw::Chip* chip = ChipOf(m, port, s.adapter);
        if (!e || !chip) return;
        const MP_SHARED_ADAPTER* sh = e->pShared;
        if (!after) {
          since[s.adapter] = LastAccess(*chip);
          if (sh)
            s.facts["controllers_before"] = sh->aulViewControllers[0] | ULONGLONG{sh->aulViewControllers[1]} << 32;
          if (const HW_DEVICE_EXTENSION* f = ExtOf(port, b.first_head))
            s.facts["first_displays_before"] = f->ulViewDisplays;
          return;
        }
        if (sh) s.facts["controllers_after"] = sh->aulViewControllers[0] | ULONGLONG{sh->aulViewControllers[1]} << 32;
        if (const HW_DEVICE_EXTENSION* f = ExtOf(port, b.first_head))
          s.facts["first_displays_after"] = f->ulViewDisplays;
        if (const HW_DEVICE_EXTENSION* f = ExtOf(port, b.second_head))
          s.facts["second_displays_after"] = f->ulViewDisplays;
        if (s.status != NO_ERROR) return;
        sim::nt::Kernel& k = m.kernel();
        switch (s.code) {
          case IOCTL_MP_ALLOC_MEMORY:
          case IOCTL_MP_ALLOC_POOL: {
            const auto a = As<MP_MEMORY_ADDRESS>(s.out);
            s.facts["zeroed"] = ZeroedAndResident(k, a.pvAddress, As<ULONG>(s.in));
            break;
          }
          case IOCTL_MP_ALLOC_NONPAGED_BLOCK: {
            const auto blk = As<MP_MEMORY_BLOCK>(s.out);
            s.facts["zeroed"] = ZeroedAndResident(k, blk.pvKernelAddress, As<ULONG>(s.in));
            break;
          }
          case IOCTL_MP_ALLOC_VIDEO_MEMORY:
          case IOCTL_MP_FREE_VIDEO_MEMORY: {
            // The table entries of the block's pages: its pages after the allocation, empty after the free.
            const auto blk = As<MP_MEMORY_BLOCK>(s.code == IOCTL_MP_ALLOC_VIDEO_MEMORY ? s.out : s.in);
            if (!sh || blk.ulChipAddress < e->ullPciGartChipBase) break;
            const ULONG first = static_cast<ULONG>((blk.ulChipAddress - e->ullPciGartChipBase) / 4096);
            bool entered = blk.ulLength > 0, empty = true;
            for (ULONG p = 0; p < (blk.ulLength + 4095) / 4096; ++p) {
              const std::uint64_t entry = GartEntry(sh->PciGart, first + p);
              empty = empty && entry == 0;
              const auto pa = k.phys().physical_of(static_cast<const BYTE*>(blk.pvKernelAddress) + p * 4096ull);
              entered = entered && pa && entry == (*pa & ~0xFFFull);
            }
            s.facts["entered"] = entered;
            s.facts["empty"] = empty;
            break;
          }
          case IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES: {
            // The second range's address is a mapping of the register aperture.
            const auto r = As<MP_PUBLIC_ACCESS_RANGES>(s.out);
            bool maps = false;
            if (sim::nt::vp::Adapter* a = AdapterOf(port, s.adapter))
              for (const sim::nt::vp::DeviceMapping& d : a->memory_mappings())
                maps = maps || (d.address == r.aRanges[1].pvVirtualAddress &&
                                d.physical == e->aullPhysical[MP_RANGE_REGISTERS] && !d.io);
            s.facts["maps_registers"] = maps;
            break;
          }
          case IOCTL_MP_ACCESS_REGISTERS: {
            // What the chip answered to the read the request made.
            const auto reads = AccessesAfter(*chip, since[s.adapter], As<MP_REGISTER_ACCESS>(s.in).ulOffset / 4, false);
            if (!reads.empty()) s.facts["register"] = reads.back();
            break;
          }
          case IOCTL_MP_SOFT_RESET: {
            const std::vector<std::uint32_t> w = WritesAfter(*chip, since[s.adapter], 60);
            s.facts["pulse"] = w.size() >= 2 && w.front() != 0 && w.back() == 0;
            break;
          }
          case IOCTL_MP_RESTORE_AGP_APERTURE:
            s.facts["reg92"] = chip->peek(92);
            s.facts["reg83"] = chip->peek(83);
            s.facts["agp_base"] = e->ullAgpApertureBase;
            s.facts["agp_length"] = e->ullAgpUsableLength;
            s.facts["host_gart"] = sh && sh->PciGart.ulHostGartMapped;
            s.facts["written"] =
                !WritesAfter(*chip, since[s.adapter], 92).empty() && !WritesAfter(*chip, since[s.adapter], 83).empty();
            break;
          case IOCTL_MP_QUERY_MEMORY_LAYOUT:
            s.facts["frame_buffer"] = reinterpret_cast<std::uint64_t>(e->pvFrameBuffer);
            s.facts["chip_memory"] = chip->frame_buffer().size();
            s.facts["fb_physical"] = e->aullPhysical[MP_RANGE_FRAME_BUFFER];
            break;
          case IOCTL_VIDEO_SET_COLOR_REGISTERS: {
            // The view's controller holds the colours the record named, 8 bits each in 10.
            const ULONG view = e->ulDisplayIndex;
            const ULONG mask = sh ? sh->aulViewControllers[view < 2 ? view : 0] : 0;
            const auto clut = As<VIDEO_CLUT>(s.in);
            const ULONG count = clut.NumEntries, first = clut.FirstEntry;
            bool same = mask != 0 && count > 0 && first + count <= VIDEO_CLUT_ENTRIES &&
                        s.in.size() >= offsetof(VIDEO_CLUT, aEntries) + sizeof(VIDEO_CLUT_ENTRY) * count;
            for (unsigned c = 0; c < 2 && same; ++c) {
              if (!(mask & (1u << c))) continue;
              for (unsigned i = 0; i < count && same; ++i) {
                const VIDEO_CLUT_ENTRY& rgb = clut.aEntries[i];
                const std::uint32_t p = chip->palette(c, first + i);
                same = ((p >> 22) & 0xFF) == rgb.Red && ((p >> 12) & 0xFF) == rgb.Green && ((p >> 2) & 0xFF) == rgb.Blue;
              }
            }
            s.facts["palette"] = same;
            break;
          }
          case IOCTL_MP_GET_SYNC_BLOCK: {
            const MP_SYNC_BLOCK* sb = As<MP_SYNC_BLOCK_REPLY>(s.out).pSyncBlock;
            s.facts["set_up"] = sb && sb->ulThree == MP_SYNC_LAYOUT && sb->pvHandOffEvent && sb->pvSleepEvent &&
                                sb->pfnSet && sb->pfnWait;
            break;
          }
          case IOCTL_MP_QUERY_SHARED_VALUES:
            if (sh) {
              s.facts["device"] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(sh->pvMmDevice));
              s.facts["role"] = e->ulDisplayIndex < 2 ? sh->aucRoleBytes[e->ulDisplayIndex] : 0xFF;
            }
            break;
          case IOCTL_MP_ALLOC_OVERLAY:
            // The overlay's colour conversion as the grant left it on the chip.
            s.facts["row"] = chip->peek(840);
            s.facts["offset"] = chip->peek(841);
            break;
          case IOCTL_MP_QUERY_MEMORY_POOLS:
            if (sh) {
              s.facts["pooled"] = (e->ulStatusFlags & MP_STATUS_POOLED_GART) != 0;
              s.facts["aperture_base"] = e->ullPciGartChipBase;
              s.facts["aperture_pages"] = sh->PciGart.ulPages;
            }
            break;
          default: break;
        }
      };
      const auto reports = tessivo::LoadDisplayDrivers(
          Tapped(tessivo::PortViews(port), &b.log, probe), [&](const std::vector<tessivo::EnabledDisplay>& displays) {
            const std::uint32_t app = m.kernel().processes().create("CAPS.EXE", 0);
            for (const tessivo::EnabledDisplay& d : displays) {
              DefaultBoot::Display shown{d.adapter, d.device->gdi_info(), d.device->mode()};
              shown.caps.ulSize = sizeof shown.caps;
              shown.caps_from = b.log.size();
              shown.caps_result = AskMemoryManager(*d.device, app, QSESC_QUERY_CAPS, &shown.caps);
              shown.caps_to = b.log.size();
              b.displays.push_back(shown);
            }
            b.ran = true;
          });
    });
    return b;
  }();
  return boot;
}

std::vector<const Seen*> Sent(const std::vector<Seen>& log, ULONG code) {
  std::vector<const Seen*> v;
  for (const Seen& s : log)
    if (s.code == code) v.push_back(&s);
  return v;
}

class DefaultRigDesktop : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Default().ran) << "the default rig's desktop did not come up"; }
  static std::vector<const Seen*> Of(ULONG code) { return Sent(Default().log, code); }
  static std::uint64_t Fact(const Seen* s, const char* name) {
    auto it = s->facts.find(name);
    EXPECT_NE(it, s->facts.end()) << name << " not read for code " << std::hex << s->code;
    return it == s->facts.end() ? 0 : it->second;
  }
};

// The memory manager's system blocks, nonpaged blocks and the display driver's pool blocks are zeroed
// nonpaged memory of the size asked for; each block the senders give back is one the miniport gave
// (it refuses any other address), and it takes each back once.
TEST_F(DefaultRigDesktop, BlocksTheMiniportGivesAreZeroedResidentAndTakenBackOnce) {
  struct Pair {
    ULONG alloc, free;
  } pairs[] = {{IOCTL_MP_ALLOC_MEMORY, IOCTL_MP_FREE_MEMORY},
               {IOCTL_MP_ALLOC_NONPAGED_BLOCK, IOCTL_MP_FREE_NONPAGED_BLOCK},
               {IOCTL_MP_ALLOC_POOL, IOCTL_MP_FREE_POOL}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(testing::Message() << std::hex << p.alloc);
    std::vector<PVOID> given;
    ASSERT_FALSE(Of(p.alloc).empty());
    for (const Seen* s : Of(p.alloc)) {
      ASSERT_EQ(s->status, 0u);
      EXPECT_TRUE(Fact(s, "zeroed"));
      if (p.alloc == IOCTL_MP_ALLOC_NONPAGED_BLOCK) {
        const auto blk = As<MP_MEMORY_BLOCK>(s->out);
        EXPECT_EQ(blk.ulSize, MP_MEMORY_BLOCK_SIZE);
        EXPECT_EQ(blk.ulKind, MP_MEMORY_KIND_NON_PAGEABLE);
        EXPECT_EQ(blk.ulLength, As<ULONG>(s->in));
        EXPECT_EQ(blk.ulChipAddress, 0u);
        given.push_back(blk.pvKernelAddress);
      } else {
        given.push_back(As<MP_MEMORY_ADDRESS>(s->out).pvAddress);
      }
    }
    ASSERT_FALSE(Of(p.free).empty()) << "nothing given back when the display went";
    for (const Seen* s : Of(p.free)) {
      const PVOID a = As<MP_MEMORY_ADDRESS>(s->in).pvAddress;
      EXPECT_EQ(s->status, 0u);
      auto it = std::find(given.begin(), given.end(), a);
      EXPECT_NE(it, given.end()) << "a block the miniport did not give, or gave back twice";
      if (it != given.end()) given.erase(it);
    }
  }
}

// The memory manager's GART segments: the miniport enters the block's pages into the PCI-GART table at
// the chip address it answers, and clears the entries when the segment is given back.
TEST_F(DefaultRigDesktop, VideoMemoryBlocksAreThePagesTheGartTableMapsAndLeaveItWhenFreed) {
  ASSERT_FALSE(Of(IOCTL_MP_ALLOC_VIDEO_MEMORY).empty());
  std::vector<MP_MEMORY_BLOCK> given;
  for (const Seen* s : Of(IOCTL_MP_ALLOC_VIDEO_MEMORY)) {
    ASSERT_EQ(s->status, 0u);
    const auto in = As<MP_VIDEO_MEMORY_REQUEST>(s->in);
    const auto blk = As<MP_MEMORY_BLOCK>(s->out);
    EXPECT_EQ(blk.ulKind, MP_MEMORY_KIND_PCI_GART);
    EXPECT_GE(blk.ulLength, in.ulLength);
    EXPECT_TRUE(Fact(s, "entered")) << "chip address " << std::hex << blk.ulChipAddress;
    given.push_back(blk);
  }
  ASSERT_FALSE(Of(IOCTL_MP_FREE_VIDEO_MEMORY).empty());
  for (const Seen* s : Of(IOCTL_MP_FREE_VIDEO_MEMORY)) {
    const auto blk = As<MP_MEMORY_BLOCK>(s->in);
    EXPECT_EQ(s->status, 0u);
    EXPECT_TRUE(std::any_of(given.begin(), given.end(), [&](const MP_MEMORY_BLOCK& g) {
      return g.pvKernelAddress == blk.pvKernelAddress && g.ulChipAddress == blk.ulChipAddress;
    }));
    EXPECT_TRUE(Fact(s, "empty")) << "the freed block's entries stay";
  }
}

// The layout the memory manager builds its pools from is the adapter's: the frame buffer at its kernel
// mapping and bus address, the chip's memory size; the pool description names the PCI-GART table's
// transfer range (its last 4097 pages) the way the shared record keeps it.
TEST_F(DefaultRigDesktop, TheMemoryLayoutAndPoolsAreTheAdaptersOwn) {
  ASSERT_FALSE(Of(IOCTL_MP_QUERY_MEMORY_LAYOUT).empty());
  for (const Seen* s : Of(IOCTL_MP_QUERY_MEMORY_LAYOUT)) {
    ASSERT_EQ(s->status, 0u);
    ASSERT_EQ(s->out.size(), MP_MEMORY_LAYOUT_SIZE);
    const auto l = As<MP_MEMORY_LAYOUT>(s->out);
    EXPECT_EQ(l.ulSize, MP_MEMORY_LAYOUT_SIZE);
    for (ULONG k = 0; k < MP_MEMORY_KINDS; ++k) EXPECT_EQ(l.aBlocks[k].ulKind, k);
    const MP_MEMORY_BLOCK& fb = l.aBlocks[MP_MEMORY_KIND_FRAME_BUFFER];
    EXPECT_EQ(reinterpret_cast<std::uint64_t>(fb.pvKernelAddress), Fact(s, "frame_buffer"));
    EXPECT_EQ(fb.ulBusAddressLow | std::uint64_t{fb.ulBusAddressHigh} << 32, Fact(s, "fb_physical"));
    EXPECT_GT(fb.ulLength, 0u);
    EXPECT_EQ(l.ulMemorySize, Fact(s, "chip_memory"));
    EXPECT_LE(ULONGLONG{fb.ulLength}, l.ulMemorySize);
  }
  ASSERT_FALSE(Of(IOCTL_MP_QUERY_MEMORY_POOLS).empty());
  for (const Seen* s : Of(IOCTL_MP_QUERY_MEMORY_POOLS)) {
    ASSERT_EQ(s->status, 0u);
    const auto p = As<MP_MEMORY_POOLS>(s->out);
    ASSERT_FALSE(Fact(s, "pooled")) << "these boards keep a PCI-GART table";
    EXPECT_EQ(p.ulTransferPool, 1u);
    EXPECT_EQ(p.ulPages, MP_PCIGART_TAIL_PAGES);
    EXPECT_EQ(p.ulChipAddress, Fact(s, "aperture_base") + (Fact(s, "aperture_pages") - MP_PCIGART_TAIL_PAGES) * 4096);
  }
}

// The register aperture the memory manager's queue server writes through is the mapping the miniport
// made of the chip's register range; a register it reads through the miniport is the chip's.
TEST_F(DefaultRigDesktop, TheRegisterApertureAndRegisterReadsAreTheChips) {
  ASSERT_FALSE(Of(IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES).empty());
  for (const Seen* s : Of(IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES)) {
    ASSERT_EQ(s->status, 0u);
    EXPECT_NE(As<MP_PUBLIC_ACCESS_RANGES>(s->out).aRanges[1].pvVirtualAddress, nullptr);
    EXPECT_TRUE(Fact(s, "maps_registers"));
  }
  ASSERT_FALSE(Of(IOCTL_MP_ACCESS_REGISTERS).empty());
  for (const Seen* s : Of(IOCTL_MP_ACCESS_REGISTERS)) {
    ASSERT_EQ(s->status, 0u);
    const auto in = As<MP_REGISTER_ACCESS>(s->in);
    EXPECT_EQ(in.ulFlags, 1u) << "a read";
    EXPECT_EQ(As<ULONG>(s->out), Fact(s, "register")) << "register byte " << std::hex << in.ulOffset;
  }
}

// The engine's soft reset pulses the chip's reset register; the aperture restore writes the AGP window
// registers from the aperture the adapter holds (a board without AGP closes the window).
TEST_F(DefaultRigDesktop, TheSoftResetPulsesTheChipAndTheApertureRestoreWritesTheWindow) {
  ASSERT_FALSE(Of(IOCTL_MP_SOFT_RESET).empty());
  for (const Seen* s : Of(IOCTL_MP_SOFT_RESET)) {
    EXPECT_EQ(s->status, 0u);
    EXPECT_TRUE(Fact(s, "pulse")) << "adapter " << s->adapter;
  }
  ASSERT_FALSE(Of(IOCTL_MP_RESTORE_AGP_APERTURE).empty());
  bool agp = false;
  for (const Seen* s : Of(IOCTL_MP_RESTORE_AGP_APERTURE)) {
    EXPECT_EQ(s->status, 0u);
    const std::uint64_t base = Fact(s, "agp_base"), length = Fact(s, "agp_length");
    if (!length) continue;  // the PCI board: nothing to restore
    agp = true;
    EXPECT_TRUE(Fact(s, "written"));
    EXPECT_EQ(Fact(s, "reg92"), base & 0xFFFFFFFF);
    const std::uint64_t end = base + length - 1 + (Fact(s, "host_gart") ? 0x1000000 : 0);
    EXPECT_EQ(Fact(s, "reg83"), ((base >> 16) | (end & 0xFFFF0000)) & 0xFFFFFFFF);
  }
  EXPECT_TRUE(agp) << "the AGP board's aperture was never restored";
}

// The driver-wide lock record both display drivers and the memory manager take is one record, set up.
TEST_F(DefaultRigDesktop, EverySenderGetsTheOneSyncBlockSetUp) {
  ASSERT_FALSE(Of(IOCTL_MP_GET_SYNC_BLOCK).empty());
  const MP_SYNC_BLOCK* first = As<MP_SYNC_BLOCK_REPLY>(Of(IOCTL_MP_GET_SYNC_BLOCK).front()->out).pSyncBlock;
  for (const Seen* s : Of(IOCTL_MP_GET_SYNC_BLOCK)) {
    ASSERT_EQ(s->status, 0u);
    EXPECT_EQ(As<MP_SYNC_BLOCK_REPLY>(s->out).pSyncBlock, first) << "adapter " << s->adapter;
    EXPECT_TRUE(Fact(s, "set_up"));
  }
}

// The options the memory manager reads are the adapter key's: a value the installation left, the table's
// default for one it did not.
TEST_F(DefaultRigDesktop, OptionsTheMemoryManagerReadsAreTheAdapterKeys) {
  bool timeout = false, smart = false;
  for (const Seen* s : Of(IOCTL_MP_READ_OPTION)) {
    ASSERT_EQ(s->status, 0u);
    const auto v = As<MP_OPTION_VALUE>(s->out);
    if (As<ULONG>(s->in) == kSmartSaveTimeoutKey) {
      timeout = true;
      EXPECT_EQ(v.ulFound, 1u);
      EXPECT_EQ(v.ulType, MP_OPTION_TYPE_DWORD);
      EXPECT_EQ(v.ulValue, kSmartSaveTimeout);
    } else if (As<ULONG>(s->in) == kDisableSmartSaveKey) {
      smart = true;
      EXPECT_EQ(v.ulFound, 1u);
      EXPECT_EQ(v.ulValue, 1u) << "the table's default";
    }
  }
  EXPECT_TRUE(timeout && smart) << "the memory manager read neither option";
}

// The feature flags the display driver takes carry the adapter key's switches and what the bus allows
// (no AGP drawing from the PCI board).
TEST_F(DefaultRigDesktop, TheFeatureFlagsCarryTheKeysSwitchesAndTheBus) {
  ASSERT_FALSE(Of(IOCTL_MP_GET_FEATURE_FLAGS).empty());
  for (const Seen* s : Of(IOCTL_MP_GET_FEATURE_FLAGS)) {
    ASSERT_EQ(s->status, 0u);
    ASSERT_EQ(s->out.size(), sizeof(MP_FEATURE_FLAGS));
    const auto f = As<MP_FEATURE_FLAGS>(s->out);
    EXPECT_TRUE(f.ulDisable3 & MPF3_DISABLE_VBLANK_FLIP) << "adapter " << s->adapter;
    if (s->adapter != Default().first_head && s->adapter != Default().second_head)
      EXPECT_TRUE(f.ulDisable0 & MPF0_DISABLE_AGPDFB) << "the PCI board draws nothing from AGP memory";
  }
}

// The display's physical size the driver reports to the engine is the one the miniport answered for the
// mode (the monitor's size in millimetres).
TEST_F(DefaultRigDesktop, TheScreenSizeTheEngineGetsIsTheMiniportsDisplayLimits) {
  ASSERT_FALSE(Default().displays.empty());
  for (const DefaultBoot::Display& d : Default().displays) {
    SCOPED_TRACE(d.adapter);
    const Seen* last = nullptr;
    for (const Seen* s : Of(IOCTL_MP_QUERY_DISPLAY_CONFIG))
      if (s->adapter == d.adapter && s->status == 0) last = s;
    ASSERT_NE(last, nullptr);
    const auto mode = As<DAL_MODE>(last->in);
    EXPECT_EQ(mode.ulWidth, d.mode.dmPelsWidth);
    EXPECT_EQ(mode.ulHeight, d.mode.dmPelsHeight);
    const auto limits = As<MP_DISPLAY_LIMITS>(last->out);
    EXPECT_GT(limits.ulWidth, 0u);
    EXPECT_GT(limits.ulHeight, 0u);
    EXPECT_EQ(d.gdi.ulHorzSize, limits.ulWidth);
    EXPECT_EQ(d.gdi.ulVertSize, limits.ulHeight);
  }
}

// The display driver's colours reach the palette of the view's controllers; the shared values the mode
// list checks against are the shared record's device slot and this head's slot in it.
TEST_F(DefaultRigDesktop, ColoursReachTheViewsPaletteAndSharedValuesAreTheSharedRecords) {
  ASSERT_FALSE(Of(IOCTL_VIDEO_SET_COLOR_REGISTERS).empty());
  for (const Seen* s : Of(IOCTL_VIDEO_SET_COLOR_REGISTERS)) {
    EXPECT_EQ(s->status, 0u);
    EXPECT_TRUE(Fact(s, "palette")) << "adapter " << s->adapter;
  }
  ASSERT_FALSE(Of(IOCTL_MP_QUERY_SHARED_VALUES).empty());
  for (const Seen* s : Of(IOCTL_MP_QUERY_SHARED_VALUES)) {
    ASSERT_EQ(s->status, 0u);
    const auto v = As<MP_SHARED_VALUES>(s->out);
    EXPECT_EQ(v.ulDriverValue, Fact(s, "device"));
    EXPECT_NE(v.ulDriverValue, 0u) << "the memory manager's device is in the slot";
    EXPECT_EQ(v.ulDriverSlot, Fact(s, "role"));
    EXPECT_TRUE(v.ulDriverSlot == 1 || v.ulDriverSlot == 2) << v.ulDriverSlot;
  }
}

// The clock information the memory manager watches: the library watches no register on these chip
// families (neither has the PLL the watch follows), and the whole record comes back, naming none.
TEST_F(DefaultRigDesktop, TheClockInformationOfTheseFamiliesWatchesNothing) {
  ASSERT_FALSE(Of(IOCTL_MP_QUERY_CLOCK_INFO).empty());
  for (const Seen* s : Of(IOCTL_MP_QUERY_CLOCK_INFO)) {
    ASSERT_EQ(s->status, 0u);
    ASSERT_EQ(s->out.size(), MP_CLOCK_INFO_BYTES);
    const auto c = As<MP_CLOCK_INFO>(s->out);
    EXPECT_EQ(c.ulCount, 0u);
    EXPECT_EQ(c.aulRegister[0], 0u);
  }
}

// On a board of a family whose clocks the library follows but whose ROM gave no PLL values (a command-table
// ROM), the record the memory manager keeps names one register to watch, the chip's identity register,
// with the value the chip shows there: the watch compares exactly that register and value at each ring wrap.
TEST(ClockWatchRig, AFamilyWithoutRomPllValuesWatchesTheChipsIdentityRegister) {
  sim::machine::Machine m(sim::machine::ResolveRig("component"));
  std::vector<Seen> log;
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    tessivo::LoadDisplayDrivers(Tapped(tessivo::PortViews(port), &log, nullptr),
                                [&](const std::vector<tessivo::EnabledDisplay>& displays) {
                                  ASSERT_FALSE(displays.empty());
                                  ran = true;
                                });
  });
  ASSERT_TRUE(ran);
  const sim::hw::Chip& chip = m.pc().chip(0);
  ASSERT_EQ(chip.preset().family, 46u);
  const std::vector<const Seen*> asked = Sent(log, IOCTL_MP_QUERY_CLOCK_INFO);
  ASSERT_FALSE(asked.empty()) << "the memory manager never asked";
  for (const Seen* s : asked) {
    ASSERT_EQ(s->status, 0u);
    ASSERT_EQ(s->in.size(), sizeof(ULONG));
    ASSERT_EQ(s->out.size(), MP_CLOCK_INFO_BYTES);
    const auto c = As<MP_CLOCK_INFO>(s->out);
    EXPECT_EQ(c.ulCount, 1u);
    EXPECT_EQ(c.aulRegister[0], 960u) << "not the identity register";
    EXPECT_EQ(c.aulValue[0], std::uint32_t{chip.preset().device_id} << 16 | sim::hw::kVendorId)
        << "not the value the chip shows";
  }
  EXPECT_TRUE(Sent(log, IOCTL_MP_ADJUST_CLOCKS).empty()) << "the identity did not change, yet the clocks were set";
}

// A program asks the queue server what it offers: the memory manager claims the overlay from the miniport
// for the shown surface (a 16-bit format of its pitch and height), the miniport's display layer grants it
// and sets the chip's overlay conversion for that format, and the memory manager gives it back at once and
// answers that the overlay can be had on the head.
TEST_F(DefaultRigDesktop, TheQueueServersOverlayProbeIsGrantedAndGivenBack) {
  for (const DefaultBoot::Display& d : Default().displays) {
    SCOPED_TRACE(d.adapter);
    EXPECT_EQ(d.caps_result, CMMQS_ESCAPE_ENCODING) << "the capability query failed";
    // The memory manager of a chip sends through the view that opened it.
    std::vector<const Seen*> claims, releases;
    for (std::size_t i = d.caps_from; i < d.caps_to; ++i) {
      const Seen& s = Default().log[i];
      if (s.code == IOCTL_MP_ALLOC_OVERLAY) claims.push_back(&s);
      if (s.code == IOCTL_MP_FREE_OVERLAY) releases.push_back(&s);
    }
    ASSERT_EQ(claims.size(), 1u);
    const Seen* claim = claims.front();
    ASSERT_EQ(claim->status, 0u) << "the miniport refused the overlay";
    const auto r = As<MP_OVERLAY_REQUEST>(claim->in);
    EXPECT_EQ(r.ulFormat, MP_OVERLAY_FORMAT_5_6_5);
    EXPECT_GE(r.ulPitch, d.mode.dmPelsWidth * 4) << "the shown surface's pitch";
    EXPECT_GE(r.ulHeight, d.mode.dmPelsHeight);
    EXPECT_EQ(Fact(claim, "row") & ~0x10001u, 0u) << "16-bit RGB takes no conversion row";
    EXPECT_TRUE(Fact(claim, "offset") & 0x10000000);
    ASSERT_EQ(releases.size(), 1u) << "the probe gives the overlay back";
    EXPECT_EQ(releases.front()->status, 0u);
    EXPECT_TRUE(d.caps.flOther & QS_CAPS_OVERLAY);
  }
}

// The first head's mode set took both of the board's controllers into its view; the second head's start
// then meets a view that holds the controller it needs. The miniport makes room in the first view (its
// second controller given up), so each head ends with a controller and a display of its own, and both
// desktops come up.
TEST_F(DefaultRigDesktop, TheSecondHeadsStartTakesTheControllerTheFirstViewHeld) {
  const DefaultBoot& b = Default();
  ASSERT_NE(b.first_head, b.second_head);
  const Seen* start = nullptr;
  for (const Seen* s : Of(IOCTL_MP_SET_DISPLAY_MODE))
    if (s->adapter == b.second_head && s->status == 0) {
      start = s;
      break;
    }
  ASSERT_NE(start, nullptr) << "the second head never set a mode";
  const std::uint64_t before = Fact(start, "controllers_before"), after = Fact(start, "controllers_after");
  EXPECT_EQ(before & 0xFFFFFFFF, 3u) << "the first view held both controllers before";
  EXPECT_EQ(before >> 32, 0u);
  const ULONG first = after & 0xFFFFFFFF, second = after >> 32;
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_EQ(first & second, 0u) << "a controller of each view's own";
  const ULONG shown_after = static_cast<ULONG>(Fact(start, "first_displays_after"));
  const ULONG second_shows = static_cast<ULONG>(Fact(start, "second_displays_after"));
  EXPECT_NE(second_shows, 0u);
  EXPECT_EQ(shown_after & second_shows, 0u);
  EXPECT_NE(Fact(start, "first_displays_before") & second_shows, 0u) << "the first view gave up a display";
  EXPECT_EQ(b.displays.size(), 3u) << "every view's desktop came up";
}

// ---- the board array ----

std::optional<ULONG> KeyDword(sim::nt::vp::VideoPort& port, ULONG adapter, const std::u16string& name) {
  std::vector<UCHAR> v;
  if (!port.registry_get(AdapterOf(port, adapter), name, &v) || v.size() != 4) return std::nullopt;
  ULONG d = 0;
  std::memcpy(&d, v.data(), 4);
  return d;
}

// One boot of the 2 x 2 array: the spanning driver's requests at the start, a program's reading and
// writing of the array record through the desktop's escapes (the multi-screen bit taken off, then the
// record put back), and the desktop let go and taken back in between (its routing bracket).
struct ArrayBoot {
  std::vector<Seen> log;
  ULONG primary = 0;
  std::vector<ULONG> members;
  std::size_t modes = 0;  // desktop modes the display settings listed
  ULONG get_result = 0, off_result = 0, back_result = 0;
  MP_ARRAY_CONFIG got{}, kept_off{}, kept_back{};
  std::optional<ULONG> multi_off, sync_off, multi_back;
  std::size_t bracket_from = 0, bracket_to = 0;  // the log's span of the let-go and take-back
  bool ran = false;
  std::string why;  // the display report when the desktop did not come up
};

const ArrayBoot& Array() {
  static const ArrayBoot boot = [] {
    ArrayBoot b;
    sim::machine::Machine m(sim::machine::ResolveRig("array"));
    tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
      Probe probe = [&](Seen& s, bool after) {
        const HW_DEVICE_EXTENSION* e = ExtOf(port, s.adapter);
        if (!e || !after) return;
        // The receiving adapter's routing after the request, and the records of the adapter it routes to.
        s.facts["flags"] = e->ArrayConfig.ulFlags;
        s.facts["target"] = e->ulTargetAdapter;
        const HW_DEVICE_EXTENSION* t = nullptr;
        for (sim::nt::vp::Adapter* a : port.adapters()) {
          const auto* x = static_cast<const HW_DEVICE_EXTENSION*>(a->extension());
          if (x && x->ArrayConfig.ulAdapterNumber == e->ulTargetAdapter) t = x;
        }
        if (!t || !t->pShared) return;
        s.facts["target_shared"] = reinterpret_cast<std::uint64_t>(t->pShared);
        s.facts["target_device"] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(t->pShared->pvMmDevice));
        s.facts["target_role"] = t->ulDisplayIndex < 2 ? t->pShared->aucRoleBytes[t->ulDisplayIndex] : 0xFF;
        s.facts["target_memory"] = t->ulMemorySize;
      };
      const auto reports = tessivo::LoadDisplayDrivers(
          Tapped(tessivo::PortViews(port), &b.log, probe), [&](const std::vector<tessivo::EnabledDisplay>& displays) {
            if (displays.size() != 1) return;
            const tessivo::EnabledDisplay& desk = displays[0];
            b.primary = desk.adapter;
            b.members = desk.members;
            // The display settings list the desktop's modes (the spanning driver asks every member).
            if (auto modes = desk.device->modes()) b.modes = modes->size();
            const std::uint32_t app = m.kernel().processes().create("ARRAYCFG.EXE", 0);
            auto bytes = [](auto& r) { return std::span<BYTE>(reinterpret_cast<BYTE*>(&r), sizeof r); };
            b.get_result = Escape(*desk.device, app, ESC_GET_ARRAY_CONFIG, {}, bytes(b.got));
            const HW_DEVICE_EXTENSION* e = ExtOf(port, b.primary);
            // The program takes the array off and asks for synchronised displays.
            MP_ARRAY_CONFIG off = b.got;
            off.ulFlags = (off.ulFlags & ~(MP_ARRAY_MULTI_SCREEN | MP_ARRAY_MEMBER)) | MP_ARRAY_SYNC_DISPLAYS;
            b.off_result = Escape(*desk.device, app, ESC_SET_ARRAY_CONFIG, bytes(off), {});
            b.kept_off = e->ArrayConfig;
            b.multi_off = KeyDword(port, b.primary, u"MultiScreen");
            b.sync_off = KeyDword(port, b.primary, u"SyncDisplays");
            b.bracket_from = b.log.size();
            desk.device->assert_mode(false);
            desk.device->assert_mode(true);
            b.bracket_to = b.log.size();
            // And puts the record back as it read it.
            MP_ARRAY_CONFIG back = b.got;
            back.ulFlags &= ~MP_ARRAY_MEMBER;
            b.back_result = Escape(*desk.device, app, ESC_SET_ARRAY_CONFIG, bytes(back), {});
            b.kept_back = e->ArrayConfig;
            b.multi_back = KeyDword(port, b.primary, u"MultiScreen");
            b.ran = true;
          });
      if (!b.ran) b.why = tessivo::FormatDisplayReport(reports);
    });
    return b;
  }();
  return boot;
}

class ArrayRigDesktop : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Array().ran) << "the array's desktop did not come up:\n" << Array().why; }
  // What the spanning driver sent through the primary's view.
  static std::vector<const Seen*> Of(ULONG code, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    std::vector<const Seen*> v;
    const ArrayBoot& b = Array();
    for (std::size_t i = from; i < std::min(to, b.log.size()); ++i)
      if (b.log[i].code == code && b.log[i].adapter == b.primary) v.push_back(&b.log[i]);
    return v;
  }
  static std::uint64_t Fact(const Seen* s, const char* name) {
    auto it = s->facts.find(name);
    EXPECT_NE(it, s->facts.end()) << name << " not read for code " << std::hex << s->code;
    return it == s->facts.end() ? 0 : it->second;
  }
};

// The record the spanning driver and a program read is the primary's: the rig's 2 x 2 grid with its
// overlap and map, the multi-screen bit, and the member bit (its own map lists it).
TEST_F(ArrayRigDesktop, TheArrayRecordReadIsThePrimarysWithTheMemberBit) {
  const ArrayBoot& b = Array();
  ASSERT_FALSE(Of(IOCTL_MP_GET_ARRAY_CONFIG).empty());
  for (const Seen* s : Of(IOCTL_MP_GET_ARRAY_CONFIG)) {
    ASSERT_EQ(s->status, 0u);
    ASSERT_EQ(s->out.size(), sizeof(MP_ARRAY_CONFIG));
  }
  const auto c = As<MP_ARRAY_CONFIG>(Of(IOCTL_MP_GET_ARRAY_CONFIG).front()->out);
  EXPECT_EQ(c.ulColumns, 2u);
  EXPECT_EQ(c.ulRows, 2u);
  EXPECT_EQ(c.lOverlapX, 32);
  EXPECT_EQ(c.lOverlapY, 0);
  EXPECT_EQ(c.ulFlags & (MP_ARRAY_MULTI_SCREEN | MP_ARRAY_MEMBER), MP_ARRAY_MULTI_SCREEN | MP_ARRAY_MEMBER);
  const UCHAR map[] = {0, 1, 2, 3, 0xFF};
  EXPECT_EQ(std::memcmp(c.aucArrayMap, map, sizeof map), 0);
  EXPECT_EQ(b.get_result, 1u);
  EXPECT_EQ(std::memcmp(&b.got, &c, sizeof c), 0) << "the program's escape reads the same record";
}

// The board the spanning driver selects is the one its redirected requests run on: the device
// information, the mode count and list and the shared values of each member come from that member's
// adapter, and every member is asked.
TEST_F(ArrayRigDesktop, EachSelectedMembersRequestsRunOnThatMember) {
  const ArrayBoot& b = Array();
  std::vector<ULONG> selected;
  for (const Seen* s : Of(IOCTL_MP_SET_TARGET_ADAPTER)) {
    ASSERT_EQ(s->status, 0u);
    EXPECT_EQ(Fact(s, "target"), As<ULONG>(s->in)) << "the selection is the adapter's target";
    selected.push_back(As<ULONG>(s->in));
  }
  for (ULONG member : b.members)
    EXPECT_NE(std::find(selected.begin(), selected.end(), member), selected.end()) << "member " << member;
  std::set<std::uint64_t> shared;
  ASSERT_FALSE(Of(IOCTL_MP_GET_DEVICE_INFO).empty());
  for (const Seen* s : Of(IOCTL_MP_GET_DEVICE_INFO)) {
    ASSERT_EQ(s->status, 0u);
    const auto info = As<MP_DEVICE_INFO>(s->out);
    EXPECT_EQ(reinterpret_cast<std::uint64_t>(info.pSharedAdapter), Fact(s, "target_shared"));
    shared.insert(reinterpret_cast<std::uint64_t>(info.pSharedAdapter));
  }
  EXPECT_EQ(shared.size(), b.members.size()) << "the device information of every member";
  ASSERT_FALSE(Of(IOCTL_MP_QUERY_MODE_COUNT).empty());
  std::set<ULONG> counted;
  for (const Seen* s : Of(IOCTL_MP_QUERY_MODE_COUNT)) {
    ASSERT_EQ(s->status, 0u);
    EXPECT_GT(As<ULONG>(s->out), 0u);
    counted.insert(static_cast<ULONG>(Fact(s, "target")));
  }
  EXPECT_EQ(counted.size(), b.members.size());
  EXPECT_GT(b.modes, 0u) << "no desktop mode came of the members' lists";
  ASSERT_FALSE(Of(IOCTL_MP_QUERY_MODE_LIST).empty());
  for (const Seen* s : Of(IOCTL_MP_QUERY_MODE_LIST)) {
    ASSERT_EQ(s->status, 0u);
    const ULONG asked = As<ULONG>(s->in);
    ASSERT_EQ(s->out.size(), asked * sizeof(DAL_MODE));
    bool monitors = false;  // the member's monitor runs 1024 x 768 at 60 Hz
    for (ULONG i = 0; i < asked; ++i) {
      DAL_MODE mode;
      std::memcpy(&mode, s->out.data() + i * sizeof mode, sizeof mode);
      monitors = monitors || (mode.ulWidth == 1024 && mode.ulHeight == 768 && mode.ulRefreshRate == 60);
    }
    EXPECT_TRUE(monitors) << "member " << Fact(s, "target");
  }
  ASSERT_FALSE(Of(IOCTL_MP_QUERY_SHARED_VALUES).empty());
  for (const Seen* s : Of(IOCTL_MP_QUERY_SHARED_VALUES)) {
    ASSERT_EQ(s->status, 0u);
    const auto v = As<MP_SHARED_VALUES>(s->out);
    EXPECT_EQ(v.ulDriverValue, Fact(s, "target_device"));
    EXPECT_EQ(v.ulDriverSlot, Fact(s, "target_role"));
  }
}

// A program's record goes to the primary and its key: the multi-screen bit off and synchronised
// displays on; the adapter number and the bits found at start stay the adapter's. Put back, the array
// is on again.
TEST_F(ArrayRigDesktop, AProgramsArrayRecordIsStoredAndWrittenToThePrimarysKey) {
  const ArrayBoot& b = Array();
  ASSERT_EQ(Of(IOCTL_MP_SET_ARRAY_CONFIG).size(), 2u);
  for (const Seen* s : Of(IOCTL_MP_SET_ARRAY_CONFIG)) EXPECT_EQ(s->status, 0u);
  EXPECT_EQ(b.off_result, 1u);
  EXPECT_EQ(b.kept_off.ulFlags & (MP_ARRAY_MULTI_SCREEN | MP_ARRAY_SYNC_DISPLAYS), MP_ARRAY_SYNC_DISPLAYS);
  EXPECT_EQ(b.kept_off.ulAdapterNumber, b.got.ulAdapterNumber);
  EXPECT_EQ(b.multi_off, std::optional<ULONG>(0));
  EXPECT_EQ(b.sync_off, std::optional<ULONG>(1));
  EXPECT_EQ(b.back_result, 1u);
  EXPECT_TRUE(b.kept_back.ulFlags & MP_ARRAY_MULTI_SCREEN);
  EXPECT_FALSE(b.kept_back.ulFlags & MP_ARRAY_SYNC_DISPLAYS);
  EXPECT_EQ(b.multi_back, std::optional<ULONG>(1));
}

// With the multi-screen bit off, the desktop let go and taken back routes its boards' requests through
// the redirect bit: set on the primary before the first board is selected, and cleared at the end.
TEST_F(ArrayRigDesktop, TheRoutingBracketSetsTheRedirectBitAndClearsIt) {
  const ArrayBoot& b = Array();
  const auto flags = Of(IOCTL_MP_SET_REDIRECT_FLAG, b.bracket_from, b.bracket_to);
  ASSERT_EQ(flags.size(), 4u) << "a bracket around the let-go and one around the take-back";
  for (std::size_t i = 0; i < flags.size(); ++i) {
    ASSERT_EQ(flags[i]->status, 0u);
    const bool on = i % 2 == 0;
    EXPECT_EQ(As<MP_ARRAY_CONFIG>(flags[i]->in).ulFlags & MP_ARRAY_REDIRECT, on ? MP_ARRAY_REDIRECT : 0u);
    EXPECT_EQ(Fact(flags[i], "flags") & MP_ARRAY_REDIRECT, on ? MP_ARRAY_REDIRECT : 0u);
    EXPECT_FALSE(Fact(flags[i], "flags") & MP_ARRAY_MULTI_SCREEN);
  }
  // Inside each bracket the boards are selected with the redirect bit on.
  const auto selections = Of(IOCTL_MP_SET_TARGET_ADAPTER, b.bracket_from, b.bracket_to);
  ASSERT_FALSE(selections.empty());
  for (const Seen* s : selections) EXPECT_TRUE(Fact(s, "flags") & MP_ARRAY_REDIRECT);
}

}  // namespace requests_desktop

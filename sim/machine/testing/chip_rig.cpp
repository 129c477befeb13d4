/*
 * Builds a one-board simulated machine and prepares its chip until a command ring can be fed. The
 * constructor maps the registers and the frame buffer first, because the AGP and PCI-GART set-up
 * program the chip through that register mapping and the PCI-GART is placed from the frame
 * buffer's end. A caller then loads microcode, calls setup_ring(), which leaves the command
 * processor stopped, and starts it with run_cp(). The CardMemory values handed out own nothing:
 * the destructor frees the pages behind the GART ranges, so they must not be used after the rig.
 */
#include "machine/testing/chip_rig.h"

#include <bit>
#include <stdexcept>

#include "hw/chip.h"
#include "hw/engine/card_space.h"
#include "hw/engine/packets.h"
#include "hw/presets.h"
#include "hw/registers.h"
#include "nt/clock.h"
#include "nt/physmem.h"
#include "win/mm.h"

namespace sim::machine::testing {

using namespace hw::reg;

CardMemory CardMemory::part(std::size_t offset, std::size_t n) const {
  // Comparing n with what is left after offset avoids a sum that could wrap. An empty part exactly
  // at the end (offset == bytes, n == 0) is allowed.
  if (offset > bytes || n > bytes - offset) throw std::out_of_range("card memory: part beyond the end");
  return {std::uint32_t(card + offset), cpu + offset, n};
}

// The index counts dwords: in 4096 bytes, 1023 is the last one (4 * 1023 + 4 = 4096) and 1024
// throws. The volatile read makes each call load memory again, so a polling loop sees what the
// chip has written since.
std::uint32_t CardMemory::dword(std::size_t i) const {
  if (4 * i + 4 > bytes) throw std::out_of_range("card memory: dword beyond the end");
  return reinterpret_cast<const volatile std::uint32_t*>(cpu)[i];
}

namespace {

hw::RigDesc OneBoard(const ChipRigOptions& o, const hw::ChipPreset& p) {
  hw::RigDesc rig;
  rig.name = "chip-rig";
  hw::BoardDesc b;
  b.name = "board0";
  b.chip = o.chip;
  b.memory_mb = o.memory_mb;
  // An AGP chip sits at bus 1, device 0; a chip on another bus kind at bus 0, device 2.
  b.bus = p.bus == hw::BusKind::Agp ? 1 : 0;
  b.device = p.bus == hw::BusKind::Agp ? 0 : 2;
  b.family50_cp = o.family50;
  rig.boards = {b};
  return rig;
}

}  // namespace

ChipRig::ChipRig(ChipRigOptions o) {
  const hw::ChipPreset* p = hw::FindPreset(o.chip);
  if (!p) throw std::invalid_argument("chip rig: unknown chip " + o.chip);
  machine_ = std::make_unique<Machine>(OneBoard(o, *p));
  chip_ = &machine_->pc().chip(0);
  nt::PhysicalMemory& phys = kernel().phys();
  hw::ChipFunction& f0 = chip_->function(0);
  registers_ =
      static_cast<volatile ULONG*>(phys.map(f0.bar_base(2), hw::Chip::kRegisterApertureSize, nt::Caching::NonCached));
  const std::size_t fb_bytes = chip_->memory_size();
  // The register's low half holds the top 16 bits of the card address: 0xE000 there means the
  // frame buffer starts at 0xE0000000.
  fb_ = {(chip_->peek(kFbLocation) & 0xFFFF) << 16,
         static_cast<std::uint8_t*>(phys.map(f0.bar_base(0), fb_bytes, nt::Caching::WriteCombined)), fb_bytes};
  if (!registers_ || !fb_.cpu) throw std::runtime_error("chip rig: the chip's BARs could not be mapped");
  machine_->pc().set_interrupt_handler([this](hw::Chip&) {
    // Counted before the handler runs, so a handler that reads interrupts() finds its own edge
    // included.
    interrupts_.fetch_add(1);
    std::function<void()> h;
    {
      // The handler is copied under the lock and called outside it, so it may itself call
      // on_interrupt() without deadlocking on this non-recursive mutex.
      std::lock_guard g(handler_mu_);
      h = handler_;
    }
    if (h) h();
  });
  if (p->bus == hw::BusKind::Agp && machine_->pc().host().aperture_size()) setup_agp(o.agp_pages);
  // The miniport gives a PCI-GART to every chip but the PCI Express parts and those with the extended
  // pooled GART.
  if (!(p->caps[0] & hw::cap::k0NoAgp) && !(p->caps[5] & hw::cap::k5PooledGartExtended))
    setup_pci_gart(o.pci_gart_pages);
}

ChipRig::~ChipRig() {
  // The interrupt callback captures this, so it is detached before anything else is torn down.
  // Below, each mapping goes before the pages it shows, and each step is skipped if its set-up did
  // not run.
  machine_->pc().set_interrupt_handler(nullptr);
  nt::PhysicalMemory& phys = kernel().phys();
  if (pci_gart_.cpu) phys.unmap(pci_gart_.cpu, pci_gart_.bytes);
  if (pci_gart_table_) phys.free_contiguous_mapped(pci_gart_table_);
  if (!pci_gart_pages_.empty()) phys.free_pages(pci_gart_pages_.data(), pci_gart_pages_.size());
  if (agp_.cpu) phys.unmap(agp_.cpu, agp_.bytes);
  if (!agp_pages_.empty()) phys.free_pages(agp_pages_.data(), agp_pages_.size());
  if (agp_table_) {
    // The table was allocated as one contiguous run but goes back through free_pages(), which
    // takes a list, so its page addresses are rebuilt from the first one.
    std::vector<std::uint64_t> table;
    for (std::size_t i = 0; i < agp_table_pages_; ++i) table.push_back(agp_table_ + i * nt::kPageSize);
    phys.free_pages(table.data(), table.size());
  }
  // The frame buffer's and the registers' mappings go with the machine, just after: its next machine of
  // this process finds the frame buffer's mapping in place.
}

void ChipRig::setup_agp(std::size_t pages) {
  nt::PhysicalMemory& phys = kernel().phys();
  hw::HostBridge& host = machine_->pc().host();
  const std::uint64_t aperture = host.aperture_base(), size = host.aperture_size();
  pages = std::min<std::size_t>(pages, size / nt::kPageSize);
  if (!pages) return;
  // One 4-byte entry for each page of the whole aperture, rounded up to pages: 64 MB of 4 KB pages
  // needs 16384 entries, 65536 bytes, 16 table pages. Only the first `pages` entries are filled
  // below.
  agp_table_pages_ = (size / nt::kPageSize * 4 + nt::kPageSize - 1) / nt::kPageSize;
  auto table = phys.allocate_contiguous(agp_table_pages_, nt::FrameUse::Contiguous, 0, nt::k4G - 1);
  agp_pages_ = phys.allocate_pages(pages, nt::FrameUse::MdlPages);
  if (!table || agp_pages_.size() != pages) throw std::runtime_error("chip rig: no memory for the AGP pages");
  agp_table_ = *table;
  for (std::size_t i = 0; i < pages; ++i) {
    const std::uint32_t entry = std::uint32_t(agp_pages_[i]) | 1;
    phys.write(agp_table_ + 4 * i, &entry, 4);
  }
  // The bridge learns the table's address only once the entries are written, and the enable bit
  // comes last, added to the control bits already there.
  host.config_write(hw::HostBridge::kGartTable, 4, std::uint32_t(agp_table_));
  host.config_write(hw::HostBridge::kGartControl, 4,
                    host.config_read(hw::HostBridge::kGartControl, 4) | hw::HostBridge::kGartEnable);
  // The chip's AGP window covers the aperture at the same card address.
  write(kAgpLocation, std::uint32_t(((aperture + size - 1) & 0xFFFF0000u) | (aperture >> 16)));
  // With a 64 MB aperture at 0xE0000000, the window register just written holds 0xE3FFE000: the
  // last 64 KB block in the high half, the first in the low half.
  write(kAgpBase, std::uint32_t(aperture));
  agp_ = {std::uint32_t(aperture),
          static_cast<std::uint8_t*>(phys.map_pages(agp_pages_.data(), pages, nt::Caching::WriteCombined)),
          pages * nt::kPageSize};
}

void ChipRig::setup_pci_gart(std::size_t pages) {
  nt::PhysicalMemory& phys = kernel().phys();
  const bool wide = chip_->preset().caps[5] & hw::cap::k5PciGart64;
  // The table spans the full 64 MB aperture however few pages are backed: with 4 KB pages, 16384
  // entries, so 64 KB, or 128 KB with wide entries. The base below is rounded up: a frame buffer
  // ending at 0xE2000000 puts it at 0xE4000000, one ending at 0xE8000000 leaves it there.
  const std::size_t entries = kPciGartApertureBytes / nt::kPageSize;
  pages = std::min(pages, entries);
  if (!pages) return;
  // Right behind the frame buffer in card space, 64 MB aligned.
  pci_gart_base_ =
      std::uint32_t((fb_.card + fb_.bytes + kPciGartApertureBytes - 1) & ~std::uint64_t(kPciGartApertureBytes - 1));
  auto table = phys.allocate_contiguous_mapped(entries * (wide ? 8 : 4), 0, nt::k4G - 1, 0, nt::Caching::Cached);
  pci_gart_pages_ = phys.allocate_pages(pages, nt::FrameUse::MdlPages);
  if (!table.kva || pci_gart_pages_.size() != pages) throw std::runtime_error("chip rig: no memory for the PCI-GART");
  pci_gart_table_ = table.kva;
  // The table's fresh pages read zero (no page mapped): only the entries that map a page are written.
  auto* t32 = static_cast<std::uint32_t*>(table.kva);
  for (std::size_t i = 0; i < pages; ++i) {
    if (wide) {
      // A wide entry is two dwords, the page address's low half first.
      t32[2 * i] = std::uint32_t(pci_gart_pages_[i]);
      t32[2 * i + 1] = std::uint32_t(pci_gart_pages_[i] >> 32);
    } else {
      t32[i] = std::uint32_t(pci_gart_pages_[i]);
    }
  }
  if (wide) {
    write(kPciGartTableLow, std::uint32_t(table.physical));
    write(kPciGartTableHigh, std::uint32_t(table.physical >> 32));
  } else {
    write(kPciGartTable, std::uint32_t(table.physical));
  }
  // The range is inclusive, so a base of 0xE8000000 gives a last address of 0xEBFFFFFF. Table and
  // range are in place before the control bit turns translation on.
  write(kPciGartFirst, pci_gart_base_);
  write(kPciGartLast, pci_gart_base_ + kPciGartApertureBytes - 1);
  write(kPciGartControl, read(kPciGartControl) | kPciGartOn);
  pci_gart_ = {pci_gart_base_,
               static_cast<std::uint8_t*>(phys.map_pages(pci_gart_pages_.data(), pages, nt::Caching::Cached)),
               pages * nt::kPageSize};
}

// The index counts 32-bit registers, not bytes: register 452 lies at byte offset 0x710.
ULONG ChipRig::read(ULONG index) { return READ_REGISTER_ULONG(const_cast<ULONG*>(registers_ + index)); }
void ChipRig::write(ULONG index, ULONG value) { WRITE_REGISTER_ULONG(const_cast<ULONG*>(registers_ + index), value); }

// Replaces the previous handler; an empty function leaves only the counting. An interrupt that has
// already copied the old handler may still run it after this returns.
void ChipRig::on_interrupt(std::function<void()> handler) {
  std::lock_guard g(handler_mu_);
  handler_ = std::move(handler);
}

std::uint64_t ChipRig::now() { return kernel().clock().now_ns(); }

void ChipRig::pause() { kernel().clock().tick(); }

void ChipRig::advance(std::uint64_t ns) { kernel().clock().advance(ns); }

std::uint32_t ChipRig::microcode_word(unsigned table, std::uint32_t i) {
  // The word depends only on table and index, so a test can recompute what was loaded; word 0 of
  // table 0 is 0x1BDC846B. The odd multiplier and the reversible shift-xor keep the words of one
  // table distinct.
  std::uint32_t x = (i + 1) * 0x9E3779B9u ^ (table + 1) * 0x85EBCA6Bu;
  return x ^ (x >> 15);
}

// On family 50 `pairs` counts single dwords and applies to each of the two tables; otherwise it
// counts high/low pairs. Larger counts are cut to the table size. The address is set once, before
// the data writes, and family 50 is left halted until run_cp().
void ChipRig::load_microcode(std::optional<std::uint32_t> pairs) {
  if (chip_->config().family50_cp) {
    write(kF50MeControl, read(kF50MeControl) | kF50MeEnable | kF50MeHalt);
    const std::uint32_t n = pairs.value_or(kF50UcodeDwords);
    write(kF50UcodeAddress, 0);
    for (std::uint32_t i = 0; i < n && i < kF50UcodeDwords; ++i) write(kF50UcodeData, microcode_word(0, i));
    write(kF50Ucode2Address, 0);
    for (std::uint32_t i = 0; i < n && i < kF50UcodeDwords; ++i) write(kF50Ucode2Data, microcode_word(1, i));
    return;
  }
  write(kMeControl, 0x401F0000);
  write(kUcodeAddress, 0);
  for (std::uint32_t i = 0; i < pairs.value_or(kUcodePairs) && i < kUcodePairs; ++i) {
    write(kUcodeHigh, microcode_word(0, 2 * i));
    write(kUcodeLow, microcode_word(0, 2 * i + 1));
  }
}

void ChipRig::run_cp(bool run) {
  if (chip_->config().family50_cp) {
    const ULONG v = read(kF50MeControl);
    // Releasing clears halt and sets enable in one write; stopping only adds halt and leaves
    // enable as it was.
    write(kF50MeControl, run ? (v & ~kF50MeHalt) | kF50MeEnable : v | kF50MeHalt);
    return;
  }
  // Only the top four bits change: the mode when running, zero when stopped. The low 28 bits are
  // kept.
  write(kCpMode, (read(kCpMode) & 0x0FFFFFFFu) | (run ? kModeRun << kModeShift : 0));
}

RingWriter ChipRig::setup_ring(CardMemory ring, CardMemory read_back, std::uint32_t start_skip, std::uint32_t start) {
  if (!ring || !std::has_single_bit(ring.bytes) || ring.bytes < (1u << kRingMinLog2) ||
      ring.bytes > (1u << kRingMaxLog2) || (ring.card & 63))
    throw std::invalid_argument("chip rig: a ring is a 64-byte aligned power of two of 512 bytes to 16 MB");
  // The size field written below is the log2 of the ring in 8-byte units: 64 KB gives 16 - 3 = 13.
  const std::uint32_t log2 = std::uint32_t(std::countr_zero(ring.bytes));
  run_cp(false);  // the pointers move while it is stopped
  write(kRingBase, ring.card);
  write(kRingControl,
        (read(kRingControl) & ~(kRingSizeMask | kRingNoReadBack)) | (log2 - 3) | (read_back ? 0 : kRingNoReadBack));
  // `start` is a dword index, so a 4096-byte ring accepts 0 to 1023.
  if (start >= ring.bytes / 4) throw std::invalid_argument("chip rig: the ring starts beyond its end");
  if (read_back) {
    write(kRingReadAddress, read_back.card);
    *reinterpret_cast<volatile std::uint32_t*>(read_back.cpu) = start;
  }
  // Equal pointers mean an empty ring, so nothing is fetched until the writer moves the write
  // pointer. The read-back dword was set to the same value, or the writer would begin from a stale
  // position.
  write(kRingRead, start);
  write(kRingWrite, start);
  RingWriter::Setup s;
  s.ring = ring.dwords();
  s.dwords = std::uint32_t(ring.bytes / 4);
  s.start_skip = start_skip;
  // With read-back the writer polls plain memory, and time passes only through pause() in
  // wait_round; without it, each poll is a register access. The callbacks capture the rig, so the
  // writer must not outlive it.
  if (read_back)
    s.read_pointer = [p = reinterpret_cast<volatile std::uint32_t*>(read_back.cpu)] { return *p; };
  else
    s.read_pointer = [this] { return read(kRingRead); };
  s.write_pointer = [this](std::uint32_t w) { write(kRingWrite, w); };
  s.wait_round = [this] { pause(); };
  return RingWriter(std::move(s), start);
}

}  // namespace sim::machine::testing

/*
 * Builds a simulated PC from a rig description, then wires it into a platform. Construction claims
 * the process-wide slot, creates the bridges, hub, chips, monitors and ROM images, and sets up AGP
 * through configuration space alone. plug_into then reserves address windows, writes them into the
 * BARs and connects memory, registers, ports, interrupts and timed events. After that a chip's bus
 * transfers come back through dma, which translates aperture addresses with the GART and sends
 * each piece to a chip's registers or to the platform. unplug has to run while the platform still
 * exists; the destructor calls it too.
 */
#include "hw/pc.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "hw/edid.h"
#include "hw/monitor.h"
#include "hw/rom.h"

namespace sim::hw {

namespace {
// Claimed by the Pc constructor, cleared by the destructor or by a constructor that fails after
// claiming it. It does not own the PC.
std::atomic<Pc*> g_pc{nullptr};

// The I/O BAR's ports lead to the chip's index and data ports.
class IoPorts : public nt::PortHandler {
 public:
  IoPorts(Chip& c, std::uint16_t base) : chip_(c), base_(base) {}
  // The chip sees offsets, not port numbers: port 0xC104 on a base of 0xC100 is offset 4.
  std::uint32_t port_read(std::uint16_t port, unsigned size) override { return chip_.io_read(port - base_, size); }
  void port_write(std::uint16_t port, unsigned size, std::uint32_t v) override { chip_.io_write(port - base_, size, v); }

 private:
  Chip& chip_;
  std::uint16_t base_;
};
}  // namespace

HostBridge::HostBridge(const HostBridgeDesc& d)
    : PciBridge("host", d.vendor, d.device, d.revision,
                Agp{.cap_offset = d.agp.present ? d.agp.cap_offset : std::uint8_t(0),
                    .version = d.agp.version,
                    .rates = d.agp.rates,
                    .fast_write = d.agp.fast_write,
                    .sideband = d.agp.sideband,
                    .request_depth = d.agp.request_depth}) {
  // Without AGP the capability offset passed above is 0, no BAR is added and aperture_size_ stays
  // 0, which plug_into, translate_aperture and in_agp_aperture all read as "no aperture".
  if (d.agp.present) {
    aperture_size_ = std::uint64_t(d.agp.aperture_mb) << 20;
    add_bar(0, aperture_size_, false, true, 0);
  }
}

// The AGP rate code of the command and status registers for a rate of 1, 2, 4 or 8: the rate's own bit
// in AGP 2.0 signalling, 4x and 8x as bits 0 and 1 in AGP 3.0 signalling; 0 when the mode has no such rate.
std::uint32_t AgpRateCode(unsigned rate, bool agp3) {
  if (agp3) return rate == 4 ? 1 : rate == 8 ? 2 : 0;
  return rate == 1 || rate == 2 || rate == 4 ? rate : 0;
}

std::uint32_t AgpFirmwareCode(std::uint32_t bridge_status, std::uint32_t chip_status, unsigned rate) {
  constexpr std::uint32_t kRates = 0x7, kAgp3 = 0x8;
  // The same rate bit means different speeds in the two modes (bit 1 is 2x in AGP 2.0 but 8x in
  // AGP 3.0), so masks from different modes cannot be intersected.
  if ((bridge_status & kAgp3) != (chip_status & kAgp3)) return 0;
  const std::uint32_t common = bridge_status & chip_status & kRates;
  // A requested rate is taken or refused, with no fallback to a slower one: rate 8 in AGP 3.0 is
  // code 2 and survives a common mask of 0x3, while rate 4 in AGP 2.0 against the same mask gives
  // 0.
  if (rate) {
    const std::uint32_t code = AgpRateCode(rate, bridge_status & kAgp3);
    return code & common;
  }
  // Highest bit first, so the fastest shared rate wins: a common mask of 0x3 misses bit 4 and
  // returns 2.
  for (std::uint32_t bit = 4; bit; bit >>= 1)
    if (common & bit) return bit;
  return 0;
}

HubDevice::HubDevice(std::uint16_t vendor, std::uint16_t device) : PciFunction("hub") {
  poke16(pcicfg::kVendor, vendor);
  poke16(pcicfg::kDevice, device);
  poke8(pcicfg::kClass, 0x08);
  poke8(pcicfg::kSubClass, 0x80);
  // Memory decoding is on from the start; the BAR itself gets its address in plug_into.
  poke16(pcicfg::kCommand, pcicfg::kCmdMemory);
  add_bar(0, kWindowSize, false, false, 0);
}

Pc::Pc(const RigDesc& rig) : rig_(rig) {
  Pc* expected = nullptr;
  // Claimed before anything is built and outside the try block, so a refused second PC does not
  // clear the first one's slot.
  if (!g_pc.compare_exchange_strong(expected, this)) throw std::logic_error("a PC already exists in this process");
  // The destructor does not run for a constructor that throws, so the handler below has to free
  // the slot itself.
  try {
    host_ = std::make_unique<HostBridge>(rig.host);
    pci_.add({0, 0, 0}, host_.get());
    if (rig.host.agp_bridge) {
      agp_bridge_ = std::make_unique<PciBridge>("agp-bridge", rig.host.bridge_vendor, rig.host.bridge_device, 1,
                                                PciBridge::Agp{}, 1);
      pci_.add({0, 1, 0}, agp_bridge_.get());
      pci_.add_bus(1);
      // Offsets below 0x40 belong to the standard configuration header and are skipped, so a rig's
      // entries cannot overwrite the identity or BARs the constructor set.
      for (auto [off, v] : rig.host.bridge_config)
        if (off >= 0x40) agp_bridge_->poke8(off, v);
    }
    // Applied before the boards are built, because post_agp reads the bridge's AGP status and must
    // see the rig's values.
    for (auto [off, v] : rig.host.config)
      if (off >= 0x40) host_->poke8(off, v);
    if (rig.host.hub_device) {
      hub_ = std::make_unique<HubDevice>(rig.host.vendor, rig.host.hub_device);
      pci_.add({0, 6, 0}, hub_.get());
    }
    for (const BoardDesc& b : rig.boards) {
      const ChipPreset* p = FindPreset(b.chip);
      if (!p) throw std::invalid_argument("board " + b.name + ": unknown chip " + b.chip);
      if (hub_ && b.bus == 0 && b.device == 6) throw std::invalid_argument("board " + b.name + ": 0:6 is the chipset hub");
      ChipConfig cfg;
      cfg.name = b.name;
      cfg.memory_mb = b.memory_mb;
      cfg.rom_kind = b.rom ? *b.rom : p->rom;
      cfg.rom_page = b.rom_page;
      cfg.vga = b.vga;
      cfg.halved_memory = b.halved_memory;
      cfg.cursor_mode3 = b.cursor_mode3;
      cfg.family50_cp = b.family50_cp;
      cfg.capture = b.capture;
      cfg.vip_devices = b.vip_devices;
      cfg.regulator = b.regulator;
      cfg.tv_i2c_encoder = b.tv_i2c_encoder;
      cfg.unset_caps = b.unset_caps;
      cfg.set_caps = b.set_caps;
      RomRecipe recipe = b.rom_recipe ? *b.rom_recipe : RomRecipe{};
      // Overrides the kind in a recipe the rig supplies, so that the image and the chip's
      // configuration agree.
      recipe.kind = cfg.rom_kind;
      if (b.capture) {
        recipe.hardware_table = b.capture->hardware_table;
        recipe.multimedia_table = b.capture->multimedia_table;
      }
      // The recipe gets the resolved size, with the preset's default in place of 0; cfg.memory_mb
      // above keeps the rig's raw value.
      recipe.memory_mb = b.memory_mb ? b.memory_mb : p->default_memory_mb;
      recipe.regulator = b.regulator;
      recipe.tv_i2c_encoder = b.tv_i2c_encoder;
      // Monitors are made before the ROM because the recipe depends on them: the panel's EDID, the
      // dual-link flags and the TV and video-out tables. They can be attached only once the chip
      // exists. With several LCD entries the last one's EDID is used.
      std::vector<std::shared_ptr<Monitor>> monitors;
      for (const MonitorDesc& m : b.monitors) {
        monitors.push_back(std::make_shared<Monitor>(m, EdidForMonitor(m)));
        if (m.output == Output::Lcd) recipe.panel_edid = monitors.back()->edid();
        if (m.output == Output::Dfp && m.dual_link) recipe.dfp_dual_link = true;
        if (m.output == Output::DfpExternal && m.dual_link) recipe.dfpx_dual_link = true;
        // This replaces a TV table already in the rig's recipe, whereas the video-out default
        // below fills in only an empty one.
        if (m.output == Output::Tv && recipe.kind == RomKind::Legacy) recipe.tv_table = DefaultTvTable();
        if (m.output == Output::ComponentVideo && recipe.kind == RomKind::Legacy && recipe.video_out.empty())
          recipe.video_out = DefaultVideoOut();
      }
      cfg.rom = BuildRom(*p, recipe);
      Board board;
      board.chip = std::make_unique<Chip>(*p, std::move(cfg));
      for (auto& m : monitors) board.chip->attach_monitor(m->output(), m);
      board.at = {b.bus, b.device, 0};
      // A chip's functions share one bus and device number and differ only in the function number.
      for (unsigned f = 0; f < board.chip->function_count(); ++f)
        pci_.add({b.bus, b.device, std::uint8_t(f)}, &board.chip->function(f));
      if (b.vga) {
        vga_owner_ = board.chip.get();
        bios_ = std::make_unique<VideoBios>(*board.chip, vga_);
      }
      // Moving the board, or growing the vector later, leaves the chip where it is on the heap, so
      // the pointers already held by the PCI bus and vga_owner_ stay valid. The local board is
      // empty from here on, hence chips_.back() below.
      chips_.push_back(std::move(board));
      if (b.bus == 1) post_agp(*chips_.back().chip, b.agp_rate);
    }
  } catch (...) {
    g_pc.store(nullptr);
    throw;
  }
}

// What the system firmware does for the card in the AGP slot before any driver runs: both ends at a rate
// they share (the rig's, else the fastest), sideband where both offer it, the target's request depth in
// the card's command, and AGP on. Without a common rate AGP stays off, as the firmware leaves it.
void Pc::post_agp(Chip& chip, unsigned rate) {
  constexpr std::uint32_t kSideband = 0x200, kEnable = 0x100, kDepth = 0xFF000000u;
  const unsigned cap = host_->agp_offset();
  // A capability offset of 0 means the bridge has no AGP; a card on bus 1 whose preset is not AGP
  // is left alone as well.
  if (!cap || chip.preset().bus != BusKind::Agp) return;
  PciFunction& card = chip.function(0);
  const unsigned ccap = ChipFunction::kAgpCap;
  // In an AGP capability the status register is at +4 and the command at +8.
  const std::uint32_t bstatus = host_->peek32(cap + 4), cstatus = card.peek32(ccap + 4);
  const std::uint32_t code = AgpFirmwareCode(bstatus, cstatus, rate);
  if (!code) return;
  const std::uint32_t sideband = bstatus & cstatus & kSideband;
  host_->poke32(cap + 8, code | sideband | kEnable);
  // Only the card's command carries the request depth, copied from the top byte of the bridge's
  // status. With code 4 and sideband at both ends the low bits are 4 | 0x200 | 0x100 = 0x304.
  card.poke32(ccap + 8, code | sideband | (bstatus & kDepth) | kEnable);
}

Pc::~Pc() {
  // Runs while the chips are still alive, since the platform's list holds raw pointers to them.
  unplug();
  g_pc.store(nullptr);
}

void Pc::unplug() {
  // Makes a second call, or a call on a PC that was never plugged in, do nothing.
  if (!platform_) return;
  for (auto& b : chips_) {
    if (!b.event_source) continue;
    // The notifier goes first, so the chip cannot report a change for a source that is already off
    // the list.
    b.chip->set_event_notifier(nullptr);
    platform_->remove_event_source(b.chip.get());
    b.event_source = false;
  }
  platform_ = nullptr;
}

Pc* Pc::current() { return g_pc.load(std::memory_order_acquire); }

Chip* Pc::chip_by_name(const std::string& board) const {
  for (const auto& b : chips_)
    if (b.chip->name() == board) return b.chip.get();
  return nullptr;
}

void Pc::set_interrupt_handler(std::function<void(Chip&)> h) {
  // The interrupt sink copies the handler under this same lock, so a replacement is never seen
  // half done. A call already under way finishes with the old handler.
  std::lock_guard g(irq_mu_);
  irq_handler_ = std::move(h);
}

namespace {
// A window below 4 GB for a BAR; a rig whose windows do not all fit there is refused, not booted with a
// board that has no frame buffer or registers.
std::uint64_t Window(Platform& p, std::uint64_t size, const std::string& who, const char* what) {
  std::uint64_t at = p.allocate_window(size);
  if (!at) {
    // Whole megabytes from 1 MB up, kilobytes below: 4096 bytes reads "4 KB".
    std::string amount = size >= (1u << 20) ? std::to_string(size >> 20) + " MB" : std::to_string(size >> 10) + " KB";
    throw std::runtime_error(who + ": no room below 4 GB for its " + amount + " " + what + " window");
  }
  return at;
}
// Passes a successful placement through and throws on a failed one. It is a template because
// add_memory reports failure as a null pointer and add_mmio as false.
template <typename T>
T Placed(T placed, std::uint64_t at, const std::string& who, const char* what) {
  if (!placed) {
    // Room for "0x", sixteen hex digits and the terminator, 19 characters in all.
    char where[24];
    std::snprintf(where, sizeof where, "0x%llX", static_cast<unsigned long long>(at));
    throw std::runtime_error(who + ": its " + what + " window at " + where + " could not be placed");
  }
  return placed;
}
}  // namespace

// The order and conditions here must match the take() calls in plug_into, which consumes the list
// by position. A rig with an aperture, a hub and one two-function board gives 1 + 1 + 4 = 6
// windows.
std::vector<WindowNeed> WindowsOf(const RigDesc& rig) {
  std::vector<WindowNeed> out;
  if (rig.host.agp.present)
    out.push_back({-1, "host bridge", "AGP aperture", std::uint64_t(rig.host.agp.aperture_mb) << 20});
  if (rig.host.hub_device) out.push_back({-1, "chipset hub", "register", HubDevice::kWindowSize});
  for (std::size_t i = 0; i < rig.boards.size(); ++i) {
    const BoardDesc& b = rig.boards[i];
    const ChipPreset* p = FindPreset(b.chip);
    // An unknown chip has no sizes to list. The Pc constructor rejects such a rig, so plug_into
    // does not meet this case.
    if (!p) continue;
    const int at = int(i);
    out.push_back({at, b.name, "frame-buffer", std::uint64_t(p->fb_aperture_mb) << 20});
    out.push_back({at, b.name, "register", Chip::kRegisterApertureSize});
    if (p->functions > 1) out.push_back({at, b.name, "second register", Chip::kRegisterApertureSize});
    out.push_back({at, b.name, "ROM", Chip::kRomBarSize});
  }
  return out;
}

// Throws std::runtime_error when a window cannot be reserved or placed. The clock, BAR and event
// callbacks installed here hold the platform by reference, so it must outlive their use.
void Pc::plug_into(Platform& p) {
  platform_ = &p;
  p.claim_ports(PciBus::kAddressPort, 8, &pci_);
  if (vga_owner_) {
    p.claim_ports(Vga::kFirstPort, Vga::kPortCount, &vga_);
    vga_.attach_memory(p.add_memory(Vga::kMemoryBase, Vga::kMemorySize, Vga::kMemorySize, "vga"));
  }
  // Every window first, in the order WindowsOf gives them (the order a rig's check places them in);
  // then the BARs and what lies behind them, taking the windows in that same order.
  std::vector<std::uint64_t> windows;
  // Reserving everything up front means a rig that does not fit fails before any BAR is written.
  for (const WindowNeed& w : WindowsOf(rig_)) windows.push_back(Window(p, w.size, w.who, w.what.c_str()));
  std::size_t next_window = 0;
  // at() turns a mismatch with WindowsOf into an exception instead of a read past the end.
  auto take = [&] { return windows.at(next_window++); };
  if (host_->aperture_size()) {
    std::uint64_t ap = take();
    // The low four bits of a memory BAR are flags; 0x8 marks it prefetchable.
    host_->poke32(pcicfg::kBar0, std::uint32_t(ap) | 0x8);
    // What the processor reaches at an aperture page the GART maps nothing to: unbacked memory of the
    // bridge, which reads as zero until written (a view of the aperture may span such pages).
    Placed(p.add_memory(ap, host_->aperture_size(), host_->aperture_size(), "AGP aperture"), ap, "host bridge",
           "AGP aperture");
  }
  if (hub_) {
    std::uint64_t w = take();
    hub_->poke32(pcicfg::kBar0, std::uint32_t(w));
    hub_->attach_window(Placed(p.add_memory(w, HubDevice::kWindowSize, HubDevice::kWindowSize, "chipset hub"), w,
                               "chipset hub", "register"));
  }
  // Each board gets its own 0x100 ports: the first at 0xC000, the second at 0xC100.
  std::uint16_t io_next = 0xC000;
  for (auto& b : chips_) {
    Chip& c = *b.chip;
    c.set_clock([&p] { return p.now_ns(); });
    c.set_dma(this);
    // The handler is copied under the lock but called outside it; irq_mu_ is not recursive, so a
    // handler that installs another or raises a further interrupt would otherwise deadlock.
    c.set_interrupt_sink([this, &c] {
      std::function<void(Chip&)> h;
      {
        std::lock_guard g(irq_mu_);
        h = irq_handler_;
      }
      if (h) h(c);
    });
    ChipFunction& f0 = c.function(0);
    auto place = [&](ChipFunction& f, int bar, std::uint64_t base) {
      // Keeps the BAR's type flags while setting its address: base 0xD0000000 over flags 0x8 is
      // written as 0xD0000008. BAR 2 is at kBar0 + 8.
      std::uint32_t flags = f.peek32(pcicfg::kBar0 + 4u * unsigned(bar)) & 0xF;
      f.poke32(pcicfg::kBar0 + 4u * unsigned(bar), std::uint32_t(base) | flags);
    };
    std::uint64_t fb = take();
    place(f0, 0, fb);
    // The window spans the whole aperture but is backed only by the chip's real memory, which
    // repeats: 64 MB behind a 128 MB aperture shows up twice.
    c.attach_frame_buffer(Placed(p.add_memory(fb, c.fb_aperture_size(), c.memory_size(), c.name() + " frame buffer"),
                                 fb, c.name(), "frame-buffer"),
                          p.memory_file(fb));
    b.reg_base = take();
    place(f0, 2, b.reg_base);
    Placed(p.add_mmio(b.reg_base, Chip::kRegisterApertureSize, &c, c.name() + " registers"), b.reg_base, c.name(),
           "register");
    // The second function's window has the same handler, so both windows reach one set of
    // registers.
    if (c.function_count() > 1) {
      std::uint64_t r1 = take();
      place(c.function(1), 2, r1);
      Placed(p.add_mmio(r1, Chip::kRegisterApertureSize, &c, c.name() + " registers (function 1)"), r1, c.name(),
             "second register");
    }
    std::uint64_t rom = take();
    // Bit 0 of a ROM BAR is its decode enable. It is left clear here, though the memory is placed
    // at the window all the same.
    f0.poke32(pcicfg::kRomBar, std::uint32_t(rom));
    c.attach_rom_window(Placed(p.add_memory(rom, Chip::kRomBarSize, Chip::kRomBarSize, c.name() + " ROM"), rom,
                               c.name(), "ROM"));
    b.io_base = io_next;
    io_next = std::uint16_t(io_next + 0x100);
    // Bit 0 marks the BAR as I/O space.
    f0.poke32(pcicfg::kBar0 + 4, b.io_base | 1u);
    b.io = std::make_unique<IoPorts>(c, b.io_base);
    p.claim_ports(b.io_base, std::uint16_t(Chip::kIoBarSize), b.io.get());
    // Installed after the initial BAR writes, so it covers only later moves. A change from or to
    // address 0 leaves the region where it was.
    for (unsigned fn = 0; fn < c.function_count(); ++fn)
      c.function(fn).on_bar_moved = [&p](int, std::uint64_t from, std::uint64_t to) {
        if (from && to) p.move_region(from, to);
      };
    // One event source per chip, its notifier set once it is on the list.
    p.add_event_source(&c);
    // Lets unplug remove exactly the chips that were listed, even when plug_into threw at a later
    // board.
    b.event_source = true;
    c.set_event_notifier([&p, &c] { p.event_source_changed(&c); });
  }
}

// The table is read on every call, so a changed entry takes effect at once. With the aperture at
// 0xC0000000, address 0xC000200C is page 2, whose entry is at table + 8; an entry of 0x00345001
// has its valid bit set and gives 0x0034500C.
std::optional<std::uint64_t> Pc::translate_aperture(std::uint64_t pa) {
  std::uint64_t base = host_->aperture_base(), size = host_->aperture_size();
  if (!size || pa < base || pa >= base + size || !host_->gart_enabled() || !platform_) return std::nullopt;
  std::uint64_t page = (pa - base) >> 12;
  std::uint32_t entry = 0;
  if (!platform_->read_physical(host_->gart_table() + 4 * page, &entry, 4) || !(entry & 1)) return std::nullopt;
  return (entry & ~0xFFFull) | (pa & 0xFFF);
}

// Pieces already transferred stay transferred when a later one fails and the result is false.
bool Pc::dma(std::uint64_t pa, void* buf, std::size_t n, bool write) {
  auto* bytes = static_cast<std::uint8_t*>(buf);
  while (n) {
    // Stops at each 4 KB boundary, because neighbouring aperture pages can map to unrelated
    // physical pages. 0x20 bytes from offset 0xFF0 go as 0x10 and 0x10.
    std::size_t chunk = std::min<std::size_t>(n, 0x1000 - (pa & 0xFFF));
    std::uint64_t target = pa;
    if (auto t = translate_aperture(pa))
      target = *t;
    else if (in_agp_aperture(pa))
      return false;  // the chip's transfers reach only what the GART maps
    bool done = false;
    // A chip's register apertures (each function's BAR 2, where the system has put it now) are reached
    // through its handler: whole dwords, then the bytes of a last partial one.
    for (auto& b : chips_) {
      for (unsigned fn = 0; fn < b.chip->function_count() && !done; ++fn) {
        std::uint64_t base = b.chip->function(fn).bar_base(2);
        // A base of 0 is a BAR with no address. The piece must lie wholly inside the aperture,
        // otherwise it goes on to the next function and finally to the platform.
        if (!base || target < base || target + chunk > base + Chip::kRegisterApertureSize) continue;
        for (std::size_t i = 0; i < chunk;) {
          std::uint64_t off = target - base + i;
          // Six bytes at a dword-aligned offset become one dword and two single bytes; a start at
          // offset 2 goes bytewise until offset 4.
          unsigned size = (chunk - i >= 4 && !(off & 3)) ? 4 : 1;
          if (write) {
            // Zeroed so that a one-byte write hands the chip no stray upper bits.
            std::uint32_t v = 0;
            std::memcpy(&v, bytes + i, size);
            b.chip->mmio_write(off, size, v);
          } else {
            std::uint32_t v = b.chip->mmio_read(off, size);
            std::memcpy(bytes + i, &v, size);
          }
          i += size;
        }
        done = true;
      }
      if (done) break;
    }
    // Register apertures are tried first and work without a platform; everything else needs one.
    if (!done) {
      if (!platform_) return false;
      if (!(write ? platform_->write_physical(target, bytes, chunk) : platform_->read_physical(target, bytes, chunk)))
        return false;
    }
    pa += chunk, bytes += chunk, n -= chunk;
  }
  return true;
}

bool Pc::in_agp_aperture(std::uint64_t pa) const {
  const std::uint64_t base = host_->aperture_base(), size = host_->aperture_size();
  return size && pa >= base && pa < base + size;
}

bool Pc::in_register_aperture(std::uint64_t pa, std::size_t n) const {
  for (const auto& b : chips_)
    for (unsigned fn = 0; fn < b.chip->function_count(); ++fn) {
      std::uint64_t base = b.chip->function(fn).bar_base(2);
      // Any overlap counts here, unlike the full containment dma asks for. A range that ends
      // exactly at the base does not overlap.
      if (base && pa < base + Chip::kRegisterApertureSize && pa + n > base) return true;
    }
  return false;
}

// Walks the range in the same pieces as dma but only rules out registers: an aperture page with no
// GART entry keeps its own address and still counts as memory, although dma would refuse it. An
// empty range is memory.
bool Pc::dma_is_memory(std::uint64_t pa, std::size_t n) {
  while (n) {
    std::size_t chunk = std::min<std::size_t>(n, 0x1000 - (pa & 0xFFF));
    std::uint64_t target = pa;
    if (auto t = translate_aperture(pa)) target = *t;
    if (in_register_aperture(target, chunk)) return false;
    pa += chunk, n -= chunk;
  }
  return true;
}

bool Pc::dma_read(std::uint64_t pa, void* buf, std::size_t n) { return dma(pa, buf, n, false); }
bool Pc::dma_write(std::uint64_t pa, const void* buf, std::size_t n) {
  // The cast is sound because dma only reads from the buffer when write is true.
  return dma(pa, const_cast<void*>(buf), n, true);
}

}  // namespace sim::hw

#include "hw/chip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sanitizer/asan_interface.h>  // ASAN_(UN)POISON_MEMORY_REGION: no-ops without the sanitizer
#include <sys/mman.h>
#include <unistd.h>

#include "hw/chip_asic_regs.h"
#include "hw/chip_engine_regs.h"
#include "hw/chip_memory_regs.h"
#include "hw/chip_surface_regs.h"
#include "hw/bus_master.h"
#include "hw/capture.h"
#include "hw/connectors.h"
#include "hw/tv_encoder.h"
#include "hw/vip_bus.h"
#include "hw/engine/card_space.h"
#include "hw/engine/cp.h"
#include "hw/engine/engine2d.h"
#include "hw/engine/engine3d.h"
#include "hw/instruction_count.h"
#include "hw/monitor.h"
#include "hw/registers.h"
#include "hw/scanout.h"
#include "nt/host_files.h"

namespace sim::hw {

using namespace reg;

namespace {
constexpr std::uint32_t kPostDividers[8] = {1, 2, 4, 8, 3, 16, 6, 12};
constexpr std::uint64_t kPllLatchNs = 2'000;       // PLL update latch and busy bits clear after this
constexpr std::uint64_t kLockGrantNs = 500;        // register-lock handshake
constexpr std::uint64_t kMemRetrainNs = 20'000;    // memory not ready after a memory-mode write
constexpr std::uint64_t kCopySetupNs = 1'000;      // copy engine: setup plus one nanosecond per byte

std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  return (old & ~mask) | (value & mask);
}
}  // namespace

// ------------------------------------------------------------------------------------------------
// PCI functions

ChipFunction::ChipFunction(Chip& chip, unsigned function)
    : PciFunction(chip.name() + (function ? ".1" : ".0")), chip_(chip), function_(function) {
  using namespace pcicfg;
  const ChipPreset& p = chip.preset();
  poke16(kVendor, kVendorId);
  poke16(kDevice, function ? p.device_id_second : p.device_id);
  poke8(kRevision, p.revision);
  poke8(kClass, 0x03);
  poke8(kSubClass, function ? 0x80 : 0x00);
  poke8(kHeaderType, p.functions > 1 ? 0x80 : 0x00);
  poke16(kSubVendor, chip.config().subsystem_vendor ? chip.config().subsystem_vendor : kVendorId);
  poke16(kSubsystem, chip.config().subsystem_id ? chip.config().subsystem_id : p.device_id);
  poke8(kIntPin, 1);
  set_writable(kResetMagicOffset, 4, 0xFFFFFFFFu);
  if (function == 0) {
    // The video BIOS leaves I/O and memory decoding on only on the adapter that owns VGA.
    poke16(kCommand, chip.config().vga ? (kCmdIo | kCmdMemory | kCmdBusMaster) : (kCmdMemory | kCmdBusMaster));
    add_bar(0, chip.fb_aperture_size(), false, true, 0);
    add_bar(1, Chip::kIoBarSize, true, false, 0);
    add_bar(2, Chip::kRegisterApertureSize, false, false, 0);
    add_bar(-1, Chip::kRomBarSize, false, false, 0);
    add_capability(kCapPower, kPowerCap);
    poke16(kPowerCap + 2, 0x0002);
    set_writable(kPowerCap + 4, 2, 0x0003);  // the power state D0-D3
    if (p.bus == BusKind::Agp) {
      add_capability(kCapAgp, kAgpCap);
      poke8(kAgpCap + 2, p.agp3 ? 0x30 : 0x20);
      std::uint32_t status = (p.agp_rates & 7) | (p.agp3 ? 0x8u : 0u) | 0x10u | 0x200u | (32u << 24);
      poke32(kAgpCap + 4, status);
      set_writable(kAgpCap + 8, 4, 0xFF000317u);
    } else if (p.bus == BusKind::Pcie) {
      add_capability(kCapPciExpress, kAgpCap);
      poke16(kAgpCap + 2, 0x0001);
      set_writable(kAgpCap + 8, 2, 0xFFFF);  // device control (configuration word 0x60)
    }
  } else {
    poke16(kCommand, kCmdMemory);
    add_bar(2, Chip::kRegisterApertureSize, false, false, 0);
  }
}

std::uint32_t ChipFunction::config_read(unsigned off, unsigned size) {
  std::uint32_t v = PciFunction::config_read(off, size);
  if (reset_pending_ && off <= pcicfg::kCommand && off + size > pcicfg::kCommand)
    v &= ~(std::uint32_t(pcicfg::kCmdIo | pcicfg::kCmdMemory) << (8 * (pcicfg::kCommand - off)));
  return v;
}

void ChipFunction::after_write(unsigned dword_off, std::uint32_t) {
  if (function_ == 0 && chip_.preset().bus == BusKind::Agp) hold_agp_enable_to_rate(kAgpCap, dword_off);
  if (dword_off == kResetMagicOffset && peek32(kResetMagicOffset) == kResetMagic) {
    reset_pending_ = true;
    chip_.reset_to_power_on();
  } else if (dword_off == pcicfg::kCommand) {
    reset_pending_ = false;
  } else if (function_ == 0 && dword_off == kPowerCap + 4) {
    chip_.set_power_state(peek16(kPowerCap + 4) & 3);
  }
}

// ------------------------------------------------------------------------------------------------
// Construction

namespace {

// The preset as the board's capability overrides leave it: cleared bits first, then set bits.
ChipPreset WithOverrides(const ChipPreset& preset, const ChipConfig& config) {
  ChipPreset p = preset;
  for (std::size_t i = 0; i < p.caps.size(); ++i) p.caps[i] = (p.caps[i] & ~config.unset_caps[i]) | config.set_caps[i];
  return p;
}

}  // namespace

Chip::Chip(const ChipPreset& preset, ChipConfig config)
    : preset_(WithOverrides(preset, config)), config_(std::move(config)), regs_(kRegisterCount, 0) {
  std::uint32_t mb = config_.memory_mb ? config_.memory_mb : preset_.default_memory_mb;
  if (mb < 4 || (mb & (mb - 1)) || mb > preset_.max_memory_mb || mb > preset_.fb_aperture_mb)
    throw std::invalid_argument("chip " + config_.name + ": memory of " + std::to_string(mb) +
                                " MB is not a power of two between 4 and " +
                                std::to_string(preset_.max_memory_mb) + " MB");
  if (config_.rom.size() > kRomBarSize)
    throw std::invalid_argument("chip " + config_.name + ": ROM image larger than the ROM BAR");
  memory_bytes_ = std::uint64_t(mb) << 20;
  // Zero pages the host provides on first touch: a board costs what is written to it, not its size.
  void* fb = mmap(nullptr, memory_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (fb == MAP_FAILED) throw std::bad_alloc();
  own_fb_ = std::unique_ptr<std::uint8_t, FreeDeleter>(static_cast<std::uint8_t*>(fb), FreeDeleter{memory_bytes_});
  fb_ = own_fb_.get();
  log_chunks_.reserve(kLogLimit / kLogChunk);
  for (unsigned f = 0; f < preset_.functions; ++f) functions_.push_back(std::make_unique<ChipFunction>(*this, f));
  connectors_ = std::make_unique<Connectors>(*this);
  vip_port_ = std::make_unique<VipHostPort>(*this);
  tv_encoder_ = std::make_unique<TvEncoder>(*this, preset.family == 5 || preset.family == 8);
  if (tv_encoder_->vip()) vip_port_->attach(tv_encoder_->vip_device(), tv_encoder_.get(), "the TV encoder");
  capture_ = std::make_unique<CaptureSection>(*this, config_.capture ? &*config_.capture : nullptr);
  for (const VipDeviceDesc& d : config_.vip_devices)
    if (!vip_port_->attach(d)) {
      const std::string holder = vip_port_->holder(d.number);
      throw std::invalid_argument("chip " + config_.name + ": VIP device " + std::to_string(d.number) +
                                  (holder.empty() ? " is not a number 0-3 or its kind \"" + d.kind + "\" is unknown"
                                                  : " is taken by " + holder));
    }
  card_ = std::make_unique<CardSpace>(*this);
  cp_ = std::make_unique<CommandProcessor>(*this, *card_, config_.family50_cp);
  engine2d_ = std::make_unique<Engine2d>(*this, *card_);
  engine3d_ = std::make_unique<Engine3d>(*this, *card_);
  cp_->attach_engine(packet::Unit::Engine2d, engine2d_.get());
  cp_->attach_engine(packet::Unit::Engine3d, engine3d_.get());
  install_behaviours();
  InstallSurfaceRegisters(*this);
  cp_->install();
  InstallAsicRegisters(*this, DefaultAsicStraps(preset_));
  diag_ = std::make_unique<ChipDiagnostics>(*this);
  diag_->install();
  InstallEngineReset(*this);
  capture_->install(behaviours_);  // over the strap sense of register 105, which it keeps
  connectors_->install_pads(behaviours_);  // over the capture section's GPIO bank
  bus_master_ = std::make_unique<BusMaster>(*this);
  // The channels' FIFO reads come from the VIP port their address register names.
  for (unsigned c = 0; c < BusMaster::kChannels; ++c) {
    bus_master_->set_fifo_source(c, [this, c](std::uint8_t* p, std::size_t n) { vip_port_->fifo_read(c, p, n); });
    bus_master_->set_fifo_sink(c, [this, c](const std::uint8_t* p, std::size_t n) { vip_port_->fifo_write(c, p, n); });
  }
  bus_master_->set_channel_reset([this](unsigned c) { vip_port_->reset_channel(c); });
  bus_master_->install(behaviours_);  // over the command processor's 480, which it keeps
  reset_to_power_on();
}

Chip::~Chip() { keep_log_chunks(log_chunks_); }

namespace {
// The log chunks kept for the process: two chips' full logs (a rig's boards are booted and dropped
// together).
struct LogChunkKeeper {
  std::mutex mu;
  std::vector<void*> chunks;
};
LogChunkKeeper& LogChunks() {
  static auto* k = new LogChunkKeeper;  // never destroyed: chips may go during static teardown
  return *k;
}
}  // namespace

std::unique_ptr<Chip::PackedAccess[]> Chip::take_log_chunk() {
  LogChunkKeeper& k = LogChunks();
  {
    std::lock_guard g(k.mu);
    if (!k.chunks.empty()) {
      auto* p = static_cast<PackedAccess*>(k.chunks.back());
      k.chunks.pop_back();
      ASAN_UNPOISON_MEMORY_REGION(p, kLogChunk * sizeof(PackedAccess));
      return std::unique_ptr<PackedAccess[]>(p);
    }
  }
  auto chunk = std::make_unique_for_overwrite<PackedAccess[]>(kLogChunk);
  // Every entry of a chunk is written before the next chunk is taken.
  nt::PopulateForWrite(chunk.get(), kLogChunk * sizeof(PackedAccess));
  return chunk;
}

void Chip::keep_log_chunks(std::vector<std::unique_ptr<PackedAccess[]>>& chunks) {
  constexpr std::size_t kKept = 2 * kLogLimit / kLogChunk;
  LogChunkKeeper& k = LogChunks();
  std::lock_guard g(k.mu);
  for (auto& c : chunks) {
    if (k.chunks.size() >= kKept) break;
    ASAN_POISON_MEMORY_REGION(c.get(), kLogChunk * sizeof(PackedAccess));
    k.chunks.push_back(c.release());
  }
  chunks.clear();
}

void Chip::FreeDeleter::operator()(std::uint8_t* p) const { munmap(p, size); }

void Chip::reset_to_power_on() {
  std::lock_guard g(mu_);
  std::fill(regs_.begin(), regs_.end(), 0);
  if (diag_) diag_->power_on();
  pll_.fill(0);
  pll_settle_at_.fill(0);
  pcie_index_.fill(0);
  index2_.fill(0);
  mc_.fill(0);
  regs_[kAsicRevision] = std::uint32_t(preset_.asic_revision) << 16;
  regs_[kMemSize] = mem_size_strap();
  if (!config_.halved_memory) regs_[kMemConfig] |= kMemFullRange;
  if (config_.cursor_mode3) regs_[kCursorCaps0] |= kCursorMode3, regs_[kCursorCaps1] |= kCursorMode3;
  InstallMemoryRegisters(*this);
  regs_[kFbLocation] = std::uint32_t((memory_bytes_ - 1) & 0xFFFF0000u);
  regs_[reg::kAgpLocation] = 0xFFFF;  // the AGP window maps nothing until it is placed
  pll_[20] = 0x80000;     // locked
  // The engine and memory clocks run the board's clocks as the BIOS left them: a shared reference divider
  // giving steps of 2 MHz at post divider 1 (PLL 13 and 18 select it), each feedback divider for its clock.
  {
    const std::uint32_t refdiv = std::max<std::uint32_t>(preset_.reference_clock / 100, 1);
    const std::uint32_t step = 2 * preset_.reference_clock / refdiv;
    const std::uint32_t mem_fb = std::min<std::uint32_t>(preset_.memory_clock / step, 255);
    const std::uint32_t eng_fb = std::min<std::uint32_t>(preset_.engine_clock / step, 255);
    pll_[10] = (refdiv & 0xFF) | mem_fb << 8 | eng_fb << 16;
  }
  // Both pixel PLLs run as the BIOS left them: 27 MHz / 27 x 130 / 2 = 65 MHz, selected as the pixel
  // clock source (register 2 bits 8-9 and PLL 8 for controller 0, PLL 45 for controller 1).
  regs_[kPllIndex] = 0x300;
  pll_[3] = pll_[43] = 27;
  pll_[7] = pll_[44] = 1u << 16 | 130;
  pll_[8] = pll_[45] = 3;
  for (unsigned c = 0; c < 2; ++c) latched_[c] = {27, 1u << 16 | 130, 0};
  for (unsigned c = 0; c < 2; ++c)
    for (unsigned i = 0; i < 256; ++i) palette_[c][i] = (i << 22) | (i << 12) | (i << 2);
  timer_due_ = UINT64_MAX;
  lock_granted_at_ = UINT64_MAX;
  copy_done_at_ = 0;
  aux2_condition_ = false;
  for (unsigned c = 0; c < 2; ++c) {
    ctl_[c] = {};
    ctl_[c].epoch_ns = now();
  }
  // A board whose capability says so carries a copy of its ROM at the start of the frame buffer.
  if ((preset_.caps[3] & cap::k3RomInFrameBuffer) && !config_.rom.empty())
    std::memcpy(fb_, config_.rom.data(), std::min<std::size_t>(config_.rom.size(), memory_bytes_));
  refresh_rom_window();
  connectors_->power_on();
  vip_port_->power_on();
  capture_->power_on();
  if (bus_master_) bus_master_->power_on();
  cp_->power_on(now());
  engine2d_->power_on();
}

void Chip::set_power_state(unsigned d) {
  std::lock_guard g(mu_);
  if (d == 3 && !in_d3_) {
    // Power removed: every register goes back to its power-on value; the board is no longer posted.
    reset_to_power_on();
    in_d3_ = true;
  } else if (d != 3) {
    in_d3_ = false;
  }
}

bool Chip::in_d3() const {
  std::lock_guard g(mu_);
  return in_d3_;
}

void Chip::record_layout(std::uint64_t begin, std::uint64_t end, const MemoryLayout::Writer& w) {
  std::lock_guard g(mu_);
  layout_.record(std::min(begin, memory_bytes_), std::min(end, memory_bytes_), w);
}

void Chip::lose_memory() {
  std::lock_guard g(mu_);
  layout_.clear();  // zeros read alike in every layout
  // Everything the memory held reads zero from now on; only pages ever touched can hold anything.
  const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((memory_bytes_ + page - 1) / page);
  const bool known = mincore(fb_, memory_bytes_, resident.data()) == 0;
  for (std::size_t i = 0; i < resident.size(); ++i)
    if (!known || (resident[i] & 1)) std::memset(fb_ + i * page, 0, std::min<std::uint64_t>(page, memory_bytes_ - i * page));
}

std::uint32_t Chip::mem_size_strap() const { return MemSizeRegister(preset_, memory_bytes_); }

// ------------------------------------------------------------------------------------------------
// Wiring

void Chip::set_clock(std::function<std::uint64_t()> now_ns) {
  std::lock_guard g(mu_);
  now_fn_ = std::move(now_ns);
  for (auto& c : ctl_) c.epoch_ns = now();
}

std::uint64_t Chip::now() const { return now_fn_ ? now_fn_() : 0; }

void Chip::set_interrupt_sink(std::function<void()> raise) {
  std::lock_guard g(mu_);
  irq_sink_ = std::move(raise);
}

void Chip::set_dma(DmaSpace* dma) {
  std::lock_guard g(mu_);
  dma_ = dma;
}

bool Chip::line_high() const {
  if (dead_) return false;
  return (regs_[kIntEnable] & status0_locked()) || (regs_[kIntEnable1] & regs_[kIntStatus1]);
}

std::uint32_t Chip::status0_locked() const {
  return regs_[kIntStatus] | ((regs_[kAuxTrigger] & kAuxTriggerBit) ? irq::kAux : 0u);
}

// The second auxiliary source latches its status bit when its condition starts, whichever of the two
// registers completed it.
void Chip::evaluate_aux2_locked() {
  const bool now_on = (regs_[kAuxControl] & kAuxControlEnable) && !(regs_[kAuxGate] & kAuxGateClosed);
  if (now_on && !aux2_condition_) regs_[kIntStatus] |= irq::kAux2;
  aux2_condition_ = now_on;
}

void Chip::set_dead(bool dead) {
  std::function<void()> sink;
  {
    std::lock_guard g(mu_);
    if (dead && !dead_) sink = irq_sink_;
    dead_ = dead;
  }
  if (sink) sink();
}

bool Chip::interrupt_pending() {
  std::lock_guard g(mu_);
  advance_locked(now());
  return line_high();
}

// What an access (or the passing of time) raised, taken under the lock and delivered outside it: the
// listener hears of new events first, then the interrupt line's rising edge goes to the sink.
void Chip::Raised::deliver() const {
  if (moved) moved();
  if (sink) sink();
}

// `next`: the next event as of now, when the caller has just worked it out (nothing changed since).
Chip::Raised Chip::raised_locked(bool was_high, std::optional<std::uint64_t> next) {
  Raised r;
  // What was programmed or run may bring the next timed event before the one last reported (an
  // interrupt enabled, a timer armed, new timing, new work for the command processor): whoever runs
  // the chip's events must hear of it.
  if (event_notifier_) {
    const std::uint64_t n = next ? *next : next_event_locked(now());
    if (n < reported_next_) {
      reported_next_ = n;
      r.moved = event_notifier_;
    }
  }
  if (!was_high && line_high()) r.sink = irq_sink_;
  return r;
}

void Chip::after_access(bool was_high) {
  Raised r;
  {
    std::lock_guard g(mu_);
    r = raised_locked(was_high);
  }
  r.deliver();
}

void Chip::set_event_notifier(std::function<void()> moved) {
  std::lock_guard g(mu_);
  event_notifier_ = std::move(moved);
}

std::uint64_t Chip::update() {
  std::uint64_t next;
  Raised r;
  {
    std::lock_guard g(mu_);
    const bool was = line_high();
    next = update_locked(now());
    r = raised_locked(was, next);
  }
  r.deliver();
  return next;
}

// What the kernel is told is what it will wait for: a later change that brings an event before it is
// reported through the notifier.
std::uint64_t Chip::next_event_ns() {
  const ChipModelScope model;
  std::lock_guard g(mu_);
  reported_next_ = next_event_locked(now());
  return reported_next_;
}

// Everything derived from time (command processor included) is brought up to the clock, which is at or
// past `now_ns` when the kernel calls.
void Chip::run_until(std::uint64_t) {
  const ChipModelScope model;
  update();
}

// A run that raised nothing answers the next event it worked out under the same lock; one that
// delivered something asks again afterwards (an interrupt service may have changed what comes next).
std::uint64_t Chip::run_until_next(std::uint64_t) {
  {
    const ChipModelScope model;
    Raised r;
    {
      std::lock_guard g(mu_);
      const bool was = line_high();
      const std::uint64_t next = update_locked(now());
      r = raised_locked(was, next);
      if (!r.moved && !r.sink) {
        reported_next_ = next;
        return next;
      }
    }
    r.deliver();
  }
  return next_event_ns();
}

void Chip::change_model(const std::function<void()>& change) {
  bool was;
  {
    std::lock_guard g(mu_);
    was = line_high();
    change();
  }
  after_access(was);
}

bool Chip::engine_busy_locked(std::uint64_t t) const { return t < engine_busy_until_ || t < copy_done_at_; }

void Chip::raise_status(std::uint32_t bits) {
  bool was;
  {
    std::lock_guard g(mu_);
    was = line_high();
    regs_[kIntStatus] |= bits;
  }
  after_access(was);
}

std::uint64_t Chip::update_locked(std::uint64_t t) {
  advance_locked(t);
  return next_event_locked(t);
}

void Chip::advance_locked(std::uint64_t t) {
  for (unsigned c = 0; c < preset_.controllers; ++c) {
    std::uint32_t bit = c == 0 ? irq::kController0 | irq::kDisplaySync : irq::kController1;
    std::uint64_t n = vblank_starts(c, t);
    if (n > ctl_[c].vblanks_seen) {
      regs_[kIntStatus] |= bit;
      ctl_[c].vblanks_seen = n;
      vertical_blank_locked(c);
    }
  }
  connectors_->update(t);
  if (t >= timer_due_) {
    regs_[kIntStatus] |= irq::kTimer;
    timer_due_ = UINT64_MAX;
  }
  cp_->advance(t);
  bus_master_->advance(t);
  capture_->advance(t);
}

namespace {
// CRC-10 (x^10 + x^9 + x^5 + x^4 + x + 1) of one colour component, byte by byte, most significant bit
// first: any change within one pixel's component changes it.
std::uint32_t Crc10(std::uint32_t crc, std::uint8_t byte) {
  for (int b = 7; b >= 0; --b) {
    const bool top = ((crc >> 9) ^ (byte >> b)) & 1;
    crc = (crc << 1) & 0x3FF;
    if (top) crc ^= 0x233;
  }
  return crc;
}
}  // namespace

void Chip::vertical_blank_locked(unsigned c) {
  if (regs_[c ? kDacCntl2 : kDacCntl] & kCrcCapture) {
    // The frame as it went out: picture, borders and cursor after the palette or gamma ramp.
    const Image img = RenderController(*this, c);
    std::uint32_t r = 0, g = 0, b = 0;
    for (std::uint32_t px : img.pixels) {
      r = Crc10(r, std::uint8_t(px >> 16));
      g = Crc10(g, std::uint8_t(px >> 8));
      b = Crc10(b, std::uint8_t(px));
    }
    const std::uint32_t at = c ? kCrc1 : kCrc0;
    regs_[at] = g << 16 | r;
    regs_[at + 1] = b;
  }
  if (c == 0) ctl_[0].second_shown = (regs_[kOffsetCntl0] & kSecondSurfaceSelect) == kSecondSurfaceSelect;
}

// A vertical blank matters to the chip itself while it captures a CRC or has a surface switch pending.
bool Chip::wants_vertical_blank_locked(unsigned c) const {
  if (regs_[c ? kDacCntl2 : kDacCntl] & kCrcCapture) return true;
  return c == 0 && ctl_[0].second_shown != ((regs_[kOffsetCntl0] & kSecondSurfaceSelect) == kSecondSurfaceSelect);
}

// The next vertical blank of a controller whose interrupt is enabled or that latches something then, the
// timer, the command processor.
std::uint64_t Chip::next_event_locked(std::uint64_t t) const {
  std::uint64_t next = UINT64_MAX;
  for (unsigned c = 0; c < preset_.controllers; ++c) {
    std::uint32_t bit = c == 0 ? irq::kController0 | irq::kDisplaySync : irq::kController1;
    if (!((regs_[kIntEnable] & bit) || wants_vertical_blank_locked(c)) || ctl_[c].idle) continue;
    const FrameSpan f = frame_span_locked(c);
    if (!f.running) continue;
    std::uint64_t n = vblank_starts(c, t);
    if (n > ctl_[c].vblanks_seen) return t;
    next = std::min(next, ctl_[c].epoch_ns + n * f.frame_ns + f.vdisp_ns);
  }
  next = std::min(next, timer_due_);
  next = std::min(next, bus_master_->next_event());
  next = std::min(next, capture_->next_event());
  return std::min(next, cp_->next_event());
}

// ------------------------------------------------------------------------------------------------
// Register access

std::uint32_t Chip::mmio_read(std::uint64_t offset, unsigned size) {
  const ChipModelScope model;
  if (size != 1 && size != 2 && size != 4) size = 4;
  const std::uint32_t ones = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  if (offset + size > kRegisterApertureSize) return ones;
  Raised r;
  std::uint32_t v = 0;
  {
    std::lock_guard g(mu_);
    if (dead_) {
      log(std::uint32_t(offset / 4), 0xFFFFFFFFu, 0xFFFFFFFFu, false, RegisterAccess::Direct);
      return ones;
    }
    const bool was = line_high();
    advance_locked(now());
    // An access that crosses a dword is split into its bytes.
    for (unsigned i = 0; i < size;) {
      std::uint64_t off = offset + i;
      unsigned sh = unsigned(off & 3) * 8;
      unsigned n = std::min<unsigned>(size - i, 4 - unsigned(off & 3));
      std::uint32_t dw = reg_read(std::uint32_t(off / 4), RegisterAccess::Direct);
      std::uint32_t part = n == 4 ? dw : (dw >> sh) & ((1u << (8 * n)) - 1);
      v |= part << (8 * i);
      i += n;
    }
    r = raised_locked(was);
  }
  r.deliver();
  return v;
}

void Chip::mmio_write(std::uint64_t offset, unsigned size, std::uint32_t value) {
  const ChipModelScope model;
  if (size != 1 && size != 2 && size != 4) size = 4;
  if (offset + size > kRegisterApertureSize) return;
  Raised r;
  {
    std::lock_guard g(mu_);
    if (dead_) {  // logged, without effect
      log(std::uint32_t(offset / 4), value, 0xFFFFFFFFu, true, RegisterAccess::Direct);
      return;
    }
    const bool was = line_high();
    advance_locked(now());
    for (unsigned i = 0; i < size;) {
      std::uint64_t off = offset + i;
      unsigned sh = unsigned(off & 3) * 8;
      unsigned n = std::min<unsigned>(size - i, 4 - unsigned(off & 3));
      std::uint32_t bytes = n == 4 ? 0xFFFFFFFFu : ((1u << (8 * n)) - 1);
      std::uint32_t part = (value >> (8 * i)) & bytes;
      reg_write(std::uint32_t(off / 4), part << sh, bytes << sh, RegisterAccess::Direct);
      i += n;
    }
    r = raised_locked(was);
  }
  r.deliver();
}

std::uint32_t Chip::io_read(std::uint32_t offset, unsigned size) {
  const ChipModelScope model;
  Raised r;
  std::uint32_t v;
  {
    std::lock_guard g(mu_);
    if (dead_) return size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
    const bool was = line_high();
    advance_locked(now());
    std::uint32_t index_off = regs_[kIndex] & 0xFFFF;  // the I/O index port shares the index register
    if (offset < 4) {
      v = regs_[kIndex] >> (8 * offset);
    } else if (offset >= 4 && offset < 8 && index_off / 4 < kRegisterCount) {
      v = reg_read(index_off / 4, RegisterAccess::IoPort) >> (8 * (offset - 4));
    } else {
      v = 0xFFFFFFFFu;
    }
    if (size < 4) v &= (1u << (8 * size)) - 1;
    r = raised_locked(was);
  }
  r.deliver();
  return v;
}

void Chip::io_write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const ChipModelScope model;
  Raised r;
  {
    std::lock_guard g(mu_);
    if (dead_) return;
    const bool was = line_high();
    advance_locked(now());
    std::uint32_t bytes = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
    if (offset < 4) {
      regs_[kIndex] = merge(regs_[kIndex], value << (8 * offset), bytes << (8 * offset));
    } else if (offset < 8) {
      std::uint32_t index_off = regs_[kIndex] & 0xFFFF;
      unsigned sh = 8 * (offset - 4);
      if (index_off / 4 < kRegisterCount) reg_write(index_off / 4, value << sh, bytes << sh, RegisterAccess::IoPort);
    }
    r = raised_locked(was);
  }
  r.deliver();
}

std::uint32_t Chip::read_register(std::uint32_t index) {
  if (index >= kRegisterCount) return 0xFFFFFFFFu;
  return mmio_read(std::uint64_t(index) * 4, 4);
}

void Chip::write_register(std::uint32_t index, std::uint32_t value) {
  if (index >= kRegisterCount) return;
  mmio_write(std::uint64_t(index) * 4, 4, value);
}

std::uint32_t Chip::peek(std::uint32_t index) const {
  std::lock_guard g(mu_);
  return index < kRegisterCount ? regs_[index] : 0xFFFFFFFFu;
}

void Chip::poke(std::uint32_t index, std::uint32_t value) {
  std::lock_guard g(mu_);
  if (index < kRegisterCount) regs_[index] = value;
}

void Chip::on_register(std::uint32_t index, RegisterBehaviour b) {
  std::lock_guard g(mu_);
  behaviours_[index] = std::move(b);
}

std::uint32_t Chip::reg_read(std::uint32_t index, RegisterAccess::Via via) {
  auto it = behaviours_.find(index);
  std::uint32_t v = (it != behaviours_.end() && it->second.read) ? it->second.read(index) : regs_[index];
  if (diag_) diag_->on_read(index);
  log(index, v, 0xFFFFFFFFu, false, via);
  return v;
}

void Chip::reg_write(std::uint32_t index, std::uint32_t value, std::uint32_t mask, RegisterAccess::Via via) {
  log(index, value, mask, true, via);
  auto it = behaviours_.find(index);
  if (it != behaviours_.end() && it->second.write)
    it->second.write(index, value, mask);
  else
    store(index, value, mask);
  if (index == kAuxControl || index == kAuxGate) evaluate_aux2_locked();
}

void Chip::store(std::uint32_t index, std::uint32_t value, std::uint32_t mask) {
  regs_[index] = merge(regs_[index], value, mask);
}

Chip::PackedAccess Chip::PackedAccess::pack(const RegisterAccess& a) {
  std::uint32_t m = 0;
  for (unsigned b = 0; b < 4; ++b) m |= ((a.mask >> (8 * b)) & 1) << b;
  return {a.time_ns, a.value,
          (a.index & 0xFFFF) | m << 16 | std::uint32_t(a.write) << 20 | (std::uint32_t(a.via) & 7) << 21 |
              std::uint32_t(a.bypass) << 24 | std::uint32_t(a.fault & 0x7F) << 25};
}

void Chip::log(std::uint32_t index, std::uint32_t value, std::uint32_t mask, bool write, RegisterAccess::Via via,
               std::uint8_t fault) {
  if (!logging_) return;
  const bool bypass = via == RegisterAccess::Direct && (regs_[kScratch4] & kIndirectModeFlag) && InIndirectSet(index);
  std::size_t at;
  if (log_size_ < kLogLimit) {
    at = log_size_++;
    if (at / kLogChunk == log_chunks_.size())
      log_chunks_.push_back(take_log_chunk());
  } else {
    at = log_head_;
    log_head_ = (log_head_ + 1) & (kLogLimit - 1);
  }
  PackedAccess* chunk = log_chunks_[at / kLogChunk].get();
  chunk[at % kLogChunk] = PackedAccess::pack({now(), index, value, mask, write, via, bypass, fault});
  // The log is larger than the caches and an entry is written long after the last: the line of the
  // entries to come is fetched now rather than missed at the next access.
  constexpr std::size_t kPerLine = 64 / sizeof(PackedAccess);
  if (at % kLogChunk + kPerLine < kLogChunk) __builtin_prefetch(chunk + at % kLogChunk + kPerLine, 1);
}

void Chip::set_logging(bool on) {
  std::lock_guard g(mu_);
  logging_ = on;
}

std::vector<RegisterAccess> Chip::access_log() const {
  std::vector<RegisterAccess> out;
  std::lock_guard g(mu_);
  out.reserve(log_size_);
  visit_access_log([&](const RegisterAccess& a) { out.push_back(a); });
  return out;
}

std::size_t Chip::access_log_size() const {
  std::lock_guard g(mu_);
  return log_size_;
}

void Chip::clear_access_log() {
  std::lock_guard g(mu_);
  log_size_ = 0;
  log_head_ = 0;
}

// ------------------------------------------------------------------------------------------------
// Per-register behaviour

void Chip::install_behaviours() {
  auto& b = behaviours_;
  auto plain_store = [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) { store(i, v, m); };
  auto read_only = [](std::uint32_t, std::uint32_t, std::uint32_t) {};

  // 0/1: the data register reaches the register whose byte offset is in the index register, or with
  // bit 31 the frame buffer.
  b[kData] = {
      [this](std::uint32_t) -> std::uint32_t {
        std::uint32_t ix = regs_[kIndex];
        if (ix & kIndexFrameBuffer) return fb_read32(ix & ~kIndexFrameBuffer & ~3u);
        std::uint32_t target = (ix & 0xFFFF) / 4;
        if (target <= kData) return regs_[target];
        return reg_read(target, RegisterAccess::IndexPair);
      },
      [this](std::uint32_t, std::uint32_t v, std::uint32_t m) {
        std::uint32_t ix = regs_[kIndex];
        if (ix & kIndexFrameBuffer) {
          std::uint64_t off = ix & ~kIndexFrameBuffer & ~3u;
          fb_write32(off, merge(fb_read32(off), v, m));
          return;
        }
        std::uint32_t target = (ix & 0xFFFF) / 4;
        if (target <= kData)
          store(target, v, m);
        else
          reg_write(target, v, m, RegisterAccess::IndexPair);
      }};

  // 2/3: the PLL file. PLL 3/43 bit 15 (update latch) and PLL 14 bit 6 (busy) clear by themselves;
  // PLL 20 reads locked (bit 19 set, bit 16 clear).
  b[kPllIndex] = {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                    const std::uint32_t next = merge(regs_[i], v, m);
                    if ((next ^ regs_[i]) & 0x300) retime(0);
                    regs_[i] = next;
                  }};
  b[kPllData] = {
      [this](std::uint32_t) -> std::uint32_t { return pll(regs_[kPllIndex] & kPllIndexMask); },
      [this](std::uint32_t, std::uint32_t v, std::uint32_t m) {
        if (!(regs_[kPllIndex] & kPllWriteEnable)) return;
        unsigned i = regs_[kPllIndex] & kPllIndexMask;
        std::uint32_t next = merge(pll_[i], v, m);
        // Switching the second memory PLL on or off keeps PLL 14 busy (bit 6) while it relocks.
        if (i == 14 && ((next ^ pll_[i]) & 0x2)) next |= 0x40;
        set_pll(i, next);
      }};

  // 12/13: an index/data pair on PCI Express parts and on parts with the pooled GART (whose standard
  // entries are programmed through it), plain registers otherwise.
  if (preset_.bus == BusKind::Pcie || (preset_.caps[2] & cap::k2PooledGart)) {
    b[kPcieData] = {[this](std::uint32_t) -> std::uint32_t { return pcie_index_[regs_[kPcieIndex] & 0xFF]; },
                    [this](std::uint32_t, std::uint32_t v, std::uint32_t m) {
                      auto& r = pcie_index_[regs_[kPcieIndex] & 0xFF];
                      r = merge(r, v, m);
                    }};
  }

  // 90/91: second index pair, writes only with bit 8 of the index.
  b[kData2] = {[this](std::uint32_t) -> std::uint32_t { return index2_[regs_[kIndex2] & kIndex2Mask]; },
               [this](std::uint32_t, std::uint32_t v, std::uint32_t m) {
                 if (!(regs_[kIndex2] & kIndex2WriteEnable)) return;
                 auto& r = index2_[regs_[kIndex2] & kIndex2Mask];
                 r = merge(r, v, m);
               }};

  // 126/127: memory-controller file; the index mask depends on the family (0: no such file).
  b[kMcData] = {[this](std::uint32_t) -> std::uint32_t {
                  if (!preset_.mc_index_mask) return 0;
                  return mc_[regs_[kMcIndex] & preset_.mc_index_mask & 0xFF];
                },
                [this](std::uint32_t, std::uint32_t v, std::uint32_t m) {
                  if (!preset_.mc_index_mask || !(regs_[kMcIndex] & kMcWriteEnable)) return;
                  auto& r = mc_[regs_[kMcIndex] & preset_.mc_index_mask & 0xFF];
                  r = merge(r, v, m);
                }};

  // Interrupt status: write 1 to clear.
  auto w1c = [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) { regs_[i] &= ~(v & m); };
  b[kIntStatus] = {[this](std::uint32_t) { return status0_locked(); }, w1c};
  b[kIntStatus1] = {nullptr, w1c};

  // Vertical blank (bit 0) follows the controller's timing; the other bits are stored.
  for (unsigned c = 0; c < 2; ++c) {
    std::uint32_t status = c ? kStatus1 : kStatus0;
    b[status] = {[this, c](std::uint32_t i) -> std::uint32_t {
                   std::uint32_t v = regs_[i] & ~1u;
                   if (c < preset_.controllers) {
                     ControllerTiming t = timing_locked(c);
                     std::uint64_t phase = (now() - ctl_[c].epoch_ns) % t.frame_ns;
                     if (phase * t.vtotal / t.frame_ns >= t.height) v |= 1;
                   }
                   return v;
                 },
                 [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) { store(i, v, m & ~1u); }};
    // Clearing the enable bit of a running controller idles it; setting it again starts a new frame
    // with the count where it stopped.
    b[c ? kGenCntl1 : kGenCntl0] = {nullptr, [this, c](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                                      const bool was_on = regs_[i] & kGenDisplayEnable;
                                      store(i, v, m);
                                      const bool on = regs_[i] & kGenDisplayEnable;
                                      if (c >= preset_.controllers || was_on == on) return;
                                      if (!on) {
                                        retime(c);
                                        ctl_[c].idle = true;
                                      } else if (ctl_[c].idle) {
                                        ctl_[c].epoch_ns = now();
                                        ctl_[c].vblanks_seen = 0;
                                        ctl_[c].idle = false;
                                      }
                                    }};
    std::uint32_t base = c * kControllerStride;
    b[kScanLine0 + base] = {[this, c](std::uint32_t i) -> std::uint32_t {
                              std::uint32_t v = regs_[i] & ~0x0FFF0000u;
                              if (c >= preset_.controllers) return v;
                              ControllerTiming t = timing_locked(c);
                              std::uint64_t phase = (now() - ctl_[c].epoch_ns) % t.frame_ns;
                              return v | std::uint32_t((phase * t.vtotal / t.frame_ns) & 0xFFF) << 16;
                            },
                            read_only};
    b[kFrameCount0 + base] = {[this, c](std::uint32_t i) -> std::uint32_t {
                                if (c >= preset_.controllers) return regs_[i];
                                if (ctl_[c].idle) return std::uint32_t(ctl_[c].frames_base & 0x1FFFFF);
                                ControllerTiming t = timing_locked(c);
                                std::uint64_t n = ctl_[c].frames_base + (now() - ctl_[c].epoch_ns) / t.frame_ns;
                                return std::uint32_t(n & 0x1FFFFF);
                              },
                              read_only};
    for (std::uint32_t r : {kCrtcHTotal0, kCrtcHSync0, kCrtcVTotal0, kCrtcVSync0})
      b[r + base] = {nullptr, [this, c](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                       retime(c);
                       store(i, v, m);
                       ctl_[c].vblanks_seen = vblank_starts(c, now());
                     }};
  }

  // The CRC latches are the chip's own.
  for (std::uint32_t r : {kCrc0, kCrc0 + 1, kCrc1, kCrc1 + 1}) b[r] = {nullptr, read_only};

  // Palette: index byte in register 44, 8-bit data in 45, 10-bit data in 46; the index advances.
  b[kPaletteData] = {nullptr, [this](std::uint32_t, std::uint32_t v, std::uint32_t) { palette_write(v, false); }};
  b[kPaletteData10] = {[this](std::uint32_t) -> std::uint32_t {
                         unsigned c = (regs_[kDacCntl2] & 0x20) ? 1 : 0;
                         unsigned ix = regs_[kPaletteIndex] & 0xFF;
                         regs_[kPaletteIndex] = (regs_[kPaletteIndex] & ~0xFFu) | ((ix + 1) & 0xFF);
                         return palette_[c][ix];
                       },
                       [this](std::uint32_t, std::uint32_t v, std::uint32_t) { palette_write(v, true); }};

  // Memory: status reads ready unless a memory-mode change is settling; the memory mode restarts it.
  b[kMemStatus] = {[this](std::uint32_t) -> std::uint32_t {
                     bool ready = !mem_never_ready_ && now() >= mem_ready_at_;
                     return ready ? 0x1Fu : 0u;
                   },
                   read_only};
  b[kMemMode] = {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                   store(i, v, m);
                   mem_ready_at_ = now() + kMemRetrainNs;
                 }};

  // ROM page select.
  b[kRomPage] = {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                   store(i, v, m);
                   refresh_rom_window();
                 }};

  // Timer: (period & 0xFFFFFF) | 0x40000000 raises status bit 16 after period x 256 engine cycles.
  b[kTimer] = {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                 store(i, v, m);
                 std::uint32_t r = regs_[i];
                 std::uint64_t ticks = r & 0xFFFFFF;
                 if ((r & 0x40000000u) && ticks) {
                   std::uint64_t hz = std::uint64_t(preset_.engine_clock) * 10'000;
                   timer_due_ = now() + std::max<std::uint64_t>(1, ticks * 256 * 1'000'000'000ull / hz);
                 } else {
                   timer_due_ = UINT64_MAX;
                 }
               }};

  // Register lock: bit 3 (granted) follows bit 0 (request) after a short handshake.
  b[kRegisterLock] = {[this](std::uint32_t i) -> std::uint32_t {
                        std::uint32_t v = regs_[i] & ~0x8u;
                        if ((v & 1) && !lock_held_ && now() >= lock_granted_at_) v |= 0x8;
                        return v;
                      },
                      [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                        bool was = regs_[i] & 1;
                        store(i, v, m & ~0x8u);
                        bool is = regs_[i] & 1;
                        if (is && !was) lock_granted_at_ = now() + kLockGrantNs;
                        if (!is) lock_granted_at_ = UINT64_MAX;
                      }};

  // Copy engine: source 456, destination 457 (card addresses), length | 0xC0000000 in 458 starts it;
  // 484 bit 21 busy.
  b[kCopyLength] = {nullptr, [this](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                      store(i, v, m);
                      if ((regs_[i] & 0xC0000000u) == 0xC0000000u) start_copy(regs_[i]);
                    }};
  // Bit 21 also while a context save of the command processor (480) is pending.
  b[kCopyStatus] = {[this](std::uint32_t i) -> std::uint32_t {
                      bool busy = now() < copy_done_at_ || cp_->context_busy(now());
                      return (regs_[i] & ~kCopyBusy) | (busy ? kCopyBusy : 0);
                    },
                    plain_store};
  // The engine status register belongs to the command processor (hw/engine/cp.h).

  // Identity: vendor id low, device id high.
  b[kChipId] = {[this](std::uint32_t) -> std::uint32_t {
                  return std::uint32_t(kVendorId) | std::uint32_t(preset_.device_id) << 16;
                },
                read_only};

  connectors_->install(b);
  tv_encoder_->install(b);
  vip_port_->install(b);
}

// ------------------------------------------------------------------------------------------------
// PLL

std::uint32_t Chip::pll(unsigned i) const {
  std::lock_guard g(mu_);
  i &= kPllIndexMask;
  std::uint32_t v = pll_[i];
  bool settled = now() >= pll_settle_at_[i];
  switch (i) {
    case 3:
    case 43:
      if (settled) v &= ~0x8000u;
      break;
    case 14:
      if (settled) v &= ~0x40u;
      break;
    case 20:
      v = (v | 0x80000u) & ~0x10000u;
      break;
    default:
      break;
  }
  return v;
}

void Chip::set_pll(unsigned i, std::uint32_t value) {
  std::lock_guard g(mu_);
  i &= kPllIndexMask;
  // Bits that clear by themselves, read back as settled before a new write sets them.
  if ((i == 3 || i == 43) && now() >= pll_settle_at_[i]) pll_[i] &= ~0x8000u;
  if (i == 14 && now() >= pll_settle_at_[i]) pll_[i] &= ~0x40u;
  // What the pixel clock depends on: the latch handshake, reset and the source selects. A change of the
  // clock starts a new frame epoch (counted at the old clock).
  const bool clocks = i == 2 || i == 3 || i == 8 || i == 42 || i == 43 || i == 45;
  const unsigned c = (i == 2 || i == 3 || i == 8) ? 0 : 1;
  const bool latch = (i == 3 || i == 43) && (value & 0x8000) && !(pll_[i] & 0x8000);
  const std::uint32_t old_value = pll_[i];
  const LatchedPll old_latch = latched_[c];
  const std::uint64_t old_clock = clocks ? pixel_clock_hz(c) : 0;
  auto apply = [&] {
    pll_[i] = value;
    // The update latch takes the dividers as they stand: reference divider, feedback and post code, and
    // the fraction (PLL 4 on controller 0, the feedback register itself on controller 1).
    if (latch) latched_[c] = {value & 0x3FF, c ? pll_[44] : pll_[7], c ? pll_[44] : pll_[4]};
  };
  apply();
  if (clocks && pixel_clock_hz(c) != old_clock) {
    pll_[i] = old_value, latched_[c] = old_latch;
    retime(c);
    apply();
  }
  if (((i == 3 || i == 43) && (value & 0x8000)) || (i == 14 && (value & 0x40)))
    pll_settle_at_[i] = now() + kPllLatchNs;
}

std::uint64_t Chip::pixel_clock_hz(unsigned c) const {
  std::lock_guard g(mu_);
  if (c >= 2) return 0;
  const std::uint32_t control = pll_[c ? 42 : 2], select = pll_[c ? 45 : 8];
  // Select 2 on a chip with the external encoder: the controller runs on the encoder's clock.
  if ((select & 0x3) == 2 && tv_encoder_->vip()) return tv_encoder_->controller_clock_hz();
  if ((control & 0x3) || (select & 0x3) != 3) return 0;
  if (c == 0 && ((regs_[kPllIndex] >> 8) & 0x3) != 3) return 0;
  const LatchedPll& l = latched_[c];
  const std::uint64_t fb = l.feedback & 0x7FF, post = kPostDividers[(l.feedback >> 16) & 7];
  if (!l.refdiv || !fb) return 0;
  // Fraction: bit 23 with the code in bits 19-21, 1-4 for 2, 4, 6, 8 tenths.
  std::uint64_t tenths = 0;
  if (l.fraction & 0x800000) {
    const std::uint32_t code = (l.fraction >> 19) & 0x7;
    if (code >= 1 && code <= 4) tenths = 2 * code;
  }
  const std::uint64_t ref_hz = std::uint64_t(preset_.reference_clock) * 10'000;
  return ref_hz * (fb * 10 + tenths) / (std::uint64_t(l.refdiv) * post * 10);
}

namespace {
constexpr std::uint32_t kClockPost[8] = {1, 1, 2, 4, 8, 1, 1, 1};
}

std::uint64_t Chip::memory_clock_hz() const {
  std::lock_guard g(mu_);
  const std::uint32_t p10 = pll_[10], refdiv = p10 & 0xFF;
  const std::uint64_t ref_hz = std::uint64_t(preset_.reference_clock) * 10'000;
  // The second memory PLL, while on (PLL 14 bit 1), drives the memory clock: reference divider in PLL 16
  // bits 0-9, feedback bits 16-26, post divider code bits 28-30 (the fraction of PLL 14 is not modelled).
  if (pll_[14] & 0x2) {
    static constexpr std::uint32_t kSecondPost[8] = {1, 2, 4, 8, 3, 0, 6, 0};
    const std::uint32_t p16 = pll_[16], ref = p16 & 0x3FF, fb = (p16 >> 16) & 0x7FF;
    const std::uint32_t post = kSecondPost[(p16 >> 28) & 7];
    return ref && post ? ref_hz * fb / (std::uint64_t(ref) * post) : 0;
  }
  const bool from_engine = (pll_[18] & 7) == 7;
  const std::uint32_t fb = from_engine ? (p10 >> 16) & 0xFF : (p10 >> 8) & 0xFF;
  const std::uint32_t post = kClockPost[(from_engine ? pll_[13] : pll_[18]) & 7];
  return refdiv ? 2 * ref_hz * fb / (std::uint64_t(refdiv) * post) : 0;
}

std::uint64_t Chip::engine_clock_hz() const {
  std::lock_guard g(mu_);
  const std::uint32_t p10 = pll_[10], refdiv = p10 & 0xFF;
  const std::uint64_t ref_hz = std::uint64_t(preset_.reference_clock) * 10'000;
  const bool from_memory = (pll_[13] & 7) == 7;
  const std::uint32_t fb = from_memory ? (p10 >> 8) & 0xFF : (p10 >> 16) & 0xFF;
  const std::uint32_t post = kClockPost[(from_memory ? pll_[18] : pll_[13]) & 7];
  return refdiv ? 2 * ref_hz * fb / (std::uint64_t(refdiv) * post) : 0;
}

std::uint64_t Chip::display_bandwidth() const {
  return memory_clock_hz() * MemoryChannels(preset_) * 8;
}

// ------------------------------------------------------------------------------------------------
// Controller timing

ControllerTiming Chip::timing(unsigned c) {
  std::lock_guard g(mu_);
  return timing_locked(c);
}

ControllerTiming Chip::timing_locked(unsigned c) const {
  ControllerTiming t;
  std::uint32_t base = (c ? 1 : 0) * kControllerStride;
  std::uint32_t h = regs_[kCrtcHTotal0 + base], v = regs_[kCrtcVTotal0 + base];
  if (!h || !v) {  // never programmed: the power-on timing, 1024x768 at 60 Hz
    t.htotal = 1344, t.width = 1024, t.vtotal = 806, t.height = 768;
  } else {
    // The total in characters, and the pixels past the last whole character (the htotal pixel delay in
    // bits 0-3 of PLL 9, or PLL 46 for controller 1) that a television's timing needs.
    t.htotal = ((h & 0x3FF) + 1) * 8 + (pll_[c ? 46 : 9] & 0xF);
    t.width = (((h >> 16) & 0x1FF) + 1) * 8;
    t.vtotal = (v & 0xFFF) + 1;
    t.height = ((v >> 16) & 0xFFF) + 1;
  }
  std::uint32_t bh = regs_[kBorderH0 + base], bv = regs_[kBorderV0 + base];
  t.border_left = ((bh >> 16) & 0xFF) * 8, t.border_right = (bh & 0xFF) * 8;
  t.border_top = bv >> 16, t.border_bottom = bv & 0xFFFF;
  // Pixel clock from the running, latched PLL; without one the controller does not scan.
  std::uint64_t clk = pixel_clock_hz(c);
  std::uint64_t pixels = std::uint64_t(t.htotal) * t.vtotal;
  t.pixel_clock_hz = clk;
  t.frame_ns = clk ? std::max<std::uint64_t>(1000, pixels * 1'000'000'000ull / clk) : kStoppedFrameNs;
  if (t.vtotal < t.height) t.vtotal = t.height + 1;
  const std::uint32_t hs = regs_[kCrtcHSync0 + base], vs = regs_[kCrtcVSync0 + base];
  t.hsync_start = hs & 0x1FFF, t.hsync_width = ((hs >> 16) & 0x3F) * 8;
  t.vsync_start = (vs & 0xFFF) + 1, t.vsync_width = (vs >> 16) & 0x1F;
  // Borders are drawn in the blanking: whatever is programmed, they cannot make the picture larger than
  // the raster.
  std::uint32_t hroom = t.htotal > t.width ? t.htotal - t.width : 0, vroom = t.vtotal - t.height;
  t.border_left = std::min(t.border_left, hroom);
  t.border_right = std::min(t.border_right, hroom - t.border_left);
  t.border_top = std::min(t.border_top, vroom);
  t.border_bottom = std::min(t.border_bottom, vroom - t.border_top);
  std::uint32_t gen = regs_[c ? kGenCntl1 : kGenCntl0];
  t.enabled = gen & kGenDisplayEnable;
  t.format = (gen >> 8) & 0xF;
  std::uint32_t start = regs_[kBase0 + base] & 0x0FFFFFFFu;
  t.tiling = FirstSurfaceTiling(regs_[kOffsetCntl0 + base]);
  if (c == 0 && ctl_[0].second_shown) {
    start = regs_[kSecondBase0] & 0x0FFFFFFFu;
    if (regs_[kSecondFormat0] & 0xF) t.format = regs_[kSecondFormat0] & 0xF;
    t.tiling = std::uint8_t((regs_[kSecondFormat0] >> kSecondTilingShift) & 3);
  }
  std::uint32_t fb_start = (regs_[kFbLocation] & 0xFFFF) << 16;
  if (fb_start && start >= fb_start) start -= fb_start;
  t.base = start;
  t.pitch = (regs_[kPitch0 + base] & 0x7FF) * 8;
  return t;
}

std::uint64_t Chip::vblank_starts(unsigned c, std::uint64_t t) const {
  if (ctl_[c].idle) return 0;
  const FrameSpan f = frame_span_locked(c);
  std::uint64_t since = t - std::min(t, ctl_[c].epoch_ns);
  if (since < f.vdisp_ns) return 0;
  return (since - f.vdisp_ns) / f.frame_ns + 1;
}

Chip::FrameSpan Chip::frame_span_locked(unsigned c) const {
  const std::uint32_t base = (c ? 1 : 0) * kControllerStride;
  const std::uint32_t select = pll_[c ? 45 : 8];
  const LatchedPll& l = latched_[c];
  const std::array<std::uint32_t, 9> from = {regs_[kCrtcHTotal0 + base], regs_[kCrtcVTotal0 + base],
                                             pll_[c ? 46 : 9], pll_[c ? 42 : 2], select,
                                             c == 0 ? regs_[kPllIndex] : 0, l.refdiv, l.feedback, l.fraction};
  // The external encoder's clock is its own state: never kept.
  const bool encoder_clock = (select & 0x3) == 2 && tv_encoder_->vip();
  FrameSpanCache& kept = frame_spans_[c];
  std::uint32_t differ = 0;  // word by word: every access compares, and a library compare is a call
  for (std::size_t i = 0; i < from.size(); ++i) differ |= kept.from[i] ^ from[i];
  if (!encoder_clock && kept.valid && !differ) return kept.span;
  const ControllerTiming tm = timing_locked(c);
  FrameSpan f;
  f.frame_ns = tm.frame_ns;
  f.vdisp_ns = tm.frame_ns * tm.height / std::max<std::uint32_t>(tm.vtotal, 1);
  f.running = tm.pixel_clock_hz != 0;
  if (!encoder_clock) kept = {from, f, true};
  return f;
}

// A timing change starts a new epoch; the frame counter carries on from where it was.
void Chip::retime(unsigned c) {
  if (c >= 2) return;
  std::uint64_t t = now();
  if (ctl_[c].idle) {  // nothing was counted since it stopped
    ctl_[c].epoch_ns = t;
    ctl_[c].vblanks_seen = 0;
    return;
  }
  ControllerTiming tm = timing_locked(c);
  ctl_[c].frames_base += (t - std::min(t, ctl_[c].epoch_ns)) / tm.frame_ns;
  ctl_[c].epoch_ns = t;
  ctl_[c].vblanks_seen = 0;
}

// ------------------------------------------------------------------------------------------------
// Palette

void Chip::palette_write(std::uint32_t v, bool ten_bit) {
  unsigned c = (regs_[kDacCntl2] & 0x20) ? 1 : 0;
  unsigned ix = regs_[kPaletteIndex] & 0xFF;
  std::uint32_t e;
  if (ten_bit) {
    e = v & 0x3FFFFFFFu;
  } else {
    std::uint32_t r = (v >> 16) & 0xFF, gch = (v >> 8) & 0xFF, bl = v & 0xFF;
    auto wide = [](std::uint32_t x) { return (x << 2) | (x >> 6); };
    e = wide(r) << 20 | wide(gch) << 10 | wide(bl);
  }
  palette_[c][ix] = e;
  regs_[kPaletteIndex] = (regs_[kPaletteIndex] & ~0xFFu) | ((ix + 1) & 0xFF);
}

std::uint32_t Chip::palette(unsigned controller, unsigned index) const {
  std::lock_guard g(mu_);
  return palette_[controller & 1][index & 0xFF];
}

// ------------------------------------------------------------------------------------------------
// Copy engine

// Source and destination are card addresses: a range that no window maps copies nothing.
void Chip::start_copy(std::uint32_t length_word) {
  std::uint32_t len = length_word & 0x1FFFFF;
  copy_done_at_ = copy_stuck_ ? UINT64_MAX : now() + kCopySetupNs + len;
  if (!len) return;
  std::vector<std::uint8_t> buf(len);
  CopyTransfer t{.time_ns = now(), .source = regs_[kCopySource], .dest = regs_[kCopyDest], .length = len, .read = false, .written = false, .data = {}};
  t.read = !copy_stuck_ && card_->read(regs_[kCopySource], buf.data(), len);
  if (t.read) t.written = card_->write(regs_[kCopyDest], buf.data(), len);
  t.data.assign(buf.begin(), buf.begin() + std::min<std::size_t>(len, kCopyLogBytes));
  if (copy_log_.size() == kCopyLogLimit) copy_log_.pop_front();
  copy_log_.push_back(std::move(t));
}

std::vector<Chip::CopyTransfer> Chip::copy_log() const {
  std::lock_guard g(mu_);
  return {copy_log_.begin(), copy_log_.end()};
}

void Chip::clear_copy_log() {
  std::lock_guard g(mu_);
  copy_log_.clear();
}

void Chip::hold_register_lock(bool hold) {
  std::lock_guard g(mu_);
  lock_held_ = hold;
}
void Chip::set_memory_never_ready(bool on) {
  std::lock_guard g(mu_);
  mem_never_ready_ = on;
}
void Chip::set_engine_busy_for(std::uint64_t ns) {
  std::lock_guard g(mu_);
  engine_busy_until_ = now() + ns;
}
void Chip::set_engine_hung(bool hung) { cp_->set_hung(hung); }
void Chip::set_copy_engine_stuck(bool stuck) {
  std::lock_guard g(mu_);
  copy_stuck_ = stuck;
  copy_done_at_ = stuck ? UINT64_MAX : 0;
}

// ------------------------------------------------------------------------------------------------
// Frame buffer and ROM

void Chip::attach_frame_buffer(std::uint8_t* host, int file) {
  std::lock_guard g(mu_);
  if (!host) return;
  fb_file_ = file;
  // Only the pages of the chip's own memory that were ever touched can hold anything (the ROM copy, or
  // what a test wrote before plugging in); the new memory reads zero elsewhere and stays untouched.
  const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((memory_bytes_ + page - 1) / page);
  const bool known = mincore(fb_, memory_bytes_, resident.data()) == 0;
  for (std::size_t i = 0; i < resident.size(); ++i)
    if (!known || (resident[i] & 1))
      std::memcpy(host + i * page, fb_ + i * page, std::min<std::uint64_t>(page, memory_bytes_ - i * page));
  fb_ = host;
  own_fb_.reset();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> Chip::frame_buffer_data(std::uint64_t offset,
                                                                              std::uint64_t n) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (offset >= memory_bytes_ || n == 0) return out;
  const std::uint64_t end = offset + std::min(n, memory_bytes_ - offset);
  int file;
  {
    std::lock_guard g(mu_);
    file = fb_file_;
  }
  if (file < 0) return {{offset, end}};
  return nt::FileDataStretches(file, offset, end);
}

std::uint32_t Chip::fb_read32(std::uint64_t offset) const {
  std::lock_guard g(mu_);
  offset &= (memory_bytes_ - 1) & ~3ull;
  std::uint32_t v;
  std::memcpy(&v, fb_ + offset, 4);
  return v;
}

void Chip::fb_write32(std::uint64_t offset, std::uint32_t value) {
  std::lock_guard g(mu_);
  offset &= (memory_bytes_ - 1) & ~3ull;
  std::memcpy(fb_ + offset, &value, 4);
}

bool Chip::rom_visible() const {
  std::lock_guard g(mu_);
  if (config_.rom.empty()) return false;
  return config_.rom_page == 0 || ((regs_[kRomPage] >> 24) & 0xFF) == config_.rom_page;
}

void Chip::attach_rom_window(std::uint8_t* host) {
  std::lock_guard g(mu_);
  if (!host) return;
  rom_window_ = host;
  own_rom_window_ = {};
  refresh_rom_window();
}

std::span<const std::uint8_t> Chip::rom_window() const {
  std::lock_guard g(mu_);
  if (!rom_window_) {
    own_rom_window_.resize(kRomBarSize);
    rom_window_ = own_rom_window_.data();
    refresh_rom_window();
  }
  return {rom_window_, kRomBarSize};
}

void Chip::refresh_rom_window() const {
  if (!rom_window_) return;  // made with the current contents when first asked for
  std::memset(rom_window_, 0xFF, kRomBarSize);
  if (rom_visible()) std::memcpy(rom_window_, config_.rom.data(), config_.rom.size());
}

// ------------------------------------------------------------------------------------------------
// Outputs

void Chip::attach_monitor(Output output, std::shared_ptr<Monitor> m) {
  bool was;
  {
    std::lock_guard g(mu_);
    was = line_high();
    monitors_[static_cast<unsigned>(output)] = std::move(m);
    connectors_->monitor_attached(output);
  }
  after_access(was);
}

void Chip::set_monitor_connected(Output output, bool connected) {
  bool was;
  {
    std::lock_guard g(mu_);
    was = line_high();
    if (Monitor* m = monitors_[static_cast<unsigned>(output)].get()) m->set_connected(connected);
    connectors_->monitors_changed();
  }
  after_access(was);
}

Monitor* Chip::monitor(Output output) const {
  std::lock_guard g(mu_);
  return monitors_[static_cast<unsigned>(output)].get();
}

}  // namespace sim::hw

// One graphics chip: its PCI functions, the register aperture behind the platform accessors (with an
// access log and per-register behaviour), the PLL and index/data files, its frame buffer and video ROM,
// timing of its display controllers derived from virtual time, interrupts, the copy engine and the
// command processor (hw/engine) with the card address space they share, and the monitors on its outputs.
//
// The chip is usable on its own (tests call mmio_read/mmio_write and run_until, and render from its
// frame buffer); sim/hw/pc.h places it in the kernel's physical memory and port space, and runs its
// timed events (vertical blanks and the timer when their interrupts can fire, the command processor's
// work) as one event source of the kernel.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "hw/chip_diag_regs.h"
#include "hw/config.h"
#include "hw/memory_layout.h"
#include "hw/pci.h"
#include "hw/presets.h"
#include "nt/event_source.h"
#include "nt/physmem.h"

namespace sim::hw {

class BusMaster;
class CardSpace;
class Chip;
class CommandProcessor;
class Connectors;
class CaptureSection;
class TvEncoder;
class VipHostPort;
class Engine2d;
class Engine3d;
class Monitor;

// Physical memory as the chip's bus-master engines see it (RAM, frame buffers, registers, AGP aperture).
class DmaSpace {
 public:
  virtual ~DmaSpace() = default;
  virtual bool dma_read(std::uint64_t pa, void* buf, std::size_t n) = 0;
  virtual bool dma_write(std::uint64_t pa, const void* buf, std::size_t n) = 0;
  // Whether the range is memory (RAM or device memory) once the host bridge has translated it: the
  // chip's engines reach memory through their card address space and never register ranges.
  virtual bool dma_is_memory(std::uint64_t, std::size_t) { return true; }
};

// A PCI function of a chip. Function 0 carries the frame buffer, I/O, register and ROM BARs; function 1
// (sub-class 0x80) carries a second view of the register aperture.
class ChipFunction : public PciFunction {
 public:
  ChipFunction(Chip& chip, unsigned function);
  static constexpr unsigned kAgpCap = 0x58, kPowerCap = 0x50;
  static constexpr std::uint32_t kResetMagic = 0x75A9A68F;
  static constexpr unsigned kResetMagicOffset = 0x7C;
  std::uint32_t config_read(unsigned off, unsigned size) override;

 protected:
  void after_write(unsigned dword_off, std::uint32_t old_value) override;

 private:
  Chip& chip_;
  unsigned function_ = 0;
  bool reset_pending_ = false;  // after the reset magic, command bits 0-1 read clear until it is written
};

struct RegisterAccess {
  // CommandProcessor: a write from a packet or the secondary engine. Fault: no access, a fault of the
  // command processor (`fault` holds its CpFault code, `index` the register it concerns, `value` the
  // offending value or card address).
  enum Via : std::uint8_t { Direct, IndexPair, IoPort, CommandProcessor, Fault };
  std::uint64_t time_ns;
  std::uint32_t index;
  std::uint32_t value;
  std::uint32_t mask;  // bytes touched (0xFF per byte)
  bool write;
  Via via;
  // A direct access to a register of the indirect set while register 4 has its indirect-mode flag (the
  // access takes effect all the same; the display side must use the index/data pair then).
  bool bypass = false;
  std::uint8_t fault = 0;
};

// Behaviour of one register: a null read returns the stored value, a null write stores under the mask.
struct RegisterBehaviour {
  std::function<std::uint32_t(std::uint32_t index)> read;
  std::function<void(std::uint32_t index, std::uint32_t value, std::uint32_t mask)> write;
};

// Timing of one display controller as programmed (or the power-on default).
struct ControllerTiming {
  std::uint32_t htotal = 0, vtotal = 0;      // pixels, lines
  std::uint32_t width = 0, height = 0;       // active area
  std::uint32_t border_left = 0, border_right = 0, border_top = 0, border_bottom = 0;
  std::uint64_t pixel_clock_hz = 0;  // 0: the pixel PLL is stopped, in reset or not selected
  std::uint64_t frame_ns = 0;        // kStoppedFrameNs while it has no clock
  bool enabled = false;
  bool running() const { return pixel_clock_hz != 0; }
  // Sync as programmed (registers 129/131): start pixel and width in pixels, start line and width in lines.
  std::uint32_t hsync_start = 0, hsync_width = 0, vsync_start = 0, vsync_width = 0;
  std::uint32_t format = 0;    // pixel-format code (register 20/254 bits 8-11)
  std::uint32_t base = 0;      // frame-buffer offset of the display start
  std::uint32_t pitch = 0;     // bytes
  std::uint8_t tiling = 0;     // the layout the fetch reads by (hw/memory_layout.h): 165 bits 12-13 for
                               // controller 0's second surface, 138/202 bits 15 and 13 for the first ones
};
// Layout code of a first surface's control word (138/202): bit 15 macro tiles, bit 13 micro, both code 3.
constexpr std::uint8_t FirstSurfaceTiling(std::uint32_t control) {
  return std::uint8_t(((control >> 15) & 1) | ((control >> 12) & 2));
}

// A controller whose pixel clock is stopped does not scan: its frame is this long (no vertical blank
// comes, the scan line stays at 0).
constexpr std::uint64_t kStoppedFrameNs = 1ull << 50;

struct ChipConfig {
  std::string name = "chip";
  std::uint32_t memory_mb = 0;       // 0: the preset's default
  RomKind rom_kind = RomKind::Legacy;
  std::vector<std::uint8_t> rom;     // the video ROM image (empty: none)
  std::uint8_t rom_page = 0;         // 0: always visible; else only while register 112 selects it
  bool vga = false;                  // owns the legacy VGA ranges
  bool halved_memory = false;        // register 76 bit 23 reads clear: half the frame-buffer range is usable
  bool cursor_mode3 = false;         // registers 856/858 bit 8 set at reset: the controllers offer cursor mode 3
  std::uint16_t subsystem_vendor = 0, subsystem_id = 0;
  // The command processor of chip family 50 (status 1488, indirect buffer 460/461, micro-engine 502,
  // two microcode tables): a test option, not a preset.
  bool family50_cp = false;
  std::optional<CaptureDesc> capture;  // the board's capture section, if it has one
  std::vector<VipDeviceDesc> vip_devices;  // general devices on its VIP bus (a number taken twice is refused)
  std::optional<RegulatorDesc> regulator;  // the board's voltage regulator, if it has one
  std::optional<std::uint8_t> tv_i2c_encoder;  // the external TV encoder's I2C address on line 256, if any
  std::array<std::uint32_t, 8> unset_caps{}, set_caps{};  // the board's capability overrides (set wins)
};

class Chip : public nt::MmioHandler, public nt::EventSource {
 public:
  static constexpr std::uint64_t kRegisterApertureSize = 64 * 1024;
  static constexpr std::uint64_t kIoBarSize = 256;
  static constexpr std::uint64_t kRomBarSize = 128 * 1024;
  static constexpr std::uint32_t kRegisterCount = kRegisterApertureSize / 4;

  Chip(const ChipPreset& preset, ChipConfig config);
  ~Chip() override;
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  const ChipPreset& preset() const { return preset_; }
  const ChipConfig& config() const { return config_; }
  const std::string& name() const { return config_.name; }
  unsigned function_count() const { return unsigned(functions_.size()); }
  ChipFunction& function(unsigned i) { return *functions_.at(i); }

  // ---- time, interrupts, bus mastering (wired by the PC; tests may set them directly) ----
  void set_clock(std::function<std::uint64_t()> now_ns);
  std::uint64_t now() const;
  // Called (outside the chip's lock) whenever the interrupt line goes from low to high.
  void set_interrupt_sink(std::function<void()> raise);
  void set_dma(DmaSpace* dma);
  bool interrupt_pending();
  // Brings every time-derived bit up to date (command processor included); returns the virtual time of
  // the next event (UINT64_MAX: none).
  std::uint64_t update();
  // A source outside the register file (command processor, monitors) raises a group-0 status bit.
  void raise_status(std::uint32_t bits);

  // ---- its timed events (nt::EventSource, on the kernel's list once plugged into a PC) ----
  // When something next happens by itself: a vertical blank or the timer whose interrupt is enabled, a
  // packet of the command processor, a time-stamp interrupt. UINT64_MAX: nothing. The answer is what the
  // notifier compares against afterwards.
  std::uint64_t next_event_ns() override;
  // Brings the chip up to the clock (at or past `now_ns`) and raises every event due by then.
  void run_until(std::uint64_t now_ns) override;
  std::uint64_t run_until_next(std::uint64_t now_ns) override;
  // Called (outside the chip's lock) when something programmed or run brings the next event before the
  // one the chip last reported.
  void set_event_notifier(std::function<void()> moved);
  // Runs `change` under the chip's lock, then tells the notifier and the interrupt sink what it moved or
  // raised, as an access does (for model settings made outside the register file).
  void change_model(const std::function<void()>& change);

  // ---- debug values, the indexed register file and reads of unsafe registers (hw/chip_diag_regs.h) ----
  ChipDiagnostics& diagnostics() { return *diag_; }

  // ---- the command processor and the card address space its engines use ----
  CommandProcessor& cp() { return *cp_; }
  CardSpace& card_space() { return *card_; }
  // The drawing engines beside it (hw/engine/engine2d.h, engine3d.h).
  Engine2d& engine2d() { return *engine2d_; }
  Engine3d& engine3d() { return *engine3d_; }
  // The bus-master transfer engines (hw/bus_master.h).
  BusMaster& bus_master() { return *bus_master_; }

  // ---- the register aperture (MmioHandler: offsets from the BAR base, sizes 1, 2, 4) ----
  std::uint32_t mmio_read(std::uint64_t offset, unsigned size) override;
  void mmio_write(std::uint64_t offset, unsigned size, std::uint32_t value) override;
  // The I/O BAR: index port at +0 (register byte offset), data port at +4.
  std::uint32_t io_read(std::uint32_t offset, unsigned size);
  void io_write(std::uint32_t offset, unsigned size, std::uint32_t value);

  // Whole-register access for the model and tests; logged like any other access.
  std::uint32_t read_register(std::uint32_t index);
  void write_register(std::uint32_t index, std::uint32_t value);
  // The stored value, without behaviour or log.
  std::uint32_t peek(std::uint32_t index) const;
  void poke(std::uint32_t index, std::uint32_t value);

  // Adds or replaces the behaviour of one register (how later parts of the model hook in).
  void on_register(std::uint32_t index, RegisterBehaviour b);

  // ---- the access log (its oldest entries go once it holds kAccessLogLimit) ----
  // Start-up with every monitor identified bit by bit over its DDC wires stays well inside it.
  static constexpr std::size_t kAccessLogLimit = 1 << 18;
  void set_logging(bool on);
  // A copy of the whole log, oldest first.
  std::vector<RegisterAccess> access_log() const;
  // The entries it holds now (at most kAccessLogLimit).
  std::size_t access_log_size() const;
  // Calls `visit(const RegisterAccess&)` for each entry, oldest first, in place (no copy), under the
  // chip's lock: the visitor must not wait for another thread that uses the chip.
  template <class F>
  void visit_access_log(F&& visit) const {
    std::lock_guard g(mu_);
    const std::size_t n = log_size_;
    for (std::size_t k = 0, at = n < kLogLimit ? 0 : log_head_; k < n; ++k, at = (at + 1) & (kLogLimit - 1))
      visit(log_chunks_[at / kLogChunk][at % kLogChunk].unpack());
  }
  void clear_access_log();

  // ---- the copy engine's transfers as it made them, oldest first (the oldest go past the limit) ----
  // What a transfer moved is seen here even where its destination takes nothing (a register range).
  struct CopyTransfer {
    std::uint64_t time_ns = 0;
    std::uint32_t source = 0, dest = 0, length = 0;  // card addresses, bytes
    bool read = false, written = false;               // every byte of the source / destination mapped
    std::vector<std::uint8_t> data;                   // the first kCopyLogBytes bytes read
  };
  static constexpr std::size_t kCopyLogLimit = 256, kCopyLogBytes = 16;
  std::vector<CopyTransfer> copy_log() const;
  void clear_copy_log();

  // ---- PLL, index/data files ----
  std::uint32_t pll(unsigned index) const;
  void set_pll(unsigned index, std::uint32_t value);
  // The pixel clock of a controller in Hz: from the dividers taken at the last update-latch handshake
  // (PLL 3/43 bit 15), while the PLL runs (PLL 2/42 bits 0-1 clear), its output is selected (PLL 8/45
  // source 3, and on controller 0 register 2 bits 8-9 = 3); 0 otherwise.
  std::uint64_t pixel_clock_hz(unsigned controller) const;
  // Memory and engine clocks in Hz from PLL 10 (shared reference divider, feedback dividers) and the
  // source and post-divider codes of PLL 18 and 13 (source 7: the other PLL).
  std::uint64_t memory_clock_hz() const;
  std::uint64_t engine_clock_hz() const;
  // Bytes per second the display fetch can have: the memory clock times the bus width in bytes.
  std::uint64_t display_bandwidth() const;

  // ---- frame buffer ----
  std::uint64_t memory_size() const { return memory_bytes_; }
  std::uint64_t fb_aperture_size() const { return std::uint64_t(preset_.fb_aperture_mb) << 20; }
  // Replaces the chip's own backing by memory of the physical address space (same size); `file`, when
  // not -1, is the memory file behind it (offset 0 at host[0]), kept by the platform while the chip lives.
  void attach_frame_buffer(std::uint8_t* host, int file = -1);
  std::span<std::uint8_t> frame_buffer() { return {fb_, memory_bytes_}; }
  // The stretches [begin, end) of frame-buffer bytes [offset, offset + n) that may hold data, in order;
  // the rest reads zero (never written). All of it when the backing cannot tell.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> frame_buffer_data(std::uint64_t offset, std::uint64_t n) const;
  // Offsets beyond the installed memory alias, as on the board.
  std::uint32_t fb_read32(std::uint64_t offset) const;
  void fb_write32(std::uint64_t offset, std::uint32_t value);
  // The layout each frame-buffer range was written in (frame-buffer offsets; hw/memory_layout.h). The
  // engines and the surface registers record into it under the chip's lock.
  const MemoryLayout& memory_layout() const { return layout_; }
  void record_layout(std::uint64_t begin, std::uint64_t end, const MemoryLayout::Writer& w);

  // ---- video ROM ----
  const std::vector<std::uint8_t>& rom_image() const { return config_.rom; }
  bool rom_visible() const;
  // The ROM BAR's contents: the image while visible and decoded, all ones otherwise.
  void attach_rom_window(std::uint8_t* host);
  std::span<const std::uint8_t> rom_window() const;

  // ---- display controllers ----
  unsigned controller_count() const { return preset_.controllers; }
  ControllerTiming timing(unsigned controller);
  std::uint32_t palette(unsigned controller, unsigned index) const;  // 10 bits per channel: R 20-29, G 10-19, B 0-9

  // ---- outputs ----
  void attach_monitor(Output output, std::shared_ptr<Monitor> m);
  Monitor* monitor(Output output) const;
  // Plugs or unplugs the monitor on an output at run time; hot-plug sense and interrupts follow.
  void set_monitor_connected(Output output, bool connected);
  // DDC wires, I2C engines, load and hot-plug sense, panel presence (hw/connectors.h).
  Connectors& connectors() { return *connectors_; }
  CaptureSection* capture() { return capture_.get(); }
  // The TV encoder's coefficient table and (VIP families) the external encoder on the host port.
  TvEncoder& tv_encoder() { return *tv_encoder_; }
  // The VIP host port and the devices on its bus (hw/vip_bus.h).
  VipHostPort& vip_port() { return *vip_port_; }

  // ---- fault injection ----
  void hold_register_lock(bool hold);      // the lock handshake never grants
  void set_memory_never_ready(bool on);
  void set_engine_busy_for(std::uint64_t ns);
  void set_engine_hung(bool hung);  // the command processor hangs now (or comes back)
  // The copy engine hangs now (or comes back): it stays busy (register 484 bit 21) and moves nothing.
  void set_copy_engine_stuck(bool stuck);
  // The chip stops answering, as a board pulled or powered off under the driver: every register read
  // (aperture and I/O port) returns all ones, writes are lost (the aperture's still logged) and its own
  // line stays low. Going dead
  // glitches the shared interrupt line once, so the driver's interrupt service sees such a chip.
  void set_dead(bool dead);

  // ---- power ----
  // The power state of the first function's power capability (written by the port's power path): D3
  // resets every register to its power-on value (the board is no longer posted) and the outputs show
  // no signal until D0; the frame buffer keeps its content unless lose_memory() says it lost power.
  void set_power_state(unsigned d);
  bool in_d3() const;
  void lose_memory();

 private:
  friend class BusMaster;
  friend class CardSpace;
  friend class ChipFunction;
  friend class CommandProcessor;
  friend class Connectors;
  friend class CaptureSection;
  friend class CaptureSource;
  friend class ChipDiagnostics;
  friend class TvEncoder;
  friend class VipHostPort;
  friend class Engine2d;
  friend class Engine3d;
  struct Controller {
    std::uint64_t epoch_ns = 0;       // start of frame `frames_base`
    std::uint64_t frames_base = 0;
    std::uint64_t vblanks_seen = 0;   // vertical-blank starts already turned into status bits
    // Turned off by software (enable bit cleared after it was set): no frames are counted and no
    // vertical blank starts until it is enabled again. At power-on it runs as the video BIOS left it.
    bool idle = false;
    bool second_shown = false;  // controller 0 scans its second surface (switched at a vertical blank)
  };

  void install_behaviours();
  std::uint32_t reg_read(std::uint32_t index, RegisterAccess::Via via);
  void reg_write(std::uint32_t index, std::uint32_t value, std::uint32_t mask, RegisterAccess::Via via);
  void log(std::uint32_t index, std::uint32_t value, std::uint32_t mask, bool write, RegisterAccess::Via via,
           std::uint8_t fault = 0);
  void store(std::uint32_t index, std::uint32_t value, std::uint32_t mask);
  void retime(unsigned c);
  ControllerTiming timing_locked(unsigned c) const;
  std::uint64_t vblank_starts(unsigned c, std::uint64_t t) const;
  // A controller's frame length, the length of its shown lines, and whether its pixel clock runs: what
  // every access needs of the timing to bring the vertical blanks up to date. Kept per controller with
  // the register and PLL words it came from, and made again when one of them differs.
  struct FrameSpan {
    std::uint64_t frame_ns = kStoppedFrameNs, vdisp_ns = 0;
    bool running = false;
  };
  FrameSpan frame_span_locked(unsigned c) const;
  std::uint64_t update_locked(std::uint64_t t);
  // What a vertical blank of controller c latches: the CRC of the frame just scanned, the surface of the next.
  void vertical_blank_locked(unsigned c);
  bool wants_vertical_blank_locked(unsigned c) const;
  std::uint64_t next_event_locked(std::uint64_t t) const;
  bool engine_busy_locked(std::uint64_t t) const;
  bool line_high() const;
  // Group-0 status as read: the stored (latched) bits and the level-held auxiliary bit.
  std::uint32_t status0_locked() const;
  void evaluate_aux2_locked();
  void after_access(bool was_high);
  // What an access raised: the notifier to tell of an earlier next event, the sink of a rising edge.
  struct Raised {
    std::function<void()> sink, moved;
    void deliver() const;
  };
  Raised raised_locked(bool was_high, std::optional<std::uint64_t> next = std::nullopt);
  // Brings every time-derived bit up to `t` (update_locked without the next event).
  void advance_locked(std::uint64_t t);
  void refresh_rom_window() const;
  std::uint32_t mem_size_strap() const;
  void palette_write(std::uint32_t value, bool ten_bit);
  void start_copy(std::uint32_t length_word);
  void reset_to_power_on();

  const ChipPreset preset_;  // the preset with the board's capability overrides
  ChipConfig config_;
  std::uint64_t memory_bytes_;
  std::vector<std::unique_ptr<ChipFunction>> functions_;

  mutable std::recursive_mutex mu_;
  std::function<std::uint64_t()> now_fn_;
  std::function<void()> irq_sink_;
  std::function<void()> event_notifier_;
  std::uint64_t reported_next_ = UINT64_MAX;  // the next event as last reported
  DmaSpace* dma_ = nullptr;

  std::vector<std::uint32_t> regs_;
  std::unordered_map<std::uint32_t, RegisterBehaviour> behaviours_;
  std::array<std::uint32_t, 64> pll_{};
  std::array<Controller, 2> ctl_{};
  // Pixel PLL dividers as taken at the update-latch handshake: reference divider, feedback word (feedback
  // bits 0-10, post code 16-18), fraction word (bits 19-23).
  struct LatchedPll {
    std::uint32_t refdiv = 0, feedback = 0, fraction = 0;
  };
  std::array<LatchedPll, 2> latched_{};
  struct FrameSpanCache {
    std::array<std::uint32_t, 9> from{};
    FrameSpan span;
    bool valid = false;
  };
  mutable std::array<FrameSpanCache, 2> frame_spans_{};

  std::uint64_t timer_due_ = UINT64_MAX;
  std::uint64_t lock_granted_at_ = UINT64_MAX;
  bool lock_held_ = false;
  std::uint64_t copy_done_at_ = 0;
  std::deque<CopyTransfer> copy_log_;
  bool copy_stuck_ = false;
  std::uint64_t engine_busy_until_ = 0;
  std::uint64_t mem_ready_at_ = 0;
  bool mem_never_ready_ = false;
  bool dead_ = false;
  bool in_d3_ = false;
  bool aux2_condition_ = false;  // register 100 bit 1 with 102 bit 0x20000 clear, as last evaluated

  bool logging_ = true;
  // The access log: a ring of kLogLimit entries once full, the oldest at log_head_. It grows a chunk at a
  // time as it fills (a chip that is hardly used costs one chunk), and no chunk moves once made, so an
  // access never copies the log. A clear keeps the chunks for the entries to come.
  // An entry packed in 16 bytes: the index fits 16 bits (the aperture's 16384 registers, and the indexes
  // of faulting packet writes below 2^16), the mask is whole bytes, a fault code is below 128.
  struct PackedAccess {
    std::uint64_t time_ns;
    std::uint32_t value;
    std::uint32_t word;  // index 0-15, byte mask 16-19, write 20, via 21-23, bypass 24, fault 25-31
    static PackedAccess pack(const RegisterAccess& a);
    RegisterAccess unpack() const {
      const std::uint32_t m = (word >> 16) & 0xF;
      return {.time_ns = time_ns,
              .index = word & 0xFFFF,
              .value = value,
              .mask = (m & 1 ? 0xFFu : 0) | (m & 2 ? 0xFF00u : 0) | (m & 4 ? 0xFF0000u : 0) | (m & 8 ? 0xFF000000u : 0),
              .write = ((word >> 20) & 1) != 0,
              .via = RegisterAccess::Via((word >> 21) & 7),
              .bypass = ((word >> 24) & 1) != 0,
              .fault = std::uint8_t(word >> 25)};
    }
  };
  static_assert(sizeof(PackedAccess) == 16);
  static constexpr std::size_t kLogLimit = kAccessLogLimit, kLogChunk = 4096;
  static_assert((kLogLimit & (kLogLimit - 1)) == 0 && kLogLimit % kLogChunk == 0);
  std::vector<std::unique_ptr<PackedAccess[]>> log_chunks_;
  // Chunks of chips gone, kept for the next chip of the process: a new log then writes pages the
  // process has touched already rather than fresh ones.
  static std::unique_ptr<PackedAccess[]> take_log_chunk();
  static void keep_log_chunks(std::vector<std::unique_ptr<PackedAccess[]>>& chunks);
  std::size_t log_size_ = 0, log_head_ = 0;

  struct FreeDeleter {
    std::uint64_t size;  // bytes mapped
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, FreeDeleter> own_fb_;  // zeroed pages, touched lazily, until attached
  std::uint8_t* fb_ = nullptr;
  int fb_file_ = -1;
  // The ROM BAR's bytes: the platform's memory once attached, before that a window of the chip's own,
  // made when first asked for (a chip plugged into a platform never needs it).
  mutable std::vector<std::uint8_t> own_rom_window_;
  mutable std::uint8_t* rom_window_ = nullptr;

  std::array<std::shared_ptr<Monitor>, 7> monitors_{};
  std::unique_ptr<Connectors> connectors_;
  std::unique_ptr<VipHostPort> vip_port_;
  std::unique_ptr<CaptureSection> capture_;
  std::unique_ptr<TvEncoder> tv_encoder_;
  std::unique_ptr<CardSpace> card_;
  MemoryLayout layout_;
  std::unique_ptr<CommandProcessor> cp_;
  std::unique_ptr<ChipDiagnostics> diag_;
  std::unique_ptr<Engine2d> engine2d_;
  std::unique_ptr<Engine3d> engine3d_;
  std::unique_ptr<BusMaster> bus_master_;

  // The large files last: what every access reads stays on few cache lines.
  std::array<std::uint64_t, 64> pll_settle_at_{};  // per PLL register: when its self-clearing bit clears
  std::array<std::uint32_t, 256> pcie_index_{};
  std::array<std::uint32_t, 128> index2_{};
  std::array<std::uint32_t, 256> mc_{};
  std::array<std::array<std::uint32_t, 256>, 2> palette_{};
};

}  // namespace sim::hw

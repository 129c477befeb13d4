// A booted one-board machine with the memory manager's ring running on the chip, and a device record
// of the display driver bound to it: the primary surface and an off-screen surface in the frame buffer,
// the engine-reachable block, punt surfaces, the blit slots. Drawing calls go through the ring and the
// chip's command processor; a reference bitmap drawn by the engine's renderer checks each of them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gdi/drawobjects.h"
#include "gdi/engine.h"
#include "gdi/testing.h"
#include "machine/testing/chip_rig.h"
#include "tests/cmm_doubles.h"
#include "tq_blt.h"
#include "tq_drawcalls.h"
#include "tq_text.h"

namespace tq_test {

struct RigOptions {
  ULONG bpp = 32;
  LONG cx = 320, cy = 240;
  ULONG packet_limit = 0;  // 0: the ring's own
  ULONG caps4 = 0;         // capability word 4 (engine generation bits)
  ULONG caps1 = 0;         // capability word 1 (0x1000: per-pixel alpha)
  ULONG caps2 = 0;         // capability word 2 (0x1000: axis-aligned lines only); the other words 0
  ULONG block_bytes = 0;   // the shared block the mode's memory gave (0: the rig's 1 MB)
  // The memory manager's hang decision on: a wait the engine never ends stops the queue after a second.
  bool hang_decides = false;
};

// A surface of the driver in the frame buffer, with its SURFOBJ.
struct DeviceSurface {
  ALLOC_RECORD alloc{};
  SURF surf{};
  SURFOBJ so{};
  BYTE* cpu = nullptr;
  LONG pitch = 0;
};

class DrawRig {
 public:
  explicit DrawRig(RigOptions o = {});
  ~DrawRig();
  DrawRig(const DrawRig&) = delete;
  DrawRig& operator=(const DrawRig&) = delete;

  PDEV* pdev() { return pdev_.get(); }
  SURFOBJ* screen() { return &primary_.so; }
  SURFOBJ* offscreen() { return &second_.so; }
  DeviceSurface& primary() { return primary_; }
  DeviceSurface& second() { return second_; }
  ULONG format() const { return format_; }
  ULONG bytes_per_pixel() const { return cj_; }

  // Every dword committed to the ring since the last clear (the chip's stream, filler packets out).
  const std::vector<ULONG>& stream() const { return stream_; }
  void clear_stream() {
    stream_.clear();
    commits_.clear();
  }
  // The dwords of each commit since the last clear.
  const std::vector<ULONG>& commit_sizes() const { return commits_; }
  // Packets of the recorded stream by opcode (command packets) or register index (register writes).
  struct Packet {
    bool command;
    ULONG code;                // opcode or first register
    std::vector<ULONG> words;  // header included
  };
  std::vector<Packet> packets() const;

  // Gives the device record its scratch surface (the rig's have none: the surface needs an engine device
  // associated with the record).
  void attach_scratch();
  void idle();     // the driver's idle wait
  ULONG faults();  // of the command processor and the 2D and 3D engines

  // Fills a surface and its reference with the same random pixels.
  void scramble(DeviceSurface& s, sim::gdi::testing::Bitmap& ref, unsigned seed);
  // Compares a device surface with its reference once the chip is idle; first difference in `why`.
  bool same(DeviceSurface& s, const sim::gdi::testing::Bitmap& ref, std::string* why);
  // Writes the surface as gdi_pictures/<name>.png beside the test program.
  void save(DeviceSurface& s, const std::string& name);

  sim::machine::testing::ChipRig& chip() { return rig_; }
  halvicor_test::MiniportDouble& miniport() { return miniport_; }
  // Runs before each reservation after the first one made while it is set (another writer of the ring
  // taking its turn between two reservations of the driver).
  std::function<void()> between_reservations;

 private:
  void record(ULONG* from, ULONG* to);
  static void Commit(QS_STATE* q, PULONG* cursor);
  static void Reserve(QS_STATE* q, ULONG n, PULONG* cursor);
  void make_surface(DeviceSurface& s, ULONG card);

  sim::machine::testing::ChipRig rig_;
  sim::gdi::Engine engine_;
  halvicor_test::MiniportDouble miniport_{engine_};
  halvicor_test::DriverDouble driver_;
  CMM_HANDLES handles_{};
  CMM_DEVICE* slot_ = nullptr;
  PVOID second_slot_ = nullptr;
  CMM_CLIENT* client_ = nullptr;
  QS_STATE* q_ = nullptr;
  std::unique_ptr<PDEV> pdev_;
  DeviceSurface primary_, second_;
  std::unique_ptr<sim::gdi::testing::Bitmap> punt_, punt_src_;
  std::vector<BYTE> float_save_;
  ULONG caps_[8] = {};
  ULONG format_ = 0, cj_ = 0;
  LONG cx_ = 0, cy_ = 0;
  ULONG* reserved_ = nullptr;
  bool in_hook_ = false;
  bool hook_armed_ = false;
  std::vector<ULONG> stream_;
  std::vector<ULONG> commits_;
};

// An 8x8 pattern brush for both sides: `ref` gets the renderer's brush on the reference bitmap, `rb` (at
// least RBRUSH_HEADER + 256 bytes) the driver's realization of the same pattern. A colour pattern has
// random pixels within `mask`; a mono pattern (`mono`) has random bits with pixel (0, 0) set and (1, 0)
// clear, its two colours read back from what the renderer makes of them.
void RealizeTestPattern(DrawRig& rig, sim::gdi::testing::Bitmap& ref, bool mono, std::mt19937& rnd, ULONG mask,
                        sim::gdi::Brush& refBrush, RBRUSH* rb);

}  // namespace tq_test

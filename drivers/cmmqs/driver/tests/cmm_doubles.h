// Doubles for the module's tests: recording stand-ins for the services and escape handlers of parts not
// built yet, a miniport that answers the module's requests as the miniport's own parts define them,
// and a display driver that registers the two routines the module calls back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmm_miniport.h"
#include "cmm_services.h"
#include "gdi/engine.h"
#include "nt/clock.h"
#include "nt/kernel.h"
#include "win/ke.h"

namespace sim::machine::testing {
class ChipRig;
}

namespace halvicor_test {

// ---- the handlers of parts not built yet ----
struct HandlerCall {
  std::string name;
  CMM_CLIENT* client = nullptr;
  PVOID record = nullptr;  // the request (or in-place record) the handler got
  PVOID answer = nullptr;  // its answer record, when it has one
  std::vector<BYTE> bytes;  // a copy of the request as the handler saw it
  std::vector<ULONG> values;  // plain values, for handlers that take dwords
};
struct HandlerLog {
  std::vector<HandlerCall> calls;
  ULONG result = 0;           // what every recorded handler answers
  BOOL engine_started = TRUE;  // what QS_EngineStartRecorded answers
  // The layout's seams: placements refused for these locations, the engine's flags accepted, an
  // interrupt source made, surface records by CMM_HSURF handle (size, two layout words).
  std::set<ULONG> refuse_locations;
  BOOL accept_engine = TRUE;
  BOOL make_source = FALSE;
  BOOL attach_source = TRUE;  // the made source attaches
  std::map<ULONG, std::array<ULONG, 3>> display_surfaces;
  std::vector<ULONG> placed_types;
  void reset() { *this = HandlerLog{}; }
};
HandlerLog& Handlers();
// Records a call and answers the log's result.
ULONG Record(const char* name, CMM_CLIENT* client, PVOID record = nullptr, PVOID answer = nullptr,
             std::vector<BYTE> bytes = {}, std::vector<ULONG> values = {});
template <typename T>
std::vector<BYTE> Bytes(const T* p) {
  std::vector<BYTE> v(sizeof(T));
  if (p) std::memcpy(v.data(), p, sizeof(T));
  return v;
}

// The open request of a device on a double's handles, in pages of 4096 bytes.
inline CMM_OPEN_REQUEST OpenRequest(CMM_HANDLE_PAIR* handles, CMM_DEVICE** slot, PVOID* second, ULONG family = 26) {
  CMM_OPEN_REQUEST r{};
  r.ulSize = CMM_OPEN_REQUEST_SIZE;
  r.pHandles = handles;
  r.ppDeviceSlot = slot;
  r.ppSecondSlot = second;
  r.ulGranule = 4096;
  r.ulChipFamily = family;
  return r;
}

// ---- the miniport ----
// Answers each request the way the miniport's defining parts say; records every request.
class MiniportDouble {
 public:
  struct Request {
    ULONG code;
    std::vector<BYTE> input;
    ULONG output_bytes;
  };

  explicit MiniportDouble(sim::gdi::Engine& engine);
  ~MiniportDouble();

  CMM_HANDLES handles() const { return {handle_, 0x55}; }
  std::vector<Request> requests() const;
  std::vector<Request> requests(ULONG code) const;
  void clear_requests();

  // Registry values under the adapter's key, for the option table.
  void set_dword(const std::u16string& name, ULONG value);
  void set_string(const std::u16string& name, const std::u16string& value);
  // Option replies replaced outright (status, bytes and record), for faulty answers.
  struct ForcedReply {
    DWORD status;
    ULONG bytes;
    MP_OPTION_VALUE value;
  };
  void force_option_reply(ULONG key, ForcedReply reply);

  // Requests of this code fail with 87 (after `after` successes).
  void fail(ULONG code, unsigned after = 0);

  // The system's one lock record.
  MP_SYNC_BLOCK& sync_block() { return sync_; }
  void set_sync_answer_bytes(ULONG bytes) { sync_bytes_ = bytes; }

  // Nonpaged blocks handed out and not yet freed.
  std::size_t live_blocks() const;

  // AGP commit ledger: offsets committed now.
  std::set<ULONG> committed() const;

  // The counter block and the stamp words answered to the time-stamp waiter (null: none).
  MP_INTERRUPT_COUNTERS counters{{1, 2, 3, 4}};
  volatile ULONGLONG* stamp_a = nullptr;
  volatile ULONGLONG* stamp_b = nullptr;
  // The register aperture mapped for the caller, the reserved regions, and whether nonpaged blocks run out.
  PVOID registers = reinterpret_cast<PVOID>(0x7E000000);
  std::vector<MP_RESERVED_REGION> regions;
  bool out_of_memory = false;
  // The memory layout answered (none while its size word is 0).
  MP_MEMORY_LAYOUT layout{};
  // A layout over host memory: a frame buffer (visible and invisible parts), an AGP region whose first
  // `agp_committed` bytes the miniport committed, and a PCI-GART aperture.
  void use_host_layout(ULONG visible, ULONG invisible, ULONG agp, ULONG agp_committed, ULONG pci_gart);
  // The chip-backed mode: the rig's register aperture, a layout from its frame buffer (three quarters
  // visible), its AGP region (committed whole) and its PCI-GART pages, GART segments answered inside those
  // pages at the card address asked for, and engine recovery that brings a hung engine back.
  void back_with_chip(sim::machine::testing::ChipRig& rig);
  // GART segments and nonpaged blocks the miniport handed out and not yet took back (AGP commits apart).
  std::size_t live_video_blocks() const;
  // Runs when the module asks for an engine reset (under the double's lock: it must not call back).
  std::function<void()> on_recovery;
  // Runs at every client block a timed-out wait hands over (under the double's lock).
  std::function<void()> on_client_block;
  // The clock-information record answered to IOCTL_MP_QUERY_CLOCK_INFO (empty: refused); the clock
  // adjustment it leads to is taken as asked.
  std::vector<ULONG> clock_info;
  // IOCTL_MP_WAIT_OBJECT (under the double's lock): the holder acts during the wait and the hook answers
  // whether the wait timed out; unset, every wait times out.
  std::function<bool(PVOID pvObject, ULONG ulTimeoutMs)> on_wait_object;
  // Video-memory segments and nonpaged blocks are answered this many bytes shorter than asked.
  ULONG short_by = 0;
  // Interrupt sources the time-stamp waiter accepts (empty: all); an empty waiter (source 0) always.
  std::set<ULONG> accept_sources;
  // Chip-backed: the interrupt path of the miniport for the registered waiter. Each rise of the waiter's
  // source bit is acknowledged at the chip; the waiter's event is set when a written-back stamp reached
  // the one awaited (the awaited words are the double's own unless stamp_a/stamp_b name others).
  struct StampInterrupts {
    unsigned acknowledged = 0;
    unsigned events_set = 0;
  };
  StampInterrupts stamp_interrupts() const;
  // The chip's overlay is claimed.
  bool overlay_claimed = false;
  // GART segments longer than this are refused (status 87).
  ULONG max_video_block = 0xFFFFFFFF;
  // Memory-service blocks (IOCTL_MP_ALLOC_MEMORY) larger than this are refused (status 87).
  ULONG max_memory_block = 0xFFFFFFFF;

  // Process mappings made and not yet undone: each gets its own user range, far from any kernel address.
  struct UserView {
    ULONG code;           // the mapping request
    ULONG_PTR process;    // the calling process's id
    PVOID user;
    PVOID kernel;         // kernel buffers: the address asked for; frame buffer and AGP: null
    ULONG offset;         // frame buffer and AGP: in the pool
    ULONG size;
  };
  std::vector<UserView> user_views() const;
  // Unmapping requests that named no mapping of the calling process.
  unsigned stray_unmaps = 0;
  // The memory-pool words answered to the memory manager (all 0: no user-buffer aperture).
  MP_MEMORY_POOLS memory_pools{};
  // The PCI-GART description answered (none: the request is refused); the set-up request is accepted.
  std::optional<MP_PCIGART_INFO> pcigart_info;
  // User-memory locks: each gets a handle of its own; lengths beyond the limit are locked in part (the
  // answer then says more data). Locks not yet released:
  ULONG gart_lock_limit = 0xFFFFFFFF;
  std::size_t live_gart_locks() const;
  // The register aperture as a process sees it.
  PVOID user_registers = reinterpret_cast<PVOID>(0x6F000000);

 private:
  sim::gdi::IoctlResult answer(DWORD code, void* buffer, ULONG in, ULONG out);
  sim::gdi::IoctlResult read_option(void* buffer, ULONG in, ULONG out);

  sim::gdi::Engine& engine_;
  HANDLE handle_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::map<std::u16string, ULONG> dwords_;
  std::map<std::u16string, std::u16string> strings_;
  std::map<ULONG, ForcedReply> forced_;
  std::map<ULONG, unsigned> fail_after_;
  // Blocks handed out by the allocation requests. A freed block waits (poisoned under the sanitizer) for
  // the next request of its size, in any double of the process: a fresh multi-megabyte block faults in
  // every page it is filled with. Zeroed blocks are made with calloc, untouched until written.
  struct FreeBytes {
    std::size_t bytes = 0;
    void operator()(BYTE* p) const;
  };
  using Block = std::unique_ptr<BYTE, FreeBytes>;
  static Block NewBlock(std::size_t bytes, BYTE fill);
  std::map<PVOID, Block> blocks_;
  std::set<PVOID> video_blocks_;
  std::vector<BYTE> fb_, agp_;
  sim::machine::testing::ChipRig* rig_ = nullptr;
  // The chip's AGP window as the rig placed it, put back by the aperture restore after a power-down.
  std::uint32_t agp_location_ = 0, agp_base_ = 0;
  std::set<ULONG> committed_;
  std::vector<UserView> user_views_;
  std::set<PVOID> gart_locks_;
  ULONG_PTR next_lock_ = 0x10C0;
  ULONG_PTR next_user_ = 0x40000000;
  sim::gdi::IoctlResult map_user(DWORD code, void* buffer, ULONG in, ULONG out);
  MP_SYNC_BLOCK sync_{};
  ULONG sync_bytes_ = sizeof(MP_SYNC_BLOCK_REPLY);
  KEVENT waiter_{};
  KEVENT drain_{};
  // The registered time-stamp waiter (read by the interrupt handler, which never takes mu_).
  std::atomic<PVOID> ts_event_{nullptr};
  std::atomic<ULONG> ts_source_{0};
  std::atomic<volatile ULONGLONG*> ts_written_[2]{};
  ULONGLONG ts_awaited_[2] = {0, 0};
  std::atomic<unsigned> ts_acknowledged_{0}, ts_events_set_{0};
  void stamp_interrupt();
};

// ---- the display driver ----
// Registers its two routines with the module and records the use-counter requests it gets.
class DriverDouble {
 public:
  struct CounterCall {
    DHPDEV pdev;
    ULONG escape;
    ULONG code;
    ULONG kind;
    ULONG in_bytes;
  };
  DriverDouble();
  ~DriverDouble();
  std::vector<CounterCall> calls() const;
  ULONG client_count = 7;

 private:
  static ULONG QueryClientCount(PVOID pvDriverContext);
  static ULONG EscapeDispatch(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
  mutable std::mutex mu_;
  std::vector<CounterCall> calls_;
};

// A booted kernel and engine with both doubles; module-wide values reset around each test.
class HalvicorTest : public ::testing::Test {
 protected:
  HalvicorTest();
  ~HalvicorTest() override;

  sim::nt::Kernel kernel{};
  sim::gdi::Engine engine{};
  MiniportDouble miniport{engine};
};

}  // namespace halvicor_test

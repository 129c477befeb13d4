// The doubles of cmm_doubles.h.
#include "cmm_doubles.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include <sanitizer/asan_interface.h>  // ASAN_(UN)POISON_MEMORY_REGION: no-ops without the sanitizer

#include "cmm_device.h"
#include "cmm_surfman.h"
#include "drv_escapes.h"
#include "hw/chip.h"
#include "hw/engine/card_space.h"
#include "hw/engine/cp.h"
#include "hw/registers.h"
#include "machine/testing/chip_rig.h"
#include "win/ke.h"
#include "win/ob.h"
#include "win/winddi.h"

namespace halvicor_test {

// The log is a function-local static, built on the first call, so every caller shares one
// instance. HalvicorTest resets it before and after a test, which keeps recorded calls from
// leaking between tests.
HandlerLog& Handlers() {
  static HandlerLog log;
  return log;
}

// Appends the call and then returns the log's result field, so a test picks the answer by setting
// that field beforehand. Client, record and answer are kept as bare addresses and may dangle
// later. Contents that a test wants to inspect have to come in through bytes and values.
ULONG Record(const char* name, CMM_CLIENT* client, PVOID record, PVOID answer, std::vector<BYTE> bytes,
             std::vector<ULONG> values) {
  HandlerLog& h = Handlers();
  h.calls.push_back(HandlerCall{name, client, record, answer, std::move(bytes), std::move(values)});
  return h.result;
}

}  // namespace halvicor_test


namespace halvicor_test {

// ---- the miniport ----

namespace {

// Adapters with the plain PVOID signatures that the sync block's pfnSet and pfnWait take;
// GET_SYNC_BLOCK stores their addresses there.
LONG SetKernelEvent(PVOID pvEvent) { return KeSetEvent(static_cast<PKEVENT>(pvEvent), 0, FALSE); }
// Any status other than STATUS_SUCCESS, a timeout included, comes back as FALSE. A null pTimeOut
// waits without limit.
BOOLEAN WaitKernelEvent(PVOID pvEvent, PLARGE_INTEGER pTimeOut) {
  return KeWaitForSingleObject(pvEvent, Executive, KernelMode, FALSE, pTimeOut) == STATUS_SUCCESS;
}

// The end key is tested before the match, so the terminating row is never returned, even when the
// caller asks for that very key.
const MP_OPTION_ROW* FindRow(ULONG key) {
  for (const MP_OPTION_ROW& row : MP_OPTION_TABLE) {
    if (row.ulKey == MP_OPTION_END_KEY) return nullptr;
    if (row.ulKey == key) return &row;
  }
  return nullptr;
}

}  // namespace

// The registered callback captures this, so the object has to stay at its address until the
// destructor removes the target.
MiniportDouble::MiniportDouble(sim::gdi::Engine& engine) : engine_(engine) {
  handle_ = engine_.add_ioctl_target(
      [this](DWORD code, void* buffer, ULONG in, ULONG out) { return answer(code, buffer, in, out); });
}

// The interrupt callback installed by back_with_chip also captures this. It is detached before the
// members go away, which means the rig must still be alive when this destructor runs.
MiniportDouble::~MiniportDouble() {
  if (rig_) rig_->on_interrupt(nullptr);
  engine_.remove_ioctl_target(handle_);
}

namespace {
// The chip's status bit of each time-stamp interrupt source (0: none on the first status register).
std::uint32_t StampSourceBit(ULONG source) {
  // A source of 0, the value for no registered source, ends in the default. stamp_interrupt then
  // returns without touching the chip.
  switch (source) {
    case 0x20000200: return sim::hw::reg::irq::kTimestamp;
    case 0x20000400: return sim::hw::reg::irq::kTimestamp2;
    case 0x40000001: return sim::hw::reg::irq::kTimestamp3;
    default: return 0;
  }
}
// A null pointer means that no such stamp was registered, and counts as not reached. The
// comparison is signed: an awaited value of all ones reads as -1, so a written stamp of 0 already
// reaches it.
bool StampReached(volatile ULONGLONG* written, ULONGLONG awaited) {
  return written && static_cast<LONGLONG>(*written) >= static_cast<LONGLONG>(awaited);
}
}  // namespace

// Runs from the rig's interrupt callback and works on the atomic ts_ members without taking mu_.
// answer holds that lock while it accesses chip registers itself, so locking here could deadlock
// if such an access raised an interrupt.
void MiniportDouble::stamp_interrupt() {
  const std::uint32_t bit = StampSourceBit(ts_source_.load());
  // A register read brings the chip's lazy write-backs up to date, as the bus does for a real ISR.
  if (!rig_ || !bit || !(rig_->chip().read_register(sim::hw::reg::kIntStatus) & bit)) return;
  // Only the registered source's bit is written back. This comes before the event is looked up, so
  // an interrupt counts as acknowledged even when nobody waits for it.
  rig_->chip().write_register(sim::hw::reg::kIntStatus, bit);
  ++ts_acknowledged_;
  auto* event = static_cast<PEVENT>(ts_event_.load());
  if (!event) return;
  // The awaited values are read from the same places whose addresses the registration reply gave
  // out: the test's stamps if set, else the double's own slots. Set stamp_a and stamp_b before the
  // wait is registered, or the two sides look at different memory.
  const volatile ULONGLONG* a = stamp_a ? stamp_a : &ts_awaited_[0];
  const volatile ULONGLONG* b = stamp_b ? stamp_b : &ts_awaited_[1];
  // One reached stamp is enough. With 7 written and 5 awaited the event is set; with 7 written, 9
  // awaited and no second stamp the interrupt is acknowledged but the waiter sleeps on.
  if (StampReached(ts_written_[0].load(), *a) || StampReached(ts_written_[1].load(), *b)) {
    ++ts_events_set_;
    KeSetEvent(event->pKEvent, 0, FALSE);
  }
}

// The two counters are loaded one after the other, so an interrupt in between can show up in one
// and not the other.
MiniportDouble::StampInterrupts MiniportDouble::stamp_interrupts() const {
  return StampInterrupts{ts_acknowledged_.load(), ts_events_set_.load()};
}

// Hands out a copy made under the lock, so a test can walk it while other threads go on sending
// requests.
std::vector<MiniportDouble::Request> MiniportDouble::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// Filters the copy from requests(), which takes mu_ itself; this method must therefore not hold
// the lock when it calls it.
std::vector<MiniportDouble::Request> MiniportDouble::requests(ULONG code) const {
  std::vector<Request> r;
  for (const Request& q : requests())
    if (q.code == code) r.push_back(q);
  return r;
}

void MiniportDouble::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// These four setters take no lock, while answer reads the same maps under mu_. Call them before
// other threads start sending requests.
void MiniportDouble::set_dword(const std::u16string& name, ULONG value) { dwords_[name] = value; }
void MiniportDouble::set_string(const std::u16string& name, const std::u16string& value) { strings_[name] = value; }
// A forced reply takes precedence over the option table and also works for keys that have no row
// there.
void MiniportDouble::force_option_reply(ULONG key, ForcedReply reply) { forced_[key] = reply; }
// The count is the number of requests still let through. With after = 2 the first two succeed, the
// third fails, and so does each later one, because the stored count stays at 0.
void MiniportDouble::fail(ULONG code, unsigned after) { fail_after_[code] = after; }

// Counts system, video and non-paged allocations together, since all three keep their memory in
// blocks_. PCI-GART blocks carved from a rig are not among them.
std::size_t MiniportDouble::live_blocks() const {
  std::lock_guard lk(mu_);
  return blocks_.size();
}

// Builds a layout on plain host memory, with no chip behind it. Both buffers are reassigned, so
// addresses taken from an earlier layout must no longer be used.
void MiniportDouble::use_host_layout(ULONG visible, ULONG invisible, ULONG agp, ULONG agp_committed, ULONG pci_gart) {
  fb_.assign(visible + invisible, 0);
  agp_.assign(agp, 0);
  layout = MP_MEMORY_LAYOUT{};
  layout.ulSize = MP_MEMORY_LAYOUT_SIZE;
  // Each block gets its size and its own index as kind, including those left otherwise empty, so a
  // reader sees a well-formed record for every kind.
  for (ULONG k = 0; k < MP_MEMORY_KINDS; ++k) {
    layout.aBlocks[k].ulSize = MP_MEMORY_BLOCK_SIZE;
    layout.aBlocks[k].ulKind = k;
  }
  MP_MEMORY_BLOCK& a = layout.aBlocks[MP_MEMORY_KIND_AGP];
  a.ulBusAddressLow = 0xE0000000;
  a.pvKernelAddress = agp ? agp_.data() : nullptr;
  a.ulChipAddress = 0xE0000000;
  a.ulLength = agp;
  a.ulForm = 3;
  MP_MEMORY_BLOCK& f = layout.aBlocks[MP_MEMORY_KIND_FRAME_BUFFER];
  f.ulBusAddressLow = 0xD0000000;
  f.pvKernelAddress = fb_.data();
  f.ulChipAddress = 0;
  f.ulLength = visible;
  MP_MEMORY_BLOCK& i = layout.aBlocks[MP_MEMORY_KIND_INVISIBLE_FRAME_BUFFER];
  // A non-null marker, not a usable address: this part of the frame buffer must not be touched
  // through pvKernelAddress.
  i.pvKernelAddress = reinterpret_cast<PVOID>(1);
  // The invisible part starts on the chip where the visible one ends: with 0x1000000 visible bytes
  // it begins at 0x1000000.
  i.ulChipAddress = visible;
  i.ulLength = invisible;
  layout.aBlocks[MP_MEMORY_KIND_PCI_GART].ulChipAddress = pci_gart ? 0x40000000 : 0;
  // Converts bytes to whole 4096-byte pages, so 0x100000 committed bytes give 256; a remainder is
  // dropped.
  layout.ulAgpCommittedPages = agp_committed / 4096;
  layout.ulAgpUsableSize = agp;
  layout.ulPciGartApertureSize = pci_gart;
  // The count is taken now, so regions has to be filled before the layout is built.
  // QUERY_RESERVED_REGIONS checks later requests against the vector itself.
  layout.ulReservedRegionCount = static_cast<ULONG>(regions.size());
  layout.ulMemorySize = visible + invisible;
}

// Points the layout at the rig's real memory and ties interrupts and recovery to its chip. The rig
// is kept by address and has to outlive this object.
void MiniportDouble::back_with_chip(sim::machine::testing::ChipRig& rig) {
  rig_ = &rig;
  // The AGP location and base are saved as they stand now, because RESTORE_AGP_APERTURE writes
  // these two values back to the chip.
  agp_location_ = rig.chip().read_register(sim::hw::reg::kAgpLocation);
  agp_base_ = rig.chip().read_register(sim::hw::reg::kAgpBase);
  registers = const_cast<ULONG*>(rig.registers());
  const auto fb = rig.frame_buffer();
  const auto agp = rig.agp();
  const auto gart = rig.pci_gart();
  // Three quarters of the frame buffer are visible: 64 MB split into 48 MB visible and 16 MB
  // invisible. Subtracting the quarter, rather than multiplying by three quarters, makes both
  // parts add up exactly even when the size is not divisible by 4.
  const ULONG visible = static_cast<ULONG>(fb.bytes - fb.bytes / 4);
  layout = MP_MEMORY_LAYOUT{};
  layout.ulSize = MP_MEMORY_LAYOUT_SIZE;
  for (ULONG k = 0; k < MP_MEMORY_KINDS; ++k) {
    layout.aBlocks[k].ulSize = MP_MEMORY_BLOCK_SIZE;
    layout.aBlocks[k].ulKind = k;
  }
  MP_MEMORY_BLOCK& f = layout.aBlocks[MP_MEMORY_KIND_FRAME_BUFFER];
  f.pvKernelAddress = fb.cpu;
  f.ulChipAddress = fb.card;
  f.ulLength = visible;
  MP_MEMORY_BLOCK& i = layout.aBlocks[MP_MEMORY_KIND_INVISIBLE_FRAME_BUFFER];
  i.pvKernelAddress = reinterpret_cast<PVOID>(1);
  i.ulChipAddress = fb.card + visible;
  i.ulLength = static_cast<ULONG>(fb.bytes / 4);
  // Without an AGP aperture the block keeps only its size and kind, with a zero length and a null
  // address.
  if (agp) {
    MP_MEMORY_BLOCK& a = layout.aBlocks[MP_MEMORY_KIND_AGP];
    a.ulBusAddressLow = agp.card;
    a.pvKernelAddress = agp.cpu;
    a.ulChipAddress = agp.card;
    a.ulLength = static_cast<ULONG>(agp.bytes);
    layout.ulAgpUsableSize = static_cast<ULONG>(agp.bytes);
    layout.ulAgpCommittedPages = static_cast<ULONG>(agp.bytes / 4096);
  }
  if (gart) {
    layout.aBlocks[MP_MEMORY_KIND_PCI_GART].ulChipAddress = gart.card;
    layout.ulPciGartApertureSize = static_cast<ULONG>(gart.bytes);
  }
  layout.ulReservedRegionCount = static_cast<ULONG>(regions.size());
  layout.ulMemorySize = static_cast<ULONG>(fb.bytes);
  // An engine recovery request then un-hangs the simulated chip. This replaces a handler set
  // earlier, so a test that wants its own must set it after this call.
  on_recovery = [&rig] { rig.chip().set_engine_hung(false); };
  // Connected last, once rig_ is set, because stamp_interrupt does nothing without it.
  rig.on_interrupt([this] { stamp_interrupt(); });
}

// Counts distinct handles, so locking an existing handle again does not raise the number.
std::size_t MiniportDouble::live_gart_locks() const {
  std::lock_guard lk(mu_);
  return gart_locks_.size();
}

// Non-paged blocks are counted here too, because their allocation enters the address in the same
// set.
std::size_t MiniportDouble::live_video_blocks() const {
  std::lock_guard lk(mu_);
  return video_blocks_.size();
}

// Holds start offsets only, without lengths. Committing the same offset twice leaves one entry,
// and one free removes it.
std::set<ULONG> MiniportDouble::committed() const {
  std::lock_guard lk(mu_);
  return committed_;
}

// Called from answer with mu_ held. Lookup goes from a forced reply to the option table and then
// to the values set by the test.
sim::gdi::IoctlResult MiniportDouble::read_option(void* buffer, ULONG in, ULONG out) {
  if (in != sizeof(ULONG) || out != sizeof(MP_OPTION_VALUE)) return {static_cast<DWORD>(ERROR_INVALID_PARAMETER), 0};
  // Request and reply share one buffer, so the key is copied out before the reply overwrites it.
  ULONG key;
  std::memcpy(&key, buffer, sizeof key);
  auto* reply = static_cast<MP_OPTION_VALUE*>(buffer);
  if (auto f = forced_.find(key); f != forced_.end()) {
    *reply = f->second.value;
    return {f->second.status, f->second.bytes};
  }
  const MP_OPTION_ROW* row = FindRow(key);
  if (!row) return {NO_ERROR, sizeof(MP_OPTION_VALUE)};  // a key without a row leaves the record
  std::u16string name = row->pwszValueName ? row->pwszValueName : u"";
  reply->ulType = row->ulType;
  if (row->ulType == MP_OPTION_TYPE_DWORD) {
    auto it = dwords_.find(name);
    // The row's default is used when the test set no value, or when the row has no value name to
    // look up.
    reply->ulValue = (row->pwszValueName && it != dwords_.end()) ? it->second : row->ulDefault;
  } else if (auto it = strings_.find(name); it != strings_.end()) {
    // Sizes are in bytes, two for each UTF-16 unit: five characters copy 10 bytes. Longer strings
    // are cut at MP_OPTION_STRING_BYTES, and bytes beyond the copied ones stay as the caller left
    // them.
    std::size_t n = std::min<std::size_t>(it->second.size() * 2, MP_OPTION_STRING_BYTES);
    std::memcpy(reply->aucString, it->second.data(), n);
  }
  // Set for each key that has a row, even if the answer is only a default or no string was set. A
  // key without a row is told apart by this field staying untouched.
  reply->ulFound = 1;
  return {NO_ERROR, sizeof(MP_OPTION_VALUE)};
}

namespace {
// Freed buffers waiting for reuse, shared by all doubles in the process and therefore guarded by a
// mutex of its own rather than by mu_. The bytes field is the sum of the sizes held.
struct SpareBlocks {
  std::mutex mu;
  std::multimap<std::size_t, BYTE*> blocks;  // by size
  std::size_t bytes = 0;
};
constexpr std::size_t kSpareBlocks = 16;
// 64 MB in total, whatever the number of blocks.
constexpr std::size_t kSpareBytes = 64u << 20;
SpareBlocks& Spares() {
  static auto* s = new SpareBlocks;  // never destroyed: blocks are handed back from static destructors too
  return *s;
}
}  // namespace

// The deleter of Block. It parks the buffer among the spares while both limits allow it and
// otherwise frees it for real.
void MiniportDouble::FreeBytes::operator()(BYTE* p) const {
  if (!p) return;
  SpareBlocks& s = Spares();
  {
    std::lock_guard lk(s.mu);
    // s.bytes never exceeds kSpareBytes, so the subtraction cannot wrap. With 60 MB parked, 4 MB
    // are left and an 8 MB block is freed instead.
    if (s.blocks.size() < kSpareBlocks && bytes <= kSpareBytes - s.bytes) {
      // Under the sanitizer a parked buffer still reports use after free, although the heap never
      // got it back. Poisoning happens under the lock and before the insert; otherwise another
      // thread could take the block and have it poisoned while in use.
      ASAN_POISON_MEMORY_REGION(p, bytes);
      s.blocks.emplace(bytes, p);
      s.bytes += bytes;
      return;
    }
  }
  // Matches the calloc in NewBlock; delete[] would be wrong here.
  std::free(p);
}

// Returns a buffer with every byte set to fill, reused or new. Spares are matched by exact size: a
// larger one would let an overrun land in valid memory and go unreported.
MiniportDouble::Block MiniportDouble::NewBlock(std::size_t bytes, BYTE fill) {
  if (bytes == 0) return Block();  // an empty block has no address, as an empty vector has none
  BYTE* p = nullptr;
  {
    SpareBlocks& s = Spares();
    std::lock_guard lk(s.mu);
    if (auto it = s.blocks.find(bytes); it != s.blocks.end()) {
      p = it->second;
      // Once erased under the lock the buffer belongs to this call alone, so clearing it can
      // happen outside the lock.
      s.blocks.erase(it);
      s.bytes -= bytes;
    }
  }
  if (p) {
    // Has to come before the memset, which would otherwise be reported as a write to poisoned
    // memory.
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
    std::memset(p, fill, bytes);
    return Block(p, FreeBytes{bytes});
  }
  p = static_cast<BYTE*>(std::calloc(bytes, 1));
  if (!p) throw std::bad_alloc();
  // calloc has already zeroed the memory, so only a non-zero fill needs another pass.
  if (fill) std::memset(p, fill, bytes);
  return Block(p, FreeBytes{bytes});
}

// The one entry point for driver requests: it records, applies planned failures, then dispatches
// on the code. The result is a status and the number of bytes returned. mu_ is held throughout,
// also while on_client_block, on_recovery and on_wait_object run, so those callbacks must not call
// methods that lock it, such as requests().
sim::gdi::IoctlResult MiniportDouble::answer(DWORD code, void* buffer, ULONG in, ULONG out) {
  std::lock_guard lk(mu_);
  const auto* bytes = static_cast<const BYTE*>(buffer);
  // Recorded before any check, so refused requests appear in requests() as well. The input is
  // copied because most replies are written over the same buffer.
  requests_.push_back(Request{code, std::vector<BYTE>(bytes, bytes + in), out});
  if (auto f = fail_after_.find(code); f != fail_after_.end()) {
    if (f->second == 0) return {static_cast<DWORD>(ERROR_INVALID_PARAMETER), 0};
    --f->second;
  }
  constexpr DWORD kBad = static_cast<DWORD>(ERROR_INVALID_PARAMETER);
  constexpr DWORD kShort = static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER);
  switch (code) {
    case IOCTL_MP_READ_OPTION:
      return read_option(buffer, in, out);
    case IOCTL_MP_GET_SYNC_BLOCK: {
      if (in != 0 || out < sizeof(MP_SYNC_BLOCK_REPLY)) return {1, 0};
      // The hand-off event pointer doubles as the "already set up" mark. Later requests get the
      // same block with its current owner, instead of having events re-initialized under a waiter.
      if (!sync_.pvHandOffEvent) {
        // Synchronization events reset themselves after releasing one waiter, and both start
        // unsignaled.
        KeInitializeEvent(&waiter_, SynchronizationEvent, FALSE);
        KeInitializeEvent(&drain_, SynchronizationEvent, FALSE);
        sync_ = MP_SYNC_BLOCK{};
        sync_.ulOwner = MP_SYNC_NO_OWNER;
        sync_.pvHandOffEvent = &waiter_;
        sync_.pvSleepEvent = &drain_;
        sync_.ulThree = MP_SYNC_LAYOUT;
        sync_.pfnSet = &SetKernelEvent;
        sync_.pfnWait = &WaitKernelEvent;
      }
      // The reply carries the address of the block, not a copy, so all callers work on the same
      // owner and events. It is valid only while this double lives.
      MP_SYNC_BLOCK_REPLY a{&sync_};
      std::memcpy(buffer, &a, sizeof a);
      return {NO_ERROR, sync_bytes_};
    }
    case IOCTL_MP_ALLOC_MEMORY: {
      if (in != sizeof(ULONG) || out != sizeof(MP_MEMORY_ADDRESS)) return {kBad, 0};
      ULONG size;
      std::memcpy(&size, buffer, sizeof size);
      if (size > max_memory_block) return {kBad, 0};
      // A size of 0 still gets one byte, so the block has a non-null address that can serve as its
      // key. The 0xCD fill exposes code that expects fresh memory to be zeroed.
      Block block = NewBlock(size ? size : 1, 0xCD);
      MP_MEMORY_ADDRESS a{block.get()};
      blocks_[a.pvAddress] = std::move(block);
      std::memcpy(buffer, &a, sizeof a);
      return {NO_ERROR, sizeof a};
    }
    case IOCTL_MP_FREE_MEMORY: {
      if (in != sizeof(MP_MEMORY_ADDRESS)) return {kBad, 0};
      MP_MEMORY_ADDRESS a;
      std::memcpy(&a, buffer, sizeof a);
      // An unknown or already freed address is answered with an error and leaves the other blocks
      // alone.
      return blocks_.erase(a.pvAddress) ? sim::gdi::IoctlResult{NO_ERROR, 0} : sim::gdi::IoctlResult{kBad, 0};
    }
    case IOCTL_MP_AGP_COMMIT:
    case IOCTL_MP_AGP_FREE: {
      if (in != sizeof(MP_AGP_RANGE)) return {kBad, 0};
      MP_AGP_RANGE r;
      std::memcpy(&r, buffer, sizeof r);
      // The sum is widened to 64 bits so it cannot wrap: offset 0xFFFFF000 plus 0x2000 gives
      // 0x100001000 and is refused, where 32 bits would yield 0x1000. Without a rig the range is
      // not checked.
      if (rig_ && std::uint64_t{r.ulOffset} + r.ulSize > rig_->agp().bytes) return {kBad, 0};
      if (code == IOCTL_MP_AGP_COMMIT) committed_.insert(r.ulOffset);
      else committed_.erase(r.ulOffset);
      return {NO_ERROR, 0};
    }
    case IOCTL_MP_RECOVERY_LOG:
      if (in != sizeof(MP_RECOVERY_LOG_REQUEST) || out != sizeof(MP_RECOVERY_LOG_REPLY)) return {kShort, 0};
      std::memset(buffer, 0, out);
      return {NO_ERROR, out};
    // Answers with the interrupt counters, which IOCTL_MP_ZERO_MEMORY resets.
    case IOCTL_MP_MOVE_MEMORY:
      if (out < sizeof(MP_INTERRUPT_COUNTERS)) return {kShort, 0};
      std::memcpy(buffer, &counters, sizeof counters);
      return {NO_ERROR, sizeof counters};
    case IOCTL_MP_ZERO_MEMORY:
      counters = MP_INTERRUPT_COUNTERS{};
      return {NO_ERROR, 0};
    case IOCTL_MP_REGISTER_TIMESTAMP_WAIT: {
      if (in < sizeof(MP_TIMESTAMP_WAIT_REQUEST) || out < sizeof(MP_TIMESTAMP_WAIT_REPLY)) return {kShort, 0};
      MP_TIMESTAMP_WAIT_REQUEST q;
      std::memcpy(&q, buffer, sizeof q);
      // Source 0 passes whatever the filter holds, and an empty filter accepts every source.
      if (q.ulSourceId && !accept_sources.empty() && !accept_sources.count(q.ulSourceId)) return {kBad, 0};
      if (q.ulPriorityIncrement >= 8) return {kBad, 0};  // as the miniport: a wake-up increment below 8
      MP_TIMESTAMP_WAIT_REPLY a{sizeof a, const_cast<ULONGLONG*>(stamp_a), const_cast<ULONGLONG*>(stamp_b)};
      if (rig_) {
        // The interrupt path never sees a waiter without its stamps: the event goes last (and first away).
        ts_event_.store(nullptr);
        ts_source_.store(q.ulSourceId);
        ts_written_[0].store(q.pullWrittenStamp1);
        ts_written_[1].store(q.pullWrittenStamp2);
        ts_event_.store(q.pvEngineEvent);
        // If the test gave no stamps, the caller is handed the double's own slots to write its
        // awaited values into, and stamp_interrupt reads them there. Without a rig the null
        // pointers go back unchanged.
        if (!a.pullAwaitedStamp1) a.pullAwaitedStamp1 = &ts_awaited_[0];
        if (!a.pullAwaitedStamp2) a.pullAwaitedStamp2 = &ts_awaited_[1];
      }
      std::memcpy(buffer, &a, sizeof a);
      return {NO_ERROR, sizeof a};
    }
    case IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES: {
      if (out < sizeof(MP_PUBLIC_ACCESS_RANGES)) return {kShort, 0};
      MP_PUBLIC_ACCESS_RANGES r{};
      r.aRanges[1].pvVirtualAddress = registers;
      std::memcpy(buffer, &r, sizeof r);
      return {NO_ERROR, sizeof r};
    }
    case IOCTL_MP_ALLOC_VIDEO_MEMORY: {
      if (in != sizeof(MP_VIDEO_MEMORY_REQUEST) || out != sizeof(MP_MEMORY_BLOCK)) return {kBad, 0};
      MP_VIDEO_MEMORY_REQUEST q;
      std::memcpy(&q, buffer, sizeof q);
      if ((q.ulFlags != MP_VIDEO_MEMORY_GART_USWC && q.ulFlags != MP_VIDEO_MEMORY_GART_CACHEABLE &&
           q.ulFlags != MP_VIDEO_MEMORY_PCI_GART) ||
          q.ulLength > max_video_block)
        return {kBad, 0};
      if (rig_ && q.ulFlags == MP_VIDEO_MEMORY_PCI_GART) {
        // Inside the rig's PCI-GART pages: the chip reaches them at the card address.
        const auto gart = rig_->pci_gart();
        // The lower bound is tested first, so the subtraction cannot wrap. For pages at 0x40000000
        // of 0x10000 bytes, address 0x4000F000 with length 0x2000 ends at 0x11000 and is refused.
        if (q.ulChipAddress < gart.card || q.ulChipAddress - gart.card + std::uint64_t{q.ulLength} > gart.bytes)
          return {kBad, 0};
        MP_MEMORY_BLOCK b{};
        b.ulSize = MP_MEMORY_BLOCK_SIZE;
        b.ulKind = q.ulFlags;
        b.pvKernelAddress = gart.cpu + (q.ulChipAddress - gart.card);
        b.ulLength = q.ulLength;
        b.ulChipAddress = q.ulChipAddress;
        // This value is what IOCTL_MP_FREE_VIDEO_MEMORY uses to recognize a block inside the rig's
        // pages, so the caller has to hand the record back unchanged.
        b.ulForm = 2;
        // Entered only here and not in blocks_: the memory belongs to the rig and must not be
        // freed with the block.
        video_blocks_.insert(b.pvKernelAddress);
        std::memcpy(buffer, &b, sizeof b);
        return {NO_ERROR, sizeof b};
      }
      Block block = NewBlock(q.ulLength, 0);
      MP_MEMORY_BLOCK b{};
      b.ulSize = MP_MEMORY_BLOCK_SIZE;
      b.ulKind = q.ulFlags;
      b.pvKernelAddress = block.get();
      // short_by makes the reported length smaller than requested while the buffer keeps its full
      // size. The min stops the result at 0: length 0x1000 with short_by 0x2000 gives 0, not a
      // wrapped value.
      b.ulLength = q.ulLength - std::min(short_by, q.ulLength);
      b.ulChipAddress = q.ulChipAddress ? q.ulChipAddress : 0x20000000;
      video_blocks_.insert(b.pvKernelAddress);
      blocks_[b.pvKernelAddress] = std::move(block);
      std::memcpy(buffer, &b, sizeof b);
      return {NO_ERROR, sizeof b};
    }
    case IOCTL_MP_FREE_VIDEO_MEMORY: {
      if (in != sizeof(MP_MEMORY_BLOCK)) return {kBad, 0};
      MP_MEMORY_BLOCK b;
      std::memcpy(&b, buffer, sizeof b);
      if (rig_ && b.ulForm == 2)
        return video_blocks_.erase(b.pvKernelAddress) ? sim::gdi::IoctlResult{NO_ERROR, 0}
                                                      : sim::gdi::IoctlResult{kBad, 0};
      video_blocks_.erase(b.pvKernelAddress);
      // The answer depends on blocks_, which owns the memory; erasing the entry runs FreeBytes.
      return blocks_.erase(b.pvKernelAddress) ? sim::gdi::IoctlResult{NO_ERROR, 0} : sim::gdi::IoctlResult{kBad, 0};
    }
    case IOCTL_MP_ALLOC_NONPAGED_BLOCK: {
      if (in != sizeof(ULONG) || out != sizeof(MP_MEMORY_BLOCK)) return {kBad, 0};
      ULONG size;
      std::memcpy(&size, buffer, sizeof size);
      MP_MEMORY_BLOCK b{};
      b.ulSize = MP_MEMORY_BLOCK_SIZE;
      b.ulKind = MP_MEMORY_KIND_NON_PAGEABLE;
      // Running out of memory is reported as success with a null address and zero length, so a
      // caller has to test the address and not just the status.
      if (!out_of_memory) {
        Block block = NewBlock(size, 0);
        b.pvKernelAddress = block.get();
        b.ulLength = size - std::min(short_by, size);
        video_blocks_.insert(b.pvKernelAddress);
        blocks_[b.pvKernelAddress] = std::move(block);
      }
      std::memcpy(buffer, &b, sizeof b);
      return {NO_ERROR, sizeof b};
    }
    case IOCTL_MP_FREE_NONPAGED_BLOCK: {
      if (in != sizeof(MP_MEMORY_ADDRESS)) return {kBad, 0};
      MP_MEMORY_ADDRESS a;
      std::memcpy(&a, buffer, sizeof a);
      // Freeing null succeeds, which suits a caller that hands back the empty result of a failed
      // allocation.
      if (!a.pvAddress) return {NO_ERROR, 0};
      video_blocks_.erase(a.pvAddress);
      return blocks_.erase(a.pvAddress) ? sim::gdi::IoctlResult{NO_ERROR, 0} : sim::gdi::IoctlResult{kBad, 0};
    }
    case IOCTL_MP_QUERY_RESERVED_REGIONS: {
      ULONG count = 0;
      if (in == sizeof count) std::memcpy(&count, buffer, sizeof count);
      // The count is bounded by regions.size() before the multiplication. Asking for fewer regions
      // than exist is allowed and yields the first ones.
      if (in != sizeof count || count > regions.size() || out != count * sizeof(MP_RESERVED_REGION)) return {kBad, 0};
      std::memcpy(buffer, regions.data(), out);
      return {NO_ERROR, out};
    }
    case IOCTL_MP_QUERY_PCIGART_INFO:
      if (in != 0 || out != MP_PCIGART_INFO_SIZE || !pcigart_info) return {kBad, 0};
      std::memcpy(buffer, &*pcigart_info, MP_PCIGART_INFO_SIZE);
      return {NO_ERROR, MP_PCIGART_INFO_SIZE};
    case IOCTL_MP_SETUP_PCIGART:
      return {in == MP_PCIGART_INFO_SIZE && pcigart_info ? NO_ERROR : kBad, 0};
    case IOCTL_MP_QUERY_MEMORY_POOLS:
      if (in != 0 || out != sizeof(MP_MEMORY_POOLS)) return {kBad, 0};
      std::memcpy(buffer, &memory_pools, sizeof memory_pools);
      return {NO_ERROR, sizeof memory_pools};
    case IOCTL_MP_LOCK_GART_MEMORY: {
      if (in != sizeof(MP_LOCK_GART_REQUEST) || out != sizeof(MP_LOCK_GART_REPLY)) return {kBad, 0};
      MP_LOCK_GART_REQUEST r;
      std::memcpy(&r, buffer, sizeof r);
      if (!r.pvUserAddress || !r.ulLength) return {kBad, 0};
      // An earlier lock's handle is locked again in place.
      PVOID lock = r.pvMdl;
      if (lock && !gart_locks_.count(lock)) return {kBad, 0};
      // New handles are made-up numbers spaced 0x10 apart. They serve only as keys in gart_locks_
      // and must not be dereferenced.
      if (!lock) lock = reinterpret_cast<PVOID>(next_lock_ += 0x10);
      gart_locks_.insert(lock);
      // gart_lock_limit lets a test force a partial lock, covering just the first part of the
      // range.
      const ULONG length = std::min(r.ulLength, gart_lock_limit);
      // Rounds up to whole pages: 5000 bytes give 9095 / 4096 = 2.
      const ULONG pages = (length + 4095) / 4096;
      // Bit 0 of the flags selects the form of the reply. For 5000 bytes the count is 2 with the
      // bit set and 8 without; the address is the fixed 0xE0000000 or the requested chip address.
      MP_LOCK_GART_REPLY a{lock, r.ulFlags & 1 ? pages : 4 * pages,
                           r.ulFlags & 1 ? ULONGLONG{0xE0000000} : ULONGLONG{r.ulChipAddress}, length,
                           r.ulFlags & 1 ? 1u : 8u, 0};
      // A clipped lock returns ERROR_MORE_DATA together with a full reply. It stays in
      // gart_locks_, so the caller still has to unlock it.
      const DWORD status = length < r.ulLength ? static_cast<DWORD>(ERROR_MORE_DATA) : NO_ERROR;
      a.ulStatus = status;
      std::memcpy(buffer, &a, sizeof a);
      return {status, sizeof a};
    }
    case IOCTL_MP_UNLOCK_GART_MEMORY: {
      if (in != sizeof(MP_UNLOCK_GART_REQUEST) || out != 0) return {kBad, 0};
      MP_UNLOCK_GART_REQUEST r;
      std::memcpy(&r, buffer, sizeof r);
      return {gart_locks_.erase(r.pvMdl) ? NO_ERROR : kBad, 0};
    }
    case IOCTL_MP_MAP_PAGE_TO_PROCESS: {
      if (in != sizeof(MP_MAP_PAGE_REQUEST) || out != sizeof(MP_MAP_PAGE_REPLY)) return {kBad, 0};
      MP_MAP_PAGE_REPLY a{1};
      std::memcpy(buffer, &a, sizeof a);
      return {NO_ERROR, sizeof a};
    }
    case IOCTL_MP_QUERY_MEMORY_LAYOUT:
      // A zero ulSize means no layout has been built, so use_host_layout or back_with_chip has to
      // run before a test that needs one.
      if (in != 0 || out != MP_MEMORY_LAYOUT_SIZE || layout.ulSize == 0) return {kBad, 0};
      std::memcpy(buffer, &layout, sizeof layout);
      return {NO_ERROR, sizeof layout};
    case IOCTL_MP_PCIGART_MAP:
      return {in == MP_PCIGART_MAP_REQUEST_SIZE ? NO_ERROR : kBad, 0};
    case IOCTL_MP_STORE_CLIENT_BLOCK:
      if (in != MP_CLIENT_HEADER_SIZE || out != 0) return {kBad, 0};
      if (on_client_block) on_client_block();
      return {NO_ERROR, 0};
    case IOCTL_MP_QUERY_CLOCK_INFO:
      if (clock_info.empty() || in != sizeof(ULONG) || out < MP_CLOCK_INFO_BYTES) return {kBad, 0};
      // Cleared first so that a short clock_info leaves zeros behind its last value; a longer one
      // is cut at MP_CLOCK_INFO_BYTES.
      std::memset(buffer, 0, MP_CLOCK_INFO_BYTES);
      std::memcpy(buffer, clock_info.data(), std::min<std::size_t>(clock_info.size() * 4, MP_CLOCK_INFO_BYTES));
      return {NO_ERROR, MP_CLOCK_INFO_BYTES};
    case IOCTL_MP_ADJUST_CLOCKS:
      return {in == sizeof(MP_CLOCK_REQUEST) && out == 0 ? NO_ERROR : kBad, 0};
    case IOCTL_MP_ENGINE_RECOVERY: {
      if ((in != 0 && in != MP_CLIENT_RECORD_BYTES) || out != sizeof(ULONG)) return {kBad, 0};
      if (on_recovery) on_recovery();
      const ULONG done = 0;
      std::memcpy(buffer, &done, sizeof done);
      return {NO_ERROR, sizeof done};
    }
    case IOCTL_MP_WAIT_OBJECT: {
      if (in != MP_WAIT_OBJECT_REQUEST_SIZE || out != MP_WAIT_OBJECT_REQUEST_SIZE) return {kBad, 0};
      auto* w = static_cast<MP_WAIT_OBJECT_REQUEST*>(buffer);
      // A callback that returns true means the wait timed out. Without a callback each wait times
      // out at once, so nothing blocks. The reply is written in place, leaving the rest of the
      // request as sent.
      w->ulTimedOut = on_wait_object ? (on_wait_object(w->pvObject, w->ulTimeoutMs) ? 1 : 0) : 1;
      return {NO_ERROR, MP_WAIT_OBJECT_REQUEST_SIZE};
    }
    case IOCTL_MP_POST_RECOVERY_DONE:
      return {in == 0 && out == 0 ? NO_ERROR : kBad, 0};
    case IOCTL_MP_GET_CURRENT_PROCESS: {
      if (in != 0 || out != sizeof(MP_PROCESS_OBJECT)) return {kBad, 0};
      // A made-up object address that differs for each process: id 0x1A4 gives 0x71A4. It can be
      // compared but not dereferenced.
      MP_PROCESS_OBJECT a{reinterpret_cast<PVOID>(0x7000 + reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()))};
      std::memcpy(buffer, &a, sizeof a);
      return {NO_ERROR, sizeof a};
    }
    case IOCTL_MP_GET_PROCESS_ID: {
      if (in != sizeof(MP_PROCESS_ID_REQUEST) || out != sizeof(MP_PROCESS_ID_REQUEST)) return {kBad, 0};
      auto* r = static_cast<MP_PROCESS_ID_REQUEST*>(buffer);
      // Handles of this double are ids plus 0x10000.
      const auto h = reinterpret_cast<ULONG_PTR>(r->hProcess);
      if (h < 0x10000) return {kBad, 0};
      // Handle 0x10123 gives process id 0x123; the check above keeps the subtraction from
      // wrapping.
      r->ulProcessId = h - 0x10000;
      return {NO_ERROR, sizeof *r};
    }
    case IOCTL_MP_MAP_REGISTERS_USER: {
      if (out != sizeof(MP_REGISTERS_USER)) return {kBad, 0};
      MP_REGISTERS_USER a{0xFFFFFFFF, user_registers};
      std::memcpy(buffer, &a, sizeof a);
      return {NO_ERROR, sizeof a};
    }
    case IOCTL_MP_REFERENCE_OBJECT2: {
      if (in != sizeof(MP_OBJECT_REQUEST) || out != sizeof(MP_OBJECT_REQUEST)) return {kBad, 0};
      auto* r = static_cast<MP_OBJECT_REQUEST*>(buffer);
      // Handles below 0x100 name no object here.
      const auto h = reinterpret_cast<ULONG_PTR>(r->pvObject);
      if (h < 0x100) return {kBad, 0};
      // The object is the handle plus 0x1000, so 0x200 becomes 0x1200 and a test can tell a
      // referenced object from the raw handle.
      r->pvObject = reinterpret_cast<PVOID>(h + 0x1000);
      return {NO_ERROR, sizeof *r};
    }
    // Accepted without bookkeeping: the double keeps no reference counts to balance.
    case IOCTL_MP_DEREFERENCE_OBJECT2:
    case IOCTL_MP_PROBE:
      return {NO_ERROR, 0};
    case IOCTL_MP_AGP_MAP_TO_PROCESS:
    case IOCTL_MP_AGP_UNMAP_FROM_PROCESS:
    case IOCTL_VIDEO_SHARE_VIDEO_MEMORY:
    case IOCTL_VIDEO_UNSHARE_VIDEO_MEMORY:
    case IOCTL_MP_MAP_POOL_TO_PROCESS:
    case IOCTL_MP_MAP_KERNEL_BUFFER:
    case IOCTL_MP_UNMAP_KERNEL_BUFFER:
      return map_user(code, buffer, in, out);
    case IOCTL_MP_ALLOC_OVERLAY:
      // One overlay on the chip: a second claim is refused until it is given back.
      if (in != sizeof(MP_OVERLAY_REQUEST) || out != 0 || overlay_claimed) return {kBad, 0};
      overlay_claimed = true;
      return {NO_ERROR, 0};
    case IOCTL_MP_FREE_OVERLAY:
      overlay_claimed = false;
      return {in == 0 && out == 0 ? NO_ERROR : kBad, 0};
    case IOCTL_MP_SET_CLOCK_GATING:
      // The display driver's tiled-display mode switches the engine's clock gating: taken as asked.
      return {in == sizeof(ULONG) && out == 0 ? NO_ERROR : kBad, 0};
    case IOCTL_MP_ACCESS_REGISTERS: {
      // Chip-backed: a read of a register by its byte offset, the one access the module asks for.
      MP_REGISTER_ACCESS a{};
      if (!rig_) return {1, 0};
      if (in != sizeof a || out != sizeof(ULONG)) return {kBad, 0};
      std::memcpy(&a, buffer, sizeof a);
      if (a.ulFlags != 1 || (a.ulOffset & 3)) return {kBad, 0};
      // The request gives a byte offset while the chip takes a register index, so 0x1C reads
      // register 7. The alignment check above ensures the division loses nothing.
      const ULONG v = rig_->chip().read_register(a.ulOffset / 4);
      std::memcpy(buffer, &v, sizeof v);
      return {NO_ERROR, sizeof v};
    }
    case IOCTL_MP_RESTORE_AGP_APERTURE:
      if (!rig_ || !rig_->agp()) return {1, 0};
      // Puts back the values saved by back_with_chip, whatever the registers hold by now.
      rig_->chip().write_register(sim::hw::reg::kAgpLocation, agp_location_);
      rig_->chip().write_register(sim::hw::reg::kAgpBase, agp_base_);
      return {NO_ERROR, 0};
    default:
      return {1, 0};
  }
}

// Plays the mappings into user space by bookkeeping alone: a map hands out an invented address and
// adds a view, an unmap removes it. It runs with mu_ already held by answer and must not lock it
// again.
sim::gdi::IoctlResult MiniportDouble::map_user(DWORD code, void* buffer, ULONG in, ULONG out) {
  constexpr DWORD kBad = static_cast<DWORD>(ERROR_INVALID_PARAMETER);
  const ULONG_PTR pid = reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId());
  auto unmap = [&](PVOID user) -> sim::gdi::IoctlResult {
    // Address and process must both match, so a view can be removed only from the process that
    // created it.
    auto it = std::find_if(user_views_.begin(), user_views_.end(),
                           [&](const UserView& v) { return v.user == user && v.process == pid; });
    if (it == user_views_.end()) {
      // Counted in addition to the error status, so a test notices an unmatched unmap even if the
      // driver ignores the result.
      ++stray_unmaps;
      return {kBad, 0};
    }
    user_views_.erase(it);
    return {NO_ERROR, 0};
  };
  auto take = [&](ULONG size) {
    PVOID user = reinterpret_cast<PVOID>(next_user_);
    // Advances by the size rounded up to 64 KB, so 0x12345 uses up 0x20000 and views of non-zero
    // size do not overlap. The size is widened before adding, which avoids a 32-bit wrap. No
    // memory lies behind these addresses.
    next_user_ += (ULONG_PTR(size) + 0xFFFF) & ~ULONG_PTR(0xFFFF);
    return user;
  };
  switch (code) {
    case IOCTL_MP_AGP_MAP_TO_PROCESS: {
      if (in != sizeof(MP_AGP_PROCESS_MAPPING) || out != sizeof(MP_AGP_PROCESS_MAPPING_REPLY)) return {kBad, 0};
      // Taken by value, since the reply is about to overwrite the same buffer.
      const auto r = *static_cast<const MP_AGP_PROCESS_MAPPING*>(buffer);
      MP_AGP_PROCESS_MAPPING_REPLY a{r.ulOffset, r.ulLength, take(r.ulLength), reinterpret_cast<PVOID>(0xA6)};
      user_views_.push_back({code, pid, a.pvUserAddress, nullptr, r.ulOffset, r.ulLength});
      std::memcpy(buffer, &a, sizeof a);
      return {NO_ERROR, sizeof a};
    }
    case IOCTL_MP_AGP_UNMAP_FROM_PROCESS: {
      if (in != sizeof(MP_AGP_PROCESS_MAPPING)) return {kBad, 0};
      const auto r = *static_cast<const MP_AGP_PROCESS_MAPPING*>(buffer);
      // For this request the user address to unmap travels in ulReserved.
      return unmap(reinterpret_cast<PVOID>(r.ulReserved));
    }
    case IOCTL_VIDEO_SHARE_VIDEO_MEMORY: {
      if (in != sizeof(VIDEO_SHARE_MEMORY) || out != sizeof(VIDEO_SHARE_MEMORY_INFORMATION)) return {kBad, 0};
      const auto r = *static_cast<const VIDEO_SHARE_MEMORY*>(buffer);
      if (r.ulViewSize == 0) return {kBad, 0};
      VIDEO_SHARE_MEMORY_INFORMATION a{r.ulViewOffset, r.ulViewSize, take(r.ulViewSize)};
      user_views_.push_back({code, pid, a.pvVirtualAddress, nullptr, r.ulViewOffset, r.ulViewSize});
      std::memcpy(buffer, &a, sizeof a);
      return {NO_ERROR, sizeof a};
    }
    case IOCTL_VIDEO_UNSHARE_VIDEO_MEMORY: {
      if (in != sizeof(VIDEO_SHARE_MEMORY)) return {kBad, 0};
      return unmap(static_cast<const VIDEO_SHARE_MEMORY*>(buffer)->pvRequestedAddress);
    }
    case IOCTL_MP_MAP_POOL_TO_PROCESS:
    case IOCTL_MP_MAP_KERNEL_BUFFER: {
      if (in != sizeof(MP_PROCESS_MAPPING) || out != sizeof(MP_PROCESS_MAPPING_REPLY)) return {kBad, 0};
      const auto r = *static_cast<const MP_PROCESS_MAPPING*>(buffer);
      if (!r.pvAddress || !r.ulLength) return {kBad, 0};
      MP_PROCESS_MAPPING_REPLY a{r.ulValue, r.ulLength, take(r.ulLength), 0};
      // Unlike the AGP and video views, this one also records the kernel address it maps, so a
      // test can check which buffer was exposed.
      user_views_.push_back({code, pid, a.pvUserAddress, r.pvAddress, ULONG(r.ulValue), r.ulLength});
      std::memcpy(buffer, &a, sizeof a);
      return {NO_ERROR, sizeof a};
    }
    case IOCTL_MP_UNMAP_KERNEL_BUFFER: {
      if (in != sizeof(MP_PROCESS_MAPPING)) return {kBad, 0};
      // pvAddress is the kernel address when mapping but the user address when unmapping.
      return unmap(static_cast<const MP_PROCESS_MAPPING*>(buffer)->pvAddress);
    }
    default:
      return {1, 0};
  }
}

std::vector<MiniportDouble::UserView> MiniportDouble::user_views() const {
  std::lock_guard lk(mu_);
  return user_views_;
}

// ---- the display driver ----

namespace {
// The registered routines are static and receive no instance, so they reach the double through
// this pointer. Only one DriverDouble can be in use at a time.
DriverDouble* g_driver = nullptr;
}

// g_driver is set before the routines are registered, so a call arriving right away already finds
// its double.
DriverDouble::DriverDouble() {
  g_driver = this;
  CMMQS_DRIVER_ROUTINES r{};
  r.QueryClientCount = &QueryClientCount;
  r.EscapeDispatch = &EscapeDispatch;
  CMMQS_RegisterDriverRoutines(&r);
}

// The reverse order: an empty routine table replaces the old one first, and only then is the
// pointer cleared.
DriverDouble::~DriverDouble() {
  CMMQS_DRIVER_ROUTINES none{};
  CMMQS_RegisterDriverRoutines(&none);
  g_driver = nullptr;
}

std::vector<DriverDouble::CounterCall> DriverDouble::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

ULONG DriverDouble::QueryClientCount(PVOID) { return g_driver ? g_driver->client_count : 0; }

// Records the call and returns 1. If no double is alive it returns 0 and records nothing.
ULONG DriverDouble::EscapeDispatch(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG, PVOID) {
  if (!g_driver) return 0;
  // Code and kind start at 0 and stay so when the input is missing or too short to decode; the
  // call is recorded either way.
  CounterCall c{pso ? pso->dhpdev : nullptr, iEsc, 0, 0, cjIn};
  // Read as the display driver reads its private requests: the escape header, then the count request.
  if (pvIn && cjIn >= PRIVATE_ESCAPE_HEADER_SIZE + DRVREQ_COUNT_SIZE) {
    PRIVATE_ESCAPE_HEADER h;
    DRVREQ_COUNT_REQUEST r;
    std::memcpy(&h, pvIn, sizeof h);
    // Copied out rather than cast, so the request needs no particular alignment behind the header.
    std::memcpy(&r, static_cast<const BYTE*>(pvIn) + PRIVATE_ESCAPE_HEADER_SIZE, sizeof r);
    // These expectations mark the test as failed but do not stop it, so a malformed request still
    // ends up in calls().
    EXPECT_EQ(h.ulSize, PRIVATE_ESCAPE_HEADER_SIZE);
    EXPECT_EQ(r.cjSize, DRVREQ_COUNT_SIZE);
    EXPECT_EQ(r.ulReserved4, 1u);
    c.code = h.ulCode;
    c.kind = r.ulKind;
  }
  std::lock_guard lk(g_driver->mu_);
  g_driver->calls_.push_back(c);
  return 1;
}

// ---- fixture ----

HalvicorTest::HalvicorTest() {
  // Module values and the handler log outlive a single test. Resetting on entry as well as on exit
  // protects this test from earlier leftovers and later ones from its own.
  CMM_ResetModuleValues();
  Handlers().reset();
}

HalvicorTest::~HalvicorTest() {
  CMM_ResetModuleValues();
  Handlers().reset();
}

}  // namespace halvicor_test

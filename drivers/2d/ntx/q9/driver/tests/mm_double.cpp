// The memory-manager double: every service id the driver fetches resolves; the ones the driver's
// life cycle uses keep books in TQ_MM_DOUBLE, the others only count their calls and answer 0.
#include "mm_double.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "win/winddi.h"

// Answers the driver's memory-manager calls out of ordinary process memory. The driver asks
// CMMQS_GetProcAddress for each service by id and gets either a function that keeps books or a
// generated one that only counts. They share one state block, which a test reaches through
// TqMmDoubleState: it sets the failure switches before a call and reads counts and recorded
// arguments afterwards. Open comes before Start, which accepts only the device that Open hands
// out, and a ring reservation comes before its commit. The state has no lock.
struct CMM_DEVICE {
  ULONG ulUnused;
};
// Gives the client pointer something to point at. Open hands out addresses from g_clients, and the
// services take them without looking inside.
struct CMM_CLIENT {
  ULONG ulIndex;
};

namespace {

TQ_MM_DOUBLE g_state;
std::unique_ptr<BYTE[]> g_frame_buffer;  // goes with the image
CMM_DEVICE g_device;
CMM_CLIENT g_clients[8];
// FreeSystem does not look at its owner argument, so this set is how it knows that a block was
// counted as an engine block.
std::set<PVOID> g_engine_blocks;  // system blocks given out with no device

TQ_MM_DOUBLE& S() { return g_state; }
// Each service calls this first, before it checks its input, so refused calls are counted too.
void Count(ULONG id) { ++S().aulCalls[id]; }

// One instance per service id: a bare function pointer carries no data, so the id to count must be
// built into the function. The arguments are ignored, and the 0 reads as FALSE or null to a caller
// expecting a BOOL or a pointer.
template <ULONG N>
ULONG_PTR Other(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) {
  Count(N);
  return 0;
}

ULONG Initialize() {
  Count(CMMQS_ID_INITIALIZE);
  return !S().bFailInitialize;
}
void Terminate() { Count(CMMQS_ID_TERMINATE); }
// Accepts by structure size and major version; a null pointer, a size under 16 or another major
// version answers 0.
ULONG CheckVersion(const CMMQS_VERSION* v) {
  Count(CMMQS_ID_CHECK_VERSION);
  return v && v->ulSize >= 16 && v->ulMajor == CMMQS_INTERFACE_MAJOR ? CMMQS_VERSION_FLAG_ACCEPT : 0;
}
void RegisterRoutines(const CMMQS_DRIVER_ROUTINES* r) {
  Count(CMMQS_ID_REGISTER_DRIVER_ROUTINES);
  // Copied by value, so the caller's table need not stay alive.
  S().routines = *r;
  S().bRoutinesRegistered = TRUE;
}

BOOL Open(CMM_OPEN_REQUEST* r) {
  Count(CMMQS_ID_CMM_OPEN);
  // The size must match exactly here, whereas the surface services also take larger structures.
  if (S().bFailOpen || !r || r->ulSize != CMM_OPEN_REQUEST_SIZE || !r->ppDeviceSlot) return FALSE;
  // The bound is the length of g_clients, which the count indexes below.
  if (S().cClients >= 8) return FALSE;
  // Filled only when empty, so a second open through the same slot keeps the device it already
  // has.
  if (!*r->ppDeviceSlot) *r->ppDeviceSlot = &g_device;
  r->pClient = &g_clients[S().cClients++];
  return TRUE;
}
ULONG Close(CMM_DEVICE*, CMM_CLIENT*) {
  Count(CMMQS_ID_CMM_CLOSE);
  // Nonzero only when this close brings the count of open clients to zero.
  return --S().cClients == 0;
}
BOOL Start(QS_START* start, QS_START_RESULT* result) {
  Count(CMMQS_ID_QS_START_DEVICE);
  if (S().bFailStart || !start || !result || start->pDevice != &g_device) return FALSE;
  QS_STATE_HEAD& h = S().head;
  h.RingBase = S().aulRing;
  // The cursor equals the base, so the ring starts out empty.
  h.WriteCursor = S().aulRing;
  h.RegisterBlock = S().aulRegisters;
  h.RingSizeField = QS_RING_SIZE_FIELD_LIMIT;
  h.RingDwords = TQ_MM_DOUBLE_RING_DWORDS;
  h.WriteBackBlock = S().aulWriteBack;
  // The constant is a byte offset and the array holds dwords, hence the division by 4. The pointer
  // leads into the same block that StatusBlock returns, so a commit shows up there too.
  h.WritePointer = &S().aulWriteBack[QS_WB_WRITE_POINTER / 4];
  // Sets the two flags and keeps whatever other bits are already there.
  h.Flags.fetch_or(QS_FLAG_RUNNING | QS_FLAG_STARTED);
  // The caller gets the double's own head, not a copy, so later changes such as the moving write
  // pointer are visible on both sides.
  result->pState = reinterpret_cast<QS_STATE*>(&h);
  return TRUE;
}
PULONG StatusBlock(CMM_DEVICE*) {
  Count(CMMQS_ID_QS_GET_STATUS_BLOCK);
  return S().aulWriteBack;
}
BOOL SetEngineDevice(ULONG_PTR, CMM_CLIENT*, HANDLE) {
  Count(CMMQS_ID_CMM_SET_ENGINE_DEVICE);
  return TRUE;
}

// System memory: blocks of a device are not zeroed (the driver zeroes what it needs).
PVOID AllocSystem(ULONG_PTR, ULONG_PTR owner, ULONG_PTR, ULONG_PTR zero, ULONG_PTR size, ULONG_PTR) {
  Count(CMMQS_ID_CMM_ALLOC_SYSTEM_MEMORY);
  // Zero bytes and anything above 64 MB are refused; exactly 64 MB passes.
  if (S().bFailSystemMemory || size == 0 || size > (64u << 20)) return nullptr;
  void* p = std::malloc(size);
  if (!p) return nullptr;
  // Zeroed only for a request with no owner and a zero argument of exactly 1. Other blocks are
  // filled with 0xCD, so code that relies on memory it never cleared reads a striking value
  // instead of a lucky zero.
  std::memset(p, (!owner && zero == 1) ? 0 : 0xCD, size);
  ++S().cSystemBlocks;
  if (!owner) {
    g_engine_blocks.insert(p);
    ++S().cEngineBlocks;
  }
  return p;
}
BOOL FreeSystem(ULONG_PTR, ULONG_PTR, PVOID block, ULONG_PTR) {
  Count(CMMQS_ID_CMM_FREE_SYSTEM_MEMORY);
  // A null block succeeds and leaves the block counts alone.
  if (!block) return TRUE;
  // Looked up before the free, while the pointer value may still be used. erase returns the number
  // removed, so only blocks given out without an owner lower the engine count.
  if (g_engine_blocks.erase(block)) --S().cEngineBlocks;
  std::free(block);
  --S().cSystemBlocks;
  return TRUE;
}

BOOL Fit(CMM_DEVICE*, ULONG, const CMM_SURFACE_FIT_ENTRY* list, ULONG c) {
  Count(CMMQS_ID_CMM_CHECK_SURFACES_FIT);
  // Copies as much as aulLastFit holds, whatever c says, so a list passed here must be at least
  // that long.
  if (c && list) std::memcpy(S().aulLastFit, list, sizeof S().aulLastFit);
  return !S().bFailFit;
}
ULONG RecordDisplaySize(CMM_DEVICE*, ULONG w, ULONG h, ULONG bpp, ULONG role) {
  Count(CMMQS_ID_CMM_RECORD_DISPLAY_SIZE);
  // The fixed 1 after the four arguments marks a recorded call even when all four are zero.
  ULONG v[] = {w, h, bpp, role, 1};
  std::memcpy(S().aulRecordedSize, v, sizeof v);
  return 0;
}

// Surfaces come from the double's frame buffer, pitch rounded to 256 bytes, one after another.
ULONG AllocSurface(CMM_CLIENT*, CMM_ALLOC_REQUEST* q, CMM_SURFACE_DESC* d) {
  Count(CMMQS_ID_CMM_ALLOC_SURFACE);
  if (!q || q->ulSize < CMM_ALLOC_REQUEST_SIZE) return CMM_ERR_BAD_INPUT;
  if (!d || d->ulSize < CMM_SURFACE_DESC_SIZE) return CMM_ERR_BAD_OUTPUT;
  // Kept before the failure switches are looked at, so a test can inspect a refused request as
  // well.
  S().lastAlloc = *q;
  if (S().bFailSurfaces) return 16;
  // Refuses one surface type only, taken from bits 8 to 14 of the flags. A ulFailTiling of zero
  // means any tiling; otherwise the tiling must match too, so a test can fail the tiled attempt
  // and let another succeed.
  if (S().ulFailType && ((q->flFlags >> 8) & 0x7F) == S().ulFailType &&
      (!S().ulFailTiling || q->ulTiling == S().ulFailTiling))
    return 16;
  // Bytes per pixel: 1 for format 2, 2 for format 4, and 4 for every other value.
  const ULONG cj = q->ulFormat == 2 ? 1 : q->ulFormat == 4 ? 2 : 4;
  // A row of 100 pixels at 4 bytes is 400 bytes and becomes 512; 640 pixels give 2560, already a
  // multiple of 256, and stay.
  const ULONG pitch = (q->ulWidth * cj + 255) & ~255u;
  // Rounded up to a multiple of 8: 241 rows become 248.
  const ULONG rows = (q->ulHeight + 7) & ~7u;
  const ULONG align = q->ulBaseAlignment ? q->ulBaseAlignment : 4096;
  // The mask works only for an alignment that is a power of two. With 1000 bytes used and the
  // default of 4096 the surface starts at 4096.
  const ULONG at = (S().cjFrameBufferUsed + align - 1) & ~(align - 1);
  // Multiplied in 64 bits, so a huge request cannot wrap round to a small size and appear to fit.
  if (static_cast<unsigned long long>(pitch) * rows > TQ_MM_DOUBLE_FRAME_BUFFER - at) return 16;
  // Allocated by the first surface that passes the checks, so tests without surfaces do not pay
  // for it. The state holds a borrowed pointer; g_frame_buffer owns the memory.
  if (!g_frame_buffer) {
    g_frame_buffer = std::make_unique<BYTE[]>(TQ_MM_DOUBLE_FRAME_BUFFER);
    S().pbFrameBuffer = g_frame_buffer.get();
  }
  // The mark moves up here and FreeSurface does not lower it, so a freed surface's bytes are not
  // handed out again.
  S().cjFrameBufferUsed = at + pitch * rows;
  std::memset(d, 0, sizeof *d);
  d->ulSize = CMM_SURFACE_DESC_SIZE;
  d->flFlags = S().ulPlacedLocation ? S().ulPlacedLocation & 0xF : 1;  // the frame buffer unless told
  // AllocMemory draws from the same counter, so a surface and a memory block do not share a
  // handle.
  d->hSurface = ++S().ulNextHandle;
  d->pvKernelAddress = S().pbFrameBuffer + at;
  d->ulTiling = q->ulTiling;
  d->ulWidth = q->ulWidth;
  d->ulHeight = q->ulHeight;
  d->ulPitch = pitch;
  d->ulAlignedHeight = rows;
  d->ulPoolOffset = at;
  d->ulBlockOffset = at;
  d->ulBytes = pitch * rows;
  ++S().cSurfaces;
  return CMM_OK;
}
// Notes the flags and handle for the test and lowers the count. The handle is not looked up, and
// the frame buffer space stays taken.
ULONG FreeSurface(CMM_CLIENT*, CMM_SURFACE_REQUEST* r) {
  Count(CMMQS_ID_CMM_FREE_SURFACE);
  if (!r || r->ulSize < CMM_SURFACE_REQUEST_SIZE) return CMM_ERR_BAD_INPUT;
  S().aulLastFreeFlags[0] = r->flFlags;
  S().aulLastFreeFlags[1] = r->hSurface;
  --S().cSurfaces;
  return CMM_OK;
}
// The test chooses the answer; the descriptor is left as the caller passed it.
ULONG LockSurface(CMM_CLIENT*, CMM_SURFACE_REQUEST*, CMM_SURFACE_DESC*) {
  Count(CMMQS_ID_CMM_LOCK_SURFACE);
  return S().ulLockAnswer;
}
ULONG RestoreSurface(CMM_CLIENT*, CMM_SURFACE_REQUEST*, CMM_SURFACE_DESC*) {
  Count(CMMQS_ID_CMM_RESTORE_SURFACE);
  return S().ulRestoreAnswer;
}
// Gives out a handle and counts it, with no storage behind it.
ULONG AllocMemory(CMM_CLIENT*, CMM_MEMORY_REQUEST* q, CMM_MEMORY_ANSWER* a) {
  Count(CMMQS_ID_CMM_ALLOC_MEMORY);
  if (!q || !a || S().bFailAllocMemory) return CMM_ERR_BAD_INPUT;
  a->ulHandle = ++S().ulNextHandle;
  ++S().cMemoryBlocks;
  return CMM_OK;
}
ULONG FreeMemory(CMM_CLIENT*, CMM_MEMORY_REQUEST* r) {
  Count(CMMQS_ID_CMM_FREE_MEMORY);
  // A zero handle is refused along with a null or undersized request, and the count then stays as
  // it was.
  if (!r || r->ulSize < CMM_MEMORY_REQUEST_SIZE || !r->ulHandle) return CMM_ERR_INVALID_HANDLE;
  --S().cMemoryBlocks;
  return CMM_OK;
}

// The mode: the result names a DMA block and a glyph area in the double's system memory, and a second
// DMA block when the mode asks for one (request 6).
BYTE g_blocks[3][4096];
BOOL SetMode(CMM_DEVICE*, CMM_MODE* m, CMM_MODE_RESULT* r) {
  Count(CMMQS_ID_CMM_SET_DISPLAY_MODE);
  if (S().bFailSetMode || !m || !r || m->ulSize != CMM_MODE_SIZE || r->ulSize != CMM_MODE_RESULT_SIZE) return FALSE;
  // Kept only for a mode that is accepted, unlike lastAlloc, which also holds refused requests.
  S().lastMode = *m;
  r->aBuffers[0].pvKernelAddress = g_blocks[0];
  r->aBuffers[0].ulSize = sizeof g_blocks[0];
  // The result slots are 0, 2 and 6 while the blocks are numbered 0, 1 and 2. The blocks are
  // static, so each mode set hands out the same addresses again.
  r->aBuffers[2].pvKernelAddress = g_blocks[1];
  r->aBuffers[2].ulSize = sizeof g_blocks[1];
  if (m->aBuffers[6].ulSize) {
    r->aBuffers[6].pvKernelAddress = g_blocks[2];
    r->aBuffers[6].ulSize = sizeof g_blocks[2];
  }
  // A successful mode set counts as attaching a client to the head, just as SetHead does;
  // DetachHead takes one off.
  ++S().cHeadClients;
  return TRUE;
}
void DetachHead(CMM_DEVICE*, CMM_CLIENT*) {
  Count(CMMQS_ID_CMM_DETACH_HEAD_CLIENT);
  --S().cHeadClients;
}
void SetHead(CMM_DEVICE*, CMM_CLIENT*) {
  Count(CMMQS_ID_CMM_SET_HEAD_CLIENT);
  ++S().cHeadClients;
}
void SetDisplaySurface(CMM_DEVICE*, CMM_CLIENT*, ULONG h, ULONG_PTR) {
  Count(CMMQS_ID_CMM_SET_DISPLAY_SURFACE);
  S().hDisplaySurface = h;
}
ULONG Statistics(CMM_CLIENT*, PVOID answer) {
  Count(CMMQS_ID_CMM_QUERY_STATISTICS);
  if (S().bFailStatistics) return CMM_ERR_BAD_INPUT;
  // Writes only dword 50, so the answer must have room for at least 51 dwords, and the rest keeps
  // what the caller put there.
  static_cast<ULONG*>(answer)[50] = 1;
  return CMM_OK;
}
BOOL EvictHead(CMM_DEVICE*, CMM_CLIENT*) {
  Count(CMMQS_ID_CMM_EVICT_HEAD_SURFACES);
  return !S().bFailEvictHead;
}
BOOL TestRegisters(CMM_DEVICE*) {
  Count(CMMQS_ID_CMM_TEST_SURFACE_REGISTERS);
  return !S().bNoTilingRegisters;
}
ULONG SetTiling(CMM_CLIENT*, CMM_TILING_REQUEST* r) {
  Count(CMMQS_ID_CMM_SET_SURFACE_TILING);
  // A null request is accepted and recorded as tiling 0.
  S().ulLastTiling = r ? r->ulTiling : 0;
  return CMM_OK;
}

// The ring: a reservation hands out room at the start of the ring; a commit records what was written.
void Reserve(QS_STATE*, ULONG n, PULONG* cursor) {
  Count(CMMQS_ID_QS_RESERVE_RING);
  S().ulReserveAt = 0;
  *cursor = n <= TQ_MM_DOUBLE_RING_DWORDS && !S().bFailRing ? S().aulRing : nullptr;
}
// The length is the distance from the start of the ring to the cursor, so the caller must pass the
// cursor Reserve gave it, advanced past its last dword: five dwords written give n = 5. The write
// pointer then grows by n and wraps at the ring's size.
void Commit(QS_STATE*, PULONG* cursor) {
  Count(CMMQS_ID_QS_COMMIT_RING);
  const ULONG n = static_cast<ULONG>(*cursor - S().aulRing);
  // Each reservation starts again at the front of the ring and overwrites the last one, so the
  // dwords are appended to a separate log here. Once the log is full, further dwords are dropped.
  for (ULONG i = 0; i < n && S().cCommitted < TQ_MM_DOUBLE_RING_DWORDS; ++i)
    S().aulCommitted[S().cCommitted++] = S().aulRing[i];
  // Published: the write pointer moves past what was written.
  if (n && S().head.WritePointer)
    *const_cast<ULONG*>(S().head.WritePointer) = (*S().head.WritePointer + n) % TQ_MM_DOUBLE_RING_DWORDS;
}
void Discard(QS_STATE*) { Count(CMMQS_ID_QS_DISCARD_RING_RESERVATION); }
// Notes what was waited for and returns at once; nothing here runs in the background to wait for.
ULONG WaitScratch(CMM_CLIENT*, ULONG selector, ULONG value) {
  Count(CMMQS_ID_QS_WAIT_SCRATCH);
  S().aulLastScratchWait[0] = selector;
  S().aulLastScratchWait[1] = value;
  return 0;
}
ULONG WaitDisplayStatus(CMM_CLIENT*, ULONG) {
  Count(CMMQS_ID_QS_WAIT_DISPLAY_STATUS);
  ++S().cDisplayStatusWaits;
  return 0;
}
// Keeps the address of the pair, not its contents, so a test can check which pair the driver
// passed.
void WaitIdle(CMM_HANDLE_PAIR* pair, QS_STATE*) {
  Count(CMMQS_ID_QS_WAIT_ENGINE_IDLE);
  ++S().cIdleWaits;
  S().pvIdlePair = pair;
}

// Builds the table at compile time, with entry i pointing to Other<i>. The sequence must therefore
// start at 0 and have no gaps for the id to serve as index.
template <ULONG... I>
constexpr auto OtherTable(std::integer_sequence<ULONG, I...>) {
  using F = ULONG_PTR (*)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR);
  return std::array<F, sizeof...(I)>{&Other<I>...};
}

}  // namespace

extern "C" {

// Default visibility and C linkage let a caller find this by its plain name in the loaded image.
__attribute__((visibility("default"))) TQ_MM_DOUBLE* TqMmDoubleState() { return &g_state; }

__attribute__((visibility("default"))) PVOID CMMQS_GetProcAddress(ULONG id) {
  // Ids outside the range get null, and so does the one id a test names in ulMissingId, which
  // plays a manager that lacks that service.
  if (id < CMMQS_FIRST_SERVICE_ID || id > CMMQS_LAST_SERVICE_ID || id == S().ulMissingId) return nullptr;
  // A service with its own function must be listed here; without a case its id falls through to
  // the counting table and the function is not reached.
  switch (id) {
    case CMMQS_ID_INITIALIZE: return reinterpret_cast<PVOID>(&Initialize);
    case CMMQS_ID_TERMINATE: return reinterpret_cast<PVOID>(&Terminate);
    case CMMQS_ID_CHECK_VERSION: return reinterpret_cast<PVOID>(&CheckVersion);
    case CMMQS_ID_REGISTER_DRIVER_ROUTINES: return reinterpret_cast<PVOID>(&RegisterRoutines);
    case CMMQS_ID_CMM_OPEN: return reinterpret_cast<PVOID>(&Open);
    case CMMQS_ID_CMM_CLOSE: return reinterpret_cast<PVOID>(&Close);
    case CMMQS_ID_QS_START_DEVICE: return reinterpret_cast<PVOID>(&Start);
    case CMMQS_ID_QS_GET_STATUS_BLOCK: return reinterpret_cast<PVOID>(&StatusBlock);
    case CMMQS_ID_CMM_SET_ENGINE_DEVICE: return reinterpret_cast<PVOID>(&SetEngineDevice);
    case CMMQS_ID_CMM_ALLOC_SYSTEM_MEMORY: return reinterpret_cast<PVOID>(&AllocSystem);
    case CMMQS_ID_CMM_FREE_SYSTEM_MEMORY: return reinterpret_cast<PVOID>(&FreeSystem);
    case CMMQS_ID_CMM_CHECK_SURFACES_FIT: return reinterpret_cast<PVOID>(&Fit);
    case CMMQS_ID_CMM_RECORD_DISPLAY_SIZE: return reinterpret_cast<PVOID>(&RecordDisplaySize);
    case CMMQS_ID_CMM_ALLOC_SURFACE: return reinterpret_cast<PVOID>(&AllocSurface);
    case CMMQS_ID_CMM_FREE_SURFACE: return reinterpret_cast<PVOID>(&FreeSurface);
    case CMMQS_ID_CMM_LOCK_SURFACE: return reinterpret_cast<PVOID>(&LockSurface);
    case CMMQS_ID_CMM_RESTORE_SURFACE: return reinterpret_cast<PVOID>(&RestoreSurface);
    case CMMQS_ID_CMM_ALLOC_MEMORY: return reinterpret_cast<PVOID>(&AllocMemory);
    case CMMQS_ID_CMM_FREE_MEMORY: return reinterpret_cast<PVOID>(&FreeMemory);
    case CMMQS_ID_QS_RESERVE_RING: return reinterpret_cast<PVOID>(&Reserve);
    case CMMQS_ID_QS_COMMIT_RING: return reinterpret_cast<PVOID>(&Commit);
    case CMMQS_ID_QS_DISCARD_RING_RESERVATION: return reinterpret_cast<PVOID>(&Discard);
    case CMMQS_ID_QS_WAIT_ENGINE_IDLE: return reinterpret_cast<PVOID>(&WaitIdle);
    case CMMQS_ID_QS_WAIT_SCRATCH: return reinterpret_cast<PVOID>(&WaitScratch);
    case CMMQS_ID_QS_WAIT_DISPLAY_STATUS: return reinterpret_cast<PVOID>(&WaitDisplayStatus);
    case CMMQS_ID_CMM_SET_DISPLAY_MODE: return reinterpret_cast<PVOID>(&SetMode);
    case CMMQS_ID_CMM_DETACH_HEAD_CLIENT: return reinterpret_cast<PVOID>(&DetachHead);
    case CMMQS_ID_CMM_SET_HEAD_CLIENT: return reinterpret_cast<PVOID>(&SetHead);
    case CMMQS_ID_CMM_SET_DISPLAY_SURFACE: return reinterpret_cast<PVOID>(&SetDisplaySurface);
    case CMMQS_ID_CMM_QUERY_STATISTICS: return reinterpret_cast<PVOID>(&Statistics);
    case CMMQS_ID_CMM_EVICT_HEAD_SURFACES: return reinterpret_cast<PVOID>(&EvictHead);
    case CMMQS_ID_CMM_TEST_SURFACE_REGISTERS: return reinterpret_cast<PVOID>(&TestRegisters);
    case CMMQS_ID_CMM_SET_SURFACE_TILING: return reinterpret_cast<PVOID>(&SetTiling);
    default: break;
  }
  // The + 1 makes the last id a valid index. Entries below the first id exist only to keep index
  // and id equal; the range check above keeps them from being handed out.
  static constexpr auto others = OtherTable(std::make_integer_sequence<ULONG, CMMQS_LAST_SERVICE_ID + 1>{});
  return reinterpret_cast<PVOID>(others[id]);
}

}  // extern "C"

/*
 * Takes a miniport's table of DirectDraw kernel routines, checks it, and sends flips, state
 * queries, interrupt requests and transfers through call(). A transfer gets an entry with its
 * memory in transfers_. collect() marks the entry finished, and only then do bytes() and release()
 * act on it, while cancel() takes out one still running. mu_ is never held while a miniport
 * routine runs, so a routine may fire the event callback, which locks mu_, before it returns.
 */
#include "gdi/dx_kernel.h"

#include <cstring>

namespace sim::gdi {

namespace {
constexpr ULONG kTag = 0x6B784445;  // "EDxk": the engine's transfer memory
// Finished transfers asked for in one go at most (the miniport keeps ten).
constexpr int kMaxCollected = 64;
}  // namespace

std::unique_ptr<DxKernel> DxKernel::Open(const Query& query, std::string* why) {
  auto fail = [&](const char* reason) -> std::unique_ptr<DxKernel> {
    if (why) *why = reason;
    return nullptr;
  };
  if (!query) return fail("no interface query");
  // The constructor is private, so std::make_unique could not reach it. A failing return below
  // destroys k with taken_ still false.
  std::unique_ptr<DxKernel> k(new DxKernel());
  if (query(GUID_DxApi, DXAPI_INTERFACE_SIZE, 1, &k->api_) != 0)
    return fail("the miniport offers no DirectDraw kernel interface");
  if (k->api_.Size < DXAPI_INTERFACE_SIZE) return fail("the miniport's DirectDraw kernel interface is too short");
  for (PDX_ROUTINE r : k->api_.routines)
    if (!r) return fail("the miniport's DirectDraw kernel interface lacks a routine");
  // The reference is taken only after every check has passed, so a refused interface leaves the
  // miniport's count unchanged.
  if (k->api_.InterfaceReference) reinterpret_cast<void (*)(PVOID)>(k->api_.InterfaceReference)(k->api_.Context);
  // OnEvent is static and finds its object through self. The object lives on the heap and cannot
  // be copied, so &callback_ keeps its address.
  k->callback_.self = k.get();
  k->taken_ = true;
  return k;
}

DxKernel::~DxKernel() {
  if (!taken_) return;  // an interface refused at open: nothing of it is called
  // The callback is withdrawn first, while callback_ and the event list still exist.
  enable_irq(0);
  // Marks what has already ended, because cancel() turns down a finished transfer and the loop
  // below frees only finished ones.
  collect();
  // The ids are copied out because cancel() erases from transfers_, which would break a loop over
  // the map.
  std::vector<ULONG_PTR> running;
  for (const auto& [id, m] : transfers_)
    if (!m.finished) running.push_back(id);
  for (ULONG_PTR id : running) cancel(id);
  // A transfer neither finished nor withdrawn may still be written by the engine: its memory is left.
  for (auto& [id, m] : transfers_)
    if (m.finished) Free(m);
  if (api_.InterfaceDereference) reinterpret_cast<void (*)(PVOID)>(api_.InterfaceDereference)(api_.Context);
}

ULONG DxKernel::call(ULONG index, PVOID in, PVOID out) {
  if (index >= DXAPI_ROUTINES || !api_.routines[index]) return DXERR_GENERIC;
  return api_.routines[index](api_.Context, in, out);
}

void DxKernel::OnEvent(PVOID data) {
  auto* c = static_cast<Callback*>(data);
  if (!c || !c->self) return;
  std::lock_guard g(c->self->mu_);
  c->self->events_.push_back(c->bits);
  // Cleared after recording, so that the next event does not repeat these bits.
  c->bits = 0;
}

bool DxKernel::enable_irq(ULONG sources) {
  // With no sources both the callback and its data are null, which withdraws an earlier callback.
  DDENABLEIRQINFO info{sources, 0, sources ? &DxKernel::OnEvent : nullptr, sources ? &callback_ : nullptr};
  return call(DXAPI_ENABLE_IRQ, &info, nullptr) == DX_OK;
}

std::vector<ULONG> DxKernel::events(bool take) {
  std::lock_guard g(mu_);
  std::vector<ULONG> e = events_;
  if (take) events_.clear();
  return e;
}

bool DxKernel::flip_video_port(DX_VIDEOPORT_DATA& port, DX_SURFACE_DATA& current, DX_SURFACE_DATA& target,
                               ULONG flags) {
  DX_FLIP_VIDEOPORT flip{&port, &current, &target, flags};
  return call(DXAPI_FLIP_VIDEOPORT, &flip, nullptr) == DX_OK;
}

bool DxKernel::flip_overlay(DX_SURFACE_DATA& current, DX_SURFACE_DATA& target, ULONG flags) {
  DX_FLIP_OVERLAY flip{&current, &target, flags};
  return call(DXAPI_FLIP_OVERLAY, &flip, nullptr) == DX_OK;
}

std::optional<ULONG> DxKernel::polarity(DX_VIDEOPORT_DATA& port) {
  DX_VIDEOPORT_IN in{&port};
  DX_POLARITY_OUT out{};
  if (call(DXAPI_GET_POLARITY, &in, &out) != DX_OK) return std::nullopt;
  return out.polarity;
}

std::optional<DX_AUTOFLIP_OUT> DxKernel::current_autoflip(DX_VIDEOPORT_DATA& port) {
  DX_VIDEOPORT_IN in{&port};
  DX_AUTOFLIP_OUT out{};
  if (call(DXAPI_GET_CURRENT_AUTOFLIP, &in, &out) != DX_OK) return std::nullopt;
  return out;
}

// Accepts a half-built Memory. The MDL goes before the pool block it describes, and the reset
// makes a second call harmless.
void DxKernel::Free(Memory& m) {
  if (m.mdl) IoFreeMdl(m.mdl);
  if (m.va) ExFreePoolWithTag(m.va, kTag);
  m = Memory{};
}

std::optional<DxKernel::Started> DxKernel::transfer(DX_SURFACE_DATA& surface, ULONG first, ULONG last, ULONG bytes) {
  if (last < first) return std::nullopt;
  if (bytes == 0) {
    const ULONGLONG need = ULONGLONG(surface.bitCount / 8) * surface.width * (ULONGLONG(last) - first + 1);
    if (need == 0 || need > 0xFFFFFFFFull) return std::nullopt;
    bytes = static_cast<ULONG>(need);
  }
  // Non-paged memory described by an MDL of exactly its size: the miniport lays the lines out by it.
  Memory m;
  m.size = bytes;
  m.va = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTag));
  if (m.va) m.mdl = IoAllocateMdl(m.va, bytes, FALSE, FALSE, nullptr);
  if (!m.mdl) {
    Free(m);
    return std::nullopt;
  }
  MmBuildMdlForNonPagedPool(m.mdl);
  // Bytes the miniport leaves unwritten read as zero.
  std::memset(m.va, 0, bytes);
  ULONG_PTR id;
  {
    std::lock_guard g(mu_);
    id = next_id_++;
  }
  DDTRANSFERININFO in{&surface, first, last, id, 0, m.mdl};
  DDTRANSFEROUTINFO out{};
  {
    // Kept before the call: the transfer may finish before the routine returns.
    std::lock_guard g(mu_);
    transfers_[id] = m;
  }
  if (call(DXAPI_TRANSFER, &in, &out) != DX_OK) {
    std::lock_guard g(mu_);
    // The map entry holds the same pointers as m, so the memory is freed once, through the entry.
    Free(transfers_[id]);
    transfers_.erase(id);
    return std::nullopt;
  }
  return Started{id, out.bufferPolarity};
}

bool DxKernel::cancel(ULONG_PTR id) {
  {
    std::lock_guard g(mu_);
    auto it = transfers_.find(id);
    if (it == transfers_.end() || it->second.finished) return false;
  }
  // A withdrawal is told by the id alone; surface, lines and MDL stay empty.
  DDTRANSFERININFO in{nullptr, 0, 0, id, DDTRANSFER_CANCEL, nullptr};
  DDTRANSFEROUTINFO out{};
  // When the miniport refuses, the entry stays and can still be collected later.
  if (call(DXAPI_TRANSFER, &in, &out) != DX_OK) return false;
  std::lock_guard g(mu_);
  Free(transfers_[id]);
  transfers_.erase(id);
  return true;
}

std::vector<ULONG_PTR> DxKernel::collect() {
  std::vector<ULONG_PTR> done;
  for (int i = 0; i < kMaxCollected; ++i) {
    DDGETTRANSFERSTATUSOUTINFO out{};
    const ULONG r = call(DXAPI_GET_TRANSFER_STATUS, nullptr, &out);
    // A failed transfer also carries an id and is collected; other results end the loop.
    if (r != DX_OK && r != DXERR_TRANSFER_FAILED) break;
    std::lock_guard g(mu_);
    auto it = transfers_.find(out.transferId);
    if (it == transfers_.end()) continue;  // not one of ours
    it->second.finished = true;
    it->second.failed = r == DXERR_TRANSFER_FAILED;
    done.push_back(out.transferId);
  }
  return done;
}

bool DxKernel::failed(ULONG_PTR id) const {
  std::lock_guard g(mu_);
  auto it = transfers_.find(id);
  return it != transfers_.end() && it->second.finished && it->second.failed;
}

std::optional<std::vector<UCHAR>> DxKernel::bytes(ULONG_PTR id) const {
  std::lock_guard g(mu_);
  auto it = transfers_.find(id);
  if (it == transfers_.end() || !it->second.finished || it->second.failed) return std::nullopt;
  // The caller gets a copy, which outlives release().
  return std::vector<UCHAR>(it->second.va, it->second.va + it->second.size);
}

void DxKernel::release(ULONG_PTR id) {
  std::lock_guard g(mu_);
  auto it = transfers_.find(id);
  // A running transfer is left alone, since its memory may still be written; cancel() is the way
  // to end it.
  if (it == transfers_.end() || !it->second.finished) return;
  Free(it->second);
  transfers_.erase(it);
}

}  // namespace sim::gdi

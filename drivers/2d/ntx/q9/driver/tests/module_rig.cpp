// The module rig: the stand-in 3D module bound through DirectDraw, and the command-queue double.
#include "tests/module_rig.h"

#include <cstring>

#include "hw/engine/packets.h"
#include "mp_records.h"
#include "tq_mm.h"
#include "tq_module3d.h"
#include "win/ddraw.h"

namespace tq_test {

namespace {

namespace pk = sim::hw::packet;

constexpr ULONG kBuffersAt = 0x1A00000, kBuffersEnd = 0x1E00000;
constexpr ULONG kBufferGranule = 4096;

// Everything the services share. They are plain functions called through the service table with no
// rig argument, so they find the rig here, and only one ModuleRig can be live at a time. A buffer
// enters open in CqdAlloc and leaves it in CqdFree or CqdSubmit.
struct CommandQueueDouble {
  DrawRig* rig = nullptr;
  // Card offset of the next buffer. It only moves up, and freeing a buffer does not lower it;
  // CqdAlloc sends it back to the start when the range runs out.
  ULONG next = kBuffersAt;
  ULONG handles = 0;
  ULONG contexts_made = 0;
  std::vector<ULONG> contexts;  // alive
  struct Buffer {
    ULONG handle, context, card, bytes;
  };
  std::vector<Buffer> open;
  ULONG submitted = 0, quads = 0;
  ULONG stamp = 0;
  std::vector<ULONG> last;
} g_cqd;

bool ContextAlive(ULONG h) {
  for (ULONG c : g_cqd.contexts)
    if (c == h) return true;
  return false;
}

ULONG CqdCreateContext(CMM_CLIENT*, PVOID pv, ULONG) {
  if (!pv) return 2;
  // Handles start at 0x701 and are not reused within a rig, because contexts_made does not go down
  // on destroy.
  const ULONG h = 0x700 + ++g_cqd.contexts_made;
  g_cqd.contexts.push_back(h);
  std::memcpy(pv, &h, sizeof h);
  return 0;
}
ULONG CqdDestroyContext(CMM_CLIENT*, ULONG h) {
  for (auto it = g_cqd.contexts.begin(); it != g_cqd.contexts.end(); ++it)
    if (*it == h) {
      g_cqd.contexts.erase(it);
      return 0;
    }
  return 2;
}
ULONG CqdAlloc(CMM_CLIENT*, PVOID pv) {
  auto* r = static_cast<DRVSVC_CMDBUF_REQUEST*>(pv);
  if (!r || r->ulSize != DRVSVC_CMDBUF_REQUEST_SIZE || !r->ulBytes || !ContextAlive(r->hContext)) return 2;
  // Rounds up to whole granules: 1 byte takes 4096, 4097 bytes take 8192.
  const ULONG bytes = (r->ulBytes + kBufferGranule - 1) & ~(kBufferGranule - 1);
  // A request larger than the whole 4 MiB range could not fit even after starting over, so it is
  // refused before the wrap below.
  if (bytes > kBuffersEnd - kBuffersAt) return 1024;
  // A buffer may end exactly at kBuffersEnd. With next at 0x1DFF000, 8192 bytes would end at
  // 0x1E01000, so the chip is idled first and the buffer goes to 0x1A00000.
  if (g_cqd.next + bytes > kBuffersEnd) {
    g_cqd.rig->idle();  // every earlier buffer has run
    g_cqd.next = kBuffersAt;
  }
  const CommandQueueDouble::Buffer b{++g_cqd.handles, r->hContext, g_cqd.next, bytes};
  g_cqd.next += bytes;
  g_cqd.open.push_back(b);
  // The reply overwrites the request record: ulBytes comes back as the rounded size, and the chip
  // address and client pointer name the same memory.
  r->hNewBuffer = b.handle;
  r->ulBytes = bytes;
  r->ulChipAddress = b.card;
  r->pvClientAddress = g_cqd.rig->chip().frame_buffer().part(b.card, bytes).cpu;
  return 0;
}
ULONG CqdFree(CMM_CLIENT*, PVOID pv) {
  auto* r = static_cast<DRVSVC_CMDBUF_REQUEST*>(pv);
  if (!r || r->ulSize != DRVSVC_CMDBUF_REQUEST_SIZE) return 2;
  for (auto it = g_cqd.open.begin(); it != g_cqd.open.end(); ++it)
    if (it->handle == r->hBuffer && it->context == r->hContext) {
      g_cqd.open.erase(it);
      return 0;
    }
  return 1;
}
ULONG CqdSubmit(CMM_CLIENT*, PVOID pv) {
  auto* r = static_cast<DRVSVC_CMDBUF_REQUEST*>(pv);
  if (!r || r->ulSize != DRVSVC_CMDBUF_REQUEST_SIZE || r->ulBytes % 4) return 2;
  for (auto it = g_cqd.open.begin(); it != g_cqd.open.end(); ++it) {
    if (it->handle != r->hBuffer || it->context != r->hContext) continue;
    // The limit is the rounded size from CqdAlloc, so a buffer requested with 100 bytes may submit
    // up to 4096.
    if (r->ulBytes > it->bytes) return 2;
    const ULONG dwords = r->ulBytes / 4;
    const auto* words = reinterpret_cast<const ULONG*>(g_cqd.rig->chip().frame_buffer().part(it->card, it->bytes).cpu);
    // Copied out because the buffer's memory can be handed out again once the range wraps.
    g_cqd.last.assign(words, words + dwords);
    // Steps from header to header by each packet's length, so payload words that happen to look
    // like a draw header are not counted.
    for (ULONG i = 0; i < dwords;) {
      const pk::Header h = pk::Decode(words[i]);
      if (h.kind == pk::Kind::Command && (h.opcode == pk::op::kDrawQuad || h.opcode == pk::op::kDraw)) ++g_cqd.quads;
      i += h.dwords;
    }
    // The chip runs the buffer from the ring.
    PDEV* p = g_cqd.rig->pdev();
    // One header and two consecutive register values: the buffer's card address, then its length
    // in dwords. If no ring space is given, the buffer stays open and no stamp is issued.
    ULONG* q = pulReserveRing(p, 3);
    if (!q) return 2;
    *q++ = pk::Registers(sim::hw::reg::kIndirectAddress, 2);
    *q++ = it->card;
    *q++ = dwords;
    vCommitRing(p, q);
    // The erase invalidates the iterator, so it comes after the last read of the buffer's card
    // address.
    g_cqd.open.erase(it);
    ++g_cqd.submitted;
    r->ulStampLow = ++g_cqd.stamp;
    r->ulStampHigh = 0;
    return 0;
  }
  return 1;
}
ULONG CqdWait(CMM_CLIENT*, ULONG context, ULONG low, ULONG) {
  // A stamp not yet issued is refused; for an issued one, idling the chip covers every earlier
  // submission as well.
  if (!ContextAlive(context) || low > g_cqd.stamp) return 2;
  g_cqd.rig->idle();
  return 0;
}
ULONG CqdFlush(CMM_CLIENT*) {
  g_cqd.rig->idle();
  return 0;
}
ULONG CqdQueryCaps(CMM_CLIENT*, PVOID pv) {
  auto* c = static_cast<DRVSVC_CAPS*>(pv);
  if (!c || c->ulSize != DRVSVC_CAPS_SIZE) return 2;
  c->ulFrameBufferSize = static_cast<ULONG>(g_cqd.rig->chip().frame_buffer().bytes);
  return 0;
}

const std::pair<ULONG, PVOID> kCqdServices[] = {
    {CMMQS_ID_QS_CREATE_CONTEXT, reinterpret_cast<PVOID>(&CqdCreateContext)},
    {CMMQS_ID_QS_DESTROY_CONTEXT, reinterpret_cast<PVOID>(&CqdDestroyContext)},
    {CMMQS_ID_QS_ALLOC_COMMAND_BUFFER, reinterpret_cast<PVOID>(&CqdAlloc)},
    {CMMQS_ID_QS_FREE_COMMAND_BUFFER, reinterpret_cast<PVOID>(&CqdFree)},
    {CMMQS_ID_QS_SUBMIT_BUFFER, reinterpret_cast<PVOID>(&CqdSubmit)},
    {CMMQS_ID_QS_WAIT_TIME_STAMP, reinterpret_cast<PVOID>(&CqdWait)},
    {CMMQS_ID_QS_QUERY_CAPS, reinterpret_cast<PVOID>(&CqdQueryCaps)},
    {CMMQS_ID_QS_FLUSH, reinterpret_cast<PVOID>(&CqdFlush)},
};

}  // namespace

ModuleRig::ModuleRig(DrawRig& rig) : rig_(rig) {
  g_cqd = CommandQueueDouble{};
  g_cqd.rig = &rig;
  // The doubles must be in the table before DirectDraw is described below, since that starts the
  // module's context through them. The old entries are saved in table order.
  for (const auto& [id, fn] : kCqdServices) {
    saved_services_.push_back(g_mm.apfn[id]);
    g_mm.apfn[id] = fn;
  }
  PDEV* p = rig.pdev();
  // Taken before the edits below, so the destructor can undo them.
  saved_ = *p;
  p->aflDriverOptions[0] &= ~(MPF0_DISABLE_DIRECTDRAW | MPF0_DISABLE_D3D | 0xC00u);
  p->cxMode = p->cxScreen;
  p->cyMode = p->cyScreen;
  // Colour masks follow the pixel size: 8:8:8 at four bytes per pixel, otherwise 5:6:5.
  const bool wide = rig.bytes_per_pixel() == 4;
  p->aflMask[0] = wide ? 0xFF0000 : 0xF800;
  p->aflMask[1] = wide ? 0xFF00 : 0x7E0;
  p->aflMask[2] = wide ? 0xFF : 0x1F;
  rig.primary().alloc.ulDisplayOffset = rig.primary().alloc.ulEngineOffset;
  DD_HALINFO hal{};
  DWORD heaps = 0, fourcc = 0;
  bound_ = DrvGetDirectDrawInfo(reinterpret_cast<DHPDEV>(p), &hal, &heaps, nullptr, &fourcc, nullptr) &&
           pModule3D(p) && p->pContext3D;
  // Looked up whenever an image is loaded, even if bound_ came out false; state_ stays null if the
  // export is not found.
  if (MODULE3D_RECORD* r = pModule3D(p); r && r->hImage) {
    auto fn = reinterpret_cast<PFN_OUTSIDE_MODULE_STATE>(
        EngFindImageProcAddress(r->hImage, const_cast<LPSTR>(OUTSIDE_MODULE_STATE_EXPORT)));
    state_ = fn ? fn() : nullptr;
  }
}

// Order matters: the module shuts down and unloads while the doubles still answer it, and the chip
// idles before the saved fields and services return. state() must not be used afterwards, as its
// image is gone.
ModuleRig::~ModuleRig() {
  PDEV* p = rig_.pdev();
  if (p->pContext3D) DrvDisableDirectDraw(reinterpret_cast<DHPDEV>(p));
  bUnload3DModule(p);
  rig_.idle();
  // The driver's own fields come back; what the module run moved stays with the rig.
  const ULONG sig = p->ulSignature;
  *p = saved_;
  // The whole-record copy also overwrites the signature, so its current value is put back.
  p->ulSignature = sig;
  std::size_t i = 0;
  // Relies on walking the same table in the same order as the constructor.
  for (const auto& [id, fn] : kCqdServices) g_mm.apfn[id] = saved_services_[i++];
  g_cqd = CommandQueueDouble{};
}

ULONG ModuleRig::buffers() const { return g_cqd.submitted; }
ULONG ModuleRig::quads() const { return g_cqd.quads; }
ULONG ModuleRig::contexts_made() const { return g_cqd.contexts_made; }
ULONG ModuleRig::contexts_alive() const { return static_cast<ULONG>(g_cqd.contexts.size()); }
// The reference is to shared storage: the next submission replaces its contents, and the rig's
// destructor empties it.
const std::vector<ULONG>& ModuleRig::last_buffer() const { return g_cqd.last; }

UploadRig::UploadRig(RigOptions o) : rig(o) {
  if ((o.caps4 & CAP4_MODULE_3D) && !(o.caps4 & (CAP4_GEN1 | CAP4_GEN2))) module.emplace(rig);
  pool.emplace(rig.chip().frame_buffer(), 0x1100000, 0x1800000);
  // Set after ModuleRig took its copy of the PDEV, so when a module is present its destructor
  // restores the earlier handle.
  rig.pdev()->memHeap.ulHandle = 77;
}

}  // namespace tq_test

// The drawing rig: a ring on a booted chip, the memory manager's services bound into the driver's
// block (reserve and commit recorded), and a device record with two surfaces in the frame buffer.
#include "tests/draw_rig.h"

#include <cstring>
#include <random>

#include "cmm_module.h"
#include "cmm_services.h"
#include "hw/chip.h"
#include "hw/engine/engine2d.h"
#include "hw/engine/engine3d.h"
#include "hw/engine/packets.h"
#include "nt/host_files.h"
#include "qs_ring.h"
#include "tq_aacache.h"
#include "tq_mm.h"

namespace tq_test {

namespace pk = sim::hw::packet;
using sim::gdi::testing::Bitmap;

namespace {
// Card offsets within the 32 MB frame buffer, chosen so the areas don't overlap: the primary
// surface has 6 MB before the second one starts, the second has 8 MB before the shared block, and
// the default 1 MB block ends at 0x1100000. A larger surface, or a larger block_bytes option, has
// to be checked against the area that follows it.
constexpr ULONG kPrimaryAt = 0x200000;
constexpr ULONG kSecondAt = 0x800000;
constexpr ULONG kBlockAt = 0x1000000;
constexpr ULONG kBlockBytes = 0x100000;
constexpr ULONG kRingAt = 0x1F00000;
constexpr ULONG kGlyphAreaAt = 0x1800000;
constexpr ULONG kGlyphAreaBytes = 0x40000;
constexpr ULONG kRingBytes = 0x10000;
// Reserve and Commit are called as plain functions through g_mm and get no rig argument, so they
// find the rig here. Only one rig can therefore be alive at a time.
DrawRig* g_rig = nullptr;
}  // namespace

void DrawRig::Reserve(QS_STATE* q, ULONG n, PULONG* cursor) {
  // The first reservation made with a hook set only arms it; from the next one on, the hook runs
  // before the ring space is reserved, so whatever it draws lands between two of the caller's
  // commits. in_hook_ keeps reservations made by the hook itself from calling it again.
  if (g_rig && g_rig->between_reservations && !g_rig->in_hook_) {
    if (g_rig->hook_armed_) {
      g_rig->in_hook_ = true;
      g_rig->between_reservations();
      g_rig->in_hook_ = false;
    }
    g_rig->hook_armed_ = true;
  }
  QS_ReserveRing(q, n, cursor);
  // Remembers where the reserved space starts; Commit takes the words from here up to the caller's
  // cursor.
  if (g_rig) g_rig->reserved_ = *cursor;
}
void DrawRig::Commit(QS_STATE* q, PULONG* cursor) {
  // The words are copied before QS_CommitRing receives the cursor's address. Clearing reserved_
  // afterwards means a commit with no reservation before it records nothing.
  if (g_rig && g_rig->reserved_) g_rig->record(g_rig->reserved_, *cursor);
  if (g_rig) g_rig->reserved_ = nullptr;
  QS_CommitRing(q, cursor);
}
void DrawRig::record(ULONG* from, ULONG* to) {
  // stream_ joins all commits into one run of dwords for packets(), while commits_ keeps the
  // length of each, so the boundaries aren't lost.
  stream_.insert(stream_.end(), from, to);
  commits_.push_back(static_cast<ULONG>(to - from));
}

void DrawRig::make_surface(DeviceSurface& s, ULONG card) {
  // Rows are padded to 64 bytes, in step with ulPitchAlignMask: 100 pixels at 1 byte each give a
  // pitch of 128, while 256 pixels at 4 bytes stay at 1024.
  s.pitch = static_cast<LONG>(ulAlignUp(static_cast<ULONG>(cx_) * cj_, 64));
  s.cpu = rig_.frame_buffer().part(card, static_cast<std::size_t>(s.pitch) * static_cast<std::size_t>(cy_)).cpu;
  s.alloc.ulTag = ALLOC_TAG_VALID;
  s.alloc.hSurface = card >> 12;
  s.alloc.pvCpu = s.cpu;
  s.alloc.flFlags = ALLOC_ENGINE_TRACKED;
  s.alloc.cxPitch = static_cast<ULONG>(s.pitch) / cj_;
  s.alloc.ulPitchOffset = pk::PitchOffset(static_cast<ULONG>(s.pitch), card);
  s.alloc.cjPixel = cj_;
  s.alloc.cx = static_cast<ULONG>(cx_);
  s.alloc.cy = static_cast<ULONG>(cy_);
  s.alloc.ulFormat = ulPdevFormatCode(pdev_.get());
  s.alloc.ulColorField = ulFormatColorField(s.alloc.ulFormat);
  s.alloc.ulEngineOffset = card;
  s.alloc.lPitch = static_cast<ULONG>(s.pitch);
  // The SURF points at s.alloc and the SURFOBJ below points at s.surf, so a DeviceSurface must
  // stay at its address once it is filled in. pdev_ has to exist by now, since its pointer is
  // stored in both.
  s.surf = SURF{SURF_DEVICE, cx_, cy_, pdev_.get(), &s.alloc, nullptr, 0, 0};
  s.so = SURFOBJ{};
  s.so.dhsurf = reinterpret_cast<DHSURF>(&s.surf);
  s.so.dhpdev = reinterpret_cast<DHPDEV>(pdev_.get());
  s.so.sizlBitmap = SIZEL{cx_, cy_};
  s.so.iBitmapFormat = format_;
  s.so.iType = STYPE_DEVICE;
}

DrawRig::DrawRig(RigOptions o) : rig_({.chip = "zel-v2", .memory_mb = 32}) {
  // Module values and handlers are process-wide, so they are reset here and again in the
  // destructor to keep one test's settings out of the next.
  CMM_ResetModuleValues();
  halvicor_test::Handlers().reset();
  miniport_.back_with_chip(rig_);
  // These values are set before the module is opened and the queue is started, so they are already
  // in place for both.
  if (o.hang_decides) {
    miniport_.set_dword(u"DisableSmartSave", 0);
    miniport_.set_dword(u"SmartSaveTimeout", 1);
    miniport_.set_dword(u"AsicResponseTimeOutLimit", 1);
  }
  handles_ = miniport_.handles();
  CMM_OPEN_REQUEST r{};
  r.ulSize = CMM_OPEN_REQUEST_SIZE;
  r.pHandles = &handles_;
  r.ppDeviceSlot = &slot_;
  r.ppSecondSlot = &second_slot_;
  r.ulGranule = 4096;
  r.ulChipFamily = 26;
  EXPECT_TRUE(CMM_Open(&r));
  client_ = r.pClient;
  QS_START s{};
  s.pDevice = slot_;
  s.ulChipFamily = 26;
  QS_START_RESULT sr{};
  EXPECT_TRUE(QS_StartDevice(&s, &sr));
  q_ = slot_->pQueue;
  auto ring = rig_.frame_buffer().part(kRingAt, kRingBytes);
  std::memset(ring.cpu, 0xEE, kRingBytes);
  rig_.load_microcode();
  QS_RING_SETUP setup{reinterpret_cast<PULONG>(ring.cpu), ring.card, kRingBytes, !q_->bWriteBackPageable, FALSE};
  EXPECT_TRUE(QS_SetupRing(q_, &setup));
  QS_StartRing(q_);

  // The driver's binding block: every service of the module, reserve and commit recorded.
  std::memset(&g_mm, 0, sizeof g_mm);
  for (ULONG id = CMMQS_FIRST_SERVICE_ID; id <= CMMQS_LAST_SERVICE_ID; ++id) g_mm.apfn[id] = CMMQS_GetProcAddress(id);
  // The two recorders go in after the loop, which would otherwise overwrite them with the module's
  // own entries.
  g_mm.apfn[CMMQS_ID_QS_RESERVE_RING] = reinterpret_cast<PVOID>(&DrawRig::Reserve);
  g_mm.apfn[CMMQS_ID_QS_COMMIT_RING] = reinterpret_cast<PVOID>(&DrawRig::Commit);
  g_mm.cRefs = 1;
  g_rig = this;

  switch (o.bpp) {
    case 8: format_ = BMF_8BPP, cj_ = 1; break;
    case 16: format_ = BMF_16BPP, cj_ = 2; break;
    default: format_ = BMF_32BPP, cj_ = 4; break;
  }
  cx_ = o.cx;
  cy_ = o.cy;
  pdev_ = std::make_unique<PDEV>();
  std::memset(pdev_.get(), 0, sizeof(PDEV));
  PDEV* p = pdev_.get();
  p->ulSignature = PDEV_SIGNATURE;
  p->hQueue = q_;
  p->hMemClient = client_;
  p->hMiniport = handles_.hMiniport;
  p->ulMiniportValue = handles_.ulValue;
  p->flStatus = PDEV_HW_USABLE;
  p->cjPixel = cj_;
  p->ulFormat = format_;
  p->ulPacketLimit = o.packet_limit ? o.packet_limit : pQueueHead(q_)->RingSizeField;
  // The pixel size selects the bits added to the base: 0x520032F0 at 1 byte, 0x520034F0 at 2 and
  // 0x520036F0 at 4.
  p->ulBltControl = 0x520030F0 | (cj_ == 1 ? 0x200 : cj_ == 2 ? 0x400 : 0x600);
  p->ulPitchAlignMask = 63;
  p->cxScreen = static_cast<ULONG>(cx_);
  p->cyScreen = static_cast<ULONG>(cy_);
  p->ulColorMask = cj_ == 1 ? 0xFF : cj_ == 2 ? 0xFFFF : 0xFFFFFF;
  p->ulLimitA = 2048;
  p->lLimitB = -2048;
  caps_[4] = o.caps4;
  caps_[1] = o.caps1;
  caps_[2] = o.caps2;
  p->pCaps = caps_;
  p->controller.PitchOffsetToOffset = &ulPitchOffsetToOffset;
  p->controller.PitchBits = &ulSurfacePitchBits;
  p->pfnFormatColorField = &ulFormatColorField;
  p->pfnFormatEngineCode = &ulFormatEngineCode;
  // With a null buffer the call returns the number of bytes a save needs; 16 more are added, and
  // g_cjFloatSave holds the enlarged size.
  float_save_.resize(EngSaveFloatingPointState(nullptr, 0) + 16);
  g_cjFloatSave = static_cast<ULONG>(float_save_.size());
  p->pvFloatSave = float_save_.data();
  // The surfaces are built only now because they take their size, format and pixel bytes from the
  // members and PDEV fields set above.
  make_surface(primary_, kPrimaryAt);
  make_surface(second_, kSecondAt);
  p->pPrimary = &primary_.surf;
  const ULONG block_bytes = o.block_bytes ? o.block_bytes : kBlockBytes;
  auto block = rig_.frame_buffer().part(kBlockAt, block_bytes);
  p->aulSharedBlock = SHARED_BLOCK{block.cpu, block_bytes, kBlockAt};
  punt_ = std::make_unique<Bitmap>(cx_, cy_, format_);
  punt_src_ = std::make_unique<Bitmap>(cx_, cy_, format_);
  p->psoPunt = punt_->so();
  p->psoPuntSrc = punt_src_->so();
  p->pulRegisters = rig_.registers();
  auto glyphs = rig_.frame_buffer().part(kGlyphAreaAt, kGlyphAreaBytes);
  p->pvGlyphArea = glyphs.cpu;
  p->cjGlyphArea = kGlyphAreaBytes;
  p->ulGlyphAreaOffset = kGlyphAreaAt;
  p->aflDriverOptions[0] |= OPT1_NO_SCRATCH;  // the scratch surface needs an associated device
  // The init functions run last, when the options, caps, callbacks and surfaces they are handed
  // through the PDEV are filled in.
  bInitBltFuncs(p);
  bInitStretchFuncs(p);
  bInitAlphaFuncs(p);
  bInitGradientFuncs(p);
  bInitTransparentFuncs(p);
  bInitLineFuncs(p, 1);
  bInstallAATextFuncs(p, nullptr);
  bInitTextFuncs(p);
}

DrawRig::~DrawRig() {
  // The caches are released while the ring and the g_mm services still work. The ring is then
  // drained before it stops, and g_mm is cleared only after that.
  vFreeGlyphCachePages(pdev_.get());
  vFreeAATextContext(pdev_.get());
  if (q_) {
    idle();
    QS_StopRing(q_);
  }
  g_rig = nullptr;
  std::memset(&g_mm, 0, sizeof g_mm);
  // The punt bitmaps get their own bits back before the engine frees them.
  while (slot_ && slot_->pClients && slot_->pClients->pFirst) CMM_Close(slot_, slot_->pClients->pFirst);
  halvicor_test::Handlers().reset();
  CMM_ResetModuleValues();
}

std::vector<DrawRig::Packet> DrawRig::packets() const {
  std::vector<Packet> out;
  for (std::size_t i = 0; i < stream_.size();) {
    const pk::Header h = pk::Decode(stream_[i]);
    // A packet cut off by the end of the stream is clipped: a header announcing 5 dwords with 3
    // left yields 3. No-ops and other packet kinds are left out of the result but still advance
    // the walk.
    const std::size_t n = std::min<std::size_t>(h.dwords, stream_.size() - i);
    if (h.kind == pk::Kind::Command && h.opcode != pk::op::kNop)
      out.push_back({true, h.opcode, {stream_.begin() + std::ptrdiff_t(i), stream_.begin() + std::ptrdiff_t(i + n)}});
    else if (h.kind == pk::Kind::Registers)
      out.push_back({false, h.index, {stream_.begin() + std::ptrdiff_t(i), stream_.begin() + std::ptrdiff_t(i + n)}});
    i += n;
  }
  return out;
}

void DrawRig::attach_scratch() {
  PDEV* p = pdev_.get();
  HDEV hdev = sim::gdi::Engine::current().create_device(nullptr, POINTL{0, 0});
  sim::gdi::Engine::current().set_device_pdev(hdev, reinterpret_cast<DHPDEV>(p));
  p->hdev = hdev;
  p->aflDriverOptions[0] &= ~OPT1_NO_SCRATCH;
  // The blit setup already ran in the constructor with OPT1_NO_SCRATCH set, so it is repeated now
  // that the flag is clear and hdev is known.
  bInitBltFuncs(p);
}

void DrawRig::idle() { vWaitEngineIdle(pdev_.get()); }

ULONG DrawRig::faults() {
  return static_cast<ULONG>(rig_.chip().cp().counters().all_faults() + rig_.chip().engine2d().counters().all_faults() +
                            rig_.chip().engine3d().counters().all_faults());
}

void DrawRig::scramble(DeviceSurface& s, Bitmap& ref, unsigned seed) {
  // Drawing still queued would otherwise land on top of the random bytes and make the surface
  // differ from ref.
  idle();
  // Every byte of the rows is written.
  if (cy_ > 0 && s.pitch > 0)
    sim::nt::PopulateForWrite(s.cpu, std::size_t(cy_ - 1) * std::size_t(s.pitch) + std::size_t(cx_) * cj_);
  std::mt19937 rnd(seed);
  // Only the pixel bytes of each row are randomized, not the padding up to the pitch. The same
  // seed gives the same picture for the same size and format.
  for (LONG y = 0; y < cy_; ++y)
    for (LONG x = 0; x < cx_ * static_cast<LONG>(cj_); ++x) s.cpu[y * s.pitch + x] = static_cast<BYTE>(rnd());
  for (LONG y = 0; y < cy_; ++y) std::memcpy(ref.row(y), s.cpu + y * s.pitch, static_cast<std::size_t>(cx_) * cj_);
}

bool DrawRig::same(DeviceSurface& s, const Bitmap& ref, std::string* why) {
  idle();
  for (LONG y = 0; y < cy_; ++y)
    for (LONG x = 0; x < cx_; ++x)
      if (std::memcmp(s.cpu + y * s.pitch + x * static_cast<LONG>(cj_), ref.row(y) + x * static_cast<LONG>(cj_), cj_)) {
        // Both start at zero because only cj_ bytes are copied in; at 8 bits per pixel the upper
        // three bytes would otherwise be garbage in the message.
        ULONG d = 0, r = 0;
        std::memcpy(&d, s.cpu + y * s.pitch + x * static_cast<LONG>(cj_), cj_);
        std::memcpy(&r, ref.row(y) + x * static_cast<LONG>(cj_), cj_);
        if (why)
          *why = "first difference at (" + std::to_string(x) + "," + std::to_string(y) + "): device " +
                 std::to_string(d) + ", renderer " + std::to_string(r);
        return false;
      }
  return true;
}

void DrawRig::save(DeviceSurface& s, const std::string& name) {
  idle();
  Bitmap b(cx_, cy_, format_);
  for (LONG y = 0; y < cy_; ++y) std::memcpy(b.row(y), s.cpu + y * s.pitch, static_cast<std::size_t>(cx_) * cj_);
  b.save(name);
}

void RealizeTestPattern(DrawRig& rig, Bitmap& ref, bool mono, std::mt19937& rnd, ULONG mask, sim::gdi::Brush& refBrush,
                        RBRUSH* rb) {
  if (!mono) {
    Bitmap pat(8, 8, rig.format());
    for (LONG y = 0; y < 8; ++y)
      for (LONG x = 0; x < 8; ++x) pat.set(x, y, rnd() & mask);
    refBrush = sim::gdi::Brush::Pattern(ref.so(), pat.so());
    EXPECT_TRUE(bRealizeBrushInto(rig.pdev(), rb, pat.so(), nullptr, 0));
    return;
  }
  ULONG pal[2] = {0x00203040, 0x00F0C080};
  HPALETTE hpal = EngCreatePalette(PAL_INDEXED, 2, pal, 0, 0, 0);
  Bitmap pat(8, 8, BMF_1BPP, hpal);
  // Pixel (0,0) is fixed at 1 and (1,0) at 0, so both bit values occur at known places; the other
  // 62 are random.
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 0; x < 8; ++x) pat.set(x, y, (x == 0 && y == 0) ? 1 : (x == 1 && y == 0) ? 0 : rnd() & 1);
  refBrush = sim::gdi::Brush::Pattern(ref.so(), pat.so());
  Bitmap probe(8, 8, rig.format());
  RECTL r{0, 0, 8, 8};
  POINTL org{0, 0};
  // The renderer paints the brush onto a probe in the rig's format, which shows the device color
  // each bit value turns into.
  EXPECT_TRUE(
      EngBitBlt(probe.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, refBrush.get(), &org, 0xF0F0));
  // Entry 0 is read from (1,0), which holds bit 0, and entry 1 from (0,0), which holds bit 1.
  // Swapping them would exchange the driver brush's two colors relative to refBrush.
  sim::gdi::Xlate xl = sim::gdi::Xlate::Table({probe.get(1, 0), probe.get(0, 0)});
  EXPECT_TRUE(bRealizeBrushInto(rig.pdev(), rb, pat.so(), xl.get(), 0));
  EngDeletePalette(hpal);
}

}  // namespace tq_test

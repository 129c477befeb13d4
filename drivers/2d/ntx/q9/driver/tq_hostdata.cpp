// The engine's read-back copy: a video-memory rectangle copied into the shared block (and, on chips that
// cut it into tiles, repeated into the second shared block), completed before the caller reads it.
#include "tq_driver.h"
#include "tq_engine_words.h"

TQ_BEGIN_NAMES

namespace {

constexpr ULONG kCopyHeader = 0xC0059B00;  // a screen-to-screen copy with six payload dwords
constexpr ULONG kRegFlushCaches = 0xD0B;
constexpr ULONG kRegWaitUntil = 1480;
constexpr ULONG kRegScratchStamp = 0x57C;
constexpr ULONG kScratchStampSelector = 0x10;
constexpr ULONG kScratchStampWriteBack = 16;  // word 4 of the write-back block: the stamp register (selector 0x10)


// The status block's first byte bit 7: the queue server has no scratch stamp, completion is an idle wait.
bool IdleCompletion(const PDEV* p) {
  return p->pStatusBlock && (*reinterpret_cast<const volatile BYTE*>(p->pStatusBlock) & 0x80);
}

// The value the completion wait watches: the write-back copy of the stamp register. The next stamp is
// one past it, so a wait never finds its own value left there by the previous copy.
ULONG CurrentStamp(PDEV* p) {
  if (!p->hQueue) return 0;
  auto* wb = static_cast<volatile BYTE*>(pQueueHead(p->hQueue)->WriteBackBlock);
  return wb ? *reinterpret_cast<volatile ULONG*>(wb + kScratchStampWriteBack) : 0;
}

// One tile: the copy into the block, a one-pixel copy back that orders it behind the read, cache flush,
// wait; then its completion.
void CopyTile(PDEV* p, ULONG control, ULONG srcPitchOffset, ULONG blockPitchOffset, POINTL src, POINTL dst,
              ULONG cx, ULONG cy) {
  const bool idle = IdleCompletion(p);
  ULONG* q = pulReserveRing(p, idle ? 18 : 20);
  if (!q) return;
  const ULONG srcPoint = Pack(src.x, src.y), dstPoint = Pack(dst.x, dst.y);
  *q++ = kCopyHeader;
  *q++ = control;
  *q++ = srcPitchOffset;
  *q++ = blockPitchOffset;
  *q++ = srcPoint;
  *q++ = dstPoint;
  *q++ = Pack(static_cast<LONG>(cx), static_cast<LONG>(cy));
  *q++ = kCopyHeader;
  *q++ = control;
  *q++ = blockPitchOffset;
  *q++ = srcPitchOffset;
  *q++ = dstPoint;
  *q++ = srcPoint;
  *q++ = 0x10001;
  *q++ = RegisterHeader(kRegFlushCaches, 1);
  *q++ = 0xF;
  *q++ = RegisterHeader(kRegWaitUntil, 1);
  *q++ = 0x10000;
  if (idle) {
    vCommitRing(p, q);
    vWaitEngineIdle(p);
    return;
  }
  const ULONG s = CurrentStamp(p) + 1;
  *q++ = RegisterHeader(kRegScratchStamp, 1);
  *q++ = s;
  vCommitRing(p, q);
  MmService<PFN_QS_WAIT_SCRATCH>(CMMQS_ID_QS_WAIT_SCRATCH)(p->hMemClient, kScratchStampSelector, s);
  p->flStatus &= ~PDEV_ENGINE_BUSY;
  ++p->ulIdleCount;
}

// The tile again, N times, into the second shared block.
void RepeatTile(PDEV* p, ULONG control, ULONG srcPitchOffset, ULONG pitch, POINTL src, POINTL dst, ULONG cx, ULONG cy,
                ULONG n) {
  if (!n || !p->aulSharedBlock2.pvAddress) return;
  ULONG* q = pulReserveRing(p, 4 + 3 * n);
  if (!q) return;
  *q++ = 0xC0009B00 | ((3 * n + 2) << 16);
  *q++ = control;
  *q++ = srcPitchOffset;
  *q++ = ulMakePitchOffset(pitch, p->aulSharedBlock2.ulCardOffset);
  for (ULONG i = 0; i < n; ++i) {
    *q++ = Pack(src.x, src.y);
    *q++ = Pack(dst.x, dst.y);
    *q++ = Pack(static_cast<LONG>(cx), static_cast<LONG>(cy));
  }
  vCommitRing(p, q);
}

}  // namespace

// The tiled copy's tile size and repeat count: the board's "TrellinDMAWidth", "TrellinDMAHeight" and
// "TrellinDMA2FBLoop" as the miniport keeps them in the shared record. They come from the registry: a size
// of 0 takes the rectangle's whole side, and the repeats are held to what one copy packet carries (its
// count field, and the packet limit of the ring).
HOST_DATA_TILES HostDataTiles(const PDEV* ppdev) {
  const MP_SHARED_ADAPTER* a = ppdev->pAdapter;
  if (!a) return {};
  constexpr ULONG kPacketCountField = 0x3FFF;  // 3N + 2 dwords counted in the header's 14 bits
  ULONG most = (kPacketCountField - 2) / 3;
  if (ppdev->ulPacketLimit) {
    const ULONG fit = ppdev->ulPacketLimit > 4 ? (ppdev->ulPacketLimit - 4) / 3 : 0;
    if (fit < most) most = fit;
  }
  const ULONG repeats = a->ulTrellinDma2FbLoop < most ? a->ulTrellinDma2FbLoop : most;
  return {a->ulTrellinDmaWidth, a->ulTrellinDmaHeight, repeats};
}

void vBltHostData(PDEV* ppdev, ULONG ulSrcPitchOffset, POINTL ptlSrc, const RECTL* prclDst, ULONG ulDstPitch, ULONG,
                  ULONG ulControl) {
  if (!ppdev || !prclDst || prclDst->right <= prclDst->left || prclDst->bottom <= prclDst->top) return;
  const ULONG cx = static_cast<ULONG>(prclDst->right - prclDst->left);
  const ULONG cy = static_cast<ULONG>(prclDst->bottom - prclDst->top);
  const ULONG block = ulMakePitchOffset(ulDstPitch, ppdev->aulSharedBlock.ulCardOffset);
  if (!(ulCap(ppdev, 3) & 0x8)) {
    CopyTile(ppdev, ulControl, ulSrcPitchOffset, block, ptlSrc, {prclDst->left, prclDst->top}, cx, cy);
    return;
  }
  // Tiles of at most W x H, column by column; a size the board does not give means one tile.
  const HOST_DATA_TILES t = HostDataTiles(ppdev);
  const ULONG tw = t.cx ? t.cx : cx, th = t.cy ? t.cy : cy;
  for (ULONG x = 0; x < cx; x += tw) {
    const ULONG w = cx - x < tw ? cx - x : tw;
    for (ULONG y = 0; y < cy; y += th) {
      const ULONG h = cy - y < th ? cy - y : th;
      const POINTL src{ptlSrc.x + static_cast<LONG>(x), ptlSrc.y + static_cast<LONG>(y)};
      const POINTL dst{prclDst->left + static_cast<LONG>(x), prclDst->top + static_cast<LONG>(y)};
      CopyTile(ppdev, ulControl, ulSrcPitchOffset, block, src, dst, w, h);
      RepeatTile(ppdev, ulControl, ulSrcPitchOffset, ulDstPitch, src, dst, w, h, t.cRepeat);
    }
  }
}

TQ_END_NAMES

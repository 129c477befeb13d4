// The anti-aliased glyph cache of a device: 16-level glyphs expanded to 16-bit coverage texels, shelf-packed
// into eight pages of the glyph area that the 3D engine samples; fonts in a most-recently-used ring of 16
// entries; pages and glyph entries taken back from the least recently used font. A page is reused only
// once the engine has passed the stamp of the last batch that read it.
#include <cstring>
#include <mutex>
#include <vector>

#include "tq_aacache.h"

namespace {

// Keeps the glyph cache's records in blocks hung off the PDEV and moves them between free lists
// and fonts. The order of use is bInitGlyphCache, pFindAAFont for the font, bFindAAGlyph for a
// glyph and, when that misses but yields an entry, vUploadAAGlyph to place and expand it. Running
// out of fonts, entries or pages ends in taking them from the tail of the font ring. The ranges
// below are global to the devices and have their own mutex; they let a font's saved pointer be
// tested before it is read.
struct Range {
  const BYTE* start;
  ULONG cj;
};
std::mutex g_consumersMu;
std::vector<Range>& Consumers() {
  static std::vector<Range> v;
  return v;
}

// These four return references to the PDEV's own fields under another type, so an assignment
// through them changes the PDEV.
AA_FONT_ENTRY*& Ring(PDEV* p) { return reinterpret_cast<AA_FONT_ENTRY*&>(p->pGlyphFontRing); }
AA_FONT_ENTRY*& FreeFonts(PDEV* p) { return reinterpret_cast<AA_FONT_ENTRY*&>(p->pGlyphFreeFonts); }
AA_GLYPH_ENTRY*& FreeEntries(PDEV* p) { return reinterpret_cast<AA_GLYPH_ENTRY*&>(p->pGlyphFreeEntries); }
AA_GLYPH_PAGE*& FreePages(PDEV* p) { return reinterpret_cast<AA_GLYPH_PAGE*&>(p->pGlyphFreePages); }

}  // namespace

TQ_BEGIN_NAMES

void vRegisterConsumer(PVOID pv, ULONG cj) {
  std::lock_guard lk(g_consumersMu);
  Consumers().push_back({static_cast<const BYTE*>(pv), cj});
}
void vUnregisterConsumer(PVOID pv) {
  std::lock_guard lk(g_consumersMu);
  auto& v = Consumers();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->start == pv) {
      v.erase(it);
      return;
    }
}
// Accepts an address inside a registered block, not just its start, because a font's pointer names
// one record in the middle of the block. The end is exclusive.
BOOL bLiveConsumer(PVOID pv) {
  std::lock_guard lk(g_consumersMu);
  const auto* b = static_cast<const BYTE*>(pv);
  for (const Range& r : Consumers())
    if (b >= r.start && b < r.start + r.cj) return TRUE;
  return FALSE;
}

namespace {

constexpr ULONG kTag = TAG_CACHE;
constexpr ULONG kScratchBytes = 0x8000;
constexpr ULONG kFonts = 16;
constexpr ULONG kEntriesPerBlock = 2048;
constexpr ULONG kPages = 8;
constexpr ULONG kPageWidth = 256;
constexpr ULONG kStampPolls = 64;


struct BLOCK_NODE {
  BLOCK_NODE* pNext;
  PVOID pvBlock;
};

// The list node is allocated first, so a failed block leaves nothing behind but the node, which is
// freed here. A block gets no free of its own: it lives until vFreeGlyphCachePages walks the list.
PVOID AllocBlock(PDEV* p, ULONG cj) {
  auto* node = static_cast<BLOCK_NODE*>(pvAllocDriverMem(p, sizeof(BLOCK_NODE), kTag));
  if (!node) return nullptr;
  PVOID block = pvAllocDriverMem(p, cj, kTag);
  if (!block) {
    vFreeDriverMem(p, node, kTag);
    return nullptr;
  }
  node->pvBlock = block;
  node->pNext = static_cast<BLOCK_NODE*>(p->pGlyphBlocks);
  p->pGlyphBlocks = node;
  return block;
}


// The free list runs through pNextInFont, the same link a font's chain uses, which is what lets
// vReleaseAAFont hand back a whole chain with one splice.
void ChainEntries(PDEV* p, AA_GLYPH_ENTRY* block, ULONG n) {
  for (ULONG i = 0; i < n; ++i) {
    block[i].pNextInFont = FreeEntries(p);
    FreeEntries(p) = &block[i];
  }
}

// The font must be in the ring. Clearing both links at the end matters, since InRing takes a
// non-null pNext as membership.
void Unlink(PDEV* p, AA_FONT_ENTRY* f) {
  if (f->pNext == f) {
    Ring(p) = nullptr;
  } else {
    f->pPrev->pNext = f->pNext;
    f->pNext->pPrev = f->pPrev;
    if (Ring(p) == f) Ring(p) = f->pNext;
  }
  f->pNext = f->pPrev = nullptr;
}

// The ring is circular, so the least recently used font is head->pPrev. With A, B, C and A at the
// head, inserting D puts it between C and A and then moves the head: D, A, B, C.
void InsertHead(PDEV* p, AA_FONT_ENTRY* f) {
  AA_FONT_ENTRY* head = Ring(p);
  if (!head) {
    f->pNext = f->pPrev = f;
  } else {
    f->pNext = head;
    f->pPrev = head->pPrev;
    head->pPrev->pNext = f;
    head->pPrev = f;
  }
  Ring(p) = f;
}

bool InRing(PDEV* p, AA_FONT_ENTRY* f) { return f->pNext != nullptr || Ring(p) == f; }

AA_FONT_ENTRY* TakeFreeFont(PDEV* p) {
  // The release pushes the ring's last font onto the free list, where the next line picks it up.
  if (!FreeFonts(p) && Ring(p)) vReleaseAAFont(p, Ring(p)->pPrev);
  AA_FONT_ENTRY* f = FreeFonts(p);
  if (f) FreeFonts(p) = f->pNext;
  if (f) f->pNext = f->pPrev = nullptr;
  return f;
}

// Hands f an empty page at the head of its page list, the one vUploadAAGlyph fills. A page from
// the free list needs no wait, because vReleaseAAFont waited before putting it there; one taken
// from a font in use does.
AA_GLYPH_PAGE* NewPage(PDEV* p, AA_FONT_ENTRY* f) {
  AA_GLYPH_PAGE* page = FreePages(p);
  if (page) {
    FreePages(p) = page->pNext;
  } else {
    // The least recently used font's first page; that font goes when it has no page left.
    AA_FONT_ENTRY* lru = Ring(p) ? Ring(p)->pPrev : nullptr;
    // Each pass shortens the ring, so the loop ends. It stops at f, which the caller is still
    // using and which may itself be the last in the ring and give up its own page.
    while (lru && !lru->pPages && lru != f) {  // a font without pages gives nothing: let it go
      vReleaseAAFont(p, lru);
      lru = Ring(p) ? Ring(p)->pPrev : nullptr;
    }
    if (!lru || !lru->pPages) return nullptr;
    page = lru->pPages;
    bWaitGlyphStamp(p, page->ulStamp);
    lru->pPages = page->pNext;
    if (!lru->pPages && lru != f) vReleaseAAFont(p, lru);
  }
  ++page->ulGeneration;  // entries placed before on this page no longer hit
  page->ulOwner = f->ulKey;
  page->x = page->yShelf = page->cyShelf = 0;
  page->pNext = f->pPages;
  f->pPages = page;
  return page;
}

}  // namespace

// Compares stamps on a counter that wraps. Stamp 5 against register 3 is pending, 3 against 5 has
// passed. Across the wrap, stamp 2 against 0xFFFFFFFE is pending, as the difference 0xFFFFFFFC is
// at least 0x7FFFFFFF, and the reverse has passed. Equal values count as passed.
BOOL bStampPassed(ULONG s, ULONG r) {
  const bool pending = (s > r && s - r <= 0x80000000u) || (s < r && r - s >= 0x7FFFFFFFu);
  return !pending;
}

BOOL bWaitGlyphStamp(PDEV* p, ULONG ulStamp) {
  if (!p->pulRegisters) return TRUE;
  for (ULONG i = 0; i < kStampPolls; ++i)
    if (bStampPassed(ulStamp, ulReadRegister(p, AA_GLYPH_STAMP_REGISTER * 4))) return TRUE;
  // Bounded: not reached in time (a stopped queue drops the stamp's write; the host-data copy writes the
  // register too, so its value may pass over the one awaited), the wait ends in the idle wait, after which
  // nothing the engine was given reads the page any more. An unbounded wait would hold the lock for ever.
  vWaitEngineIdle(p);
  return TRUE;
}

void vFreeGlyphCachePages(PDEV* p) {
  // The range goes before the memory does, so that pFindAAFont stops accepting pointers into the
  // block before it is freed.
  if (p->pvGlyphFontBlock) vUnregisterConsumer(p->pvGlyphFontBlock);
  p->pvGlyphFontBlock = nullptr;
  auto* node = static_cast<BLOCK_NODE*>(p->pGlyphBlocks);
  while (node) {
    BLOCK_NODE* next = node->pNext;
    vFreeDriverMem(p, node->pvBlock, kTag);
    vFreeDriverMem(p, node, kTag);
    node = next;
  }
  p->pGlyphBlocks = nullptr;
  p->pGlyphFreePages = p->pGlyphFreeFonts = p->pGlyphFontRing = p->pGlyphFreeEntries = nullptr;
  p->pvGlyphScratch = nullptr;
}

// Drops an earlier cache first, so it can be called again. Each allocation runs only if the one
// before succeeded; testing the last one therefore tests them all, and a failure frees whatever
// was obtained.
BOOL bInitGlyphCache(PDEV* p) {
  vFreeGlyphCachePages(p);
  if (!p->pvGlyphArea || p->cjGlyphArea < kPages * 4096) return FALSE;
  PVOID scratch = AllocBlock(p, kScratchBytes);
  auto* fonts = scratch ? static_cast<AA_FONT_ENTRY*>(AllocBlock(p, sizeof(AA_FONT_ENTRY) * kFonts)) : nullptr;
  auto* entries =
      fonts ? static_cast<AA_GLYPH_ENTRY*>(AllocBlock(p, sizeof(AA_GLYPH_ENTRY) * kEntriesPerBlock)) : nullptr;
  auto* pages = entries ? static_cast<AA_GLYPH_PAGE*>(AllocBlock(p, sizeof(AA_GLYPH_PAGE) * kPages)) : nullptr;
  if (!pages) {
    vFreeGlyphCachePages(p);
    return FALSE;
  }
  // Counting down while pushing leaves record 0 at the head of the list; the pages below do the
  // same.
  for (ULONG i = kFonts; i-- > 0;) {
    fonts[i].ppdev = p;
    fonts[i].pNext = FreeFonts(p);
    FreeFonts(p) = &fonts[i];
  }
  ChainEntries(p, entries, kEntriesPerBlock);
  const ULONG pageBytes = p->cjGlyphArea / kPages;
  for (ULONG i = kPages; i-- > 0;) {
    AA_GLYPH_PAGE& g = pages[i];
    g.pvCpu = static_cast<BYTE*>(p->pvGlyphArea) + i * pageBytes;
    g.ulOffset = p->ulGlyphAreaOffset + i * pageBytes;
    // Rows per page: an eighth of the area divided by 512 bytes a row is the area divided by 4096.
    // An area of 0x100000 bytes gives 256 rows.
    g.cy = p->cjGlyphArea >> 12;
    g.cx = kPageWidth;
    g.ulConst8 = 8;
    g.pNext = FreePages(p);
    FreePages(p) = &g;
  }
  p->pvGlyphScratch = scratch;
  p->pvGlyphFontBlock = fonts;
  vRegisterConsumer(fonts, sizeof(AA_FONT_ENTRY) * kFonts);
  return TRUE;
}

// Only marks the fonts. The release, with its stamp waits, happens when pFindAAFont next meets a
// marked one.
void vInvalidateGlyphCaches(PDEV* p) {
  if ((p->aflDriverOptions[3] & MPF3_DISABLE_AAFONT_CACHE) || !p->pGlyphBlocks || !Ring(p)) return;
  AA_FONT_ENTRY* f = Ring(p);
  do {
    f->bInvalid = 1;
    f = f->pNext;
  } while (f != Ring(p));
}

void vReleaseAAFont(PDEV* p, AA_FONT_ENTRY* f) {
  if (!p->pGlyphBlocks || !f) return;
  // The tail's link joins the font's whole entry chain to the free list without walking it, so
  // pTail must be right whenever pHead is set.
  if (f->pHead) {
    f->pTail->pNextInFont = FreeEntries(p);
    FreeEntries(p) = f->pHead;
  }
  for (AA_GLYPH_PAGE* page = f->pPages; page;) {
    AA_GLYPH_PAGE* next = page->pNext;
    bWaitGlyphStamp(p, page->ulStamp);
    page->ulOwner = 0;
    page->pNext = FreePages(p);
    FreePages(p) = page;
    page = next;
  }
  f->pPages = nullptr;
  // Has to come before pNext is reused for the free list below, or the ring would run into that
  // list.
  if (InRing(p, f)) Unlink(p, f);
  std::memset(f->apBucket, 0, sizeof f->apBucket);
  f->pHead = f->pTail = nullptr;
  f->ulKey = 0;
  f->bInvalid = 0;
  f->pNext = FreeFonts(p);
  FreeFonts(p) = f;
}

AA_FONT_ENTRY* pFindAAFont(PDEV* p, FONTOBJ* pfo) {
  if (!p->pGlyphBlocks || !pfo) return nullptr;
  auto* f = static_cast<AA_FONT_ENTRY*>(pfo->pvConsumer);
  // An entry of a cache freed since (the surface disabled, the cache built again) is not read: the font
  // has no entry.
  if (f && !bLiveConsumer(f)) f = nullptr;
  if (f && f->bInvalid) {
    vReleaseAAFont(p, f);
    f = nullptr;
  }
  // A live record may since have been given to another font or belong to another device's cache,
  // so the key and the device are checked as well.
  if (f && f->ulKey == pfo->iUniq && f->ppdev == p) {
    if (Ring(p) != f) {
      Unlink(p, f);
      InsertHead(p, f);
    }
    return f;
  }
  f = TakeFreeFont(p);
  if (!f) return nullptr;
  f->ulKey = pfo->iUniq;
  pfo->pvConsumer = f;
  InsertHead(p, f);
  return f;
}

// Buckets go by the low eight bits, so handles 0x41 and 0x141 share one. An entry whose page was
// handed out again is returned with FALSE, and the upload refills it instead of adding a
// duplicate.
BOOL bFindAAGlyph(AA_FONT_ENTRY* f, HGLYPH hg, AA_GLYPH_ENTRY** ppEntry) {
  PDEV* p = f->ppdev;
  *ppEntry = nullptr;
  for (AA_GLYPH_ENTRY* e = f->apBucket[hg & 0xFF]; e; e = e->pNextInBucket)
    if (e->hg == hg) {
      *ppEntry = e;
      return e->pPage && e->pPage->ulOwner == f->ulKey && e->ulGeneration == e->pPage->ulGeneration;
    }
  if (!FreeEntries(p)) {
    // With f alone in the ring there is no other font to take entries from, so the pool grows by a
    // block. Otherwise the least recently used font other than f is released.
    if (Ring(p) == f && f->pNext == f) {
      auto* block = static_cast<AA_GLYPH_ENTRY*>(AllocBlock(p, sizeof(AA_GLYPH_ENTRY) * kEntriesPerBlock));
      if (!block) return FALSE;  // no entry: the glyph fails (*ppEntry stays null)
      ChainEntries(p, block, kEntriesPerBlock);
    } else {
      vReleaseAAFont(p, Ring(p)->pPrev == f ? f->pNext : Ring(p)->pPrev);
    }
  }
  AA_GLYPH_ENTRY* e = FreeEntries(p);
  if (!e) return FALSE;
  FreeEntries(p) = e->pNextInFont;
  // Zeroing leaves pPage null, so the new entry counts as a miss until it is uploaded.
  std::memset(e, 0, sizeof *e);
  e->hg = static_cast<ULONG>(hg);
  e->pNextInBucket = f->apBucket[hg & 0xFF];
  f->apBucket[hg & 0xFF] = e;
  e->pNextInFont = f->pHead;
  f->pHead = e;
  if (!f->pTail) f->pTail = e;
  *ppEntry = e;
  return FALSE;
}

BOOL vUploadAAGlyph(AA_FONT_ENTRY* f, AA_GLYPH_ENTRY* e, const GLYPHBITS* gb) {
  PDEV* p = f->ppdev;
  const LONG cx = gb->sizlBitmap.cx, cy = gb->sizlBitmap.cy;
  // Up to twice the page width is let through here, because trimming may still bring the glyph
  // within a page.
  if (cx < 0 || cy < 0 || cx > 2 * static_cast<LONG>(kPageWidth) || cy > 0x1FFF) return FALSE;
  const LONG rowBytes = (cx + 1) / 2;
  LONG top = -1, bottom = -1, colFirst = rowBytes, colLast = -1;
  for (LONG y = 0; y < cy; ++y)
    for (LONG b = 0; b < rowBytes; ++b)
      if (gb->aj[y * rowBytes + b]) {
        if (top < 0) top = y;
        bottom = y;
        if (b < colFirst) colFirst = b;
        if (b > colLast) colLast = b;
      }
  LONG left = 0, right = 0;
  if (top < 0) {
    top = bottom = 0;
  } else {
    // Trimming works in whole bytes, so left is even and a row's copy starts on a byte. The right
    // edge is inclusive and reaches one pixel beyond the last inked byte, unless the bitmap ends
    // first: with cx 10 and ink in bytes 1 to 2, left is 2, right 6 and w 5.
    left = 2 * colFirst;
    right = 2 * (colLast + 1);
    if (right > cx - 1) right = cx - 1;
  }
  const ULONG w = static_cast<ULONG>(right - left + 1), h = static_cast<ULONG>(bottom - top + 1);
  // Texels are written in pairs, so 5 columns take 6 and the next glyph's x stays even.
  const ULONG placed = (w + 1) & ~1u;
  if (placed > kPageWidth) return FALSE;
  AA_GLYPH_PAGE* page = f->pPages;
  // The glyph fits either on the current shelf or on a new one under it. Just the font's newest
  // page is tried; older ones are not filled further.
  auto fits = [&](AA_GLYPH_PAGE* g) {
    if (g->yShelf + h > g->cy) return false;
    return g->x + placed <= g->cx || g->yShelf + g->cyShelf + h <= g->cy;
  };
  if (!page || !fits(page)) page = NewPage(p, f);
  if (!page || h > page->cy) return FALSE;
  if (page->x + placed > page->cx) {
    page->yShelf += page->cyShelf;
    page->x = 0;
    page->cyShelf = h;
  } else if (h > page->cyShelf) {
    // The current shelf is the lowest on the page, so it can grow without running into another.
    page->cyShelf = h;
  }
  e->pPage = page;
  e->ulGeneration = page->ulGeneration;
  e->x = page->x;
  e->y = page->yShelf;
  e->left = static_cast<ULONG>(left);
  e->top = static_cast<ULONG>(top);
  e->cx = w;
  e->cy = h;
  page->x += placed;
  for (ULONG row = 0; row < h; ++row) {
    auto* dst = reinterpret_cast<ULONG*>(static_cast<BYTE*>(page->pvCpu) + (e->y + row) * kPageWidth * 2 + e->x * 2);
    const BYTE* src =
        gb->aj + (static_cast<ULONG>(top) + row) * static_cast<ULONG>(rowBytes) + static_cast<ULONG>(left) / 2;
    // Each source byte becomes two texels: 0x0F gives 0xFFFF0000, the left pixel empty and the
    // right one full.
    for (ULONG i = 0; i < (w + 1) / 2; ++i) dst[i] = AA_TEXEL_PAIRS[src[i]];
  }
  return TRUE;
}


TQ_END_NAMES

// The anti-aliased glyph cache's records and routines.
#pragma once

#include "tq_linkage.h"

#include <array>

#include "tq_blt.h"

// A 16-level glyph's coverage 0-15 as a 16-bit texel.
constexpr USHORT AA_COVERAGE_TEXELS[16] = {0,     3688,  5756,  7821,  9883,  12199, 14515, 17085,
                                           19655, 22736, 25817, 29409, 33769, 38897, 45560, 65535};
// A glyph byte (two pixels, high nibble first) as one word of two texels, the first in bits 0-15.
constexpr std::array<ULONG, 256> AA_TEXEL_PAIRS = [] {
  std::array<ULONG, 256> t{};
  for (ULONG b = 0; b < 256; ++b) t[b] = ULONG{AA_COVERAGE_TEXELS[b >> 4]} | ULONG{AA_COVERAGE_TEXELS[b & 15]} << 16;
  return t;
}();

// The register the engine writes the glyph cache's stamp to (dword index) once a cache upload is done.
constexpr ULONG AA_GLYPH_STAMP_REGISTER = 1404;

TQ_BEGIN_NAMES

struct AA_GLYPH_PAGE {
  ULONG ulOwner;  // font key of the owner, 0 none
  PVOID pvCpu;
  ULONG ulOffset;
  ULONG x;        // cursor in the current shelf (texels)
  ULONG yShelf;   // top of the current shelf (rows)
  ULONG cyShelf;  // height of the current shelf
  AA_GLYPH_PAGE* pNext;
  ULONG cy;  // rows
  ULONG cx;  // 256 texels
  ULONG ulConst8;
  ULONG ulStamp;  // the engine no longer reads the page once it passed this
  // Driver addition: raised each time the page is handed out, so entries placed before miss.
  ULONG ulGeneration;
};

struct AA_GLYPH_ENTRY;

struct AA_FONT_ENTRY {
  PDEV* ppdev;
  AA_FONT_ENTRY* pNext;
  AA_FONT_ENTRY* pPrev;
  ULONG ulKey;  // FONTOBJ.iUniq, 0 when free
  AA_GLYPH_PAGE* pPages;
  AA_GLYPH_ENTRY* apBucket[256];
  AA_GLYPH_ENTRY* pHead;
  AA_GLYPH_ENTRY* pTail;
  ULONG bInvalid;
};

struct AA_GLYPH_ENTRY {
  AA_GLYPH_ENTRY* pNextInBucket;
  AA_GLYPH_ENTRY* pNextInFont;
  ULONG hg;
  ULONG x, y;       // in the page
  ULONG left, top;  // trimmed, within the glyph bitmap
  ULONG cx, cy;     // trimmed size
  AA_GLYPH_PAGE* pPage;
  ULONG ulGeneration;  // the page's generation when the glyph was placed
};

BOOL bInitGlyphCache(PDEV* ppdev);
void vFreeGlyphCachePages(PDEV* ppdev);
void vInvalidateGlyphCaches(PDEV* ppdev);
AA_FONT_ENTRY* pFindAAFont(PDEV* ppdev, FONTOBJ* pfo);
void vReleaseAAFont(PDEV* ppdev, AA_FONT_ENTRY* pFont);
// TRUE: the entry's texels are valid. FALSE with an entry: load it with vUploadAAGlyph; FALSE with none:
// no entry could be had, the glyph fails.
BOOL bFindAAGlyph(AA_FONT_ENTRY* pFont, HGLYPH hg, AA_GLYPH_ENTRY** ppEntry);
// FALSE: the glyph cannot be placed (larger than a page, or no page).
BOOL vUploadAAGlyph(AA_FONT_ENTRY* pFont, AA_GLYPH_ENTRY* pEntry, const GLYPHBITS* pgb);
BOOL bWaitGlyphStamp(PDEV* ppdev, ULONG ulStamp);
BOOL bStampPassed(ULONG ulStamp, ULONG ulRegister);

// The records a font's consumer pointer may name, kept while they live: a font destroyed after its
// device or cache went away is only cleared, never read through a stale pointer.
void vRegisterConsumer(PVOID pvStart, ULONG cj);
void vUnregisterConsumer(PVOID pvStart);
BOOL bLiveConsumer(PVOID pv);

TQ_END_NAMES

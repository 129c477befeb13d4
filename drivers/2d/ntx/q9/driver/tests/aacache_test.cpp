// The anti-aliased glyph cache on the rig: fonts in the most-recently-used ring, glyphs shelf-packed into
// pages as coverage texels, invalidation, a page recycled by its own font, and the engine's glyph stamps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/draw_rig.h"
#include "tq_aacache.h"
#include "tq_mm.h"

namespace {

using tq_test::DrawRig;

// A 16-level glyph: rows of (cx + 1) / 2 bytes, two pixels a byte, high nibble first.
struct GrayGlyph {
  std::vector<ULONG> store;
  GLYPHBITS* gb;
  BYTE* aj;
  GrayGlyph(LONG cx, LONG cy, BYTE fill) : store(4 + std::size_t((cx + 1) / 2 * cy) / 4 + 4) {
    gb = reinterpret_cast<GLYPHBITS*>(store.data());
    aj = reinterpret_cast<BYTE*>(store.data()) + offsetof(GLYPHBITS, aj);
    gb->sizlBitmap = SIZEL{cx, cy};
    std::memset(aj, fill, std::size_t((cx + 1) / 2 * cy));
  }
};

struct Fonts {
  std::vector<FONTOBJ> fo;
  explicit Fonts(ULONG n) : fo(n) {
    for (ULONG i = 0; i < n; ++i) {
      fo[i].iUniq = 100 + i;
      fo[i].flFontType = FO_GRAY16;
    }
  }
};

// Loads glyph `hg` of a font; TRUE when it was already cached.
bool Use(PDEV* p, FONTOBJ& fo, HGLYPH hg, const GrayGlyph& g) {
  AA_FONT_ENTRY* f = pFindAAFont(p, &fo);
  EXPECT_NE(f, nullptr);
  AA_GLYPH_ENTRY* e = nullptr;
  if (bFindAAGlyph(f, hg, &e)) return true;
  EXPECT_NE(e, nullptr);
  EXPECT_TRUE(vUploadAAGlyph(f, e, g.gb));
  return false;
}

class AACache : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bInitGlyphCache(p)); }
  DrawRig rig{{.bpp = 32}};
  PDEV* p = rig.pdev();
};

// The 17th font takes the entry of the least recently used one; a font used again moves to the head and
// keeps its entry. Fonts with glyphs keep them while pages last (eight pages: a page to each font here).
TEST_F(AACache, TheSeventeenthFontReleasesTheLeastRecentlyUsed) {
  Fonts fonts(17);
  std::vector<AA_FONT_ENTRY*> entries;
  for (ULONG i = 0; i < 16; ++i) entries.push_back(pFindAAFont(p, &fonts.fo[i]));
  EXPECT_EQ(pFindAAFont(p, &fonts.fo[0]), entries[0]);  // to the head: font 1 is now the oldest
  AA_FONT_ENTRY* seventeenth = pFindAAFont(p, &fonts.fo[16]);
  EXPECT_EQ(seventeenth, entries[1]);
  EXPECT_EQ(entries[1]->ulKey, fonts.fo[16].iUniq);
  EXPECT_EQ(entries[0]->ulKey, fonts.fo[0].iUniq);
  // Font 1 comes back: it takes the entry of the oldest now (font 2).
  EXPECT_EQ(pFindAAFont(p, &fonts.fo[1]), entries[2]);

  Fonts few(8);
  GrayGlyph g(6, 5, 0x9F);
  for (FONTOBJ& fo : few.fo) EXPECT_FALSE(Use(p, fo, 'a', g));
  for (FONTOBJ& fo : few.fo) EXPECT_TRUE(Use(p, fo, 'a', g));
  FONTOBJ ninth = fonts.fo[5];
  EXPECT_FALSE(Use(p, ninth, 'a', g));      // needs a page: the oldest font with glyphs gives its page
  EXPECT_FALSE(Use(p, few.fo[0], 'a', g));  // ... and is loaded again
  EXPECT_TRUE(Use(p, few.fo[7], 'a', g));
}

// After invalidation (the display was dropped) each font reloads its glyphs at its next use.
// A font whose entry belonged to a cache freed since (the surface disabled and enabled again) gets a new
// entry of the new cache; the old one is never read.
TEST_F(AACache, AFontOfAFreedCacheGetsAnEntryOfTheNewOne) {
  Fonts fonts(2);
  GrayGlyph g(6, 5, 0x9F);
  EXPECT_FALSE(Use(p, fonts.fo[0], 'a', g));
  EXPECT_TRUE(Use(p, fonts.fo[0], 'a', g));
  ASSERT_TRUE(bInitGlyphCache(p));  // the old blocks freed, new ones made
  AA_FONT_ENTRY* f = pFindAAFont(p, &fonts.fo[0]);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ulKey, fonts.fo[0].iUniq);
  EXPECT_EQ(fonts.fo[0].pvConsumer, f);
  EXPECT_FALSE(Use(p, fonts.fo[0], 'a', g)) << "a glyph of the old cache was found";
  EXPECT_TRUE(Use(p, fonts.fo[0], 'a', g));
}

TEST_F(AACache, InvalidationReloadsEveryFont) {
  Fonts fonts(3);
  GrayGlyph g(9, 7, 0x5A);
  for (FONTOBJ& fo : fonts.fo) Use(p, fo, 'x', g);
  for (FONTOBJ& fo : fonts.fo) EXPECT_TRUE(Use(p, fo, 'x', g));
  vInvalidateGlyphCaches(p);
  for (FONTOBJ& fo : fonts.fo) EXPECT_FALSE(Use(p, fo, 'x', g));
  for (FONTOBJ& fo : fonts.fo) EXPECT_TRUE(Use(p, fo, 'x', g));
}

// A font alone that fills all eight pages recycles its own oldest page: the glyphs placed there before
// miss and are loaded again; the glyphs of the other pages still hit.
TEST_F(AACache, APageItsOwnFontRecyclesLosesItsGlyphs) {
  Fonts fonts(1);
  GrayGlyph g(200, 60, 0x77);  // one glyph a page (64 rows a page here)
  for (HGLYPH h = 1; h <= 8; ++h) EXPECT_FALSE(Use(p, fonts.fo[0], h, g));
  for (HGLYPH h = 1; h <= 8; ++h) EXPECT_TRUE(Use(p, fonts.fo[0], h, g));
  EXPECT_FALSE(Use(p, fonts.fo[0], 9, g));  // a ninth page: the oldest one again
  int misses = 0;
  for (HGLYPH h = 1; h <= 8; ++h) misses += !Use(p, fonts.fo[0], h, g) ? 1 : 0;
  EXPECT_GE(misses, 1);
}

// Texels: each source byte becomes two 16-bit coverage texels; the glyph is trimmed to its inked rows.
TEST_F(AACache, GlyphsBecomeCoverageTexels) {
  EXPECT_EQ(AA_TEXEL_PAIRS[0x0F], 0u | (65535u << 16));
  EXPECT_EQ(AA_TEXEL_PAIRS[0x81], 19655u | (3688u << 16));
  Fonts fonts(1);
  GrayGlyph g(4, 4, 0);
  g.aj[2 * 2 + 0] = 0xF1;  // row 2: pixels 15, 1, 0, 0
  AA_FONT_ENTRY* f = pFindAAFont(p, &fonts.fo[0]);
  AA_GLYPH_ENTRY* e = nullptr;
  ASSERT_FALSE(bFindAAGlyph(f, 'q', &e));
  ASSERT_TRUE(vUploadAAGlyph(f, e, g.gb));
  EXPECT_EQ(e->top, 2u);
  EXPECT_EQ(e->cy, 1u);
  EXPECT_EQ(e->left, 0u);
  const auto* texels = static_cast<const USHORT*>(e->pPage->pvCpu) + e->y * 256 + e->x;
  EXPECT_EQ(texels[0], 65535);
  EXPECT_EQ(texels[1], 3688);
}

// Stamps compare in 32-bit wrap-around order; a stamp the register reached needs no wait, one it did not
// reach in time ends with an idle wait instead of a spin without end.
TEST_F(AACache, StampsWrapAndTheWaitIsBounded) {
  struct Case {
    ULONG stamp, reg;
    bool passed;
  };
  const Case cases[] = {{2, 0xFFFFFFF0, false}, {2, 2, true}, {2, 5, true},          {10, 3, false},
                        {0xFFFFFFF0, 2, true},  {0, 0, true}, {0x80000001, 1, false}};
  for (const Case& c : cases) EXPECT_EQ(bStampPassed(c.stamp, c.reg) != 0, c.passed) << c.stamp << " " << c.reg;
  rig.chip().write(1404, 7);
  const ULONG idles = p->ulIdleCount;
  EXPECT_TRUE(bWaitGlyphStamp(p, 7));
  EXPECT_EQ(p->ulIdleCount, idles);
  EXPECT_TRUE(bWaitGlyphStamp(p, 9));  // never written: the engine goes idle instead
  EXPECT_EQ(p->ulIdleCount, idles + 1);
}

// Refuses every system-memory block: the cache's own allocations fail while it is installed.
PVOID AACacheNoMemory(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) { return nullptr; }

// A lone font that has used every glyph entry gets another block of entries; when that block cannot be
// had the glyph fails (no entry, nothing uploaded) and the glyphs already cached stay.
TEST_F(AACache, AGlyphWithoutAnEntryBlockFailsAndTheCachedOnesStay) {
  Fonts fonts(1);
  GrayGlyph g(4, 3, 0x77);
  AA_FONT_ENTRY* f = pFindAAFont(p, &fonts.fo[0]);
  ASSERT_NE(f, nullptr);
  AA_GLYPH_ENTRY* e = nullptr;
  ASSERT_FALSE(bFindAAGlyph(f, 1, &e));
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(vUploadAAGlyph(f, e, g.gb));
  for (HGLYPH hg = 2; hg <= 2048; ++hg) {  // the first block's entries, all taken
    ASSERT_FALSE(bFindAAGlyph(f, hg, &e)) << hg;
    ASSERT_NE(e, nullptr) << hg;
  }
  PVOID const alloc = g_mm.apfn[CMMQS_ID_CMM_ALLOC_SYSTEM_MEMORY];
  g_mm.apfn[CMMQS_ID_CMM_ALLOC_SYSTEM_MEMORY] = reinterpret_cast<PVOID>(&AACacheNoMemory);
  e = reinterpret_cast<AA_GLYPH_ENTRY*>(&fonts);  // must come back null
  const BOOL hit = bFindAAGlyph(f, 5000, &e);
  g_mm.apfn[CMMQS_ID_CMM_ALLOC_SYSTEM_MEMORY] = alloc;
  EXPECT_FALSE(hit);
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(bFindAAGlyph(f, 1, &e)) << "the cached glyph is still there";
  EXPECT_EQ(pFindAAFont(p, &fonts.fo[0]), f);
  // With memory back the glyph gets an entry from a new block and loads.
  EXPECT_FALSE(bFindAAGlyph(f, 5000, &e));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(vUploadAAGlyph(f, e, g.gb));
  EXPECT_TRUE(bFindAAGlyph(f, 5000, &e));
}

// DrvDestroyFont releases a 16-level font's entry only while it serves that font, and a font destroyed
// after the cache went away is only cleared.
TEST_F(AACache, DestroyingFonts) {
  Fonts fonts(2);
  GrayGlyph g(6, 5, 0x33);
  Use(p, fonts.fo[0], 'a', g);
  FONTOBJ stale = fonts.fo[0];
  stale.iUniq = 999;  // an older font whose entry was taken over
  DrvDestroyFont(&stale);
  EXPECT_EQ(stale.pvConsumer, nullptr);
  EXPECT_TRUE(Use(p, fonts.fo[0], 'a', g));  // still cached
  DrvDestroyFont(&fonts.fo[0]);
  EXPECT_FALSE(Use(p, fonts.fo[0], 'a', g));
  Use(p, fonts.fo[1], 'b', g);
  vFreeGlyphCachePages(p);
  DrvDestroyFont(&fonts.fo[1]);
  EXPECT_EQ(fonts.fo[1].pvConsumer, nullptr);
}

}  // namespace

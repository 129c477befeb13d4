// Surfaces: what EngCreateBitmap and friends accept, the driver's in-place edits, locks, and strict
// handle checks.
#include <gtest/gtest.h>

#include "gdi/memory.h"
#include "gdi/testing.h"

namespace {

using sim::gdi::Kind;
using sim::gdi::testing::EngineTest;

class Surfaces : public EngineTest {
 protected:
  // Each test gets its own device, created after the base class has set up the engine.
  HDEV dev = engine.create_device(nullptr, POINTL{0, 0});
};

struct BitmapCase {
  const char* name;
  SIZEL size;
  LONG width;
  ULONG format;
  FLONG fl;
  bool ok;
  // Negative for a bottom-up bitmap, whose lines run backwards from pvScan0.
  LONG delta;  // expected lDelta when ok
};

class BitmapArgs : public Surfaces, public ::testing::WithParamInterface<BitmapCase> {};

TEST_P(BitmapArgs, EngineAllocatedBits) {
  const BitmapCase& c = GetParam();
  HBITMAP h = EngCreateBitmap(c.size, c.width, c.format, c.fl, nullptr);
  ASSERT_EQ(h != nullptr, c.ok) << engine.last_refusal();
  if (!c.ok) {
    // A refusal must leave nothing behind in the handle table.
    EXPECT_EQ(engine.live(Kind::Surface), 0u);
    return;
  }
  SURFOBJ* so = engine.surface(reinterpret_cast<HSURF>(h));
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(so->lDelta, c.delta);
  EXPECT_EQ(so->iType, STYPE_BITMAP);
  EXPECT_EQ(so->cjBits, static_cast<ULONG>(std::abs(c.delta) * c.size.cy));
  // Bottom-up bitmaps start at their last line; the bits are zeroed either way, unless the caller says it
  // fills them (then they hold what fresh pool holds).
  auto* first = static_cast<BYTE*>(so->pvBits);
  // For the 3 x 2 bitmap at 24 bpp delta is -12, so the first scan line is expected at first + 1 *
  // 12.
  EXPECT_EQ(so->pvScan0, c.delta > 0 ? first : first + (c.size.cy - 1) * -c.delta);
  // Reading the very last byte shows that clearing reached the end of the block and not just the
  // first line.
  EXPECT_EQ(first[so->cjBits - 1], (c.fl & BMF_NOZEROINIT) ? 0xA5 : 0);
  EXPECT_TRUE(EngDeleteSurface(reinterpret_cast<HSURF>(h)));
}

// Strides follow from rounding up to 32 bits: 33 mono pixels take two words, 8 bytes, and 10
// pixels at 32 bpp take 40. Sixteen pixels at 16 bpp need 32 bytes, so a width of 8 is refused.
// The names become part of the gtest test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitmapArgs,
    ::testing::Values(BitmapCase{"top_down_32", {10, 4}, 0, BMF_32BPP, BMF_TOPDOWN, true, 40},
                      BitmapCase{"bottom_up_24_padded", {3, 2}, 0, BMF_24BPP, 0, true, -12},
                      BitmapCase{"mono_rounds_to_dwords", {33, 1}, 0, BMF_1BPP, BMF_TOPDOWN, true, 8},
                      BitmapCase{"wider_stride_kept", {4, 4}, 64, BMF_8BPP, BMF_TOPDOWN | BMF_NOZEROINIT, true, 64},
                      BitmapCase{"stride_too_narrow", {16, 4}, 8, BMF_16BPP, BMF_TOPDOWN, false, 0},
                      BitmapCase{"negative_stride", {4, 4}, -16, BMF_32BPP, BMF_TOPDOWN, false, 0},
                      BitmapCase{"zero_height", {4, 0}, 0, BMF_32BPP, 0, false, 0},
                      BitmapCase{"too_large", {40000, 4}, 0, BMF_8BPP, 0, false, 0},
                      BitmapCase{"run_length_format", {4, 4}, 0, BMF_8RLE, 0, false, 0},
                      BitmapCase{"unknown_flag", {4, 4}, 0, BMF_8BPP, 0x100, false, 0}),
    [](const ::testing::TestParamInfo<BitmapCase>& i) { return std::string(i.param.name); });

TEST_F(Surfaces, PlaceholderBitsAndPitchAreTakenAsGiven) {
  // A driver makes a punt surface with dummy bits and pitch and re-points it before every use.
  auto* dummy = reinterpret_cast<PVOID>(0x0BADF00D);
  // As a LONG, 0xDEADBEEF is negative, which would be refused for engine-allocated bits. The
  // non-null pointer selects the branch that takes it as given, and BMF_TOPDOWN keeps its sign in
  // lDelta.
  HBITMAP h = EngCreateBitmap(SIZEL{640, 480}, static_cast<LONG>(0xDEADBEEF), BMF_32BPP, BMF_TOPDOWN | BMF_NOZEROINIT, dummy);
  ASSERT_NE(h, nullptr) << engine.last_refusal();
  SURFOBJ* so = EngLockSurface(reinterpret_cast<HSURF>(h));
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(so->pvBits, dummy);
  EXPECT_EQ(so->lDelta, static_cast<LONG>(0xDEADBEEF));

  // The driver's edits stay: the engine reads the record at the time of use.
  static BYTE pixels[16 * 8];
  // The new fields agree with one another: 4 pixels at 32 bpp make a 16-byte line, and 8 lines
  // fill the 128-byte array.
  so->pvBits = so->pvScan0 = pixels;
  so->lDelta = 16;
  so->sizlBitmap = SIZEL{4, 8};
  so->cjBits = sizeof pixels;
  EngUnlockSurface(so);
  SURFOBJ* again = EngLockSurface(reinterpret_cast<HSURF>(h));
  EXPECT_EQ(again, so);
  // This goes through the engine's own lookup by handle, showing that the edit reached the
  // engine's record and not a copy.
  EXPECT_EQ(engine.surface(reinterpret_cast<HSURF>(h))->pvScan0, pixels);
  EXPECT_EQ(again->lDelta, 16);
  EngUnlockSurface(again);
  EXPECT_TRUE(EngDeleteSurface(reinterpret_cast<HSURF>(h)));  // frees nothing of the driver's
}

TEST_F(Surfaces, DeviceSurfaceAndBitmapKeepTheDriversRecord) {
  // An arbitrary value will do, because creation and deletion store it without following it.
  auto dhsurf = reinterpret_cast<DHSURF>(0x1234);
  HSURF ds = EngCreateDeviceSurface(dhsurf, SIZEL{800, 600}, BMF_16BPP);
  HBITMAP db = EngCreateDeviceBitmap(dhsurf, SIZEL{9, 1}, BMF_16BPP);
  ASSERT_TRUE(ds && db);
  EXPECT_EQ(engine.surface(ds)->iType, STYPE_DEVICE);
  EXPECT_EQ(engine.surface(reinterpret_cast<HSURF>(db))->iType, STYPE_DEVBITMAP);
  EXPECT_EQ(engine.surface(ds)->dhsurf, dhsurf);
  EXPECT_EQ(engine.surface(ds)->pvBits, nullptr);
  // Every new surface draws a fresh iUniq, even when two share the same dhsurf.
  EXPECT_NE(engine.surface(ds)->iUniq, engine.surface(reinterpret_cast<HSURF>(db))->iUniq);
  // Format 0 has no pixel size, so creation stops before any record is made.
  EXPECT_EQ(EngCreateDeviceSurface(dhsurf, SIZEL{8, 8}, 0), nullptr);
  EXPECT_TRUE(Refused("not a bitmap format"));
  EXPECT_TRUE(EngDeleteSurface(ds));
  EXPECT_TRUE(EngDeleteSurface(reinterpret_cast<HSURF>(db)));
}

TEST_F(Surfaces, AssociationSetsDeviceAndHooksAndChecksBoth) {
  // Set before the association, which copies dhpdev from the device at that moment.
  engine.set_device_pdev(dev, reinterpret_cast<DHPDEV>(0x5000));
  HSURF h = EngCreateDeviceSurface(nullptr, SIZEL{8, 8}, BMF_32BPP);
  ASSERT_TRUE(EngAssociateSurface(h, dev, HOOK_BITBLT | HOOK_COPYBITS));
  EXPECT_EQ(engine.surface(h)->hdev, dev);
  EXPECT_EQ(engine.surface(h)->dhpdev, reinterpret_cast<DHPDEV>(0x5000));
  EXPECT_EQ(engine.surface_hooks(h), HOOK_BITBLT | HOOK_COPYBITS);
  EXPECT_EQ(engine.surfaces_of(dev), 1u);

  // This bit lies outside HOOK_FLAGS, and the whole call is refused rather than the bit being
  // dropped.
  EXPECT_FALSE(EngAssociateSurface(h, dev, 0x40000000));
  EXPECT_TRUE(Refused("unknown hook flags"));
  EXPECT_FALSE(EngAssociateSurface(h, reinterpret_cast<HDEV>(h), 0));  // a surface handle is no device
  EXPECT_TRUE(Refused("not a live device"));
  EXPECT_EQ(engine.surface_hooks(h), HOOK_BITBLT | HOOK_COPYBITS);  // unchanged by the refusals
  EXPECT_TRUE(EngDeleteSurface(h));
}

TEST_F(Surfaces, LockedSurfaceIsNotDeletedAndStaleHandlesAreRefused) {
  HSURF h = reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{2, 2}, 0, BMF_8BPP, BMF_TOPDOWN, nullptr));
  SURFOBJ* so = EngLockSurface(h);
  // A second lock returns the same address and only raises the count to 2, as the refusal text
  // below shows.
  SURFOBJ* so2 = EngLockSurface(h);
  EXPECT_EQ(so, so2);
  EXPECT_FALSE(EngDeleteSurface(h));
  EXPECT_TRUE(Refused("locked 2 time(s)"));
  // Both unlocks are needed before deletion can succeed, one for each lock.
  EngUnlockSurface(so);
  EngUnlockSurface(so2);
  EXPECT_TRUE(EngDeleteSurface(h));
  EXPECT_EQ(engine.live(Kind::Surface), 0u);

  // The handle table still recognises a handle whose object is gone, so the refusal differs from
  // that for a value such as 0x1234, which was never a handle.
  EXPECT_FALSE(EngDeleteSurface(h));
  EXPECT_TRUE(Refused("whose object was deleted"));
  EXPECT_EQ(EngLockSurface(h), nullptr);
  EXPECT_EQ(EngLockSurface(reinterpret_cast<HSURF>(0x1234)), nullptr);
  EXPECT_TRUE(Refused("not an engine handle"));
  // A live handle, but to a palette: the lookup checks the kind as well as the handle.
  HPALETTE pal = EngCreatePalette(PAL_RGB, 0, nullptr, 0, 0, 0);
  EXPECT_EQ(EngLockSurface(reinterpret_cast<HSURF>(pal)), nullptr);
  EXPECT_TRUE(Refused("of another kind"));
  EngDeletePalette(pal);
}

TEST_F(Surfaces, UnlockingWhatIsNotALockedSurfaceStops) {
  HSURF h = reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{2, 2}, 0, BMF_8BPP, 0, nullptr));
  // Never registered with the engine, so the lookup by address fails whatever its fields hold.
  SURFOBJ fake{};
  EXPECT_DEATH(EngUnlockSurface(&fake), "not a live surface object");
  // engine.surface gives the real record without locking it, so the address is found and the lock
  // count check is the one that stops. EXPECT_DEATH runs the call in a child process, leaving this
  // one's engine untouched.
  EXPECT_DEATH(EngUnlockSurface(engine.surface(h)), "is not locked");
}

}  // namespace

namespace {

// A driver may keep the address of a record it deleted. The next record the engine makes must not take
// over that address, or the stale pointer would silently reach the new object instead of stopping.
TEST_F(Surfaces, RecordsOfDeletedObjectsAreNotHandedOutAgainAtOnce) {
  HSURF h = reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{2, 2}, 0, BMF_8BPP, 0, nullptr));
  // Locked only to learn the address; the unlock follows at once because a locked surface cannot
  // be deleted.
  SURFOBJ* stale_so = EngLockSurface(h);
  EngUnlockSurface(stale_so);
  ASSERT_TRUE(EngDeleteSurface(h));
  // The same size and format as before, so a freed record of equal size would be a likely
  // candidate for reuse if the quarantine did not hold it.
  HSURF h2 = reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{2, 2}, 0, BMF_8BPP, 0, nullptr));
  SURFOBJ* so2 = EngLockSurface(h2);
  EXPECT_NE(so2, stale_so);
  EXPECT_DEATH(EngUnlockSurface(stale_so), "not a live surface object");
  // The stale unlock ran in the child process, so the new surface still has its one lock here.
  EngUnlockSurface(so2);
  EXPECT_TRUE(EngDeleteSurface(h2));

  HPALETTE p = EngCreatePalette(PAL_INDEXED, 16, nullptr, 0, 0, 0);
  PALOBJ* stale_po = engine.palette(p);
  ASSERT_TRUE(EngDeletePalette(p));
  // Palettes go through the same rule: the deleted record is still held, so the new one must lie
  // elsewhere.
  HPALETTE p2 = EngCreatePalette(PAL_INDEXED, 16, nullptr, 0, 0, 0);
  EXPECT_NE(engine.palette(p2), stale_po);
  ULONG c;
  EXPECT_DEATH(PALOBJ_cGetColors(stale_po, 0, 1, &c), "not a live palette object");
  EXPECT_TRUE(EngDeletePalette(p2));

  PEVENT stale_e = nullptr, e2 = nullptr;
  ASSERT_TRUE(EngCreateEvent(&stale_e));
  ASSERT_TRUE(EngDeleteEvent(stale_e));
  // Events have a quarantine queue of their own, so surfaces and palettes being covered does not
  // prove this case.
  ASSERT_TRUE(EngCreateEvent(&e2));
  EXPECT_NE(e2, stale_e);
  EXPECT_DEATH(EngSetEvent(stale_e), "not a live engine event");
  EXPECT_TRUE(EngDeleteEvent(e2));
}

}  // namespace

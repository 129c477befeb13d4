// Surfaces on a laid-out device: allocation by location, class and type, the bad requests, describe,
// lock, lazy, timed and immediate frees, the retained display surface, eviction and restore, and the
// surfaces an object takes with it.
#include "cmm_surface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "cmm_dump.h"
#include "cmm_escape_records.h"
#include "cmm_external.h"
#include "cmm_module.h"
#include "cmm_objects.h"
#include "cmm_services.h"
#include "qs_engine.h"
#include "qs_stamp.h"
#include "qs_start.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::HalvicorTest;

constexpr ULONG kMiB = 1 << 20;
constexpr ULONG kFbKinds = (1u << CMM_POOL_FB) | (1u << CMM_POOL_INVISIBLE_FB);

class Surfaces : public HalvicorTest {
 protected:
  // indirect: where the queue server puts its command-buffer heap (0: as the options say).
  // gart: the PCI-GART description the miniport answers (none: it has no PCI GART).
  explicit Surfaces(ULONG family = 26, ULONG indirect = 0, std::optional<MP_PCIGART_INFO> gart = std::nullopt) {
    miniport.pcigart_info = gart;
    miniport.registers = registers.data();
    LayOut(family, indirect);
  }
  ~Surfaces() override { CloseAll(); }

  void CloseAll() {
    while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
  }
  // A device opened on the miniport's layout, its queue server started and its first mode set, with two
  // objects to place surfaces for.
  void LayOut(ULONG family, ULONG indirect) {
    client = nullptr;
    target = head_target = nullptr;
    miniport.use_host_layout(8 * kMiB, 8 * kMiB, 16 * kMiB, 2 * kMiB, 4 * kMiB);
    handles = miniport.handles();
    CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second, family);
    r.ulDeviceId = 0x1234;
    r.ulReserved40 = 8;
    if (!CMM_Open(&r)) return;
    client = r.pClient;
    QS_START s{};
    s.pDevice = slot;
    s.ulChipFamily = family;
    s.ulDeviceId = 0x1234;
    QS_START_RESULT sr{};
    if (!QS_StartDevice(&s, &sr)) return;
    if (indirect) {
      slot->pQueue->ulRingLocation = slot->pQueue->ulIndirectLocation = indirect;
      if (!QS_PlaceBuffers(slot->pQueue, 0)) return;
    }
    CMM_MODE m = Mode(client, 1);
    CMM_MODE_RESULT mr{};
    mr.ulSize = CMM_MODE_RESULT_SIZE;
    if (!CMM_SetDisplayMode(slot, &m, &mr)) return;
    display = mr.DisplaySurface;
    target = CMM_CreateClientObject(client, 0x310, nullptr, 0, nullptr);        // kind 3, location 1
    head_target = CMM_CreateClientObject(client, 0x310, nullptr, 4, nullptr);   // usage 4: display surfaces
  }

  // The second head opened and its mode set, then a 640 x 480 8-bit display surface for it, as the
  // notebook's second view starts.
  void SecondHeadDisplay(CMM_CLIENT** two, CMM_SURFACE_DESC* d) {
    CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second);
    r.ulDeviceId = 0x1234;
    r.ulReserved40 = 8;
    ASSERT_TRUE(CMM_Open(&r));
    *two = r.pClient;
    CMM_MODE m = Mode(*two, 2);
    CMM_MODE_RESULT mr{};
    mr.ulSize = CMM_MODE_RESULT_SIZE;
    ASSERT_TRUE(CMM_SetDisplayMode(slot, &m, &mr));
    CMM_CLIENT_OBJECT* heads = CMM_CreateClientObject(*two, 0x310, nullptr, 4, nullptr);
    ASSERT_NE(heads, nullptr);
    CMM_ALLOC_REQUEST q = Request(0x501, 640, 480, 2, 1, heads);
    d->ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
    ASSERT_EQ(CMM_AllocSurface(*two, &q, d), CMM_OK);
  }

  CMM_MODE Mode(CMM_CLIENT* c, ULONG head) {
    CMM_MODE m{};
    m.pvDriverContext = reinterpret_cast<PVOID>(0xD00 + head);
    m.pClient = c;
    m.hMiniport = handles.hMiniport;
    m.ulSize = CMM_MODE_SIZE;
    m.ulDisplaySize = 0x20000;
    m.aBuffers[2] = {0x100000, 0x100000, 4096, 1};
    m.ulHead = head;
    m.ulRevision = CMM_REVISION_510;
    m.flAdapter = CMM_ENABLE_AGP | CMM_ENABLE_PCI_GART;
    return m;
  }

  CMM_ALLOC_REQUEST Request(ULONG flags, ULONG width = 64, ULONG height = 64, ULONG format = 6, ULONG tiling = 1,
                            const CMM_CLIENT_OBJECT* o = nullptr) {
    CMM_ALLOC_REQUEST r{};
    r.ulSize = CMM_ALLOC_REQUEST_SIZE;
    r.flFlags = flags;
    r.hClient = (o ? o : target)->hHandle;
    r.ulTiling = tiling;
    r.ulFormat = format;
    r.ulWidth = width;
    r.ulHeight = height;
    return r;
  }
  ULONG Alloc(CMM_ALLOC_REQUEST r, CMM_SURFACE_DESC* d) {
    d->ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
    return CMM_AllocSurface(client, &r, d);
  }
  ULONG Alloc(ULONG flags, CMM_SURFACE_DESC* d, ULONG w = 64, ULONG h = 64) { return Alloc(Request(flags, w, h), d); }

  CMM_SURFACE_REQUEST SurfaceRequest(ULONG h, ULONG flags = 0, const CMM_CLIENT_OBJECT* o = nullptr) {
    CMM_SURFACE_REQUEST r{};
    r.ulSize = CMM_SURFACE_REQUEST_SIZE;
    r.flFlags = flags;
    r.hClient = (o ? o : target)->hHandle;
    r.hSurface = h;
    return r;
  }
  ULONG Describe(ULONG h, CMM_SURFACE_DESC* d) {
    CMM_SURFACE_REQUEST r = SurfaceRequest(h);
    d->ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
    return CMM_DescribeSurface(client, &r, d);
  }
  ULONG Free(ULONG h, ULONG flags, ULONGLONG stamp = 0) {
    CMM_SURFACE_REQUEST r = SurfaceRequest(h, flags);
    r.ulValue16 = static_cast<ULONG>(stamp);
    r.ulValue20 = static_cast<ULONG>(stamp >> 32);
    return CMM_FreeSurface(client, &r);
  }
  ULONG Restore(ULONG h, CMM_SURFACE_DESC* d, ULONG flags = 0) {
    CMM_SURFACE_REQUEST r = SurfaceRequest(h, flags);
    d->ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
    return CMM_RestoreSurface(client, &r, d);
  }
  CMM_SURFACE* Record(ULONG h) { return CMM_LookupSurface(slot->pSurfaces, h); }
  ULONG InUse(ULONG kind) { return CMM_PoolBytesInUse(&slot->pPools->aPools[kind]); }
  // The pools surfaces are placed in (the pageable pool also holds the records the manager keeps for
  // reuse).
  std::vector<ULONG> AllInUse() {
    std::vector<ULONG> v;
    for (ULONG k = 0; k < CMM_POOL_PAGEABLE; ++k) v.push_back(InUse(k));
    return v;
  }
  // The chip retires a stamp: its scratch registers and the write-back words.
  void Retire(LONGLONG stamp) {
    for (ULONG r : {1400u, 1402u}) {
      registers[r] = static_cast<ULONG>(stamp);
      registers[r + 1] = static_cast<ULONG>(static_cast<ULONGLONG>(stamp) >> 32);
    }
    QS_WriteStamp(slot->pQueue, QS_WB_RETIRED_STAMP_A, stamp);
    QS_WriteStamp(slot->pQueue, QS_WB_RETIRED_STAMP_B, stamp);
  }

  std::vector<ULONG> registers = std::vector<ULONG>(0x2000, 0);
  CMM_HANDLES handles{};
  CMM_DEVICE* slot = nullptr;
  PVOID second = nullptr;
  CMM_CLIENT* client = nullptr;
  CMM_BUFFER_DESC display{};
  CMM_CLIENT_OBJECT* target = nullptr;
  CMM_CLIENT_OBJECT* head_target = nullptr;
};

TEST_F(Surfaces, TheLayoutPlacesItsSurfacesAsRecords) {
  ASSERT_NE(target, nullptr);
  CMM_SURFACE_MANAGER* m = slot->pSurfaces;
  auto* s = static_cast<CMM_SURFACE*>(m->Display.pvRecord);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CMM_LookupSurface(m, s->hSurface), s);
  EXPECT_EQ(CMM_SurfaceCardAddress(s), display.ulCardOffset);
  EXPECT_EQ(s->ulSize, 0x20000u);
  EXPECT_EQ(CMM_SurfaceLocation(s->flFlags), 1u);
  EXPECT_TRUE(s->flState & CMM_SS_PINNED);
  ULONG size = 0, w1 = 0, w2 = 0;
  EXPECT_TRUE(CMM_SurfaceDisplayWords(m, s->hSurface, &size, &w1, &w2));
  EXPECT_EQ(size, 0x20000u);
  EXPECT_FALSE(CMM_SurfaceDisplayWords(m, 0, &size, &w1, &w2));
}

// A region the firmware keeps in the frame buffer becomes fixed surfaces split at the end of the visible
// part: the part below is recorded in the frame buffer (location 1), the part above in the invisible
// frame buffer (location 6), as each lies.
TEST_F(Surfaces, FirmwareRegionsAreRecordedWhereTheyLie) {
  CloseAll();
  miniport.regions = {{8 * kMiB - 0x1000, 0x3000}};
  LayOut(26, 0);
  ASSERT_NE(target, nullptr);
  const CMM_SURFACE_MANAGER* sm = slot->pSurfaces;
  ASSERT_EQ(sm->ulReservedCount, 2u);
  struct Part {
    ULONG kind, location, size;
  } parts[] = {{CMM_POOL_FB, 1, 0x1000}, {CMM_POOL_INVISIBLE_FB, 6, 0x2000}};
  for (ULONG i = 0; i < 2; ++i) {
    const auto* s = static_cast<const CMM_SURFACE*>(sm->aReserved[i].pvRecord);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sm->aReserved[i].Alloc.pSegment->ulKind, parts[i].kind);
    EXPECT_EQ(CMM_SurfaceLocation(s->flFlags), parts[i].location) << "part " << i;
    EXPECT_EQ(s->ulSize, parts[i].size);
  }
}

// Every firmware region the layout counts is kept, twenty as well as one; a region beyond the frame
// buffer is dropped without taking the valid ones along, and one that runs past its end keeps the part
// inside. Regions that overlap keep every byte of each: a later one keeps what the earlier ones left. A
// layout that counts more regions than can be kept fails instead of leaving them free.
TEST_F(Surfaces, EveryFirmwareRegionIsKept) {
  std::vector<MP_RESERVED_REGION> twenty;
  for (ULONG i = 0; i < 20; ++i) twenty.push_back({0x400000 + i * 0x2000, 0x1000});
  std::vector<MP_RESERVED_REGION> mixed = {{0x400000, 0x1000}, {64 * kMiB, 0x1000}, {16 * kMiB - 0x1000, 0x3000}};
  std::vector<MP_RESERVED_REGION> overlapping = {
      {0x400000, 0x2000}, {0x401000, 0x2000}, {0x400000, 0x1000}, {0x500000, 0x1000}, {0x4FF000, 0x3000}};
  std::vector<MP_RESERVED_REGION> tooMany(CMM_MAX_RESERVED_REGIONS + 1, MP_RESERVED_REGION{0x400000, 0x1000});
  for (ULONG i = 0; i < tooMany.size(); ++i) tooMany[i].ulOffset += i * 0x2000;
  struct Case {
    const char* name;
    std::vector<MP_RESERVED_REGION> regions;
    bool laidOut;
    std::vector<ULONG> sizes;  // of the reserved surfaces, in order
  } cases[] = {
      {"twenty", twenty, true, std::vector<ULONG>(20, 0x1000)},
      {"one beyond, one running past the end", mixed, true, {0x1000, 0x1000}},
      {"overlapping", overlapping, true, {0x2000, 0x1000, 0x1000, 0x1000, 0x1000}},
      {"more than can be kept", tooMany, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseAll();
    miniport.regions = c.regions;
    LayOut(26, 0);
    EXPECT_EQ(target != nullptr, c.laidOut);
    if (!c.laidOut) continue;
    const CMM_SURFACE_MANAGER* sm = slot->pSurfaces;
    ASSERT_EQ(sm->ulReservedCount, c.sizes.size());
    for (ULONG i = 0; i < c.sizes.size(); ++i) {
      const auto* r = static_cast<const CMM_SURFACE*>(sm->aReserved[i].pvRecord);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->ulSize, c.sizes[i]) << i;
    }
    // Surfaces placed afterwards, until the frame buffer is full, never land on a region (the frame buffer
    // starts at card address 0).
    ULONG overlaps = 0, placed = 0;
    CMM_SURFACE_DESC d{};
    for (; placed < 4096 && Alloc(0x001, &d, 32, 32) == CMM_OK; ++placed) {
      const CMM_SURFACE* p = Record(d.hSurface);
      const ULONGLONG lo = CMM_SurfaceCardAddress(p), hi = lo + p->pBlock->ulSize;
      for (const MP_RESERVED_REGION& r : c.regions)
        overlaps += lo < ULONGLONG{r.ulOffset} + r.ulSize && hi > r.ulOffset;
    }
    EXPECT_GT(placed, 0u);
    EXPECT_LT(placed, 4096u) << "the frame buffer filled up";
    EXPECT_EQ(overlaps, 0u);
  }
}

struct PlaceCase {
  const char* name;
  ULONG flags;
  ULONG tiling;
  ULONG format;
  ULONG width, height;
  ULONG code;
  ULONG location;  // of the placed surface
  ULONG cls;
};

TEST_F(Surfaces, AllocationsByLocationClassAndType) {
  ASSERT_NE(target, nullptr);
  const PlaceCase cases[] = {
      {"frame buffer, class 0 becomes 3", 0x001, 1, 6, 64, 64, CMM_OK, 1, 3},
      {"frame buffer, movable", 0x021, 1, 6, 64, 64, CMM_OK, 1, 2},
      {"AGP asked as 2", 0x002, 1, 6, 64, 64, CMM_OK, 2, 4},
      {"AGP through 7 without a USWC pool", 0x007, 1, 4, 64, 64, CMM_OK, 2, 4},
      {"PCI GART through 8", 0x008, 1, 2, 64, 64, CMM_OK, 8, 4},
      {"pageable", 0x005, 1, 8, 64, 64, CMM_OK, 5, 4},
      {"invisible frame buffer", 0x006, 1, 6, 64, 64, CMM_OK, 6, 3},
      {"any of 14 but the frame buffer for class 4", 0x04E, 1, 6, 64, 64, CMM_OK, 2, 4},
      {"location 0 admits no pool", 0x000, 1, 6, 64, 64, CMM_ERR_BAD_REQUEST, 0, 0},
      {"frame buffer for a system class", 0x041, 1, 6, 64, 64, CMM_ERR_BAD_REQUEST, 0, 0},
      {"GART cacheable only, none present", 0x009, 1, 6, 64, 64, CMM_ERR_BAD_REQUEST, 0, 0},
      {"a fixed slot outside the frame buffer", 0x8000002, 1, 6, 64, 64, CMM_ERR_BAD_REQUEST, 0, 0},
      {"tiling mode 9", 0x001, 9, 6, 64, 64, CMM_ERR_UNSUPPORTED_TILING, 0, 0},
      {"a format without bits", 0x001, 1, 13, 64, 64, CMM_ERR_UNSUPPORTED_LAYOUT, 0, 0},
      {"width x height beyond 32 bits", 0x001, 1, 35, 0x10000, 0x10000, CMM_ERR_UNSUPPORTED_LAYOUT, 0, 0},
      {"more than the frame buffer holds", 0x001, 1, 6, 4096, 4096, CMM_ERR_NO_FB_MEMORY, 0, 0},
      {"more than the invisible part holds", 0x006, 1, 6, 4096, 4096, CMM_ERR_NO_INVISIBLE_FB_MEMORY, 0, 0},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ULONG> before = AllInUse();
    CMM_SURFACE_DESC d{};
    std::memset(&d, 0xAB, sizeof d);
    d.ulSize = CMM_SURFACE_DESC_SIZE;
    const CMM_SURFACE_DESC untouched = d;
    ASSERT_EQ(Alloc(Request(c.flags, c.width, c.height, c.format, c.tiling), &d), c.code);
    if (c.code != CMM_OK) {
      EXPECT_EQ(std::memcmp(&d, &untouched, sizeof d), 0);
      EXPECT_EQ(AllInUse(), before);
      continue;
    }
    EXPECT_EQ(d.ulSize, CMM_SURFACE_DESC_SIZE);
    EXPECT_EQ(CMM_SurfaceLocation(d.flFlags), c.location);
    EXPECT_EQ(CMM_SurfaceClass(d.flFlags), c.cls);
    EXPECT_GE(d.ulPitch * d.ulAlignedHeight, d.ulWidth * CMM_FormatBits(c.format) / 8 * d.ulHeight);
    EXPECT_EQ(d.ulBytes, d.ulPitch * d.ulAlignedHeight);
    EXPECT_EQ(Free(d.hSurface, 4), CMM_OK);
    EXPECT_EQ(Record(d.hSurface), nullptr);
    EXPECT_EQ(AllInUse(), before);
  }
}

// A frame-buffer surface of head 1 is placed from the bottom when its type belongs with the head's
// display (display, 0xC00, overlay, 0xD00-0x1300) or it asks for the large alignment, else from the top;
// the request's direction bits override both. Type 0x900, though shared by the head's clients, goes to
// the top.
TEST_F(Surfaces, AFrameBufferSurfacesDirectionFollowsItsTypeOnHeadOne) {
  ASSERT_NE(target, nullptr);
  CMM_SURFACE_DESC shown{};
  ASSERT_EQ(Alloc(0x001, &shown), CMM_OK);
  CMM_SetDisplaySurface(slot, client, shown.hSurface, 0);
  const CMM_POOL& fb = slot->pPools->aPools[CMM_POOL_FB];
  const ULONG middle = fb.ulCardAddress + fb.ulTotal / 2;
  struct Case {
    const char* what;
    ULONG flags;
    bool bottom;
  };
  const Case cases[] = {
      {"an ordinary surface", 0x001, false},
      {"type 0xC00", 0xC01, true},
      {"a head-shared type 0xD00", 0xD01, true},
      {"a head-shared type 0x1300", 0x1301, true},
      {"a head-shared type 0x900", 0x901, false},
      {"the large alignment", 0x4000001, true},
      {"direction 1 asked", 0x10001, true},
      {"direction 2 asked for type 0xC00", 0x20C01, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CMM_SURFACE_DESC d{};
    ASSERT_EQ(Alloc(k.flags, &d), CMM_OK);
    EXPECT_EQ(d.ulPoolOffset < middle, k.bottom) << std::hex << d.ulPoolOffset;
    EXPECT_EQ(Free(d.hSurface, 4), CMM_OK);
  }
  CMM_SetDisplaySurface(slot, client, 0, 0);
}

// The walk over a range meets the surfaces whose frame-buffer memory lies in it, in list order, filtered
// by their flags; a caller that destroys the surface it is given and the next one with it loses no
// surface of the walk.
TEST_F(Surfaces, TheWalkOverARangeMeetsTheSurfacesInIt) {
  ASSERT_NE(target, nullptr);
  CMM_SURFACE_DESC d[4]{};
  for (ULONG i = 0; i < 4; ++i) ASSERT_EQ(Alloc(i == 3 ? 0x021 : 0x001, &d[i]), CMM_OK);
  const CMM_POOL& fb = slot->pPools->aPools[CMM_POOL_FB];
  const ULONG low = fb.ulCardAddress, high = fb.ulCardAddress + fb.ulTotal;
  auto walk = [&](ULONG start, ULONG end, ULONG match, ULONG mask) {
    std::vector<ULONG> met;
    CMM_SURFACE_ITERATOR it;
    CMM_BeginSurfaceWalk(&it, slot, start);
    while (CMM_SURFACE* s = CMM_NextSurfaceInRange(&it, match, mask, end)) met.push_back(s->hSurface);
    return met;
  };
  const std::vector<ULONG> all{d[0].hSurface, d[1].hSurface, d[2].hSurface, d[3].hSurface};
  EXPECT_EQ(walk(low, high, 0, 0), all);
  EXPECT_EQ(walk(d[1].ulPoolOffset, d[1].ulPoolOffset + 1, 0, 0), std::vector<ULONG>{d[1].hSurface});
  EXPECT_EQ(walk(d[1].ulPoolOffset + d[1].ulBytes - 1, d[1].ulPoolOffset + d[1].ulBytes, 0, 0),
            std::vector<ULONG>{d[1].hSurface}) << "its last byte";
  EXPECT_EQ(walk(low, high, 0x20, CMM_SURF_CLASS_MASK), std::vector<ULONG>{d[3].hSurface}) << "class 2 only";
  EXPECT_TRUE(walk(high, high, 0, 0).empty());
  // The caller destroys the surface it was given and the one after it.
  std::vector<ULONG> met;
  CMM_SURFACE_ITERATOR it;
  CMM_BeginSurfaceWalk(&it, slot, low);
  while (CMM_SURFACE* s = CMM_NextSurfaceInRange(&it, 0, 0, high)) {
    met.push_back(s->hSurface);
    if (s->hSurface == d[0].hSurface) {
      CMM_DestroySurface(client, Record(d[1].hSurface));
      CMM_DestroySurface(client, s);
    }
  }
  EXPECT_EQ(met, (std::vector<ULONG>{d[0].hSurface, d[2].hSurface, d[3].hSurface}));
}

// A window-restricted surface (class 8) lies inside the display window, the frame buffer between the
// heads' areas less twice the larger recorded display size on each side; a window that cannot hold it
// answers 10.
struct WindowCase {
  const char* name;
  ULONG width, height;  // of the display recorded before the first allocation
  ULONG code;
  ULONG flags = 0x081;
  ULONG slot = 0;
};
class WindowRestricted : public Surfaces, public ::testing::WithParamInterface<WindowCase> {};
TEST_P(WindowRestricted, ASurfaceLiesInsideTheDisplayWindow) {
  ASSERT_NE(target, nullptr);
  const WindowCase& k = GetParam();
  CMM_SURFACE_MANAGER* m = slot->pSurfaces;
  if (k.width) CMM_RecordDisplaySize(slot, k.width, k.height, 32, 1);
  const ULONG d = 2 * m->aulDisplaySize[0];
  CMM_SURFACE_DESC s{};
  CMM_ALLOC_REQUEST r = Request(k.flags);
  r.ulSlot = k.slot;
  ASSERT_EQ(Alloc(r, &s), k.code);
  if (k.code != CMM_OK) return;
  if (k.flags & CMM_REQ_FIXED_SLOT) {
    const ULONG size = slot->pPools->ulMemorySize / CMM_SlotDivisor(slot->ulChipFamily);
    const ULONG first = CMM_FrameBufferBase(m) + k.slot * size;
    EXPECT_GE(s.ulPoolOffset, first) << "inside its slot";
    EXPECT_LE(s.ulPoolOffset + s.ulBytes, first + size);
  }
  EXPECT_EQ(m->ulWindowStart, m->aHeadAreas[0].ulStart + d);
  EXPECT_EQ(m->ulWindowEnd, m->aHeadAreas[1].ulEnd - d - 1);
  EXPECT_GE(s.ulPoolOffset, m->ulWindowStart);
  EXPECT_LE(s.ulPoolOffset + s.ulBytes - 1, m->ulWindowEnd);
  EXPECT_TRUE(Record(s.hSurface)->flState & CMM_SS_WINDOW_RESTRICTED);
  EXPECT_EQ(s.flWindow & 3, 0u) << "window bits are for classes below 8";
  EXPECT_EQ(Free(s.hSurface, 4), CMM_OK);
}
const WindowCase kWindowCases[] = {
    {"NoDisplayRecorded", 0, 0, CMM_OK},
    {"ASmallDisplay", 64, 64, CMM_OK},
    {"ADisplayTooLargeForAWindow", 4096, 4096, CMM_ERR_NO_FB_MEMORY},
    // The second slot reaches the visible frame buffer's top, above the window's end: the top-down
    // placement then lies in the part of the slot inside the window.
    {"AFixedSlotCutToTheWindow", 64, 64, CMM_OK, 0x8000081, 1},
};
INSTANTIATE_TEST_SUITE_P(Cases, WindowRestricted, ::testing::ValuesIn(kWindowCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Surfaces, ChecksRunInOrderAndWriteNothing) {
  ASSERT_NE(target, nullptr);
  CMM_ALLOC_REQUEST r = Request(0x001);
  CMM_SURFACE_DESC d{};
  d.ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
  r.ulSize = CMM_ALLOC_REQUEST_SIZE - 1;
  EXPECT_EQ(CMM_AllocSurface(nullptr, &r, &d), CMM_ERR_BAD_INPUT);
  r.ulSize = CMM_ALLOC_REQUEST_SIZE;
  EXPECT_EQ(CMM_AllocSurface(client, &r, nullptr), CMM_ERR_BAD_OUTPUT);
  CMM_SURFACE_DESC short_answer{};
  short_answer.ulSize = CMM_SURFACE_DESC_SIZE - 1;
  EXPECT_EQ(CMM_AllocSurface(client, &r, &short_answer), CMM_ERR_BAD_OUTPUT) << "an answer too small";
  EXPECT_EQ(short_answer.hSurface, 0u);
  EXPECT_EQ(CMM_AllocSurface(nullptr, &r, &d), CMM_ERR_NULL_CLIENT);
  for (ULONG h : {0u, 0xFFFFu, target->hHandle + 100}) {
    r.hClient = h;
    EXPECT_EQ(CMM_AllocSurface(client, &r, &d), CMM_ERR_INVALID_HANDLE) << h;
  }
  EXPECT_EQ(d.ulSize, CMM_SURFACE_DESC_SIZE);
  EXPECT_EQ(d.hSurface, 0u) << "nothing written";
  CMM_SURFACE_DESC out{};
  for (ULONG h : {0u, 0x7FFFu, 0xFFFFFFFFu}) EXPECT_EQ(Describe(h, &out), CMM_ERR_INVALID_SURFACE) << h;
  EXPECT_EQ(Free(0x7FFF, 4), CMM_OK);  // names nothing: nothing to free
  EXPECT_EQ(Restore(0x7FFF, &out), CMM_ERR_INVALID_SURFACE);
  EXPECT_EQ(out.hSurface, 0u) << "nothing written";
  EXPECT_EQ(out.ulBytes, 0u);
}

TEST_F(Surfaces, LazyFreesAreReclaimedWhenMemoryRunsShort) {
  ASSERT_NE(target, nullptr);
  // Four of the five free megabytes of the visible frame buffer, freed lazily: it stays and still describes.
  CMM_SURFACE_DESC big{};
  ASSERT_EQ(Alloc(0x001, &big, 1024, 1024), CMM_OK);
  ASSERT_EQ(Free(big.hSurface, 0), CMM_OK);
  CMM_SURFACE_DESC d{};
  ASSERT_EQ(Describe(big.hSurface, &d), CMM_OK);
  EXPECT_EQ(CMM_SurfaceClass(d.flFlags), CMM_CLASS_LAZY);
  EXPECT_EQ(slot->pSurfaces->ulLazySurfaces, 1u);
  // The next request that does not fit beside it takes its place.
  CMM_SURFACE_DESC next{};
  ASSERT_EQ(Alloc(0x001, &next, 1024, 1024), CMM_OK);
  EXPECT_EQ(Record(big.hSurface), nullptr);
  EXPECT_EQ(slot->pSurfaces->ulLazySurfaces, 0u);
  EXPECT_EQ(Free(next.hSurface, 4), CMM_OK);
}

TEST_F(Surfaces, ATimedFreeKeepsTheBlockUntilTheStampRetires) {
  ASSERT_NE(target, nullptr);
  QS_STATE* q = slot->pQueue;
  ASSERT_NE(q->pucWriteBack, nullptr);
  const ULONG before = InUse(CMM_POOL_FB);
  CMM_SURFACE_DESC d{};
  ASSERT_EQ(Alloc(0x001, &d, 256, 256), CMM_OK);
  Retire(100);
  const LONGLONG retired = 100;
  // A stamp the chip has not reached: the record goes now, the block waits.
  ASSERT_EQ(Free(d.hSurface, 1, static_cast<ULONGLONG>(retired + 5)), CMM_OK);
  EXPECT_EQ(Record(d.hSurface), nullptr);
  EXPECT_GT(InUse(CMM_POOL_FB), before);
  Retire(retired + 4);
  CMM_ReleaseRetiredBlocks(slot->pSurfaces, kFbKinds);
  EXPECT_GT(InUse(CMM_POOL_FB), before);
  Retire(retired + 5);
  EXPECT_TRUE(CMM_ReleaseRetiredBlocks(slot->pSurfaces, kFbKinds));
  EXPECT_EQ(InUse(CMM_POOL_FB), before);
  // A stamp already retired frees at once.
  ASSERT_EQ(Alloc(0x001, &d, 256, 256), CMM_OK);
  ASSERT_EQ(Free(d.hSurface, 1, static_cast<ULONGLONG>(retired)), CMM_OK);
  EXPECT_EQ(InUse(CMM_POOL_FB), before);
}

TEST_F(Surfaces, AFreedDisplaySurfaceIsRetainedOnce) {
  ASSERT_NE(head_target, nullptr);
  CMM_SURFACE_DESC d1{}, d2{};
  ASSERT_EQ(Alloc(Request(0x501, 640, 480, 6, 1, head_target), &d1), CMM_OK);
  EXPECT_TRUE(d1.flFlags & CMM_SURF_DISPLAY);
  EXPECT_FALSE(d1.flFlags & CMM_SURF_DISPLAY_16BPP);
  EXPECT_EQ(CMM_SurfaceClass(d1.flFlags), CMM_CLASS_HEAD_WINDOW);
  // Placed at a page next to head 1's area, owned by the head's object.
  EXPECT_EQ(d1.ulPoolOffset % CMM_PAGE_SIZE, 0u);
  EXPECT_GE(d1.ulPoolOffset, display.ulCardOffset + display.ulSize);
  EXPECT_EQ(Record(d1.hSurface)->pOwner, client->pHandleObject);
  // Only a usage-4 target may ask for a display surface.
  CMM_SURFACE_DESC none{};
  EXPECT_EQ(Alloc(Request(0x501, 640, 480, 6, 1, target), &none), CMM_ERR_INVALID_HANDLE);
  ASSERT_EQ(Free(d1.hSurface, 4), CMM_OK);
  ASSERT_NE(Record(d1.hSurface), nullptr);
  EXPECT_TRUE(Record(d1.hSurface)->flState & CMM_SS_RETAINED);
  EXPECT_EQ(client->pRetainedDisplay, Record(d1.hSurface));
  // Freeing it again keeps it; a new display surface replaces it.
  ASSERT_EQ(Free(d1.hSurface, 4), CMM_OK);
  EXPECT_NE(Record(d1.hSurface), nullptr);
  ASSERT_EQ(Alloc(Request(0x501, 320, 200, 4, 1, head_target), &d2), CMM_OK);
  EXPECT_TRUE(d2.flFlags & CMM_SURF_DISPLAY_16BPP);
  EXPECT_EQ(client->pRetainedDisplay, nullptr);
  EXPECT_EQ(Record(d1.hSurface), nullptr);
  // A pinned display surface stops a range eviction.
  EXPECT_FALSE(CMM_EvictRange(slot->pSurfaces, d2.ulPoolOffset, d2.ulPoolOffset + 16, client));
  EXPECT_NE(Record(d2.hSurface), nullptr);
}

// A head's area follows its head-window surfaces on its growing side: each one placed just outside moves
// the area's end up, freeing the outer one brings the end back to the inner one's, and freeing the last
// one leaves the area as it was.
TEST_F(Surfaces, TheHeadsAreaFollowsItsHeadWindowSurfaces) {
  ASSERT_NE(head_target, nullptr);
  const CMM_HEAD_AREA& area = slot->pSurfaces->aHeadAreas[0];
  ASSERT_TRUE(area.ucFlags & 1) << "head 1 grows upward";
  CMM_SURFACE_DESC inner{}, outer{};
  ASSERT_EQ(Alloc(Request(0x071, 64, 64, 6, 1, head_target), &inner), CMM_OK);
  EXPECT_EQ(CMM_SurfaceClass(inner.flFlags), CMM_CLASS_HEAD_WINDOW);
  EXPECT_EQ(area.ulEnd, inner.ulPoolOffset + inner.ulBytes);
  ASSERT_EQ(Alloc(Request(0x071, 64, 64, 6, 1, head_target), &outer), CMM_OK);
  EXPECT_GE(outer.ulPoolOffset, inner.ulPoolOffset + inner.ulBytes);
  EXPECT_EQ(area.ulEnd, outer.ulPoolOffset + outer.ulBytes);
  ASSERT_EQ(Free(outer.hSurface, 4), CMM_OK);
  EXPECT_EQ(area.ulEnd, inner.ulPoolOffset + inner.ulBytes);
  ASSERT_EQ(Free(inner.hSurface, 4), CMM_OK);
  EXPECT_EQ(area.ulEnd, inner.ulPoolOffset + inner.ulBytes) << "with none left the area stays";
}

// The ring and the command-buffer heap taken from the top of the frame buffer (a board without AGP): the
// second head's area starts below them, so its display surface finds room and leaves the heap whole.
class HeapOnTheCard : public Surfaces {
 protected:
  HeapOnTheCard() : Surfaces(26, CMM_POOL_FB) {}
};

TEST_F(HeapOnTheCard, TheSecondHeadsDisplayGoesBelowTheHeapAtTheTop) {
  ASSERT_NE(client, nullptr);
  const CMM_SEGMENT* heap = slot->pQueue->pHeapSegment;
  ASSERT_NE(heap, nullptr);
  ASSERT_EQ(slot->pQueue->ulHeapKind, CMM_POOL_FB);
  const CMM_HEAD_AREA& area = slot->pSurfaces->aHeadAreas[1];
  EXPECT_EQ(area.ulStart, area.ulEnd);
  EXPECT_LE(area.ulEnd, heap->ulCardAddress);
  EXPECT_GT(area.ulEnd, slot->pSurfaces->aHeadAreas[0].ulEnd);

  CMM_CLIENT* two = nullptr;
  CMM_SURFACE_DESC d{};
  ASSERT_NO_FATAL_FAILURE(SecondHeadDisplay(&two, &d));
  EXPECT_LE(d.ulPoolOffset + d.ulBytes, heap->ulCardAddress);
  EXPECT_EQ(area.ulStart, d.ulPoolOffset);
  EXPECT_EQ(Record(d.hSurface)->pOwner, two->pHandleObject);
}

// A board whose miniport leaves the PCI-GART table to the module: the table is taken from the top of the
// frame buffer, so the display surface still starts the frame buffer and the mode set goes through; the
// miniport is given the table's addresses. Each head's fixed surface lies at its own end.
class ModuleMadeGartTable : public Surfaces {
 protected:
  ModuleMadeGartTable() : Surfaces(26, 0, MP_PCIGART_INFO{0x4000, 4096, nullptr, 0, 0}) {}
};

TEST_F(ModuleMadeGartTable, TheTableComesFromTheTopAndTheDisplayStartsTheFrameBuffer) {
  ASSERT_NE(target, nullptr) << "the mode set failed";
  CMM_SURFACE_MANAGER* m = slot->pSurfaces;
  const ULONG top = 8 * kMiB;  // the visible frame buffer's end
  auto span = [](const CMM_LAYOUT_SURFACE& s) {
    return std::pair<ULONG, ULONG>{s.Alloc.pSegment->ulCardAddress + s.Alloc.pBlock->ulOffset, s.Alloc.pBlock->ulSize};
  };
  EXPECT_EQ(display.ulCardOffset, 0u);
  ASSERT_NE(m->PciGartTable.Alloc.pBlock, nullptr);
  EXPECT_EQ(span(m->PciGartTable), (std::pair<ULONG, ULONG>{top - 0x4000, 0x4000}));
  EXPECT_TRUE(m->bPciGartTableMade);
  EXPECT_TRUE(m->bPciGartSetUp);
  const auto setup = miniport.requests(IOCTL_MP_SETUP_PCIGART);
  ASSERT_EQ(setup.size(), 1u);
  MP_PCIGART_INFO sent{};
  std::memcpy(&sent, setup[0].input.data(), sizeof sent);
  EXPECT_EQ(sent.pvTable, m->PciGartTable.Alloc.pSegment->pucKernelAddress + m->PciGartTable.Alloc.pBlock->ulOffset);
  // Head 1's fixed surface from the bottom, head 2's from the top (below the table); the heads' areas
  // lie between them.
  EXPECT_LT(span(m->aFixed[0]).first, 4 * kMiB);
  EXPECT_EQ(span(m->aFixed[1]), (std::pair<ULONG, ULONG>{top - 0x4000 - CMM_FIXED_SURFACE_BYTES, CMM_FIXED_SURFACE_BYTES}));
  EXPECT_GE(m->aHeadAreas[0].ulStart, span(m->aFixed[0]).first + CMM_FIXED_SURFACE_BYTES);
  EXPECT_EQ(m->aHeadAreas[1].ulEnd, span(m->aFixed[1]).first);
  // A display surface of head 2 goes just below its fixed surface.
  CMM_CLIENT* two = nullptr;
  CMM_SURFACE_DESC d{};
  ASSERT_NO_FATAL_FAILURE(SecondHeadDisplay(&two, &d));
  EXPECT_EQ(d.ulPoolOffset + d.ulBytes, span(m->aFixed[1]).first);
}

TEST_F(Surfaces, AReLayoutEvictsHeadBoundAndMovesMovableSurfaces) {
  ASSERT_NE(target, nullptr);
  CMM_SURFACE_DESC bound{}, movable{};
  ASSERT_EQ(Alloc(0x011, &bound, 128, 128), CMM_OK);
  ASSERT_EQ(Alloc(0x021, &movable, 128, 128), CMM_OK);
  ASSERT_NE(movable.pvKernelAddress, nullptr);
  auto* pixels = static_cast<ULONG*>(movable.pvKernelAddress);
  for (ULONG i = 0; i < movable.ulBytes / 4; ++i) pixels[i] = i * 2654435761u;
  const ULONG fbBefore = InUse(CMM_POOL_FB);
  CMM_MODE m = Mode(client, 1);
  CMM_MODE_RESULT mr{};
  mr.ulSize = CMM_MODE_RESULT_SIZE;
  ASSERT_TRUE(CMM_SetDisplayMode(slot, &m, &mr));
  CMM_SURFACE_DESC d{};
  EXPECT_EQ(Describe(bound.hSurface, &d), CMM_ERR_SURFACE_RELEASED);
  EXPECT_EQ(Describe(movable.hSurface, &d), CMM_ERR_SURFACE_EVICTED);
  CMM_SURFACE* s = Record(movable.hSurface);
  ASSERT_NE(s->pSegment, nullptr);
  EXPECT_NE(s->pSegment->ulKind, CMM_POOL_FB);
  EXPECT_LT(InUse(CMM_POOL_FB), fbBefore);
  // The restore brings it back into the frame buffer with its pixels.
  ASSERT_EQ(Restore(movable.hSurface, &d), CMM_OK);
  EXPECT_EQ(CMM_SurfaceLocation(d.flFlags), 1u);
  EXPECT_FALSE(d.flFlags & CMM_SURF_EVICTED);
  auto* back = static_cast<const ULONG*>(d.pvKernelAddress);
  bool same = true;
  for (ULONG i = 0; i < d.ulBytes / 4 && same; ++i) same = back[i] == i * 2654435761u;
  EXPECT_TRUE(same);
  EXPECT_EQ(Restore(movable.hSurface, &d), CMM_ERR_NOT_EVICTED);
  EXPECT_EQ(Restore(bound.hSurface, &d), CMM_ERR_RESTORE_RELEASED);
}

// A mode set evicts every head-bound surface of its head, even one that a pinned display surface stands
// before (the frame-buffer walk stops there). A head-bound request that AGP serves becomes a system-side
// surface (class 4): it is not the head's to lose, keeps its memory across the mode set and is not
// counted as reclaimable.
TEST_F(Surfaces, AModeSetEvictsEveryHeadBoundSurfaceOfItsHead) {
  ASSERT_NE(head_target, nullptr);
  CMM_SURFACE_DESC shown{}, bound{}, agp{};
  ASSERT_EQ(Alloc(Request(0x501, 64, 64, 6, 1, head_target), &shown), CMM_OK);  // pinned
  ASSERT_EQ(Alloc(Request(0x011, 64, 64, 6, 1, head_target), &bound), CMM_OK);
  ASSERT_EQ(Alloc(0x012, &agp, 128, 128), CMM_OK);  // location 2 (AGP), class 1
  ASSERT_EQ(Record(agp.hSurface)->pSegment->ulKind, CMM_POOL_AGP);
  EXPECT_EQ(CMM_SurfaceClass(agp.flFlags), CMM_CLASS_SYSTEM);
  EXPECT_EQ(CMM_ReclaimableBytes(slot->pSurfaces, CMM_POOL_AGP), 0u);
  const ULONG agpInUse = InUse(CMM_POOL_AGP);
  CMM_MODE m = Mode(client, 1);
  CMM_MODE_RESULT mr{};
  mr.ulSize = CMM_MODE_RESULT_SIZE;
  ASSERT_TRUE(CMM_SetDisplayMode(slot, &m, &mr));
  CMM_SURFACE_DESC d{};
  EXPECT_EQ(Describe(bound.hSurface, &d), CMM_ERR_SURFACE_RELEASED) << "behind the pinned display surface";
  EXPECT_EQ(Describe(shown.hSurface, &d), CMM_OK);
  EXPECT_EQ(Describe(agp.hSurface, &d), CMM_OK);
  EXPECT_EQ(InUse(CMM_POOL_AGP), agpInUse);
}

TEST_F(Surfaces, AMovableSurfaceWithNowhereToGoIsReleased) {
  ASSERT_NE(target, nullptr);
  CMM_SURFACE_DESC movable{};
  ASSERT_EQ(Alloc(0x021, &movable, 1024, 1024), CMM_OK);
  // The system-side pools cannot grow and are filled until none has a page left.
  miniport.out_of_memory = true;
  miniport.max_video_block = 0;
  miniport.fail(IOCTL_MP_ALLOC_MEMORY);
  for (ULONG location : {2u, 3u, 5u})
    for (ULONG side : {512u, 128u, 32u}) {
      CMM_SURFACE_DESC filler{};
      for (int i = 0; i < 1024 && Alloc(location, &filler, side, side) == CMM_OK; ++i) {
      }
    }
  EXPECT_TRUE(CMM_EvictHeadFrameBufferSurfaces(client));
  CMM_SURFACE_DESC d{};
  EXPECT_EQ(Describe(movable.hSurface, &d), CMM_ERR_SURFACE_RELEASED);
  EXPECT_EQ(Restore(movable.hSurface, &d), CMM_ERR_RESTORE_RELEASED);
  EXPECT_EQ(slot->pSurfaces->ulMovableSurfaces, 0u);
  EXPECT_EQ(Free(movable.hSurface, 4), CMM_OK);
  EXPECT_EQ(Record(movable.hSurface), nullptr);
}

TEST_F(Surfaces, AnObjectTakesItsSurfacesWithIt) {
  ASSERT_NE(target, nullptr);
  const std::vector<ULONG> before = AllInUse();
  CMM_CLIENT_OBJECT* o = CMM_CreateClientObject(client, 0x320, nullptr, 0, nullptr);
  ASSERT_NE(o, nullptr);
  CMM_SURFACE_DESC a{}, b{};
  ASSERT_EQ(Alloc(Request(0x001, 64, 64, 6, 1, o), &a), CMM_OK);
  ASSERT_EQ(Alloc(Request(0x002, 64, 64, 6, 1, o), &b), CMM_OK);
  EXPECT_EQ(CMM_DestroyClientObject(client, o), CMM_OK);
  EXPECT_EQ(Record(a.hSurface), nullptr);
  EXPECT_EQ(Record(b.hSurface), nullptr);
  EXPECT_EQ(AllInUse(), before);
}

TEST_F(Surfaces, BufferSurfaces) {
  ASSERT_NE(target, nullptr);
  struct Case {
    ULONG size, flags, bytes, alignment, offset, code;
  } cases[] = {
      {24, 0x601, 0x10000, 0, 0, CMM_OK},
      {40, 0x602, 0x10000, 0, 4, CMM_OK},  // no alignment: the offset is reset
      {40, 0x601, 0x10000, 256, 16, CMM_OK},
      {40, 0x601, 0x10000, 256, 256, CMM_ERR_BAD_BUFFER_OFFSET},
      {32, 0x601, 0x10000, 0, 0, CMM_ERR_BAD_INPUT},
      {24, 0x501, 0x10000, 0, 0, CMM_ERR_WRONG_TYPE},
      {24, 0x600, 0x10000, 0, 0, CMM_ERR_BAD_REQUEST},
      {24, 0x8000602, 0x10000, 0, 0, CMM_ERR_BAD_REQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.flags << " " << c.offset);
    const std::vector<ULONG> before = AllInUse();
    CMM_BUFFER_REQUEST r{};
    r.ulSize = c.size;
    r.flFlags = c.flags;
    r.hClient = target->hHandle;
    r.ulBytes = c.bytes;
    r.ulAlignment = c.alignment;
    r.ulOffset = c.offset;
    CMM_SURFACE_DESC d{};
    ASSERT_EQ(CMM_AllocBufferSurface(client, &r, &d), c.code);
    if (c.code) {
      EXPECT_EQ(d.ulSize, 0u);
      EXPECT_EQ(AllInUse(), before);
      continue;
    }
    EXPECT_EQ(d.ulBytes, c.bytes);
    EXPECT_EQ(d.ulPitch, c.bytes);
    if (c.alignment) {
      EXPECT_EQ(d.ulPoolOffset % c.alignment, c.offset);
    }
    EXPECT_EQ(Free(d.hSurface, 4), CMM_OK);
    EXPECT_EQ(AllInUse(), before);
  }
}

TEST_F(Surfaces, FixedSlotsDivideTheKeptMemorySize) {
  ASSERT_NE(target, nullptr);
  // The pools keep the memory size; with none there are no fixed slots.
  slot->pPools->ulMemorySize = 0;
  CMM_ALLOC_REQUEST r = Request(0x8000001, 64, 64);
  CMM_SURFACE_DESC d{};
  EXPECT_EQ(Alloc(r, &d), CMM_ERR_BAD_REQUEST);
  slot->pPools->ulMemorySize = 16 * kMiB;
  r.ulSlot = 4;  // a quarter each: four slots
  EXPECT_EQ(Alloc(r, &d), CMM_ERR_BAD_REQUEST);
  r.ulSlot = 1;
  ASSERT_EQ(Alloc(r, &d), CMM_OK);
  const ULONG base = slot->pPools->aPools[CMM_POOL_FB].ulCardAddress;
  EXPECT_GE(d.ulPoolOffset, base + 4 * kMiB);
  EXPECT_LT(d.ulPoolOffset, base + 8 * kMiB);
}

TEST_F(Surfaces, WithoutDepthMemoriesNoAuxiliaryBufferIsAttached) {
  ASSERT_NE(target, nullptr);
  const std::vector<ULONG> before = AllInUse();
  CMM_SURFACE_DESC d{};
  EXPECT_EQ(Alloc(0x100001, &d, 64, 64), CMM_ERR_NO_ZMASK);  // family 26 has none
  EXPECT_EQ(Alloc(0x200001, &d, 64, 64), CMM_ERR_NO_HIZ);
  EXPECT_EQ(Alloc(0x080001, &d, 64, 64), CMM_ERR_NO_CMASK);
  EXPECT_EQ(AllInUse(), before);
}

TEST_F(Surfaces, RoomIsMadeForAClassSixSurfaceOnlyFromOwnersThatYield) {
  ASSERT_NE(target, nullptr);
  CMM_CLIENT_OBJECT* yielding = CMM_CreateClientObject(client, 0x40310, nullptr, 0, nullptr);
  ASSERT_NE(yielding, nullptr);
  ASSERT_TRUE(yielding->flFlags & 0x40000);
  auto fill = [&](const CMM_CLIENT_OBJECT* o) {
    std::vector<ULONG> made;
    for (ULONG side : {512u, 128u, 32u}) {
      CMM_SURFACE_DESC d{};
      for (int i = 0; i < 256 && Alloc(Request(0x011, side, side, 6, 1, o), &d) == CMM_OK; ++i) made.push_back(d.hSurface);
    }
    return made;
  };
  const std::vector<ULONG> kept = fill(target);
  ASSERT_FALSE(kept.empty());
  const std::vector<ULONG> before = AllInUse();
  CMM_SURFACE_DESC d{};
  EXPECT_EQ(Alloc(0x061, &d, 512, 512), CMM_ERR_NO_FB_MEMORY);
  EXPECT_EQ(AllInUse(), before);
  for (ULONG h : kept) ASSERT_EQ(Free(h, 4), CMM_OK);
  const std::vector<ULONG> yielded = fill(yielding);
  ASSERT_EQ(Alloc(0x061, &d, 512, 512), CMM_OK);
  EXPECT_EQ(CMM_SurfaceClass(d.flFlags), CMM_CLASS_MAKE_ROOM);
  size_t released = 0;
  CMM_SURFACE_DESC r{};
  for (ULONG h : yielded) released += Describe(h, &r) == CMM_ERR_SURFACE_RELEASED;
  EXPECT_GT(released, 0u);
}

TEST_F(Surfaces, ThePreserveListNamesTheMovableFrameBufferSurfaces) {
  ASSERT_NE(target, nullptr);
  CMM_SURFACE_DESC movable{}, fixed{}, agp{};
  ASSERT_EQ(Alloc(0x021, &movable, 128, 64), CMM_OK);
  ASSERT_EQ(Alloc(0x001, &fixed, 128, 64), CMM_OK);
  ASSERT_EQ(Alloc(0x022, &agp, 128, 64), CMM_OK);  // class 4 outside the frame buffer
  CMM_BuildPreserveList(0, client);
  auto* list = static_cast<MP_REGION_SAVE_LIST*>(second);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->ulCount, 1u);
  EXPECT_EQ(list->pEntries[0].ulOffset, movable.ulPoolOffset - slot->pPools->aPools[CMM_POOL_FB].ulCardAddress);
  EXPECT_EQ(list->pEntries[0].ulLength, movable.ulBytes);
  EXPECT_EQ(list->pEntries[0].ulFlags, 0u);
  EXPECT_EQ(list->ulGartTotal, 0u);
  CMM_FreePreserveList(0, client);
  EXPECT_EQ(second, nullptr);
}

TEST_F(Surfaces, HeadEvictionStopsAtAPinnedDisplaySurface) {
  ASSERT_NE(head_target, nullptr);
  CMM_SURFACE_DESC bound{}, shown{};
  ASSERT_EQ(Alloc(0x011, &bound, 64, 64), CMM_OK);
  EXPECT_TRUE(CMM_EvictHeadSurfaces(slot, client));
  CMM_SURFACE_DESC d{};
  EXPECT_EQ(Describe(bound.hSurface, &d), CMM_ERR_SURFACE_RELEASED);
  ASSERT_EQ(Alloc(Request(0x501, 64, 64, 6, 1, head_target), &shown), CMM_OK);
  EXPECT_FALSE(CMM_EvictHeadSurfaces(slot, client));
  EXPECT_EQ(Describe(shown.hSurface, &d), CMM_OK);
  // Freed while shown (a mode change lets go of its primary), it is retained: it stays in place and no
  // longer stops the head's eviction, which still takes the rest.
  ASSERT_EQ(Alloc(0x011, &bound, 64, 64), CMM_OK);
  ASSERT_EQ(Free(shown.hSurface, 4), CMM_OK);
  EXPECT_TRUE(CMM_EvictHeadSurfaces(slot, client));
  EXPECT_EQ(Describe(bound.hSurface, &d), CMM_ERR_SURFACE_RELEASED);
}

ULONG Encoded(ULONG code) { return code ^ CMMQS_ESCAPE_ENCODING; }

class Registers : public Surfaces {
 protected:
  explicit Registers(ULONG family = 26) : Surfaces(family) {}
  ULONG Tile(ULONG h, ULONG tiling, ULONG flags = 0, ULONG offset = 0) {
    CMM_TILING_REQUEST t{};
    t.ulSize = CMM_TILING_REQUEST_SIZE;
    t.flFlags = flags;
    t.hSurface = h;
    t.ulTiling = tiling;
    t.ulOffset = offset;
    t.ulFormat = 0xFFFFFFFF;
    return CMM_SetSurfaceTiling(client, &t);
  }
  ULONG Release(ULONG h, ULONG flags = 0) {
    CMM_REGISTER_REQUEST r{};
    r.ulSize = CMM_REGISTER_REQUEST_SIZE;
    r.flFlags = flags;
    r.hSurface = h;
    return CMM_ReleaseSurfaceRegisters(client, &r);
  }
  std::array<ULONG, 3> Window(ULONG i) { return {registers[0x2C1 + 4 * i], registers[0x2C2 + 4 * i], registers[0x2C3 + 4 * i]}; }
};

TEST_F(Registers, ATiledSurfaceHoldsARegisterOverItsBytes) {
  ASSERT_NE(target, nullptr);
  CMM_SURFACE_DESC d{};
  ASSERT_EQ(Alloc(Request(0x80000001, 256, 64, 6, 2), &d), CMM_OK);
  EXPECT_TRUE(d.flFlags & CMM_SURF_HOLDS_REGISTERS);
  const ULONG first = d.ulPoolOffset - slot->pPools->aPools[CMM_POOL_FB].ulCardAddress;
  // Generation 2: pitch / 8 with mode 2's bits; the last byte inclusive.
  EXPECT_EQ(Window(0), (std::array<ULONG, 3>{first, first + d.ulPitch * 64 - 1, d.ulPitch / 8 | 0x10000}));
  // The same mode again holds it twice and programs nothing; another mode is refused.
  registers[0x2C3] = 0;
  EXPECT_EQ(Tile(d.hSurface, 2), CMM_OK);
  EXPECT_EQ(Record(d.hSurface)->ulRegisterHolds, 2u);
  EXPECT_EQ(registers[0x2C3], 0u);
  EXPECT_EQ(Tile(d.hSurface, 3), CMM_ERR_REGISTER_TILING);
  // The restore writes every register from what was saved.
  QS_RestoreRegisters(slot);
  EXPECT_EQ(registers[0x2C3], d.ulPitch / 8 | 0x10000);
  // Two holds: the first release keeps the register, the second clears it.
  EXPECT_EQ(Release(d.hSurface), CMM_OK);
  EXPECT_EQ(Window(0)[2], d.ulPitch / 8 | 0x10000);
  EXPECT_EQ(Release(d.hSurface), CMM_OK);
  EXPECT_EQ(Window(0), (std::array<ULONG, 3>{0, 0, 0}));
  EXPECT_EQ(slot->pSurfaces->aflRegistersInUse[0] & 1, 0u);
  EXPECT_EQ(Release(d.hSurface), CMM_OK);  // nothing held: nothing to release
}

// The family's restore routine writes every surface register again from its saved record and clears
// bit 8 of the surface control register; a device with a GART pool keeps no copy of that register's
// value. A mode set on a laid-out device runs it after its head's surfaces went.
TEST_F(Registers, TheFamilysRestoreRoutineRunsAtTheRestoreAndAtAModeSet) {
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(slot->pQueue->Hooks.RestoreRegisters, &CMM_RestoreRegisters);
  CMM_SURFACE_DESC d{};
  ASSERT_EQ(Alloc(Request(0x80000001, 256, 64, 6, 2), &d), CMM_OK);
  const std::array<ULONG, 3> held = Window(0);
  ASSERT_EQ(held[2], d.ulPitch / 8 | 0x10000);
  auto clobber = [&] {
    for (ULONG i = 0x2C1; i <= 0x2C3; ++i) registers[i] = 0x5A5A;
    registers[704] = 0x3FF;
  };
  clobber();
  g_CmmModule.ulSavedLocationValue = 0x1234;
  QS_RestoreRegisters(slot);
  EXPECT_EQ(Window(0), held);
  EXPECT_EQ(registers[704], 0x2FFu);
  EXPECT_EQ(g_CmmModule.ulSavedLocationValue, 0x1234u);
  clobber();
  CMM_MODE m = Mode(client, 1);
  CMM_MODE_RESULT mr{};
  mr.ulSize = CMM_MODE_RESULT_SIZE;
  ASSERT_TRUE(CMM_SetDisplayMode(slot, &m, &mr));
  EXPECT_TRUE(Record(d.hSurface)->flFlags & (CMM_SURF_EVICTED | CMM_SURF_RELEASED)) << "the head's surfaces go first";
  EXPECT_EQ(Window(0), (std::array<ULONG, 3>{0, 0, 0})) << "written from the saved record";
  EXPECT_EQ(registers[704], 0x2FFu);
}

TEST_F(Registers, RegistersRunOutAndGoWithTheirSurfaces) {
  ASSERT_NE(target, nullptr);
  std::vector<ULONG> held;
  for (ULONG i = 0; i < slot->pSurfaces->ulRegisterCount; ++i) {
    CMM_SURFACE_DESC d{};
    ASSERT_EQ(Alloc(Request(0x80000001, 64, 16, 6, 3), &d), CMM_OK) << i;
    held.push_back(d.hSurface);
  }
  const std::vector<ULONG> before = AllInUse();
  CMM_SURFACE_DESC d{};
  EXPECT_EQ(Alloc(Request(0x80000001, 64, 16, 6, 3), &d), CMM_ERR_NO_SURFACE_REGISTER);
  EXPECT_EQ(AllInUse(), before);  // the new surface went again
  ASSERT_EQ(Free(held[3], 4), CMM_OK);
  EXPECT_EQ(Window(3), (std::array<ULONG, 3>{0, 0, 0}));
  ASSERT_EQ(Alloc(Request(0x80000001, 64, 16, 6, 3), &d), CMM_OK);
  EXPECT_NE(Window(3)[2], 0u);
}

TEST_F(Registers, TilingChangesAreCheckedFirst) {
  ASSERT_NE(target, nullptr);
  CMM_SURFACE_DESC fb{}, agp{}, counted{};
  ASSERT_EQ(Alloc(0x001, &fb, 64, 64), CMM_OK);
  ASSERT_EQ(Alloc(0x002, &agp, 64, 64), CMM_OK);
  EXPECT_EQ(Tile(fb.hSurface, 9), CMM_ERR_UNSUPPORTED_TILING);
  EXPECT_EQ(Tile(agp.hSurface, 2), CMM_ERR_NO_SURFACE_REGISTER);
  EXPECT_EQ(Tile(fb.hSurface, 2, 0, 0x7FFFF000), CMM_ERR_REGISTER_RANGE);
  EXPECT_EQ(Tile(0x7FFF, 2), CMM_ERR_INVALID_SURFACE);
  EXPECT_EQ(Record(fb.hSurface)->ulTiling, 1u);
  ASSERT_EQ(Tile(fb.hSurface, 4), CMM_OK);
  CMM_SURFACE_DESC d{};
  ASSERT_EQ(Describe(fb.hSurface, &d), CMM_OK);
  EXPECT_EQ(d.ulTiling, 4u);
  // Holds stop at 0xFFFF.
  Record(fb.hSurface)->ulRegisterHolds = 0xFFFF;
  EXPECT_EQ(Tile(fb.hSurface, 4), CMM_OK);
  EXPECT_EQ(Record(fb.hSurface)->ulRegisterHolds, 0xFFFFu);
  // Registers not reference-counted: one release drops them.
  ASSERT_EQ(Alloc(Request(0x90000001, 64, 16, 6, 2), &counted), CMM_OK);
  EXPECT_EQ(Release(counted.hSurface), CMM_OK);
  EXPECT_FALSE(Record(counted.hSurface)->flFlags & CMM_SURF_HOLDS_REGISTERS);
  // A mask naming only registers beyond the count reprograms nothing: 1.
  CMM_SURFACE* s = Record(agp.hSurface);
  s->aflRegisters[0] = 1u << slot->pSurfaces->ulRegisterCount;
  s->ulRegisterHolds = 1;
  EXPECT_EQ(Release(agp.hSurface), 1u);
  s->aflRegisters[0] = 0;
}

TEST_F(Surfaces, ALifecycleThroughEscapes) {
  ASSERT_NE(target, nullptr);
  CMM_ALLOC_REQUEST a = Request(0x021, 100, 50);
  CMM_SURFACE_DESC d{};
  ASSERT_EQ(CMMQS_Escape(client, CMMESC_ALLOC_SURFACE, sizeof a, &a, sizeof d, &d), Encoded(CMM_OK));
  EXPECT_EQ(d.ulWidth, 100u);
  EXPECT_EQ(d.ulHeight, 50u);
  EXPECT_EQ(d.ulPitch, 400u);  // type 0, linear: no pitch alignment
  CMM_SURFACE_REQUEST r = SurfaceRequest(d.hSurface);
  CMM_SURFACE_DESC again{};
  EXPECT_EQ(CMMQS_Escape(client, CMMESC_DESCRIBE_SURFACE, sizeof r, &r, sizeof again, &again), Encoded(CMM_OK));
  EXPECT_EQ(std::memcmp(&again, &d, offsetof(CMM_SURFACE_DESC, aulUnwritten)), 0);
  CMM_SURFACE_DESC locked{};
  EXPECT_EQ(CMMQS_Escape(client, CMMESC_LOCK_SURFACE, sizeof r, &r, sizeof locked, &locked), Encoded(CMM_OK));
  EXPECT_EQ(locked.pvKernelAddress, d.pvKernelAddress);
  r.flFlags = 4;
  EXPECT_EQ(CMMQS_Escape(client, CMMESC_FREE_SURFACE, sizeof r, &r, 0, nullptr), Encoded(CMM_OK));
  EXPECT_EQ(CMMQS_Escape(client, CMMESC_DESCRIBE_SURFACE, sizeof r, &r, sizeof again, &again),
            Encoded(CMM_ERR_INVALID_SURFACE));
}

TEST_F(Surfaces, BadRequestsThroughEscapesLoseNothing) {
  ASSERT_NE(target, nullptr);
  CMM_SURFACE_DESC live{};
  ASSERT_EQ(Alloc(0x001, &live, 16, 16), CMM_OK);
  struct Case {
    const char* name;
    ULONG flags, tiling, format, width, height, size, code;
  } cases[] = {
      {"short request", 0x001, 1, 6, 16, 16, CMM_ALLOC_REQUEST_SIZE - 4, CMM_ERR_BAD_INPUT},
      {"tiling mode 9", 0x001, 9, 6, 16, 16, CMM_ALLOC_REQUEST_SIZE, CMM_ERR_UNSUPPORTED_TILING},
      {"unsupported format", 0x001, 1, 5, 16, 16, CMM_ALLOC_REQUEST_SIZE, CMM_ERR_UNSUPPORTED_LAYOUT},
      {"fixed slot outside location 1", 0x8000002, 1, 6, 16, 16, CMM_ALLOC_REQUEST_SIZE, CMM_ERR_BAD_REQUEST},
      {"empty mask", 0x00A, 1, 6, 16, 16, CMM_ALLOC_REQUEST_SIZE, CMM_ERR_BAD_REQUEST},
      {"overflowing width x height", 0x001, 1, 6, 0xFFFFFFFF, 0xFFFFFFFF, CMM_ALLOC_REQUEST_SIZE,
       CMM_ERR_UNSUPPORTED_LAYOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ULONG> before = AllInUse();
    CMM_ALLOC_REQUEST a = Request(c.flags, c.width, c.height, c.format, c.tiling);
    a.ulSize = c.size;
    std::array<UCHAR, CMM_SURFACE_DESC_SIZE> out;
    out.fill(0x5A);
    EXPECT_EQ(CMMQS_Escape(client, CMMESC_ALLOC_SURFACE, c.size, &a, CMM_SURFACE_DESC_SIZE, out.data()),
              Encoded(c.code));
    // The escape layer sets the answer's size word; the service writes nothing else.
    EXPECT_TRUE(std::all_of(out.begin() + 4, out.end(), [](UCHAR b) { return b == 0x5A; }));
    EXPECT_EQ(AllInUse(), before);
  }
  // Handles: 0, beyond the table, freed.
  CMM_SURFACE_DESC gone{};
  ASSERT_EQ(Alloc(0x001, &gone, 16, 16), CMM_OK);
  ASSERT_EQ(Free(gone.hSurface, 4), CMM_OK);
  for (ULONG h : {0u, 0x100000u, gone.hSurface}) {
    CMM_SURFACE_REQUEST r = SurfaceRequest(h);
    CMM_SURFACE_DESC d{};
    EXPECT_EQ(CMMQS_Escape(client, CMMESC_DESCRIBE_SURFACE, sizeof r, &r, sizeof d, &d),
              Encoded(CMM_ERR_INVALID_SURFACE)) << h;
    EXPECT_EQ(d.hSurface, 0u);
  }
  CMM_SURFACE_REQUEST r = SurfaceRequest(live.hSurface);
  r.hClient = 0x100000;
  CMM_SURFACE_DESC d{};
  EXPECT_EQ(CMMQS_Escape(client, CMMESC_DESCRIBE_SURFACE, sizeof r, &r, sizeof d, &d), Encoded(CMM_ERR_INVALID_HANDLE));
  EXPECT_NE(Record(live.hSurface), nullptr);
}

TEST_F(Surfaces, PoolUsageAndStatistics) {
  ASSERT_NE(target, nullptr);
  ULONG request[4] = {16, 0, 0, 0};
  std::array<ULONG, 24> usage{};
  usage[0] = 96;
  ASSERT_EQ(CMM_QueryPoolUsage(client, request, usage.data()), CMM_OK);
  const CMM_POOL_SET& pools = slot->pPools->aPools;
  EXPECT_EQ(usage[0], 96u);
  EXPECT_EQ(usage[1], pools[CMM_POOL_FB].ulTotal);
  EXPECT_EQ(usage[2], pools[CMM_POOL_FB].ulTotal - InUse(CMM_POOL_FB));
  EXPECT_EQ(usage[5], pools[CMM_POOL_AGP].ulTotal);
  // No GART USWC pool: its pair reports the AGP pool; no GART Cacheable pool: the PCI GART.
  EXPECT_EQ(usage[11], pools[CMM_POOL_AGP].ulTotal);
  EXPECT_EQ(usage[18], pools[CMM_POOL_PCI_GART].ulTotal);
  // A lazily freed (class 5) surface counts as available only when asked.
  CMM_SURFACE_DESC lazy{};
  ASSERT_EQ(Alloc(0x001, &lazy, 256, 256), CMM_OK);
  ASSERT_EQ(Free(lazy.hSurface, 0), CMM_OK);
  request[1] = 1;
  usage.fill(0);
  usage[0] = 60;
  ASSERT_EQ(CMM_QueryPoolUsage(client, request, usage.data()), CMM_OK);
  EXPECT_EQ(usage[0], 60u);
  const ULONG plain = usage[2];
  EXPECT_EQ(usage[5], 0u);  // not selected
  request[1] = 1 | 0x10000000;
  ASSERT_EQ(CMM_QueryPoolUsage(client, request, usage.data()), CMM_OK);
  EXPECT_EQ(usage[2], plain + lazy.ulBytes);
  // Short records: nothing written.
  usage.fill(7);
  usage[0] = 59;
  EXPECT_EQ(CMM_QueryPoolUsage(client, request, usage.data()), CMM_ERR_BAD_OUTPUT);
  request[0] = 15;
  usage[0] = 96;
  EXPECT_EQ(CMM_QueryPoolUsage(client, request, usage.data()), CMM_ERR_BAD_INPUT);
  EXPECT_EQ(usage[1], 7u);

  std::array<ULONG, 75> stats{};
  stats.fill(0xEEEEEEEE);
  stats[0] = 300;
  ASSERT_EQ(CMM_QueryStatistics(client, stats.data()), CMM_OK);
  EXPECT_EQ(stats[0], 288u);
  EXPECT_EQ(stats[72], 0xEEEEEEEEu);  // byte 288 on: untouched
  // No ring is placed on this device: the buffer-location flags start from their base word, and the
  // ring and heap words are 0.
  ASSERT_EQ(slot->pQueue->pRingSegment, nullptr);
  EXPECT_EQ(stats[1], 0xF800u);
  EXPECT_EQ(stats[31], 0u);
  EXPECT_EQ(stats[33], 0u);
  EXPECT_EQ(stats[2], pools[CMM_POOL_FB].ulTotal);
  EXPECT_EQ(stats[3], pools[CMM_POOL_FB].ulTotal - InUse(CMM_POOL_FB) + lazy.ulBytes);
  EXPECT_EQ(stats[30], slot->pSurfaces->ulRegisterCount);
  EXPECT_EQ(stats[46] & 0xFFFF, 252u);
  EXPECT_EQ(stats[46] >> 16, 1u);  // one lazily freed surface
  stats.fill(0xEEEEEEEE);
  stats[0] = 255;
  EXPECT_EQ(CMM_QueryStatistics(client, stats.data()), CMM_ERR_BAD_OUTPUT);
  EXPECT_EQ(stats[0], 255u);
  EXPECT_EQ(stats[1], 0u);
}

// The statistics through the escape, as a client reads them: an aperture pool counts only what its
// segments hold as in use, so the part not committed is available and not committed; the frame buffer
// set aside counts the blocks of type-2 surfaces; the tag word is there before any layout.
TEST_F(Surfaces, StatisticsCountWhatThePoolsSegmentsHold) {
  ASSERT_NE(target, nullptr);
  CMM_SURFACE_DESC agp{};
  ASSERT_EQ(Alloc(0x002, &agp, 64, 64), CMM_OK);
  const CMM_POOL& pool = slot->pPools->aPools[CMM_POOL_AGP];
  ULONG committed = 0, used = 0;
  for (const CMM_SEGMENT* g = pool.pFirst; g; g = g->pNext) {
    committed += g->ulSize;
    used += g->ulSize - CMM_SegmentFreeBytes(g);
  }
  ASSERT_GT(used, 0u);
  ASSERT_LT(committed, pool.ulTotal) << "the aperture is committed in part";
  auto stats = [&](CMM_CLIENT* c) {
    std::array<ULONG, 72> out{};
    out[0] = 288;
    EXPECT_EQ(CMMQS_Escape(c, CMMESC_QUERY_STATISTICS, 0, nullptr, sizeof out, out.data()), Encoded(CMM_OK));
    return out;
  };
  std::array<ULONG, 72> before = stats(client);
  EXPECT_EQ(before[5], pool.ulTotal);
  EXPECT_EQ(before[6], pool.ulTotal - used) << "available: what the segments do not use";
  EXPECT_EQ(before[41], committed) << "AGP committed";
  // A type-2 surface in the frame buffer is set aside.
  CMM_SURFACE_DESC typed{};
  ASSERT_EQ(Alloc(0x201, &typed, 64, 64), CMM_OK);
  const CMM_SURFACE* rec = Record(typed.hSurface);
  ASSERT_NE(rec, nullptr);
  std::array<ULONG, 72> after = stats(client);
  EXPECT_EQ(after[38] - before[38], rec->pBlock->ulSize);
  // A device that has not laid out its memory answers the tag too.
  CMM_DEVICE* other = nullptr;
  PVOID otherSecond = nullptr;
  CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &other, &otherSecond);
  ASSERT_TRUE(CMM_Open(&r));
  EXPECT_EQ(stats(r.pClient)[46] & 0xFFFF, 252u);
  CMM_Close(other, r.pClient);
}

// The start's answer on whether a PCI-GART flush needs the engine idle: "IdleOnPCIGARTTlbFlush" asks
// for it always; without it, only a write-back block in the PCI-GART pool that receives pixel-cache
// purges needs it.
struct FlushCase {
  const char* what;
  ULONG idle_option;
  ULONG location;
  ULONG purge_off;
  ULONG pool;
  ULONG answer;
};
class GartFlush : public halvicor_test::HalvicorTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(GartFlush, TheStartAnswersWhetherTheEngineMustIdle) {
  const FlushCase& c = GetParam();
  miniport.use_host_layout(8 * kMiB, 8 * kMiB, 16 * kMiB, 2 * kMiB, 4 * kMiB);
  miniport.set_dword(u"IdleOnPCIGARTTlbFlush", c.idle_option);
  miniport.set_dword(u"QSWritebackBlockLocation", c.location);
  miniport.set_dword(u"DisablePixelCachePurgeWriteBack", c.purge_off);
  std::vector<ULONG> registers(0x2000, 0);
  miniport.registers = registers.data();
  CMM_HANDLES handles = miniport.handles();
  CMM_DEVICE* slot = nullptr;
  PVOID second = nullptr;
  CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second);
  ASSERT_TRUE(CMM_Open(&r));
  QS_START s{};
  s.pDevice = slot;
  s.ulChipFamily = 26;
  QS_START_RESULT sr{};
  const auto start = reinterpret_cast<PFN_QS_START_DEVICE>(CMMQS_GetProcAddress(CMMQS_ID_QS_START_DEVICE));
  ASSERT_TRUE(start(&s, &sr));
  ASSERT_NE(slot->pQueue->pWriteBackPoolSegment, nullptr);
  EXPECT_EQ(slot->pQueue->pWriteBackPoolSegment->ulKind, c.pool);
  EXPECT_EQ(sr.flResult & QS_RESULT_NO_IDLE_BEFORE_GART_FLUSH, c.answer);
  CMM_Close(slot, r.pClient);
}

INSTANTIATE_TEST_SUITE_P(
    Options, GartFlush,
    ::testing::Values(FlushCase{"the option asks for the idle", 1, CMM_POOL_PCI_GART, 0, CMM_POOL_PCI_GART, 0},
                      FlushCase{"purges into the PCI GART", 0, CMM_POOL_PCI_GART, 0, CMM_POOL_PCI_GART, 0},
                      FlushCase{"no purges written back", 0, CMM_POOL_PCI_GART, 1, CMM_POOL_PCI_GART,
                                QS_RESULT_NO_IDLE_BEFORE_GART_FLUSH},
                      FlushCase{"the block in AGP memory", 0, CMM_POOL_AGP, 0, CMM_POOL_AGP,
                                QS_RESULT_NO_IDLE_BEFORE_GART_FLUSH}),
    [](const ::testing::TestParamInfo<FlushCase>& i) { return "Case" + std::to_string(i.index); });

// A new device's surface manager holds its free surface records from the start, as many as the surface
// table's first capacity; the layout takes its records from them.
TEST_F(Surfaces, TheManagerIsMadeWithItsFreeRecords) {
  ASSERT_NE(target, nullptr);
  CMM_DEVICE* other = nullptr;
  PVOID otherSecond = nullptr;
  CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &other, &otherSecond);
  ASSERT_TRUE(CMM_Open(&r));
  ASSERT_NE(other->pSurfaces, nullptr);
  EXPECT_EQ(other->pSurfaces->ulFreeSurfaces, 0x2000u);
  ULONG n = 0;
  for (const CMM_SURFACE* s = other->pSurfaces->pFreeSurfaces; s; s = s->pNext) ++n;
  EXPECT_EQ(n, 0x2000u);
  CMM_Close(other, r.pClient);
  // The laid-out device took the layout's records from its list.
  EXPECT_LT(slot->pSurfaces->ulFreeSurfaces, 0x2000u);
}

TEST_F(Surfaces, MemoryObjectsSlotsAndDiagnostics) {
  ASSERT_NE(target, nullptr);
  CMM_MEMORY_REQUEST r{};
  r.ulSize = CMM_MEMORY_REQUEST_SIZE;
  r.flFlags = 0x310;
  r.ulUsage = 3;
  CMM_MEMORY_ANSWER a{};
  a.ulSize = CMM_MEMORY_ANSWER_SIZE;  // as the display driver hands it
  ASSERT_EQ(CMM_AllocMemory(client, &r, &a), CMM_OK);
  EXPECT_EQ(a.ulSize, 32u);
  EXPECT_EQ(a.ulOne, 1u);
  CMM_CLIENT_OBJECT* o = CMM_LookupClientObject(client, a.ulHandle);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->ulUsage, 3u);
  // Slots for the object's usage: count 0 is one slot, 65 is refused, kind 3 is no allocator.
  ULONG slots[65] = {};
  CMM_SLOT_REQUEST sr{};
  sr.ulSize = CMM_SLOT_REQUEST_SIZE;
  sr.ulTarget = a.ulHandle;
  sr.ulKind = 2;
  sr.ulCount = 0;
  sr.pulSlots = slots;
  slots[1] = 0x1234;
  ASSERT_EQ(CMM_AllocHwSlots(client, &sr), CMM_OK);
  EXPECT_LT(slots[0], 64u);
  EXPECT_EQ(slots[1], 0x1234u);
  sr.ulCount = 65;
  EXPECT_EQ(CMM_AllocHwSlots(client, &sr), CMM_ERR_BAD_OUTPUT);
  sr.ulCount = 1;
  sr.ulKind = 3;
  EXPECT_EQ(CMM_AllocHwSlots(client, &sr), CMM_ERR_BAD_SLOT_KIND);
  sr.ulKind = 2;
  EXPECT_EQ(CMM_FreeHwSlots(client, &sr), CMM_OK);
  sr.ulTarget = 0x7FFF;
  EXPECT_EQ(CMM_AllocHwSlots(client, &sr), CMM_ERR_INVALID_HANDLE);
  // The object goes; its handle then names nothing.
  r.ulHandle = a.ulHandle;
  EXPECT_EQ(CMM_FreeMemory(client, &r), CMM_OK);
  EXPECT_EQ(CMM_FreeMemory(client, &r), CMM_ERR_INVALID_HANDLE);
  r.ulSize = 31;
  EXPECT_EQ(CMM_FreeMemory(client, &r), CMM_ERR_BAD_INPUT);
  // Diagnostics: the request is exactly its record's size, the answer exactly 40 bytes.
  CMM_DIAG_REQUEST dr{};
  dr.ulSize = CMM_DIAG_REQUEST_SIZE + 4;
  CMM_DIAG_ANSWER da{};
  da.ulSize = CMM_DIAG_ANSWER_SIZE;
  da.ulValue8 = 5;
  EXPECT_EQ(CMM_Diagnostics(client, &dr, &da), 11u);
  EXPECT_EQ(CMM_Diagnostics(client, nullptr, &da), 10u);
  dr.ulSize = CMM_DIAG_REQUEST_SIZE;
  dr.ulCommand = 10;
  EXPECT_EQ(CMM_Diagnostics(client, &dr, &da), CMM_OK);
  EXPECT_EQ(da.ulValue8, 0u);
}

// An external surface's state comes from its surface's life: the find answers it while a head shows it,
// not before, not while it is the head's pending surface and not once its memory is gone. A described
// surface of someone else is found by the state its descriptor gives.
TEST_F(Surfaces, AnExternalSurfaceIsFoundWhileAHeadShowsIt) {
  ASSERT_NE(target, nullptr);
  using PFN_EXTERNAL = ULONG (*)(CMM_CLIENT*, PVOID, PVOID);
  const auto create = reinterpret_cast<PFN_EXTERNAL>(CMMQS_GetProcAddress(CMMQS_ID_CMM_CREATE_EXTERNAL_SURFACE));
  const auto find = reinterpret_cast<PFN_EXTERNAL>(CMMQS_GetProcAddress(CMMQS_ID_CMM_FIND_EXTERNAL_SURFACE));
  const auto describe = reinterpret_cast<PFN_EXTERNAL>(CMMQS_GetProcAddress(CMMQS_ID_CMM_DESCRIBE_EXTERNAL_SURFACE));
  CMM_EXTERNAL_REQUEST r{CMM_EXTERNAL_REQUEST_SIZE, target->hHandle, 64, 64, 6, 0, nullptr};
  CMM_EXTERNAL_ANSWER made{};
  ASSERT_EQ(create(client, &r, &made), CMM_OK);
  EXPECT_EQ(made.ulCode, CMM_EXTERNAL_DESCRIPTOR);
  const CMM_EXTERNAL_SURFACE* e = target->pExternalLast;
  ASSERT_NE(e, nullptr);
  const ULONG h = e->hSurface;
  ASSERT_NE(Record(h), nullptr);
  EXPECT_EQ(CMM_SurfaceLocation(Record(h)->flFlags), 1u) << "the frame buffer";
  EXPECT_EQ(e->ulPitch, Record(h)->ulPitch);
  auto found = [&]() -> PVOID {
    CMM_EXTERNAL_ANSWER f{0, reinterpret_cast<PVOID>(1)};
    const ULONG rc = find(client, &r, &f);
    EXPECT_EQ(f.ulCode, CMM_EXTERNAL_FOUND);
    EXPECT_EQ(rc == CMM_OK, f.pvDescriptor != nullptr);
    EXPECT_TRUE(rc == CMM_OK || rc == CMM_ERR_NOT_FOUND) << rc;
    return f.pvDescriptor;
  };
  EXPECT_EQ(found(), nullptr) << "not shown";
  EXPECT_EQ(e->ulState, CMM_EXTERNAL_IDLE);
  CMM_SetDisplaySurface(slot, client, h, 0);
  EXPECT_EQ(found(), made.pvDescriptor);
  EXPECT_EQ(e->ulState, CMM_EXTERNAL_SHOWN);
  CMM_SetPendingDisplaySurface(slot, client, h, 0);
  EXPECT_EQ(found(), nullptr) << "pending";
  EXPECT_EQ(e->ulState, CMM_EXTERNAL_SHOWN_PENDING);
  CMM_SetPendingDisplaySurface(slot, client, 0, 0);
  EXPECT_EQ(found(), made.pvDescriptor);
  ASSERT_TRUE(CMM_EvictHeadSurfaces(slot, client));
  ASSERT_TRUE(Record(h)->flFlags & CMM_SURF_RELEASED);
  EXPECT_EQ(found(), nullptr) << "released";
  EXPECT_EQ(e->ulState, CMM_EXTERNAL_SHOWN_LOST);
  CMM_SetDisplaySurface(slot, client, 0, 0);

  // Someone else's surface, shown by its descriptor, is found; its layout is the descriptor's.
  CMM_FOREIGN_SURFACE foreign{1, 4096, 6, 4096 * 100};
  r.pvForeignDescriptor = &foreign;
  CMM_EXTERNAL_ANSWER other{};
  ASSERT_EQ(describe(client, &r, &other), CMM_OK);
  EXPECT_EQ(found(), other.pvDescriptor);
  EXPECT_EQ(target->pExternalLast->ulBytes, 4096u * 100);
  foreign.ulFormat = 64;
  EXPECT_EQ(describe(client, &r, &other), CMM_ERR_BAD_INPUT) << "no such format";
}

// The statistics name where the ring and the command-buffer heap lie: the ring's pool kind chooses the
// buffer-location word and the heap's adds its bits; +124..+136 give their sizes and offsets. The queue
// server places them after the mode set in the configured kind (the heap falls back to AGP when the PCI
// GART aperture has too little room left beside the ring).
struct BufferPlace {
  ULONG configured;
  ULONG ring;
  ULONG heap;
  ULONG flags;
};
class StatisticsOfTheBuffers : public Surfaces, public ::testing::WithParamInterface<BufferPlace> {};

TEST_P(StatisticsOfTheBuffers, NameThePoolsOfTheRingAndTheHeap) {
  ASSERT_NE(client, nullptr);
  QS_STATE* q = slot->pQueue;
  ASSERT_EQ(q->pRingSegment, nullptr);
  q->ulRingLocation = q->ulIndirectLocation = GetParam().configured;
  ASSERT_TRUE(QS_PlaceBuffers(q, QS_AVAILABLE_AGP | QS_AVAILABLE_PCI_GART));
  ASSERT_NE(q->pHeapSegment, nullptr);
  ASSERT_EQ(q->pRingSegment->ulKind, GetParam().ring);
  ASSERT_EQ(q->ulHeapKind, GetParam().heap);
  using PFN_STATISTICS = ULONG (*)(CMM_CLIENT*, PVOID);
  const auto statistics = reinterpret_cast<PFN_STATISTICS>(CMMQS_GetProcAddress(CMMQS_ID_CMM_QUERY_STATISTICS));
  std::array<ULONG, 72> stats{};
  stats[0] = 288;
  ASSERT_EQ(statistics(client, stats.data()), CMM_OK);
  EXPECT_EQ(stats[1], GetParam().flags);
  EXPECT_GE(stats[31], q->RingDwords * 4) << "the ring's allocation holds the ring";
  EXPECT_EQ(stats[32], q->Ring.ulChipAddress);
  EXPECT_EQ(stats[33], q->pHeapSegment->ulSize);
  EXPECT_EQ(stats[34], q->pHeapSegment->ulCardAddress);
  const CMM_POOL& pool = slot->pPools->aPools[GetParam().ring];
  EXPECT_GE(stats[32], pool.ulCardAddress);
  EXPECT_LE(ULONGLONG{stats[32]} + stats[31], ULONGLONG{pool.ulCardAddress} + pool.ulTotal);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StatisticsOfTheBuffers,
                         ::testing::Values(BufferPlace{CMM_POOL_FB, CMM_POOL_FB, CMM_POOL_FB, 0xF822},
                                           BufferPlace{CMM_POOL_AGP, CMM_POOL_AGP, CMM_POOL_AGP, 0xFA11},
                                           BufferPlace{CMM_POOL_PCI_GART, CMM_POOL_PCI_GART, CMM_POOL_AGP,
                                                       0x5FA14}));

// The diagnostics as the display driver calls them: a 44-byte request, the dumps written into its buffer
// (the summary, the blocks of one pool, the version), and the counters snapshot and reset.
TEST_F(HeapOnTheCard, DiagnosticsWriteTheDumpsAndTheCounters) {
  ASSERT_NE(client, nullptr);
  using PFN_DIAGNOSTICS = ULONG (*)(CMM_CLIENT*, CMM_DIAG_REQUEST*, CMM_DIAG_ANSWER*);
  const auto diagnostics = reinterpret_cast<PFN_DIAGNOSTICS>(CMMQS_GetProcAddress(CMMQS_ID_CMM_DIAGNOSTICS));
  std::vector<ULONG> buffer(CMM_DUMP_MAX_BYTES / 4 + 16, 0xEEEEEEEE);
  auto word = [&](ULONG offset) { return buffer[offset / 4]; };
  CMM_DIAG_REQUEST r{};
  r.ulSize = 44;
  CMM_SetDiagBuffer(&r, buffer.data());
  CMM_DIAG_ANSWER a{};
  a.ulSize = CMM_DIAG_ANSWER_SIZE;
  auto run = [&](ULONG command) {
    std::fill(buffer.begin(), buffer.end(), 0xEEEEEEEE);
    r.ulCommand = command;
    return diagnostics(client, &r, &a);
  };
  const CMM_POOL_SET& pools = slot->pPools->aPools;

  // The summary: every pool with memory in kind order, the device heap, the command-buffer heap.
  ASSERT_EQ(run(CMM_DIAG_HEAP_DUMP), CMM_OK);
  EXPECT_EQ(word(0), 1u);
  const ULONG total = word(4);
  EXPECT_LE(total, CMM_DUMP_MAX_BYTES);
  const auto* bytes = reinterpret_cast<const UCHAR*>(buffer.data());
  EXPECT_EQ(bytes[total], 0xEE) << "nothing past what the header counts";
  std::vector<ULONG> kinds;
  for (ULONG k = 0; k < CMM_POOL_KINDS; ++k)
    if (pools[k].ulTotal || pools[k].ulCount) kinds.push_back(k);
  kinds.push_back(11);
  kinds.push_back(10);
  ASSERT_EQ(word(28), kinds.size());
  ULONG at = 32;
  for (ULONG k : kinds) {
    ULONG v[6];
    std::memcpy(v, bytes + at, sizeof v);
    const auto* name = reinterpret_cast<const char*>(bytes + at + 24);
    EXPECT_EQ(v[0], k) << name;
    if (k == CMM_POOL_FB) {
      EXPECT_STREQ(name, "Frame Buffer");
      EXPECT_EQ(v[2], pools[CMM_POOL_FB].ulTotal);
      EXPECT_EQ(v[3], pools[CMM_POOL_FB].ulTotal - InUse(CMM_POOL_FB));
    }
    if (k == 10) {
      EXPECT_STREQ(name, "IB Heap");
      EXPECT_EQ(v[1], slot->pQueue->pHeapSegment->ulCardAddress);
      EXPECT_EQ(v[2], slot->pQueue->pHeapSegment->ulSize);
    }
    at += static_cast<ULONG>(std::strlen(name)) + 28;
  }
  EXPECT_EQ(at, total);

  // The blocks of the frame buffer's one segment: every used and free block, each once.
  r.ulValueA = CMM_POOL_FB;
  ASSERT_EQ(run(CMM_DIAG_LIST_DUMP), CMM_OK);
  const CMM_SEGMENT* fb = pools[CMM_POOL_FB].pFirst;
  EXPECT_EQ(word(16), 4u);
  EXPECT_EQ(word(24), CMM_POOL_FB);
  EXPECT_EQ(word(28), fb->UsedList.ulCount + fb->FreeList.ulCount);
  EXPECT_EQ(word(40), fb->ulCardAddress);
  EXPECT_EQ(word(44), fb->ulSize);
  EXPECT_EQ(word(4), 48 + 32 * word(28));
  ULONG covered = 0;
  for (ULONG i = 0; i < word(28); ++i) covered += word(48 + 32 * i + 16);
  EXPECT_EQ(covered, fb->ulSize) << "the blocks cover the segment";
  r.ulValueA = 12;  // no such pool: the header alone
  ASSERT_EQ(run(CMM_DIAG_LIST_DUMP), CMM_OK);
  EXPECT_EQ(word(4), 16u);

  // The version with the caller's value.
  r.ulValueB = 0x1234;
  ASSERT_EQ(run(CMM_DIAG_VERSION_DUMP), CMM_OK);
  EXPECT_EQ(word(0), 7u);
  EXPECT_EQ(word(4), 16u);
  EXPECT_EQ(word(8), 1u | (2u << 16));
  EXPECT_EQ(word(12), 252u | (0x1234u << 16));
  EXPECT_EQ(word(16), 0xEEEEEEEEu);

  // The counters: the miniport's block and the queue server's area with the counter frequency.
  QS_STATE* q = slot->pQueue;
  q->aulWaitStats[QS_WAIT_STAT_WAITS] = 9;
  ASSERT_EQ(run(CMM_DIAG_COUNTER_SNAPSHOT), CMM_OK);
  EXPECT_EQ(word(0), 16u);
  EXPECT_EQ(std::vector<ULONG>(buffer.begin() + 1, buffer.begin() + 5), (std::vector<ULONG>{1, 2, 3, 4}));
  EXPECT_EQ(word(20), 112u);
  EXPECT_EQ(word(24 + 4 * QS_WAIT_STAT_WAITS), 9u);
  EXPECT_EQ(word(24 + 4 * QS_COUNTER_FREQUENCY), static_cast<ULONG>(q->llFrequency));
  EXPECT_NE(q->llFrequency, 0);
  EXPECT_EQ(word(CMM_DIAG_SNAPSHOT_BYTES), 0xEEEEEEEEu);
  ASSERT_EQ(run(CMM_DIAG_COUNTER_RESET), CMM_OK);
  EXPECT_EQ(word(0), 0xEEEEEEEEu) << "a reset writes nothing into the buffer";
  EXPECT_EQ(miniport.counters.aulCounters[0], 0u);
  for (ULONG i = 0; i < QS_COUNTER_WORDS; ++i)
    EXPECT_EQ(q->aulCounters[i], i == QS_COUNTER_PRESET_WORD ? 0xFFFFFFFFu : 0u) << i;

  // The request is exactly 44 bytes; other commands touch nothing.
  r.ulSize = 48;
  EXPECT_EQ(run(CMM_DIAG_HEAP_DUMP), 11u);
  EXPECT_EQ(word(0), 0xEEEEEEEEu);
  r.ulSize = 44;
  EXPECT_EQ(run(99), CMM_OK);
  EXPECT_EQ(word(0), 0xEEEEEEEEu);
}

// Family 47: overlay lines of at most 96 x 32 bytes.
class Overlays : public Surfaces {
 protected:
  Overlays() : Surfaces(47) {}
  // A 2000 x 100 display surface shown on head 1, the display rectangle over all of it.
  ULONG Show() {
    CMM_SURFACE_DESC d{};
    if (Alloc(Request(0x501, 2000, 100, 6, 1, head_target), &d) != CMM_OK) return 0;
    CMM_SetDisplaySurface(slot, client, d.hSurface, 0);
    client->alDisplayRect[0] = client->alDisplayRect[1] = 0;
    client->alDisplayRect[2] = 2000;
    client->alDisplayRect[3] = 100;
    return d.hSurface;
  }
  ULONG Overlay(CMM_SURFACE_DESC* d, ULONG tiling = 1, ULONG key = 0x00FF00FF) {
    CMM_ALLOC_REQUEST r = Request(0xA01, 1, 1, 6, tiling);
    r.ulOverlayData = key;
    return Alloc(r, d);
  }
  size_t Claims() { return miniport.requests(IOCTL_MP_ALLOC_OVERLAY).size(); }
};

TEST_F(Overlays, AWideOverlayIsCutToTheLineLimit) {
  ASSERT_NE(head_target, nullptr);
  CMM_SURFACE_DESC d{};
  EXPECT_EQ(Overlay(&d), CMM_ERR_SURFACE_EVICTED);  // no surface shown on the head yet
  ASSERT_NE(Show(), 0u);
  const std::vector<ULONG> before = AllInUse();
  EXPECT_EQ(Overlay(&d, 2), CMM_ERR_UNSUPPORTED_TILING);
  EXPECT_EQ(Claims(), 0u);
  EXPECT_EQ(AllInUse(), before);
  ASSERT_EQ(Overlay(&d), CMM_OK);
  EXPECT_EQ(CMM_SurfaceType(d.flFlags), CMM_SURF_TYPE_OVERLAY);
  EXPECT_EQ(d.ulWidth, 2000u);  // the shown surface's size
  EXPECT_TRUE(miniport.overlay_claimed);
  // 2000 pixels of 4 bytes exceed 96 x 32 bytes: 768 pixels.
  EXPECT_EQ(registers[0x101], 99u << 16 | 767u);
  EXPECT_EQ(registers[0x125], 767u);
  EXPECT_TRUE(registers[0x108] & 0x40000000);  // shown
  EXPECT_FALSE(registers[0x108] & 0x4000);     // head 1
  EXPECT_EQ(registers[0x108] & 0xF00, 6u << 8);
  const ULONG low = ((((0xFF0000u & 0xFF0000) << 2 | 0) << 2) | 0xFF) << 2;
  EXPECT_EQ(registers[0x139], low);
  EXPECT_EQ(registers[0x13A], low | 0x300C03);
  // A new display rectangle programs the overlay again.
  CMM_DISPLAY_PARAMETERS dp{};
  dp.ulSize = CMM_DISPLAY_PARAMETERS_SIZE;
  dp.lLeft = 100;
  dp.lTop = 10;
  dp.lRight = 400;
  dp.lBottom = 60;
  dp.ulDisplayValue = CMM_DISPLAY_VALUE_KEEP;
  CMM_SetDisplayParameters(slot, client, &dp);
  EXPECT_EQ(registers[0x101], 49u << 16 | 299u);
  EXPECT_EQ(registers[0x110], (4 * 100 + d.ulPitch * 10 + d.ulPoolOffset -
                               slot->pPools->aPools[CMM_POOL_FB].ulCardAddress) & 0x7FFFFF0);
  // A new head selector alone moves it to that head, through service 41 and service 35 alike.
  dp.ulOverlayHead = 2;
  CMM_SetDisplayParameters(slot, client, &dp);
  EXPECT_TRUE(registers[0x108] & 0x4000) << "head 2";
  CMM_PROGRAM_DISPLAY_REQUEST program{};
  program.pDevice = slot;
  program.pClient = client;
  program.Parameters = dp;
  program.Parameters.ulOverlayHead = 1;
  CMM_ProgramDisplaySurface(&program);
  EXPECT_FALSE(registers[0x108] & 0x4000) << "head 1";
  EXPECT_EQ(registers[0x101], 49u << 16 | 299u) << "the same rectangle";
  // A second request of the head shares the base and claims nothing.
  CMM_SURFACE_DESC second{};
  ASSERT_EQ(Overlay(&second), CMM_OK);
  EXPECT_EQ(Claims(), 1u);
  EXPECT_EQ(second.pvKernelAddress, d.pvKernelAddress);
  EXPECT_NE(second.hSurface, d.hSurface);
  // The last alias takes the base, and the overlay goes with it.
  ASSERT_EQ(Free(d.hSurface, 4), CMM_OK);
  EXPECT_TRUE(miniport.overlay_claimed);
  ASSERT_EQ(Free(second.hSurface, 4), CMM_OK);
  EXPECT_FALSE(miniport.overlay_claimed);
  EXPECT_EQ(registers[0x101], 0u);
  EXPECT_TRUE(registers[0x108] & 0x80000000);
  EXPECT_EQ(AllInUse(), before);
}

TEST_F(Overlays, ARefusedClaimLeavesNothing) {
  ASSERT_NE(Show(), 0u);
  miniport.overlay_claimed = true;  // another owner holds it
  const std::vector<ULONG> before = AllInUse();
  CMM_SURFACE_DESC d{};
  EXPECT_EQ(Overlay(&d), CMM_ERR_OVERLAY_FAILED);
  EXPECT_EQ(AllInUse(), before);
  EXPECT_EQ(client->pOverlay, nullptr);
  EXPECT_EQ(CMM_FindSharedBase(client->pHandleObject, CMM_SURF_TYPE_OVERLAY), nullptr);
}

// Family 45: three depth memories.
class DepthSurfaces : public Surfaces {
 protected:
  DepthSurfaces() : Surfaces(45) {}
};

TEST_F(DepthSurfaces, AuxiliaryBuffersAreAttachedOnceAndGoWithTheirBlocks) {
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(slot->pSurfaces->bDepthBuilt);
  CMM_SURFACE_DESC d{};
  ASSERT_EQ(Alloc(0x001, &d, 256, 128), CMM_OK);
  CMM_SURFACE_REQUEST r = SurfaceRequest(d.hSurface, 0x100000);
  CMM_SURFACE_DESC z{};
  z.ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
  ASSERT_EQ(CMM_DescribeSurface(client, &r, &z), CMM_OK);
  EXPECT_NE(z.aulZmask[2], 0u);  // size
  EXPECT_EQ(z.aulHiZ[2], 0u);
  CMM_SURFACE_DESC again{};
  again.ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
  ASSERT_EQ(CMM_DescribeSurface(client, &r, &again), CMM_OK);
  EXPECT_EQ(std::memcmp(again.aulZmask, z.aulZmask, sizeof z.aulZmask), 0);
  EXPECT_EQ(Record(d.hSurface)->ulAuxCount, 1u);
  r.flFlags = 0;
  ASSERT_EQ(CMM_ReleaseSurfaceBlocks(client, &r), CMM_OK);
  ASSERT_EQ(Describe(d.hSurface, &again), CMM_OK);
  EXPECT_EQ(again.aulZmask[2], 0u);
  // Asked at creation; freeing the surface gives the area back for the next one.
  CMM_SURFACE_DESC a{}, b{};
  ASSERT_EQ(Alloc(0x100001, &a, 256, 128), CMM_OK);
  EXPECT_EQ(std::memcmp(a.aulZmask, z.aulZmask, sizeof z.aulZmask), 0);
  ASSERT_EQ(Free(a.hSurface, 4), CMM_OK);
  ASSERT_EQ(Alloc(0x100001, &b, 256, 128), CMM_OK);
  EXPECT_EQ(std::memcmp(b.aulZmask, z.aulZmask, sizeof z.aulZmask), 0);
}

// Family 50 keeps five words per register at 0xA44 + 5i: the layout clears them, and a tiling change
// through the service programs {control, first, size word, first, byte size}, its control word carrying
// the hardware format, the caller's head and the request's seventh word (word 6).
class RegistersF50 : public Registers {
 protected:
  RegistersF50() : Registers(50) {}
  ULONG At(ULONG i, ULONG word) { return registers[0xA44 + 5 * i + word]; }
};

TEST_F(RegistersF50, TheLayoutClearsEveryRegister) {
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(slot->pQueue->Hooks.ProgramSurfaceRegister, &CMM_ProgramSurfaceRegisterF50);
  EXPECT_EQ(slot->pSurfaces->ulRegisterCount, 16u);
  // The device goes with its last client; the next one finds the registers dirty and its first layout
  // writes zeros into all 80 words.
  while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
  ASSERT_EQ(slot, nullptr);
  for (ULONG i = 0xA44; i < 0xA44 + 5 * 16; ++i) registers[i] = 0xDEAD;
  CMM_OPEN_REQUEST o = halvicor_test::OpenRequest(&handles, &slot, &second, 50);
  ASSERT_TRUE(CMM_Open(&o));
  client = o.pClient;
  QS_START st{};
  st.pDevice = slot;
  st.ulChipFamily = 50;
  QS_START_RESULT sr{};
  ASSERT_TRUE(QS_StartDevice(&st, &sr));
  CMM_MODE m = Mode(client, 1);
  CMM_MODE_RESULT mr{};
  mr.ulSize = CMM_MODE_RESULT_SIZE;
  ASSERT_TRUE(CMM_SetDisplayMode(slot, &m, &mr));
  for (ULONG i = 0xA44; i < 0xA44 + 5 * 16; ++i) EXPECT_EQ(registers[i], 0u) << std::hex << i;
  EXPECT_EQ(slot->pSurfaces->aflRegistersInUse[0], 0xFFFF0000u) << "only the absent registers taken";
  EXPECT_EQ(slot->pSurfaces->aflRegistersInUse[1], 0xFFFF0000u);
}

TEST_F(RegistersF50, TheControlWordCarriesTheHeadAndWordSix) {
  ASSERT_NE(target, nullptr);
  CMM_OPEN_REQUEST o = halvicor_test::OpenRequest(&handles, &slot, &second, 50);
  ASSERT_TRUE(CMM_Open(&o));
  CMM_CLIENT* second_head = o.pClient;
  CMM_MODE m = Mode(second_head, 2);
  CMM_MODE_RESULT mr{};
  mr.ulSize = CMM_MODE_RESULT_SIZE;
  ASSERT_TRUE(CMM_SetDisplayMode(slot, &m, &mr));
  struct Case {
    CMM_CLIENT* caller;
    ULONG word6;
    ULONG field;  // the control word's head and word-6 bits
  };
  for (const Case& c : {Case{client, 0, 1u << 16}, Case{client, 5, 1u << 16 | 5u << 5},
                        Case{second_head, 3, 2u << 16 | 3u << 5}, Case{second_head, 0xF, 2u << 16 | 7u << 5}}) {
    SCOPED_TRACE(testing::Message() << "head " << c.caller->ulHead << ", word 6 " << c.word6);
    CMM_SURFACE_DESC d{};
    ASSERT_EQ(Alloc(Request(0x001, 256, 64, 6, 1), &d), CMM_OK);
    CMM_TILING_REQUEST t{};
    t.ulSize = CMM_TILING_REQUEST_SIZE;
    t.hSurface = d.hSurface;
    t.ulTiling = 2;
    t.ulFormat = 0xFFFFFFFF;
    t.ulRegisterWord28 = 0x1F;  // the request's fifth word is not part of the control word
    t.ulRegisterWord36 = c.word6;
    ASSERT_EQ(CMM_SetSurfaceTiling(c.caller, &t), CMM_OK);
    const ULONG first = d.ulPoolOffset - slot->pPools->aPools[CMM_POOL_FB].ulCardAddress;
    EXPECT_EQ(At(0, 0), first);
    EXPECT_EQ(At(0, 1), first);
    EXPECT_EQ(At(0, 2), d.ulPitch * d.ulAlignedHeight);
    EXPECT_EQ(At(0, 3), d.ulAlignedHeight << 16 | d.ulPitch / 4);  // lines, pitch in pixels
    EXPECT_EQ(At(0, 4), 6u << 8 | 0x8000 | c.field | 0x08);
    // The hold released, the register is written back to zeros.
    EXPECT_EQ(Release(d.hSurface), CMM_OK);
    EXPECT_EQ(At(0, 4), 0u);
    ASSERT_EQ(Free(d.hSurface, 0), CMM_OK);
  }
}

TEST(SurfaceLayout, AlignmentsAndSizes) {
  ULONG pitch = 0, lines = 0, size = 0;
  ASSERT_TRUE(CMM_ComputeLayout(15, 100, 10, 64, 8, &pitch, &lines, &size));
  EXPECT_EQ(pitch, 256u);  // 15 bits count as 16: 200 bytes to 256
  EXPECT_EQ(lines, 16u);
  EXPECT_EQ(size, 4096u);
  ASSERT_TRUE(CMM_ComputeLayout(32, 10, 3, 48, 3, &pitch, &lines, &size));  // not powers of two
  EXPECT_EQ(pitch, 48u);
  EXPECT_EQ(lines, 3u);
  ASSERT_TRUE(CMM_ComputeLayout(8, 7, 7, 0, 0, &pitch, &lines, &size));  // a zero alignment is 1
  EXPECT_EQ(size, 49u);
  EXPECT_FALSE(CMM_ComputeLayout(128, 0x10000, 0x1000, 1, 1, &pitch, &lines, &size));
  EXPECT_EQ(CMM_RoundUpPowerOfTwo(3), 4u);
  EXPECT_EQ(CMM_RoundUpPowerOfTwo(4096), 4096u);
  EXPECT_EQ(CMM_RoundUpPowerOfTwo(0), 0u);
  EXPECT_EQ(CMM_BaseAlignment(3, 1, 0x001), 4096u);
  EXPECT_EQ(CMM_BaseAlignment(2, 1, 0x001), 1024u);
  EXPECT_EQ(CMM_BaseAlignment(2, 8, 0x001), 2048u);
  EXPECT_EQ(CMM_BaseAlignment(2, 1, 0x002), 4096u);
  EXPECT_EQ(CMM_BaseAlignment(2, 1, 0x501), 4096u);
  // Family 50 refuses the formats its table lacks and the tiling modes above 2.
  struct Validation {
    ULONG family, tiling, format, result;
  };
  for (const Validation& v : {Validation{50, 3, 6, CMM_ERR_UNSUPPORTED_TILING},
                              Validation{50, 1, 16, CMM_ERR_UNSUPPORTED_LAYOUT},
                              Validation{50, 1, 0x46, CMM_OK},  // the whole field: 0x46 is not 6's row
                              Validation{26, 1, 0xFFFFFFFF, CMM_OK}, Validation{26, 1, 0x46, CMM_OK},
                              Validation{26, 9, 6, CMM_ERR_UNSUPPORTED_TILING}, Validation{26, 1, 5, CMM_ERR_UNSUPPORTED_LAYOUT}}) {
    SCOPED_TRACE(testing::Message() << v.family << " " << v.tiling << " " << v.format);
    CMM_ALLOC_REQUEST r{};
    r.ulTiling = v.tiling;
    r.ulFormat = v.format;
    EXPECT_EQ(QS_FamilyHooksFor(v.family).ValidateAllocRequest(&r), v.result);
  }
  // The display size grows to a 4096-byte half and a multiple of 16 lines per half.
  // Half of 1536000 lies 2048 short of a page: 2048 + a pitch on each half, then 3 pitches to round
  // the lines of a half (301) up.
  EXPECT_EQ(CMM_AdjustDisplaySize(2560, 2560 * 600), 1536000u + 2 * (2048 + 2560) + 3 * 2560);
  EXPECT_EQ(CMM_AdjustDisplaySize(4096, 4096 * 32), 4096u * 32);  // already whole pages and 16-line halves
}

}  // namespace

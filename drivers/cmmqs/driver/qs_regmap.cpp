// The register map, header words, packet templates and diagnostic register list of the queue server.
#include "qs_regmap.h"

#include <array>
#include <cstring>

#include "win/mm.h"

namespace {

// Turns two compile-time lists of register indices, one for family 50 and one for the other
// families, into a map of register addresses, then derives packet header words and ready-made
// packet bodies from that map. FillMap stores the addresses, QS_MapRegisterIndex turns them back
// into indices and Header adds the form bits, so the map must be filled before QS_BuildTemplates
// runs. An absent register keeps its map position: the accessors skip it, and its header becomes a
// fixed replacement word. The diagnostic list bypasses the map and works from raw indices.
constexpr USHORT _ = QS_NO_REGISTER;

// The position in this list is the contract, not the index stored there. Positions 0-33 are filled
// in both lists and differ only at 6, 14 and 15; 34-63 exist only for family 50, and 64-160 only
// for the other families.
constexpr std::array<USHORT, QS_MAP_ENTRIES> kIndexList = {
    7,    12,   116,  119,  120,  1480, 912,  60,   448,  449,  451,  452,  453,  454,  500,  496,  1400,
    1401, 1402, 1403, 1404, 1405, 1406, 1407, 476,  477,  2016, 2017, 2020, 2021, 2023, 2024, 2026, 2029,
    _,    _,    _,    _,    _,    _,    _,    _,    _,    _,    _,    _,    _,    _,    _,    _,    _,
    _,    _,    _,    _,    _,    _,    _,    _,    _,    _,    _,    _,    _,
    4274, 4332, 4340, 5011, 3339, 4102, 1396, 1380, 1397, 1477, 1464, 1466, 1470, 1463, 2125, 2126, 2128,
    2144, 2176, 2177, 2209, 83,   92,   82,   920,  921,  1481, 16,   17,   76,   704,  134,  255,  254,
    143,  159,  163,  164,  198,  256,  257,  264,  265,  266,  267,  268,  269,  271,  272,  280,  284,
    288,  289,  290,  291,  293,  294,  295,  296,  313,  314,  317,  2,    3,    20,   130,  142,  132,
    194,  206,  196,  464,  462,  463,  478,  501,  503,  504,  480,  484,  456,  457,  458,  510,  511,
    2115, 2116, 2121, 2123, 214,  1846, 2492, 2464, 2465, 3223, 3226, 2081};

// Only the first 64 positions are given. The rest must become QS_NO_REGISTER explicitly, because a
// zero left there would pass for register index 0.
constexpr std::array<USHORT, QS_MAP_ENTRIES> MakeF50List() {
  constexpr USHORT head[64] = {
      7,    12,   116,  119,  120,  1480, 1488, 60,   448,  449,  451,  452,  453,  454,  502,  1151,
      1400, 1401, 1402, 1403, 1404, 1405, 1406, 1407, 476,  477,  2016, 2017, 2020, 2021, 2023, 2024,
      2026, 2029, 504,  506,  1522, 500,  1096, 1524, 1523, 1098, 1525, 460,  461,  469,  470,  2566,
      2567, 2568, 2569, 2572, 2573, 2581, 498,  499,  2588, 2589, 2590, 8323, 8324, 3330, 6478, 6990};
  std::array<USHORT, QS_MAP_ENTRIES> list{};
  for (ULONG k = 0; k < QS_MAP_ENTRIES; ++k) list[k] = k < 64 ? head[k] : QS_NO_REGISTER;
  return list;
}
constexpr std::array<USHORT, QS_MAP_ENTRIES> kIndexListF50 = MakeF50List();

// Roles the other parts rely on, checked against the lists.
static_assert(kIndexList[QS_MAP_ENGINE_STATUS] == 912 && kIndexListF50[QS_MAP_ENGINE_STATUS] == 1488);
static_assert(kIndexList[QS_MAP_WRITE_POINTER] == 453 && kIndexList[QS_MAP_SCRATCH_0] == 1400);
static_assert(kIndexList[QS_MAP_DEPTH_MEMORY_CONFIG] == 4102 && kIndexList[QS_MAP_IDLE_RESTORE] == 76);
static_assert(kIndexList[QS_MAP_SURFACE_CONTROL] == 704 && kIndexList[QS_MAP_DISPLAY_STATUS] == 255);
static_assert(kIndexList[QS_MAP_AGP_WINDOW_LOW] == 83 && kIndexList[QS_MAP_AGP_WINDOW_HIGH] == 92);
static_assert(kIndexList[QS_MAP_HEAD1_CONTROL] == 20 && kIndexList[QS_MAP_HEAD2_CONTROL] == 254 &&
              kIndexList[QS_MAP_HEAD1_TIMING] == 130 && kIndexList[QS_MAP_HEAD1_TIMING + 1] == 142 &&
              kIndexList[QS_MAP_HEAD1_POSITION] == 132 && kIndexList[QS_MAP_HEAD2_TIMING] == 194 &&
              kIndexList[QS_MAP_HEAD2_TIMING + 1] == 206 && kIndexList[QS_MAP_HEAD2_POSITION] == 196);
// An initializer that is one value short still compiles and leaves 0 in the last element; the
// check of position 160 catches that.
static_assert(kIndexList[QS_MAP_CP_MODE] == 464 && kIndexList[158] == 3223 && kIndexList[160] == 2081);
static_assert(kIndexListF50[53] == 2581 && kIndexListF50[63] == 6990 && kIndexListF50[64] == QS_NO_REGISTER);
static_assert(kIndexList[QS_MAP_DEFAULT_TARGET_1] == 1464 && kIndexList[QS_MAP_DEFAULT_SCISSOR_1] == 1466 &&
              kIndexList[QS_MAP_DEFAULT_TARGET_2] == 1470 && kIndexList[QS_MAP_DEFAULT_SCISSOR_2] == 1463);
static_assert(kIndexListF50[QS_MAP_F50_TARGET_1] == 1522 && kIndexListF50[QS_MAP_F50_SIZE_1] == 1524 &&
              kIndexListF50[QS_MAP_F50_TARGET_2] == 1523 && kIndexListF50[QS_MAP_F50_SIZE_2] == 1525);

void FillMap(QS_REGISTER_MAP* pMap, volatile ULONG* pulRegisterBlock, const std::array<USHORT, QS_MAP_ENTRIES>& list) {
  pMap->RegisterBlock = pulRegisterBlock;
  // Indices count ULONGs, not bytes: index 912 lands at byte offset 0xE40.
  for (ULONG k = 0; k < QS_MAP_ENTRIES; ++k)
    pMap->apEntries[k] = list[k] == QS_NO_REGISTER ? QS_REGISTER_ABSENT : pulRegisterBlock + list[k];
}

// Header forms: a type-0 word for one register, with the 0x8000, 0x10000 or 0x20000 form bits.
enum class Form : ULONG { Plain = 0, Bit15 = 0x8000, Pair = 0x10000, Triple = 0x20000 };
// The largest index in either list is 8324 (0x2084), so the form bits never overlap it. Position
// 144 holds 456, and as Triple it gives 0x201C8, which covers registers 456 to 458.
ULONG Header(const QS_REGISTER_MAP* pMap, ULONG ulPosition, Form form) {
  const ULONG ulIndex = QS_MapRegisterIndex(pMap, ulPosition);
  if (ulIndex == QS_NO_REGISTER) {
    switch (form) {
      case Form::Bit15: return 0xFF00;
      case Form::Triple: return 0xC002FF00;
      default: return QS_ABSENT_HEADER;
    }
  }
  return ulIndex | static_cast<ULONG>(form);
}

// Set writes only the words it is given, so clearing first leaves zeros behind a body shorter than
// its capacity, such as the two-word StateRestore.
template <ULONG Capacity>
void Reset(QS_TEMPLATE<Capacity>& t) {
  std::memset(&t, 0, sizeof t);
  t.ulDwords = Capacity;
  t.ulBytes = Capacity * 4;
  t.aulBody[0] = QS_ABSENT_HEADER;
}

// The list must fit Capacity; the longest TimeStamp body has exactly its 17 words. The stamp
// positions count from the start of the body, and 0 for both means there is no stamp to patch.
template <ULONG Capacity>
void Set(QS_TEMPLATE<Capacity>& t, std::initializer_list<ULONG> body, ULONG ulLow = 0, ULONG ulHigh = 0) {
  ULONG n = 0;
  for (ULONG w : body) t.aulBody[n++] = w;
  t.ulDwords = n;
  t.ulBytes = n * 4;
  t.ulStampLow = ulLow;
  t.ulStampHigh = ulHigh;
}

// Shares no family with QS_IsGroupTwoFamily, and neither includes 50. A family in neither group,
// such as 30, keeps the absent header in words 0 to 10.
BOOL IsGroupOneFamily(ULONG f) {
  return (f >= 5 && f <= 8) || (f >= 22 && f <= 25) || f == 42 || f == 43 || (f >= 47 && f <= 49) || f == 51;
}

}  // namespace

BOOL QS_IsGroupTwoFamily(ULONG f) { return f == 26 || f == 27 || (f >= 44 && f <= 46) || (f >= 52 && f <= 59); }

void QS_BuildRegisterMap(QS_REGISTER_MAP* pMap, volatile ULONG* pulRegisterBlock) {
  FillMap(pMap, pulRegisterBlock, kIndexList);
}

void QS_BuildRegisterMapF50(QS_REGISTER_MAP* pMap, volatile ULONG* pulRegisterBlock) {
  FillMap(pMap, pulRegisterBlock, kIndexListF50);
}

// Null counts as absent too, so a map that is still zeroed reads as having no registers.
BOOL QS_MapEntryPresent(const QS_REGISTER_MAP* pMap, ULONG ulPosition) {
  return pMap && ulPosition < QS_MAP_ENTRIES && pMap->apEntries[ulPosition] != QS_REGISTER_ABSENT &&
         pMap->apEntries[ulPosition] != nullptr;
}

// An absent register cannot be told from one that holds 0. Where that matters, ask for the index
// first, as QS_SetupRing does for the idle restore register.
ULONG QS_ReadMapRegister(const QS_REGISTER_MAP* pMap, ULONG ulPosition) {
  if (!QS_MapEntryPresent(pMap, ulPosition)) return 0;
  return READ_REGISTER_ULONG(pMap->apEntries[ulPosition]);
}

// Lets common code run on all families: QS_StartRing writes QS_MAP_CP_MODE, which family 50 lacks,
// and the write is simply dropped.
void QS_WriteMapRegister(const QS_REGISTER_MAP* pMap, ULONG ulPosition, ULONG ulValue) {
  if (!QS_MapEntryPresent(pMap, ulPosition)) return;
  WRITE_REGISTER_ULONG(pMap->apEntries[ulPosition], ulValue);
}

ULONG QS_MapRegisterIndex(const QS_REGISTER_MAP* pMap, ULONG ulPosition) {
  if (!QS_MapEntryPresent(pMap, ulPosition)) return QS_NO_REGISTER;
  // Subtracting ULONG pointers gives the index itself; it relies on both pointers coming from the
  // same FillMap call.
  return static_cast<ULONG>(pMap->apEntries[ulPosition] - pMap->RegisterBlock);
}

void QS_BuildTemplates(QS_TEMPLATES* pTemplates, const QS_REGISTER_MAP* pMap, const QS_TEMPLATE_OPTIONS* pOptions) {
  const ULONG family = pOptions->ulChipFamily;
  ULONG* w = pTemplates->aulWords;
  // Words 11 and 12 are plain numbers rather than headers. For a family in no group they keep what
  // the caller had there.
  for (ULONG i = 0; i < QS_HEADER_WORDS; ++i)
    if (i != 11 && i != 12) w[i] = QS_ABSENT_HEADER;
  auto idx = [&](ULONG k) { return Header(pMap, k, Form::Plain); };

  if (family == QS_CHIP_FAMILY_50) {
    w[0] = idx(59), w[1] = 0xFFFE, w[2] = 0xFFFE, w[3] = 2, w[4] = 0xFFFF, w[5] = idx(60);
    w[7] = 0x3FFF, w[8] = 16, w[9] = 0, w[10] = 0, w[11] = 4, w[12] = 4;
    w[15] = Header(pMap, 52, Form::Bit15);
    w[16] = Header(pMap, 55, Form::Bit15);
    w[18] = Header(pMap, 43, Form::Pair);
  } else {
    w[13] = Header(pMap, 142, Form::Bit15);
    w[14] = Header(pMap, 144, Form::Triple);
    w[16] = Header(pMap, 92, Form::Bit15);
    w[17] = Header(pMap, 18, Form::Pair);
    w[18] = Header(pMap, 136, Form::Pair);
    if (IsGroupOneFamily(family)) {
      w[0] = idx(155), w[1] = 0x10000000, w[2] = 0x70000000, w[3] = 0x76000000, w[4] = 0, w[5] = idx(154);
      w[7] = 0x7FF, w[8] = 16, w[9] = 0, w[10] = 1, w[11] = 1, w[12] = 3;
    } else if (QS_IsGroupTwoFamily(family)) {
      w[0] = idx(66), w[1] = 0xFFFE, w[2] = 0xFFFE, w[3] = 2, w[4] = 0xFFFF, w[5] = idx(65), w[6] = idx(67);
      w[7] = 0x1FFF, w[8] = 13, w[9] = 0xB405A0, w[10] = 1, w[11] = 4, w[12] = 4;
    }
  }

  Reset(pTemplates->Resync);
  Reset(pTemplates->StateRestore);
  Reset(pTemplates->TimeStamp);
  Reset(pTemplates->Template3);
  Reset(pTemplates->Template4);
  if (family == QS_CHIP_FAMILY_50) {
    // Bare 1405 and 1480 serve as headers, since a type-0 word for one register equals its index.
    // Both lists hold them at the same positions, 21 and 5.
    Set(pTemplates->Resync, {1405, 0, 1480, 0x40000});
    Set(pTemplates->StateRestore, {0xC0004600, 6, 1480, 0x20000});
    // The choice and the address are baked into the body, so a change of either needs the
    // templates built again.
    if (pOptions->bStampWriteBackDisabled) {
      Set(pTemplates->TimeStamp, {0xC0004600, 6, 1480, 0x20000, QS_Type0(1400, 2), 0, 0}, 5, 6);
    } else {
      const ULONG a = pOptions->ulWriteBackChipAddress;
      // Each packet carries three words: 4, the address and half of the stamp. With the block at
      // 0x1000, the low half (body word 3) goes to 0x1000 and the high half (word 7) to 0x1004.
      Set(pTemplates->TimeStamp, {0xC0024600, 4, a, 0, 0xC0024600, 4, a + 4, 0}, 3, 7);
    }
    Set(pTemplates->Template3, {1480, 0x20000, idx(62), 0, 1480, 4});
    Set(pTemplates->Template4, {1480, 0x20000, idx(63), 0, 1480, 0x80000004});
    return;
  }
  // Three register writes fill the six words that QS_ReserveRing adds for a pending resync.
  Set(pTemplates->Resync, {idx(73), 15, 1405, 0, 1480, 0x40000});
  Set(pTemplates->StateRestore, {idx(68), 15});
  if (QS_IsGroupTwoFamily(family) && !pOptions->bCpResyncDisabled) {
    // The Pair header writes two consecutive registers, 478 and 479. The first gets 0 or 1 and the
    // second a stamp half, hence patch positions 4 and 9.
    const ULONG marker = idx(67), scratch = Header(pMap, 138, Form::Pair);
    if (pOptions->bResyncMarker) {
      // The five extra words stand at the end, so the patch positions are the same as in the
      // shorter form.
      Set(pTemplates->TimeStamp,
          {marker, 3, scratch, 0, 0, marker, 19, scratch, 1, 0, marker, 16, scratch, 5, 0xDEADBEAF, marker, 16}, 4,
          9);
    } else {
      Set(pTemplates->TimeStamp, {marker, 3, scratch, 0, 0, marker, 19, scratch, 1, 0, marker, 16}, 4, 9);
    }
  } else {
    // The halves go to scratch registers 1400 and 1401 through a single header, which makes the
    // patch positions adjacent.
    Set(pTemplates->TimeStamp, {0xC0002600, 0, QS_Type0(1400, 2), 0, 0}, 3, 4);
  }
  Set(pTemplates->Template3, {idx(158), 15, 1480, 0x30000, idx(95), 0, 1480, 4});
  Set(pTemplates->Template4, {idx(158), 15, 1480, 0x30000, idx(102), 0, 1480, 0x80000004});
}

void QS_BuildDiagRegisterList(QS_DIAG_REGISTER (&aList)[QS_DIAG_LIST_MAX], volatile ULONG* pulRegisterBlock,
                              ULONG ulChipFamily) {
  static constexpr ULONG kOther[] = {912, 452, 463, 510, 511};
  static constexpr ULONG kF50[] = {1488, 452, 461};
  // Clearing all six entries provides the ending null address. At most five are filled below, so a
  // sixth register would need a larger QS_DIAG_LIST_MAX.
  for (auto& e : aList) e = {};
  ULONG n = 0;
  if (ulChipFamily == QS_CHIP_FAMILY_50) {
    for (ULONG r : kF50) aList[n++] = {pulRegisterBlock + r, 0};
  } else {
    for (ULONG r : kOther) aList[n++] = {pulRegisterBlock + r, 0};
  }
}

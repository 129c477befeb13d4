// The ASIC capability table and the chip-name table of our chips, as stored (rows with a name key
// above 111 and their names in the transformed form) and decoded once into a copy at first use, so that
// adapters looking them up at the same time never restore a row twice.
#include <array>
#include <cstring>

#include "cail_context.h"

namespace cail {
namespace {

// Capability records (eight words each); several rows share one. Chips that count register 62 in 4 MB units
// (word 2 bit 19) from bit 20 carry word 4 bit 17, so the post's direct sizing reads the count where the chip
// keeps it.
// Boards whose two memory channels each wire a size strap carry word 2 bit 14.
constexpr ULONG kCapsS1[8] = {0x00000100, 0, 0x00004000, 0, 0, 0, 0, 0};
constexpr ULONG kCapsD2[8] = {0x00000076, 0x00001C00, 0x00204000, 0, 0x01000000, 0, 0, 0};  // second generation
constexpr ULONG kCapsV2[8] = {0x000000C6, 0x00000C00, 0x00080000, 0, 0x00020010, 0, 0, 0};
// Later revisions whose boards carry the bus-mode strap (word 1 bit 17).
constexpr ULONG kCapsS1B[8] = {0x00000100, 0x00020000, 0x00004000, 0, 0, 0, 0, 0};
constexpr ULONG kCapsV2B[8] = {0x000000C6, 0x00020C00, 0x00080000, 0, 0x00020010, 0, 0, 0};
constexpr ULONG kCapsV6[8] = {0x000000C6, 0x00000C00, 0x00080000, 0, 0x00020010, 0, 0, 0};
// The notebook chip: its display BIOS keeps an on/off state of the displays (word 2 bit 28). It sets its
// memory channels up after the post (word 3 bit 31), which reads register 62 as a byte count, so the chip
// keeps the size in bytes there (no word 2 bit 19).
constexpr ULONG kCapsP2[8] = {0x00000104, 0, 0x10000000, 0x80000010, 0x00800010, 0, 0, 0};

constexpr ULONG Encode(ULONG v) { return ((v + 1) ^ 0xFFFF); }
constexpr ULONG Decode(ULONG v) { return (v ^ 0xFFFF) - 1; }

// A row as the table stores it: words 0-3, 5 and 6 transformed when the name key is above 111.
constexpr CAIL_CAPABILITY_ROW Stored(CAIL_CAPABILITY_ROW r) {
  if (r.ulNameKey <= kNameEnd) return r;
  return {Encode(r.ulFamily),        Encode(r.ulDeviceId), Encode(r.ulRevisionKey), Encode(r.ulRevisionClass),
          r.pulCaps,                 Encode(r.ulNameKey),  Encode(r.ulAlternateId)};
}
// Stored name keys of transformed rows lie far above any plain key.
constexpr bool StoredTransformed(ULONG storedKey) { return storedKey > 0x7FFF && storedKey != kRowEnd; }

// Rows in table order. The second function of a two-function chip is matched through the alternate id
// (device id XOR 8) at early initialization only.
constexpr CAIL_CAPABILITY_ROW kStoredRows[] = {
    Stored({5, 0x5A11, 0x0000, 0, kCapsS1, 1, 0}),        Stored({5, 0x5A11, 0x0101, 1, kCapsS1B, 1, 0}),
    Stored({42, 0x5A21, 0x0300, 4, kCapsD2, 2, 0x0008}),  Stored({42, 0x5A21, 0x0000, 0, kCapsD2, 2, 0x0008}),
    Stored({46, 0x5B41, 0x0000, 1, kCapsV2, 3, 0x0008}),  Stored({46, 0x5B41, 0x0003, 1, kCapsV2B, 3, 0x0008}),
    Stored({56, 0x5E41, 0x0000, 1, kCapsV2, 11, 0x0008}), Stored({60, 0x5D61, 0x0000, 1, kCapsV6, 10, 0x0008}), Stored({55, 0x5C61, 0x0000, 1, kCapsP2, 112, 0}),
    Stored({55, 0x5C61, 0x0100, 4, kCapsP2, 113, 0}),     {0, kRowEnd, 0, 0, nullptr, 0, 0},
};
constexpr std::size_t kRowCount = sizeof kStoredRows / sizeof kStoredRows[0];

// Names with an id above 111 are stored with every byte increased by 1 under the id (key + 1) XOR 0xFFFF.
constexpr CAIL_CHIP_NAME StoredName(const char* name, ULONG key) {
  CAIL_CHIP_NAME e{};
  const bool transformed = key > kNameEnd;
  for (std::size_t i = 0; i < 63 && name[i]; ++i) e.acName[i] = char(name[i] + (transformed ? 1 : 0));
  e.ulId = transformed ? Encode(key) : key;
  return e;
}

constexpr CAIL_CHIP_NAME kStoredNames[] = {
    StoredName("ZEL Q9 S1", 1),
    StoredName("ZEL Q9 D2", 2),
    StoredName("ZEL Q9 V2", 3),
    // Board and workstation names of the descriptions.
    StoredName("ZEL Q9 S1 Board", 4),
    StoredName("ZEL Q9 D2 64MB Board", 5),
    StoredName("ZEL Q9 D2 Board", 6),
    StoredName("ZEL Q9 V2 OEM Board", 7),
    StoredName("ZEL Q9 V2 64MB Board", 8),
    StoredName("ZEL Q9 D2 Pro", 9),
    StoredName("ZEL Q9 V6", 10),
    StoredName("ZEL Q9 V5", 11),
    StoredName("ZEL Q9 P2 Mobility", 112),
    StoredName("ZEL Q9 P2 Mobility B", 113),
    {{}, kNameEnd},
};
constexpr std::size_t kNameCount = sizeof kStoredNames / sizeof kStoredNames[0];

}  // namespace

const CAIL_CAPABILITY_ROW* CapabilityRows() {
  static const std::array<CAIL_CAPABILITY_ROW, kRowCount> rows = [] {
    std::array<CAIL_CAPABILITY_ROW, kRowCount> out{};
    for (std::size_t i = 0; i < kRowCount; ++i) {
      CAIL_CAPABILITY_ROW r = kStoredRows[i];
      if (StoredTransformed(r.ulNameKey))
        r = {Decode(r.ulFamily),        Decode(r.ulDeviceId), Decode(r.ulRevisionKey), Decode(r.ulRevisionClass),
             r.pulCaps,                 Decode(r.ulNameKey),  Decode(r.ulAlternateId)};
      out[i] = r;
    }
    return out;
  }();
  return rows.data();
}

const CAIL_CHIP_NAME* ChipNames() {
  static const std::array<CAIL_CHIP_NAME, kNameCount> names = [] {
    std::array<CAIL_CHIP_NAME, kNameCount> out{};
    for (std::size_t i = 0; i < kNameCount; ++i) {
      CAIL_CHIP_NAME e = kStoredNames[i];
      e.acName[63] = 0;
      if (e.ulId != kNameEnd && e.ulId > 0x7FFF) {
        e.ulId = Decode(e.ulId);
        for (char& ch : e.acName) {
          if (!ch) break;
          ch = char(ch - 1);
        }
      }
      out[i] = e;
    }
    return out;
  }();
  return names.data();
}

const CAIL_CAPABILITY_ROW* FindRowByDeviceId(ULONG deviceId) {
  for (const CAIL_CAPABILITY_ROW* r = CapabilityRows(); r->ulDeviceId != kRowEnd; ++r) {
    if (r->ulDeviceId == deviceId) return r;
    if (r->ulAlternateId && (r->ulDeviceId ^ r->ulAlternateId) == deviceId) return r;
  }
  return nullptr;
}

// The revision lookup counts the key down from the chip revision and takes the first row with the plain
// device id and that key: the row with the highest key not above the revision, first in table order.
const CAIL_CAPABILITY_ROW* FindRowByRevision(ULONG deviceId, ULONG revision) {
  const CAIL_CAPABILITY_ROW* best = nullptr;
  for (const CAIL_CAPABILITY_ROW* r = CapabilityRows(); r->ulDeviceId != kRowEnd; ++r)
    if (r->ulDeviceId == deviceId && r->ulRevisionKey <= revision && (!best || r->ulRevisionKey > best->ulRevisionKey))
      best = r;
  return best;
}

const char* FindChipName(ULONG key) {
  for (const CAIL_CHIP_NAME* e = ChipNames(); e->ulId != kNameEnd; ++e)
    if (e->ulId == key) return e->acName;
  return nullptr;
}

}  // namespace cail

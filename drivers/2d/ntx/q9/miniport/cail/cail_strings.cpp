// The board description (string type 2) and the adapter description (type 4) of ulCAILQueryString.
#include <cstdio>
#include <cstring>

#include "cail_context.h"

namespace cail {
namespace {

constexpr ULONG kAnyMemory = 0, kAnyVendor = 0;
constexpr ULONG kMb64 = 64u << 20;
constexpr ULONG kDescriptionMax = 100;
constexpr ULONG kPrimaryFlag = Bit(12);

// Boards by device id and subsystem id, the first match wins (so a 64 MB entry stands before the
// general one of its board).
struct BoardName {
  ULONG ulDeviceId, ulSubsystemId, ulSubsystemVendor, ulMemory, ulNameKey;
};
constexpr BoardName kBoards[] = {
    {0x5A11, 0x5A11, kAnyVendor, kAnyMemory, 4}, {0x5A21, 0x5A21, kAnyVendor, kMb64, 5},
    {0x5A21, 0x5A21, kAnyVendor, kAnyMemory, 6}, {0x5B41, 0x0B41, 0x1A2B, kAnyMemory, 7},
    {0x5B41, 0x5B41, kAnyVendor, kMb64, 8},
};

// Workstation boards of the two-controller chip carry their own name.
constexpr ULONG kWorkstationDevice = 0x5A21, kWorkstationName = 9;

const char* BoardText(CAIL_CONTEXT* c) {
  const ULONG id = Param(c, CAIL_PARAM_DEVICE_ID), sub = Param(c, CAIL_PARAM_SUBSYSTEM_ID);
  for (const BoardName& b : kBoards) {
    if (b.ulDeviceId != id || b.ulSubsystemId != sub) continue;
    if (b.ulSubsystemVendor != kAnyVendor && b.ulSubsystemVendor != c->ulSubsystemVendorId) continue;
    if (b.ulMemory != kAnyMemory && Param(c, CAIL_PARAM_MEMORY_SIZE) != b.ulMemory) continue;
    return FindChipName(b.ulNameKey);
  }
  return nullptr;
}

const char* AdapterBaseName(CAIL_CONTEXT* c) {
  if (!c->pRow) return nullptr;
  ULONG key = c->pRow->ulNameKey;
  if (c->pRow->ulDeviceId == kWorkstationDevice && (c->aulCaps[1] & Bit(14))) key = kWorkstationName;
  return FindChipName(key);
}

// Appends `more` when the whole of it still fits within the description's length.
void Append(char* text, const char* more) {
  const std::size_t have = std::strlen(text), add = std::strlen(more);
  if (have + add <= kDescriptionMax) std::memcpy(text + have, more, add + 1);
}

}  // namespace

ULONG QueryDescription(CAIL_CONTEXT* c, ULONG type, char* text, ULONG capacity) {
  if (!text || capacity <= kDescriptionMax) return CAIL_ERR_INVALID_SIZE;
  const char* base = (type & 0xFF) == CAIL_STRING_BOARD ? BoardText(c) : AdapterBaseName(c);
  if (!base) return CAIL_ERR_NOT_AVAILABLE;
  std::snprintf(text, kDescriptionMax + 1, "%s", base);
  if ((type & 0xFF) != CAIL_STRING_ADAPTER) return CAIL_OK;

  const bool primary = type & kPrimaryFlag;
  if (c->aulCaps[2] & Bit(10)) Append(text, " AGP");
  ULONG id = Param(c, CAIL_PARAM_DEVICE_ID);
  if (!primary && c->pRow) id ^= c->pRow->ulAlternateId;
  char hex[12];
  std::snprintf(hex, sizeof hex, " (0x%04X)", id & 0xFFFF);
  Append(text, hex);
  if (!primary) Append(text, " Secondary");
  return CAIL_OK;
}

}  // namespace cail

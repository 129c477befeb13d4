// The adapter's array record in its registry key: read at initialize, written when a caller replaces it.
#include <cstring>

#include "mp_core.h"

namespace {


// Entries before the first 0xFF, at most the scanned 64.
ULONG MapEntries(const UCHAR* map) {
  ULONG n = 0;
  while (n < MP_ARRAY_MAP_ENTRIES && map[n] != 0xFF) ++n;
  return n;
}

void ReadMap(PHW_DEVICE_EXTENSION ext, PCWSTR name, UCHAR* map) {
  map[0] = 0xFF;
  // A longer value keeps its first bytes: the callback copies what fits and reports the rest.
  MP_REGISTRY_BUFFER buffer{MP_ARRAY_MAP_BYTES, map};
  VideoPortGetRegistryParameters(ext, RegistryName(name), FALSE, ulMPRegistryBufferCallback, &buffer);
}

void WriteMap(PHW_DEVICE_EXTENSION ext, PCWSTR name, UCHAR* map) {
  // The entries and the byte after them, which is the terminator unless all 64 are used.
  VideoPortSetRegistryParameters(ext, RegistryName(name), map, MapEntries(map) + 1);
}

void WriteArrayDword(PHW_DEVICE_EXTENSION ext, PCWSTR name, ULONG value) {
  VideoPortSetRegistryParameters(ext, RegistryName(name), &value, sizeof value);
}

void ReadFlag(PHW_DEVICE_EXTENSION ext, PCWSTR name, ULONG bit, bool allowed = true) {
  ULONG& flags = ext->ArrayConfig.ulFlags;
  flags &= ~bit;
  ULONG value = 0;
  if (allowed && bMPQueryRegistryDword(ext, name, &value) && value != 0) flags |= bit;
}

}  // namespace

extern "C" {

void vMPReadArrayConfig(PHW_DEVICE_EXTENSION ext) {
  if (!ext) return;
  MP_ARRAY_CONFIG& a = ext->ArrayConfig;
  a.ulColumns = ulMPReadRegistryDword(ext, u"ArrayWidth", 1);
  a.ulRows = ulMPReadRegistryDword(ext, u"ArrayHeight", 1);
  std::memset(a.aucArrayMap, 0, MP_ARRAY_MAP_ENTRIES);
  std::memset(a.aucCloneMap, 0, MP_ARRAY_MAP_ENTRIES);
  ReadMap(ext, u"ArrayMap", a.aucArrayMap);
  ReadMap(ext, u"CloneMap", a.aucCloneMap);
  a.lOverlapX = static_cast<LONG>(ulMPReadRegistryDword(ext, u"xOverlap", 0));
  a.lOverlapY = static_cast<LONG>(ulMPReadRegistryDword(ext, u"yOverlap", 0));
  a.ulMemorySize = ulMPReadRegistryDword(ext, u"MemorySize", 0);
  ReadFlag(ext, u"MultiScreen", MP_ARRAY_MULTI_SCREEN, a.aucArrayMap[0] != 0xFF);
  ReadFlag(ext, u"SyncDisplays", MP_ARRAY_SYNC_DISPLAYS);
  ReadFlag(ext, u"BootToSingleScreen", MP_ARRAY_BOOT_TO_SINGLE_SCREEN);
  ReadFlag(ext, u"TREATMULTIFUNCTIONASSINGLEFUNCTION", MP_ARRAY_TREAT_MULTIFUNCTION_AS_SINGLE);
  // The adapter number, the redirect bit and the not-VGA-compatible bit stay as they are.
}

void vMPWriteArrayConfig(PHW_DEVICE_EXTENSION ext) {
  if (!ext) return;
  MP_ARRAY_CONFIG& a = ext->ArrayConfig;
  WriteArrayDword(ext, u"ArrayWidth", a.ulColumns);
  WriteArrayDword(ext, u"ArrayHeight", a.ulRows);
  WriteMap(ext, u"ArrayMap", a.aucArrayMap);
  WriteMap(ext, u"CloneMap", a.aucCloneMap);
  WriteArrayDword(ext, u"xOverlap", static_cast<ULONG>(a.lOverlapX));
  WriteArrayDword(ext, u"yOverlap", static_cast<ULONG>(a.lOverlapY));
  WriteArrayDword(ext, u"MemorySize", a.ulMemorySize);
  WriteArrayDword(ext, u"MultiScreen", (a.ulFlags & MP_ARRAY_MULTI_SCREEN) ? 1 : 0);
  WriteArrayDword(ext, u"SyncDisplays", (a.ulFlags & MP_ARRAY_SYNC_DISPLAYS) ? 1 : 0);
  WriteArrayDword(ext, u"BootToSingleScreen", (a.ulFlags & MP_ARRAY_BOOT_TO_SINGLE_SCREEN) ? 1 : 0);
}

}  // extern "C"

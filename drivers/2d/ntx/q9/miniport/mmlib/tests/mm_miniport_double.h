// The miniport as the library's unit tests see it: a device key of named values (subkeys joined with a
// backslash, case-insensitive), a ROM image, a configuration space, the memory size and the child devices.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "inc/mmlib.h"

namespace mmtest {

struct FakeMiniport {
  std::map<std::string, std::vector<UCHAR>> values;  // "zel wdm configurations\\decoder type" -> bytes
  std::set<std::string> failingWrites;                // names whose writes fail
  std::vector<UCHAR> rom;
  std::vector<UCHAR> config = std::vector<UCHAR>(256, 0);
  ULONG memorySize = 32u << 20;
  std::map<PVOID, MM_CONTEXT*> devices;  // device objects (and extensions) -> their adapter's context
  ULONG writes = 0;
  std::vector<std::string> writtenNames;  // exactly as the library spelled them, in order
  std::vector<std::string> readNames;     // every read, as the library spelled the name, in order
  // Writes made above passive level, where the registry cannot be reached (each would stop a machine).
  std::vector<std::string> raisedWrites;
  // The multimedia window of the pooled GART: entries handed out from gartNext, page by page.
  ULONG gartNext = 0xE0000000;
  bool gartRefuses = false;
  std::vector<ULONG> gartMapped, gartUnmapped;

  void SetDword(const std::string& name, ULONG v);
  void SetBytes(const std::string& name, std::vector<UCHAR> bytes);
  void SetString(const std::string& name, const std::string& text);  // UTF-16 with the terminator
  bool Has(const std::string& name) const;
  std::vector<UCHAR> Bytes(const std::string& name) const;
  ULONG Dword(const std::string& name) const;  // 0xDEADBEEF when absent or not 4 bytes
  // A configuration space that passes detection: device id, memory space on, a register base.
  void SetConfig(USHORT deviceId, bool memorySpace = true);
};

// The one fake the double's services use; reset by each fixture.
FakeMiniport& Fake();
void ResetFake();

}  // namespace mmtest

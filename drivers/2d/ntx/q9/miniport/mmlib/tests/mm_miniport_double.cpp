// The miniport's services for the library over the fake of mm_miniport_double.h.
#include "mmlib/tests/mm_miniport_double.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "inc/mm_service_table.h"
#include "win/ke.h"

namespace mmtest {
namespace {

// Made on first use by Fake() and replaced by ResetFake(), so a reference kept from before a reset
// dangles.
FakeMiniport* g_fake = nullptr;

// The setters, the getters and the registry services all pass names through here, so a test and
// the library reach the same value whatever case either one uses.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A leading backslash (an empty subkey) names a value of the device key itself.
  while (!s.empty() && s.front() == '\\') s.erase(s.begin());
  return s;
}

std::string RawNameOf(const MP_MM_REGISTRY_REQUEST* r) {
  std::string n;
  if (r->ulFlags & MPMMREG_ANSI_NAME) {
    n = static_cast<const char*>(r->pvName);
  } else {
    // Each UTF-16 unit is cut to its low byte, so only names within one byte per character come
    // through unchanged.
    for (const auto* c = static_cast<const char16_t*>(r->pvName); *c; ++c) n.push_back(static_cast<char>(*c));
  }
  return n;
}
std::string NameOf(const MP_MM_REGISTRY_REQUEST* r) { return Lower(RawNameOf(r)); }

}  // namespace

FakeMiniport& Fake() {
  if (!g_fake) g_fake = new FakeMiniport;
  return *g_fake;
}

// A new object drops the values, the logs and the device map together, so a fixture has to
// register its devices after this call, not before.
void ResetFake() {
  delete g_fake;
  g_fake = new FakeMiniport;
}

void FakeMiniport::SetDword(const std::string& name, ULONG v) {
  std::vector<UCHAR> b(4);
  std::memcpy(b.data(), &v, 4);
  values[Lower(name)] = b;
}
void FakeMiniport::SetBytes(const std::string& name, std::vector<UCHAR> bytes) { values[Lower(name)] = std::move(bytes); }
void FakeMiniport::SetString(const std::string& name, const std::string& text) {
  std::vector<UCHAR> b;
  for (char c : text) {
    b.push_back(static_cast<UCHAR>(c));
    b.push_back(0);
  }
  // The terminator is one UTF-16 zero, hence two bytes: "ab" is stored as 61 00 62 00 00 00.
  b.push_back(0);
  b.push_back(0);
  values[Lower(name)] = b;
}
bool FakeMiniport::Has(const std::string& name) const { return values.count(Lower(name)) != 0; }
std::vector<UCHAR> FakeMiniport::Bytes(const std::string& name) const {
  auto it = values.find(Lower(name));
  return it == values.end() ? std::vector<UCHAR>{} : it->second;
}
ULONG FakeMiniport::Dword(const std::string& name) const {
  auto b = Bytes(name);
  if (b.size() != 4) return 0xDEADBEEF;
  ULONG v;
  std::memcpy(&v, b.data(), 4);
  return v;
}
void FakeMiniport::SetConfig(USHORT deviceId, bool memorySpace) {
  std::fill(config.begin(), config.end(), 0);
  config[0] = 0x55;
  config[1] = 0x7E;
  std::memcpy(&config[2], &deviceId, 2);
  // Bit 1 of the PCI command register enables memory space; 0x5 is 0x7 with just that bit cleared.
  config[4] = memorySpace ? 0x7 : 0x5;
  // Bytes 24 to 27 form a little-endian base address register, so with the two lower bytes zero
  // these give 0xE8010000.
  config[26] = 0x01;
  config[27] = 0xE8;
}

}  // namespace mmtest

using mmtest::Fake;

extern "C" {

ULONG ulMPMmReadRegistry(PVOID extension, MP_MM_REGISTRY_REQUEST* r) {
  if (!extension || !r) return MPMM_FAILED;
  if (r->ulSize != MP_MM_REGISTRY_REQUEST_SIZE || !r->pvName || !r->pvBuffer) return MPMM_BAD_REQUEST;
  // Logged before the lookup, so reads of absent values and reads that then fail show up as well.
  Fake().readNames.push_back(mmtest::RawNameOf(r));
  auto it = Fake().values.find(mmtest::NameOf(r));
  if (r->ulFlags & MPMMREG_DWORD) {
    if (r->ulBufferLength < 4) return MPMM_TOO_SMALL;
    ULONG v = r->ulDefault;
    // A stored value that is not exactly 4 bytes counts as absent for a DWORD read: the caller
    // gets its default, still with MPMM_DONE.
    if (it != Fake().values.end() && it->second.size() == 4) std::memcpy(&v, it->second.data(), 4);
    std::memcpy(r->pvBuffer, &v, 4);
    r->ulValueLength = 4;
    return MPMM_DONE;
  }
  if (!(r->ulFlags & MPMMREG_BINARY)) return MPMM_FAILED;
  // An empty value is answered like a missing one, which lets a test blank a value instead of
  // removing it.
  if (it == Fake().values.end() || it->second.empty()) {
    r->ulValueLength = 0;
    return MPMM_FAILED;
  }
  const ULONG size = static_cast<ULONG>(it->second.size());
  // Copies what fits but reports the full size: a 10-byte value read into 4 bytes delivers 4, sets
  // ulValueLength to 10 and answers MPMM_TOO_SMALL.
  std::memcpy(r->pvBuffer, it->second.data(), std::min(size, r->ulBufferLength));
  r->ulValueLength = size;
  return size <= r->ulBufferLength ? MPMM_DONE : MPMM_TOO_SMALL;
}

ULONG ulMPMmWriteRegistry(PVOID extension, MP_MM_REGISTRY_REQUEST* r) {
  if (!extension || !r) return MPMM_FAILED;
  if (r->ulSize != MP_MM_REGISTRY_REQUEST_SIZE || !r->pvName || !r->pvBuffer) return MPMM_BAD_REQUEST;
  const std::string name = mmtest::NameOf(r);
  // The comparison uses the lowered name, so entries of failingWrites must be lower-case without a
  // leading backslash. A refused write is neither stored nor logged.
  if (Fake().failingWrites.count(name)) return MPMM_FAILED;
  // The write's length stands where a read has its buffer length.
  const ULONG length = (r->ulFlags & MPMMREG_DWORD) ? 4 : r->ulBufferLength;
  const auto* b = static_cast<const UCHAR*>(r->pvBuffer);
  Fake().values[name] = std::vector<UCHAR>(b, b + length);
  Fake().writes++;
  Fake().writtenNames.push_back(mmtest::RawNameOf(r));
  // The write is still stored and answered as done; a test finds the raised IRQL by looking at
  // this list.
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) Fake().raisedWrites.push_back(mmtest::RawNameOf(r));
  return MPMM_DONE;
}

ULONG ulMPMmReadRom(PVOID extension, MP_MM_ROM_REQUEST* r) {
  if (!extension || !r) return MPMM_FAILED;
  r->ulReturned = 0;
  const auto& rom = Fake().rom;
  // The offset is checked first so that the subtraction cannot wrap. With a 100-byte image, offset
  // 90 and length 20 fail because only 10 bytes remain.
  if (r->ulOffset > rom.size() || r->ulLength > rom.size() - r->ulOffset) return MPMM_FAILED;
  std::memcpy(r->pvBuffer, rom.data() + r->ulOffset, r->ulLength);
  r->ulReturned = r->ulLength;
  return MPMM_DONE;
}

ULONG ulMPMmReadPciConfig(PVOID extension, MP_MM_CONFIG_REQUEST* r) {
  if (!extension || !r || !r->pvBuffer) return MPMM_FAILED;
  r->ulTransferred = 0;
  if (r->ulOffset + r->ulLength > Fake().config.size()) return MPMM_FAILED;
  std::memcpy(r->pvBuffer, Fake().config.data() + r->ulOffset, r->ulLength);
  r->ulTransferred = r->ulLength;
  return MPMM_DONE;
}

ULONG ulMPMmReadMemorySize(PVOID) { return Fake().memorySize; }

ULONG ulMPMmMapGartRange(PVOID, MP_MM_GART_REQUEST* r) {
  if (!r || r->ulSize != MP_MM_GART_REQUEST_SIZE || !(r->ulFlags & MPMMGART_WINDOW)) return MPMM_BAD_REQUEST;
  if (Fake().gartRefuses) return MPMM_FAILED;
  // Page-granular entries: the chip address keeps the buffer's offset in its page.
  r->ulChipAddress = Fake().gartNext + static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r->pvKernelAddress) & 0xFFF);
  // Advances by the length rounded up to pages plus one page, so a buffer that starts inside a
  // page still fits: 0x1000 bytes take 0x2000. gartNext stays page-aligned, which the offset added
  // above relies on.
  Fake().gartNext += (r->ulLength + 0x1FFF) & ~0xFFFu;
  Fake().gartMapped.push_back(r->ulChipAddress);
  return MPMM_DONE;
}

ULONG ulMPMmUnmapGartRange(PVOID, MP_MM_GART_REQUEST* r) {
  if (!r || r->ulSize != MP_MM_GART_REQUEST_SIZE) return MPMM_BAD_REQUEST;
  Fake().gartUnmapped.push_back(r->ulChipAddress);
  return MPMM_DONE;
}

// Looks in the same map as pMPGetChildMmContext, so a test must register the extension and the
// child devices there to have them lead to one context.
PVOID pMPGetMmObject(HW_DEVICE_EXTENSION* extension) {
  auto it = Fake().devices.find(extension);
  return it == Fake().devices.end() ? nullptr : it->second;
}

PVOID pMPGetChildMmContext(PVOID device) {
  auto it = Fake().devices.find(device);
  return it == Fake().devices.end() ? nullptr : it->second;
}

}  // extern "C"

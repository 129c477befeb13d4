/*
 * Simulates the hardware and services behind the interpreter and builds the ROM images that the
 * tests run. Access fills a callback table whose context is the Hw itself, so each callback lands
 * back in that object, logs register, PLL, memory controller, frame buffer and configuration
 * accesses in call order, and keeps the values written. Allocations are tracked in live, which
 * lets a test find blocks that were not released. The lookup helpers follow the ROM's own offsets
 * from the header pointer to a master table and on to a command table.
 */
#include "romvm_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace romvm_test {
namespace {

Hw* Of(PVOID c) { return static_cast<Hw*>(c); }
std::string Hex(ULONG v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

ULONG ReadRegister(PVOID c, ULONG i) {
  Of(c)->log.push_back("R " + std::to_string(i));
  // operator[] creates a missing register, so an unset one reads as 0 and counts as present in
  // regs afterwards.
  return Of(c)->regs[i];
}
VOID WriteRegister(PVOID c, ULONG i, ULONG v) {
  Of(c)->log.push_back("W " + std::to_string(i) + "=" + Hex(v));
  Of(c)->regs[i] = v;
}
ULONG ReadIndexed(PVOID c, ULONG o) {
  Of(c)->log.push_back("FR " + Hex(o));
  return Of(c)->fb[o];
}
VOID WriteIndexed(PVOID c, ULONG o, ULONG v) {
  Of(c)->log.push_back("FW " + Hex(o) + "=" + Hex(v));
  Of(c)->fb[o] = v;
}
ULONG ReadPll(PVOID c, ULONG i) {
  Of(c)->log.push_back("PR " + std::to_string(i));
  return Of(c)->pll[i];
}
VOID WritePll(PVOID c, ULONG i, ULONG v) {
  Of(c)->log.push_back("PW " + std::to_string(i) + "=" + Hex(v));
  Of(c)->pll[i] = v;
}
ULONG ReadMc(PVOID c, ULONG i) {
  Of(c)->log.push_back("MR " + std::to_string(i));
  return Of(c)->mc[i];
}
VOID WriteMc(PVOID c, ULONG i, ULONG v) {
  Of(c)->log.push_back("MW " + std::to_string(i) + "=" + Hex(v));
  Of(c)->mc[i] = v;
}
ULONG Config(PVOID c, PVOID buf, ULONG off, ULONG len, PULONG moved, bool write) {
  Hw* hw = Of(c);
  hw->log.push_back(std::string(write ? "CW " : "CR ") + Hex(off) + "/" + std::to_string(len));
  *moved = 0;
  // The access is already logged, so refused ones show up too. Offset 252 with length 4 ends at
  // 256 and passes; 253 with length 4 is refused with moved at 0.
  if (hw->pci_fails || off + len > hw->pci.size()) return 1;
  if (write) std::memcpy(hw->pci.data() + off, buf, len);
  else std::memcpy(buf, hw->pci.data() + off, len);
  *moved = len;
  return 0;
}
ULONG ReadConfig(PVOID c, PVOID b, ULONG o, ULONG l, PULONG m) { return Config(c, b, o, l, m, false); }
ULONG WriteConfig(PVOID c, PVOID b, ULONG o, ULONG l, PULONG m) { return Config(c, b, o, l, m, true); }
ULONG Stall(PVOID c, ULONG us) {
  Of(c)->stalled_us += us;
  return 0;
}
ULONG Alloc(PVOID c, ULONG size, PVOID* out, ULONG kind) {
  Hw* hw = Of(c);
  *out = nullptr;
  hw->alloc_sizes.push_back(size);
  hw->alloc_kinds.push_back(kind);
  // The counter advances on refused requests as well, so the numbers follow the order of the
  // calls.
  if (int(hw->allocs++) == hw->fail_alloc_at) return 1;
  void* p = std::malloc(size ? size : 1);
  std::memset(p, 0xCD, size);  // the interpreter must not rely on a zeroed block
  hw->live[p] = size;
  *out = p;
  return 0;
}
ULONG Free(PVOID c, PVOID p) {
  Hw* hw = Of(c);
  // A block that is unknown or already freed is counted and kept away from std::free, so a test
  // can report it instead of crashing.
  if (!hw->live.erase(p)) {
    ++hw->bad_frees;
    return 1;
  }
  std::free(p);
  return 0;
}

}  // namespace

CAIL_VM_ACCESS Hw::Access() {
  // The register count is copied here, so a test has to set it before this call; pci_fails and
  // fail_alloc_at are read at each access. The table points at this Hw, which must outlive it.
  return CAIL_VM_ACCESS{.pvContext = this, .ulRegisterCount = register_count, .pfnReadRegister = ReadRegister,
                        .pfnWriteRegister = WriteRegister, .pfnReadIndexed = ReadIndexed,
                        .pfnWriteIndexed = WriteIndexed, .pfnReadPll = ReadPll, .pfnWritePll = WritePll,
                        .pfnReadMc = ReadMc, .pfnWriteMc = WriteMc, .pfnReadPciConfig = ReadConfig,
                        .pfnWritePciConfig = WriteConfig, .pfnStall = Stall, .pfnAllocMemory = Alloc,
                        .pfnFreeMemory = Free};
}

Hw::~Hw() {
  for (auto& [p, size] : live) std::free(p);
}

const sim::hw::ChipPreset& Chip() {
  for (const auto& p : sim::hw::ChipPresets())
    if (p.rom == sim::hw::RomKind::CommandTable) return p;
  throw std::logic_error("no command-table chip preset");
}

std::vector<UCHAR> BuildRom(const std::vector<Table>& tables, const std::map<int, std::vector<std::uint8_t>>& data) {
  sim::hw::RomRecipe desc;
  desc.kind = sim::hw::RomKind::CommandTable;
  for (const auto& t : tables) {
    auto code = sim::hw::AssembleCommandTable(t.source, t.work_units, t.param_byte);
    desc.command_tables[t.index] = code;
  }
  desc.data_tables = data;
  return sim::hw::BuildRom(Chip(), desc);
}

// The low byte comes first: 34 12 gives 0x1234. at() throws for an offset outside the ROM.
std::uint16_t U16(const std::vector<UCHAR>& r, std::size_t o) { return std::uint16_t(r.at(o) | r.at(o + 1) << 8); }
std::size_t MasterCommand(const std::vector<UCHAR>& r) {
  return U16(r, U16(r, sim::hw::rom::kHeaderPointer) + sim::hw::rom::kCtMasterCommand);
}
std::size_t MasterData(const std::vector<UCHAR>& r) {
  return U16(r, U16(r, sim::hw::rom::kHeaderPointer) + sim::hw::rom::kCtMasterData);
}
std::size_t CommandTableAt(const std::vector<UCHAR>& r, int index) {
  // Skips the 4-byte header of the master table, then takes 2 bytes per index: index 3 is read at
  // +10.
  return U16(r, MasterCommand(r) + 4 + 2 * std::size_t(index));
}

}  // namespace romvm_test

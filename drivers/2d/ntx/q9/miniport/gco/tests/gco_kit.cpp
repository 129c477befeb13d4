/*
 * Stands in for the miniport that the controller object calls and supplies the booted boards its
 * tests run on. One global Miniport holds the registry, call logs and hooks; its address is the
 * handle, which most of the extern "C" services check before acting. UseBoard and UseRig keep a
 * single booted Board and point the Miniport at its adapter and registers, so ROM-table, BIOS and
 * register calls reach that board. ObjectTest resets the Miniport and the access log before a
 * test, and afterwards reports accesses that bypassed the index pair.
 */
#include "gco_kit.h"

#include <cstring>

#include "hw/bios.h"
#include "hw/chip_memory_regs.h"
#include "hw/pc.h"
#include "machine/machine.h"
#include "win/video.h"

namespace gco_test {

namespace {
Miniport g_miniport;
std::unique_ptr<Board> g_board;
std::string g_board_key;
}  // namespace

char kOwner;

Miniport& MP() { return g_miniport; }
PVOID Handle() { return &g_miniport; }

// The adapter and register pointers survive because the cached board stays booted between tests;
// everything else, including hooks and bar0, returns to its initial value.
void ResetMiniport() {
  cail_test::Adapter* a = g_miniport.adapter;
  volatile ULONG* r = g_miniport.registers;
  g_miniport = Miniport{};
  g_miniport.adapter = a;
  g_miniport.registers = r;
}

void SetDword(const std::string& name, ULONG value) {
  std::vector<UCHAR> b(4);
  std::memcpy(b.data(), &value, 4);
  g_miniport.registry[name] = b;
}
void SetBytes(const std::string& name, const std::vector<UCHAR>& bytes) { g_miniport.registry[name] = bytes; }
// Also true for a value that does not exist, since a read is logged before the lookup.
bool WasRead(const std::string& name) {
  for (const std::string& n : g_miniport.reads)
    if (n == name) return true;
  return false;
}

// ---- boards ----

Board::Board(const std::string& preset, const sim::hw::RomRecipe* recipe)
    : machine(std::make_unique<sim::machine::Machine>(cail_test::OneBoard(preset))),
      preset_(sim::hw::FindPreset(preset)) {
  adapter = std::make_unique<cail_test::Adapter>(*machine, 0);
  // The ROM must be swapped before the two initialize calls below, so that the library starts on
  // the recipe's image.
  if (recipe) adapter->rom = sim::hw::BuildRom(*preset_, *recipe);
  rom = adapter->rom;
  if (adapter->EarlyInitialize() != CAIL_OK || adapter->Initialize(CAIL_INIT_FLAG_RUNTIME0) != CAIL_OK)
    ADD_FAILURE() << "the ASIC library did not start on " << preset;
  // Drops the accesses made during startup, so that they are not counted as the object's own.
  chip().clear_access_log();
}

Board::Board(const sim::hw::RigDesc& rig)
    : machine(std::make_unique<sim::machine::Machine>(rig)), preset_(sim::hw::FindPreset(rig.boards.at(0).chip)) {
  adapter = std::make_unique<cail_test::Adapter>(*machine, 0);
  rom = adapter->rom;
  if (adapter->EarlyInitialize() != CAIL_OK || adapter->Initialize(CAIL_INIT_FLAG_RUNTIME0) != CAIL_OK)
    ADD_FAILURE() << "the ASIC library did not start on " << rig.boards.at(0).chip;
  chip().clear_access_log();
}

// Members are destroyed in reverse order of declaration, so the adapter goes before the machine it
// was built on.
Board::~Board() = default;

MP_ADAPTER_INFO Board::Info(ULONG family) {
  MP_ADAPTER_INFO i{};
  i.ulChipFamily = family ? family : preset_->family;
  i.ulDeviceId = adapter->device_id;
  i.ulAsicRevision = preset_->asic_revision;
  i.ulFrameBufferLength = ULONG(chip().memory_size());
  i.ulMemoryWidth = 64 * sim::hw::MemoryChannels(*preset_);
  i.ulReferenceClock = preset_->reference_clock;
  i.pvRegisters = const_cast<ULONG*>(adapter->registers);
  i.pvRomImage = rom.data();
  // Bytes 0x48 and 0x49 hold the data offset, low byte first: 0x34 and 0x12 give rom.data() +
  // 0x1234. An image too short to hold both gives null. The pointers lead into this board's rom,
  // so the description must not outlive the board.
  i.pvRomData = rom.size() > 0x49 ? rom.data() + (rom[0x48] | rom[0x49] << 8) : nullptr;
  i.ulFlags = preset_->functions > 1 ? MP_ADAPTER_INFO_DUAL_FUNCTION : 0;
  return i;
}

void Board::Serve() {
  g_miniport.adapter = adapter.get();
  g_miniport.registers = adapter->registers;
}

std::vector<sim::hw::RegisterAccess> Board::Bypasses() {
  std::vector<sim::hw::RegisterAccess> out;
  for (const sim::hw::RegisterAccess& a : chip().access_log())
    if (a.bypass) out.push_back(a);
  return out;
}

Board& UseBoard(const std::string& preset, const sim::hw::RomRecipe* recipe) {
  // A recipe makes a board of its own; the default ROM's board is kept for the next test that asks.
  const std::string key = recipe ? "" : preset;
  // An empty key forces a rebuild, so two recipes in a row never share a board. It also matches no
  // named preset afterwards, so the next default request boots afresh.
  if (!g_board || key.empty() || g_board_key != key) {
    // Assigning the new board directly would construct it while the old one is still alive; the
    // reset keeps to one machine at a time.
    g_board.reset();
    g_board = std::make_unique<Board>(preset, recipe);
    g_board_key = key;
  }
  g_board->Serve();
  return *g_board;
}

Board& UseRig(const std::string& key, const sim::hw::RigDesc& rig) {
  // The prefix keeps rig keys apart from preset names. The rig itself is not compared, so
  // different rigs need different keys.
  const std::string k = "rig:" + key;
  if (!g_board || g_board_key != k) {
    g_board.reset();
    g_board = std::make_unique<Board>(rig);
    g_board_key = k;
  }
  g_board->Serve();
  return *g_board;
}

// ---- the prepared record ----

ULONG OwnerService(PVOID, DAL_SERVICE_REQUEST*) { return DAL_SERVICE_NOT_SUPPORTED; }

// Elements of 64 bits give the zeroed block the alignment that the casts in state() and cmd() rely
// on.
Prepared::Prepared() : block(GCO_PRIVATE_BLOCK_SIZE / sizeof(std::uint64_t), 0) {
  gco.ulSize = GCO_INTERFACE_SIZE;
  gco.pvOwner = &kOwner;
  gco.pfnService = OwnerService;
}

void ObjectTest::SetUp() {
  ResetMiniport();
  if (g_board) g_board->chip().clear_access_log();
}

void ObjectTest::TearDown() {
  if (!g_board) return;
  for (const sim::hw::RegisterAccess& a : g_board->Bypasses())
    ADD_FAILURE() << "register " << a.index << " was reached directly while register 4 selects the index pair";
}

void UseRomImage(MP_ADAPTER_INFO& info, std::vector<UCHAR>& image) {
  // The offset has to be taken before pvRomImage is overwritten, as both old pointers are needed
  // for it.
  const ptrdiff_t data = static_cast<UCHAR*>(info.pvRomData) - static_cast<UCHAR*>(info.pvRomImage);
  info.pvRomImage = image.data();
  info.pvRomData = image.data() + data;
}

GCO_ROM_VIEW ViewOf(std::vector<UCHAR>& image) {
  MP_ADAPTER_INFO i{};
  i.pvRomImage = image.data();
  i.pvRomData = image.data();
  return GcoRomView(&i);
}

}  // namespace gco_test

// ---- the miniport services the object calls ----

using gco_test::g_miniport;

namespace gco_test {
namespace {
Miniport* Of(PVOID handle) { return handle == &g_miniport ? &g_miniport : nullptr; }
}  // namespace
}  // namespace gco_test

extern "C" {

BOOL bMPReadRegistryValue(PVOID handle, PCSTR name, PVOID buffer, PULONG length) {
  gco_test::Miniport* m = gco_test::Of(handle);
  if (!m || !name || !buffer || !length) return FALSE;
  m->reads.push_back(name);
  auto it = m->registry.find(name);
  if (it == m->registry.end()) return FALSE;
  const std::vector<UCHAR>& v = it->second;
  // A buffer that is too short gets as much as fits, but the call fails and *length stays: a
  // 4-byte value read with length 2 copies 2 bytes and returns FALSE.
  if (v.size() > *length) {
    std::memcpy(buffer, v.data(), *length);
    return FALSE;
  }
  std::memcpy(buffer, v.data(), v.size());
  *length = ULONG(v.size());
  return TRUE;
}

BOOL bMPWriteRegistryValue(PVOID handle, PCSTR name, PVOID data, ULONG length) {
  gco_test::Miniport* m = gco_test::Of(handle);
  // Null data is accepted with length 0, which stores an empty value.
  if (!m || !name || (!data && length)) return FALSE;
  const UCHAR* b = static_cast<const UCHAR*>(data);
  m->registry[name] = std::vector<UCHAR>(b, b + length);
  m->writes.push_back(name);
  return TRUE;
}

BOOL bMPGetRomTableRevision(PVOID handle, ULONG table, PUSHORT revision) {
  gco_test::Miniport* m = gco_test::Of(handle);
  if (!m || !revision || !m->adapter) return FALSE;
  CAIL_ROM_TABLE_REQUEST q{CAIL_ROM_TABLE_REQUEST_SIZE, table, nullptr, 0, 0};
  if (ulCAILGetRomTableRevision(m->adapter->context(), &q) != CAIL_OK) return FALSE;
  *revision = USHORT(q.ulRevision & 0xFFFF);  // the format revision
  return TRUE;
}

ULONG ulMPExecuteRomTable(PVOID handle, PVOID block, ULONG table) {
  gco_test::Miniport* m = gco_test::Of(handle);
  if (!m) return 257;
  ULONG r;
  if (m->library) {
    r = m->library(table, block);
  } else if (!m->adapter) {
    r = CAIL_ERR_FAILED;
  } else {
    CAIL_ROM_TABLE_REQUEST q{CAIL_ROM_TABLE_REQUEST_SIZE, table, block, 0, 256};  // callers hand a 256-byte area
    r = ulCAILExecuteRomTable(m->adapter->context(), &q);
  }
  // Success stays 0, an invalid size becomes 257, 110 becomes 256, 111 becomes 258, and every
  // other code becomes 1. The hook's results take the same path.
  const ULONG mapped = r == 0 ? 0 : r == CAIL_ERR_INVALID_SIZE ? 257 : r == 110 ? 256 : r == 111 ? 258 : 1;
  m->executed.emplace_back(table, mapped);
  return mapped;
}

ULONG ulMPUpdateBar0High(PVOID handle, ULONG flag, PULONG value) {
  gco_test::Miniport* m = gco_test::Of(handle);
  if (!m || !value) return 0;
  m->bar0Calls.emplace_back(flag, *value);
  const ULONG old = m->bar0;
  // The low 25 bits are kept and the top 7 are replaced, or cleared when flag is 0. From
  // 0xD8000008, the value 0xE0000000 gives 0xE0000008 with the flag set and 0x00000008 without.
  // The caller gets the old value either way.
  m->bar0 = (old & 0x01FFFFFF) | (flag ? (*value & 0xFE000000) : 0);
  *value = old;
  return old;
}

void vMPAndRegister(PVOID handle, ULONG index, ULONG mask) {
  gco_test::Miniport* m = gco_test::Of(handle);
  if (!m || !m->registers) return;
  VideoPortWriteRegisterUlong(const_cast<ULONG*>(m->registers) + index,
                              VideoPortReadRegisterUlong(const_cast<ULONG*>(m->registers) + index) & mask);
}

BOOL bMPCallVideoBios(PVOID handle, PVIDEO_X86_BIOS_ARGUMENTS arguments) {
  gco_test::Miniport* m = gco_test::Of(handle);
  if (!m || !arguments) return FALSE;
  // Logged before anything is answered, so tests see the registers as the object passed them.
  m->biosCalls.push_back(*arguments);
  if (m->biosAnswer) {
    // Bits 8-15 are cleared first, so the call counts as successful unless the hook sets them.
    arguments->Eax &= ~0xFF00u;
    m->biosAnswer(*arguments);
    return TRUE;
  }
  // The board's own video BIOS (the board owns VGA), as the miniport reaches it on the VGA adapter.
  sim::hw::VideoBios* bios = m->adapter ? m->adapter->machine.pc().bios() : nullptr;
  if (!bios) return TRUE;
  VIDEO_X86_BIOS_ARGUMENTS& a = *arguments;
  sim::hw::BiosRegisters r{a.Eax, a.Ebx, a.Ecx, a.Edx, a.Esi, a.Edi, a.Ebp};
  bios->int10(r);
  a = {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp};
  return TRUE;
}

// The miniport keeps no monitor information for the objects: the request answers 0 (the test sees the
// values it was asked with).
ULONG ulMPDisplayObjectRequest(PVOID, ULONG_PTR value) {
  // Recorded whatever the handle is, unlike the services that check it.
  gco_test::MP().objectRequests.push_back(value);
  return 0;
}

void vMPOrRegister(PVOID handle, ULONG index, ULONG mask) {
  gco_test::Miniport* m = gco_test::Of(handle);
  if (!m || !m->registers) return;
  VideoPortWriteRegisterUlong(const_cast<ULONG*>(m->registers) + index,
                              VideoPortReadRegisterUlong(const_cast<ULONG*>(m->registers) + index) | mask);
}

}  // extern "C"

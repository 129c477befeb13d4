// Test kit of the controller object: a double of the miniport services it calls (registry values with
// the miniport's length rules, the ROM-table services backed by the real ASIC initialization library of
// a booted board, register read-modify-write), booted boards shared by the tests of a binary, and the
// record and block the display layer hands to the entry.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cail_fixture.h"
#include "gco/gco.h"
#include "hw/rom.h"

namespace gco_test {

// The miniport as the object sees it; its address is the miniport context handed to the object.
struct Miniport {
  std::map<std::string, std::vector<UCHAR>> registry;
  std::vector<std::string> reads;         // value names in the order asked
  std::vector<std::string> writes;        // value names written, in order
  cail_test::Adapter* adapter = nullptr;  // the library behind the ROM-table services
  volatile ULONG* registers = nullptr;    // the aperture of vMPAndRegister / vMPOrRegister
  // Runs of command tables: the table, and what the service answered.
  std::vector<std::pair<ULONG, ULONG>> executed;
  // When set, answers in place of the library (its result is the library's code, mapped as the miniport maps it).
  std::function<ULONG(ULONG table, PVOID block)> library;
  // System-BIOS calls as made; the board's video BIOS answers them.
  std::vector<VIDEO_X86_BIOS_ARGUMENTS> biosCalls;
  // When set, answers a system-BIOS call in place of the board's BIOS (it may fill the registers or
  // fail the call through bits 8-15 of Eax).
  std::function<void(VIDEO_X86_BIOS_ARGUMENTS&)> biosAnswer;
  // PCI configuration dword 0x10 of the adapter (BAR 0) as ulMPUpdateBar0High changes it, and its calls
  // {flag, value handed in}.
  ULONG bar0 = 0xD8000008;
  std::vector<std::pair<ULONG, ULONG>> bar0Calls;
  // The values the display-object request was asked with, in order.
  std::vector<ULONG_PTR> objectRequests;
};
Miniport& MP();
PVOID Handle();
void ResetMiniport();
void SetDword(const std::string& name, ULONG value);
void SetBytes(const std::string& name, const std::vector<UCHAR>& bytes);
bool WasRead(const std::string& name);

// One board of a booted machine with the ASIC library started on it, and the adapter description the
// miniport would hand over (the object reads `rom`, the library its own copy of the same image).
class Board {
 public:
  Board(const std::string& preset, const sim::hw::RomRecipe* recipe = nullptr);
  // Board 0 of a rig of its own (monitors, regulator), with the ROM the rig builds for it.
  explicit Board(const sim::hw::RigDesc& rig);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The description with this board's values and family `family` (0: the preset's).
  MP_ADAPTER_INFO Info(ULONG family = 0);
  sim::hw::Chip& chip() { return adapter->chip; }
  const sim::hw::ChipPreset& preset() const { return *preset_; }
  // Makes the miniport double serve this board.
  void Serve();
  // Accesses of the access log that went directly to the indirect set while the flag was up.
  std::vector<sim::hw::RegisterAccess> Bypasses();

  std::vector<UCHAR> rom;
  std::unique_ptr<sim::machine::Machine> machine;
  std::unique_ptr<cail_test::Adapter> adapter;

 private:
  const sim::hw::ChipPreset* preset_;
};

// The board of the preset with its default ROM, or (with a recipe) with that ROM. One machine runs at a
// time in a process: a board stays booted for the tests that follow while they ask for the same preset
// and ROM, and the next preset or ROM replaces it.
Board& UseBoard(const std::string& preset, const sim::hw::RomRecipe* recipe = nullptr);
// Board 0 of `rig`, kept for the next test that asks with the same key.
Board& UseRig(const std::string& key, const sim::hw::RigDesc& rig);

// The interface record and private block as the layer prepares them.
struct Prepared {
  Prepared();
  GCO_INTERFACE gco{};
  std::vector<std::uint64_t> block;
  GCO_STATE* state() { return reinterpret_cast<GCO_STATE*>(block.data()); }
  GCO_CMD_STATE* cmd() { return reinterpret_cast<GCO_CMD_STATE*>(block.data()); }
};
extern char kOwner;
ULONG OwnerService(PVOID, DAL_SERVICE_REQUEST*);

// Every test of the object fails on a direct access to the indirect set while the flag is up.
class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// The object enabled on the default two-controller board, with the state it keeps and the board's
// registers at hand. Defined here, not in the kit's library, so that tests which replace parts of the
// object at link time do not pull the enable path in.
class EnabledTest : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    board = &UseBoard("zel-d2");
    info = board->Info();
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
    s = p.state();
  }
  ULONG R(ULONG i) { return board->chip().peek(i); }
  Board* board = nullptr;
  MP_ADAPTER_INFO info{};
  Prepared p;
  GCO_STATE* s = nullptr;
};

// The object enabled on `board` after a fresh start (no registry values, the board serving the
// platform's requests), as the layer enables it; null when the entry refuses. Inline for the reason
// EnabledTest is.
inline GCO_STATE* EnableFresh(Board& board, Prepared& p) {
  ResetMiniport();
  board.Serve();
  MP_ADAPTER_INFO info = board.Info();
  return bGCOEnable(Handle(), p.block.data(), &info, &p.gco) ? p.state() : nullptr;
}

// A ROM view over a byte vector (the object reads any mapped memory through the platform accessors).
GCO_ROM_VIEW ViewOf(std::vector<UCHAR>& image);
// Points an adapter description at `image` in place of the board's ROM (the same data offset).
void UseRomImage(MP_ADAPTER_INFO& info, std::vector<UCHAR>& image);

}  // namespace gco_test

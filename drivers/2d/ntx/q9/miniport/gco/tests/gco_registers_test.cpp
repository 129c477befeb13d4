// Register access of the objects: direct, or through the index/data pair while register 4 has the
// indirect-mode flag and the register is in the indirect set; the layer's AccessRegister slot.
#include "gco_kit.h"
#include "hw/registers.h"

namespace gco_test {
namespace {

using sim::hw::RegisterAccess;

// Register 4 is shared state, since its flag picks the path of later accesses. It is cleared
// before and after each test so that no test starts in indirect mode by accident.
class Registers : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    board = &UseBoard("zel-d2");
    regs = board->Info().pvRegisters;
    board->chip().poke(4, 0);
  }
  void TearDown() override {
    board->chip().poke(4, 0);
    ObjectTest::TearDown();
  }
  // How the last access to `index` reached it.
  RegisterAccess::Via LastVia(std::uint32_t index) {
    // Searches from the newest entry back, so an earlier access to the same register by the other
    // path is not taken for the last one. With no entry the test fails here, and IoPort matches no
    // path the callers expect.
    auto log = board->chip().access_log();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->index == index) return it->via;
    ADD_FAILURE() << "register " << index << " was not reached";
    return RegisterAccess::IoPort;
  }
  Board* board = nullptr;
  PVOID regs = nullptr;
};

TEST_F(Registers, TheFlagAndTheSetChooseThePathOfEveryAccess) {
  // Neighbours mark the edges of the indirect set: 703 is out and 704 in, 767 in and 768 out.
  // Register 704 without the flag shows that membership alone is not enough.
  struct Case {
    ULONG index;
    bool flag, pair;
  } cases[] = {
      {20, false, false}, {20, true, true},    {14, true, true},   {83, true, true},
      {56, true, true},   {703, true, false},  {704, true, true},  {767, true, true},
      {768, true, false}, {704, false, false}, {137, true, false}, {16, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "register " << c.index << (c.flag ? " with" : " without") << " the flag");
    board->chip().poke(4, c.flag ? GCO_INDIRECT_MODE : 0);
    EXPECT_EQ(bGCOIsIndirectRegister(regs, c.index), c.pair ? TRUE : FALSE);
    // The register's number in the low half ties the value to it: register 20 gets 0x5A5A0014.
    vGCOWriteRegister(regs, c.index, 0x5A5A0000 | c.index);
    EXPECT_EQ(LastVia(c.index), c.pair ? RegisterAccess::IndexPair : RegisterAccess::Direct);
    EXPECT_EQ(board->chip().peek(c.index), 0x5A5A0000 | c.index);
    if (c.pair) {
      EXPECT_EQ(board->chip().peek(0) & 0xFFFF, 4 * c.index) << "the index register holds the byte offset";
    }
    EXPECT_EQ(ulGCOReadRegister(regs, c.index), 0x5A5A0000 | c.index);
    EXPECT_EQ(LastVia(c.index), c.pair ? RegisterAccess::IndexPair : RegisterAccess::Direct);
    board->chip().poke(c.index, 0);
  }
}

TEST_F(Registers, TheFlagIsReadAgainOnEveryAccess) {
  board->chip().poke(4, GCO_INDIRECT_MODE);
  // This write takes the pair. Were the flag remembered from here, the second write would take it
  // too and the path check would fail.
  vGCOWriteRegister(regs, 20, 1);
  board->chip().poke(4, 0);
  vGCOWriteRegister(regs, 20, 2);
  EXPECT_EQ(LastVia(20), RegisterAccess::Direct);
  EXPECT_EQ(board->chip().peek(20), 2u);
}

TEST_F(Registers, AccessRegisterReadsOrReplacesOneField) {
  // Allocated as a GCO_STATE but used through its start type, so it must be cast back before the
  // delete at the end.
  auto* state = reinterpret_cast<GXO_STATE_START*>(new GCO_STATE{});
  state->AdapterInfo = board->Info();
  // A field lists register, mask, value, shift and read-back register. In the second case
  // 0x12345678 loses the bits of 0xF0 and takes 3 << 4 = 0x30, which gives 0x12345638.
  struct Case {
    const char* what;
    ULONG flags;
    GCO_REGISTER_FIELD field;
    ULONG before, after, result;
  } cases[] = {
      {"a read writes nothing", 0, {300, 0xF0, 3, 4, 301}, 0x12345678, 0x12345678, 0x12345678},
      {"bits 4-7 take 3, the read-back register answers", 2, {300, 0xF0, 3, 4, 301}, 0x12345678, 0x12345638, 0xBEEF},
      {"value bits outside the mask are written too", 2, {300, 0xF0, 0x123, 4, 300}, 0, 0x1230, 0x1230},
      {"a shift of 32 or more writes the field as zero", 2, {300, 0xF0, 3, 40, 300}, 0xFF, 0x0F, 0x0F},
      {"an index beyond the aperture is refused", 2, {GCO_REGISTER_COUNT, 0xF0, 3, 4, 300}, 0x77, 0x77, 0},
      {"a read-back index beyond the aperture is refused", 2, {300, 0xF0, 3, 4, 0x10000}, 0x77, 0x77, 0},
      {"a read beyond the aperture is refused", 0, {0xFFFFFFFF, 0, 0, 0, 0}, 0x77, 0x77, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board->chip().poke(300, c.before);
    board->chip().poke(301, 0xBEEF);
    GCO_REGISTER_FIELD f = c.field;
    EXPECT_EQ(ulGCOAccessRegister(state, c.flags, 0, &f), c.result);
    EXPECT_EQ(board->chip().peek(300), c.after);
  }
  EXPECT_EQ(ulGCOAccessRegister(state, 2, 0, nullptr), 0u);
  delete reinterpret_cast<GCO_STATE*>(state);
}

}  // namespace
}  // namespace gco_test

// The I2C master: its set-up from the hardware table, ownership by cookie with the idle steal, and the
// pin-driven bus's acknowledge check.
#include "inc/mm_interfaces.h"
#include "mmlib/mm_internal.h"
#include "mmlib/tests/mm_fixture.h"

#include "win/video.h"

namespace {

using mmtest::Fake;

// Board must run before Initialize, because the bus set-up chooses its mode from the first byte of
// this table. Open returns the control block, so the result of the call is kept in `last`.
class MmI2c : public mmtest::MmFixture {
 protected:
  void Board(std::vector<UCHAR> hardware) {
    Fake().SetDword("ZEL WDM Configurations\\EnableVirtualTables", 1);
    Fake().SetDword("ZEL WDM Configurations\\Hardware Info\\Virtual Hardware Table Revision", 2);
    Fake().SetBytes("ZEL WDM Configurations\\Hardware Info\\Virtual Hardware Table Data", std::move(hardware));
  }
  I2C_CONTROL Open() {
    I2C_CONTROL c{};
    c.Status = 0xFF;
    last = i2cOpen(&child, 1, &c);
    return c;
  }
  ULONG last = 0;
};

// Walks through the choices of bMMI2CSetup. Type 0x02 has bit 7 clear and selects the engine (mode
// 2); 0x88 has it set and selects the pins of nibble 8 (mode 3); 0x85 names no known pins and
// stays at mode 1, as do a refused family or vendor.
TEST_F(MmI2c, SetUpFollowsTheFamilyTheBoardAndTheTable) {
  struct Case {
    const char* what;
    ULONG family, board;
    UCHAR type;
    ULONG mode;
    ULONG enable, data, clock;
  } cases[] = {
      {"engine", 44, 0x7E55, 0x02, 2, 0, 0, 0},
      {"pins of nibble 7", 44, 0x7E55, 0x87, 3, 108, 0x400000, 0x800000},
      {"pins of nibble 8", 44, 0x1014, 0x88, 3, 104, 0x200, 0x400},
      {"pins of nibble 9", 44, 0x7E55, 0x89, 3, 104, 0x4000, 0x8000},
      {"other pins", 44, 0x7E55, 0x85, 1, 0, 0, 0},
      {"no I2C on the board", 44, 0x7E55, 0x8F, 1, 0, 0, 0},
      {"the second hardware set", 50, 0x7E55, 0x02, 1, 0, 0, 0},
      {"a foreign board", 44, 0x1234, 0x02, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    mmtest::ResetFake();
    vERecReset();
    Fake().devices[&extension] = Fake().devices[&child] = mm.get();
    Fake().SetConfig(0x5A11);
    Fake().SetDword("\\eRecordEnable", 1);
    Board({c.type, 0x35, 1, 2});
    // Wipes the mode, pins and cookie of the previous case, so that what is checked comes from
    // this set-up alone.
    std::memset(mm.get(), 0, sizeof(MM_CONTEXT));
    init.ulChipFamily = c.family;
    init.ulSubsystemVendorId = c.board;
    ASSERT_EQ(Initialize(), 0u) << c.what;
    EXPECT_EQ(mm->lib.i2cMode, c.mode) << c.what;
    // The pins are compared in pin mode only: the engine's set-up stores the default pair of
    // nibble 7 as well, which the zeros in its row do not describe.
    if (c.mode == 3) {
      EXPECT_EQ(mm->lib.i2cEnableReg, c.enable) << c.what;
      EXPECT_EQ(mm->lib.i2cDataMask, c.data) << c.what;
      EXPECT_EQ(mm->lib.i2cClockMask, c.clock) << c.what;
    }
    // A failed set-up is recorded; every open then answers "no adapter".
    EXPECT_EQ(Fake().Dword("ZELeRecord\\eRecord_01\\Error_0X00000000") == 0x0125100Fu, c.mode == 1) << c.what;
    Open();
    EXPECT_EQ(last, c.mode == 1 ? MM_STATUS_INVALID_PARAMETER : 0u) << c.what;
  }
}

// The counter starts at 32, so the first open gets 33. The refused open does not count up, which
// is why the takeover gets 34 and not 35.
TEST_F(MmI2c, TheFirstCookieIs33AndAnIdleOwnerLosesTheBusAfterFiveSeconds) {
  Board({0x88, 0x35, 1, 2});
  Fake().SetDword("DisableMMSnifferCode", 1);  // no detection: its decoder probe would take cookie 33
  ASSERT_EQ(Initialize(), 0u);
  I2C_CONTROL first = Open();
  ASSERT_EQ(last, 0u);
  EXPECT_EQ(first.dwCookie, 33u);
  VideoPortStallExecution(4900 * 1000);
  // A refused open does not renew the owner's last access, so the idle time still runs from the
  // first open: 4,900 ms here, 5,100 ms at the third.
  I2C_CONTROL second = Open();
  EXPECT_EQ(last, 0xC0000136u);
  EXPECT_EQ(second.Status, I2C_STATUS_BUSY);
  EXPECT_EQ(second.dwCookie, 0u);
  VideoPortStallExecution(200 * 1000);  // 5,100 ms without an access
  I2C_CONTROL third = Open();
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(third.dwCookie, 34u);
  // The old owner's accesses and release are refused now.
  first.Command = I2C_COMMAND_STATUS;
  EXPECT_EQ(i2cAccess(&child, &first), MM_STATUS_NOT_FOUND);
  EXPECT_EQ(first.Status, I2C_STATUS_BUSY);
  // The release is refused by the cookie too, 33 against 34, so the old owner cannot close the bus
  // under the new one.
  EXPECT_EQ(i2cOpen(&child, 0, &first), MM_STATUS_NOT_FOUND);
  EXPECT_EQ(i2cOpen(&child, 0, &third), 0u);
  EXPECT_EQ(third.dwCookie, 0u);
}

// A row's result and status are separate answers: a clock rate of 0 and a missing acknowledge both
// return 0 and show the failure in Status alone, while an unknown command fails in both.
TEST_F(MmI2c, AccessesOfTheOwner) {
  Board({0x88, 0x35, 1, 2});
  ASSERT_EQ(Initialize(), 0u);
  I2C_CONTROL c = Open();
  ASSERT_EQ(last, 0u);
  struct Case {
    const char* what;
    ULONG command, flags, clock;
    bool deviceAcks;
    ULONG result, status;
  } cases[] = {
      {"clock rate 0", I2C_COMMAND_WRITE, I2C_FLAGS_START, 0, true, 0, I2C_STATUS_ERROR},
      {"write, acknowledged", I2C_COMMAND_WRITE, I2C_FLAGS_START | I2C_FLAGS_ACK, 100000, true, 0, I2C_STATUS_NOERROR},
      {"write to nobody, acknowledge checked", I2C_COMMAND_WRITE, I2C_FLAGS_START | I2C_FLAGS_ACK, 100000, false, 0,
       I2C_STATUS_ERROR},
      {"write to nobody, not checked", I2C_COMMAND_WRITE, I2C_FLAGS_STOP, 100000, false, 0, I2C_STATUS_NOERROR},
      {"status", I2C_COMMAND_STATUS, 0, 0, true, 0, I2C_STATUS_NOERROR},
      {"reset", I2C_COMMAND_RESET, 0, 0, true, 0, I2C_STATUS_NOERROR},
      {"unknown command", 3, 0, 100000, true, MM_STATUS_INVALID_REQUEST, I2C_STATUS_ERROR},
  };
  // One control block serves all rows, so the cookie from Open stays valid while the other inputs
  // are replaced. Register 105 holds one level for the whole row, and the acknowledge check sees
  // just that level.
  for (const Case& k : cases) {
    // The pins of nibble 8 read back through register 105: a device pulls the data line low to acknowledge.
    R(105) = k.deviceAcks ? 0 : 0x200;
    c.Command = k.command;
    c.Flags = k.flags;
    c.ClockRate = k.clock;
    c.Data = 0x88;
    EXPECT_EQ(i2cAccess(&child, &c), k.result) << k.what;
    EXPECT_EQ(c.Status, k.status) << k.what;
  }
  R(105) = 0x200;  // a read of a line left high gives all ones
  c.Command = I2C_COMMAND_READ;
  c.Flags = I2C_FLAGS_STOP;
  c.ClockRate = 100000;
  EXPECT_EQ(i2cAccess(&child, &c), 0u);
  EXPECT_EQ(c.Data, 0xFF);
  // With this flag set the access is refused before the cookie is looked at, so even the rightful
  // owner is turned away.
  mm->flags |= MMF_I2C;
  EXPECT_EQ(i2cAccess(&child, &c), MM_STATUS_INVALID_REQUEST);
}

}  // namespace

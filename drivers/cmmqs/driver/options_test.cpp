// The option table read through the miniport: defaults, overrides and the rules of single options.
#include <gtest/gtest.h>

#include "cmm_options.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::HalvicorTest;
using halvicor_test::MiniportDouble;

// These tests check how the option table is filled from values the miniport reports. Each test
// sets or forces replies on a miniport double, has CMM_ReadOptionTable fill a zeroed
// CMM_OPTION_VALUES through the handles, then compares fields or the two disable words. On/off
// options land as single bits in the disable words, the others in fields of their own. A record
// that has been read is not read again, so a test that needs a new reading starts from a new
// record; CMM_RereadSmartSave alone refreshes one bit of a filled record.
class Options : public HalvicorTest {
 protected:
  // The base fixture is constructed before this member, so the miniport double already exists when
  // its handles are taken.
  CMM_HANDLES h = miniport.handles();
  // Starts from a new zeroed record on each call, so it reads the whole table again. The two flags
  // matter for the write-back location.
  CMM_OPTION_VALUES Read(BOOL a = FALSE, BOOL b = FALSE) {
    CMM_OPTION_VALUES v{};
    CMM_ReadOptionTable(&v, &h, a, b);
    return v;
  }
};

TEST_F(Options, DefaultsWithAnEmptyRegistry) {
  CMM_OPTION_VALUES v = Read();
  // Six bits are on by default: 0x08000000, 0x04000000, 0x01000000, 0x00800000, 0x00400000 and
  // 0x100.
  EXPECT_EQ(v.aflDisable[0], 0x0DC00100u);
  EXPECT_EQ(v.aflDisable[1], 0u);
  EXPECT_EQ(v.ulCommitMultiplier, 0x100u);
  EXPECT_EQ(v.ulInitialPageable, 0x400000u);
  EXPECT_EQ(v.ulAgpStep, 0x800000u);
  EXPECT_EQ(v.ulStepSharedPageable, 0x4000000u);
  EXPECT_EQ(v.ulStepNonPageable, 0x2000u);
  EXPECT_EQ(v.ulRingLocation, 3u);
  EXPECT_EQ(v.ulSecondIndirectLocation, 3u);
  EXPECT_EQ(v.ulRingSize, 0u) << "sizes are stored only when not 0";
  EXPECT_EQ(v.ulStampTimeOut, 70000000u);
  EXPECT_EQ(v.ulStampWaitRetryCount, 3u);
  EXPECT_EQ(v.ulDrmBufferCount, 0xFFFFFFFFu);
  EXPECT_EQ(v.ulDrmTimeOut, 2000u);
  EXPECT_EQ(v.ulInstrMemThresholds, 0x4000A00u);
  EXPECT_EQ(v.ulMeqThreshold, 0x2C10u);
  EXPECT_EQ(v.ulSmartSaveTimeOut, 10u);
  EXPECT_EQ(v.ulStampWaitSleepDelay, 500u);
  EXPECT_EQ(v.ulAsicResponseTimeOutLimit, 2u);
  EXPECT_EQ(v.ulWriteBackLocation, 4u) << "5 without a GART Cacheable aperture";
  EXPECT_TRUE(v.bRead);
  // One request per row, each exactly one key of 4 bytes for a 92-byte reply, in table order.
  auto reqs = miniport.requests(IOCTL_MP_READ_OPTION);
  // Request i is paired with row i from 0, so the row left without a request is the last one.
  ASSERT_EQ(reqs.size(), MP_OPTION_ROWS - 1);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    ASSERT_EQ(reqs[i].input.size(), 4u);
    ULONG key;
    std::memcpy(&key, reqs[i].input.data(), 4);
    EXPECT_EQ(key, MP_OPTION_TABLE[i].ulKey);
    EXPECT_EQ(reqs[i].output_bytes, sizeof(MP_OPTION_VALUE));
  }
}

TEST_F(Options, TheTableIsReadOncePerDevice) {
  CMM_OPTION_VALUES v{};
  CMM_ReadOptionTable(&v, &h, FALSE, FALSE);
  miniport.set_dword(u"AgpSize", 77);
  // Drops the requests of the first reading, so whatever is recorded afterwards comes from the
  // second call.
  miniport.clear_requests();
  CMM_ReadOptionTable(&v, &h, FALSE, FALSE);
  EXPECT_TRUE(miniport.requests().empty());
  EXPECT_EQ(v.ulAgpSize, 0u);
}

TEST_F(Options, OverridesAndRules) {
  struct Case {
    std::u16string name;
    ULONG value;
    ULONG CMM_OPTION_VALUES::*field;  // null: check disable word 0
    ULONG expect;
  };
  // An on/off option changes only its own bit, and a value other than 0 sets it.
  // DisableContextSwitch owns 0x00800000: 0 turns 0x0DC00100 into 0x0D400100, while 5 leaves the
  // default as it is.
  const Case cases[] = {
      {u"AgpSize", 0x1000000, &CMM_OPTION_VALUES::ulAgpSize, 0x1000000},
      {u"QSringBufferSizeBytes", 0x20000, &CMM_OPTION_VALUES::ulRingSize, 0x20000},
      {u"QSidctBufferSizeBytes", 0x8000, &CMM_OPTION_VALUES::ulSecondIndirectSize, 0x8000},
      {u"QSringBufferLocation", 12, &CMM_OPTION_VALUES::ulRingLocation, 0},  // 9 or more: not stored, stays 0
      {u"QSindirectBufferLocation", 8, &CMM_OPTION_VALUES::ulIndirectLocation, 8},
      {u"QSidctBufferLocation", 9, &CMM_OPTION_VALUES::ulSecondIndirectLocation, 0},
      {u"MHPinitialGARTUSWCPoolSize", 0x300000, &CMM_OPTION_VALUES::ulInitialGartUswc, 0x300000},
      {u"MSFNonPageablePoolSizeBytes", 0x4000, &CMM_OPTION_VALUES::ulStepNonPageable, 0x4000},
      {u"QSTS_WaitLogic", 0x0102, &CMM_OPTION_VALUES::ulStampWaitLogic, 0x0102},
      {u"DisableContextSwitch", 0, nullptr, 0x0D400100},  // present with 0 clears the bit
      {u"DisableContextSwitch", 5, nullptr, 0x0DC00100},
      {u"DisableRptrWriteBack", 1, nullptr, 0x0DC00110},
      {u"DisableMapFBToDummyPage", 3, nullptr, 0x1DC00100},
      {u"DisableNewAGPSupport", 0, nullptr, 0x0DC00000},
      {u"DisableSmartSave", 0, nullptr, 0x09C00100},
  };
  for (const Case& c : cases) {
    // A new double per case keeps one override from reaching the next, and the new record below
    // makes the table be read again.
    MiniportDouble m(engine);
    m.set_dword(c.name, c.value);
    CMM_HANDLES hh = m.handles();
    CMM_OPTION_VALUES v{};
    CMM_ReadOptionTable(&v, &hh, FALSE, FALSE);
    // A null member pointer must not be applied to the record, so those cases compare the disable
    // word instead.
    ULONG got = c.field ? v.*c.field : v.aflDisable[0];
    EXPECT_EQ(got, c.expect) << std::string(c.name.begin(), c.name.end()) << " = " << c.value;
  }
}

TEST_F(Options, DisableAllSetsBothWordsWhateverTheOthersSay) {
  miniport.set_dword(u"DisableQSAll", 1);
  miniport.set_dword(u"DisableContextSwitch", 0);
  miniport.set_dword(u"DisableNewAGPSupport", 0);
  CMM_OPTION_VALUES v = Read();
  EXPECT_EQ(v.aflDisable[0], 0xFFFFFFFFu);
  EXPECT_EQ(v.aflDisable[1], 0xFFFFFFFFu);
}

TEST_F(Options, WriteBackLocationFollowsTheApertures) {
  struct Case {
    ULONG value;
    BOOL a;
    BOOL b;
    ULONG expect;
  };
  // With b TRUE the result is 5 for each value tried. Without b, 5 and 7 fall back to 4, while 0
  // and 3 give 3 if a is TRUE and 0 if not.
  for (Case c : {Case{7, FALSE, TRUE, 5}, Case{7, FALSE, FALSE, 4}, Case{0, TRUE, FALSE, 3}, Case{0, FALSE, FALSE, 0},
                 Case{3, FALSE, FALSE, 0}, Case{3, TRUE, FALSE, 3}, Case{5, FALSE, FALSE, 4}, Case{5, TRUE, TRUE, 5},
                 Case{4, FALSE, TRUE, 5}, Case{1, TRUE, TRUE, 5}}) {
    MiniportDouble m(engine);
    m.set_dword(u"QSWritebackBlockLocation", c.value);
    CMM_HANDLES hh = m.handles();
    CMM_OPTION_VALUES v{};
    CMM_ReadOptionTable(&v, &hh, c.a, c.b);
    EXPECT_EQ(v.ulWriteBackLocation, c.expect) << c.value << " A " << c.a << " B " << c.b;
  }
}

TEST_F(Options, AnUnansweredOrMistypedOptionTakesTheRowDefault) {
  MP_OPTION_VALUE typed{};
  typed.ulFound = 1;
  // The forced replies carry 0, so accepting one by mistake would show as a lost default.
  typed.ulValue = 0;
  typed.ulType = MP_OPTION_TYPE_STRING;  // the row is a DWORD
  miniport.force_option_reply(19, {NO_ERROR, sizeof(MP_OPTION_VALUE), typed});
  MP_OPTION_VALUE unfound{};
  unfound.ulValue = 0;
  unfound.ulType = MP_OPTION_TYPE_DWORD;
  miniport.force_option_reply(54, {NO_ERROR, sizeof(MP_OPTION_VALUE), unfound});
  MP_OPTION_VALUE shortr{};
  shortr.ulFound = 1;
  shortr.ulType = MP_OPTION_TYPE_DWORD;
  shortr.ulValue = 0;
  // Found, correctly typed and without an error, this reply can be refused only for its length: 80
  // bytes instead of 92.
  miniport.force_option_reply(61, {NO_ERROR, 80, shortr});  // a reply cut short
  miniport.force_option_reply(49, {static_cast<DWORD>(ERROR_INVALID_PARAMETER), 0, MP_OPTION_VALUE{}});
  CMM_OPTION_VALUES v = Read();
  EXPECT_EQ(v.aflDisable[0], 0x0DC00100u) << "0x100, 0x400000 and 0x800000 kept their default 1";
  EXPECT_EQ(v.ulStampTimeOut, 70000000u);
}

TEST_F(Options, WithoutAMiniportEveryOptionIsItsDefault) {
  CMM_HANDLES none{};
  CMM_OPTION_VALUES v{};
  CMM_ReadOptionTable(&v, &none, FALSE, FALSE);
  EXPECT_EQ(v.aflDisable[0], 0x0DC00100u);
  EXPECT_EQ(v.ulMeqThreshold, 0x2C10u);
}

TEST_F(Options, SmartSaveIsReadAgainAtEveryModeSet) {
  CMM_OPTION_VALUES v = Read();
  EXPECT_TRUE(v.aflDisable[0] & QS_DISABLE_SMART_SAVE);
  miniport.set_dword(u"DisableSmartSave", 0);
  // Only 0x04000000 goes: 0x0DC00100 becomes 0x09C00100.
  EXPECT_EQ(CMM_RereadSmartSave(&v, &h), 0x09C00100u);
  miniport.set_dword(u"DisableSmartSave", 2);
  EXPECT_EQ(CMM_RereadSmartSave(&v, &h), 0x0DC00100u);
  miniport.fail(IOCTL_MP_READ_OPTION);
  // Clears the bit by hand, because the call before left it set and the check below would
  // otherwise pass without the reread doing anything.
  v.aflDisable[0] &= ~QS_DISABLE_SMART_SAVE;
  EXPECT_EQ(CMM_RereadSmartSave(&v, &h), 0x0DC00100u) << "no answer: the bit is set";
}

}  // namespace

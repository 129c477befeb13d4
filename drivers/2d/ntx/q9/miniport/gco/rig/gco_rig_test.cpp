// The controller object behind the display layer of a booted rig: requests the display drivers and the
// tool send reach its slots through the layer's request entry.
#include <gtest/gtest.h>

#include <vector>

#include "dal/dal_private.h"
#include "dal/dal_request.h"
#include "dal/tests/dal_request_kit.h"
#include "mp_core.h"
#include "mp_dispatch.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_booted_rig.h"

namespace {

class GcoRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig = new mp_test::BootedRig; }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(rig->entry, STATUS_SUCCESS);
    for (sim::nt::vp::Adapter* a : rig->port.adapters()) {
      auto* e = static_cast<PHW_DEVICE_EXTENSION>(a->extension());
      if (e && e->ulDisplayIndex == 0 && !ext) ext = e;
    }
    ASSERT_NE(ext, nullptr);
  }
  // The layer's controller test request on controller 0 with `words` payload words (the rest of the
  // payload zero), into a reply of `replyLength` bytes.
  ULONG Harness(ULONG kind, ULONG words, ULONG replyLength, std::vector<ULONG> payload = {}) {
    payload.resize(std::max<size_t>(payload.size(), 13), 0);
    payload[1] = kind;
    payload.resize(words);
    MPDalLock lock{ext};
    EXPECT_TRUE(lock);
    const DAL_REQUEST header{ULONG(sizeof(DAL_REQUEST) + 4 * words), DALREQ_CONTROLLER_TEST_HARNESS, 0, 0};
    return exchange.SendRequest(ext->pDalInstance, header, replyLength, payload, 0xFFFF);
  }
  // Code 4's reply: the eight factors and the efficiency in percent.
  std::vector<ULONG> Factors() {
    EXPECT_EQ(Harness(4, 2, 40), DAL_RESULT_OK);
    std::vector<ULONG> out;
    for (ULONG i = 1; i <= 9; ++i) out.push_back(exchange.ReplyWord(4 * i));
    return out;
  }
  // The layer's register request on controller 0: register, flags, mask, value, shift, read-back
  // register; answers the request's result and leaves the object's answer in `value`.
  ULONG Access(ULONG reg, ULONG flags, ULONG mask, ULONG value, ULONG shift, ULONG readBack, ULONG* answer) {
    MPDalLock lock{ext};
    EXPECT_TRUE(lock);
    const DAL_REQUEST header{ULONG(sizeof(DAL_REQUEST) + 36), DALREQ_VIDEO_ACCESS_REGISTER, 0, 0};
    const ULONG result =
        exchange.SendRequest(ext->pDalInstance, header, 8, {reg, flags, mask, value, shift, readBack, 0, 0, 0}, 0xFFFF);
    *answer = exchange.ReplyWord(4);
    return result;
  }
  static mp_test::BootedRig* rig;
  PHW_DEVICE_EXTENSION ext = nullptr;
  dal_kit::RequestExchange exchange;
};
mp_test::BootedRig* GcoRig::rig = nullptr;

// The factors (payload words 4-11 of code 3) and the efficiency (word 12 of code 5) reach the object
// whole and are stored as given; a request that ends before the words its code reads is refused and
// changes nothing.
TEST_F(GcoRig, TheTestRequestStoresWhatAWholeRequestGivesAndRefusesAShortOne) {
  const std::vector<ULONG> before = Factors();
  ASSERT_EQ(before.size(), 9u);
  EXPECT_EQ(before[8], 80u) << "the default efficiency";
  const std::vector<ULONG> factors{0, 1, 0, 0, 5, 10, 15, 20, 81, 2, 3, 1000};
  EXPECT_EQ(Harness(3, 11, 0, factors), DAL_RESULT_INPUT_TOO_SMALL) << "the eighth factor missing";
  EXPECT_EQ(Factors(), before);
  ASSERT_EQ(Harness(3, 12, 0, factors), DAL_RESULT_OK);
  std::vector<ULONG> want(factors.begin() + 4, factors.end());
  want.push_back(80);
  EXPECT_EQ(Factors(), want) << "beyond the registry's bounds too";
  std::vector<ULONG> efficiency(13, 0);
  efficiency[12] = 90;
  EXPECT_EQ(Harness(5, 12, 0, efficiency), DAL_RESULT_INPUT_TOO_SMALL) << "the percentage missing";
  EXPECT_EQ(Factors().back(), 80u);
  ASSERT_EQ(Harness(5, 13, 0, efficiency), DAL_RESULT_OK);
  EXPECT_EQ(Factors().back(), 90u);
  // Put back what the board had.
  std::vector<ULONG> restore(12, 0);
  std::copy(before.begin(), before.begin() + 8, restore.begin() + 4);
  ASSERT_EQ(Harness(3, 12, 0, restore), DAL_RESULT_OK);
  efficiency[12] = 80;
  ASSERT_EQ(Harness(5, 13, 0, efficiency), DAL_RESULT_OK);
}

// The register request replaces the field under the mask with the shifted value, and the value's bits
// beyond the mask are written too: a mask of 0 sets bits, as the tool uses it.
TEST_F(GcoRig, TheRegisterRequestWritesTheShiftedValueWholeOverTheField) {
  constexpr ULONG kReg = 300;
  ULONG before = 0, got = 0;
  ASSERT_EQ(Access(kReg, 0, 0, 0, 0, kReg, &before), DAL_RESULT_OK);
  struct Case {
    const char* what;
    ULONG start, mask, value, shift, want;
  } cases[] = {
      {"bits 4-7 take 3", 0x12345678, 0xF0, 3, 4, 0x12345638},
      {"value bits beyond the mask are written as well", 0, 0xF0, 0x123, 4, 0x1230},
      {"a mask of 0 adds the value's bits", 0x1, 0, 0x80, 0, 0x81},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Access(kReg, 2, 0xFFFFFFFF, c.start, 0, kReg, &got), DAL_RESULT_OK);
    ASSERT_EQ(got, c.start);
    ASSERT_EQ(Access(kReg, 2, c.mask, c.value, c.shift, kReg, &got), DAL_RESULT_OK);
    EXPECT_EQ(got, c.want);
    ASSERT_EQ(Access(kReg, 0, 0, 0, 0, 0, &got), DAL_RESULT_OK);
    EXPECT_EQ(got, c.want) << "a read writes nothing";
  }
  ASSERT_EQ(Access(kReg, 2, 0xFFFFFFFF, before, 0, kReg, &got), DAL_RESULT_OK);
}

}  // namespace

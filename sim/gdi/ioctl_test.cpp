// EngDeviceIoControl over a miniport double: one system buffer, input in, answered bytes out.
#include <gtest/gtest.h>

#include <cstring>

#include "gdi/testing.h"

namespace {

using sim::gdi::IoctlResult;
using sim::gdi::testing::EngineTest;

class Ioctl : public EngineTest {
 protected:
  // Answers code 1 by reversing the input into the output, code 2 with ERROR_MORE_DATA and one dword,
  // code 3 with ERROR_INVALID_PARAMETER after scribbling, anything else by claiming 64 bytes.
  HANDLE mp = engine.add_ioctl_target([this](DWORD code, void* buf, ULONG in, ULONG out) -> IoctlResult {
    ++calls;
    seen_in = in;
    seen_out = out;
    auto* b = static_cast<BYTE*>(buf);
    switch (code) {
      case 1:
        for (ULONG i = 0; i < in / 2; ++i) std::swap(b[i], b[in - 1 - i]);
        return {NO_ERROR, in};
      case 2: {
        DWORD v = 0x55;
        std::memcpy(b, &v, 4);
        return {static_cast<DWORD>(ERROR_MORE_DATA), 4};
      }
      case 3:
        if (out) std::memset(b, 0xEE, out);
        return {static_cast<DWORD>(ERROR_INVALID_PARAMETER), out};
      default:
        return {NO_ERROR, 64};
    }
  });
  int calls = 0;
  ULONG seen_in = 0, seen_out = 0;
};

TEST_F(Ioctl, InputAndOutputShareOneBuffer) {
  BYTE in[4] = {1, 2, 3, 4}, out[8] = {};
  DWORD got = 0;
  EXPECT_EQ(EngDeviceIoControl(mp, 1, in, 4, out, 8, &got), 0u);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(seen_in, 4u);
  EXPECT_EQ(seen_out, 8u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(in[0], 1);  // the caller's input is not touched
}

TEST_F(Ioctl, AnswersAreBoundedAndOnlySuccessAndMoreDataCopyOut) {
  BYTE out[8];
  DWORD got = 99;
  std::memset(out, 0xAB, sizeof out);
  EXPECT_EQ(EngDeviceIoControl(mp, 9, nullptr, 0, out, 8, &got), 0u);
  EXPECT_EQ(got, 8u);  // the miniport claimed 64: never more than the output holds

  DWORD first = 0;
  EXPECT_EQ(EngDeviceIoControl(mp, 2, nullptr, 0, &first, 4, &got), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(first, 0x55u);
  EXPECT_EQ(got, 4u);

  std::memset(out, 0xAB, sizeof out);
  EXPECT_EQ(EngDeviceIoControl(mp, 3, nullptr, 0, out, 8, &got), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(out[0], 0xAB);
}

TEST_F(Ioctl, BadHandleOrBuffersAreRefusedWithoutReachingTheMiniport) {
  DWORD got = 7;
  BYTE out[4];
  EXPECT_EQ(EngDeviceIoControl(reinterpret_cast<HANDLE>(0x99), 1, nullptr, 0, out, 4, &got),
            static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(EngDeviceIoControl(mp, 1, nullptr, 4, out, 4, &got), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(EngDeviceIoControl(mp, 1, out, 4, nullptr, 4, &got), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(calls, 0);
  engine.remove_ioctl_target(mp);
  EXPECT_EQ(EngDeviceIoControl(mp, 1, nullptr, 0, nullptr, 0, &got), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace

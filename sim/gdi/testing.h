// What the engine's tests share: a booted kernel with an engine, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "gdi/engine.h"
#include "nt/kernel.h"
#include "win/winddi.h"

namespace sim::gdi::testing {

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  sim::nt::Kernel kernel{};
  Engine engine{};

  // The last refusal mentions `text`.
  ::testing::AssertionResult Refused(const std::string& text) {
    std::string r = engine.last_refusal();
    if (r.find(text) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "last refusal is \"" << r << "\", not about \"" << text << "\"";
  }
};

inline RECTL R(LONG l, LONG t, LONG r, LONG b) { return RECTL{l, t, r, b}; }

}  // namespace sim::gdi::testing

inline bool operator==(const RECTL& a, const RECTL& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline std::ostream& operator<<(std::ostream& o, const RECTL& r) {
  return o << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
}

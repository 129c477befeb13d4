// What the user layer's tests share: a booted kernel with an engine and a desktop, torn down in order.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "gdi/engine.h"
#include "nt/kernel.h"
#include "user/desktop.h"
#include "user/program.h"
#include "user/script.h"

namespace sim::user::testing {

class UserTest : public ::testing::Test {
 protected:
  ~UserTest() override { StopPrograms(); }

  sim::nt::Kernel kernel{};
  sim::gdi::Engine engine{};
  Desktop desktop{};
  Script script;

  // Where the test pictures go: user_pictures/ in the test's working directory.
  static std::filesystem::path Picture(const std::string& name) {
    std::filesystem::create_directories("user_pictures");
    return std::filesystem::path("user_pictures") / (name + ".png");
  }
};

}  // namespace sim::user::testing

// What the user layer's tests share: a booted kernel with an engine and a desktop, torn down in order.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gdi/engine.h"
#include "gdi/testing.h"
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

  // Where a test picture goes: user_pictures/<name>.png beside the test program.
  static std::filesystem::path Picture(const std::string& name) {
    const std::filesystem::path dir = sim::gdi::testing::PictureDir("user_pictures");
    std::filesystem::create_directories(dir);
    return dir / (name + ".png");
  }
};

// What a test program's window procedures record, from any thread, for the test to take in order.
class EventLog {
 public:
  void Add(const std::string& s) {
    std::lock_guard lk(mu_);
    log_.push_back(s);
  }
  // The events since the last take.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(log_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace sim::user::testing

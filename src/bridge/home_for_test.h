// A test fixture that sets HOME to /home/user for each test and puts the
// previous value back afterwards, so redaction's home rule is predictable.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace bridge {

class HomeUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    setenv("HOME", "/home/user", 1);
  }
  void TearDown() override {
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_home_;
};

}  // namespace bridge

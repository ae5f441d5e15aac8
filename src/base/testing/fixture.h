// For tests: files kept in the source tree (tool output and files captured on real machines).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"

namespace orvel::base::testing {

// The content of the file at rel below the source tree (ORVEL_SOURCE_DIR, which the test targets
// define); fails the test and gives "" when it cannot be read.
inline std::string sourceFile(const std::string& rel) {
  auto r = ReadFile(std::string(ORVEL_SOURCE_DIR) + "/" + rel, 64 << 20);
  EXPECT_TRUE(r.ok()) << rel << ": " << r.error().message();
  return r.ok() ? r.value() : "";
}

}  // namespace orvel::base::testing

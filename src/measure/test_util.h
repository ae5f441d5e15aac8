// For measure's tests: tool output and /proc files captured on real machines.
#pragma once

#include <string>

#include "base/testing/fixture.h"

namespace orvel::measure {

// src/measure/testdata/<name>; fails the test when it cannot be read.
inline std::string fixture(const std::string& name) {
  return base::testing::sourceFile("src/measure/testdata/" + name);
}

}  // namespace orvel::measure

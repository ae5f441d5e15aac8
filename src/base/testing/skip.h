// For tests: skipping for something this machine lacks. A local run skips and prints why; where
// every test must run (ORVEL_REQUIRE_ALL=1, as scripts/test sets it) the test fails instead, so
// that a run with parts of it skipped cannot pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace orvel::base::testing {

inline bool AllRequired() {
  const char* v = std::getenv("ORVEL_REQUIRE_ALL");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace orvel::base::testing

// Use as GTEST_SKIP: ORVEL_SKIP_MISSING() << "node is not installed";
#define ORVEL_SKIP_MISSING()                                                             \
  return GTEST_MESSAGE_(                                                                 \
      ::orvel::base::testing::AllRequired() ? "ORVEL_REQUIRE_ALL=1, and this is missing" \
                                            : "Skipped",                                 \
      ::orvel::base::testing::AllRequired() ? ::testing::TestPartResult::kFatalFailure   \
                                            : ::testing::TestPartResult::kSkip)

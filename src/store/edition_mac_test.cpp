// The Mac program's state folder, as Dir() reads the environment.
#include <gtest/gtest.h>

#include "base/testing/env.h"
#include "store/dir.h"

namespace orvel::store {
namespace {

using base::testing::ScopedEnv;

TEST(EditionDirTest, MacFolderUnderTheHome) {
  ScopedEnv agent("ORVEL_AGENT_HOME", nullptr);
  ScopedEnv xdg("XDG_STATE_HOME", "/xdg/state");  // not the Mac's business
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(*Dir(), "/home/u/Library/Application Support/Orvel Agent");
}

}  // namespace
}  // namespace orvel::store

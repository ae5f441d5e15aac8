// The Linux program's state folder, as Dir() reads the environment.
#include <gtest/gtest.h>

#include "base/testing/env.h"
#include "store/dir.h"

namespace orvel::store {
namespace {

using base::testing::ScopedEnv;

TEST(EditionDirTest, LinuxFolderFollowsXdgStateHome) {
  ScopedEnv agent("ORVEL_AGENT_HOME", nullptr);
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv xdg("XDG_STATE_HOME", "/xdg/state");
    EXPECT_EQ(*Dir(), "/xdg/state/orvel-agent");
  }
  ScopedEnv xdg("XDG_STATE_HOME", nullptr);
  EXPECT_EQ(*Dir(), "/home/u/.local/state/orvel-agent");
}

}  // namespace
}  // namespace orvel::store

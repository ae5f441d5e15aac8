#include "store/dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace orvel::store {
namespace {

TEST(DirTest, Choices) {
  EXPECT_EQ(*detail::dirFrom("rel/state", "/home/u"), "rel/state");  // taken as it stands
  EXPECT_EQ(*detail::dirFrom("/x//y/", "/home/u"), "/x//y/");
  EXPECT_EQ(*detail::dirFrom("", "/home/u"), "/home/u/Library/Application Support/Orvel Agent");
  auto r = detail::dirFrom("", "");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("finding a folder for the agent's state: "));
}

TEST(DirTest, LinuxChoices) {
  struct Case {
    const char* agentHome;
    const char* stateHome;
    const char* home;
    const char* want;
  } cases[] = {
      {"rel/state", "/xdg", "/home/u",
       "rel/state"},  // the agent's own variable first, as it stands
      {"", "/xdg/state", "/home/u", "/xdg/state/orvel-agent"},
      {"", "", "/home/u", "/home/u/.local/state/orvel-agent"},           // unset or empty
      {"", "xdg/state", "/home/u", "/home/u/.local/state/orvel-agent"},  // not absolute: ignored
  };
  for (const Case& c : cases) {
    auto r = detail::xdgDirFrom(c.agentHome, c.stateHome, c.home);
    ASSERT_TRUE(r.ok()) << c.want;
    EXPECT_EQ(*r, c.want);
  }
  auto r = detail::xdgDirFrom("", "rel", "");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("finding a folder for the agent's state: "));
}

TEST(DirTest, ReadsTheVariable) {
  const char* old = std::getenv("ORVEL_AGENT_HOME");
  // Copied before setenv, which may overwrite or free the text that old points to; from then on
  // old only tells whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("ORVEL_AGENT_HOME", "some/relative", 1);
  EXPECT_EQ(*Dir(), "some/relative");
  if (old) {
    ::setenv("ORVEL_AGENT_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("ORVEL_AGENT_HOME");
  }
}

}  // namespace
}  // namespace orvel::store

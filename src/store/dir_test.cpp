/*
 * Checks the choice of folder through dirFrom with plain strings, then once through Dir with the
 * real environment variable, which is put back afterwards.
 */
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

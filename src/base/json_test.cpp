#include "base/json.h"

#include <gtest/gtest.h>

namespace orvel::base {
namespace {

TEST(Json, WholeFloatsHaveNoFractionAndBadUTF8NeverThrows) {
  OrderedJson j;
  j["b"] = JsonNumber(1234.0);
  j["a"] = JsonNumber(12.5);
  j["name"] = std::string("bad\xff");
  EXPECT_EQ(DumpJson(j), "{\"b\":1234,\"a\":12.5,\"name\":\"bad\xEF\xBF\xBD\"}");
  EXPECT_FALSE(ParseJson("{").ok());
  EXPECT_TRUE(ParseJson("[]").ok());
}

}  // namespace
}  // namespace orvel::base

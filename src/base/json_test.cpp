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

TEST(Json, AParseErrorQuotesOnlyAShortExcerpt) {
  // A long string cut off before its end: the parser read all of it.
  std::string text = "{\"status\":\"" + std::string(256 << 10, 'x') + "\nmore";
  auto r = ParseJson(text);
  ASSERT_FALSE(r.ok());
  std::string msg = r.error().message();
  EXPECT_LT(msg.size(), 600u) << msg.substr(0, 600);
  EXPECT_NE(msg.find("last read: '"), std::string::npos) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos);
  // A short excerpt stays as the parser wrote it.
  EXPECT_NE(ParseJson("{\"a\": tru}").error().message().find("last read: '\"a\": tru}'"),
            std::string::npos)
      << ParseJson("{\"a\": tru}").error().message();
}

}  // namespace
}  // namespace orvel::base

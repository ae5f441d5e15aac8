#include "base/strings.h"

#include <algorithm>

#include "base/scan.h"

#include <gtest/gtest.h>

namespace orvel::base {
namespace {

TEST(Strings, QuoteLikeGo) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\xC3\xA9 \xE2\x80\xA6", "\"caf\xC3\xA9 \xE2\x80\xA6\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xC2\xA0", R"("\u00a0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Strings, ForLogEscapesControlsAndKeepsPlainText) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain text: a/b \"q\"", "plain text: a/b \"q\""},
      {"a real \\n", "a real \\\\n"},  // a backslash is escaped: never read as a line feed
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"},
      {"x\nremote: forged", "x\\nremote: forged"},
      {"a\r\tb\x1b[31m\x7f\x01", "a\\r\\tb\\x1b[31m\\x7f\\x01"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"bad\xff\xC3", "bad\\xff\\xc3"},
      {"c1\xC2\x85 ls\xE2\x80\xA8", "c1\\u0085 ls\\u2028"},
  };
  for (const auto& c : cases) EXPECT_EQ(ForLog(c.in), c.want) << c.in;
}

// Quoted once: Quote's own escapes are not escaped again, and a long text is cut before quoting.
TEST(Strings, QuoteForLog) {
  EXPECT_EQ(QuoteForLog("1.2 \"beta\"\n"), "\"1.2 \\\"beta\\\"\\n\"");
  EXPECT_EQ(QuoteForLog(std::string(201, 'a')), "\"" + std::string(200, 'a') + "\"\xE2\x80\xA6");
  std::string s = std::string(199, 'a') + "\xC3\xA9";  // the cut never splits a character
  EXPECT_EQ(QuoteForLog(s), "\"" + std::string(199, 'a') + "\"\xE2\x80\xA6");
}

TEST(Strings, ForLogCutsAtACharacterBoundary) {
  EXPECT_EQ(ForLog(std::string(200, 'a')), std::string(200, 'a'));  // fits: no mark
  EXPECT_EQ(ForLog(std::string(201, 'a')), std::string(200, 'a') + "\xE2\x80\xA6");
  std::string huge(100 << 10, 'k');
  // The three bytes of the ellipsis come on top of the 200-byte cap.
  EXPECT_EQ(ForLog(huge).size(), 200u + 3);
  // 199 bytes, then a 2-byte letter that would pass the cap: cut before it.
  std::string s = std::string(199, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(ForLog(s), std::string(199, 'a') + "\xE2\x80\xA6");
  EXPECT_TRUE(ValidUTF8(ForLog(s)));
  // An escape is never split either.
  std::string nl = std::string(198, 'a') + "\n\n";
  // The cap counts escaped output: 198 letters and one two-byte escape fill 200, so the second
  // newline is dropped whole.
  EXPECT_EQ(ForLog(nl), std::string(198, 'a') + "\\n" + "\xE2\x80\xA6");
  // With npos as the cap nothing is cut, and each newline becomes two bytes.
  EXPECT_EQ(ForLog(std::string(300, '\n'), std::string_view::npos).size(), 600u);
}

TEST(Strings, TrimAndSplit) {
  EXPECT_EQ(TrimSpace("  \t x y \n"), "x y");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  // The empty piece between adjacent commas is kept.
  EXPECT_EQ(Split("a,b,,c", ",").size(), 4u);
  auto f = Fields("  one two\tthree  ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2], "three");
  // ASCII and Unicode spaces both split; an invalid byte is part of a field.
  EXPECT_EQ(Fields("a\vb\fc\rd\xE2\x80\x83"
                   "e\xFF \xC2\x85g\x1F"),
            (std::vector<std::string_view>{"a", "b", "c", "d", "e\xFF", "g\x1F"}));
  // The last newline ends line b and does not open an empty third line.
  EXPECT_EQ(Lines("a\nb\n").size(), 2u);
  EXPECT_EQ(TrimPrefix("--x", "--"), "x");
  EXPECT_EQ(TrimRight("abc///", "/"), "abc");
}

// The list-free forms give what Lines and Fields give.
TEST(Strings, NextLineAndFirstFieldsMatchTheLists) {
  const std::string_view texts[] = {
      "", "\n", "a", "a\n", "a\n\nb", "a\nb\n\n", "  one two\tthree  \n x\xC2\xA0y \n\n",
  };
  for (std::string_view text : texts) {
    std::vector<std::string_view> lines;
    std::string_view rest = text, line;
    while (NextLine(&rest, &line)) lines.push_back(line);
    EXPECT_EQ(lines, Lines(text)) << Quote(text);
    for (std::string_view l : lines) {
      auto all = Fields(l);
      std::string_view first[2];
      // Only two slots are passed, yet the count covers the whole line: "  one two\tthree  "
      // stores one and two and returns 3.
      EXPECT_EQ(FirstFields(l, first), all.size()) << Quote(l);
      // With fewer than two fields, the unfilled slots are not compared.
      for (std::size_t i = 0; i < std::min<std::size_t>(2, all.size()); i++)
        EXPECT_EQ(first[i], all[i]);
    }
  }
}

TEST(Strings, Numbers) {
  EXPECT_EQ(ParseUint64("18446744073709551615"), 18446744073709551615ULL);
  // One above the largest value must fail, not wrap to 0.
  EXPECT_FALSE(ParseUint64("18446744073709551616"));
  EXPECT_FALSE(ParseUint64("-1"));
  EXPECT_FALSE(ParseUint64(" 1"));
  EXPECT_EQ(ParseInt64("-42"), -42);
  EXPECT_EQ(ParseInt64("+42"), 42);
  EXPECT_FALSE(ParseInt64("+-42"));
  EXPECT_DOUBLE_EQ(*ParseDouble("1.5e3"), 1500.0);
  EXPECT_FALSE(ParseDouble("1.5x"));
  EXPECT_FALSE(ParseDouble("nan"));
}

TEST(Strings, PathsLikeGo) {
  struct {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a/b/../c/", "a/c", "a/b/../c", "c"},
      {"/Applications/Orvel Agent.app/Contents/MacOS/OrvelAgent",
       "/Applications/Orvel Agent.app/Contents/MacOS/OrvelAgent",
       "/Applications/Orvel Agent.app/Contents/MacOS", "OrvelAgent"},
      {"//x//y/./", "/x/y", "/x/y", "."},
      {"../../a", "../../a", "../..", "a"},
      {"/../a", "/a", "/..", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    // The dir column holds the parent before cleaning, so a/b/../c is compared as a/c.
    EXPECT_EQ(DirName(c.in), CleanPath(c.dir)) << c.in;
    // BaseName does not clean first: "//x//y/./" gives ".", not y.
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
  EXPECT_EQ(JoinPath("/home/u", "Library/Application Support"),
            "/home/u/Library/Application Support");
}

TEST(Strings, UTF8) {
  EXPECT_TRUE(ValidUTF8("caf\xC3\xA9"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // a surrogate
  // The bad byte becomes U+FFFD and its neighbours stay.
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace orvel::base

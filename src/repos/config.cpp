// A Git configuration reader over an in-memory buffer, with Git's syntax: sections with quoted or
// dotted subsections, bare boolean keys, quoted values, escapes, comments and continuations.
#include "base/strings.h"
#include "repos/detail.h"

namespace orvel::repos::detail {

namespace {

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The line feed is left out on purpose: it ends headers and entries, so callers test for it
// themselves.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads the text once, one character at a time, with no way to step back. Each helper consumes its
// own terminator, so run always resumes at the start of a new item.
class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {
    // Skips a UTF-8 byte order mark.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }

  base::Result<Config> run() {
    Config cfg;
    for (;;) {
      int c = next();
      if (c < 0) return cfg;
      if (c == '\n' || isSpace(static_cast<char>(c))) continue;
      if (c == '#' || c == ';') {
        skipLine();
        continue;
      }
      if (c == '[') {
        ConfigSection sec;
        if (!header(sec)) return fail();
        // The cursor now stands just after "]", so an entry may follow on the same line, as in
        // "[core] bare = true".
        cfg.sections.push_back(std::move(sec));
        continue;
      }
      // An entry must start with a letter and belong to a section already seen. That letter is
      // consumed here, so it is put into the key before entry reads the rest.
      if (!isAlpha(static_cast<char>(c)) || cfg.sections.empty()) return fail();
      ConfigEntry e;
      e.key.push_back(lower(static_cast<char>(c)));
      if (!entry(e)) return fail();
      cfg.sections.back().entries.push_back(std::move(e));
    }
  }

 private:
  base::Error fail() const { return base::Errorf("bad config line {}", line_); }

  // The next character with "\r\n" read as "\n"; -1 at the end.
  int next() {
    if (pos_ >= s_.size()) {
      eof_ = true;
      return -1;
    }
    char c = s_[pos_++];
    // A carriage return without a line feed is passed on unchanged and counts as white space.
    if (c == '\r' && pos_ < s_.size() && s_[pos_] == '\n') c = s_[pos_++];
    if (c == '\n') line_++;
    return static_cast<unsigned char>(c);
  }
  // Like next, but the end reads as a line end (Git's own reader does the same).
  int nextOrNewline() {
    int c = next();
    return c < 0 ? '\n' : c;
  }
  void skipLine() {
    for (int c = next(); c >= 0 && c != '\n'; c = next()) {
    }
  }

  bool header(ConfigSection& sec) {
    std::string name;
    for (;;) {
      int c = next();
      if (c < 0 || c == '\n') return false;
      if (c == ']') break;
      // White space inside a header is allowed only before a quoted subsection, which also
      // consumes the closing bracket.
      if (isSpace(static_cast<char>(c))) {
        if (!quotedSubsection(sec)) return false;
        break;
      }
      if (!isKeyChar(static_cast<char>(c)) && c != '.') return false;
      name.push_back(lower(static_cast<char>(c)));
    }
    if (!sec.hasSubsection) {
      // The old form [section.sub]: the subsection is lowered like the rest.
      auto dot = name.find('.');
      // Only the first dot splits: "[a.B.c]" gives section "a" and subsection "b.c".
      if (dot != std::string::npos) {
        sec.subsection = name.substr(dot + 1);
        sec.hasSubsection = true;
        name.resize(dot);
      }
    }
    if (name.empty()) return false;
    // Catches a header such as [a.b "c"], where the quoted subsection kept the dot from being
    // split off.
    for (char c : name) {
      if (!isKeyChar(c)) return false;
    }
    sec.name = std::move(name);
    return true;
  }

  bool quotedSubsection(ConfigSection& sec) {
    int c;
    do {
      c = next();
      if (c < 0 || c == '\n') return false;
    } while (isSpace(static_cast<char>(c)));
    if (c != '"') return false;
    std::string sub;
    for (;;) {
      c = next();
      if (c < 0 || c == '\n') return false;
      if (c == '"') break;
      // A backslash here just keeps the next character, so \t means the letter t, unlike in a
      // value.
      if (c == '\\') {
        c = next();
        if (c < 0 || c == '\n') return false;
      }
      sub.push_back(static_cast<char>(c));
    }
    if (next() != ']') return false;
    sec.subsection = std::move(sub);
    sec.hasSubsection = true;
    return true;
  }

  bool entry(ConfigEntry& e) {
    int c;
    for (;;) {
      // Reading the end of the text as a line end lets a last line without a line feed finish
      // normally.
      c = nextOrNewline();
      if (!isKeyChar(static_cast<char>(c))) break;
      e.key.push_back(lower(static_cast<char>(c)));
    }
    while (c == ' ' || c == '\t') c = nextOrNewline();
    if (c == '\n') return true;  // a bare key: boolean true
    if (c != '=') return false;
    e.hasValue = true;
    return value(e.value);
  }

  bool value(std::string& out) {
    bool quote = false, comment = false;
    // Unquoted white space is held back as a count and written only when more text follows. This
    // drops it at the start, at the end and before a comment: a value of "x  y  # z" becomes "x
    // y". A tab held this way comes out as a space.
    std::size_t spaces = 0;
    for (;;) {
      int c = nextOrNewline();
      if (c == '\n') {
        // A quoted value cannot run over a line end unless a backslash precedes it.
        if (quote) return false;
        return true;
      }
      if (comment) continue;
      if (isSpace(static_cast<char>(c)) && !quote) {
        if (!out.empty()) spaces++;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      out.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        // Uses next, not nextOrNewline, so a backslash at the very end of the text is an error and
        // not a continuation.
        c = next();
        switch (c) {
          case '\n':
            // Drops the backslash and the line feed but keeps the quote state, so a quoted value
            // can go on over several lines.
            continue;  // continuation line
          case 't':
            c = '\t';
            break;
          case 'b':
            c = '\b';
            break;
          case 'n':
            c = '\n';
            break;
          case '\\':
          case '"':
            break;
          default:
            return false;
        }
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (c == '"') {
        // Quotes may open and close in mid-value: a" b "c decodes to "a b c".
        quote = !quote;
        continue;
      }
      out.push_back(static_cast<char>(c));
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool eof_ = false;
};

}  // namespace

base::Result<Config> parseConfig(std::string_view text) { return parser(text).run(); }

// Searches to the end without stopping at a match, because a later setting overrides an earlier
// one even in a repeated section. The result points into cfg and is valid only while cfg lives
// unchanged.
const ConfigEntry* lookup(const Config& cfg, std::string_view section, std::string_view subsection,
                          std::string_view key) {
  const ConfigEntry* found = nullptr;
  for (const auto& sec : cfg.sections) {
    if (!base::EqualFoldASCII(sec.name, section)) continue;
    if (subsection.empty() ? sec.hasSubsection
                           : (!sec.hasSubsection || sec.subsection != subsection)) {
      continue;
    }
    for (const auto& e : sec.entries) {
      if (base::EqualFoldASCII(e.key, key)) found = &e;
    }
  }
  return found;
}

}  // namespace orvel::repos::detail

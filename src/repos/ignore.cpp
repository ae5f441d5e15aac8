// Ignore rules with Git's pattern syntax, matched the way Git matches them.
#include <cctype>

#include "base/strings.h"
#include "repos/detail.h"

namespace orvel::repos::detail {

namespace {

// Results of dowild. kNoMatch fails at this text position only, so an enclosing star may retry
// further on. kAbortAll means no later position can help, and stars pass it straight up.
// kAbortToStarStar means a single star ran into a slash, so only a star that may cross slashes
// goes on.
enum { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

// known separates a class that lacks c from a name that is no class at all, which makes the caller
// give up on the pattern.
bool classMatches(std::string_view name, unsigned char c, bool& known) {
  known = true;
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  known = false;
  return false;
}

// Git's wildmatch over (pattern from pi, text from ti); pathname makes "/" special.
int dowild(std::string_view pat, std::size_t pi, std::string_view text, std::size_t ti,
           bool pathname, int depth) {
  if (depth > 64) return kAbortAll;  // bounds the recursion on hostile patterns
  // Past the end both helpers yield NUL, so lookahead needs no bounds check; where the end itself
  // matters, the index is compared with size().
  auto P = [&](std::size_t k) -> unsigned char { return k < pat.size() ? pat[k] : '\0'; };
  auto T = [&](std::size_t k) -> unsigned char { return k < text.size() ? text[k] : '\0'; };
  for (; pi < pat.size(); pi++, ti++) {
    unsigned char pc = P(pi);
    unsigned char tc = T(ti);
    // With the text used up, only a star can still match, since it may take nothing.
    if (ti >= text.size() && pc != '*') return kAbortAll;
    switch (pc) {
      case '\\':
        pc = P(++pi);
        [[fallthrough]];
      default:
        if (tc != pc) return kNoMatch;
        continue;
      case '?':
        if (pathname && tc == '/') return kNoMatch;
        continue;
      case '*': {
        bool matchSlash;
        if (P(++pi) == '*') {
          // pi is on the second star here. For a pattern starting with "**" the subtraction wraps,
          // so atStart must be tested before P(prev).
          std::size_t prev = pi - 2;  // the character before "**", if any
          bool atStart = pi < 2;
          while (P(++pi) == '*') {
          }
          if (!pathname) {
            matchSlash = true;
          } else if ((atStart || P(prev) == '/') &&
                     (pi >= pat.size() || P(pi) == '/' || (P(pi) == '\\' && P(pi + 1) == '/'))) {
            if (P(pi) == '/' && dowild(pat, pi + 1, text, ti, pathname, depth + 1) == kMatch) {
              return kMatch;
            }
            matchSlash = true;
          } else {
            matchSlash = false;  // "**" inside a name is a plain "*"
          }
        } else {
          matchSlash = !pathname;
        }
        if (pi >= pat.size()) {
          if (!matchSlash && text.find('/', ti) != std::string_view::npos) return kNoMatch;
          return kMatch;
        }
        if (!matchSlash && P(pi) == '/') {
          auto slash = text.find('/', ti);
          if (slash == std::string_view::npos) return kNoMatch;
          ti = slash;
          break;  // the loop matches the two slashes
        }
        for (;;) {
          if (ti >= text.size()) break;
          // A literal after the star: skip ahead to where it occurs.
          unsigned char lit = P(pi);
          if (lit != '*' && lit != '?' && lit != '[' && lit != '\\') {
            while (ti < text.size() && (matchSlash || T(ti) != '/') && T(ti) != lit) ti++;
            if (ti >= text.size() || T(ti) != lit) return kNoMatch;
          }
          int m = dowild(pat, pi, text, ti, pathname, depth + 1);
          if (m != kNoMatch) {
            // A star that crosses slashes carries on after kAbortToStarStar; a single star hands
            // every result but kNoMatch to its caller.
            if (!matchSlash || m != kAbortToStarStar) return m;
          } else if (!matchSlash && T(ti) == '/') {
            return kAbortToStarStar;
          }
          ti++;
        }
        return kAbortAll;
      }
      case '[': {
        pc = P(++pi);
        if (pc == '^') pc = '!';
        bool negated = pc == '!';
        if (negated) pc = P(++pi);
        unsigned char prev = 0;
        bool matched = false;
        // The closing bracket is looked for only after one member has been handled, so a leading
        // one is literal: "[]a]" holds ']' and 'a'.
        for (;;) {
          if (pi >= pat.size()) return kAbortAll;
          if (pc == '\\') {
            pc = P(++pi);
            if (pi >= pat.size()) return kAbortAll;
            // The dash makes a range only between two members; in "[-a]" and "[a-]" it falls
            // through and stands for itself.
            if (tc == pc) matched = true;
          } else if (pc == '-' && prev && pi + 1 < pat.size() && P(pi + 1) != ']') {
            pc = P(++pi);
            if (pc == '\\') {
              pc = P(++pi);
              if (pi >= pat.size()) return kAbortAll;
            }
            if (tc <= pc && tc >= prev) matched = true;
            pc = 0;  // a range cannot start the next range
          } else if (pc == '[' && P(pi + 1) == ':') {
            std::size_t s = pi += 2;
            while (pi < pat.size() && P(pi) != ']') pi++;
            if (pi >= pat.size()) return kAbortAll;
            if (pi - s < 1 || P(pi - 1) != ':') {
              // No ":]": an ordinary "[" in the set.
              pi = s - 2;
              pc = '[';
              if (tc == pc) matched = true;
            } else {
              bool known;
              // s is just past "[:" and pi on the ']', so the length drops the closing colon:
              // "[[:digit:]]" has s = 3 and pi = 9, giving the 5 characters "digit".
              if (classMatches(pat.substr(s, pi - s - 1), tc, known)) matched = true;
              if (!known) return kAbortAll;
              pc = 0;
            }
          } else if (tc == pc) {
            matched = true;
          }
          prev = pc;
          pc = P(++pi);
          if (pi >= pat.size()) return kAbortAll;
          if (pc == ']') break;
        }
        // Even a negated set such as "[!a]" may not take a slash in pathname mode.
        if (matched == negated || (pathname && tc == '/')) return kNoMatch;
        continue;
      }
    }
  }
  return ti >= text.size() ? kMatch : kNoMatch;
}

}  // namespace

bool wildmatch(std::string_view pat, std::string_view text) {
  return dowild(pat, 0, text, 0, true, 0) == kMatch;
}

namespace {
// Used for a single component, so slashes get no special treatment and "**" acts like "*".
bool wildmatchName(std::string_view pat, std::string_view name) {
  return dowild(pat, 0, name, 0, false, 0) == kMatch;
}

// Trailing blanks go unless escaped with a backslash (the backslash stays for the matcher).
std::string_view trimTrailingSpaces(std::string_view s) {
  // A backslash and the character after it are kept as a pair: "a\" followed by two spaces keeps
  // the first space and loses the second.
  std::size_t keep = s.size();
  std::size_t i = 0;
  std::size_t lastNonSpace = 0;
  bool any = false;
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      i += 2;
      lastNonSpace = i;
      any = true;
      continue;
    }
    if (s[i] != ' ') {
      lastNonSpace = i + 1;
      any = true;
    }
    i++;
  }
  keep = any ? lastNonSpace : 0;
  return s.substr(0, keep);
}
}  // namespace

// Patterns keep the order of their lines, which ignored() relies on. With fold, base and text are
// both lowered here to match the lowered path components.
std::vector<pattern> parseIgnore(std::string_view content, const std::vector<std::string>& base,
                                 bool fold) {
  std::vector<pattern> out;
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::vector<std::string> b = base;
  if (fold) {
    for (auto& c : b) c = base::ToLowerASCII(c);
  }
  for (std::string_view line : base::Split(content, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::TrimSpace(line).empty() || line[0] == '#') continue;
    std::string text(line);
    // Only "\#" loses its backslash. "\!" keeps it, so the negation test below does not fire and
    // the matcher reads a literal '!'.
    if (text.compare(0, 2, "\\#") == 0) text.erase(0, 1);
    if (fold) text = base::ToLowerASCII(text);
    std::string_view p = trimTrailingSpaces(text);
    pattern pt;
    pt.base = b;
    if (!p.empty() && p[0] == '!') {
      pt.negate = true;
      p.remove_prefix(1);
    }
    if (!p.empty() && p.back() == '/') {
      pt.dirOnly = true;
      p.remove_suffix(1);
    }
    if (p.empty()) continue;
    // Tested after the trailing slash is gone but before a leading one is: "build/" matches by
    // name at any depth, while "/build" is tied to base.
    pt.basename = p.find('/') == std::string_view::npos;
    if (!pt.basename && p[0] == '/') p.remove_prefix(1);
    pt.text = std::string(p);
    out.push_back(std::move(pt));
  }
  return out;
}

namespace {
bool matches(const pattern& p, const std::vector<std::string>& comps, bool isDir,
             const std::string& full) {
  if (p.dirOnly && !isDir) return false;
  // base is not compared here, so keeping a name pattern to its own directory depends on which
  // rules object the caller asks.
  if (p.basename) return wildmatchName(p.text, comps.back());
  if (comps.size() <= p.base.size()) return false;
  for (std::size_t i = 0; i < p.base.size(); i++) {
    if (comps[i] != p.base[i]) return false;
  }
  // Skips base and its slashes: {"src", "lib"} gives 4 + 4 = 8, leaving "a.c" of "src/lib/a.c".
  // The size check above ensures that something follows base.
  std::size_t skip = 0;
  for (std::size_t i = 0; i < p.base.size(); i++) skip += p.base[i].size() + 1;
  return wildmatch(p.text, std::string_view(full).substr(skip));
}
}  // namespace

// A file that cannot be read or exceeds 1 MiB adds nothing; the current rules are returned as they
// are.
ignoreRules ignoreRules::with(const std::string& path, const std::vector<std::string>& base) const {
  auto text = readLimited(path, 1 << 20);
  if (!text.ok()) return *this;
  return withPatterns(parseIgnore(*text, base, fold_));
}

// Builds a new list rather than appending to the shared one, so rules objects already handed out
// keep their patterns. The added ones go last and take precedence.
ignoreRules ignoreRules::withPatterns(std::vector<pattern> more) const {
  if (more.empty()) return *this;
  ignoreRules r(fold_);
  auto list = std::make_shared<std::vector<pattern>>();
  if (list_) *list = *list_;
  for (auto& p : more) list->push_back(std::move(p));
  r.list_ = std::move(list);
  return r;
}

// Tests only the path given, not its parents: "build/" does not match "build/x.o", so callers must
// ask about each directory on the way down.
bool ignoreRules::ignored(const std::vector<std::string>& components, bool isDir) const {
  if (!list_ || list_->empty() || components.empty()) return false;
  std::vector<std::string> lowered;
  const std::vector<std::string>* comps = &components;
  if (fold_) {
    lowered.reserve(components.size());
    for (const auto& c : components) lowered.push_back(base::ToLowerASCII(c));
    comps = &lowered;
  }
  std::string full;
  for (std::size_t i = 0; i < comps->size(); i++) {
    if (i) full.push_back('/');
    full += (*comps)[i];
  }
  // The last matching pattern decides: after "*.log" and "!keep.log", "keep.log" meets the negated
  // one first and is not ignored.
  for (auto it = list_->rbegin(); it != list_->rend(); ++it) {
    if (matches(*it, *comps, isDir, full)) return !it->negate;
  }
  return false;
}

}  // namespace orvel::repos::detail

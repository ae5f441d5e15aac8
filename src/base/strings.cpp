#include "base/strings.h"

#include "base/scan.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>
#include <tuple>

namespace orvel::base {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or -1 and 1 when invalid.
std::pair<std::int32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  // Without the cast, bytes above 0x7F would be negative where char is signed, and the range tests
  // below would fail.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80, which fit
  // in one byte. 0xC2 0xA0 gives (2 << 6) | 0x20 = 0xA0.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    return {((c & 0x1F) << 6) | (b(i + 1) & 0x3F), 2};
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    std::int32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // A value below 0x800 has a shorter form, and surrogates are not characters. 0xE2 0x80 0xA6
    // gives 0x2026 and passes; 0xE0 0x80 0x80 gives 0 and ends as invalid.
    if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    std::int32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                     (b(i + 3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  // Length 1 makes callers go on at the very next byte, so a sequence cut short is reported byte
  // by byte and a valid character after it is still found.
  return {-1, 1};
}

bool isUnicodeSpace(std::int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Close to Go's unicode.IsPrint for the texts we quote: controls, format characters, separators
// other than the ASCII blank, surrogates and non-characters are not printable.
bool isPrint(std::int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  // Accepts the ASCII blank before the isUnicodeSpace test below would refuse it.
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (isUnicodeSpace(r)) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of each plane, such as 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return r <= 0x10FFFF;
}

// Does not check r, which must be a valid code point. 0xFFFD takes the three-byte branch and
// becomes 0xEF 0xBF 0xBD.
void appendRune(std::string& out, std::int32_t r) {
  auto u = static_cast<std::uint32_t>(r);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

namespace {

std::string escapeText(std::string_view s, std::size_t max, bool backslash) {
  std::string out;
  out.reserve(std::min(s.size(), max == std::string_view::npos ? s.size() : max + 3));
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    std::string piece;
    if (r < 0) {
      piece = fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '\n') {
      piece = "\\n";
    } else if (r == '\r') {
      piece = "\\r";
    } else if (r == '\t') {
      piece = "\\t";
    } else if (r == '\\' && backslash) {
      piece = "\\\\";  // so a real backslash-n never reads as an escaped line feed
    } else if (r < 0x20 || r == 0x7F) {
      piece = fmt::format("\\x{:02x}", r);
    } else if ((r >= 0x80 && r < 0xA0) || r == 0x2028 || r == 0x2029) {
      piece = fmt::format("\\u{:04x}", r);  // C1 controls and the Unicode line breaks
    }
    std::string_view add = piece.empty() ? s.substr(i, n) : std::string_view(piece);
    if (max != std::string_view::npos && out.size() + add.size() > max) {
      out += "\u2026";
      return out;
    }
    out += add;
    i += n;
  }
  return out;
}

}  // namespace

std::string ForLog(std::string_view s, std::size_t max) { return escapeText(s, max, true); }

std::string EscapeControls(std::string_view s, std::size_t max) {
  return escapeText(s, max, false);
}

std::string QuoteForLog(std::string_view s, std::size_t max) {
  std::size_t end = 0;
  while (end < s.size()) {
    auto [r, n] = decodeRune(s, end);
    std::size_t step = r < 0 ? 1 : n;
    if (end + step > max) break;
    end += step;
  }
  if (end == s.size()) return Quote(s);
  return Quote(s.substr(0, end)) + "\u2026";
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = decodeRune(s, 0);
    if (r < 0 || !isUnicodeSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last rune.
    std::size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, as many as one UTF-8 character can have.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      start--;
    }
    auto [r, n] = decodeRune(s, start);
    // The decoded character must reach the end of s. In 0xC2 0xA0 0x80 a blank is followed by a
    // stray byte, and removing two bytes from the end would cut through the blank.
    if (r < 0 || start + n != s.size() || !isUnicodeSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  auto p = s.find_first_not_of(cutset);
  // When the cutset covers all of s, the result is a default view that no longer points into s.
  return p == std::string_view::npos ? std::string_view() : s.substr(p);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  auto p = s.find_last_not_of(cutset);
  return p == std::string_view::npos ? std::string_view() : s.substr(0, p + 1);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // s.
  if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) {
    s.remove_suffix(suffix.size());
  }
  return s;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator is found at every position without moving start on, so the loop below would
  // not end. The text comes back as one piece.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // What follows the last separator is a piece even when empty: "a,,b," split at "," gives
      // "a", "", "b" and "", and an empty text gives one empty piece.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

namespace {

// Calls f on each run of non-space characters of s, in order.
template <class F>
void eachField(std::string_view s, F&& f) {
  // start has a meaning only while in is true.
  std::size_t i = 0, start = 0;
  bool in = false;
  while (i < s.size()) {
    // ASCII, nearly all of what is split (the /proc texts of every sample), skips the decoding.
    auto c = static_cast<unsigned char>(s[i]);
    std::int32_t r = c;
    std::size_t n = 1;
    if (c >= 0x80) std::tie(r, n) = decodeRune(s, i);
    // An invalid byte has r = -1 and counts as part of a field, so it never separates two fields.
    bool space = c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : r >= 0 && isUnicodeSpace(r);
    if (space && in) {
      f(s.substr(start, i - start));
      in = false;
    } else if (!space && !in) {
      start = i;
      in = true;
    }
    i += n;
  }
  // Hands over a field that runs up to the end of s, with no white space after it to close it.
  if (in) f(s.substr(start));
}

}  // namespace

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  eachField(s, [&](std::string_view f) { out.push_back(f); });
  return out;
}

std::size_t FirstFields(std::string_view s, std::span<std::string_view> out) {
  std::size_t n = 0;
  eachField(s, [&](std::string_view f) {
    // Counting goes on after out is full: "a b c" with two slots stores "a" and "b" and returns 3.
    // With more slots than fields, the spare slots keep their old content.
    if (n < out.size()) out[n] = f;
    n++;
  });
  return n;
}

std::vector<std::string_view> Lines(std::string_view s) {
  auto out = Split(s, "\n");
  // Drops one empty piece at most, so "a\n\n" gives "a" and "". An empty text gives no lines,
  // since its single empty piece goes as well.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool NextLine(std::string_view* rest, std::string_view* line) {
  if (rest->empty()) return false;
  auto nl = rest->find('\n');
  if (nl == std::string_view::npos) {
    *line = *rest;
    *rest = {};
  } else {
    *line = rest->substr(0, nl);
    // Skips the newline too. After a final newline rest is empty, so the next call returns false
    // and yields no extra empty line, just as in Lines.
    rest->remove_prefix(nl + 1);
  }
  return true;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Only the 26 letters change, so UTF-8 text keeps its other bytes and its length.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding keeps the length, so unequal sizes settle the answer without making the two copies.
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::optional<std::uint64_t> ParseUint64(std::string_view s) {
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not fit, so "12x" is refused by the position
  // test. 18446744073709551616 is one too large and is refused through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  // from_chars accepts a leading "-" but not "+", so the plus is taken off here. The next test
  // then refuses "+" alone and "+-5".
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits[0] == '-' && s[0] == '+')) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty() || s.size() > 256) return std::nullopt;
  for (char c : s) {
    // Keeps out blanks, which the stream would skip, as well as hexadecimal forms and words such
    // as "inf" and "nan".
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  std::istringstream in{std::string(s)};
  // The classic locale makes "." the decimal point whatever the global locale is.
  in.imbue(std::locale::classic());
  double v = 0;
  in >> v;
  // Must come before the peek, which can itself set the fail bit once the number has used up all
  // the text.
  if (in.fail()) return std::nullopt;
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return v;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      // Each invalid byte gets its own U+FFFD, so a three-byte character that lost its last byte
      // becomes two of them.
      appendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  for (auto part : Split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it, unless that is itself a ".." kept from the start of a
      // relative path. "a/../../b" becomes "../b", while "/../b" becomes "/b" because nothing lies
      // above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); i++) {
    // The leading "/" of a rooted path is already in out, so separators go only between parts.
    if (i > 0) out += "/";
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // A leading "/" in b does not make it replace a: "/a" and "/b" give "/a/b".
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string DirName(std::string_view p) {
  auto slash = p.rfind('/');
  // Keeps the slash so that the root survives: "/a" gives "/", "/a/b" gives "/a", and "a" without
  // a slash gives ".".
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return CleanPath(dir);
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The loop above leaves one character at least, so a path of slashes alone ends here. "/a/b/"
  // has become "/a/b" and goes on to give "b".
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

}  // namespace orvel::base

// Small text helpers used across the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::base {

// Go's %q: the text in double quotes with Go's backslash escapes; invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// The most bytes of one outside text that a log line carries (ForLog's cut).
inline constexpr std::size_t kLogTextMax = 200;

// Outside text (service answers, command fields, file contents, tool output, parser excerpts)
// made fit for one log line: line breaks and other control characters become escapes ("\n",
// "\x1b", "\u2028"), a backslash becomes "\\", invalid UTF-8 bytes become "\xNN", everything else
// is kept as it is. The
// result is cut to at most `max` bytes at a character boundary, then "…" is added. Pass
// std::string_view::npos to escape without cutting.
std::string ForLog(std::string_view s, std::size_t max = kLogTextMax);
// A whole line made of the program's own words and parts already escaped (ForLog, Quote): its
// control characters escaped as ForLog does, backslashes kept, so nothing is escaped twice. The
// logger's last guard that one event stays one line. Cut as ForLog cuts when max is given.
std::string EscapeControls(std::string_view s, std::size_t max = std::string_view::npos);
// Outside text as %q in a log line: Quote of the text cut to at most `max` of its bytes at a
// character boundary, then "…" after the closing quote when cut. Escaped once (never wrap it in
// ForLog, which would escape Quote's backslashes again).
std::string QuoteForLog(std::string_view s, std::size_t max = kLogTextMax);

// White space (ASCII and Unicode White_Space) removed at both ends.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// Splits at every occurrence of sep (sep not empty); n pieces for n-1 separators.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Splits around runs of white space; no empty pieces.
std::vector<std::string_view> Fields(std::string_view s);
// Splits into lines at "\n"; a final empty piece after a trailing newline is dropped.
std::vector<std::string_view> Lines(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool Contains(std::string_view s, std::string_view part);

// Decimal parsers that take the whole text or fail (no blanks, no sign for unsigned).
std::optional<std::uint64_t> ParseUint64(std::string_view s);
std::optional<std::int64_t> ParseInt64(std::string_view s);
// A floating-point number in C locale taking the whole text.
std::optional<double> ParseDouble(std::string_view s);

// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Lexical path helpers with Go's path/filepath meaning on "/" paths.
std::string CleanPath(std::string_view p);
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view p);   // Go's filepath.Dir
std::string BaseName(std::string_view p);  // Go's filepath.Base

}  // namespace orvel::base

/*
 * Wraps the JSON library so that neither parsing nor dumping lets bad text escape as an exception.
 * Parse failures become an Error with a shortened message, and dumping replaces invalid UTF-8.
 */
#include "base/json.h"

#include <cmath>

#include "base/strings.h"

namespace orvel::base {

namespace {

// The parser's message names the text it read last, which can be the whole of a long cut-off
// string; keep the message and only a short excerpt of that text.
Error parseError(const std::exception& e) {
  std::string_view what = e.what();
  constexpr std::string_view kMark = "last read: '";
  std::size_t start = what.find(kMark);
  if (start == std::string_view::npos) return Error::New(ForLog(what));
  start += kMark.size();
  // Searched from the back, because the quoted input may itself contain this text.
  std::size_t end = what.rfind("'; expected ");
  if (end == std::string_view::npos || end < start) {
    // Without an "expected" part the excerpt runs to the end of the message, less its closing
    // quote, which is added back below.
    end = what.size();
    if (end > start && what.back() == '\'') end--;
  }
  std::string msg(what.substr(0, start));
  msg += ForLog(what.substr(start, end - start));
  msg += ForLog(what.substr(end));
  return Error::New(std::move(msg));
}

}  // namespace

std::string DumpJson(const OrderedJson& j) {
  // An indent of -1 puts everything on one line.
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string DumpJson(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string DumpJsonIndented(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return parseError(e);
  }
}

Result<OrderedJson> ParseOrderedJson(std::string_view text) {
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return parseError(e);
  }
}

OrderedJson JsonNumber(double v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // The range test comes before the cast, so the value always fits an int64. 1234.0 becomes 1234,
  // while 12.5, NaN, infinities and 2^53 itself stay doubles.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < kExact) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

}  // namespace orvel::base

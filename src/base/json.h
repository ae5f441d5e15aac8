// JSON helpers over nlohmann/json.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvel::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced, never thrown on.
std::string DumpJson(const OrderedJson& j);
std::string DumpJson(const Json& j);
// Indented text (indent blanks per level), invalid UTF-8 replaced.
std::string DumpJsonIndented(const OrderedJson& j, int indent);

// Parses text; the error carries the parser's message.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// A number for output: whole-valued doubles inside ±2^53 become integers so they are written
// without a fraction ("1234", not "1234.0").
OrderedJson JsonNumber(double v);

// A raw JSON value kept as its text (command arguments, broadcast payloads).
struct RawJson {
  std::string text;  // empty means absent
  bool empty() const { return text.empty(); }
};

}  // namespace orvel::base

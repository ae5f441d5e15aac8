// Lines and Fields of base/strings.h without the lists, for parsers that run all day.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace orvel::base {

// Takes the next line of *rest (its "\n" dropped) into *line and returns true, or returns false
// when *rest is empty. Yields the pieces of Lines in the same order.
bool NextLine(std::string_view* rest, std::string_view* line);
// The first out.size() fields of s (as Fields splits them) go into out; returns how many fields
// s has in all, which may be more or fewer than out.size().
std::size_t FirstFields(std::string_view s, std::span<std::string_view> out);

}  // namespace orvel::base

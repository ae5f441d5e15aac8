// Helpers shared by the games sources and their tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "games/games.h"

namespace orvel::games::detail {

// Files larger than this (manifests, .item records, the library list) are passed over.
inline constexpr std::int64_t kMaxRecordSize = 1048576;

// Lowers ASCII letters and the common two-byte UTF-8 capitals (Latin-1, Latin Extended-A, Greek,
// Cyrillic). Every byte position stays where it was, so an index found in the lowered text is
// valid in the original.
std::string lower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

// Every backslash made a slash.
std::string slashes(std::string_view s);

// A library's identity: slashes, no trailing slash, lowered.
std::string libKey(std::string_view path);

// Every "key" "value" pair of a VDF text, in order; keys lowered, both unescaped.
std::vector<std::pair<std::string, std::string>> vdfPairs(std::string_view text);

// The regular files of a folder whose lowered names end with suffix (and begin with prefix), in
// name order, no larger than kMaxRecordSize, with their contents. Unreadable ones are left out;
// a folder that cannot be listed gives none.
std::vector<std::pair<std::string, std::string>> readRecords(const std::string& dir,
                                                             std::string_view prefix,
                                                             std::string_view suffix);

// The usable manifests of one library folder by lowered install folder name.
std::map<std::string, Manifest> readManifests(const std::string& library);

// The Steam folders of this list that exist, each once by its real path (a link and its target
// are one folder).
std::vector<std::string> steamFolders(const std::vector<std::string>& dirs);
// The real path of a folder; the path itself when it cannot be resolved.
std::string realPath(const std::string& path);

// The part of path before the first occurrence of marker in lowerPath, and the folder name right
// after it; nullopt when the marker is missing, nothing follows it up to a "/", or no "/" follows.
struct UnderMatch {
  std::string Before;
  std::string Dir;
};
std::optional<UnderMatch> under(std::string_view path, std::string_view lowerPath,
                                std::string_view marker);

}  // namespace orvel::games::detail

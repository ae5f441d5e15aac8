// Steam's library list and app manifests, and the text helpers the games code shares.

#include <dirent.h>
#include <sys/stat.h>

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "games/detail.h"
#include "games/games.h"

namespace orvel::games {

namespace detail {

namespace {

// The lower-case form of a two-byte code point, or cp itself. Only mappings that stay two bytes
// long are listed, so lowering never moves a byte.
char32_t lowerTwoByte(char32_t cp) {
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
  if (cp >= 0x100 && cp <= 0x17F) {
    // This capital's partner lies outside the block, so the step of one used below does not fit
    // it.
    if (cp == 0x178) return 0xFF;
    // Capitals and small letters alternate here, but which comes first changes between ranges:
    // 0x100 becomes 0x101, while 0x139 becomes 0x13A. 0x130 is left out because its lower-case
    // form is the one-byte letter i.
    bool evenUpper = (cp <= 0x12F) || (cp >= 0x132 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177);
    bool oddUpper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
    if ((evenUpper && cp % 2 == 0) || (oddUpper && cp % 2 == 1)) return cp + 1;
    return cp;
  }
  // 0x3A2 is an unassigned gap in the Greek capitals.
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;
  if (cp == 0x386) return 0x3AC;
  // Accented Greek capitals have uneven distances to their small forms, hence the separate cases:
  // 0x388 becomes 0x3AD, and 0x38E becomes 0x3CD.
  if (cp >= 0x388 && cp <= 0x38A) return cp + 0x25;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 0x3F;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  return cp;
}

}  // namespace

// Lowers ASCII and the two-byte UTF-8 letters listed above; longer sequences pass through
// unchanged. The result has the same length as the input, which under and equalFold depend on.
std::string lower(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); i++) {
    auto b0 = static_cast<unsigned char>(out[i]);
    if (b0 >= 'A' && b0 <= 'Z') {
      out[i] = static_cast<char>(b0 + ('a' - 'A'));
    } else if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < out.size()) {
      auto b1 = static_cast<unsigned char>(out[i + 1]);
      // Not a valid pair, so the lead byte stays and the next byte is examined on its own.
      if ((b1 & 0xC0) != 0x80) continue;
      char32_t cp = ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
      char32_t lo = lowerTwoByte(cp);
      // Both bytes are rewritten because the lead can change as well: 0x420 is D0 A0 and its lower
      // form 0x440 is D1 80.
      out[i] = static_cast<char>(0xC0 | (lo >> 6));
      out[i + 1] = static_cast<char>(0x80 | (lo & 0x3F));
      i++;
    }
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Lowering keeps the length, so texts of different sizes can never match and the copies are
  // avoided.
  return a.size() == b.size() && lower(a) == lower(b);
}

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Makes different spellings of a library path compare equal: "B/" and "b" both give "b". The key
// is for comparison; files are opened through the original path.
std::string libKey(std::string_view path) {
  std::string p = slashes(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return lower(p);
}

namespace {

// One pass, left to right: \\ \" \n \t; any other backslash stays as it is.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[i + 1];
      char r = c == '\\' ? '\\' : c == '"' ? '"' : c == 'n' ? '\n' : c == 't' ? '\t' : 0;
      if (r != 0) {
        out.push_back(r);
        // Skipping the second character keeps it from starting another escape: two backslashes
        // followed by n give one backslash and the letter n, not a line break.
        i++;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> vdfPairs(std::string_view text) {
  // Two quoted strings separated by white space; braces are not parsed, so a key that opens a
  // block simply is not a pair.
  static const re2::RE2 pair(R"re("([^"\\]*(?:\\.[^"\\]*)*)"\s+"([^"\\]*(?:\\.[^"\\]*)*)")re");
  std::vector<std::pair<std::string, std::string>> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece key, value;
  while (re2::RE2::FindAndConsume(&input, pair, &key, &value)) {
    // Keys are lowered so that callers can compare them with plain lower-case names; values keep
    // their case.
    out.emplace_back(lower(unescape(std::string_view(key.data(), key.size()))),
                     unescape(std::string_view(value.data(), value.size())));
  }
  return out;
}

// Returns path and content of the matching files in a folder. Names are lowered before the test,
// so prefix and suffix must be given in lower case. A folder that cannot be opened gives an empty
// list.
std::vector<std::pair<std::string, std::string>> readRecords(const std::string& dir,
                                                             std::string_view prefix,
                                                             std::string_view suffix) {
  std::vector<std::pair<std::string, std::string>> out;
  if (dir.empty()) return out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    std::string low = lower(name);
    // The length test stops prefix and suffix from sharing characters: with "ab" and "bc", the
    // name "abc" must not match.
    if (low.size() < prefix.size() + suffix.size() || !low.starts_with(prefix) ||
        !low.ends_with(suffix)) {
      continue;
    }
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // The order of readdir is unspecified. Sorting makes the result repeatable, which matters
  // because readManifests lets a later file replace an earlier one.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = base::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (st.st_size > kMaxRecordSize) continue;
    // A bounded read of regular files only: a link may point at something large, and a pipe
    // must not hang the caller.
    auto content = base::ReadFile(path, kMaxRecordSize);
    // One unreadable file is passed over so that the others still count.
    if (!content.ok()) continue;
    out.emplace_back(path, std::move(*content));
  }
  return out;
}

std::map<std::string, Manifest> readManifests(const std::string& library) {
  std::map<std::string, Manifest> byDir;
  if (library.empty()) return byDir;
  for (auto& [path, content] :
       readRecords(base::JoinPath(library, "steamapps"), "appmanifest_", ".acf")) {
    // The key is built before the assignment moves the manifest's contents, since std::move by
    // itself is just a cast.
    if (auto m = ParseManifest(content)) byDir[lower(m->InstallDir)] = std::move(*m);
  }
  return byDir;
}

// Finds marker in lowerPath but cuts the results out of path, so their case is kept. With
// "/L/steamapps/common/Dota/x" and the marker "/steamapps/common/", the match holds "/L" and
// "Dota".
std::optional<UnderMatch> under(std::string_view path, std::string_view lowerPath,
                                std::string_view marker) {
  std::size_t i = lowerPath.find(marker);
  // Offsets found in one text are used in the other, which works only if both have the same
  // length.
  if (i == std::string_view::npos || lowerPath.size() != path.size()) return std::nullopt;
  std::string_view rest = path.substr(i + marker.size());
  std::size_t j = rest.find('/');
  // A slash must follow the folder name, so a path that ends at the folder itself does not match,
  // nor does an empty name.
  if (j == std::string_view::npos || j == 0) return std::nullopt;
  return UnderMatch{std::string(path.substr(0, i)), std::string(rest.substr(0, j))};
}

}  // namespace detail

std::vector<std::string> ParseLibraryFolders(std::string_view content) {
  std::vector<std::string> out;
  for (auto& [key, value] : detail::vdfPairs(content)) {
    if (key == "path" && !value.empty()) out.push_back(std::move(value));
  }
  return out;
}

std::optional<Manifest> ParseManifest(std::string_view content) {
  Manifest m;
  for (auto& [key, value] : detail::vdfPairs(content)) {
    // The first usable value wins. Since vdfPairs ignores braces, this keeps a key of the same
    // name in a later block from replacing it. A zero id does not count as found.
    if (key == "appid" && m.AppID == 0) {
      if (auto id = base::ParseInt64(value); id && *id != 0) m.AppID = *id;
    } else if (key == "name" && m.Name.empty()) {
      m.Name = std::move(value);
    } else if (key == "installdir" && m.InstallDir.empty()) {
      m.InstallDir = std::move(value);
    }
  }
  // A negative id is accepted above but refused here. The name may be empty; the install folder
  // may not, because manifests are indexed by it.
  if (m.AppID < 1 || m.InstallDir.empty()) return std::nullopt;
  return m;
}

std::vector<std::string> Libraries(const std::string& steamDir) {
  std::vector<std::string> out;
  if (steamDir.empty()) return out;
  out.push_back(steamDir);
  for (const char* list : {"steamapps/libraryfolders.vdf", "config/libraryfolders.vdf"}) {
    // Read under the watcher's lock: a FIFO or a link to a device there must neither hang nor
    // flood it, so it counts as unreadable.
    auto content = base::ReadFile(base::JoinPath(steamDir, list), detail::kMaxRecordSize);
    if (!content.ok()) continue;
    for (auto& p : ParseLibraryFolders(*content)) out.push_back(std::move(p));
    // The second list is a fallback for when the first cannot be read. A first list that reads but
    // names no library still ends the search.
    break;
  }
  std::set<std::string> seen;
  std::vector<std::string> unique;
  for (auto& p : out) {
    // The first spelling is kept, so steamDir stays in front even when the list names it again.
    if (seen.insert(detail::libKey(p)).second) unique.push_back(std::move(p));
  }
  return unique;
}

std::string SteamDir() {
  std::string home = base::HomeDir();
  // Libraries answers an empty path with an empty list, so an unknown home folder needs no special
  // handling there.
  if (home.empty()) return "";
  return base::JoinPath(home, "Library/Application Support/Steam");
}

// Expects a name that is already lowered, such as the keys made by readManifests.
bool SteamSkipped(std::string_view lowerDir) {
  static const std::set<std::string, std::less<>> skips = {
      "steamworks shared",
      "steamworks common redistributables",
      "steamvr",
      "steam controller configs",
      "steam linux runtime",
      "wallpaper_engine",
  };
  // The space after "proton" limits the prefix to names like "proton 8.0"; a game whose name
  // merely begins with those letters is not skipped.
  return skips.count(lowerDir) > 0 || lowerDir.starts_with("proton ") ||
         lowerDir.starts_with("steamlinuxruntime");
}

}  // namespace orvel::games

// Internals of the projects subsystem, shared by its files, tests, benchmarks and fuzzers.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "repos/repos.h"

struct git_odb;

namespace orvel::repos::detail {

// ---- object ids ----

using Hash = std::array<std::uint8_t, 20>;

struct HashHasher {
  std::size_t operator()(const Hash& h) const {
    std::size_t v;
    static_assert(sizeof(v) <= sizeof(Hash));
    __builtin_memcpy(&v, h.data(), sizeof(v));
    return v;
  }
};

inline bool isZero(const Hash& h) {
  for (auto b : h) {
    if (b != 0) return false;
  }
  return true;
}
// 40 lowercase hexadecimal digits.
std::string hexOf(const Hash& h);
// The text, trimmed of white space, as exactly 40 hexadecimal digits (either case); else nullopt.
std::optional<Hash> parseHash(std::string_view text);

// ---- bounded file reads ----

enum class FileClass { other = 0, regular = 1, directory = 2 };
FileClass classifyMode(mode_t mode);

using base::Fd;

struct OpenedFile {
  Fd fd;
  struct stat st;
};
// Opens a regular file for reading: never follows a symbolic link, never blocks on a pipe, and
// checks on the open descriptor that it is still a regular file. A missing file is ErrNotExist;
// anything but a regular file fails with "<name>: not a regular file".
base::Result<OpenedFile> openRead(const std::string& path);
// The whole file, at most limit bytes; a larger file (or one that grew while being read) fails
// with "<name>: larger than <limit> bytes". name defaults to the path's last element.
base::Result<std::string> readLimited(const std::string& path, std::int64_t limit,
                                      std::string_view name = {});

// The kind of the errors above that are not a plain missing or unreadable file: a link, a pipe, a
// device, a file over its limit. A repository holding one is left out of the report, by name.
const base::Error& errHostile();
// "<name>: not a regular file" of kind errHostile.
base::Error notRegular(std::string_view name);

// The first hostile file met while reading one repository, kept for its summary.
struct hostileNote {
  base::Error first;
  void note(const base::Error& e) {
    if (!first && e.Is(errHostile())) first = e;
  }
};

// ---- references ----

// One reference: an id, or the name of another reference.
struct refValue {
  Hash id{};
  std::string target;  // set for a symbolic reference
};

// Loose and packed references of one .git folder, read with the bounded reader above. The
// packed-refs file is streamed through a small buffer, so a file of many tags costs its reading
// time and no memory; the reading stops when ctx ends.
class refStore {
 public:
  refStore(std::string gitDir, base::Context ctx, hostileNote* hostile)
      : gitDir_(std::move(gitDir)), ctx_(std::move(ctx)), hostile_(hostile) {}
  // The loose file first, then packed-refs; ErrNotExist when neither has the name.
  base::Result<refValue> lookup(const std::string& name) const;
  // Every reference whose name want accepts (a loose one hides a packed one of the same name),
  // in ascending name order. Files of unwanted names are never opened, and a folder under refs/
  // is entered only when want accepts its name with a "/" after it.
  base::Error forEach(const std::function<bool(std::string_view)>& want,
                      const std::function<void(const std::string&, const refValue&)>& fn) const;

 private:
  base::Result<std::optional<refValue>> loose(const std::string& name) const;
  base::Error packed(const std::function<bool(std::string_view name, const Hash&)>& fn) const;
  base::Error hostile(base::Error e) const;

  std::string gitDir_;
  base::Context ctx_;
  hostileNote* hostile_;
};
// A reference name that stays inside .git: no empty, "." or ".." component, no NUL or backslash.
bool safeRefName(std::string_view name);

// ---- object store ----

// An object store over gitDir/objects, its alternates and packs, in which libgit2 only opens
// files checked here: loose objects are read by the agent's own backend, and each pack and its
// index are added one by one once both are seen as regular files.
base::Result<git_odb*> openStore(const std::string& gitDir, hostileNote* hostile);

// ---- configuration ----

struct ConfigEntry {
  std::string key;        // lowered
  std::string value;      // decoded
  bool hasValue = false;  // false for a bare "key" line (a boolean true)
};
struct ConfigSection {
  std::string name;        // lowered
  std::string subsection;  // case kept
  bool hasSubsection = false;
  std::vector<ConfigEntry> entries;
};
struct Config {
  std::vector<ConfigSection> sections;  // in file order; repeats kept
};
// Decodes a Git configuration file; fails on a malformed one.
base::Result<Config> parseConfig(std::string_view text);
// The last setting of section[.subsection].key, or null. Section and key ignore case, the
// subsection keeps it; an empty subsection means the section's own keys.
const ConfigEntry* lookup(const Config& cfg, std::string_view section, std::string_view subsection,
                          std::string_view key);

// ---- commits ----

struct commit {
  std::vector<Hash> parents;
  std::string authorName;
  std::optional<std::int64_t> committed;  // Unix seconds; nullopt is "no time"
  std::string message;
};

struct Signature {
  std::string name;
  std::optional<std::int64_t> time;  // Unix seconds, limited to years 0..9999
};
Signature parseSignature(std::string_view value);
commit parseCommit(std::string_view content);
// The display line of a message: valid UTF-8, first non-empty line, at most 200 code points.
std::string firstLine(std::string_view message);
// RFC 3339 in UTC with "Z" for Unix seconds in years 0..9999; empty outside them.
std::string formatTime(std::int64_t unix);

using HashSet = std::unordered_set<Hash, HashHasher>;

// Per-repository cache of parsed commits. Messages are kept only for commits asked for with one,
// so a long walk holds parents and times only.
class commits {
 public:
  commits(git_odb* odb, std::optional<HashSet> shallow) : odb_(odb), shallow_(std::move(shallow)) {}
  // The commit with this id; with withMessage, its message and author are filled too.
  base::Result<const commit*> get(const Hash& id, bool withMessage = false);

 private:
  struct entry {
    commit c;
    bool full = false;
  };
  git_odb* odb_;
  std::optional<HashSet> shallow_;
  std::unordered_map<Hash, entry, HashHasher> map_;
};

// Commits reachable from head but not from any tip; nullopt when it cannot be computed (a missing
// commit, or more than limit distinct commits when limit > 0).
std::optional<std::int64_t> countUnpushed(commits& cs, const std::vector<Hash>& tips,
                                          std::int64_t limit, const Hash& head);

// ---- repository handle ----

struct GitOdbCloser {
  void operator()(git_odb* o) const;
};

// One open repository; the object store is released when it is destroyed.
class repo {
 public:
  // Opens the repository whose working tree is dir (its ".git" must be a real folder). ctx cuts
  // a long reading of references short.
  static base::Result<std::unique_ptr<repo>> open(
      const std::string& dir, const base::Context& ctx = base::Context::Background());

  std::string dir;
  std::string gitDir;
  // Destroyed in reverse order: the cache before the store it reads, the note after both.
  std::unique_ptr<hostileNote> hostile = std::make_unique<hostileNote>();
  std::unique_ptr<refStore> rs;
  std::unique_ptr<git_odb, GitOdbCloser> odb;
  std::unique_ptr<commits> cs;
  std::string branch;
  Hash head{};
  bool detached = false;
  std::optional<Config> cfg;
  base::Error cfgError;  // why loadConfig found no configuration file to decode
  std::vector<std::string> remotes;
  std::map<std::string, std::string> refs;

  // Follows a reference name through at most 5 lookups to a non-zero id.
  std::optional<Hash> resolve(const std::string& name) const;
  void loadRefs();
  void loadConfig();
  // One configuration value; empty when unset or without a configuration.
  std::string option(std::string_view section, std::string_view subsection,
                     std::string_view key) const;
  bool ignoreCase() const;

  std::vector<Hash> upstreamTips() const;
  std::vector<std::string> remoteRefs() const;
  std::string github() const;
  struct ClaudeAnswer {
    std::int64_t branches = 0;
    bool made = false;
  };
  ClaudeAnswer claude(std::int64_t recent);
  std::optional<std::string> branchName(const std::string& ref) const;

  // Releases the object store and any pack files it opened.
  void close() {
    cs.reset();
    odb.reset();
    rs.reset();
  }
};

// The shallow boundary listed in gitDir/shallow, or nullopt.
std::optional<HashSet> readShallow(const std::string& gitDir);

// ---- summary ----

std::string githubName(std::string_view url);
bool claudeCommit(std::string_view authorName, std::string_view message);
// The HEAD commit's time (nullopt: none); an error when the repository cannot be opened or holds
// a hostile file.
base::Result<std::optional<std::int64_t>> commitTime(const base::Context& ctx,
                                                     const std::string& dir);
// The summary; an error when the repository cannot be opened or holds a hostile file. A hostile
// configuration file only leaves out what it would give (as a missing one does); named then
// receives its error.
base::Result<Repo> readRepo(const base::Context& ctx, const std::string& dir, const Limits& lim,
                            base::Error* named = nullptr);

// ---- ignore rules ----

struct pattern {
  std::string text;               // the glob, without "!" and the trailing "/"
  std::vector<std::string> base;  // components of the folder whose file it came from
  bool negate = false;
  bool dirOnly = false;
  bool basename = false;  // no "/" inside: matches the last component at any depth
};
std::vector<pattern> parseIgnore(std::string_view content, const std::vector<std::string>& base,
                                 bool fold);
// Git's wildmatch with "/" special ("*" and "?" never match it, "**" spans folders).
bool wildmatch(std::string_view pat, std::string_view text);

class ignoreRules {
 public:
  explicit ignoreRules(bool fold = false) : fold_(fold) {}
  // The rules extended with the ignore file at path (missing, a link or over 1 MiB adds nothing).
  ignoreRules with(const std::string& path, const std::vector<std::string>& base) const;
  // The rules extended with already parsed patterns.
  ignoreRules withPatterns(std::vector<pattern> more) const;
  bool ignored(const std::vector<std::string>& components, bool isDir) const;
  bool empty() const { return !list_ || list_->empty(); }

 private:
  bool fold_;
  std::shared_ptr<const std::vector<pattern>> list_;
};

// ---- index and working tree ----

struct indexEntry {
  std::string path;
  std::uint32_t mode = 0;
  int stage = 0;
  bool skipWorktree = false;
  std::uint32_t size = 0;
  std::uint32_t mtimeSec = 0;
  Hash id{};
};
struct gitIndex {
  std::vector<indexEntry> entries;
};
// Decodes index bytes (versions 2 to 4); fails on anything malformed.
base::Result<gitIndex> decodeIndex(std::string_view data, std::int64_t entryLimit);
struct indexRead {
  gitIndex idx;
  std::optional<std::int64_t> mtimeSec;  // nullopt when there is no index file
};
// nullopt when the index exists but cannot be read, or holds more than entryLimit entries.
std::optional<indexRead> readIndex(const std::string& path, std::int64_t entryLimit);

// The Git blob id of this content.
Hash blobId(std::string_view content);

// helpers: threads that read tracked files' details ahead of the walk; -1 picks a number from
// the index's size and the machine, 0 reads everything on the caller's thread. The figure is the
// same whatever the number.
std::optional<std::int64_t> countDirty(const base::Context& ctx, const std::string& dir,
                                       const std::string& gitDir, bool fold, const Limits& lim,
                                       int helpers = -1);

// ---- discovery ----

std::string pathKey(std::string_view path);
bool skipped(std::string_view name);
std::optional<std::set<std::string>> macTopSkips(const std::string& root, const std::string& home);
std::optional<std::set<std::string>> topSkips(const std::string& root);
bool isRepo(const std::string& path);
struct discovered {
  std::vector<std::string> found;
  std::int64_t visited = 0;
};
base::Result<discovered> discover(const base::Context& ctx, const std::vector<Root>& roots,
                                  std::int64_t folderLimit);

// Starts libgit2 once with small caches and no user or system configuration.
void initGit();

}  // namespace orvel::repos::detail

// Projects: finds the user's Git repositories and summarises the newest ones. Everything here only
// reads the disk; nothing is ever written to a repository.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace orvel::repos {

// One project summary, as sent to the service.
struct Repo {
  std::string Path;                              // "path": working-tree folder, absolute and clean
  std::string Name;                              // "name": last element of Path
  std::string Branch;                            // "branch", omitted when empty
  std::string HeadSHA;                           // "head_sha", omitted when empty
  std::optional<std::string> LastCommitMessage;  // "last_commit_message", omitted when absent
  std::string LastCommitAt;              // "last_commit_at" (RFC 3339 UTC), omitted when empty
  bool HasRemote = false;                // "has_remote", always present
  std::string GitHub;                    // "github" ("owner/name"), omitted when empty
  std::optional<std::int64_t> Unpushed;  // "unpushed", omitted when not computed
  std::optional<std::int64_t> Dirty;     // "dirty", omitted when not computed
  std::int64_t ClaudeBranches = 0;       // "claude_branches", always present
  bool ClaudeMade = false;               // "claude_made", always present

  friend bool operator==(const Repo&, const Repo&) = default;
};

// The keys in the order above; empty strings and absent optionals are left out.
void to_json(base::OrderedJson& j, const Repo& r);
// The inverse (unknown keys ignored); for tests and tools.
void from_json(const base::OrderedJson& j, Repo& r);

// The bounds of one scan. A value of 0 or less means "no limit", except ReadSize and
// RecentCommits, which are used as they stand.
struct Limits {
  std::int64_t Repos = 200;           // repositories summarised and returned per scan
  std::int64_t Folders = 300000;      // folders visited by one discovery walk, all roots together
  std::int64_t Commits = 20000;       // distinct commits loaded for one unpushed count
  std::int64_t DirtyEntries = 50000;  // index entries allowed, and working-tree entries looked at
  std::int64_t DirtyReads = 2000;     // working-tree files hashed per repository
  std::int64_t ReadSize = 5242880;    // largest working-tree file that is hashed
  std::int64_t RecentCommits = 100;   // first-parent commits searched for Claude's work
};

// One folder to search. The root is level 0; folders at level Depth are still tested for being a
// repository but are not listed.
struct Root {
  std::string Path;  // empty: ignored
  std::int64_t Depth = 0;
};

// What the agent's projects loop needs: one full scan.
class RepoScanner {
 public:
  virtual ~RepoScanner() = default;
  // The summaries of the newest repositories, newest HEAD commit first; empty (not an error) when
  // nothing was found. Fails with "repos: none of the folders to search could be read" or with the
  // context's error once it is cancelled; no list then.
  virtual base::Result<std::vector<Repo>> Scan(const base::Context& ctx) = 0;
};

// Holds only its configuration; every Scan walks the disk anew. Safe to scan repeatedly, one scan
// at a time per object.
class Scanner : public RepoScanner {
 public:
  std::vector<Root> Roots;
  ::orvel::repos::Limits Limits;
  // Names each repository left out for a hostile file (a link, a pipe, a file over its limit).
  base::Logger Log;

  base::Result<std::vector<Repo>> Scan(const base::Context& ctx) override;

 private:
  // Logs a hostile file of path once: the repository left out (empty outcome) or how it was
  // reported.
  void name(const std::string& path, const base::Error& e, std::string_view outcome);
  // Lines of the last scan and of this one: a repository that stays hostile is named once.
  std::set<std::string> named_, naming_;
};

// A scanner over these roots with the default limits.
Scanner NewScanner(std::vector<Root> roots);

// The user's home folder with Depth 6; empty when the home folder is unknown.
std::vector<Root> DefaultRoots();

}  // namespace orvel::repos

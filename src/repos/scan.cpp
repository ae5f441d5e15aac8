// Discovery of repositories under the roots, and the scan that orders and summarises them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"
#include "repos/detail.h"

namespace orvel::repos {

namespace detail {

namespace {

// Entries must stay lower case: skipped() lowercases a name before the lookup, so "Node_Modules"
// matches "node_modules".
const std::set<std::string>& skipNames() {
  static const std::set<std::string> names = {"windows",
                                              "program files",
                                              "program files (x86)",
                                              "programdata",
                                              "system volume information",
                                              "recovery",
                                              "perflogs",
                                              "msocache",
                                              "appdata",
                                              "node_modules"};
  return names;
}

// A relative path is joined to the working directory. If that can't be obtained, the path is only
// cleaned and stays relative.
std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return base::CleanPath(p);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return base::CleanPath(p);
  return base::JoinPath(buf, p);
}

// One walker serves all roots of a discovery. The visit count, the stop flag and the found lists
// carry over from root to root, while discover() sets read and homeSkips afresh for each one.
struct walker {
  const base::Context& ctx;
  std::int64_t limit;
  std::int64_t visited = 0;
  bool stopped = false;
  bool read = false;
  std::optional<std::set<std::string>> homeSkips;
  std::set<std::string> rootKeys;
  std::vector<std::string> found;
  std::set<std::string> foundKeys;

  void add(const std::string& path) {
    if (foundKeys.insert(pathKey(path)).second) found.push_back(path);
  }

  void visit(const std::string& path, std::int64_t level, std::int64_t depth, bool isRoot) {
    if (stopped || ctx.done()) return;
    // A folder that is a root of its own is walked as that root, with its own depth.
    if (!isRoot && rootKeys.size() > 1 && rootKeys.count(pathKey(path))) return;
    // The count rises before the check, so the folder that exceeds the limit is included. With
    // limit 1, a root and its first child give visited 2, and the child is not tested.
    visited++;
    if (limit > 0 && visited > limit) {
      stopped = true;
      return;
    }
    // A repository ends the descent, so repositories nested inside its tree are not reported.
    if (isRepo(path)) {
      if (isRoot) read = true;
      add(path);
      return;
    }
    // This comes after the repository test so that depth 0 still tests the root. Such a root
    // counts as read although it is never opened.
    if (level >= depth) {
      if (isRoot) read = true;
      return;
    }
    DIR* d = ::opendir(path.c_str());
    if (!d) return;
    if (isRoot) read = true;
    // Entries are collected and the directory closed before recursing, so a deep tree doesn't hold
    // one open handle per level.
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (struct dirent* de = ::readdir(d)) {
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(std::string(name), de->d_type);
    }
    ::closedir(d);
    // readdir gives no fixed order. Sorting makes the result repeatable, and also which folders
    // are reached before the limit.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, type] : entries) {
      if (stopped || ctx.done()) return;
      if (skipped(name)) continue;
      if (level == 0 && homeSkips && homeSkips->count(base::ToLowerASCII(name))) continue;
      if (type == DT_REG || type == DT_LNK) continue;  // links to folders are never followed
      std::string child = path == "/" ? "/" + name : path + "/" + name;
      // Some file systems report no entry type, so anything not plainly a directory is checked
      // with lstat, which doesn't follow links.
      if (type != DT_DIR) {
        struct stat st;
        if (::lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      }
      visit(child, level + 1, depth, false);
    }
  }
};

}  // namespace

// Comparison key only, never a path to open: spellings that differ in ASCII case or a trailing
// slash count as the same folder.
std::string pathKey(std::string_view path) { return base::ToLowerASCII(base::CleanPath(path)); }

bool skipped(std::string_view name) {
  if (!name.empty() && (name[0] == '.' || name[0] == '$')) return true;
  return skipNames().count(base::ToLowerASCII(name)) > 0;
}

std::optional<std::set<std::string>> macTopSkips(const std::string& root, const std::string& home) {
  if (home.empty() || base::CleanPath(root) != base::CleanPath(home)) return std::nullopt;
  return std::set<std::string>{"library", "applications", "movies", "music", "pictures", "public"};
}

std::optional<std::set<std::string>> topSkips(const std::string& root) {
  return macTopSkips(root, base::HomeDir());
}

// lstat refuses links at both steps, and a .git that is a plain file, as in a linked worktree,
// doesn't qualify either.
bool isRepo(const std::string& path) {
  struct stat st;
  std::string git = path + "/.git";
  if (::lstat(git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  git += "/HEAD";
  return ::lstat(git.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<discovered> discover(const base::Context& ctx, const std::vector<Root>& roots,
                                  std::int64_t folderLimit) {
  walker w{ctx, folderLimit};
  std::vector<Root> todo;
  for (const auto& r : roots) {
    if (r.Path.empty()) continue;
    Root a{absolute(r.Path), r.Depth};
    // All keys are registered before any walk starts, so an outer root leaves an inner one alone
    // whichever is listed first.
    if (!w.rootKeys.insert(pathKey(a.Path)).second) continue;
    todo.push_back(std::move(a));
  }
  bool anyRead = false;
  for (const auto& r : todo) {
    struct stat st;
    // stat follows links here, so a root may itself be a link to a folder, unlike the folders
    // below it.
    if (::stat(r.Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    w.read = false;
    w.homeSkips = topSkips(r.Path);
    w.visit(r.Path, 0, r.Depth, true);
    anyRead = anyRead || w.read;
    // Cancellation discards what was found, whereas reaching the folder limit keeps it.
    if (ctx.done()) return ctx.err();
    if (w.stopped) break;
  }
  if (!anyRead) return base::Error::New("repos: none of the folders to search could be read");
  return discovered{std::move(w.found), w.visited};
}

}  // namespace detail

void Scanner::name(const std::string& path, const base::Error& e, std::string_view outcome) {
  // Only hostile files are worth a line: a folder that is simply no repository stays quiet.
  if (!e.Is(detail::errHostile())) return;
  std::string line = outcome.empty() ? fmt::format("projects: left out {}: {}", base::ForLog(path),
                                                   base::ForLog(e.message()))
                                     : fmt::format("projects: {}: {}{}", base::ForLog(path),
                                                   base::ForLog(e.message()), outcome);
  if (!named_.count(line)) Log.Print(line);
  naming_.insert(std::move(line));
}

base::Result<std::vector<Repo>> Scanner::Scan(const base::Context& ctx) {
  auto d = detail::discover(ctx, Roots, Limits.Folders);
  if (!d.ok()) return d.error();
  naming_.clear();
  // A scan cut short keeps the last scan's lines, so nothing is named twice for a stop.
  struct keep {
    Scanner* s;
    const base::Context& ctx;
    ~keep() {
      if (!ctx.done()) s->named_.swap(s->naming_);
    }
  } kept{this, ctx};
  struct cand {
    std::string path;
    std::optional<std::int64_t> time;
  };
  std::vector<cand> cands;
  for (const auto& path : d->found) {
    if (ctx.done()) return ctx.err();
    auto t = detail::commitTime(ctx, path);
    if (ctx.done()) return ctx.err();
    if (!t.ok()) {
      name(path, t.error(), "");
      continue;
    }
    cands.push_back({path, *t});
  }
  // Newest first; equal times (no time at all among them, last) keep discovery order.
  std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) {
    if (!b.time) return a.time.has_value();
    if (!a.time) return false;
    return *a.time > *b.time;
  });
  if (Limits.Repos > 0 && static_cast<std::int64_t>(cands.size()) > Limits.Repos) {
    cands.resize(static_cast<std::size_t>(Limits.Repos));
  }
  std::vector<Repo> out;
  for (const auto& c : cands) {
    if (ctx.done()) return ctx.err();
    base::Error named;
    auto r = detail::readRepo(ctx, c.path, Limits, &named);
    if (ctx.done()) return ctx.err();
    if (r.ok()) {
      if (named) name(c.path, named, "; reported without its configuration");
      out.push_back(std::move(*r));
    } else {
      name(c.path, r.error(), "");
    }
  }
  return out;
}

Scanner NewScanner(std::vector<Root> roots) {
  Scanner s;
  s.Roots = std::move(roots);
  return s;
}

// Without a home folder there are no roots, and a scan over them returns the error for no readable
// folder.
std::vector<Root> DefaultRoots() {
  std::string home = base::HomeDir();
  if (home.empty()) return {};
  return {Root{home, 6}};
}

}  // namespace orvel::repos

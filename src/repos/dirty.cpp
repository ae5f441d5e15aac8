// The working-tree changes count: the index, the files on disk and the ignore rules, within
// bounds on entries walked and bytes read.
#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "base/strings.h"
#include "repos/detail.h"
#include "repos/helper_pool.h"

namespace orvel::repos::detail {

Hash blobId(std::string_view content) {
  initGit();
  git_oid oid;
  Hash h{};
  if (git_odb_hash(&oid, content.data(), content.size(), GIT_OBJECT_BLOB) == 0) {
    std::copy(oid.id, oid.id + 20, h.begin());
  }
  return h;
}

namespace {

constexpr std::uint32_t kGitlink = 0160000;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// What the index says about one path.
enum class kind : std::uint8_t { tracked, conflict, skipWorktree };

struct pathInfo {
  const indexEntry* e = nullptr;  // the stage-0 entry of a tracked path
  kind k = kind::tracked;
  bool seen = false;
};

// An open-addressing table from path to pathInfo; the keys point into the index, which outlives
// it. Much cheaper than node-based maps for the one lookup per file on disk.
class pathTable {
 public:
  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    slots_.assign(cap, slot{});
    infos_.reserve(n);
  }
  pathInfo& insert(std::string_view key) {
    std::size_t h = std::hash<std::string_view>()(key);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      slot& sl = slots_[i];
      if (sl.info == kEmpty) {
        sl = slot{h, key, static_cast<std::uint32_t>(infos_.size())};
        infos_.emplace_back();
        return infos_.back();
      }
      if (sl.hash == h && sl.key == key) return infos_[sl.info];
    }
  }
  pathInfo* find(std::string_view key) {
    std::size_t h = std::hash<std::string_view>()(key);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const slot& sl = slots_[i];
      if (sl.info == kEmpty) return nullptr;
      if (sl.hash == h && sl.key == key) return &infos_[sl.info];
    }
  }
  const pathInfo* find(std::string_view key) const {
    return const_cast<pathTable*>(this)->find(key);
  }
  const std::vector<pathInfo>& infos() const { return infos_; }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct slot {
    std::size_t hash = 0;
    std::string_view key;
    std::uint32_t info = kEmpty;
  };
  std::vector<slot> slots_;
  std::vector<pathInfo> infos_;
};

// What the count needs of a file's details.
struct details {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  mode_t mode = 0;
};

bool statAt(int dfd, const char* name, details& d) {
  struct stat st;
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  d = {static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime), st.st_mode};
  return true;
}

// A folder path the walk can meet: relative, with no empty, "." or ".." component. Helpers open
// nothing else, so an odd index cannot send them outside the tree.
bool plainPath(std::string_view p) {
  if (p.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    std::string_view c = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Cuts rel back to its first relLen bytes, a folder's path below the top, and adds name below
// it: the walk's spelling of a path, lowered when folding (as the table's keys are).
void joinName(std::string& rel, std::size_t relLen, std::string_view name, bool fold) {
  rel.resize(relLen);
  if (relLen) rel.push_back('/');
  if (!fold) {
    rel.append(name);
    return;
  }
  for (char c : name) rel.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// Opens a folder below top one component at a time, never following a symbolic link.
Fd openBelow(int top, std::string_view path, std::string& buf) {
  Fd fd;
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    buf.assign(path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos));
    fd = Fd(::openat(fd.get() < 0 ? top : fd.get(), buf.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fd;
    if (slash == std::string_view::npos) return fd;
    pos = slash + 1;
  }
}

// One folder's entries in name order, with the details of those the walk will need: tracked
// files and entries whose kind the listing does not tell (every non-folder when listed before
// the table of tracked paths was ready).
struct listing {
  struct item {
    std::uint32_t off;  // into names
    std::uint32_t len;
    unsigned char type;
    bool have = false;    // d is filled
    bool looked = false;  // info is the path's entry in the table, if any
    const pathInfo* info = nullptr;
    details d;
  };
  std::string names;  // each name followed by a NUL
  std::vector<item> items;
  bool hasGit = false, hasIgnoreFile = false;
  bool tooMany = false;  // more entries than the walk may look at; not all are kept

  std::string_view name(const item& it) const { return {names.data() + it.off, it.len}; }
  const char* cname(const item& it) const { return names.data() + it.off; }
  void clear() {
    names.clear();
    items.clear();
    hasGit = hasIgnoreFile = tooMany = false;
  }
};

// A folder that holds index entries, listed ahead of the walk by a helper thread. The walk uses
// a listing only for the very folder it opened itself (same device and inode), so what it
// decides never depends on the helpers; where they have not got to a folder, it lists it itself.
struct folderJob {
  std::string_view key;   // as the walk spells it (lowered when folding)
  std::string_view path;  // as the index spells it
  dev_t dev = 0;
  ino_t ino = 0;
  listing ls;
};

// Index entries per helper thread, and the most helpers one count starts: small trees are
// cheaper on one thread than the cost of starting others.
constexpr std::size_t kEntriesPerHelper = 500;
constexpr unsigned kMaxHelpers = 8;

int helperCount(std::size_t entries, std::size_t folders) {
  unsigned hw = std::thread::hardware_concurrency();
  std::size_t n = std::min<std::size_t>({entries / kEntriesPerHelper, folders, kMaxHelpers});
  if (hw > 0) n = std::min<std::size_t>(n, hw - 1);
  return static_cast<int>(n);
}

class dirty {
 public:
  dirty(const base::Context& ctx, const Limits& lim, bool fold)
      : ctx_(ctx), lim_(lim), fold_(fold), pool_(ctx) {}
  dirty(const dirty&) = delete;
  dirty& operator=(const dirty&) = delete;
  ~dirty() { pool_.stop(); }

  std::optional<std::int64_t> run(const std::string& dir, const std::string& gitDir, int helpers) {
    auto ir = readIndex(gitDir + "/index", lim_.DirtyEntries);
    if (!ir) return std::nullopt;
    index_ = std::move(*ir);
    const auto& entries = index_.idx.entries;
    if (fold_) {
      lowered_.reserve(entries.size());
      for (const auto& e : entries) lowered_.push_back(base::ToLowerASCII(e.path));
    }
    auto pathOf = [&](std::size_t i) {
      return fold_ ? std::string_view(lowered_[i]) : std::string_view(entries[i].path);
    };
    // The folders first, so that helpers can list them while the table is built.
    std::vector<std::pair<std::string_view, std::string_view>> folders;  // key, index spelling
    std::string_view lastDir;
    for (std::size_t i = 0; i < entries.size(); i++) {
      if (entries[i].mode == kGitlink) continue;
      std::string_view path = pathOf(i);
      // Index entries come sorted, so a folder's ancestors are usually recorded already.
      auto slash = path.rfind('/');
      std::string_view dir =
          slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      if (dir == lastDir) continue;
      for (std::size_t k = path.find('/'); k != std::string_view::npos; k = path.find('/', k + 1)) {
        if (folders_.emplace(path.substr(0, k), kNoJob).second) {
          folders.emplace_back(path.substr(0, k), std::string_view(entries[i].path).substr(0, k));
        }
      }
      lastDir = dir;
    }
    Fd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) return std::nullopt;
    if (helpers < 0) helpers = helperCount(entries.size(), folders.size());
    if (helpers > 0) startHelpers(top.get(), folders, helpers);

    paths_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); i++) {
      const indexEntry& e = entries[i];
      std::string_view path = pathOf(i);
      if (e.mode == kGitlink) {
        gitlinks_.insert(path);
        continue;
      }
      pathInfo& info = paths_.insert(path);
      if (e.stage != 0) {
        info.k = kind::conflict;
        info.e = nullptr;
      } else if (info.k == kind::conflict) {
        // a conflict stays a conflict, whatever else the index holds for the path
      } else if (e.skipWorktree) {
        // Git neither compares nor reports these, whatever is on disk.
        info.k = kind::skipWorktree;
        info.e = nullptr;
      } else {
        info.k = kind::tracked;
        info.e = &e;
      }
    }
    tableReady_.store(true, std::memory_order_release);

    ignoreRules rules = ignoreRules(fold_).with(gitDir + "/info/exclude", {});
    std::vector<std::string> comps;
    std::string rel;
    bool ok = walk(std::move(top), dir, comps, rel, false, rules);
    pool_.stop();
    if (!ok) return std::nullopt;
    std::int64_t conflicts = 0, unseen = 0;
    for (const auto& info : paths_.infos()) {
      if (info.k == kind::conflict) conflicts++;
      if (info.k == kind::tracked && !info.seen) unseen++;
    }
    return conflicts + changes_ + unseen;
  }

 private:
  static constexpr std::uint32_t kNoJob = UINT32_MAX;

  // ---- helpers ----

  void startHelpers(int top,
                    const std::vector<std::pair<std::string_view, std::string_view>>& folders,
                    int n) {
    // The helpers' own handle on the top folder: the walk closes its one as it goes.
    helperTop_ = Fd(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (helperTop_.get() < 0) return;
    jobCount_ = 0;
    jobs_.reset(new folderJob[folders.size()]);
    for (const auto& [key, path] : folders) {
      if (!plainPath(path)) continue;  // never met by the walk; nothing to look up outside the tree
      folderJob& j = jobs_[jobCount_];
      j.key = key;
      j.path = path;
      folders_[key] = static_cast<std::uint32_t>(jobCount_++);
    }
    // What helpers may buffer in all: a walk that stays within DirtyEntries looks at fewer.
    std::int64_t budget = lim_.DirtyEntries > 0 ? 2 * lim_.DirtyEntries + 2 : std::int64_t(1) << 20;
    auto work = [this](std::size_t i, std::string& rel, std::string& buf) {
      return listAhead(jobs_[i], rel, buf);
    };
    if (pool_.start(jobCount_, n, budget, work) == 0) {
      for (auto& [key, job] : folders_) job = kNoJob;
    }
  }

  // Lists a folder for the walk, on a helper thread; rel and buf are scratch.
  helperPool::done listAhead(folderJob& j, std::string& rel, std::string& buf) {
    helperPool::done d;
    Fd fd = openBelow(helperTop_.get(), j.path, buf);
    struct stat st;
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0) {
      j.dev = st.st_dev;
      j.ino = st.st_ino;
      rel.assign(j.key);
      d.ok = fill(std::move(fd), rel, false, j.ls) != nullptr;
      d.buffered = static_cast<std::int64_t>(j.ls.items.size());
    }
    return d;
  }

  // The ready listing of the folder at rel, when a helper made one; nullptr when the walk is to
  // list it itself, or when the context ended while waiting (ended is set).
  folderJob* helperListing(std::string_view rel, bool& ended) {
    auto f = folders_.find(rel);
    if (f == folders_.end() || f->second == kNoJob) return nullptr;
    // Used at most once: a second folder with the same key (folding) lists itself.
    switch (pool_.claim(f->second)) {
      case helperPool::claimed::ready:
        return &jobs_[f->second];
      case helperPool::claimed::ended:
        ended = true;
        return nullptr;
      case helperPool::claimed::own:
        break;
    }
    return nullptr;
  }

  // ---- listing ----

  // Lists the folder open at fd into ls, in name order, with the details the walk
  // will need. rel is the folder's path below the top (lowered when folding) and is used as
  // scratch. Gives the open folder, or nullptr when it cannot be listed.
  std::unique_ptr<DIR, DirCloser> fill(Fd fd, std::string& rel, bool isTop, listing& ls) const {
    DIR* raw = ::fdopendir(fd.get());
    if (!raw) return nullptr;
    fd.release();  // the DIR's now
    std::unique_ptr<DIR, DirCloser> d(raw);
    ls.clear();
    // A folder with more entries than the walk may look at fails it, unless it turns out to be
    // a nested repository: only that is still looked for.
    const std::uint64_t cap =
        lim_.DirtyEntries > 0 ? static_cast<std::uint64_t>(lim_.DirtyEntries) + 1 : UINT64_MAX;
    for (;;) {
      errno = 0;
      struct dirent* de = ::readdir(raw);
      if (!de) break;
      const char* n = de->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      std::string_view name(n);
      if (name == ".git") ls.hasGit = true;
      if (name == ".gitignore" && de->d_type != DT_DIR) ls.hasIgnoreFile = true;
      if (ls.items.size() >= cap) {
        ls.tooMany = true;
        continue;
      }
      listing::item it{static_cast<std::uint32_t>(ls.names.size()),
                       static_cast<std::uint32_t>(name.size()), de->d_type};
      ls.items.push_back(it);
      ls.names.append(n, name.size() + 1);
    }
    if (errno != 0) return nullptr;
    if ((!isTop && ls.hasGit) || ls.tooMany) return d;  // the walk goes no further
    std::sort(
        ls.items.begin(), ls.items.end(),
        [&ls](const listing::item& a, const listing::item& b) { return ls.name(a) < ls.name(b); });
    const int dfd = ::dirfd(raw);
    if (!tableReady_.load(std::memory_order_acquire)) {
      // Too early to tell tracked files from others: the details of every non-folder, then.
      for (auto& it : ls.items) {
        if (it.type != DT_DIR) it.have = statAt(dfd, ls.cname(it), it.d);
      }
      return d;
    }
    const std::size_t relLen = rel.size();
    for (auto& it : ls.items) {
      const std::string_view name = ls.name(it);
      if (isTop && name == ".git") continue;
      it.looked = true;
      joinName(rel, relLen, name, fold_);
      it.info = paths_.find(rel);
      if ((it.info && it.info->k == kind::tracked) || it.type == DT_UNKNOWN) {
        it.have = statAt(dfd, ls.cname(it), it.d);
      }
    }
    rel.resize(relLen);
    return d;
  }

  listing& level(std::size_t depth) {
    while (levels_.size() <= depth) levels_.push_back(std::make_unique<listing>());
    return *levels_[depth];
  }

  // ---- walk ----

  // Walks one folder. comps and rel are the folder's path below the top, rel
  // lowered when folding.
  bool walk(Fd fd, const std::string& abs, std::vector<std::string>& comps, std::string& rel,
            bool inIgnored, const ignoreRules& rules) {
    if (ctx_.done()) return false;
    const bool isTop = comps.empty();
    const listing* ls = nullptr;
    std::unique_ptr<DIR, DirCloser> dir;
    Fd plain;
    bool ended = false;
    folderJob* job = isTop ? nullptr : helperListing(rel, ended);
    if (ended) return false;
    if (job) {
      struct stat st;
      if (::fstat(fd.get(), &st) == 0 && st.st_dev == job->dev && st.st_ino == job->ino) {
        plain = std::move(fd);
        ls = &job->ls;
      }
    }
    if (!ls) {
      listing& own = level(comps.size());
      dir = fill(std::move(fd), rel, isTop, own);
      if (!dir) return false;  // an unreadable folder anywhere makes the count impossible
      ls = &own;
    }
    bool ok =
        walkListing(dir ? ::dirfd(dir.get()) : plain.get(), *ls, abs, comps, rel, inIgnored, rules);
    if (job) {
      // Done with it: give the memory back.
      job->ls = listing();
    }
    return ok;
  }

  bool walkListing(int dfd, const listing& ls, const std::string& abs,
                   std::vector<std::string>& comps, std::string& rel, bool inIgnored,
                   const ignoreRules& rules) {
    const bool isTop = comps.empty();
    if (!isTop && ls.hasGit) return true;  // a nested repository: not ours to count
    if (ls.tooMany) return false;          // more entries than DirtyEntries

    const ignoreRules* in = &rules;
    ignoreRules extended;
    if (!inIgnored && ls.hasIgnoreFile) {
      extended = rules.with(abs + "/.gitignore", comps);
      in = &extended;
    }
    const std::size_t relLen = rel.size();
    for (const auto& it : ls.items) {
      const std::string_view name = ls.name(it);
      const char* cname = ls.cname(it);
      if (isTop && name == ".git") continue;
      entries_++;
      if (lim_.DirtyEntries > 0 && entries_ > lim_.DirtyEntries) return false;

      bool relMade = false;
      auto makeRel = [&] {
        if (relMade) return;
        relMade = true;
        joinName(rel, relLen, name, fold_);
      };
      if (!it.looked) makeRel();
      // The table is not changed during the walk but for the seen marks.
      pathInfo* info = const_cast<pathInfo*>(it.looked ? it.info : paths_.find(rel));
      const bool want = info && info->k == kind::tracked && !info->seen;
      details st;
      bool isDir;
      if (want || it.type == DT_UNKNOWN) {
        // Looked at again when the listing could not: gone since, or never there.
        if (it.have) {
          st = it.d;
        } else if (!statAt(dfd, cname, st)) {
          continue;
        }
        isDir = S_ISDIR(st.mode);
      } else {
        isDir = it.type == DT_DIR;
      }

      if (!isDir) {
        if (want) {
          info->seen = true;
          auto changed = compare(*info->e, dfd, abs, cname, st);
          if (!changed) return false;
          if (*changed) changes_++;
          continue;
        }
        if (info && info->k == kind::skipWorktree) continue;
        // Untracked (a conflicted path is no tracked entry either).
        if (inIgnored) continue;
        comps.emplace_back(name);
        bool ign = in->ignored(comps, false);
        comps.pop_back();
        if (!ign) changes_++;
        continue;
      }

      makeRel();
      if (gitlinks_.count(rel)) continue;
      comps.emplace_back(name);
      bool ign = inIgnored || in->ignored(comps, true);
      bool ok = true;
      if (!ign || folders_.count(rel)) {
        Fd sub(::openat(dfd, cname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ok = sub.get() >= 0 &&
             walk(std::move(sub), abs + "/" + std::string(name), comps, rel, ign, *in);
      }
      comps.pop_back();
      if (!ok) return false;
    }
    rel.resize(relLen);
    return true;
  }

  // Whether the file differs from its entry; nullopt when the read budget is spent.
  std::optional<bool> compare(const indexEntry& e, int dfd, const std::string& dirAbs,
                              const char* name, const details& st) {
    bool suspect = false;
    if (static_cast<std::uint32_t>(st.size) != e.size) {
      if (e.size != 0) return true;
      suspect = true;
    } else if (static_cast<std::uint32_t>(st.mtime) != e.mtimeSec) {
      suspect = true;
    } else if (index_.mtimeSec && static_cast<std::int64_t>(e.mtimeSec) >= *index_.mtimeSec) {
      // Racily clean: written in the same second as the index, so it may have changed since.
      suspect = true;
    }
    if (!suspect) return false;
    reads_++;
    if (lim_.DirtyReads > 0 && reads_ > lim_.DirtyReads) return std::nullopt;

    std::string content;
    if (S_ISLNK(st.mode)) {
      std::string buf(4096, '\0');
      ssize_t n = ::readlinkat(dfd, name, buf.data(), buf.size());
      if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return true;
      content.assign(buf.data(), static_cast<std::size_t>(n));
    } else {
      if (st.size > lim_.ReadSize) return true;
      auto r = readLimited(dirAbs + "/" + name, lim_.ReadSize);
      if (!r.ok()) return true;
      content = std::move(*r);
    }
    if (blobId(content) == e.id) return false;
    std::string normalised;
    normalised.reserve(content.size());
    bool replaced = false;
    for (std::size_t i = 0; i < content.size(); i++) {
      if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
        replaced = true;
        continue;
      }
      normalised.push_back(content[i]);
    }
    if (!replaced) return true;
    return blobId(normalised) != e.id;
  }

  const base::Context& ctx_;
  const Limits& lim_;
  bool fold_;
  indexRead index_;
  std::vector<std::string> lowered_;
  pathTable paths_;
  // Every folder that holds index entries, with its helper job when there is one.
  std::unordered_map<std::string_view, std::uint32_t> folders_;
  std::unordered_set<std::string_view> gitlinks_;
  std::vector<std::unique_ptr<listing>> levels_;
  std::int64_t entries_ = 0, reads_ = 0, changes_ = 0;

  // What the helpers read; the pool is stopped (in the destructor at the latest) before any of
  // it goes.
  Fd helperTop_;
  std::unique_ptr<folderJob[]> jobs_;
  std::size_t jobCount_ = 0;
  std::atomic<bool> tableReady_{false};
  helperPool pool_;
};

}  // namespace

std::optional<std::int64_t> countDirty(const base::Context& ctx, const std::string& dir,
                                       const std::string& gitDir, bool fold, const Limits& lim,
                                       int helpers) {
  return dirty(ctx, lim, fold).run(dir, gitDir, helpers);
}

}  // namespace orvel::repos::detail

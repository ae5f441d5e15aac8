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
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "repos/detail.h"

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
  const std::vector<pathInfo>& infos() const { return infos_; }
  std::uint32_t indexOf(const pathInfo* p) const { return static_cast<std::uint32_t>(p - infos_.data()); }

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

details detailsOf(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime), st.st_mode};
}

bool statAt(int dfd, const char* name, details& d) {
  struct stat st;
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  d = detailsOf(st);
  return true;
}

// A path the walk can meet: relative, with no empty, "." or ".." component. Others are never
// looked up ahead (a hostile index must not make us touch paths outside the tree).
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

// Reads the details of tracked files on a few helper threads while the walk lists folders, as
// the single-threaded stat calls are most of a large tree's cost. The walk still decides
// everything: it takes a result only for the exact path it meets, and stats the file itself
// when no helper has got there yet, so the figure and its bounds do not depend on the helpers.
class lookahead {
 public:
  struct job {
    std::uint32_t slot;
    const char* path;  // relative to the top of the tree, NUL-terminated
  };

  // top is borrowed for the duration; jobs are taken in order.
  lookahead(const base::Context& ctx, int top, std::size_t slots, std::vector<job> jobs, int threads)
      : ctx_(ctx), top_(top), slots_(new slot[slots]), jobs_(std::move(jobs)) {
    threads_.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; i++) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers, or none: the walk does the rest
      }
    }
  }
  lookahead(const lookahead&) = delete;
  lookahead& operator=(const lookahead&) = delete;
  ~lookahead() { stop(); }

  // Ends the helpers and waits for them.
  void stop() {
    stop_.store(true, std::memory_order_relaxed);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // The details read ahead for this slot, if a helper has them; otherwise the slot is kept from
  // the helpers, as the walk is about to stat the file itself.
  bool take(std::uint32_t i, details& d) {
    slot& s = slots_[i];
    std::uint8_t st = s.state.load(std::memory_order_acquire);
    if (st == kReady) {
      d = s.d;
      return true;
    }
    if (st == kFree) s.state.compare_exchange_strong(st, kTaken, std::memory_order_relaxed);
    return false;
  }

 private:
  static constexpr std::uint8_t kFree = 0, kTaken = 1, kReady = 2, kFailed = 3;
  static constexpr std::size_t kBatch = 64;
  struct slot {
    std::atomic<std::uint8_t> state{kFree};
    details d;
  };

  void run() {
    for (;;) {
      if (stop_.load(std::memory_order_relaxed) || ctx_.done()) return;
      std::size_t begin = next_.fetch_add(kBatch, std::memory_order_relaxed);
      if (begin >= jobs_.size()) return;
      std::size_t end = std::min(begin + kBatch, jobs_.size());
      for (std::size_t k = begin; k < end; k++) {
        slot& s = slots_[jobs_[k].slot];
        std::uint8_t expect = kFree;
        if (!s.state.compare_exchange_strong(expect, kTaken, std::memory_order_relaxed)) continue;
        details d;
        if (statAt(top_, jobs_[k].path, d)) {
          s.d = d;
          s.state.store(kReady, std::memory_order_release);
        } else {
          s.state.store(kFailed, std::memory_order_relaxed);
        }
      }
    }
  }

  const base::Context& ctx_;
  const int top_;
  std::unique_ptr<slot[]> slots_;
  const std::vector<job> jobs_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Tracked files per helper thread, and the most helpers one count starts.
constexpr std::size_t kFilesPerHelper = 1000;
constexpr unsigned kMaxHelpers = 8;

int helperCount(std::size_t tracked) {
  unsigned hw = std::thread::hardware_concurrency();
  unsigned n = static_cast<unsigned>(std::min<std::size_t>(tracked / kFilesPerHelper, kMaxHelpers));
  if (hw > 0) n = std::min(n, hw - 1);
  return static_cast<int>(n);
}

// One folder's entries, kept per depth so that the buffers are reused from folder to folder.
struct listing {
  struct item {
    std::uint32_t off;  // into names
    std::uint32_t len;
    unsigned char type;
  };
  std::string names;  // each name followed by a NUL
  std::vector<item> items;

  std::string_view name(const item& it) const { return {names.data() + it.off, it.len}; }
  const char* cname(const item& it) const { return names.data() + it.off; }
};

class dirty {
 public:
  dirty(const base::Context& ctx, const Limits& lim, bool fold) : ctx_(ctx), lim_(lim), fold_(fold) {}

  std::optional<std::int64_t> run(const std::string& dir, const std::string& gitDir, int helpers) {
    auto ir = readIndex(gitDir + "/index", lim_.DirtyEntries);
    if (!ir) return std::nullopt;
    index_ = std::move(*ir);
    const auto& entries = index_.idx.entries;
    if (fold_) {
      lowered_.reserve(entries.size());
      for (const auto& e : entries) lowered_.push_back(base::ToLowerASCII(e.path));
    }
    paths_.reserve(entries.size());
    std::string_view lastDir;
    for (std::size_t i = 0; i < entries.size(); i++) {
      const indexEntry& e = entries[i];
      std::string_view path = fold_ ? std::string_view(lowered_[i]) : std::string_view(e.path);
      if (e.mode == kGitlink) {
        gitlinks_.insert(path);
        continue;
      }
      // Index entries come sorted, so a folder's ancestors are usually recorded already.
      auto slash = path.rfind('/');
      std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      if (dir != lastDir) {
        for (std::size_t k = path.find('/'); k != std::string_view::npos; k = path.find('/', k + 1)) {
          folders_.insert(path.substr(0, k));
        }
        lastDir = dir;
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

    ignoreRules rules = ignoreRules(fold_).with(gitDir + "/info/exclude", {});
    int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return std::nullopt;
    startLookahead(top, helpers);
    std::vector<std::string> comps;
    std::string rel, orig;
    bool ok = walk(top, dir, comps, rel, orig, false, rules);
    if (ahead_) ahead_->stop();
    if (!ok) return std::nullopt;
    std::int64_t conflicts = 0, unseen = 0;
    for (const auto& info : paths_.infos()) {
      if (info.k == kind::conflict) conflicts++;
      if (info.k == kind::tracked && !info.seen) unseen++;
    }
    return conflicts + changes_ + unseen;
  }

 private:
  void startLookahead(int top, int helpers) {
    const auto& infos = paths_.infos();
    std::vector<lookahead::job> jobs;
    for (std::size_t i = 0; i < infos.size(); i++) {
      if (infos[i].k == kind::tracked && plainPath(infos[i].e->path)) {
        jobs.push_back({static_cast<std::uint32_t>(i), infos[i].e->path.c_str()});
      }
    }
    if (helpers < 0) helpers = helperCount(jobs.size());
    if (helpers == 0 || jobs.empty()) return;
    // The helpers' own handle on the top folder: the walk closes its one as it goes.
    aheadTop_ = Fd(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (aheadTop_.get() < 0) return;
    ahead_ = std::make_unique<lookahead>(ctx_, aheadTop_.get(), infos.size(), std::move(jobs), helpers);
  }

  listing& level(std::size_t depth) {
    while (levels_.size() <= depth) levels_.push_back(std::make_unique<listing>());
    return *levels_[depth];
  }

  // Walks one folder (fd is consumed). comps and rel are the folder's path below the top, rel
  // lowered when folding; orig is rel in its own case, kept only when folding.
  bool walk(int fd, const std::string& abs, std::vector<std::string>& comps, std::string& rel,
            std::string& orig, bool inIgnored, const ignoreRules& rules) {
    DIR* raw = ::fdopendir(fd);
    if (!raw) {
      ::close(fd);
      return false;
    }
    std::unique_ptr<DIR, DirCloser> d(raw);
    if (ctx_.done()) return false;
    listing& ls = level(comps.size());
    ls.names.clear();
    ls.items.clear();
    bool hasGit = false, hasIgnoreFile = false;
    for (;;) {
      errno = 0;
      struct dirent* de = ::readdir(raw);
      if (!de) break;
      const char* n = de->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      std::string_view name(n);
      if (name == ".git") hasGit = true;
      if (name == ".gitignore" && de->d_type != DT_DIR) hasIgnoreFile = true;
      ls.items.push_back({static_cast<std::uint32_t>(ls.names.size()),
                          static_cast<std::uint32_t>(name.size()), de->d_type});
      ls.names.append(n, name.size() + 1);
    }
    if (errno != 0) return false;
    const bool isTop = comps.empty();
    if (!isTop && hasGit) return true;  // a nested repository: not ours to count
    if (fold_) {
      // Names that differ only in case meet the same entry: the first in name order takes it.
      std::sort(ls.items.begin(), ls.items.end(), [&ls](const listing::item& a, const listing::item& b) {
        return ls.name(a) < ls.name(b);
      });
    }

    const ignoreRules* in = &rules;
    ignoreRules extended;
    if (!inIgnored && hasIgnoreFile) {
      extended = rules.with(abs + "/.gitignore", comps);
      in = &extended;
    }
    const int dfd = ::dirfd(raw);
    const std::size_t relLen = rel.size(), origLen = orig.size();
    for (const auto& it : ls.items) {
      const std::string_view name = ls.name(it);
      const char* cname = ls.cname(it);
      if (isTop && name == ".git") continue;
      entries_++;
      if (lim_.DirtyEntries > 0 && entries_ > lim_.DirtyEntries) return false;
      rel.resize(relLen);
      if (relLen) rel.push_back('/');
      if (fold_) {
        for (char c : name) rel.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        orig.resize(origLen);
        if (origLen) orig.push_back('/');
        orig.append(name);
      } else {
        rel.append(name);
      }

      pathInfo* info = paths_.find(rel);
      const bool want = info && info->k == kind::tracked && !info->seen;
      details st;
      bool isDir;
      if (want) {
        // A result read ahead is for the index's own spelling of the path.
        bool have = ahead_ && (!fold_ || orig == info->e->path) && ahead_->take(paths_.indexOf(info), st);
        if (!have && !statAt(dfd, cname, st)) continue;
        isDir = S_ISDIR(st.mode);
      } else if (it.type == DT_UNKNOWN) {
        if (!statAt(dfd, cname, st)) continue;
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

      if (gitlinks_.count(rel)) continue;
      comps.emplace_back(name);
      bool ign = inIgnored || in->ignored(comps, true);
      bool ok = true;
      if (!ign || folders_.count(rel)) {
        int sub = ::openat(dfd, cname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = sub >= 0 && walk(sub, abs + "/" + std::string(name), comps, rel, orig, ign, *in);
      }
      comps.pop_back();
      if (!ok) return false;
    }
    rel.resize(relLen);
    orig.resize(origLen);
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
  std::unordered_set<std::string_view> folders_, gitlinks_;
  std::vector<std::unique_ptr<listing>> levels_;
  std::int64_t entries_ = 0, reads_ = 0, changes_ = 0;
  // Declared last: the helpers are stopped before anything they read goes away.
  Fd aheadTop_;
  std::unique_ptr<lookahead> ahead_;
};

}  // namespace

std::optional<std::int64_t> countDirty(const base::Context& ctx, const std::string& dir,
                                       const std::string& gitDir, bool fold, const Limits& lim,
                                       int helpers) {
  return dirty(ctx, lim, fold).run(dir, gitDir, helpers);
}

}  // namespace orvel::repos::detail

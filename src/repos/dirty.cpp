// The working-tree changes count: the index, the files on disk and the ignore rules, within
// bounds on entries walked and bytes read.
#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

class dirty {
 public:
  dirty(const base::Context& ctx, const Limits& lim, bool fold) : ctx_(ctx), lim_(lim), fold_(fold) {}

  std::optional<std::int64_t> run(const std::string& dir, const std::string& gitDir) {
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
    std::vector<std::string> comps;
    std::string rel;
    if (!walk(top, dir, comps, rel, false, rules)) return std::nullopt;
    std::int64_t conflicts = 0, unseen = 0;
    for (const auto& info : paths_.infos()) {
      if (info.k == kind::conflict) conflicts++;
      if (info.k == kind::tracked && !info.seen) unseen++;
    }
    return conflicts + changes_ + unseen;
  }

 private:
  // Walks one folder (fd is consumed). comps and rel are the folder's path below the top.
  bool walk(int fd, const std::string& abs, std::vector<std::string>& comps, std::string& rel,
            bool inIgnored, const ignoreRules& rules) {
    DIR* raw = ::fdopendir(fd);
    if (!raw) {
      ::close(fd);
      return false;
    }
    std::unique_ptr<DIR, DirCloser> d(raw);
    if (ctx_.done()) return false;
    struct item {
      std::string name;
      unsigned char type;
    };
    std::vector<item> items;
    bool hasGit = false, hasIgnoreFile = false;
    errno = 0;
    while (struct dirent* de = ::readdir(raw)) {
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git") hasGit = true;
      if (name == ".gitignore" && de->d_type != DT_DIR) hasIgnoreFile = true;
      items.push_back({std::string(name), de->d_type});
    }
    if (errno != 0) return false;
    const bool isTop = comps.empty();
    if (!isTop && hasGit) return true;  // a nested repository: not ours to count

    const ignoreRules* in = &rules;
    ignoreRules extended;
    if (!inIgnored && hasIgnoreFile) {
      extended = rules.with(abs + "/.gitignore", comps);
      in = &extended;
    }
    const int dfd = ::dirfd(raw);
    const std::size_t relLen = rel.size();
    for (auto& it : items) {
      if (isTop && it.name == ".git") continue;
      entries_++;
      if (lim_.DirtyEntries > 0 && entries_ > lim_.DirtyEntries) return false;
      rel.resize(relLen);
      if (relLen) rel.push_back('/');
      rel += fold_ ? base::ToLowerASCII(it.name) : it.name;

      pathInfo* info = paths_.find(rel);
      const bool want = info && info->k == kind::tracked && !info->seen;
      struct stat st;
      bool isDir;
      if (want || it.type == DT_UNKNOWN) {
        if (::fstatat(dfd, it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        isDir = S_ISDIR(st.st_mode);
      } else {
        isDir = it.type == DT_DIR;
      }

      if (!isDir) {
        if (want) {
          info->seen = true;
          auto changed = compare(*info->e, dfd, abs, it.name, st);
          if (!changed) return false;
          if (*changed) changes_++;
          continue;
        }
        if (info && info->k == kind::skipWorktree) continue;
        // Untracked (a conflicted path is no tracked entry either).
        if (inIgnored) continue;
        comps.push_back(it.name);
        bool ign = in->ignored(comps, false);
        comps.pop_back();
        if (!ign) changes_++;
        continue;
      }

      if (gitlinks_.count(rel)) continue;
      comps.push_back(it.name);
      bool ign = inIgnored || in->ignored(comps, true);
      bool ok = true;
      if (!ign || folders_.count(rel)) {
        int sub = ::openat(dfd, it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::string subRel = rel;
        ok = sub >= 0 && walk(sub, abs + "/" + it.name, comps, subRel, ign, *in);
      }
      comps.pop_back();
      if (!ok) return false;
    }
    rel.resize(relLen);
    return true;
  }

  // Whether the file differs from its entry; nullopt when the read budget is spent.
  std::optional<bool> compare(const indexEntry& e, int dfd, const std::string& dirAbs,
                              const std::string& name, const struct stat& st) {
    bool suspect = false;
    if (static_cast<std::uint32_t>(st.st_size) != e.size) {
      if (e.size != 0) return true;
      suspect = true;
    } else if (static_cast<std::uint32_t>(st.st_mtime) != e.mtimeSec) {
      suspect = true;
    } else if (index_.mtimeSec && static_cast<std::int64_t>(e.mtimeSec) >= *index_.mtimeSec) {
      // Racily clean: written in the same second as the index, so it may have changed since.
      suspect = true;
    }
    if (!suspect) return false;
    reads_++;
    if (lim_.DirtyReads > 0 && reads_ > lim_.DirtyReads) return std::nullopt;

    std::string content;
    if (S_ISLNK(st.st_mode)) {
      std::string buf(4096, '\0');
      ssize_t n = ::readlinkat(dfd, name.c_str(), buf.data(), buf.size());
      if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return true;
      content.assign(buf.data(), static_cast<std::size_t>(n));
    } else {
      if (st.st_size > lim_.ReadSize) return true;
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
  std::int64_t entries_ = 0, reads_ = 0, changes_ = 0;
};

}  // namespace

std::optional<std::int64_t> countDirty(const base::Context& ctx, const std::string& dir,
                                       const std::string& gitDir, bool fold, const Limits& lim) {
  return dirty(ctx, lim, fold).run(dir, gitDir);
}

}  // namespace orvel::repos::detail

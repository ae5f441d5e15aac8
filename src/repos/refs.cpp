// References read by the agent itself: loose files under refs/ and a streamed packed-refs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "repos/detail.h"

namespace orvel::repos::detail {

namespace {

constexpr std::int64_t kLooseRefMax = 4096;
// Large real repositories (many tags, many pull-request refs) reach some hundred megabytes; the
// file is streamed, so the bound is on reading time only.
constexpr std::int64_t kPackedMax = std::int64_t{1} << 30;
constexpr std::size_t kPackedLineMax = 4096;
constexpr std::size_t kChunk = std::size_t{64} << 10;
// Loose reference files looked at in one listing, and the depth of folders under refs/.
constexpr int kLooseMax = 65536;
constexpr int kDepthMax = 16;

base::Result<refValue> parseRef(std::string_view text, std::string_view name) {
  text = base::TrimSpace(text);
  refValue v;
  if (text.substr(0, 4) == "ref:") {
    v.target = std::string(base::TrimSpace(text.substr(4)));
    if (!v.target.empty()) return v;
  } else if (auto id = parseHash(text)) {
    v.id = *id;
    return v;
  }
  return base::Errorf("{}: not a reference", name);
}

}  // namespace

bool safeRefName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return false;
  }
  for (auto part : base::Split(name, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

base::Error refStore::hostile(base::Error e) const {
  if (hostile_) hostile_->note(e);
  return e;
}

base::Result<std::optional<refValue>> refStore::loose(const std::string& name) const {
  std::string path = gitDir_ + "/" + name;
  struct stat st;
  // A folder of that name holds longer names: this one is not loose.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::optional<refValue>();
  auto text = readLimited(path, kLooseRefMax, name);
  if (!text.ok()) {
    if (text.error().Is(base::ErrNotExist())) return std::optional<refValue>();
    return hostile(text.error());
  }
  auto v = parseRef(*text, name);
  if (!v.ok()) return v.error();
  return std::optional<refValue>(std::move(*v));
}

base::Error refStore::packed(
    const std::function<bool(std::string_view name, const Hash&)>& fn) const {
  auto f = openRead(gitDir_ + "/packed-refs");
  if (!f.ok()) {
    if (f.error().Is(base::ErrNotExist())) return {};
    if (f.error().Is(errHostile())) return hostile(notRegular("packed-refs"));
    return f.error();
  }
  if (f->st.st_size > kPackedMax) {
    return hostile(base::Error::OfKind(fmt::format("packed-refs: larger than {} bytes", kPackedMax),
                                       errHostile()));
  }
  std::string buf;
  std::vector<char> chunk(kChunk);
  std::int64_t total = 0;
  for (;;) {
    if (ctx_.done()) return ctx_.err();
    ssize_t n = ::read(f->fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrapf(base::FromErrno(errno), "reading packed-refs");
    total += n;
    if (total > kPackedMax) {
      return hostile(base::Error::OfKind(
          fmt::format("packed-refs: larger than {} bytes", kPackedMax), errHostile()));
    }
    bool atEnd = n == 0;
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    if (atEnd && !buf.empty() && buf.back() != '\n') buf.push_back('\n');
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(buf.data() + start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line[0] == '#' || line[0] == '^') continue;
      auto id = line.size() > 41 && line[40] == ' ' ? parseHash(line.substr(0, 40)) : std::nullopt;
      if (!id) return base::Error::New("packed-refs: corrupted");
      if (fn(line.substr(41), *id)) return {};
    }
    buf.erase(0, start);
    if (buf.size() > kPackedLineMax) {
      return hostile(base::Error::OfKind(
          fmt::format("packed-refs: a line longer than {} bytes", kPackedLineMax), errHostile()));
    }
    if (atEnd) return {};
  }
}

base::Result<refValue> refStore::lookup(const std::string& name) const {
  if (!safeRefName(name)) return base::Errorf("{}: not a valid reference name", name);
  auto l = loose(name);
  if (!l.ok()) return l.error();
  if (*l) return std::move(**l);
  std::optional<refValue> found;
  base::Error e = packed([&](std::string_view n, const Hash& id) {
    if (n != name) return false;
    found = refValue{id, {}};
    return true;
  });
  if (e) return e;
  if (!found) return base::ErrNotExist();
  return std::move(*found);
}

base::Error refStore::forEach(
    const std::function<bool(std::string_view)>& want,
    const std::function<void(const std::string&, const refValue&)>& fn) const {
  std::map<std::string, refValue> all;
  int seen = 0;
  // Depth-first under refs/; names that Git never gives a reference (a leading ".", a lock
  // file being written) are passed over without opening them.
  std::function<base::Error(const std::string&, int)> walk = [&](const std::string& rel,
                                                                 int depth) -> base::Error {
    if (depth > kDepthMax) return {};
    DIR* d = ::opendir((gitDir_ + "/" + rel).c_str());
    if (!d) return {};
    std::vector<std::pair<std::string, unsigned char>> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.empty() || n[0] == '.' || n.ends_with(".lock")) continue;
      names.emplace_back(std::string(n), e->d_type);
      if (++seen > kLooseMax) break;
    }
    ::closedir(d);
    if (seen > kLooseMax) return base::Error::New("refs: too many loose references");
    for (const auto& [n, type] : names) {
      if (ctx_.done()) return ctx_.err();
      std::string child = rel + "/" + n;
      struct stat st;
      if (::lstat((gitDir_ + "/" + child).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // A folder of names no wanted name can start with is not read.
        if (!want(child + "/")) continue;
        if (base::Error e = walk(child, depth + 1); e) return e;
        continue;
      }
      if (!want(child)) continue;
      auto v = loose(child);
      if (!v.ok()) {
        if (v.error().Is(errHostile())) return v.error();
        continue;  // a malformed file is no reference
      }
      if (*v) all.emplace(child, std::move(**v));
    }
    return {};
  };
  if (base::Error e = walk("refs", 0); e) return e;
  base::Error e = packed([&](std::string_view n, const Hash& id) {
    if (want(n)) all.try_emplace(std::string(n), refValue{id, {}});
    return false;
  });
  if (e) return e;
  for (const auto& [n, v] : all) fn(n, v);
  return {};
}

}  // namespace orvel::repos::detail

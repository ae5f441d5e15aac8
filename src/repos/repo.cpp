// Opening a repository read-only: HEAD, references, configuration and the shallow boundary.
#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "repos/detail.h"

namespace orvel::repos::detail {

namespace {
constexpr std::int64_t kConfigMax = 1 << 20;
// Branches and remote-tracking branches kept for one summary; more and the list is not used.
constexpr std::size_t kRefsMax = 65536;
}  // namespace

void initGit() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // The library's defaults are sized for servers; a scan reads a few objects per repository.
    git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, static_cast<ssize_t>(8) << 20);
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, static_cast<std::size_t>(4) << 20);
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, static_cast<std::size_t>(32) << 20);
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_FILE_LIMIT, static_cast<std::size_t>(16));
    // No stat of a ".keep" beside each pack: only the pack and its index are checked.
    git_libgit2_opts(GIT_OPT_DISABLE_PACK_KEEP_FILE_CHECKS, 1);
  });
}

void GitOdbCloser::operator()(git_odb* o) const { git_odb_free(o); }

namespace {

// What libgit2 would refuse to open: a format it does not know, or extensions that change how the
// files are read. Malformed or missing configuration is no reason to refuse.
base::Error checkFormat(const Config& cfg) {
  const ConfigEntry* v = lookup(cfg, "core", "", "repositoryformatversion");
  long version = 0;
  if (v && v->hasValue) {
    auto n = base::ParseInt64(base::TrimSpace(v->value));
    if (!n) return base::Error::New("invalid repository format version");
    version = static_cast<long>(*n);
  }
  if (version > 1) return base::Errorf("unsupported repository version {}", version);
  if (version == 0) return {};
  static const std::set<std::string> known = {"noop", "objectformat", "partialclone",
                                              "preciousobjects", "worktreeconfig"};
  for (const auto& sec : cfg.sections) {
    if (sec.name != "extensions" || sec.hasSubsection) continue;
    for (const auto& e : sec.entries) {
      if (!known.count(e.key))
        return base::Errorf("unsupported extension name extensions.{}", e.key);
      if (e.key == "objectformat" && base::ToLowerASCII(e.value) != "sha1") {
        return base::Errorf("unsupported object format {}", base::Quote(e.value));
      }
    }
  }
  return {};
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Result<std::unique_ptr<repo>> repo::open(const std::string& dir, const base::Context& ctx) {
  std::string gitDir = base::CleanPath(base::JoinPath(dir, ".git"));
  // HEAD must be a regular file in a real .git folder: a .git file pointing elsewhere fails here.
  auto head = readLimited(gitDir + "/HEAD", 4096);
  if (!head.ok()) return head.error();
  if (!isDir(gitDir + "/objects") || !isDir(gitDir + "/refs")) {
    return base::Error::New("not a Git folder: no objects or refs");
  }
  // A configuration that cannot be read is left to loadConfig (no configuration); one that can
  // must be of a format this reader knows.
  if (auto text = readLimited(gitDir + "/config", kConfigMax); text.ok()) {
    if (auto parsed = parseConfig(*text); parsed.ok()) {
      if (base::Error e = checkFormat(*parsed); e) return e;
    }
  }

  auto r = std::make_unique<repo>();
  r->dir = dir;
  r->gitDir = gitDir;
  auto odb = openStore(gitDir, r->hostile.get());
  if (!odb.ok()) return odb.error();
  r->odb.reset(*odb);
  r->rs = std::make_unique<refStore>(gitDir, ctx, r->hostile.get());
  r->cs = std::make_unique<commits>(*odb, readShallow(gitDir));

  std::string_view text = base::TrimSpace(*head);
  if (text.substr(0, 4) == "ref:") {
    std::string target(base::TrimSpace(text.substr(4)));
    if (target.compare(0, 5, "refs/") != 0) return base::Error::New("HEAD points outside refs/");
    if (target.compare(0, 11, "refs/heads/") == 0) r->branch = target.substr(11);
    if (auto id = r->resolve(target)) r->head = *id;
  } else if (auto id = parseHash(text)) {
    r->head = *id;
    r->detached = true;
  } else {
    return base::Error::New("HEAD is neither a ref nor a commit id");
  }
  if (r->hostile->first) return r->hostile->first;
  return r;
}

std::optional<Hash> repo::resolve(const std::string& name) const {
  std::string cur = name;
  for (int i = 0; i < 5; i++) {
    auto v = rs->lookup(cur);
    if (!v.ok()) return std::nullopt;
    if (v->target.empty()) {
      if (isZero(v->id)) return std::nullopt;
      return v->id;
    }
    cur = v->target;
  }
  return std::nullopt;
}

void repo::loadRefs() {
  refs.clear();
  // Only branches and remote-tracking branches are used; tags, of which a large repository can
  // hold a million, are passed over unread.
  auto want = [](std::string_view n) {
    return n.starts_with("refs/heads/") || n.starts_with("refs/remotes/");
  };
  std::size_t kept = 0;
  bool tooMany = false;
  base::Error e = rs->forEach(want, [&](const std::string& name, const refValue& v) {
    if (!v.target.empty() || isZero(v.id)) return;
    if (++kept > kRefsMax) {
      tooMany = true;
      return;
    }
    refs[name] = hexOf(v.id);
  });
  if (e || tooMany) refs.clear();
  if (detached && !isZero(head)) refs["HEAD"] = hexOf(head);
}

void repo::loadConfig() {
  cfg.reset();
  remotes.clear();
  cfgError = {};
  auto text = readLimited(gitDir + "/config", kConfigMax);
  if (!text.ok()) {
    cfgError = text.error();
    return;
  }
  auto parsed = parseConfig(*text);
  if (!parsed.ok()) return;
  cfg = std::move(*parsed);
  std::set<std::string> names;
  for (const auto& sec : cfg->sections) {
    if (sec.name == "remote" && sec.hasSubsection && !sec.subsection.empty()) {
      names.insert(sec.subsection);
    }
  }
  for (const auto& n : names) {
    const ConfigEntry* url = lookup(*cfg, "remote", n, "url");
    if (url && !url->value.empty()) remotes.push_back(n);
  }
  // std::set already gives ascending byte order.
}

// Needs loadConfig first. A missing key, an empty value and no configuration all give an empty
// string; use lookup where the difference matters.
std::string repo::option(std::string_view section, std::string_view subsection,
                         std::string_view key) const {
  if (!cfg) return {};
  const ConfigEntry* e = lookup(*cfg, section, subsection, key);
  return e ? e->value : std::string();
}

bool repo::ignoreCase() const {
  if (!cfg) return false;
  const ConfigEntry* e = lookup(*cfg, "core", "", "ignorecase");
  if (!e) return false;
  // A bare key means true, as in Git.
  if (!e->hasValue) return true;
  std::string v = base::ToLowerASCII(e->value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// nullopt means there was no readable shallow file, while an empty set means one without any valid
// id.
std::optional<HashSet> readShallow(const std::string& gitDir) {
  auto text = readLimited(gitDir + "/shallow", 16 << 20);
  if (!text.ok()) return std::nullopt;
  HashSet set;
  for (auto line : base::Split(*text, "\n")) {
    // parseHash trims a carriage return and rejects the empty piece after the last newline, so
    // neither needs handling here.
    if (auto h = parseHash(line)) set.insert(*h);
  }
  return set;
}

}  // namespace orvel::repos::detail

// Opening a repository read-only: HEAD, references, configuration and the shallow boundary.
#include <git2.h>

#include <algorithm>
#include <mutex>

#include "base/strings.h"
#include "repos/detail.h"

namespace orvel::repos::detail {

// Called by repo::open before its first libgit2 call. call_once makes concurrent callers wait
// until the options are set, so no repository is opened with half of them.
void initGit() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // The library's defaults are sized for servers; a scan reads a few objects per repository.
    git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, static_cast<ssize_t>(8) << 20);
    // Packs are mapped in windows of 4 MiB with 32 MiB mapped in total, which is room for eight
    // full windows.
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, static_cast<std::size_t>(4) << 20);
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, static_cast<std::size_t>(32) << 20);
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_FILE_LIMIT, static_cast<std::size_t>(16));
    // Only the repository's own files count: no system, global or XDG configuration.
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                      GIT_CONFIG_LEVEL_PROGRAMDATA}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
    }
    // These are the user's own repositories, found in their home folder.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    // Saves a look for a .keep file beside each pack.
    git_libgit2_opts(GIT_OPT_DISABLE_PACK_KEEP_FILE_CHECKS, 1);
    // Extensions that change nothing for a reader.
    const char* exts[] = {"partialclone", "preciousobjects", "worktreeconfig"};
    // libgit2 refuses a repository that declares an extension it does not know, so without this
    // list such repositories could not be opened.
    git_libgit2_opts(GIT_OPT_SET_EXTENSIONS, exts, sizeof exts / sizeof exts[0]);
  });
}

void GitRepoCloser::operator()(git_repository* r) const { git_repository_free(r); }
void GitOdbCloser::operator()(git_odb* o) const { git_odb_free(o); }

namespace {

// Reads the library's last error for this thread, so call it straight after the failing call,
// before another libgit2 call can replace the message.
base::Error gitError(std::string_view what) {
  const git_error* e = git_error_last();
  return base::Errorf("{}: {}", what, e && e->message ? e->message : "unknown libgit2 error");
}

struct RefCloser {
  void operator()(git_reference* r) const { git_reference_free(r); }
};
using RefPtr = std::unique_ptr<git_reference, RefCloser>;

Hash hashOf(const git_oid* oid) {
  Hash h;
  std::copy(oid->id, oid->id + 20, h.begin());
  return h;
}

}  // namespace

// Reading HEAD first turns away folders that are no repository before libgit2 is involved. A
// branch without commits is no error: branch is set and head stays zero.
base::Result<std::unique_ptr<repo>> repo::open(const std::string& dir) {
  std::string gitDir = base::CleanPath(base::JoinPath(dir, ".git"));
  // HEAD must be a regular file in a real .git folder: a .git file pointing elsewhere fails here.
  auto head = readLimited(gitDir + "/HEAD", 4096);
  if (!head.ok()) return head.error();

  initGit();
  auto r = std::make_unique<repo>();
  r->dir = dir;
  r->gitDir = gitDir;
  git_repository* g = nullptr;
  // Opened on the .git folder itself, as a bare store: no search upwards, no .git file, no
  // working tree for the library to look at.
  unsigned flags =
      GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_NO_DOTGIT | GIT_REPOSITORY_OPEN_BARE;
  if (git_repository_open_ext(&g, gitDir.c_str(), flags, nullptr) < 0) {
    return gitError("opening object store");
  }
  // Ownership passes to r at once, so the early returns below free the handle.
  r->st.reset(g);
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, g) < 0) return gitError("opening object store");
  r->odb.reset(odb);
  // r->odb keeps ownership of the object store; commits is given the bare pointer.
  r->cs = std::make_unique<commits>(odb, readShallow(gitDir));

  std::string_view text = base::TrimSpace(*head);
  if (text.substr(0, 4) == "ref:") {
    std::string target(base::TrimSpace(text.substr(4)));
    // Then the branch is what follows the 11 characters of "refs/heads/": "refs/heads/feature/x"
    // gives "feature/x". Another target under refs/, such as a remote one, leaves branch empty.
    if (target.compare(0, 5, "refs/") != 0) return base::Error::New("HEAD points outside refs/");
    if (target.compare(0, 11, "refs/heads/") == 0) r->branch = target.substr(11);
    if (auto id = r->resolve(target)) r->head = *id;
  } else if (auto id = parseHash(text)) {
    r->head = *id;
    r->detached = true;
  } else {
    return base::Error::New("HEAD is neither a ref nor a commit id");
  }
  return r;
}

// Follows symbolic references by hand with at most five lookups, so a cycle ends in nullopt
// instead of looping. s1 -> s2 -> s3 -> s4 -> main is just short enough; one more step is not.
std::optional<Hash> repo::resolve(const std::string& name) const {
  std::string cur = name;
  for (int i = 0; i < 5; i++) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, st.get(), cur.c_str()) < 0) return std::nullopt;
    RefPtr ref(raw);
    if (git_reference_type(raw) == GIT_REFERENCE_DIRECT) {
      const git_oid* oid = git_reference_target(raw);
      if (!oid) return std::nullopt;
      Hash h = hashOf(oid);
      // A zero id stands for "no commit" throughout, so it must not be returned as a found one.
      if (isZero(h)) return std::nullopt;
      return h;
    }
    const char* target = git_reference_symbolic_target(raw);
    if (!target) return std::nullopt;
    // Copies the name into cur; target belongs to ref, which is freed at the end of this pass.
    cur = target;
  }
  return std::nullopt;
}

// Lists direct references only, so an alias such as refs/remotes/origin/HEAD does not repeat the
// branch it points to.
void repo::loadRefs() {
  refs.clear();
  git_reference_iterator* it = nullptr;
  if (git_reference_iterator_new(&it, st.get()) < 0) return;
  git_reference* raw = nullptr;
  while (git_reference_next(&raw, it) == 0) {
    RefPtr ref(raw);
    if (git_reference_type(raw) != GIT_REFERENCE_DIRECT) continue;
    const git_oid* oid = git_reference_target(raw);
    if (!oid) continue;
    Hash h = hashOf(oid);
    if (!isZero(h)) refs[git_reference_name(raw)] = hexOf(h);
  }
  git_reference_iterator_free(it);
  // The iterator covers names under refs/ only, so a detached HEAD has to be added here.
  if (detached && !isZero(head)) refs["HEAD"] = hexOf(head);
}

// Both results are cleared first, so a file that is missing, over 1 MiB or malformed leaves no
// configuration and no remotes.
void repo::loadConfig() {
  cfg.reset();
  remotes.clear();
  auto text = readLimited(gitDir + "/config", 1 << 20);
  if (!text.ok()) return;
  auto parsed = parseConfig(*text);
  if (!parsed.ok()) return;
  cfg = std::move(*parsed);
  // The set merges repeated sections of one remote, so it is listed once even if its url stands in
  // a later section.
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

// One repository's summary: HEAD, remotes and their GitHub name, the two counts, Claude's work.
#include <re2/re2.h>

#include "base/strings.h"
#include "repos/detail.h"

namespace orvel::repos::detail {

namespace {

bool githubHost(std::string_view host) {
  std::string h = base::ToLowerASCII(host);
  return h == "github.com" || h == "www.github.com";
}

// Accepts 1 to 100 characters. A slash is not among them, which is how githubName turns down paths
// with a third segment.
bool nameChars(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 100) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Returns -1 for anything but a hex digit, which percentDecode treats as a malformed escape.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails as a whole on a bad escape rather than keeping it literally. "%41" becomes 4 << 4 | 1 =
// 65, the letter A, while "%4" at the end is too short.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

struct urlParts {
  std::string scheme, host, path;
};

// The scheme, host (without port) and decoded path of scheme://[user@]host[:port]/path.
std::optional<urlParts> parseURL(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  urlParts u;
  u.scheme = std::string(s.substr(0, colon));
  if (!((u.scheme[0] >= 'a' && u.scheme[0] <= 'z') || (u.scheme[0] >= 'A' && u.scheme[0] <= 'Z'))) {
    return std::nullopt;
  }
  for (char c : u.scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = s.substr(colon + 1);
  // find returns npos when the mark is absent, and substr then keeps the whole text, so neither
  // cut needs a test.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // User information goes before the port is sought, because it may hold a colon itself. The last
  // @ is used, so an earlier one stays in the part removed.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 host contains colons, so it ends at its bracket, and only a port may follow.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    authority = after;
  } else {
    auto pc = authority.find(':');
    u.host = std::string(authority.substr(0, pc));
    authority = pc == std::string_view::npos ? std::string_view() : authority.substr(pc);
  }
  // What remains of authority is empty or starts with the port's colon. A colon with no digits
  // after it is accepted.
  if (!authority.empty()) {
    for (char c : authority.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;  // a port is digits only
    }
  }
  // Decoding waits until the URL is split, so an encoded slash or question mark can't move the
  // boundaries between its parts.
  auto decoded = percentDecode(path);
  if (!decoded) return std::nullopt;
  u.path = std::move(*decoded);
  return u;
}

const RE2& coAuthor() {
  static const RE2 re("(?i)^co-authored-by:(.*)$");
  return re;
}

}  // namespace

// Takes both the URL form and the short host:path form, and returns "owner/name", or an empty
// string when the remote is not a GitHub repository. Letter case in owner and name is kept.
std::string githubName(std::string_view url) {
  url = base::TrimSpace(url);
  std::string host, path;
  if (url.find("://") == std::string_view::npos) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view before = url.substr(0, colon);
    // A slash before the first colon means the colon belongs to a file name, not to a host.
    if (before.find('/') != std::string_view::npos) return {};  // a local path
    auto at = before.rfind('@');
    host = std::string(at == std::string_view::npos ? before : before.substr(at + 1));
    path = std::string(url.substr(colon + 1));
  } else {
    auto u = parseURL(url);
    if (!u) return {};
    std::string scheme = base::ToLowerASCII(u->scheme);
    if (scheme != "git" && scheme != "ssh" && scheme != "http" && scheme != "https" &&
        scheme != "git+ssh" && scheme != "ssh+git") {
      return {};
    }
    host = u->host;
    path = u->path;
  }
  if (!githubHost(host)) return {};
  // Slashes go first so that ".git" is really at the end: "/o/r.git/" becomes "o/r.git", then
  // "o/r". The last trim handles "o/r/.git", which leaves a slash behind.
  std::string_view p = base::TrimLeft(base::TrimRight(path, "/"), "/");
  p = base::TrimSuffix(p, ".git");
  p = base::TrimRight(p, "/");
  auto slash = p.find('/');
  if (slash == std::string_view::npos) return {};
  // The split is at the first slash, so "o/r/x" gives the name "r/x", which nameChars refuses.
  std::string_view owner = p.substr(0, slash), name = p.substr(slash + 1);
  if (!nameChars(owner) || !nameChars(name)) return {};
  return fmt::format("{}/{}", owner, name);
}

// The author name must be exactly "claude" apart from case and outer spaces, while a co-author
// line need only contain it. Any line of the message may match, not just the closing block.
bool claudeCommit(std::string_view authorName, std::string_view message) {
  if (base::ToLowerASCII(base::TrimSpace(authorName)) == "claude") return true;
  for (auto line : base::Split(message, "\n")) {
    line = base::TrimSpace(line);
    std::string who;
    if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), coAuthor(), &who) &&
        base::Contains(base::ToLowerASCII(who), "claude")) {
      return true;
    }
  }
  return false;
}

// Gives the branch name without its remote, so a local branch and its remote copies yield the same
// string. Tags and other references give nothing.
std::optional<std::string> repo::branchName(const std::string& ref) const {
  if (ref.compare(0, 11, "refs/heads/") == 0) return ref.substr(11);
  if (ref.compare(0, 13, "refs/remotes/") != 0) return std::nullopt;
  // A remote's HEAD points at its default branch and is not a branch of its own.
  if (ref.size() >= 5 && ref.compare(ref.size() - 5, 5, "/HEAD") == 0) return std::nullopt;
  std::string_view rest = std::string_view(ref).substr(13);
  std::size_t best = 0;
  for (const auto& r : remotes) {
    // Remote names may contain slashes, so the longest match wins. With remotes "origin" and
    // "origin/sub", the rest "origin/sub/claude/y" matches at lengths 6 and 10; cutting after 10
    // plus the slash leaves "claude/y".
    if (r.size() > best && rest.size() > r.size() && rest.compare(0, r.size(), r) == 0 &&
        rest[r.size()] == '/') {
      best = r.size();
    }
  }
  if (best > 0) return std::string(rest.substr(best + 1));
  // The reference belongs to no configured remote, perhaps a removed one, so its first segment is
  // taken as the remote's name.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(slash + 1));
}

// Branches are cheaper to check, so commits are read only when no branch matches. The set counts a
// branch once even if it exists locally and on several remotes.
repo::ClaudeAnswer repo::claude(std::int64_t recent) {
  std::set<std::string> names;
  for (const auto& [ref, id] : refs) {
    auto b = branchName(ref);
    if (b && b->compare(0, 7, "claude/") == 0) names.insert(*b);
  }
  if (!names.empty()) return {static_cast<std::int64_t>(names.size()), true};
  Hash cur = head;
  // Follows first parents from HEAD for at most recent commits, so work merged from a side branch
  // is not seen. A commit that can't be read ends the search without an error.
  for (std::int64_t i = 0; i < recent && !isZero(cur); i++) {
    auto c = cs->get(cur, true);
    if (!c.ok()) break;
    if (claudeCommit((*c)->authorName, (*c)->message)) return {0, true};
    if ((*c)->parents.empty()) break;
    cur = (*c)->parents[0];
  }
  return {0, false};
}

// Tries the current branch's own remote, then origin, then the others in order; the first with a
// GitHub URL wins. Repeated candidates do no harm.
std::string repo::github() const {
  std::vector<std::string> cands;
  if (!branch.empty()) {
    std::string own = option("branch", branch, "remote");
    if (!own.empty()) cands.push_back(own);
  }
  cands.push_back("origin");
  cands.insert(cands.end(), remotes.begin(), remotes.end());
  for (const auto& c : cands) {
    // The branch setting may name something that isn't a configured remote, such as "." for the
    // repository itself.
    if (std::find(remotes.begin(), remotes.end(), c) == remotes.end()) continue;
    std::string name = githubName(option("remote", c, "url"));
    if (!name.empty()) return name;
  }
  return {};
}

base::Result<std::optional<std::int64_t>> commitTime(const base::Context& ctx,
                                                     const std::string& dir) {
  auto r = repo::open(dir, ctx);
  if (!r.ok()) return r.error();
  std::optional<std::int64_t> t;
  if (!isZero((*r)->head)) {
    if (auto c = (*r)->cs->get((*r)->head); c.ok()) t = (*c)->committed;
  }
  (*r)->close();
  if ((*r)->hostile->first) return (*r)->hostile->first;
  return t;
}

base::Result<Repo> readRepo(const base::Context& ctx, const std::string& dir, const Limits& lim,
                            base::Error* named) {
  auto opened = repo::open(dir, ctx);
  if (!opened.ok()) return opened.error();
  repo& r = **opened;
  r.loadConfig();
  r.loadRefs();
  Repo out;
  out.Path = dir;
  out.Name = base::BaseName(dir);
  out.Branch = r.branch;
  const bool hasHead = !isZero(r.head);
  if (hasHead) {
    out.HeadSHA = hexOf(r.head);
    if (auto c = r.cs->get(r.head, true); c.ok()) {
      out.LastCommitMessage = firstLine((*c)->message);
      if ((*c)->committed) out.LastCommitAt = formatTime(*(*c)->committed);
    }
  }
  out.HasRemote = r.cfg ? !r.remotes.empty() : !r.remoteRefs().empty();
  out.GitHub = r.github();
  if (out.HasRemote && hasHead) {
    out.Unpushed = countUnpushed(*r.cs, r.upstreamTips(), lim.Commits, r.head);
  }
  out.Dirty = countDirty(ctx, dir, r.gitDir, r.ignoreCase(), lim);
  auto cl = r.claude(lim.RecentCommits);
  out.ClaudeBranches = cl.branches;
  out.ClaudeMade = cl.made;
  r.close();
  // A figure read past a link, a pipe or a huge file cannot be trusted: the whole summary goes.
  if (r.hostile->first) return r.hostile->first;
  if (named && r.cfgError.Is(errHostile())) *named = r.cfgError;
  return out;
}

}  // namespace orvel::repos::detail

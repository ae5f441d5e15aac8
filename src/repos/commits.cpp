// Commits: the small parser, the per-repository cache and the unpushed count.
#include <git2.h>

#include <queue>

#include "base/strings.h"
#include "repos/detail.h"

namespace orvel::repos::detail {

namespace {
// Years 0 through 9999, the span an RFC 3339 text can hold.
constexpr std::int64_t kMinUnix = -62167219200;
constexpr std::int64_t kMaxUnix = 253402300799;
// get parses at most this much of a commit object, so a longer one loses its tail instead of
// failing.
constexpr std::size_t kMaxCommitBytes = 1 << 20;
}  // namespace

// Splits "Ann <a@b> 1700000000 +0100" into the name "Ann" and the time 1700000000. The zone is
// ignored because the seconds are already UTC. Without a usable pair of brackets the whole text
// becomes the name and there is no time.
Signature parseSignature(std::string_view value) {
  Signature sig;
  auto lt = value.rfind('<');
  auto gt = value.rfind('>');
  if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt) {
    sig.name = std::string(base::TrimSpace(value));
    return sig;
  }
  sig.name = std::string(base::TrimSpace(value.substr(0, lt)));
  auto fields = base::Fields(value.substr(gt + 1));
  if (!fields.empty()) {
    // A time that is malformed or out of range stays unset, so formatTime can render any time
    // stored here.
    if (auto secs = base::ParseInt64(fields[0]); secs && *secs >= kMinUnix && *secs <= kMaxUnix) {
      sig.time = *secs;
    }
  }
  return sig;
}

// Reads header lines up to the first empty one and takes the rest as the message. Text that ends
// without an empty line gives a commit with no message.
commit parseCommit(std::string_view content) {
  commit c;
  std::size_t pos = 0;
  for (;;) {
    auto nl = content.find('\n', pos);
    std::string_view raw =
        nl == std::string_view::npos ? content.substr(pos) : content.substr(pos, nl - pos);
    // The offset moves by the raw line, a dropped carriage return included.
    std::size_t next = pos + raw.size() + 1;
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (next < content.size()) c.message = std::string(content.substr(next));
      return c;
    }
    // Continuation lines of a multi-line header, such as a signature, begin with a space. Their
    // key is therefore empty and they match no branch below.
    auto sp = line.find(' ');
    std::string_view key = line.substr(0, sp);
    std::string_view val = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    if (key == "author") {
      c.authorName = parseSignature(val).name;
    } else if (key == "parent") {
      if (auto h = parseHash(val)) c.parents.push_back(*h);
    } else if (key == "committer") {
      c.committed = parseSignature(val).time;
    }
    if (nl == std::string_view::npos) return c;
    pos = nl + 1;
  }
}

std::string firstLine(std::string_view message) {
  std::string s = base::ToValidUTF8(message);
  std::size_t start = s.find_first_not_of("\r\n");
  if (start == std::string::npos) return {};
  std::size_t end = s.find('\n', start);
  if (end == std::string::npos) end = s.size();
  while (end > start && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r')) end--;
  std::string line = s.substr(start, end - start);
  std::size_t points = 0;
  for (std::size_t i = 0; i < line.size(); i++) {
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted. The cut
    // falls on the 201st lead byte and never splits a character.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
      if (++points > 200) {
        line.resize(i);
        break;
      }
    }
  }
  return line;
}

std::string formatTime(std::int64_t unix) {
  if (unix < kMinUnix || unix > kMaxUnix) return {};
  // Rounds down for negative times too: -1 gives day -1 and second 86399, which is
  // 1969-12-31T23:59:59Z.
  std::int64_t days = unix >= 0 ? unix / 86400 : -((-unix + 86399) / 86400);
  std::int64_t secs = unix - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  // Works in 400-year eras of 146097 days, with years that start in March so that a leap day comes
  // last. For unix 0, z = 719468, era = 4, doe = 135080, yoe = 369 and doy = 306, which gives mp =
  // 10, d = 1 and m = 1.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so 1969 becomes 1970 in the example above.
  if (m <= 2) y++;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, secs / 3600, secs / 60 % 60,
                     secs % 60);
}

// A cached entry without its message is read again when the message is wanted, and overwritten in
// place. The returned pointer survives later insertions, because unordered_map does not move its
// elements. Failures are not cached.
base::Result<const commit*> commits::get(const Hash& id, bool withMessage) {
  auto it = map_.find(id);
  if (it != map_.end() && (it->second.full || !withMessage)) return &it->second.c;
  git_oid oid;
  std::copy(id.begin(), id.end(), oid.id);
  git_odb_object* obj = nullptr;
  if (git_odb_read(&obj, odb_, &oid) < 0) {
    const git_error* e = git_error_last();
    return base::Errorf("reading object {}: {}", hexOf(id),
                        e && e->message ? e->message : "unknown error");
  }
  std::unique_ptr<git_odb_object, void (*)(git_odb_object*)> guard(obj, git_odb_object_free);
  if (git_odb_object_type(obj) != GIT_OBJECT_COMMIT) return base::Error::New("not a commit");
  std::size_t size = std::min(git_odb_object_size(obj), kMaxCommitBytes);
  commit c =
      parseCommit(std::string_view(static_cast<const char*>(git_odb_object_data(obj)), size));
  // The parents of a shallow boundary commit are normally absent from the store, so a walk that
  // followed them would fail.
  if (shallow_ && shallow_->count(id)) c.parents.clear();
  if (!withMessage) {
    // A long walk keeps parents and times only.
    c.message.clear();
    c.message.shrink_to_fit();
  }
  entry& e = map_[id];
  e.c = std::move(c);
  e.full = withMessage;
  return &e.c;
}

namespace {

// Walks history from the newest commit down with two marks: 1 for reachable from head, 2 for
// reachable from a tip. With C -> B -> A, head C and tip B, C keeps mark 1 alone while B gets
// both, so the count is 1 and A is never loaded.
class paint {
 public:
  paint(commits& cs, std::int64_t limit) : cs_(cs), limit_(limit) {}

  // Adds marks to a commit and queues it so that they reach its parents. Marks it already has
  // queue nothing. False means the limit was passed or the commit could not be read.
  bool mark(const Hash& id, std::uint8_t marks) {
    node& n = nodes_[id];
    if ((n.flags & marks) == marks) return true;
    if (n.flags == 0) {
      loaded_++;
      if (limit_ > 0 && loaded_ > limit_) return false;
    }
    auto c = cs_.get(id);
    if (!c.ok()) return false;
    bool had2 = n.flags & 2;
    n.flags |= marks;
    // Entries queued before mark 2 arrived were counted as lacking it, so all of them are taken
    // off at once.
    if (!had2 && (n.flags & 2)) lacking_ -= n.queued;
    n.queued++;
    if (!(n.flags & 2)) lacking_++;
    // A commit without a time sorts as the oldest.
    q_.push({id, (*c)->committed.value_or(INT64_MIN)});
    return true;
  }

  // Paints down from the queued commits until every one left is reachable from a tip.
  bool run() {
    // A positive count means the queue still holds an entry, so top is valid.
    while (lacking_ > 0) {
      queued top = q_.top();
      q_.pop();
      node& n = nodes_[top.id];
      n.queued--;
      if (!(n.flags & 2)) lacking_--;
      std::uint8_t marks = n.flags;
      auto c = cs_.get(top.id);
      if (!c.ok()) return false;
      for (const Hash& p : (*c)->parents) {
        if (!mark(p, marks)) return false;
      }
    }
    return true;
  }

  std::int64_t onlyHead() const {
    std::int64_t n = 0;
    for (const auto& [id, nd] : nodes_) {
      if (nd.flags == 1) n++;
    }
    return n;
  }

 private:
  struct node {
    std::uint8_t flags = 0;
    std::uint32_t queued = 0;  // entries of this commit in the queue
  };
  struct queued {
    Hash id;
    std::int64_t time;
    bool operator<(const queued& o) const { return time < o.time; }
  };
  commits& cs_;
  std::int64_t limit_;
  std::int64_t loaded_ = 0;
  std::int64_t lacking_ = 0;  // queue entries whose commit lacks mark 2
  std::unordered_map<Hash, node, HashHasher> nodes_;
  std::priority_queue<queued> q_;
};

}  // namespace

std::optional<std::int64_t> countUnpushed(commits& cs, const std::vector<Hash>& tips,
                                          std::int64_t limit, const Hash& head) {
  paint p(cs, limit);
  if (!p.mark(head, 1)) return std::nullopt;
  for (const Hash& t : tips) {
    // An unreadable tip is skipped, whereas an unreadable head gives no count. After this check
    // mark can fail only on the limit.
    if (!cs.get(t).ok()) continue;
    if (!p.mark(t, 2)) return std::nullopt;
  }
  if (!p.run()) return std::nullopt;
  return p.onlyHead();
}

std::vector<std::string> repo::remoteRefs() const {
  std::vector<std::string> out;
  for (const auto& [name, id] : refs) {
    // A remote's HEAD entry is left out because it normally just points at one of that remote's
    // branches.
    if (name.compare(0, 13, "refs/remotes/") == 0 &&
        !(name.size() >= 5 && name.compare(name.size() - 5, 5, "/HEAD") == 0)) {
      out.push_back(name);
    }
  }
  return out;  // the map keeps byte order
}

// With remote "origin" and merge "refs/heads/main" this looks up refs/remotes/origin/main and
// returns that tip alone. If no upstream is set or its ref is absent, every remote branch counts
// as a tip.
std::vector<Hash> repo::upstreamTips() const {
  if (!branch.empty()) {
    std::string remote = option("branch", branch, "remote");
    std::string merge = option("branch", branch, "merge");
    // A remote of "." means the upstream is a local branch, which says nothing about what was
    // pushed.
    if (!remote.empty() && remote != "." && merge.compare(0, 11, "refs/heads/") == 0) {
      auto it = refs.find("refs/remotes/" + remote + "/" + merge.substr(11));
      if (it != refs.end()) {
        if (auto h = parseHash(it->second)) return {*h};
      }
    }
  }
  std::vector<Hash> tips;
  for (const auto& name : remoteRefs()) {
    if (auto h = parseHash(refs.at(name))) tips.push_back(*h);
  }
  return tips;
}

}  // namespace orvel::repos::detail

#include "remote/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"

namespace orvel::remote {

namespace {

// Enough of the end of the file to hold its last line: lines are short, every outside text in
// them is cut.
constexpr std::size_t kTail = 64 << 10;
// A rotation keeps this share of the limit, so that it happens seldom.
constexpr std::size_t kKeepNumerator = 3, kKeepDenominator = 4;

std::string outside(std::string_view s) { return base::ForLog(s); }

// A field of the record shown on the terminal: it was escaped when written, so its backslashes
// stay as they are; a hand-edited record still shows no control character, and nothing long.
std::string shown(std::string_view s) { return base::EscapeControls(s, 2 * base::kLogTextMax); }

// The last whole line of `tail` (which ends the file), and where the whole lines end in it.
struct lastLine {
  std::string_view line;  // empty when there is none
  std::size_t wholeEnd = 0;
};
lastLine findLast(std::string_view tail) {
  lastLine l;
  auto nl = tail.rfind('\n');
  if (nl == std::string_view::npos) return l;
  l.wholeEnd = nl + 1;
  std::size_t start = 0;
  if (nl > 0) {
    auto p = tail.rfind('\n', nl - 1);
    start = p == std::string_view::npos ? 0 : p + 1;
  }
  l.line = tail.substr(start, nl - start);
  return l;
}

std::string text(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::uint64_t number(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

std::string readable(const base::Json& j) {
  std::string when = text(j, "time");
  if (auto t = base::ParseRFC3339(when); t.ok()) when = base::FormatLogStamp(*t);
  std::string event = text(j, "event");
  std::string out = shown(when) + " ";
  if (event == "command") {
    out += fmt::format("command {} {} (id {}): {}", shown(text(j, "kind")), shown(text(j, "args")),
                       shown(text(j, "id")), shown(text(j, "code")));
    if (std::string m = text(j, "message"); !m.empty()) out += ": " + shown(m);
  } else if (event == "session_opened") {
    out += fmt::format("live session opened ({})", shown(text(j, "channel")));
  } else if (event == "session_closed") {
    std::uint64_t applied = number(j, "applied"), refused = 0;
    std::string why;
    if (auto it = j.find("refused"); it != j.end() && it->is_object()) {
      for (const auto& [reason, n] : it->items()) {
        std::uint64_t c = n.is_number_unsigned() ? n.get<std::uint64_t>() : 0;
        refused += c;
        why += fmt::format("{}{}: {}", why.empty() ? "" : ", ", shown(reason), c);
      }
    }
    out += fmt::format("live session closed ({}): {} batch{} applied, {} refused",
                       shown(text(j, "reason")), applied, applied == 1 ? "" : "es", refused);
    if (!why.empty()) out += " (" + why + ")";
  } else if (event == "rotated") {
    std::uint64_t n = number(j, "dropped");
    out +=
        fmt::format("{} older line{} dropped to keep the file within 1 MiB", n, n == 1 ? "" : "s");
  } else {
    out += shown(event);
  }
  return out;
}

}  // namespace

std::string AuditHash(std::string_view line) { return base::HexEncode(base::SHA256(line)); }

Audit::Audit(std::string path, base::NowFunc now, std::size_t maxBytes)
    : path_(std::move(path)),
      now_(now ? std::move(now) : base::NowFunc(base::Now)),
      max_(maxBytes) {}

base::Error Audit::Command(std::string_view id, std::string_view kind, std::string_view args,
                           std::string_view code, std::string_view message) {
  base::OrderedJson f = base::OrderedJson::object();
  f["id"] = outside(id);
  f["kind"] = outside(kind);
  f["args"] = outside(args);
  f["code"] = outside(code);
  f["message"] = outside(message);
  return Append("command", std::move(f));
}

base::Error Audit::SessionOpened(std::string_view channel) {
  base::OrderedJson f = base::OrderedJson::object();
  f["channel"] = outside(channel);
  return Append("session_opened", std::move(f));
}

base::Error Audit::SessionClosed(std::string_view channel, std::string_view reason,
                                 std::uint64_t applied,
                                 const std::map<std::string, std::uint64_t>& refused) {
  base::OrderedJson f = base::OrderedJson::object();
  f["channel"] = outside(channel);
  f["reason"] = outside(reason);
  f["applied"] = applied;
  base::OrderedJson why = base::OrderedJson::object();
  for (const auto& [reason, n] : refused) why[outside(reason)] = n;
  f["refused"] = std::move(why);
  return Append("session_closed", std::move(f));
}

base::Error Audit::Append(std::string_view event, base::OrderedJson fields) {
  std::lock_guard lock(mu_);
  struct stat st {};
  auto opened = base::OpenRegular(path_, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0600, &st);
  if (!opened.ok()) return base::Wrapf(opened.error(), "opening {}", path_);
  base::Fd fd = std::move(*opened);
  if ((st.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return base::Wrapf(base::FromErrno(errno), "protecting {}", path_);
  }

  // The line before: read back from the end of the file, so that nothing cached can go stale.
  std::size_t size = static_cast<std::size_t>(st.st_size);
  std::size_t from = size > kTail ? size - kTail : 0;
  std::string tail(size - from, '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    ssize_t n =
        ::pread(fd.get(), tail.data() + got, tail.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrapf(base::FromErrno(errno), "reading {}", path_);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  tail.resize(got);
  lastLine last = findLast(tail);
  // A line cut short by a kill is dropped, so the next one starts on a line of its own.
  if (last.wholeEnd < tail.size() && (last.wholeEnd > 0 || from == 0)) {
    size = from + last.wholeEnd;
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
      return base::Wrapf(base::FromErrno(errno), "repairing {}", path_);
    }
  }
  std::string prev = last.line.empty() ? std::string() : AuditHash(last.line);

  base::OrderedJson j = base::OrderedJson::object();
  j["time"] = base::FormatRFC3339NanoUTC(now_());
  j["event"] = std::string(event);
  for (auto& [k, v] : fields.items()) j[k] = v;
  j["prev"] = prev;
  std::string line = base::DumpJson(j) + "\n";

  if (size + line.size() > max_) return rotate(fd.get(), line);
  if (auto err = base::WriteAll(fd.get(), line)) return base::Wrapf(err, "writing {}", path_);
  return {};
}

base::Error Audit::rotate(int fd, std::string_view line) {
  // Read through the open descriptor: the file it names is the one checked above.
  std::string all;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrapf(base::FromErrno(errno), "reading {}", path_);
    if (n == 0) break;
    all.append(buf, static_cast<std::size_t>(n));
    at += n;
    if (all.size() > 2 * max_ + kTail) break;  // never more than a bounded read
  }
  auto lines = base::Lines(all);
  if (!all.empty() && all.back() != '\n' && !lines.empty()) lines.pop_back();

  const std::size_t keep = max_ * kKeepNumerator / kKeepDenominator;
  std::size_t kept = line.size() + 256;  // the new line and the rotation line
  std::size_t first = lines.size();
  while (first > 0 && kept + lines[first - 1].size() + 1 <= keep) {
    first--;
    kept += lines[first].size() + 1;
  }
  // A rotation line among the old ones is not counted as dropped history.
  std::uint64_t dropped = 0;
  for (std::size_t i = 0; i < first; i++) {
    auto j = base::ParseJson(lines[i]);
    if (j.ok() && j->is_object() && text(*j, "event") == "rotated") {
      dropped += number(*j, "dropped");
    } else {
      dropped++;
    }
  }
  base::OrderedJson head = base::OrderedJson::object();
  head["time"] = base::FormatRFC3339NanoUTC(now_());
  head["event"] = "rotated";
  head["dropped"] = dropped;
  head["last_dropped"] = first > 0 ? AuditHash(lines[first - 1]) : std::string();
  std::string out = base::DumpJson(head) + "\n";
  for (std::size_t i = first; i < lines.size(); i++) {
    out.append(lines[i]);
    out.push_back('\n');
  }
  // The new line is chained to the last old one, kept or dropped.
  out.append(line);
  return base::WriteFileAtomic(path_, out, 0600);
}

base::Result<AuditReport> ReadAudit(const std::string& path) {
  AuditReport r;
  auto data = base::ReadFile(path, 2 * Audit::kMaxBytes + kTail, {.noFollow = true});
  if (!data.ok()) {
    if (data.error().Is(base::ErrNotExist())) return r;
    return base::Wrapf(data.error(), "reading {}", path);
  }
  std::string_view all = *data;
  auto lines = base::Lines(all);
  bool torn = !all.empty() && all.back() != '\n';
  if (torn) lines.pop_back();

  auto breaks = [&r](std::size_t at, std::string why) {
    if (!r.holds) return;
    r.holds = false;
    r.brokenAt = at;
    r.why = std::move(why);
  };
  std::string expected;  // what the next line's "prev" must be
  for (std::size_t i = 0; i < lines.size(); i++) {
    const std::size_t n = i + 1;
    r.records++;
    auto j = base::ParseJson(lines[i]);
    if (!j.ok() || !j->is_object()) {
      r.lines.push_back("(line " + std::to_string(n) + " is not a record: " + outside(lines[i]) +
                        ")");
      breaks(n, "it is not a record");
      expected = AuditHash(lines[i]);
      continue;
    }
    r.lines.push_back(readable(*j));
    if (text(*j, "event") == "rotated") {
      if (i != 0) breaks(n, "a rotation mark can only be the first line");
      expected = text(*j, "last_dropped");
      continue;
    }
    auto prev = j->find("prev");
    if (prev == j->end() || !prev->is_string()) {
      breaks(n, "it has no link to the line before");
    } else if (prev->get<std::string>() != expected) {
      breaks(n, i == 0 ? "it follows a line that is not there (the start of the file was cut)"
                       : "it does not follow line " + std::to_string(i) +
                             " (a line was changed or removed)");
    }
    expected = AuditHash(lines[i]);
  }
  if (torn) {
    breaks(lines.size() + 1, "the file ends inside it (it was cut short)");
  }
  return r;
}

}  // namespace orvel::remote

// Play sessions: the tracker that makes them, their ids, and the sessions file.

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "games/games.h"

namespace orvel::games {

namespace {

// Both tests against this use <=, so a gap of exactly 120 s keeps a session open and 121 s closes
// it.
constexpr auto kGone = std::chrono::seconds(120);
// Observe drops a closing session shorter than this, and Pending holds back an open one until it
// gets there. Exactly 60 s is long enough.
constexpr std::int64_t kMinSeconds = 60;

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// Like the other take helpers, this leaves out untouched when the key is absent or null, so the
// default set by from_json stays. A wrong type throws, and File::Load turns that into an error.
void takeString(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) bad(fmt::format("{}: not a string", key));
  out = it->get<std::string>();
}

void takeInt(const base::Json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // An unsigned value above INT64_MAX, such as 9223372036854775808, would turn negative in the
  // conversion, so it is refused. Fractions such as 1.5 are not integers and fail too.
  if (it->is_number_integer() &&
      !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
    out = it->get<std::int64_t>();
    return;
  }
  bad(fmt::format("{}: not a 64-bit integer", key));
}

void takeTime(const base::Json& j, const char* key, base::Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) bad(fmt::format("{}: not a time text", key));
  auto t = base::ParseRFC3339(it->get_ref<const std::string&>());
  if (!t.ok()) bad(fmt::format("{}: {}", key, t.error().message()));
  out = *t;
}

void takeSessions(const base::Json& j, const char* key, std::vector<Session>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) bad(fmt::format("{}: not a list", key));
  out.clear();
  for (const auto& e : *it) out.push_back(e.get<Session>());
}

// Rounds down, so 90.9 s counts as 90.
std::int64_t wholeSeconds(base::Duration d) {
  return std::chrono::floor<std::chrono::seconds>(d).count();
}

}  // namespace

void to_json(base::OrderedJson& j, const Session& s) {
  j = base::OrderedJson::object();
  j["id"] = s.ID;
  j["key"] = s.Key;
  j["name"] = s.Name;
  j["source"] = s.Source;
  // A zero AppID is left out; reading it back leaves the default, so the round trip still compares
  // equal.
  if (s.AppID != 0) j["appid"] = s.AppID;
  j["started_at"] = base::FormatRFC3339NanoLocal(s.Start);
  j["ended_at"] = base::FormatRFC3339NanoLocal(s.End);
  j["seconds"] = s.Seconds;
  j["open"] = s.Open;
}

void from_json(const base::Json& j, Session& s) {
  // The reset comes first so that a reused target keeps no fields from its earlier value.
  s = Session{};
  if (j.is_null()) return;
  if (!j.is_object()) bad("session: not an object");
  takeString(j, "id", s.ID);
  takeString(j, "key", s.Key);
  takeString(j, "name", s.Name);
  takeString(j, "source", s.Source);
  takeInt(j, "appid", s.AppID);
  takeTime(j, "started_at", s.Start);
  takeTime(j, "ended_at", s.End);
  takeInt(j, "seconds", s.Seconds);
  if (auto it = j.find("open"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) bad("open: not true or false");
    s.Open = it->get<bool>();
  }
}

void to_json(base::OrderedJson& j, const Saved& s) {
  j = base::OrderedJson::object();
  if (!s.Open.empty()) j["open"] = s.Open;
  if (!s.Done.empty()) j["done"] = s.Done;
}

void from_json(const base::Json& j, Saved& s) {
  s = Saved{};
  if (j.is_null()) return;
  if (!j.is_object()) bad("sessions: not an object");
  takeSessions(j, "open", s.Open);
  takeSessions(j, "done", s.Done);
}

std::string uuid() {
  std::string b;
  if (auto r = base::RandomBytes(16); r.ok() && r->size() == 16) {
    b = std::move(*r);
  } else {
    // Session ids need to be unique, not secret.
    std::random_device rd;
    for (int i = 0; i < 16; i++) b.push_back(static_cast<char>(rd() & 0xFF));
  }
  // Byte 6 gets the version digit 4 and byte 8 the variant bits 10, as a version 4 UUID requires.
  // A byte of 0xFF becomes 0x4F in the first case and 0xBF in the second.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = base::HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// An empty function falls back to uuid, which is what NewTracker relies on.
Tracker::Tracker(std::function<std::string()> id) : newID(id ? std::move(id) : uuid) {}

Tracker NewTracker() { return Tracker(); }

// Adds saved sessions to the tracker without closing anything. The next Observe compares each open
// session's End with its own time and either continues or closes it.
void Tracker::Restore(const ::orvel::games::Saved& saved) {
  done.insert(done.end(), saved.Done.begin(), saved.Done.end());
  if (done.size() > kMaxDone) done.erase(done.begin(), done.end() - kMaxDone);
  for (const auto& s : saved.Open) {
    // The key is the index into open and the id is what Ack matches, so an entry lacking either is
    // dropped.
    if (s.ID.empty() || s.Key.empty()) continue;
    Session restored = s;
    restored.Open = true;
    // Assignment rather than emplace: of two saved entries with the same key, the later one wins.
    open[s.Key] = std::move(restored);
  }
}

void Tracker::close(Session s) {
  open.erase(s.Key);
  if (s.Seconds < kMinSeconds) return;
  s.Open = false;
  done.push_back(std::move(s));
  if (done.size() > kMaxDone) done.erase(done.begin(), done.end() - kMaxDone);
}

bool Tracker::Observe(base::Time now, const std::vector<Game>& games) {
  bool changed = false;
  // Closing first, in start order, so a game back after a long gap gets a new session.
  for (Session& s : sorted()) {
    if (now - s.End <= kGone && now >= s.Start) continue;
    close(std::move(s));
    changed = true;
  }
  for (const Game& g : games) {
    auto it = open.find(g.Key);
    if (it == open.end()) {
      Session s;
      s.ID = newID();
      s.Key = g.Key;
      s.Source = g.Source;
      s.Start = now;
      s.Open = true;
      it = open.emplace(g.Key, std::move(s)).first;
    }
    Session& s = it->second;
    s.Name = g.Name;
    s.AppID = g.AppID;
    s.End = now;
    s.Seconds = wholeSeconds(now - s.Start);
    changed = true;
  }
  return changed;
}

bool Tracker::EndAll() {
  if (open.empty()) return false;
  for (Session& s : sorted()) close(std::move(s));
  return true;
}

std::vector<Session> Tracker::sorted() const {
  std::vector<Session> out;
  out.reserve(open.size());
  for (const auto& [key, s] : open) out.push_back(s);
  // The key breaks ties between sessions opened by the same Observe call, which share one Start.
  std::stable_sort(out.begin(), out.end(), [](const Session& a, const Session& b) {
    if (a.Start != b.Start) return a.Start < b.Start;
    return a.Key < b.Key;
  });
  return out;
}

// Returns closed sessions first, then the open ones that have reached the minimum. Nothing is
// removed here; closed ones keep coming back until Ack names them.
std::vector<Session> Tracker::Pending() const {
  std::vector<Session> out = done;
  for (auto& s : sorted()) {
    if (s.Seconds >= kMinSeconds) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> Tracker::Playing() const {
  std::vector<std::string> out;
  for (const auto& s : sorted()) out.push_back(s.Name);
  return out;
}

::orvel::games::Saved Tracker::Saved() const { return {sorted(), done}; }

void Tracker::Ack(const std::vector<Session>& batch) {
  std::set<std::string> ids;
  for (const auto& s : batch) {
    // A session sent while open must be sent again with its final length. Its copy in the batch
    // still says Open, so even if it has closed since, the entry in done survives this call.
    if (!s.Open) ids.insert(s.ID);
  }
  if (ids.empty()) return;
  std::erase_if(done, [&](const Session& s) { return ids.count(s.ID) > 0; });
}

base::Result<::orvel::games::Saved> File::Load() {
  auto content = base::ReadFile(path, kMaxSessionsFileBytes);
  if (!content.ok()) {
    // A missing file means nothing has been saved yet, so it gives an empty result; other read
    // failures are reported.
    if (content.error().Is(base::ErrNotExist())) return ::orvel::games::Saved{};
    return base::Wrapf(content.error(), "reading {}", path);
  }
  auto j = base::ParseJson(*content);
  if (!j.ok()) return base::Wrapf(j.error(), "decoding {}", path);
  // The from_json functions report bad fields by throwing; the catch keeps that inside Load and
  // adds the path.
  try {
    return j->get<::orvel::games::Saved>();
  } catch (const std::exception& e) {
    return base::Errorf("decoding {}: {}", path, e.what());
  }
}

base::Error File::Save(const ::orvel::games::Saved& s) {
  base::OrderedJson j = s;
  // A unique temporary name per write ("games.json.tmp-<random>"), flushed before the rename.
  return base::WriteFileAtomic(path, base::DumpJson(j), 0600);
}

}  // namespace orvel::games

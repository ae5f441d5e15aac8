// Games: what Steam has installed, which games are running, and the play sessions made of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace orvel::games {

// ---------------------------------------------------------------------------------------------
// Steam's files

// One installed Steam app, as its app manifest gives it.
struct Manifest {
  std::int64_t AppID = 0;  // at least 1
  std::string Name;        // may be empty
  std::string InstallDir;  // folder name under steamapps/common/; never empty

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The library folder paths of a libraryfolders.vdf text, in order, empty ones left out.
std::vector<std::string> ParseLibraryFolders(std::string_view content);
// The manifest of an appmanifest_<id>.acf text; nullopt when it has no app id or install folder.
std::optional<Manifest> ParseManifest(std::string_view content);
// The Steam folder first, then the folders its library list names, each library key once.
// Empty for an empty steamDir.
std::vector<std::string> Libraries(const std::string& steamDir);
// Steam's folder inside the user's home; empty when the home folder is unknown.
std::string SteamDir();

// Install folder names (lowered) that are Steam's own tools, never games.
bool SteamSkipped(std::string_view lowerDir);

// Where the rules look up Steam apps.
class Manifests {
 public:
  virtual ~Manifests() = default;
  // The first manifest whose Name or InstallDir equals name without regard to case.
  virtual std::optional<Manifest> ByName(std::string_view name) = 0;
  // The manifest of the app installed in <library>/steamapps/common/<installDir>.
  virtual std::optional<Manifest> Lookup(std::string_view library, std::string_view installDir) = 0;
};

// A lazily read, time-limited cache of every known library's manifests. Thread-safe; it never
// calls out while holding its lock.
class SteamIndex : public Manifests {
 public:
  // Knows these library folders. `now` is the clock (the system clock when empty).
  explicit SteamIndex(const std::vector<std::string>& libraries = {}, base::NowFunc now = {});

  std::optional<Manifest> ByName(std::string_view name) override;
  std::optional<Manifest> Lookup(std::string_view library, std::string_view installDir) override;
  // One manifest per app id, Steam's own tools left out, in no defined order.
  std::vector<Manifest> Games();
  struct Counts {
    int Libraries = 0;
    int Manifests = 0;
  };
  // The number of known libraries and of the manifests in them.
  Counts Installed();

  // Records a library folder unless one with the same key is known.
  void add(const std::string& library);

 private:
  struct library {
    std::map<std::string, Manifest> byDir;  // lowered install folder name
    base::Time readAt;
  };
  const library& load(const std::string& key, std::optional<std::string_view> wantDir) REQUIRES(mu);

  base::NowFunc now;
  std::mutex mu;
  std::map<std::string, library> libs GUARDED_BY(mu);
  std::map<std::string, std::string> paths GUARDED_BY(mu);
};

// ---------------------------------------------------------------------------------------------
// Running games

// One running game.
struct Game {
  std::string Key;         // "steam:<appid>", "steam:<dir>", "epic:<name>", "xbox:<dir>" (lowered)
  std::string Name;        // display name
  std::string Source;      // "steam", "epic" or "xbox"
  std::int64_t AppID = 0;  // Steam app id when known

  friend bool operator==(const Game&, const Game&) = default;
};
// key, name, source, appid (left out when 0).
void to_json(base::OrderedJson& j, const Game& g);

// One game installed by the Epic Games Launcher.
struct Install {
  std::string Dir;
  std::string Name;

  friend bool operator==(const Install&, const Install&) = default;
};

// The Epic installs recorded in the launcher's manifests folder (its .item files, in name order).
std::vector<Install> EpicInstalls(const std::string& dir);
// The launcher's manifests folder inside the user's home; empty when the home folder is unknown.
std::string EpicDir();

// The game of a Steam manifest.
Game steamGame(const Manifest& m);

// The path rules that make a running program a game.
struct Rules {
  std::shared_ptr<Manifests> Steam;  // may be null
  std::vector<Install> Epic;

  // The game an executable path belongs to, if any.
  std::optional<Game> Classify(std::string_view path) const;
  // The games of these paths, each key once, in order of first appearance.
  std::vector<Game> Running(const std::vector<std::string_view>& paths) const;
};

// The system's process list.
class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  // All running process ids, ascending.
  virtual base::Result<std::vector<std::int32_t>> Pids(const base::Context& ctx) = 0;
  // The executable's full path of one process.
  virtual base::Result<std::string> Path(std::int32_t pid) = 0;
};
// This platform's lister.
std::shared_ptr<ProcessLister> NewProcessLister();

// What the agent's games loop asks.
class GameWatcher {
 public:
  virtual ~GameWatcher() = default;
  // The games running now. Fails only when the process list cannot be had, or with the context's
  // error once it is cancelled.
  virtual base::Result<std::vector<Game>> Running(const base::Context& ctx) = 0;
};

// Lists processes, remembers their executable paths while they live, and rebuilds its rules from
// disk every 30 minutes. Thread-safe; its lock is always taken before the index's.
class Watcher : public GameWatcher {
 public:
  struct Options {
    std::shared_ptr<ProcessLister> Lister;  // NewProcessLister() when null
    std::string SteamDir;                   // where Libraries() looks
    std::string EpicDir;                    // where EpicInstalls() looks
    base::NowFunc Now;                      // the system clock when empty
  };
  explicit Watcher(Options opts);

  base::Result<std::vector<Game>> Running(const base::Context& ctx) override;

  struct Description {
    int SteamLibraries = 0;
    int SteamGames = 0;  // manifests in those libraries
    int EpicGames = 0;
  };
  // What is installed, for the start-up line.
  Description Describe();
  // The installed Steam games (see SteamIndex::Games).
  std::vector<Manifest> SteamGames();

 private:
  void refreshRules(base::Time now) REQUIRES(mu);

  Options opts;
  std::mutex mu;
  std::map<std::int32_t, std::string> exes GUARDED_BY(mu);  // empty path: could not be read
  Rules rules GUARDED_BY(mu);
  base::Time rulesAt GUARDED_BY(mu);
  std::shared_ptr<SteamIndex> index GUARDED_BY(mu);  // made on first use
};

// The watcher of this Mac: the system's process list, the Steam and Epic folders in the home.
std::shared_ptr<Watcher> NewWatcher();

// ---------------------------------------------------------------------------------------------
// Play sessions

// One play session.
struct Session {
  std::string ID;            // "id": random, fixed at creation
  std::string Key;           // "key": the game's key, fixed at creation
  std::string Name;          // "name": at the latest sighting
  std::string Source;        // "source": fixed at creation
  std::int64_t AppID = 0;    // "appid", left out when 0
  base::Time Start;          // "started_at": the first sighting
  base::Time End;            // "ended_at": the latest sighting
  std::int64_t Seconds = 0;  // "seconds": whole seconds from Start to End
  bool Open = false;         // "open"

  friend bool operator==(const Session&, const Session&) = default;
};
// Keys in the order above; times as local RFC 3339 with the fraction when there is one.
void to_json(base::OrderedJson& j, const Session& s);
// Unknown keys ignored; a missing or null key keeps the zero value. Throws a std::exception on a
// wrong type or a bad time (File::Load catches it).
void from_json(const base::Json& j, Session& s);

// The content of the sessions file.
struct Saved {
  std::vector<Session> Open;  // "open", left out when empty
  std::vector<Session> Done;  // "done", left out when empty

  friend bool operator==(const Saved&, const Saved&) = default;
};
void to_json(base::OrderedJson& j, const Saved& s);
void from_json(const base::Json& j, Saved& s);

// A new random (version 4) UUID text, 36 lowercase characters.
std::string uuid();

// Turns sightings of running games into play sessions. Used by one thread; no locks.
class Tracker {
 public:
  static constexpr std::size_t kMaxDone = 500;

  // newID makes session ids (uuid when empty).
  explicit Tracker(std::function<std::string()> newID = {});

  // Puts saved sessions back: the done ones after those held, the open ones that have an id and
  // a key under their key (a later one replaces an earlier one).
  void Restore(const ::orvel::games::Saved& saved);

  // Closes sessions not seen for more than 120 s (kept when they lasted 60 s), then records the
  // sightings. Whether anything changed.
  bool Observe(base::Time now, const std::vector<Game>& games);
  // Done sessions in order, then open sessions of at least 60 s in start order.
  std::vector<Session> Pending() const;
  // The names of the open sessions' games, in start order (ties by key).
  std::vector<std::string> Playing() const;
  // The record to store.
  ::orvel::games::Saved Saved() const;
  // Forgets the done sessions whose ids are those of closed sessions in batch.
  void Ack(const std::vector<Session>& batch);

 private:
  std::vector<Session> sorted() const;

  std::map<std::string, Session> open;  // by game key
  std::vector<Session> done;            // oldest first, at most kMaxDone
  std::function<std::string()> newID;
};

// An empty tracker with uuid as its id maker.
Tracker NewTracker();

// What the agent's games loop keeps its sessions in.
class GameStore {
 public:
  virtual ~GameStore() = default;
  // The stored sessions; empty and no error when there is no file yet.
  virtual base::Result<Saved> Load() = 0;
  virtual base::Error Save(const Saved& s) = 0;
};

// The largest sessions file read: 500 done sessions and the open ones take well under 1 MiB.
inline constexpr std::int64_t kMaxSessionsFileBytes = 4 << 20;

// The sessions file (games.json in the state folder).
class File : public GameStore {
 public:
  explicit File(std::string path) : path(std::move(path)) {}

  // Missing file: empty, no error. Unreadable (also a FIFO, a device, a folder or a file over
  // kMaxSessionsFileBytes) or undecodable: the error (the caller starts afresh).
  base::Result<::orvel::games::Saved> Load() override;
  // One line of JSON, written through a temporary file (mode 0600, flushed) renamed over it.
  base::Error Save(const ::orvel::games::Saved& s) override;

  const std::string& Path() const { return path; }

 private:
  std::string path;
};

}  // namespace orvel::games

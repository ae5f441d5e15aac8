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

// The places of Steam's folder on Linux inside home, in order: ~/.local/share/Steam, ~/.steam/steam
// (often a link to the former), ~/.steam/debian-installation (Debian's package), and the Flatpak's
// .local/share/Steam and data/Steam. Empty for an empty home.
std::vector<std::string> LinuxSteamDirs(const std::string& home);
// The libraries of several Steam folders: each folder that exists, once by its real path, with
// the libraries its list names (as Libraries() reads them); every library once by its real path
// (a missing one by its own key). A link and its target are one folder, so nothing is read twice.
std::vector<std::string> SteamLibraries(const std::vector<std::string>& steamDirs);

// One non-Steam game added to Steam (its shortcut).
struct Shortcut {
  std::int64_t AppID = 0;  // the shortcut's app id, an unsigned 32-bit value
  std::string Name;

  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};
// The shortcuts of a binary shortcuts.vdf that have an app id and a name, in file order. A damaged
// or cut file gives the entries read whole before the damage.
std::vector<Shortcut> ParseShortcuts(std::string_view data);
// The shortcuts of every user of a Steam folder: userdata/<user>/config/shortcuts.vdf.
std::vector<Shortcut> SteamShortcuts(const std::string& steamDir);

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
  // The manifest of this app id in any known library (none unless a source knows ids).
  virtual std::optional<Manifest> ByAppID(std::int64_t appID) { return std::nullopt; }
};

// A lazily read, time-limited cache of every known library's manifests. Thread-safe; it never
// calls out while holding its lock.
class SteamIndex : public Manifests {
 public:
  // Knows these library folders. `now` is the clock (the system clock when empty).
  explicit SteamIndex(const std::vector<std::string>& libraries = {}, base::NowFunc now = {});

  std::optional<Manifest> ByName(std::string_view name) override;
  std::optional<Manifest> Lookup(std::string_view library, std::string_view installDir) override;
  // Libraries read over a minute ago are read again while the id is missing, as for Lookup.
  std::optional<Manifest> ByAppID(std::int64_t appID) override;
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

// The Epic games of a legendary installed.json (the record the Heroic launcher keeps): each
// entry's "install_path" and "title", both non-empty, in file order.
std::vector<Install> ParseLegendaryInstalled(std::string_view content);
// The same read from a file; none when it is missing, unreadable or larger than 1 MiB.
std::vector<Install> LegendaryInstalls(const std::string& file);
// Where Heroic's legendary records are on Linux: under configHome (XDG_CONFIG_HOME, or
// ~/.config when that is unset or not absolute) and in Heroic's Flatpak. Empty for an empty home.
std::vector<std::string> LinuxLegendaryFiles(const std::string& home,
                                             const std::string& configHome);

// Steam's launch marker in a command line: Steam starts every game (native or Proton, and the
// shortcuts of other games) under a process whose arguments hold "SteamLaunch" "AppId=<id>".
struct Launch {
  std::int64_t AppID = 0;  // 0: no marker
  std::string Dir;         // the install folder of the first game path among the arguments
};
Launch ParseLaunch(const std::vector<std::string>& args);

// The game of a Steam manifest.
Game steamGame(const Manifest& m);

// The path rules that make a running program a game.
struct Rules {
  std::shared_ptr<Manifests> Steam;  // may be null
  std::vector<Install> Epic;
  std::map<std::int64_t, std::string> Shortcuts;  // names of non-Steam games by app id

  // The game an executable path belongs to, if any.
  std::optional<Game> Classify(std::string_view path) const;
  // The games of these paths, each key once, in order of first appearance.
  std::vector<Game> Running(const std::vector<std::string_view>& paths) const;

  // The game a launch marker stands for: a shortcut's name, else the app's manifest, else the
  // install folder its command line names, else "Steam app <id>". None for Steam's own tools.
  std::optional<Game> Launched(const Launch& l) const;
  // As Running, with launch markers: marks[i] is process i's own marker (or null). A marked
  // process is the marker's game, and so is any program the path rules find in the chain under
  // a marker (above(i): the nearest marker above process i, or null; asked only for those).
  std::vector<Game> Running(const std::vector<std::string_view>& paths,
                            const std::vector<const Launch*>& marks,
                            const std::function<const Launch*(std::size_t)>& above) const;
};

// The system's process list.
class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  // All running process ids, ascending.
  virtual base::Result<std::vector<std::int32_t>> Pids(const base::Context& ctx) = 0;
  // The executable's full path of one process.
  virtual base::Result<std::string> Path(std::int32_t pid) = 0;
  // The arguments of one process's command line, cut after kMaxArgsBytes. Listers that cannot
  // tell fail (the default); launch markers then go unseen.
  virtual base::Result<std::vector<std::string>> Args(std::int32_t pid);
  // The parent's process id (the default fails).
  virtual base::Result<std::int32_t> Parent(std::int32_t pid);
};
// How much of a command line is read: Steam's marker and the game's path come first.
inline constexpr std::int64_t kMaxArgsBytes = 32 << 10;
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
    // Linux: more Steam folders (read as SteamLibraries() does, after SteamDir), legendary
    // records of Heroic's Epic games, and whether Steam's launch markers name running games.
    std::vector<std::string> SteamDirs;
    std::vector<std::string> LegendaryFiles;
    bool Launches = false;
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
  base::Result<std::vector<Game>> launched(const base::Context& ctx,
                                           const std::vector<std::int32_t>& pids,
                                           const std::vector<std::string_view>& paths) REQUIRES(mu);

  Options opts;
  std::mutex mu;
  std::map<std::int32_t, std::string> exes GUARDED_BY(mu);  // empty path: could not be read
  Rules rules GUARDED_BY(mu);
  base::Time rulesAt GUARDED_BY(mu);
  std::shared_ptr<SteamIndex> index GUARDED_BY(mu);  // made on first use
  // Each process's launch marker, read once while its id lives (AppID 0: none; an empty command
  // line is read again). Read only with opts.Launches.
  std::map<std::int32_t, Launch> launches GUARDED_BY(mu);
};

// This edition's watcher: the system's process list, and the Steam and Epic folders in the home
// (the Mac's places; on Linux, Steam's and Heroic's, with Steam's launch markers).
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
  // Ends every open session at its last sighting, as closing does (kept when it lasted 60 s):
  // the machine is going to sleep, and sleep is not play. Whether anything changed.
  bool EndAll();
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
  void close(Session s);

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

// Tells the games loop when the machine goes to sleep and when it wakes.
class SleepWatch {
 public:
  virtual ~SleepWatch() = default;
  // Calls onSleep(true) before each sleep and onSleep(false) after each wake, from the calling
  // thread, until ctx ends (then no error) or watching fails (its error; it is not retried).
  virtual base::Error Watch(const base::Context& ctx, std::function<void(bool)> onSleep) = 0;
};
// This edition's sleep watch: logind's PrepareForSleep on the system bus in the Linux program;
// none (null) in the Mac program, where sessions rely on the two-minute rule alone.
std::shared_ptr<SleepWatch> NewSleepWatch();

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

// remote.json: the local switch for remote control and the apps the service may start. Read
// with a cache keyed on the file's modification time and size; written atomically.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"

namespace orvel::remote {

// One allowed app.
struct Entry {
  std::string Name;
  std::string Path;               // an app bundle, a file or a link
  std::vector<std::string> Args;  // omitted from the file when empty

  // "app:" and the first 16 hex digits of SHA-256 over "<len>:<text>," of name, path, each arg.
  std::string ID() const;
  friend bool operator==(const Entry&, const Entry&) = default;
};
void to_json(base::OrderedJson& j, const Entry& e);

struct Settings {
  bool Enabled = false;
  std::vector<Entry> Apps;
};
void to_json(base::OrderedJson& j, const Settings& s);

// Limits applied when reading.
struct SettingsLimits {
  static constexpr std::size_t kMaxEntries = 100;
  static constexpr std::size_t kMaxNameBytes = 80;
  static constexpr std::int64_t kMaxFileBytes = 1 << 20;
};

// The file's text as parsed and cleaned: unknown keys ignored, blank names/paths dropped, at most
// 100 entries, names cut to 80 bytes. `path` only goes into the error text.
base::Result<Settings> ParseSettings(std::string_view text, const std::string& path);

class File {
 public:
  // Stores the path; reads nothing.
  explicit File(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  // The settings; a missing file is off with no entries and no error.
  base::Result<Settings> Load();
  // Load; an error counts as off.
  bool Enabled();
  // An unreadable file can be switched off (it is replaced by an empty, disabled one), never on.
  base::Error SetEnabled(bool on);
  // Creates a disabled file with one entry when there is no file at all.
  base::Error EnsureExists(const std::string& name, const std::string& path,
                           const std::vector<std::string>& args);
  // Creates a disabled file with these entries when there is no file at all.
  base::Error EnsureExists(const std::vector<Entry>& entries);

 private:
  base::Error save(bool enabled, const std::vector<Entry>& entries);

  const std::string path_;
  std::mutex mu_;
  std::string stamp_ GUARDED_BY(mu_);  // empty = nothing cached
  Settings last_ GUARDED_BY(mu_);
  std::mutex write_mu_;  // one save at a time within this process
};

// The entries a new settings file starts with (the edition's own: Calculator on a Mac, none on
// Linux, where no path is common to every desktop).
std::vector<Entry> DefaultApps();

}  // namespace orvel::remote

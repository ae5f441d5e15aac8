#include "remote/settings.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"

namespace orvel::remote {

namespace {

// The fields of one entry; a key of the wrong type fails, null leaves the field empty.
base::Error stringField(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("{}: want a text, have {}", key, it->type_name());
  out = it->get<std::string>();
  return {};
}

// Strict about types but lenient about absence: a missing or null key keeps its default, while a
// wrong type fails the whole file, so no half-read settings are used.
base::Result<Settings> decode(const base::Json& j) {
  Settings s;
  if (j.is_null()) return s;
  if (!j.is_object()) return base::Errorf("want an object, have {}", j.type_name());
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean())
      return base::Errorf("enabled: want true or false, have {}", it->type_name());
    s.Enabled = it->get<bool>();
  }
  auto apps = j.find("apps");
  if (apps == j.end() || apps->is_null()) return s;
  if (!apps->is_array()) return base::Errorf("apps: want a list, have {}", apps->type_name());
  for (const auto& a : *apps) {
    Entry e;
    if (a.is_null()) {
      // A null entry becomes a blank one, which clean() then drops.
      s.Apps.push_back(e);
      continue;
    }
    if (!a.is_object()) return base::Errorf("apps: want an object, have {}", a.type_name());
    if (auto err = stringField(a, "name", e.Name)) return err;
    if (auto err = stringField(a, "path", e.Path)) return err;
    if (auto it = a.find("args"); it != a.end() && !it->is_null()) {
      if (!it->is_array()) return base::Errorf("args: want a list, have {}", it->type_name());
      for (const auto& v : *it) {
        if (v.is_null()) {
          // A null argument becomes an empty text, so the later arguments keep their positions.
          e.Args.emplace_back();
        } else if (v.is_string()) {
          e.Args.push_back(v.get<std::string>());
        } else {
          return base::Errorf("args: want a text, have {}", v.type_name());
        }
      }
    }
    s.Apps.push_back(std::move(e));
  }
  return s;
}

// Arguments are left as they are, since spaces may matter to the started program.
std::vector<Entry> clean(std::vector<Entry> in) {
  std::vector<Entry> out;
  for (auto& e : in) {
    e.Name = std::string(base::TrimSpace(e.Name));
    e.Path = std::string(base::TrimSpace(e.Path));
    // The limit counts kept entries, so blank ones do not use up a place.
    if (e.Name.empty() || e.Path.empty() || out.size() >= SettingsLimits::kMaxEntries) continue;
    if (e.Name.size() > SettingsLimits::kMaxNameBytes) e.Name.resize(SettingsLimits::kMaxNameBytes);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// The length prefixes keep field borders in the hash: ("ab", "c") feeds "2:ab,1:c," and ("a",
// "bc") feeds "1:a,2:bc,". Changing a name, path or argument changes the ID.
std::string Entry::ID() const {
  std::string fed;
  auto feed = [&fed](const std::string& s) {
    fed += std::to_string(s.size());
    fed += ':';
    fed += s;
    fed += ',';
  };
  feed(Name);
  feed(Path);
  for (const auto& a : Args) feed(a);
  return "app:" + base::HexEncode(base::SHA256(fed)).substr(0, 16);
}

void to_json(base::OrderedJson& j, const Entry& e) {
  j = base::OrderedJson::object();
  j["name"] = e.Name;
  j["path"] = e.Path;
  if (!e.Args.empty()) j["args"] = e.Args;
}

void to_json(base::OrderedJson& j, const Settings& s) {
  j = base::OrderedJson::object();
  j["enabled"] = s.Enabled;
  j["apps"] = base::OrderedJson::array();
  for (const auto& e : s.Apps) j["apps"].push_back(e);
}

base::Result<Settings> ParseSettings(std::string_view text, const std::string& path) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok()) return base::Wrapf(parsed.error(), "parsing {}", path);
  auto s = decode(*parsed);
  if (!s.ok()) return base::Wrapf(s.error(), "parsing {}", path);
  s->Apps = clean(std::move(s->Apps));
  return s;
}

base::Result<Settings> File::Load() {
  // The file is looked at and read outside the lock; only the cache is touched under it.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) {
      std::lock_guard lock(mu_);
      stamp_.clear();
      last_ = Settings{};
      return Settings{};
    }
    return base::Wrapf(base::FromErrno(e), "stat {}", path_);
  }
  std::string stamp = std::to_string(base::ModTimeNs(st)) + "/" + std::to_string(st.st_size);
  {
    std::lock_guard lock(mu_);
    if (!stamp_.empty() && stamp == stamp_) return last_;
  }
  if (st.st_size > SettingsLimits::kMaxFileBytes) return base::Errorf("{} is too large", path_);
  // A folder gives the error a read of it gives, unchanged; other kinds of file are refused
  // before any read.
  if (S_ISDIR(st.st_mode)) return base::Wrapf(base::FromErrno(EISDIR), "read {}", path_);
  auto text = base::ReadFile(path_, SettingsLimits::kMaxFileBytes);
  if (!text.ok()) return base::Wrapf(text.error(), "reading {}", path_);
  auto s = ParseSettings(*text, path_);
  if (!s.ok()) return s.error();
  // A stamp of what was read: a file replaced meanwhile has another one and is read again.
  std::lock_guard lock(mu_);
  stamp_ = stamp;
  last_ = *s;
  return s;
}

bool File::Enabled() {
  auto s = Load();
  return s.ok() && s->Enabled;
}

base::Error File::SetEnabled(bool on) {
  auto s = Load();
  // Writes back the cleaned entries, so switching also removes blank entries and unknown keys from
  // the file.
  if (s.ok()) return save(on, s->Apps);
  if (on) return s.error();
  // Switching off must work even when the file cannot be read; its entries are lost in exchange.
  return save(false, {});
}

base::Error File::EnsureExists(const std::string& name, const std::string& path,
                               const std::vector<std::string>& args) {
  struct stat st {};
  // Whatever exists at the path is kept, even if it does not parse.
  if (::stat(path_.c_str(), &st) == 0) return {};
  return save(false, {Entry{name, path, args}});
}

base::Error File::EnsureExists(const std::vector<Entry>& entries) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) return {};
  return save(false, entries);
}

base::Error File::save(bool enabled, const std::vector<Entry>& entries) {
  base::OrderedJson j = Settings{enabled, entries};
  std::string text = base::DumpJsonIndented(j, 2) + "\n";
  {
    std::lock_guard w(write_mu_);
    // On a first run the directory may not exist yet; 0700 keeps it to the user.
    if (auto err = base::MkdirAll(base::DirName(path_), 0700)) return err;
    // A unique temporary name per write ("remote.json.tmp-<random>"): the terminal and the app
    // may write at the same time.
    if (auto err = base::WriteFileAtomic(path_, text, 0600)) {
      return err;
    }
  }
  std::lock_guard lock(mu_);
  // The new file could share its size and time tick with the cached one, so the next Load is made
  // to read it.
  stamp_.clear();
  return {};
}

}  // namespace orvel::remote

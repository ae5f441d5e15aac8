/*
 * Turns a State into indented JSON and back, and keeps it in one file. Save encodes before it
 * touches the disk, makes the folder, then hands the text to an atomic write. Load reads with a
 * size limit, parses and converts, and tells a missing file apart from one that can't be read.
 * Exceptions thrown during conversion stop in these two methods, which return them as an Error.
 */
#include "store/state.h"

#include <stdexcept>

#include "base/files.h"
#include "base/strings.h"

namespace orvel::store {

void to_json(base::OrderedJson& j, const State& s) {
  j = base::OrderedJson::object();
  if (!s.DeviceCode.empty()) j["device_code"] = s.DeviceCode;
  if (s.Paired) j["paired"] = true;
  if (!s.Name.empty()) j["name"] = s.Name;
}

void from_json(const base::Json& j, State& s) {
  // Reset first, so an object used again can't keep fields that the JSON leaves out.
  s = State{};
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw std::invalid_argument("cannot decode " + std::string(j.type_name()) + " into the state");
  }
  if (auto it = j.find("device_code"); it != j.end() && !it->is_null()) {
    s.DeviceCode = it->get<std::string>();
  }
  if (auto it = j.find("paired"); it != j.end() && !it->is_null()) s.Paired = it->get<bool>();
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) s.Name = it->get<std::string>();
}

std::string Encode(const State& s) {
  base::OrderedJson j = s;
  return base::DumpJsonIndented(j, 2);
}

File NewFile(std::string path) { return File(std::move(path)); }

base::Result<State> File::Load() {
  auto data = base::ReadFile(path, kMaxStateFileBytes);
  if (!data.ok()) {
    if (data.error().Is(base::ErrNotExist())) return State{};
    return base::Wrapf(data.error(), "reading {}", path);
  }
  auto parsed = base::ParseJson(*data);
  if (!parsed.ok()) return base::Wrapf(parsed.error(), "parsing {}", path);
  try {
    return parsed->get<State>();
  } catch (const std::exception& e) {
    return base::Wrapf(base::Error::New(e.what()), "parsing {}", path);
  }
}

base::Error File::Save(const State& s) {
  std::string text;
  try {
    text = Encode(s);
  } catch (const std::exception& e) {
    return base::Wrapf(base::Error::New(e.what()), "encoding state");
  }
  text += '\n';

  const std::string dir = base::DirName(path);
  if (base::Error e = base::MkdirAll(dir, 0700); e) return base::Wrapf(e, "creating {}", dir);

  base::Error e =
      base::WriteFileAtomic(path, text, 0600, {.tempPrefix = "agent-", .tempSuffix = ".json.tmp"});
  // Only a failure to create the temporary file is reworded; one at another step keeps its own
  // message, such as "replacing <path>: …".
  if (const auto* f = e.As<base::AtomicFailure>(); f && f->step == base::AtomicFailure::kCreate) {
    return base::Wrapf(f->cause, "creating temporary state file");
  }
  return e;
}

}  // namespace orvel::store

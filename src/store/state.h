// The link between this Mac and the owner's account, and the file that keeps it ("agent.json").
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace orvel::store {

// The stored link. All empty: not linked, and no device code yet.
struct State {
  std::string DeviceCode;  // "device_code", omitted when empty
  bool Paired = false;     // "paired", omitted when false
  std::string Name;        // "name", omitted when empty

  // Paired with a device code.
  bool Linked() const { return Paired && !DeviceCode.empty(); }

  friend bool operator==(const State&, const State&) = default;
};

// Keys in the order above, empty ones left out.
void to_json(base::OrderedJson& j, const State& s);
// Unknown keys and null values are ignored; throws nlohmann's exceptions on a wrong shape
// (callers catch).
void from_json(const base::Json& j, State& s);

// Where the agent keeps its link.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // A missing file is an empty State and no error.
  virtual base::Result<State> Load() = 0;
  virtual base::Error Save(const State& s) = 0;
};

// The largest state file read: the link is a few hundred bytes; more is not ours.
inline constexpr std::int64_t kMaxStateFileBytes = 64 << 10;

// The state file. Holds only its path; no lock (one thread loads and saves).
class File : public StateStore {
 public:
  explicit File(std::string path) : path(std::move(path)) {}

  const std::string& Path() const { return path; }

  // Errors: "reading <path>: …" (also for a FIFO, a device, a folder or a file over
  // kMaxStateFileBytes), "parsing <path>: …" (with an empty State).
  base::Result<State> Load() override;
  // Writes the indented JSON and a newline through "agent-<random>.json.tmp" in the same folder
  // (0600, flushed to disk, renamed over the file). A failure leaves the old file and no
  // temporary file behind; leftovers of earlier saves that were cut short are removed.
  base::Error Save(const State& s) override;

 private:
  std::string path;
};

File NewFile(std::string path);

// The encoded form: two blanks of indentation per level, no trailing newline.
std::string Encode(const State& s);

}  // namespace orvel::store

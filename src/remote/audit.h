// The owner's record of what the service had this machine do: "remote-audit.jsonl" in the state
// folder, one JSON object a line, each holding the SHA-256 of the line before it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orvel::remote {

inline constexpr const char* kAuditFile = "remote-audit.jsonl";

// Appends records. A line is written with one write at the end of the file, so a kill leaves
// every earlier line whole; a line cut short by a kill is cut off before the next one. When a
// line would take the file past maxBytes, the file is rewritten atomically with the newest lines
// under a first line ("rotated") that records how many lines went and the SHA-256 of the last of
// them, which is what the first kept line is chained to.
class Audit {
 public:
  static constexpr std::size_t kMaxBytes = 1 << 20;

  explicit Audit(std::string path, base::NowFunc now = {}, std::size_t maxBytes = kMaxBytes);

  const std::string& Path() const { return path_; }

  // A remote command and its answer: code "ok" (message empty) or the failure's code and message.
  base::Error Command(std::string_view id, std::string_view kind, std::string_view args,
                      std::string_view code, std::string_view message);
  // A live session opened on this channel.
  base::Error SessionOpened(std::string_view channel);
  // A live session closed: why, and its batches (refused ones by reason).
  base::Error SessionClosed(std::string_view channel, std::string_view reason,
                            std::uint64_t applied,
                            const std::map<std::string, std::uint64_t>& refused);

  // One record: "time", "event", the fields (outside text in them escaped and cut), "prev".
  base::Error Append(std::string_view event, base::OrderedJson fields);

 private:
  base::Error rotate(int fd, std::string_view line);

  const std::string path_;
  const base::NowFunc now_;
  const std::size_t max_;
  std::mutex mu_;  // one append at a time within this process
};

// What a reading of the file found: the lines in readable form, oldest first, and whether the
// chain holds.
struct AuditReport {
  std::vector<std::string> lines;
  std::size_t records = 0;  // whole lines read
  bool holds = true;
  // Where it breaks: the line's number (from 1) and why; 0 when it holds.
  std::size_t brokenAt = 0;
  std::string why;
};

// Reads the file and checks its chain. A missing file is an empty record that holds; a file that
// cannot be read is an error.
base::Result<AuditReport> ReadAudit(const std::string& path);

// The hash a line is chained to: lower-case hex SHA-256 of its bytes without the newline.
std::string AuditHash(std::string_view line);

}  // namespace orvel::remote

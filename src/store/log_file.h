// The agent's log file ("agent.log"): append-only, emptied once it has grown past its cap.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/thread_annotations.h"

namespace orvel::store {

// The cap of every log that OpenLog opens.
inline constexpr std::int64_t kLogMax = 1048576;

// A log writer safe to share between threads. The size check comes before each write, so the
// file may pass the cap by the last line; the next line empties it first. No rotation, no backup.
class LogFile : public base::Writer {
 public:
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes the bytes whole; on a failed truncation nothing is written (count 0 and the error).
  base::Result<std::size_t> Write(std::string_view bytes) override;
  // Closes the file; later writes fail.
  base::Error Close();

  const std::string& Path() const { return path; }

 private:
  friend base::Result<std::shared_ptr<LogFile>> openLog(const std::string& path, std::int64_t max);
  LogFile(std::string path, base::Fd fd, std::int64_t size, std::int64_t max);
  base::Error truncate() REQUIRES(mu);

  std::mutex mu;
  const std::string path;
  base::Fd f GUARDED_BY(mu);  // none after a failed truncation or Close
  std::int64_t size GUARDED_BY(mu) = 0;
  const std::int64_t max;
  bool closed GUARDED_BY(mu) = false;
};

// Opens (creating with 0600) the log at path in append mode, capped at kLogMax. A symbolic link
// or anything but a regular file there is refused.
// Errors: "opening <path>: …", "truncating <path>: …".
base::Result<std::shared_ptr<LogFile>> OpenLog(const std::string& path);
// OpenLog with the cap given (tests use small caps).
base::Result<std::shared_ptr<LogFile>> openLog(const std::string& path, std::int64_t max);

}  // namespace orvel::store

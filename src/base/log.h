// The program's logger: each line "YYYY/MM/DD HH:MM:SS message\n" in one write to its sink.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace orvel::base {

// A byte sink that takes whole lines.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

// A cheap shared handle; copies write to the same sink. A default Logger discards everything.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Writer> sink, NowFunc now = {});
  // A logger that hands each finished line to `line` (tests).
  static Logger ToFunction(std::function<void(std::string_view)> line, NowFunc now = {});

  // Writes one line: stamp, blank, message, and a newline when the message has none.
  void Print(std::string_view message) const;
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... args) const {
    if (sink_) Print(fmt::format(f, std::forward<A>(args)...));
  }
  bool discards() const { return sink_ == nullptr; }

 private:
  std::shared_ptr<Writer> sink_;
  NowFunc now_;
};

}  // namespace orvel::base

#include "base/log.h"

#include "base/strings.h"

namespace orvel::base {

namespace {

class FunctionWriter : public Writer {
 public:
  explicit FunctionWriter(std::function<void(std::string_view)> f) : f_(std::move(f)) {}
  Result<std::size_t> Write(std::string_view bytes) override {
    f_(bytes);
    return bytes.size();
  }

 private:
  std::function<void(std::string_view)> f_;
};

}  // namespace

Logger::Logger(std::shared_ptr<Writer> sink, NowFunc now)
    : sink_(std::move(sink)), now_(std::move(now)) {}

Logger Logger::ToFunction(std::function<void(std::string_view)> line, NowFunc now) {
  return Logger(std::make_shared<FunctionWriter>(std::move(line)), std::move(now));
}

void Logger::Print(std::string_view message) const {
  if (!sink_) return;
  std::string line = FormatLogStamp(now_ ? now_() : base::Now());
  line += ' ';
  // One event is one line, whatever text reached the message.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line += EscapeControls(message);
  line += '\n';
  // A sink that fails has nowhere to report it; the line is lost.
  (void)sink_->Write(line);
}

}  // namespace orvel::base

// The login service's property list, built as text so its bytes are the same for the same inputs.
#pragma once

#include <string>
#include <string_view>

namespace orvel::service {

// The Terminal install's property list: no bundle identifier, ProcessType Background.
std::string Plist(const std::string& program, const std::string& logPath);
// The app's property list: names kBundleID and marks the job Interactive.
std::string AppPlist(const std::string& program, const std::string& logPath);

namespace detail {
// Any bundle identifier; empty gives the Terminal form.
std::string plist(const std::string& program, const std::string& logPath,
                  const std::string& bundleID);
// XML escaping of an inserted value; invalid UTF-8 and characters outside XML become U+FFFD.
std::string escape(std::string_view s);
}  // namespace detail

}  // namespace orvel::service

// Helpers for this folder's tests: temporary folders and a recording command runner.
#pragma once

#include "base/testing/files.h"
#include "base/testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace orvel::service::testing {

using TempDir = base::testing::TempDir;

using base::testing::modeOf;
using base::testing::readFile;
using base::testing::writeFile;

// Records every command line ("launchctl bootout gui/501/app.orvel.agent") and answers from a
// script: a command line starting with a scripted prefix fails with that output (up to `times`
// times; negative for always); one starting with a prefix in `answers` succeeds with that output.
class Recorder {
 public:
  struct Failure {
    std::string output;
    int times = -1;
    std::string error = "exit status 1";
  };
  std::vector<std::string> lines;
  std::map<std::string, Failure> failures;
  std::map<std::string, std::string> answers;

  base::Runner runner() {
    return [this](const base::Context&, const base::Command& c) {
      std::string line = c.name;
      for (const std::string& a : c.args) line += " " + a;
      lines.push_back(line);
      for (auto& [prefix, f] : failures) {
        if (line.starts_with(prefix) && f.times != 0) {
          if (f.times > 0) --f.times;
          return base::ProcessResult{f.output + "\n", base::Error::New(f.error)};
        }
      }
      for (const auto& [prefix, out] : answers) {
        if (line.starts_with(prefix)) return base::ProcessResult{out + "\n", {}};
      }
      return base::ProcessResult{"", {}};
    };
  }
};

}  // namespace orvel::service::testing

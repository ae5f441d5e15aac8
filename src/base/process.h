// Starting programs without a shell and capturing what they print.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace orvel::base {

struct ProcessOptions {
  std::vector<std::string> argv;                 // argv[0] is the program
  bool searchPath = true;                        // look argv[0] up on PATH when it has no "/"
  std::vector<std::string> extraEnv;             // "KEY=value"; replaces any inherited KEY
  bool mergeStderr = false;                      // stdout and stderr into one capture
  bool capture = true;                           // false: output goes nowhere (/dev/null)
  std::size_t maxOutput = 16 << 20;              // bytes kept; more is read and dropped
  Duration pipeGrace = std::chrono::seconds(1);  // wait for the pipe after exit or kill
};

// The payload of an error for a program that ran but did not succeed.
struct ExitStatus {
  int code = -1;   // exit status, or -1 when killed by a signal
  int signal = 0;  // the signal that ended it, or 0
};

struct ProcessResult {
  std::string output;  // what it printed (as far as captured), also on failure
  // No error on exit status 0. Otherwise: a start failure ("fork/exec <prog>: <cause>", with
  // ErrNotExist for a missing program), "exit status N" or "signal: killed" (payload ExitStatus),
  // or the context's error when the context ended it (the child is killed).
  Error err;
};

// Runs a program to its end. When ctx ends, the child is killed (SIGKILL) and waited for.
ProcessResult RunProcess(const Context& ctx, const ProcessOptions& opts);

// The injected form used by code that runs tools: program name and arguments, combined output or
// not. Tests replace it with a recorder.
struct Command {
  std::string name;
  std::vector<std::string> args;
};
using Runner = std::function<ProcessResult(const Context&, const Command&)>;

// Finds a program on PATH (or checks a path with "/"); empty when not found or not executable.
std::string LookPath(const std::string& name);

// The soft limit of open descriptors raised toward want: never above hard, never lowered.
std::uint64_t RaisedLimit(std::uint64_t soft, std::uint64_t hard, std::uint64_t want);
// Raises this process's soft descriptor limit to RaisedLimit(soft, hard, want). launchd starts
// agents with 256, which a live session with many connections and tool runs can use up.
Error RaiseDescriptorLimit(std::uint64_t want);

}  // namespace orvel::base

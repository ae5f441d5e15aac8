// For tests: a private bus daemon, and programs started beside it (mocks, players), all stopped
// when their handles go away. Never the machine's own buses. Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/testing/devservice.h"
#include "dbus/dbus.h"

extern char** environ;

namespace orvel::dbus::testing {

// A started program in a process group of its own, killed (with its children) at destruction.
class Child {
 public:
  // Starts argv (looked up on PATH) with extra "KEY=value" entries; its stdout is readable
  // through Line() when captureOut, else discarded.
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, bool captureOut,
                                      std::string* why_not) {
    std::string prog = base::LookPath(argv.at(0));
    if (prog.empty()) {
      *why_not = argv[0] + " is not installed";
      return nullptr;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      *why_not = "pipe failed";
      return nullptr;
    }
    base::Fd outRead(out[0]), outWrite(out[1]);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; e++) {
      std::string kv = *e;
      bool replaced = false;
      for (const auto& x : env) {
        if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
      }
      if (!replaced) envs.push_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> av, ev;
    std::vector<std::string> args = argv;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (captureOut) {
      posix_spawn_file_actions_adddup2(&fa, outWrite.get(), 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, &at, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) {
      *why_not = "cannot start " + argv[0];
      return nullptr;
    }
    auto c = std::unique_ptr<Child>(new Child());
    c->pid_ = pid;
    c->out_ = std::move(outRead);
    return c;
  }

  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // what it started, if anything is left
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // The next line of its output, waiting at most `limit`; empty when none came.
  std::string Line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return base::testing::ReadLine(out_.get(), limit);
  }

  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  base::Fd out_;
};

// A private bus daemon (session configuration) and its address.
struct PrivateBus {
  std::unique_ptr<Child> daemon;
  std::string address;

  static std::unique_ptr<PrivateBus> Start(std::string* why_not) {
    auto d =
        Child::Start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                     {}, true, why_not);
    if (!d) return nullptr;
    auto b = std::make_unique<PrivateBus>();
    b->address = d->Line();
    if (b->address.empty()) {
      *why_not = "dbus-daemon printed no address";
      return nullptr;
    }
    b->daemon = std::move(d);
    return b;
  }

  // Waits (at most 20 s) until someone owns the name on this bus.
  bool WaitForName(const std::string& name) {
    auto bus = Bus::Address(address);
    if (!bus.ok()) return false;
    for (int i = 0; i < 400; i++) {
      auto has = (*bus)->NameHasOwner(base::Context::Background(), name, std::chrono::seconds(5));
      if (has.ok() && *has) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

}  // namespace orvel::dbus::testing

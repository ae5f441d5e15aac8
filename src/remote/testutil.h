// Fakes shared by the remote-control tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "remote/remote.h"

namespace orvel::remote::testing {

using TempDir = base::testing::TempDir;

// Records every call; answers with the configured errors.
class FakeSystem : public System {
 public:
  remote::Caps caps{"test", true, true, true, true};
  std::map<std::string, base::Error> fail;  // by operation name
  std::vector<std::string> existing;
  bool record = true;  // false: keep no calls (long fuzzing runs)

  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  remote::Caps Caps() override { return caps; }
  bool Exists(const std::string& p) override {
    return std::find(existing.begin(), existing.end(), p) != existing.end();
  }
  base::Error Key(const std::string& n) override { return rec("Key", n); }
  base::Error Media(const std::string& a) override { return rec("Media", a); }
  base::Error MouseButton(const std::string& n, bool down) override {
    return rec("MouseButton", n + (down ? " down" : " up"));
  }
  base::Error MouseMove(int dx, int dy) override {
    return rec("MouseMove", fmt::format("{} {}", dx, dy));
  }
  base::Error Open(const std::string& t, const std::vector<std::string>& a) override {
    std::string s = t;
    for (const auto& x : a) s += " " + x;
    return rec("Open", s);
  }
  base::Error Power(const std::string& a) override { return rec("Power", a); }
  base::Error Scroll(int dx, int dy) override {
    return rec("Scroll", fmt::format("{} {}", dx, dy));
  }
  base::Error SetVolume(int l) override { return rec("SetVolume", std::to_string(l)); }
  base::Error TypeText(const std::string& t) override { return rec("TypeText", t); }

 private:
  base::Error rec(const std::string& op, const std::string& arg) {
    std::lock_guard l(mu);
    if (record) calls.push_back(op + " " + arg);
    auto it = fail.find(op);
    return it == fail.end() ? base::Error() : it->second;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Collects log lines (without their stamp) and lets a test wait for one.
class LogLines {
 public:
  base::Logger logger() {
    return base::Logger::ToFunction([this](std::string_view line) {
      std::lock_guard l(mu_);
      std::string s(line);
      if (s.size() > 20) s = s.substr(20);  // "YYYY/MM/DD HH:MM:SS "
      while (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(s);
      cv_.notify_all();
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Waits (a few seconds at most) until a line equal to `want` was logged.
  bool waitFor(const std::string& want) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] {
      return std::find(lines_.begin(), lines_.end(), want) != lines_.end();
    });
  }
  void clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

using FakeClock = base::testing::FakeClock;

// A sleep that returns only when the test ticks it (or its context ends).
class Ticker {
 public:
  base::SleepFunc func() {
    return [this](const base::Context& ctx, base::Duration) -> base::Error {
      auto hook = ctx.on_cancel([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      std::unique_lock l(mu_);
      waiting_++;
      cv_.notify_all();
      cv_.wait(l, [&] { return ticks_ > 0 || ctx.done(); });
      waiting_--;
      if (ctx.done()) return ctx.err();
      ticks_--;
      return {};
    };
  }
  // Lets one waiting sleep return, once a sleeper is there.
  void tick() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return waiting_ > 0; });
    ticks_++;
    cv_.notify_all();
  }
  // Waits until a sleeper is waiting again (the previous round is over).
  bool waitSleeper() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return waiting_ > 0 && ticks_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  int ticks_ = 0;
};

// A live channel that hands its callback to the test.
class FakeListener : public Listener {
 public:
  base::Error result;
  bool block = false;  // wait for the context's end instead of answering

  base::Error Listen(const base::Context& ctx, const std::string& channel,
                     ListenCallback cb) override {
    {
      std::lock_guard l(mu);
      channels.push_back(channel);
      callbacks.push_back(cb);
      contexts.push_back(ctx);
    }
    if (block) {
      ctx.wait();
      return ctx.err();
    }
    return result;
  }
  std::mutex mu;
  std::vector<std::string> channels;
  std::vector<ListenCallback> callbacks;
  std::vector<base::Context> contexts;
};

}  // namespace orvel::remote::testing

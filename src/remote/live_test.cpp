/*
 * Checks the live input session from the signing of a message to the mouse and keyboard calls it
 * causes. The first tests call NewSession, Sign, Verify and the detail helpers directly. The later
 * ones build a Live, whose start() runs a remote_session_start command and whose send() plays the
 * far side: it signs a batch and hands it to the callback the fake listener caught. Results are
 * read from the recorded system calls, the log lines and the poke counter, while the session's
 * clock and the watcher's sleep move when a test says so.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "remote/detail.h"
#include "remote/remote.h"
#include "remote/session.h"
#include "remote/testutil.h"

namespace orvel::remote {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeListener;
using testing::FakeSystem;
using testing::LogLines;
using testing::TempDir;
using testing::Ticker;

TEST(Session, NewKeyAndSign) {
  auto s = NewSession(base::FromUnix(100));
  ASSERT_TRUE(s.ok());
  // 13 is the length of "orvel-remote-"; the 32 characters after it must be lowercase hex, which
  // the search from position 13 below checks.
  EXPECT_EQ(s->Channel.size(), 13u + 32u);
  EXPECT_EQ(s->Channel.rfind("orvel-remote-", 0), 0u);
  EXPECT_EQ(s->Channel.find_first_not_of("0123456789abcdef", 13), std::string::npos);
  // Key() is the text form of the raw key: 32 bytes make 44 base64 characters with padding.
  // Signing uses the raw bytes.
  EXPECT_EQ(s->Key().size(), 44u);
  EXPECT_EQ(base::Base64StdDecode(s->Key()), s->key);
  EXPECT_EQ(s->used, s->started);
  // The start time is the same, so the difference can only come from the key being generated anew
  // for each session.
  EXPECT_NE(NewSession(base::FromUnix(100))->key, s->key);

  // Computed independently (Python's hmac module).
  std::string key;
  // The key is the bytes 0 to 31, so the expected digest can be recomputed elsewhere. It pins how
  // channel, counter and message are joined before signing; a change there would shut out the
  // other side.
  for (int i = 0; i < 32; i++) key.push_back(static_cast<char>(i));
  EXPECT_EQ(base::HexEncode(
                Sign(key, "orvel-remote-00112233445566778899aabbccddeeff", 42, R"([["m",1,2]])")),
            "49177f8ffc9b0f6792429cb64ea56c22f680ecd5c90d420b12e8fc47e37ffbc8");
}

// Two limits apply, and each is reached at its exact second: 300 s since the last use and 1800 s
// since the start.
TEST(Session, Expired) {
  Session s;
  s.started = s.used = base::FromUnix(0);
  EXPECT_FALSE(s.Expired(base::FromUnix(299)));
  EXPECT_TRUE(s.Expired(base::FromUnix(300)));
  // Use at 1700 keeps the idle time at 99 s and then 100 s, so only the total age can end the
  // session here.
  s.used = base::FromUnix(1700);
  EXPECT_FALSE(s.Expired(base::FromUnix(1799)));
  EXPECT_TRUE(s.Expired(base::FromUnix(1800)));  // however busy
}

// The error shows which check fired first, so the order is part of the contract. An error that
// tests false means the message was accepted.
TEST(Session, VerifyChecksInOrder) {
  base::Time t0 = base::FromUnix(1000);
  Session s = *NewSession(t0);
  auto sig = [&](std::uint64_t c, const std::string& m) {
    return base::Base64StdEncode(Sign(s.key, s.Channel, c, m));
  };
  const std::string notSigned = "the message is not signed with the session's key";
  EXPECT_EQ(Verify(nullptr, t0, 1, "[]", sig(1, "[]")).message(), "no remote session");
  EXPECT_FALSE(Verify(&s, t0 + 1s, 1, "[]", sig(1, "[]")));
  // Only acceptance is expected to move the counter and the last-used time; both are what later
  // messages are judged against.
  EXPECT_EQ(s.counter, 1u);
  EXPECT_EQ(s.used, t0 + 1s);
  EXPECT_EQ(Verify(&s, t0 + 2s, 1, "[]", sig(1, "[]")).message(),
            "the message's counter is not above the last one");
  EXPECT_FALSE(Verify(&s, t0 + 2s, 5, "[]", sig(5, "[]")));  // gaps are fine

  std::string full = Sign(s.key, s.Channel, 9, "[]");
  // Each entry must give the same answer, whatever is wrong with it: empty, not base64, one byte
  // short, one byte long, half a digest, a digest made for counter 8, and the right digest in the
  // URL-safe encoding. The shortened ones matter because a comparison over the shorter length
  // would let them through.
  for (const std::string& h :
       {std::string(""), std::string("not base64!"), base::Base64StdEncode(full.substr(0, 31)),
        base::Base64StdEncode(full + "x"), base::Base64StdEncode(full.substr(0, 16)), sig(8, "[]"),
        base::Base64URLEncode(full)}) {
    EXPECT_EQ(Verify(&s, t0 + 3s, 9, "[]", h).message(), notSigned) << h;
  }
  // A bad signature wins over a stale counter.
  EXPECT_EQ(Verify(&s, t0 + 3s, 1, "[]", "").message(), notSigned);

  std::string big(8193, ' ');
  // Correctly signed, yet one byte over the limit. The refusal must not use up counter 10, since
  // the next message of exactly 8192 bytes is accepted with it.
  EXPECT_EQ(Verify(&s, t0 + 3s, 10, big, sig(10, big)).message(), "the message is too large");
  std::string edge(8192, ' ');
  EXPECT_FALSE(Verify(&s, t0 + 3s, 10, edge, sig(10, edge)));

  // The last accepted message came at t0 + 3s, so this one arrives after exactly 300 idle seconds,
  // the first moment that counts as ended.
  EXPECT_EQ(Verify(&s, t0 + 3s + 300s, 11, "[]", sig(11, "[]")).message(),
            "the remote session has ended");
}

// Halves round away from zero, so 2.5 gives 3 and -0.5 gives -1. The limit works in both
// directions, and anything that is not a number, even the text "12", counts as 0.
TEST(Clamp, RoundsAndLimits) {
  struct Case {
    base::Json in;
    int want;
  } cases[] = {
      {5000, 4000}, {-5000, -4000}, {4000.4, 4000}, {0.4, 0},     {-0.5, -1},
      {2.5, 3},     {-2.5, -3},     {"12", 0},      {nullptr, 0}, {true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::clamp(c.in, 4000), c.want) << c.in.dump();
}

// Counts code points, not bytes: "é😀" is six bytes but two characters. Each byte that is not part
// of valid UTF-8 counts as one, so broken text cannot pass as shorter than it is.
TEST(CountChars, CodePointsAndBadBytes) {
  EXPECT_EQ(detail::countChars("abc"), 3u);
  EXPECT_EQ(detail::countChars("é😀"), 2u);
  EXPECT_EQ(detail::countChars("a\xff\xfe"), 3u);
  EXPECT_EQ(detail::countChars("\xf0\x9f\x98"), 3u);  // a cut-off emoji: three bad bytes
}

// A Remote with a live channel, a fake clock and a sleep the test ticks.
struct Live {
  // Declared before the file that lives in it, so it is destroyed after it.
  TempDir dir;
  std::shared_ptr<File> file = std::make_shared<File>(dir / "remote.json");
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  std::shared_ptr<FakeListener> listener = std::make_shared<FakeListener>();
  FakeClock clock;
  Ticker ticker;
  LogLines log;
  int pokes = 0;
  std::shared_ptr<Remote> r;

  // What one side of a session needs: the channel name, the key as base64 text, and the callback
  // through which the listener would deliver messages. Keeping it per session lets a test go on
  // using an old one after it was replaced.
  struct Started {
    std::string channel, key;
    ListenCallback cb;
  };

  Live() {
    // Handle refuses each command while the switch is off, so it has to be on before a test starts
    // a session.
    EXPECT_FALSE(file->SetEnabled(true));
    Options o;
    o.File = file;
    o.System = sys;
    o.Listener = listener;
    o.Log = log.logger();
    o.Now = clock.Func();
    o.Sleep = ticker.func();
    // Captures this, so the Remote must not outlive the fixture.
    o.OnPoke = [this] { pokes++; };
    r = Remote::New(std::move(o));
  }
  // Lets go of the Remote while the clock, ticker, log and counter used by its options still
  // exist.
  ~Live() { r.reset(); }

  // Opens a session through the same command the service sends, and checks that the limits it
  // announces match those in the Expired test. The newest entry in the listener belongs to this
  // start, so a later start() does not disturb a Started already returned.
  Started start() {
    auto res = r->Handle(base::Context::Background(), "remote_session_start", {});
    EXPECT_TRUE(res.ok()) << res.error().message();
    if (!res.ok()) return {};
    EXPECT_EQ(res->Data["max_seconds"], 1800);
    EXPECT_EQ(res->Data["idle_seconds"], 300);
    std::lock_guard l(listener->mu);
    EXPECT_EQ(listener->channels.back(), res->Data["channel"]);
    return {res->Data["channel"], res->Data["key"], listener->callbacks.back()};
  }

  // Sends a signed batch on the channel.
  static void send(const Started& s, std::uint64_t counter, const std::string& m) {
    // The key travels as base64, but the signature is made with the decoded bytes.
    std::string key = *base::Base64StdDecode(s.key);
    // The batch goes in "m" as a string holding JSON, not as a nested array. The signature
    // therefore covers the exact characters sent, and re-serialising the payload cannot change
    // them.
    base::Json payload = {{"c", counter},
                          {"m", m},
                          {"h", base::Base64StdEncode(Sign(key, s.channel, counter, m))}};
    s.cb("i", base::RawJson{payload.dump()});
  }
};

TEST(Live, StartFailures) {
  {
    Live l;
    // Without input support there is nothing a session could drive, so the start must be refused
    // as unsupported.
    l.sys->caps.Input = false;
    auto res = l.r->Handle(base::Context::Background(), "remote_session_start", {});
    EXPECT_EQ(res.error().message(),
              "unsupported: the mouse and the keyboard cannot be driven on this system");
  }
  {
    Live l;
    // No Listener is set here, which is a permitted configuration: the command has to fail cleanly
    // and not touch a null pointer.
    Options o;
    o.File = l.file;
    o.System = l.sys;
    auto r = Remote::New(o);
    EXPECT_EQ(r->Handle(base::Context::Background(), "remote_session_start", {}).error().message(),
              "unsupported: this Orvel Agent has no live channel");
  }
  {
    Live l;
    l.listener->result = base::Errorf("realtime: connecting: connection refused");
    auto res = l.r->Handle(base::Context::Background(), "remote_session_start", {});
    ASSERT_NE(res.error().As<Failure>(), nullptr);
    EXPECT_EQ(res.error().message(),
              "failed: could not open the live channel: realtime: connecting: connection refused");
    EXPECT_FALSE(l.r->SessionActive());
    std::lock_guard g(l.listener->mu);
    // The context given to the listener must be cancelled even when joining failed; otherwise
    // whatever was started under it would keep running with no session to end it.
    EXPECT_TRUE(l.listener->contexts.back().done());
  }
  {
    Live l;
    l.listener->block = true;
    // The listener blocks, so only the caller's 30 ms deadline can end the wait. It must be
    // reported as a timeout and leave no session behind.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
    auto res = l.r->Handle(ctx, "remote_session_start", {});
    EXPECT_EQ(res.error().message(), "failed: could not open the live channel in time");
    EXPECT_FALSE(l.r->SessionActive());
    cancel();
  }
}

TEST(Live, SignedBatchesDriveTheSystem) {
  Live l;
  auto s = l.start();
  EXPECT_TRUE(l.r->SessionActive());
  EXPECT_EQ(l.log.lines().back(), "remote: mouse and keyboard session opened from Orvel");
  // The session outlives the command's context.
  {
    std::lock_guard g(l.listener->mu);
    EXPECT_FALSE(l.listener->contexts.back().done());
  }
  // The good events are mixed with ones that must leave no call: a move that rounds to 0,0, an
  // unknown button "x", the key "f13", an empty text, unknown kinds and entries that are not
  // events. 5000,-0.5 becomes 4000 -1; a button event without its third value is a release; a
  // click is a press and a release. One bad entry must not stop those after it.
  Live::send(s, 1, R"([["m",5000,-0.5],["m",0.4,0.4],["s",-7,7],["b","l",1],["b","l"],
                       ["b","x",1],["c","r"],["k","enter"],["k","f13"],["t",""],["t","hi"],
                       ["q"],["mm",1,1],[],"m",[1,2],["p"]])");
  EXPECT_EQ(l.sys->Calls(),
            (std::vector<std::string>{"MouseMove 4000 -1", "Scroll -7 7", "MouseButton l down",
                                      "MouseButton l up", "MouseButton r down", "MouseButton r up",
                                      "Key enter", "TypeText hi"}));
  // "p" reaches OnPoke and is not a system call, which is why it is absent from the list above.
  EXPECT_EQ(l.pokes, 1);

  // A replay, and an unsigned batch, do nothing.
  Live::send(s, 1, R"([["k","tab"]])");
  // Counter 2 would be fresh, so only the empty signature stands in the way.
  s.cb("i", base::RawJson{R"({"c":2,"m":"[[\"k\",\"tab\"]]","h":""})"});
  EXPECT_EQ(l.sys->Calls().size(), 8u);
  Live::send(s, 5, R"([["k","tab"]])");
  EXPECT_EQ(l.sys->Calls().back(), "Key tab");
}

TEST(Live, BatchLimits) {
  Live l;
  auto s = l.start();
  std::string events = "[";
  // Each move carries its own position as x, so the last recorded call shows where the batch was
  // cut: 64 of the 70 events run and the rest are dropped.
  for (int i = 0; i < 70; i++) events += fmt::format(R"({}["m",{},0])", i ? "," : "", i + 1);
  events += "]";
  Live::send(s, 1, events);
  auto calls = l.sys->Calls();
  ASSERT_EQ(calls.size(), 64u);
  EXPECT_EQ(calls.back(), "MouseMove 64 0");

  // The text limit is 400 characters, not bytes: 400 emoji are 1600 bytes and go through, while
  // 401 plain letters are dropped whole and not shortened. That adds one call to the 64.
  std::string emoji;
  for (int i = 0; i < 400; i++) emoji += "😀";
  Live::send(s, 2, base::Json::array({base::Json::array({"t", emoji})}).dump());
  Live::send(s, 3, base::Json::array({base::Json::array({"t", std::string(401, 'a')})}).dump());
  calls = l.sys->Calls();
  ASSERT_EQ(calls.size(), 65u);
  EXPECT_EQ(calls.back(), "TypeText " + emoji);

  // Not "i", too large a payload, or unreadable: ignored without counting a refusal.
  l.log.clear();
  std::string m = R"([["k","tab"]])";
  std::string key = *base::Base64StdDecode(s.key);
  // Signature and counter are right and the batch is short; the padding alone makes the whole
  // payload too large.
  base::Json p = {{"c", 4},
                  {"m", m},
                  {"h", base::Base64StdEncode(Sign(key, s.channel, 4, m))},
                  {"pad", std::string(16384, ' ')}};
  s.cb("i", base::RawJson{p.dump()});
  s.cb("x", base::RawJson{R"({"c":4})"});
  s.cb("i", base::RawJson{"{"});
  s.cb("i", base::RawJson{R"({"c":-1})"});
  // The log was just cleared and no refusal had happened yet, so a counted one would have been
  // logged at once. An empty log proves that none was counted.
  EXPECT_TRUE(l.log.lines().empty());
  EXPECT_EQ(l.sys->Calls().size(), 65u);
  // The same batch without the padding is accepted: the counter was not used up.
  Live::send(s, 4, m);
  EXPECT_EQ(l.sys->Calls().back(), "Key tab");

  // An 8,193-byte batch is refused even when signed.
  Live::send(s, 5, std::string(8193, ' '));
  // The count is 1, so the four ignored payloads before it were not added either.
  EXPECT_EQ(l.log.lines().back(),
            "remote: refused 1 message(s) on the live channel (last: the message is too large)");
}

TEST(Live, RefusalsAreLoggedOnceAMinute) {
  Live l;
  auto s = l.start();
  l.log.clear();
  // Ten refusals, one second apart: the first is logged at once, the other nine are only counted.
  for (int i = 0; i < 10; i++) {
    s.cb("i", base::RawJson{R"({"c":1,"m":"[]","h":""})"});
    l.clock.Advance(1s);
  }
  auto refusal = [](int n) {
    return fmt::format(
        "remote: refused {} message(s) on the live channel (last: the message is not signed with "
        "the session's key)",
        n);
  };
  EXPECT_EQ(l.log.lines(), std::vector<std::string>{refusal(1)});
  l.clock.Advance(51s);  // 60 s after the first
  s.cb("i", base::RawJson{R"({"c":1,"m":"[]","h":""})"});
  // The nine held back and this one make 10; the count starts again after each line.
  EXPECT_EQ(l.log.lines(), (std::vector<std::string>{refusal(1), refusal(10)}));
}

TEST(Live, InputFailuresAreLoggedOnceAMinute) {
  Live l;
  auto s = l.start();
  l.log.clear();
  // The fake still records a call that it then fails, so attempts show up in Calls().
  l.sys->fail["MouseButton"] = base::Errorf("the system has not allowed Orvel Agent to do that");
  l.sys->fail["Key"] = base::Errorf("not available on this system");
  Live::send(s, 1, R"([["c","l"],["k","tab"],["m",1,1]])");
  // The failed press skips the release; the batch goes on.
  EXPECT_EQ(l.sys->Calls(),
            (std::vector<std::string>{"MouseButton l down", "Key tab", "MouseMove 1 1"}));
  // Both the click and the key failed, but one limit covers input failures of every kind, so the
  // key's error stays out of the log until a minute has passed.
  EXPECT_EQ(l.log.lines(),
            std::vector<std::string>{"remote: a mouse or keyboard event failed: the system has not "
                                     "allowed Orvel Agent to do that"});
  l.clock.Advance(60s);
  Live::send(s, 2, R"([["k","tab"]])");
  EXPECT_EQ(l.log.lines().back(),
            "remote: a mouse or keyboard event failed: not available on this system");
}

TEST(Live, EndingSessions) {
  Live l;
  auto first = l.start();
  auto second = l.start();
  {
    // The old channel was already closed when the new one was joined.
    std::lock_guard g(l.listener->mu);
    ASSERT_EQ(l.listener->contexts.size(), 2u);
    EXPECT_TRUE(l.listener->contexts[0].done());
    EXPECT_FALSE(l.listener->contexts[1].done());
  }
  auto lines = l.log.lines();
  // The last line announces the new session, so the closing of the old one is the line before it.
  EXPECT_EQ(lines[lines.size() - 2],
            "remote: mouse and keyboard session closed (replaced by a new one)");
  // The signature is valid for the first session, but a callback stays tied to the session it was
  // made for. It must not reach the one that replaced it.
  Live::send(first, 1, R"([["k","tab"]])");
  EXPECT_EQ(l.log.lines().back(),
            "remote: refused 1 message(s) on the live channel (last: no remote session)");

  ASSERT_TRUE(l.r->Handle(base::Context::Background(), "remote_session_stop", {}).ok());
  EXPECT_EQ(l.log.lines().back(), "remote: mouse and keyboard session closed (ended from Orvel)");
  EXPECT_FALSE(l.r->SessionActive());
  auto count = l.log.lines().size();
  // Stopping with no session still succeeds, so a repeated command does no harm.
  ASSERT_TRUE(l.r->Handle(base::Context::Background(), "remote_session_stop", {}).ok());
  l.r->Close();
  EXPECT_EQ(l.log.lines().size(), count);  // nothing to end, no line

  // Close() ends the current session but does not bar a new one; this start must work for the rest
  // of the test to mean anything.
  l.start();
  l.r->Close();
  EXPECT_EQ(l.log.lines().back(),
            "remote: mouse and keyboard session closed (Orvel Agent is stopping)");
  EXPECT_TRUE(l.listener->contexts.back().done());
}

TEST(Live, TurnedOffEndsTheSession) {
  Live l;
  auto s = l.start();
  // Changes the settings file only; the Remote is not told. The next batch has to notice it before
  // applying its first event, so neither the key nor the poke may happen.
  ASSERT_FALSE(l.file->SetEnabled(false));
  Live::send(s, 1, R"([["k","tab"],["p"]])");
  EXPECT_TRUE(l.sys->Calls().empty());
  EXPECT_EQ(l.pokes, 0);
  EXPECT_EQ(l.log.lines().back(),
            "remote: mouse and keyboard session closed (remote control was turned off)");
  EXPECT_FALSE(l.r->SessionActive());
}

TEST(Live, WatcherEndsAnExpiredSession) {
  Live l;
  auto s = l.start();
  // Wait until the watcher is really asleep before ticking, since it runs on its own thread and
  // might not have got there yet.
  ASSERT_TRUE(l.ticker.waitSleeper());
  l.ticker.tick();  // nothing has expired
  ASSERT_TRUE(l.ticker.waitSleeper());
  EXPECT_TRUE(l.r->SessionActive());

  // Expiry takes effect by the clock alone: the session is inactive and refuses messages before
  // the watcher has woken to close it.
  l.clock.Advance(300s);
  EXPECT_FALSE(l.r->SessionActive());
  Live::send(s, 1, R"([["k","tab"]])");
  EXPECT_EQ(
      l.log.lines().back(),
      "remote: refused 1 message(s) on the live channel (last: the remote session has ended)");
  l.ticker.tick();
  // The closing line comes from the watcher's thread, so the test waits for it.
  EXPECT_TRUE(l.log.waitFor("remote: mouse and keyboard session closed (ran out)"));
  {
    std::lock_guard g(l.listener->mu);
    EXPECT_TRUE(l.listener->contexts.back().done());
  }
}

TEST(Live, OldWatcherNeverEndsANewSession) {
  Live l;
  l.start();
  ASSERT_TRUE(l.ticker.waitSleeper());
  // 400 s is past the idle limit of 300 s, so the first session has expired without its watcher
  // having seen it.
  l.clock.Advance(400s);
  l.start();  // the first one expired; the new one is fresh
  ASSERT_TRUE(l.ticker.waitSleeper());
  l.ticker.tick();
  ASSERT_TRUE(l.ticker.waitSleeper());
  EXPECT_TRUE(l.r->SessionActive());
  // The first session was ended by the second start. A "ran out" line here would mean that a
  // watcher had acted on a session not its own.
  for (const auto& line : l.log.lines()) EXPECT_EQ(line.find("ran out"), std::string::npos);

  // Now the second session is past its limit, and its own watcher must still close it.
  l.clock.Advance(1800s);
  l.ticker.tick();
  EXPECT_TRUE(l.log.waitFor("remote: mouse and keyboard session closed (ran out)"));
}

}  // namespace
}  // namespace orvel::remote

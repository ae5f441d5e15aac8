#include "realtime/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>

#include "base/testing/temp_dir.h"
#include "realtime/frame.h"
#include "realtime/serve.h"
#include "realtime/test_server.h"

namespace orvel::realtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::json;
using testing::Peer;
using testing::Server;
using ::testing::StartsWith;

// Letters, digits and dashes only, so the key appears unescaped in the request target that a test
// below compares.
constexpr char kKey[] = "test-anon-key-0123456789abcdefghijklmnopqrstuv";

// What the client reported: broadcasts, log lines, pauses.
struct Recorder {
  // Mutable so that the const readers can lock it. The client's background task appends while the
  // test thread reads.
  mutable std::mutex mu;
  std::vector<std::pair<std::string, std::string>> broadcasts;
  std::vector<std::string> logs;
  std::vector<base::Duration> pauses;

  // The returned function keeps a pointer to this Recorder, so the Recorder must outlive the
  // client. The tests declare it before the client, which makes it the later one to be destroyed.
  Callback callback() {
    return [this](const std::string& event, const base::RawJson& payload) {
      std::lock_guard<std::mutex> l(mu);
      broadcasts.emplace_back(event, payload.text);
    };
  }
  // Searching backwards from position 0 can match only at the start of the line, so a line that
  // merely contains the prefix further on is not counted.
  std::size_t count(const std::string& prefix) const {
    std::lock_guard<std::mutex> l(mu);
    std::size_t n = 0;
    for (const auto& line : logs) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Returns a copy made under the lock, so the caller can go through it while the background task
  // keeps appending to the original.
  template <class T>
  T get(T Recorder::*field) const {
    std::lock_guard<std::mutex> l(mu);
    return this->*field;
  }
};

// A client with fast, recorded pauses and no heartbeat unless a test asks for one. The pause
// returns at once; `stopAfter` pauses cancel the context given in `cancel`.
std::shared_ptr<Client> newClient(const std::string& baseURL, Recorder& rec,
                                  base::CancelFunc cancel = {}, std::size_t stopAfter = 0) {
  auto c = Client::New(baseURL, kKey);
  EXPECT_TRUE(c.ok()) << c.error().message();
  auto client = *c;
  client->tuning.JoinLimit = 10s;
  // Far longer than a test runs, so a script that reads a frame after the join does not meet an
  // unexpected heartbeat.
  client->tuning.HeartbeatEvery = 1h;
  client->Logf = [&rec](const std::string& line) {
    std::lock_guard<std::mutex> l(rec.mu);
    rec.logs.push_back(line);
  };
  // Listen copies tuning when it is called, so a test may still replace this or any other setting
  // between newClient and Listen, but not later.
  client->tuning.Sleep = [&rec, cancel, stopAfter](const base::Context& ctx, base::Duration d) {
    std::size_t n;
    {
      std::lock_guard<std::mutex> l(rec.mu);
      rec.pauses.push_back(d);
      n = rec.pauses.size();
    }
    // Testing stopAfter first keeps the default empty cancel from being called. The lock is
    // already released here, so whatever the cancel sets off can still use the Recorder.
    if (stopAfter != 0 && n >= stopAfter) cancel();
    // Nil while the context lives, which lets the client rejoin without real waiting, and the
    // context's error once the line above has cancelled it.
    return ctx.err();
  };
  return client;
}

// Pastes inner in as raw JSON, so it must be a complete JSON value, quotes included if it is a
// string. The topic goes between quotes unescaped.
std::string broadcastFrame(const std::string& topic, const std::string& inner) {
  return R"({"ref":null,"event":"broadcast","payload":)" + inner + R"(,"topic":")" + topic + "\"}";
}

TEST(New, DerivesTheEndpoint) {
  struct Case {
    const char* base;
    const char* key;
    const char* want;
  };
  // The rows cover trailing slashes, which are dropped, a path, which is kept, and a query in the
  // base address, which is replaced. The last row shows the key's form encoding: a space becomes a
  // plus sign, and é becomes its two UTF-8 bytes, %C3%A9.
  const Case cases[] = {
      {"https://abc.supabase.co/", "K",
       "wss://abc.supabase.co/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
      {"http://127.0.0.1:54321", "K",
       "ws://127.0.0.1:54321/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
      {"HTTPS://h", "K", "wss://h/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
      {"https://h/base//", "K", "wss://h/base/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
      {"https://h/p?apikey=other&x=1", "K", "wss://h/p/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
      {"http://[::1]:8080", "K", "ws://[::1]:8080/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
      {"https://h", "a b+/=&é",
       "wss://h/realtime/v1/websocket?apikey=a+b%2B%2F%3D%26%C3%A9&vsn=1.0.0"},
  };
  for (const auto& c : cases) {
    auto got = Client::New(c.base, c.key);
    ASSERT_TRUE(got.ok()) << c.base << ": " << got.error().message();
    EXPECT_EQ((*got)->endpoint(), c.want) << c.base;
  }
}

TEST(New, RefusesOtherSchemesAndBadAddresses) {
  struct Case {
    const char* base;
    const char* want;
  };
  // The first three rows parse but have a scheme other than http or https, an empty one for a bare
  // host name. The others fail in parsing. In the newline row the address holds a real newline,
  // while the expected raw string holds a backslash and an n, so the message must show the address
  // escaped.
  const Case cases[] = {
      {"ftp://h", R"(unexpected scheme "ftp")"},
      {"wss://h", R"(unexpected scheme "wss")"},
      {"h.example.com", R"(unexpected scheme "")"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"http://h:x1", R"(parse "http://h:x1": invalid port ":x1" after host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
  };
  for (const auto& c : cases) {
    auto got = Client::New(c.base, kKey);
    ASSERT_FALSE(got.ok()) << c.base;
    EXPECT_EQ(got.error().message(), c.want) << c.base;
  }
}

TEST(Listen, JoinsAndHandsOnlyTheChannelsBroadcasts) {
  // The script runs apart from the test thread, so what it saves for the checks below needs its
  // own lock.
  std::mutex mu;
  std::string joinText, target;
  Server server([&](Peer& p) {
    auto join = p.ReadText();
    {
      std::lock_guard<std::mutex> l(mu);
      joinText = join.value_or("");
      target = p.target;
    }
    // Frames before our reply are skipped, whatever their topic.
    p.Send(R"({"topic":"realtime:c","event":"phx_reply","payload":{"status":"error"},"ref":"7"})");
    p.Send(R"({"event":"presence_state","topic":"realtime:c","payload":{},"ref":null})");
    // This is the reply that completes the join, although its topic is a different one: what
    // identifies it is ref "1", the join's own. The earlier reply with ref "7" and status "error"
    // must not fail the join.
    p.Send(
        R"({"payload":{"response":{"postgres_changes":[]},"status":"ok"},"join_ref":"1","ref":"1","event":"phx_reply","topic":"elsewhere"})");
    // None of the next four frames may reach the callback: a foreign topic, an empty event name, a
    // payload that is no object, and a late reply to some other ref.
    p.Send(broadcastFrame("realtime:other", R"({"type":"broadcast","event":"i","payload":1})"));
    p.Send(broadcastFrame("realtime:c", R"({"type":"broadcast","event":"","payload":2})"));
    p.Send(broadcastFrame("realtime:c", R"("not an object")"));
    p.Send(R"({"topic":"realtime:c","event":"phx_reply","payload":{"status":"ok"},"ref":"3"})");
    p.Send(broadcastFrame(
        "realtime:c",
        R"({"type":"broadcast","event":"i","payload":{"c":1,"m":"[[\"t\",\"\u00e9\\\"\"]]","h":"x"}})"));
    // Has no "type" and lists its members in another order, yet it must be delivered, since the
    // event name and the payload are enough.
    p.Send(
        R"({"topic":"realtime:c","event":"broadcast","payload":{"payload":[1],"event":"other"},"ref":"9","join_ref":"1"})");
    p.Drain();
  });
  Recorder rec;
  auto client = newClient(server.baseURL(), rec);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(client->Listen(ctx, "c", rec.callback()).ok());
  // Frames arrive in the order they were sent, so finding exactly these two, in this order, also
  // shows that the unwanted frames before them were skipped.
  ASSERT_TRUE(Eventually([&] { return rec.get(&Recorder::broadcasts).size() == 2; }));
  auto got = rec.get(&Recorder::broadcasts);
  EXPECT_EQ(got[0].first, "i");
  EXPECT_EQ(got[0].second, R"({"c":1,"m":"[[\"t\",\"\u00e9\\\"\"]]","h":"x"})");
  EXPECT_EQ(json::parse(got[0].second)["m"], "[[\"t\",\"\xc3\xa9\\\"\"]]");
  EXPECT_EQ(got[1], std::make_pair(std::string("other"), std::string("[1]")));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(joinText, detail::encode(detail::joinMessage("c", kKey)));
    EXPECT_EQ(target, std::string("/realtime/v1/websocket?apikey=") + kKey + "&vsn=1.0.0");
  }

  // Cancelling closes the connection and nothing joins again.
  cancel();
  // Waits for the server to see the close before the client is dropped, so it is the cancel, not
  // the destructor, that is shown to close the connection.
  ASSERT_TRUE(Eventually([&] { return server.closed() == 1; }));
  client.reset();
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(rec.get(&Recorder::logs).empty());
}

TEST(Listen, FirstJoinFailures) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
    const char* want;  // the error's beginning
  };
  // "no status" expects empty parentheses, because the status is quoted as found. "no reply" runs
  // into the join limit. In "dropped" the script returns after one read, which ends the
  // connection; the wording after the prefix depends on the transport, so just the beginning is
  // compared.
  const Case cases[] = {
      {"refused",
       [](Peer& p) {
         p.Join("error");
         p.Drain();
       },
       "realtime: the server refused the channel (error)"},
      {"no status",
       [](Peer& p) {
         p.Read();
         p.Send(R"({"topic":"realtime:c","event":"phx_reply","payload":{},"ref":"1"})");
         p.Drain();
       },
       "realtime: the server refused the channel ()"},
      {"no reply", [](Peer& p) { p.Drain(); }, "realtime: joining: context deadline exceeded"},
      {"dropped", [](Peer& p) { p.Read(); }, "realtime: joining: "},
      {"unreadable",
       [](Peer& p) {
         p.Read();
         p.Send("{\"topic\":");
         p.Drain();
       },
       "realtime: joining: unreadable frame: "},
  };
  for (const auto& c : cases) {
    Server server(c.script);
    Recorder rec;
    auto client = newClient(server.baseURL(), rec);
    // Set before Listen takes its copy. It keeps the "no reply" case short, as that one has to sit
    // out the whole limit.
    client->tuning.JoinLimit = 300ms;
    base::Error err = client->Listen(base::Context::Background(), "c", rec.callback());
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_THAT(err.message(), StartsWith(c.want)) << c.name;
    // The connection is closed at once and nothing runs in the background.
    EXPECT_TRUE(Eventually([&] { return server.closed() == 1; })) << c.name;
    client.reset();
    EXPECT_EQ(server.connections(), 1) << c.name;
  }
}

TEST(Listen, ConnectingFailures) {
  int port;
  {
    // Starting a server and destroying it at the end of the block yields a port on which nothing
    // listens any more, so connecting to it is refused.
    Server gone([](Peer&) {});
    port = gone.port();
  }
  Recorder rec;
  auto client = newClient("http://127.0.0.1:" + std::to_string(port), rec);
  base::Error err = client->Listen(base::Context::Background(), "c", rec.callback());
  EXPECT_THAT(err.message(), StartsWith("realtime: connecting: "));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  err = client->Listen(ctx, "c", rec.callback());
  EXPECT_EQ(err.message(), "realtime: connecting: context canceled");
  // The "realtime: connecting: " prefix must not hide the cause: callers can still recognise a
  // cancel by its identity rather than by its text.
  EXPECT_TRUE(err.Is(base::ErrCanceled()));
}

TEST(Listen, RejoinPausesGrowToFifteenSeconds) {
  // Every connection is dropped right after its join; the third join is refused.
  Server server([](Peer& p) {
    // Returning from the script drops the connection. The refused one is drained instead, so that
    // the client reads the refusal and closes the connection itself.
    p.Join(p.index == 2 ? "error" : "ok");
    if (p.index == 2) p.Drain();
  });
  Recorder rec;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto client = newClient(server.baseURL(), rec, cancel, 6);
  ASSERT_TRUE(client->Listen(ctx, "c", rec.callback()).ok());
  ASSERT_TRUE(Eventually([&] { return rec.get(&Recorder::pauses).size() == 6; }));
  client.reset();  // joins the background task
  // The pause doubles from one second, and the step after 8 would be 16, which the 15 second
  // maximum cuts. The refused third join falls between 2s and 4s and doubles the pause like a loss
  // does.
  EXPECT_THAT(rec.get(&Recorder::pauses), ElementsAre(1s, 2s, 4s, 8s, 15s, 15s));
  EXPECT_EQ(server.connections(), 6);  // the cancel came during the sixth pause: no seventh join
  // Of six connections five were joined and then lost, and the refused one never counted as
  // joined. The first join belongs to Listen itself, which leaves four to be logged as joined
  // again.
  EXPECT_EQ(rec.count("realtime: connection lost ("), 5u);
  EXPECT_EQ(rec.count("realtime: joined again"), 4u);  // the refused join is not logged
  for (const auto& line : rec.get(&Recorder::logs)) {
    if (line.rfind("realtime: connection lost", 0) == 0) {
      EXPECT_THAT(line, HasSubstr("); joining again"));
    }
  }
}

TEST(Listen, ALongLivedConnectionResetsThePause) {
  // Atomic because the server's script advances it while the client reads it through tuning.Now.
  // Real time does not enter into the measured lives.
  std::atomic<std::int64_t> clock{0};
  // How long each connection seems to live, in seconds; the client's clock jumps by that much
  // once it is serving (its first heartbeat has arrived).
  const std::int64_t lives[] = {0, 60, 61, 0, 0};
  Server server([&](Peer& p) {
    p.Join();
    // With heartbeats 5ms apart this read returns soon after the join. Moving the clock earlier
    // could fall before the client notes its start, and the connection would seem to have lived
    // for no time.
    p.Read();
    clock += lives[p.index];
    p.Drop();
  });
  Recorder rec;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto client = newClient(server.baseURL(), rec, cancel, 4);
  client->tuning.HeartbeatEvery = 5ms;
  client->tuning.Now = [&] { return base::FromUnix(clock.load()); };
  ASSERT_TRUE(client->Listen(ctx, "c", rec.callback()).ok());
  ASSERT_TRUE(Eventually([&] { return rec.get(&Recorder::pauses).size() == 4; }));
  client.reset();
  // 60 seconds is not more than a minute; 61 is.
  EXPECT_THAT(rec.get(&Recorder::pauses), ElementsAre(1s, 2s, 1s, 2s));
}

TEST(Listen, ServingEndsAndRejoins) {
  // Pads the payload with x until the whole frame, head and tail included, is exactly frameSize
  // bytes long, so the limit can be tested to the byte.
  auto big = [](std::size_t frameSize) {
    std::string head =
        R"({"topic":"realtime:c","event":"broadcast","payload":{"event":"pad","payload":")";
    std::string tail = "\"}}";
    return head + std::string(frameSize - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // sent on the first connection after its join
    const char* why;
    std::size_t broadcasts;  // that reach the callback first
  };
  // For the size limit, the frame of 65536 bytes is delivered and the one of 65537 ends the
  // connection, hence one broadcast. "[1,2]" is valid JSON but no object, which also counts as
  // unreadable.
  const Case cases[] = {
      {"phx_error",
       {R"({"topic":"realtime:other","event":"phx_error","payload":{},"ref":null})",
        R"({"ref":"1","event":"phx_error","payload":{},"topic":"realtime:c","join_ref":"1"})"},
       "the server closed the channel",
       0},
      {"phx_close",
       {R"({"topic":"realtime:c","event":"phx_close","payload":{},"ref":null})"},
       "the server closed the channel",
       0},
      {"message above the limit", {big(65536), big(65537)}, "message larger than 65536 bytes", 1},
      {"unreadable frame", {"[1,2]"}, "unreadable frame: ", 0},
  };
  for (const auto& c : cases) {
    Server server([&](Peer& p) {
      p.Join();
      // Only the first connection misbehaves. The second stays up, so exactly one pause and two
      // connections are expected.
      if (p.index == 0) {
        for (const auto& f : c.frames) p.Send(f);
      }
      p.Drain();
    });
    Recorder rec;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto client = newClient(server.baseURL(), rec);
    ASSERT_TRUE(client->Listen(ctx, "c", rec.callback()).ok()) << c.name;
    ASSERT_TRUE(Eventually([&] { return rec.count("realtime: joined again") == 1; })) << c.name;
    auto logs = rec.get(&Recorder::logs);
    // The reason stands in parentheses after the fixed text. It is matched by its beginning, as a
    // parse error may add details.
    EXPECT_THAT(logs[0], StartsWith(std::string("realtime: connection lost (") + c.why)) << c.name;
    EXPECT_THAT(rec.get(&Recorder::pauses), ElementsAre(1s)) << c.name;
    EXPECT_EQ(rec.get(&Recorder::broadcasts).size(), c.broadcasts) << c.name;
    cancel();
    client.reset();
    EXPECT_EQ(server.connections(), 2) << c.name;
  }
}

TEST(Listen, HeartbeatsGoOutWhileTheCallbackRuns) {
  std::mutex mu;
  std::vector<json> beats;
  std::atomic<bool> released{false};
  Server server([&](Peer& p) {
    p.Join();
    if (p.index == 0) {
      p.Send(broadcastFrame("realtime:c", R"({"event":"i","payload":{}})"));
      for (int i = 0; i < 3; ++i) {
        auto f = p.Read();
        // A failed read means the connection is gone, and the script gives up instead of recording
        // an empty beat.
        if (!f) return;
        std::lock_guard<std::mutex> l(mu);
        beats.push_back(*f);
      }
      p.Drop();
      return;
    }
    auto f = p.Read();  // a new connection counts from 2 again
    if (f) {
      std::lock_guard<std::mutex> l(mu);
      beats.push_back(*f);
    }
    p.Drain();
  });
  Recorder rec;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto client = newClient(server.baseURL(), rec);
  client->tuning.HeartbeatEvery = 10ms;
  // The callback holds the reading task until three heartbeats have been received.
  Callback slow = [&](const std::string&, const base::RawJson&) {
    // Blocks the reading task on purpose. If heartbeats depended on that task, three could not
    // arrive while it is held here, and the wait would run out.
    Eventually([&] {
      std::lock_guard<std::mutex> l(mu);
      return beats.size() >= 3;
    });
    released = true;
  };
  ASSERT_TRUE(client->Listen(ctx, "c", slow).ok());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return beats.size() == 4;
  }));
  // Checked without waiting: the fourth beat comes from the second connection, which the client
  // opens only after the callback has returned.
  EXPECT_TRUE(released);
  cancel();
  client.reset();
  // The server is still alive and its script writes to beats, so the lock is needed even though
  // the client is gone.
  std::lock_guard<std::mutex> l(mu);
  std::vector<std::string> refs;
  for (const auto& b : beats) {
    EXPECT_EQ(b["topic"], "phoenix");
    EXPECT_EQ(b["event"], "heartbeat");
    EXPECT_EQ(b["payload"], json::object());
    EXPECT_FALSE(b.contains("join_ref"));
    refs.push_back(b["ref"].get<std::string>());
  }
  // The join uses ref "1", so heartbeats count from 2. The final "2" comes from the second
  // connection and shows that the counter belongs to the connection, not to the client.
  EXPECT_THAT(refs, ElementsAre("2", "3", "4", "2"));
}

TEST(Listen, CancellingDuringAPauseStopsWithoutAnotherJoin) {
  Server server([](Peer& p) {
    p.Join();
    // The first connection is dropped to bring on the pause. A second one, if it wrongly came,
    // would stay open and be counted below.
    if (p.index > 0) p.Drain();
  });
  Recorder rec;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto client = newClient(server.baseURL(), rec);
  std::atomic<bool> pausing{false};
  client->tuning.Sleep = [&](const base::Context& c, base::Duration) {
    pausing = true;
    c.wait();  // a pause that only the context ends
    return c.err();
  };
  ASSERT_TRUE(client->Listen(ctx, "c", rec.callback()).ok());
  ASSERT_TRUE(Eventually([&] { return pausing.load(); }));
  cancel();
  client.reset();
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(rec.count("realtime: joined again"), 0u);
}

// A connection whose heartbeat fails at once and whose reads wait for the context.
class brokenHeartbeat final : public detail::conn {
 public:
  base::Duration every{}, limit{};
  std::vector<std::string> beats;
  // Reports success and discards the text, so the failing heartbeat is the sole cause that can end
  // the serving.
  base::Error write(const base::Context&, const std::string&) override { return {}; }
  // The test passes a context that never ends and abort does nothing, so this returns only if
  // serve gives read a context of its own and ends it when the heartbeat fails.
  base::Result<std::string> read(const base::Context& ctx) override {
    ctx.wait();
    return ctx.err();
  }
  // Calls next and failed before returning, on the caller's thread. The real connection calls them
  // later from its loop thread, so serve has to cope with both.
  void startHeartbeat(base::Duration e, base::Duration l, std::function<std::string()> next,
                      std::function<void(base::Error)> failed) override {
    every = e;
    limit = l;
    beats = {next(), next()};
    failed(base::Error::New("broken pipe"));
  }
  void abort() override {}
};

TEST(Serve, AFailedHeartbeatEndsTheServingWithItsError) {
  brokenHeartbeat c;
  base::Error err = detail::serve(
      base::Context::Background(), c, "c", [](const std::string&, const base::RawJson&) {},
      Tuning{});
  // The heartbeat's own error must come out, not the cancellation that serve uses to wake the
  // blocked read. The two durations after it are Tuning's defaults, passed on unchanged.
  EXPECT_EQ(err.message(), "broken pipe");
  EXPECT_EQ(c.every, 25s);
  EXPECT_EQ(c.limit, 10s);
  EXPECT_THAT(c.beats,
              ElementsAre(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"2"})",
                          R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"3"})"));
}

// A self-signed certificate for the given subjectAltName, and its key.
struct CertPair {
  std::string cert, key;
};
// Builds a certificate that is its own issuer, so the same PEM text can be served by the server
// and trusted by the client as a root.
CertPair makeCert(const char* san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until an hour from now, so a small difference between clocks does not
  // matter.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("orvel test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // The name extension is what the client matches against the host it dialled, and CA:TRUE lets
  // the certificate act as the issuer of itself.
  for (auto [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, san},
                            {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stored a copy, so this one still belongs to the loop and must be freed here.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  CertPair out;
  out.cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  out.key =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TEST(Listen, SecureConnectionsVerifyThePeer) {
  const CertPair good = makeCert("IP:127.0.0.1");
  const CertPair otherName = makeCert("DNS:other.example");
  struct Case {
    const char* name;
    const CertPair& served;
    std::string trusted;  // beside the system's store
    bool ok;
  };
  // The last two rows separate the two checks. In the second the address matches but the issuer is
  // unknown; in the third the issuer is trusted but the certificate names other.example instead of
  // 127.0.0.1.
  const Case cases[] = {
      {"trusted", good, good.cert, true},
      {"unknown issuer", good, "", false},
      {"another host's certificate", otherName, otherName.cert, false},
  };
  for (const auto& c : cases) {
    Server server(
        [](Peer& p) {
          p.Join();
          p.Send(broadcastFrame("realtime:c", R"({"event":"i","payload":{"c":1}})"));
          p.Drain();
        },
        c.served.cert, c.served.key);
    Recorder rec;
    auto client = newClient(server.baseURL(), rec);
    ASSERT_THAT(client->endpoint(), StartsWith("wss://127.0.0.1:"));
    client->tuning.ExtraRootsPEM = c.trusted;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error err = client->Listen(ctx, "c", rec.callback());
    if (c.ok) {
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
      // A broadcast that arrives shows that frames pass through the encrypted stream, not just
      // that the handshake succeeded.
      EXPECT_TRUE(Eventually([&] { return rec.get(&Recorder::broadcasts).size() == 1; }));
    } else {
      EXPECT_THAT(err.message(), StartsWith("realtime: connecting: certificate verify failed"))
          << c.name;
    }
    cancel();
  }
}

// The DER of a PEM certificate.
std::string derOf(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

// The Mac's sources with OpenSSL's default paths left out (they point at nothing there): the
// root reaches the store only through the anchors, or through the fallback file.
TEST(Listen, TrustsTheSystemsAnchorsAndSaysSoWhenThereAreNone) {
  const CertPair good = makeCert("IP:127.0.0.1");
  base::testing::TempDir dir;
  const std::string bundle = dir.path() + "/cert.pem";
  {
    std::FILE* f = std::fopen(bundle.c_str(), "w");
    std::fputs(good.cert.c_str(), f);
    std::fclose(f);
  }
  using Anchors = base::Result<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::function<Anchors()> anchors;
    std::string fallback;
    std::string err;  // empty: the handshake succeeds
  };
  const Case cases[] = {
      {"the root among the anchors", [&] { return Anchors(std::vector{derOf(good.cert)}); },
       dir.path() + "/missing.pem", ""},
      {"no anchors: the fallback file", [] { return Anchors(std::vector<std::string>{}); }, bundle,
       ""},
      {"anchors unreadable, no fallback",
       [] { return Anchors(base::Error::New("Security.framework is not here")); },
       dir.path() + "/missing.pem",
       "realtime: connecting: no trusted certificate was found (the system's anchors: "
       "Security.framework is not here; " +
           dir.path() + "/missing.pem: No such file or directory)"},
      {"another root among the anchors",
       [] { return Anchors(std::vector{derOf(makeCert("IP:127.0.0.1").cert)}); }, "",
       "realtime: connecting: certificate verify failed"},
  };
  for (const auto& c : cases) {
    Server server(
        [](Peer& p) {
          p.Join();
          p.Drain();
        },
        good.cert, good.key);
    Recorder rec;
    auto client = newClient(server.baseURL(), rec);
    client->tuning.Trust = TrustSources{false, c.anchors, c.fallback, true};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error err = client->Listen(ctx, "c", rec.callback());
    if (c.err.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    } else {
      EXPECT_THAT(err.message(), StartsWith(c.err)) << c.name;
    }
    cancel();
  }
}

}  // namespace
}  // namespace orvel::realtime

// The client against devservice's realtime relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/devservice.h"
#include "base/testing/skip.h"
#include "realtime/client.h"
#include "realtime/test_server.h"

namespace orvel::realtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::StartsWith;
using json = nlohmann::json;

// The service and the first test's client share this key; the second test also connects with a
// different one.
constexpr char kKey[] = "dev-test-key-0123456789abcdefghijklmnopqrstuvw";

// devservice with kKey as its key; a null service with *why_not set when it cannot start.
std::unique_ptr<base::testing::DevService> startDevservice(std::string* why_not) {
  return base::testing::DevService::Start(ORVEL_SOURCE_DIR, why_not, {"--apikey", kKey});
}

// A control request; the answer's JSON, or null when the request failed.
json control(const base::testing::DevService& dev, const std::string& path, const json& body) {
  auto r = dev.Dev(path, body);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
  // failure the JSON is null, and looking up "delivered" in it gives null, so a caller's
  // comparison with 1 simply fails.
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : json();
}

// Takes one channel through a delivery, a channel error and a dropped connection, and checks that
// events arrive again without a second Listen(). The callbacks may run on other threads, so got,
// logs and pauses are read and written under mu.
TEST(Devservice, ChannelSurvivesErrorsAndDrops) {
  std::string whyNot;
  auto service = startDevservice(&whyNot);
  if (!service) ORVEL_SKIP_MISSING() << "devservice not available: " << whyNot;
  const base::testing::DevService& dev = *service;

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  std::vector<std::string> logs;
  std::vector<base::Duration> pauses;
  auto c = Client::New(dev.url(), kKey);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto client = *c;
  // Short, so that several heartbeats fit into the test's run time.
  client->tuning.HeartbeatEvery = 20ms;
  client->tuning.JoinLimit = 5s;
  client->Logf = [&](const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    logs.push_back(line);
  };
  // Records the pause and returns at once, so the delays between joins can be checked without
  // waiting for them. Returning ctx.err() still lets a cancelled ctx show.
  client->tuning.Sleep = [&](const base::Context& ctx, base::Duration d) {
    std::lock_guard<std::mutex> l(mu);
    pauses.push_back(d);
    return ctx.err();
  };
  auto received = [&] {
    std::lock_guard<std::mutex> l(mu);
    return got.size();
  };
  auto joinedAgain = [&] {
    std::lock_guard<std::mutex> l(mu);
    // This line is logged once for each recovery, so the count tells which one has finished.
    return std::count(logs.begin(), logs.end(), "realtime: joined again");
  };

  const std::string channel = "orvel-remote-0123456789abcdef0123456789abcdef";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err = client->Listen(ctx, channel, [&](const std::string& e, const base::RawJson& p) {
    std::lock_guard<std::mutex> l(mu);
    got.emplace_back(e, p.text);
  });
  ASSERT_TRUE(err.ok()) << err.message();

  // A signed batch whose text arrives with JSON escapes.
  json input = {{"channel", channel},
                {"key", "a2V5"},
                {"counter", 1},
                {"events", json::array({json::array({"t", "é\"<"})})},
                {"escape", true}};
  // Sent once, without a retry: Listen() has returned without error, so the channel is already
  // joined.
  ASSERT_EQ(control(dev, "/_dev/realtime/input", input)["delivered"], 1);
  ASSERT_TRUE(Eventually([&] { return received() == 1; }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(got[0].first, "i");
    json p = json::parse(got[0].second);
    EXPECT_EQ(p["c"], 1);
    // "m" is JSON text inside a JSON string, hence the second parse. Comparing parsed values keeps
    // the check independent of how the characters were escaped.
    EXPECT_EQ(json::parse(p["m"].get<std::string>()), json::array({json::array({"t", "é\"<"})}));
  }

  // phx_error, then a dropped connection: both rejoined with the growing pause.
  control(dev, "/_dev/realtime/error", {{"channel", channel}});
  // Waiting here before the drop keeps the two failures apart; otherwise both could end in a
  // single rejoin.
  ASSERT_TRUE(Eventually([&] { return joinedAgain() == 1; }));
  control(dev, "/_dev/realtime/drop", {{"channel", channel}});
  ASSERT_TRUE(Eventually([&] { return joinedAgain() == 2; }));
  // The broadcast is repeated until the relay reports one delivery, so an early attempt that
  // reaches nobody does not fail the test.
  ASSERT_TRUE(Eventually([&] {
    return control(dev, "/_dev/realtime/broadcast",
                   {{"channel", channel}, {"event", "i"}, {"payload", {{"c", 2}}}})["delivered"] ==
           1;
  }));
  // At least two, not exactly two, so an extra delivery from the repeated broadcasts does no harm.
  ASSERT_TRUE(Eventually([&] { return received() >= 2; }));
  {
    std::lock_guard<std::mutex> l(mu);
    // One pause for each failure. The second is 2s although a join succeeded in between, so a
    // successful join does not by itself set the pause back to 1s.
    EXPECT_THAT(pauses, ElementsAre(1s, 2s));
    // Losses and rejoins alternate, so entries 0 and 2 are the two losses. The text for a drop
    // depends on the transport, which is why only its start is compared below.
    EXPECT_EQ(logs[0], "realtime: connection lost (the server closed the channel); joining again");
    EXPECT_THAT(logs[2], StartsWith("realtime: connection lost ("));
  }

  // The relay saw heartbeats with refs counting from 2 on the open connection.
  ASSERT_TRUE(Eventually([&] {
    // Asked again on each try, as the heartbeats need time to arrive. The join uses ref "1", so
    // the first heartbeat carries "2". The defaults let frames without these keys pass through the
    // loop.
    json state = control(dev, "/_dev/realtime", nullptr);
    std::vector<std::string> refs;
    for (const auto& conn : state.value("connections", json::array())) {
      for (const auto& f : conn.value("frames", json::array())) {
        if (f.value("event", "") == "heartbeat") refs.push_back(f.value("ref", ""));
      }
    }
    return refs.size() >= 2 && refs[0] == "2" && refs[1] == "3";
  }));
  cancel();
  client.reset();
}

// Checks the message for each way Listen() can fail here: refused, unanswered, or stopped while
// connecting. The background context sets no deadline, so it is JoinLimit that ends the unanswered
// join.
TEST(Devservice, JoinsRefusedOrUnanswered) {
  std::string whyNot;
  auto service = startDevservice(&whyNot);
  if (!service) ORVEL_SKIP_MISSING() << "devservice not available: " << whyNot;
  const base::testing::DevService& dev = *service;
  auto c = Client::New(dev.url(), kKey);
  ASSERT_TRUE(c.ok());
  (*c)->tuning.JoinLimit = 300ms;
  auto none = [](const std::string&, const base::RawJson&) {};

  control(dev, "/_dev/realtime/joins", {{"mode", "refuse"}});
  EXPECT_EQ((*c)->Listen(base::Context::Background(), "x", none).message(),
            "realtime: the server refused the channel (error)");
  control(dev, "/_dev/realtime/joins", {{"mode", "ignore"}});
  EXPECT_EQ((*c)->Listen(base::Context::Background(), "x", none).message(),
            "realtime: joining: context deadline exceeded");

  auto wrong = Client::New(dev.url(), "another-key");
  ASSERT_TRUE(wrong.ok());
  // Joins are accepted again, so the wrong key is the only reason left to fail. The expected
  // prefix shows that it fails while connecting, before a join is sent.
  control(dev, "/_dev/realtime/joins", {{"mode", "ok"}});
  EXPECT_THAT((*wrong)->Listen(base::Context::Background(), "x", none).message(),
              StartsWith("realtime: connecting: "));
}

}  // namespace
}  // namespace orvel::realtime

// The client against devservice's realtime relay (skipped when node or its modules are missing).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/process.h"
#include "realtime/client.h"
#include "realtime/test_server.h"

extern char** environ;

namespace orvel::realtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::Eventually;
using json = nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr char kKey[] = "dev-test-key-0123456789abcdefghijklmnopqrstuvw";

// devservice on a free loopback port, stopped when this goes away.
class Devservice {
 public:
  Devservice() {
    std::string dir = std::string(ORVEL_SOURCE_DIR) + "/devservice";
    std::string node = base::LookPath("node");
    if (node.empty() || !std::filesystem::exists(dir + "/node_modules/ws")) return;
    available_ = true;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {node, dir, "--host", "127.0.0.1", "--port", "0",
                                     "--apikey", kKey, "--quiet", "--exit-on-stdin-close"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    // The first line: "listening on http://HOST:PORT".
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) == 0) url_ = line.substr(prefix.size());
  }
  ~Devservice() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  bool available() const { return available_; }
  const std::string& url() const { return url_; }

  // POSTs a control request; returns the answer's JSON.
  json Control(const std::string& path, const json& body) const {
    std::string rest = url_.substr(url_.find("://") + 3);
    std::string host = rest.substr(0, rest.find(':'));
    std::string port = rest.substr(rest.find(':') + 1);
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host),
                                      static_cast<unsigned short>(std::stoi(port))));
    http::request<http::string_body> req(body.is_null() ? http::verb::get : http::verb::post, path,
                                         11);
    req.set(http::field::host, rest);
    req.set(http::field::content_type, "application/json");
    if (!body.is_null()) req.body() = body.dump();
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    return json::parse(res.body(), nullptr, false);
  }

 private:
  bool available_ = false;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string url_;
};

TEST(Devservice, ChannelSurvivesErrorsAndDrops) {
  Devservice dev;
  if (!dev.available()) GTEST_SKIP() << "node or devservice/node_modules missing";
  ASSERT_FALSE(dev.url().empty()) << "devservice did not start";

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  std::vector<std::string> logs;
  std::vector<base::Duration> pauses;
  auto c = Client::New(dev.url(), kKey);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto client = *c;
  client->tuning.HeartbeatEvery = 20ms;
  client->tuning.JoinLimit = 5s;
  client->Logf = [&](const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    logs.push_back(line);
  };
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
  json input = {{"channel", channel}, {"key", "a2V5"}, {"counter", 1},
                {"events", json::array({json::array({"t", "é\"<"})})}, {"escape", true}};
  ASSERT_EQ(dev.Control("/_dev/realtime/input", input)["delivered"], 1);
  ASSERT_TRUE(Eventually([&] { return received() == 1; }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(got[0].first, "i");
    json p = json::parse(got[0].second);
    EXPECT_EQ(p["c"], 1);
    EXPECT_EQ(json::parse(p["m"].get<std::string>()), json::array({json::array({"t", "é\"<"})}));
  }

  // phx_error, then a dropped connection: both rejoined with the growing pause.
  dev.Control("/_dev/realtime/error", {{"channel", channel}});
  ASSERT_TRUE(Eventually([&] { return joinedAgain() == 1; }));
  dev.Control("/_dev/realtime/drop", {{"channel", channel}});
  ASSERT_TRUE(Eventually([&] { return joinedAgain() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    return dev.Control("/_dev/realtime/broadcast",
                       {{"channel", channel}, {"event", "i"}, {"payload", {{"c", 2}}}})["delivered"] == 1;
  }));
  ASSERT_TRUE(Eventually([&] { return received() >= 2; }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_THAT(pauses, ElementsAre(1s, 2s));
    EXPECT_EQ(logs[0], "realtime: connection lost (the server closed the channel); joining again");
    EXPECT_THAT(logs[2], StartsWith("realtime: connection lost ("));
  }

  // The relay saw heartbeats with refs counting from 2 on the open connection.
  ASSERT_TRUE(Eventually([&] {
    json state = dev.Control("/_dev/realtime", nullptr);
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

TEST(Devservice, JoinsRefusedOrUnanswered) {
  Devservice dev;
  if (!dev.available()) GTEST_SKIP() << "node or devservice/node_modules missing";
  ASSERT_FALSE(dev.url().empty()) << "devservice did not start";
  auto c = Client::New(dev.url(), kKey);
  ASSERT_TRUE(c.ok());
  (*c)->tuning.JoinLimit = 300ms;
  auto none = [](const std::string&, const base::RawJson&) {};

  dev.Control("/_dev/realtime/joins", {{"mode", "refuse"}});
  EXPECT_EQ((*c)->Listen(base::Context::Background(), "x", none).message(),
            "realtime: the server refused the channel (error)");
  dev.Control("/_dev/realtime/joins", {{"mode", "ignore"}});
  EXPECT_EQ((*c)->Listen(base::Context::Background(), "x", none).message(),
            "realtime: joining: context deadline exceeded");

  auto wrong = Client::New(dev.url(), "another-key");
  ASSERT_TRUE(wrong.ok());
  dev.Control("/_dev/realtime/joins", {{"mode", "ok"}});
  EXPECT_THAT((*wrong)->Listen(base::Context::Background(), "x", none).message(),
              StartsWith("realtime: connecting: "));
}

}  // namespace
}  // namespace orvel::realtime

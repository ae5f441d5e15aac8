// The real Client against devservice on a free loopback port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/testing/devservice.h"
#include "base/testing/skip.h"

namespace orvel::api {
namespace {

using base::Json;
using base::OrderedJson;

// Fixture: the suite shares one devservice, and every test resets it and gets a client of its own.
// The helpers drive and inspect the service through its "/_dev/..." paths, so a test can compare
// what the client returned with what the service received.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loopback only: no proxy may sit between the client and devservice.
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
    // A null result means the service could not start, and whyNot_ then holds the reason SetUp
    // prints. release() hands ownership to the raw static pointer, so TearDownTestSuite has to
    // delete it.
    service_ = base::testing::DevService::Start(ORVEL_SOURCE_DIR, &whyNot_).release();
  }
  static void TearDownTestSuite() {
    // Pairs with the release() in SetUpTestSuite; after a failed start the pointer is null and the
    // delete does nothing.
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    // This check must come first, since dev() dereferences service_.
    if (service_ == nullptr) ORVEL_SKIP_MISSING() << "devservice not available: " << whyNot_;
    // Tests count on an empty request log at the start: CancelWhileTheServiceDelays cancels as
    // soon as the log shows a machine_report, so an entry left by an earlier test would make it
    // cancel too early.
    ASSERT_TRUE(dev("/_dev/reset", Json::object()).ok());
    // A trailing "/" on the base address must not double the slash before "rest".
    client_ = New(service_->url() + "/", base::testing::kDevAnonKey);
  }

  // The tests call it without a body to read (requests, machines) and with one to change the
  // service's state (reset, confirm, script and so on).
  static base::Result<Json> dev(const std::string& path, const Json& body = nullptr) {
    return service_->Dev(path, body);
  }

  // The requests devservice received for fn, oldest first.
  static std::vector<Json> requests(const std::string& fn) {
    // fn goes into the query as it stands, so it must be a name that needs no escaping.
    auto r = dev("/_dev/requests?function=" + fn);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // EXPECT_TRUE does not leave the function, so the failed result has to be turned away before
    // it is dereferenced.
    if (!r.ok()) return {};
    return (*r)["requests"].get<std::vector<Json>>();
  }

  // The keys of the last request body to fn, in the order they were sent.
  static std::vector<std::string> lastKeys(const std::string& fn) {
    auto list = requests(fn);
    // The marker makes a missing request show up in the failed comparison, where an empty list
    // would look like a body of {}.
    if (list.empty()) return {"<no request>"};
    // The log keeps the body as a string of the text sent; parsing it with the ordered parser is
    // what preserves the key order for the comparison.
    auto body = base::ParseOrderedJson(list.back()["body"].get<std::string>());
    EXPECT_TRUE(body.ok());
    std::vector<std::string> keys;
    for (auto& [k, v] : body->items()) keys.push_back(k);
    return keys;
  }

  // Null stands both for "no request" and for a body that does not parse.
  static OrderedJson lastBody(const std::string& fn) {
    auto list = requests(fn);
    if (list.empty()) return nullptr;
    return base::ParseOrderedJson(list.back()["body"].get<std::string>()).value_or(nullptr);
  }

  // Sets up how the service answers a function. A script covers one call: in AnswersDecode the
  // first take gets the scripted interval 3, the next one 10. It returns void because ASSERT_TRUE
  // requires that.
  static void script(const Json& s) {
    auto r = dev("/_dev/script", s);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // Links device code dc through the whole life cycle; returns it as the token.
  std::string link(const std::string& dc, const std::string& name = "Test Mac") {
    auto start = client_->PairStart(ctx_, dc, name, OrderedJson::object(), "1.0.0");
    EXPECT_TRUE(start.ok()) << start.error().message();
    // Plays the owner's part: confirming the user code is what links the machine, and from then on
    // the device code is accepted as its token.
    auto r = dev("/_dev/confirm", {{"code", start->UserCode}});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return dc;
  }

  // Static because the suite-wide hooks and the static helpers use it without a fixture object.
  static inline base::testing::DevService* service_ = nullptr;
  static inline std::string whyNot_;
  // Made anew in SetUp, so no idle connection is carried over from another test.
  std::shared_ptr<Client> client_;
  base::Context ctx_ = base::Context::Background();
};

// Follows one device code from "pending" to "paired", with the confirmation in between.
TEST_F(ServiceTest, LinkLifeCycle) {
  OrderedJson specs = {{"model", "Mac14,2"}, {"cpu", "M2"}};
  auto start = client_->PairStart(ctx_, "device-code-1", "Studio", specs, "1.2.3");
  ASSERT_TRUE(start.ok()) << start.error().message();
  EXPECT_EQ(start->Status, "pending");
  EXPECT_EQ(start->UserCode.size(), 8u);
  EXPECT_EQ(start->ExpiresIn, 600);

  auto poll = client_->PairPoll(ctx_, "device-code-1");
  ASSERT_TRUE(poll.ok()) << poll.error().message();
  EXPECT_EQ(poll->Status, "pending");
  // Polling reports the code already handed out and does not issue a new one.
  EXPECT_EQ(poll->UserCode, start->UserCode);

  // The owner types the code in the ABCD-EFGH form, any case.
  std::string typed = start->UserCode.substr(0, 4) + "-" + start->UserCode.substr(4);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(dev("/_dev/confirm", {{"code", typed}}).ok());

  poll = client_->PairPoll(ctx_, "device-code-1");
  ASSERT_TRUE(poll.ok()) << poll.error().message();
  EXPECT_EQ(poll->Status, "paired");
  EXPECT_EQ(poll->Name, "Studio");
  EXPECT_FALSE(poll->MachineID.empty());

  // A start for a confirmed device code answers "paired" at once.
  auto again = client_->PairStart(ctx_, "device-code-1", "Studio", specs, "1.2.3");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Status, "paired");
  // The second start finds the same machine; it does not create another.
  EXPECT_EQ(again->MachineID, poll->MachineID);

  // The service kept what the start carried, in the agent's key order.
  auto machines = dev("/_dev/machines");
  ASSERT_TRUE(machines.ok());
  const Json& m = (*machines)["machines"][0];
  EXPECT_EQ(m["agent_version"], "1.2.3");
  EXPECT_EQ(m["specs"]["model"], "Mac14,2");
}

// An expired user code is dead for good, but its device code is not: starting again with the same
// device code gives a fresh user code.
TEST_F(ServiceTest, ExpiredCodeAndNewOne) {
  auto start = client_->PairStart(ctx_, "dc-exp", "Mac", OrderedJson::object(), "");
  ASSERT_TRUE(start.ok());
  ASSERT_TRUE(dev("/_dev/expire", {{"code", start->UserCode}}).ok());
  auto poll = client_->PairPoll(ctx_, "dc-exp");
  ASSERT_TRUE(poll.ok());
  EXPECT_EQ(poll->Status, "expired");
  EXPECT_FALSE(dev("/_dev/confirm", {{"code", start->UserCode}}).ok());

  auto fresh = client_->PairStart(ctx_, "dc-exp", "Mac", OrderedJson::object(), "");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->Status, "pending");
  EXPECT_NE(fresh->UserCode, start->UserCode);
}

// Checks the JSON keys of each operation. lastKeys looks only at the newest request of a function,
// so each call is checked before the next one to the same function.
TEST_F(ServiceTest, RequestShapes) {
  const std::string token = link("dc-shapes");
  OrderedJson sample = {{"cpu", 12.5}, {"mem", 40}};
  OrderedJson specs = {{"zeta", 1}, {"alpha", 2}};  // the record's own order is kept

  // No specs and an empty version leave out their keys altogether: Report sends neither null nor
  // "" for them. Here "1.0" is given, and only p_sample and p_token are
  ASSERT_TRUE(client_->Report(ctx_, token, sample, std::nullopt, "1.0").ok());
  EXPECT_EQ(lastKeys("machine_report"), (std::vector<std::string>{"p_sample", "p_token"}));
  ASSERT_TRUE(client_->Report(ctx_, token, sample, specs, "").ok());
  EXPECT_EQ(lastKeys("machine_report"),
            (std::vector<std::string>{"p_sample", "p_specs", "p_token"}));
  ASSERT_TRUE(client_->Report(ctx_, token, sample, specs, "1.0").ok());
  EXPECT_EQ(lastKeys("machine_report"),
            (std::vector<std::string>{"p_agent_version", "p_sample", "p_specs", "p_token"}));
  // The argument names go out in alphabetical order, but the record inside p_specs keeps its own:
  // zeta stays before alpha.
  EXPECT_EQ(base::DumpJson(lastBody("machine_report")["p_specs"]), R"({"zeta":1,"alpha":2})");

  ASSERT_TRUE(client_->PairStart(ctx_, "dc-other", "Mac", specs, "").ok());
  EXPECT_EQ(lastKeys("machine_pair_start"),
            (std::vector<std::string>{"p_agent_version", "p_device_code", "p_name", "p_specs"}));
  // Unlike Report, PairStart sends the version even when it is empty.
  EXPECT_EQ(lastBody("machine_pair_start")["p_agent_version"], "");

  ASSERT_TRUE(client_->PairPoll(ctx_, "dc-other").ok());
  EXPECT_EQ(lastKeys("machine_pair_poll"), (std::vector<std::string>{"p_device_code"}));

  // Lists that were never made go out as [].
  ASSERT_TRUE(client_->ReposReport(ctx_, token, OrderedJson()).ok());
  EXPECT_EQ(lastKeys("machine_repos_report"), (std::vector<std::string>{"p_repos", "p_token"}));
  // A default OrderedJson is null, and the client turns it into an empty array before sending.
  EXPECT_EQ(base::DumpJson(lastBody("machine_repos_report")["p_repos"]), "[]");
  ASSERT_TRUE(client_->GameSessionsReport(ctx_, token, OrderedJson()).ok());
  EXPECT_EQ(lastKeys("machine_game_sessions_report"),
            (std::vector<std::string>{"p_sessions", "p_token"}));
  EXPECT_EQ(base::DumpJson(lastBody("machine_game_sessions_report")["p_sessions"]), "[]");

  ASSERT_TRUE(client_->CommandsTake(ctx_, token).ok());
  EXPECT_EQ(lastKeys("machine_commands_take"), (std::vector<std::string>{"p_token"}));
  // "x" is no command's id. ok() only tells that a 2xx answer was decoded; the service's verdict
  // is in Status, which does not matter here.
  ASSERT_TRUE(client_->CommandsFinish(ctx_, token, "x", true, OrderedJson::object()).ok());
  EXPECT_EQ(lastKeys("machine_commands_finish"),
            (std::vector<std::string>{"p_id", "p_ok", "p_result", "p_token"}));

  // Every request: the path with one "/" before "rest", and the four headers.
  auto all = dev("/_dev/requests");
  ASSERT_TRUE(all.ok());
  // The calls above add up to ten: link's start, three reports, a start, a poll, repos, games,
  // take and finish. The loop below would pass on an empty list, so the size is checked first.
  ASSERT_GE((*all)["requests"].size(), 10u);
  for (const Json& r : (*all)["requests"]) {
    const std::string fn = r["function"];
    EXPECT_EQ(r["path"], "/rest/v1/rpc/" + fn);
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["http"], 200) << fn;
    const Json& h = r["headers"];
    EXPECT_EQ(h["apikey"], base::testing::kDevAnonKey) << fn;
    EXPECT_EQ(h["authorization"], std::string("Bearer ") + base::testing::kDevAnonKey) << fn;
    EXPECT_EQ(h["content-type"], "application/json") << fn;
    EXPECT_EQ(h["accept"], "application/json") << fn;
    // libcurl can add "Expect: 100-continue" to a POST by itself and then hold the body back while
    // it waits for the server's go-ahead.
    EXPECT_FALSE(h.contains("expect")) << fn;
  }
}

TEST_F(ServiceTest, AnswersDecode) {
  const std::string token = link("dc-answers");
  ASSERT_TRUE(dev("/_dev/commands", {{"kind", "media"}, {"args", {{"action", "mute"}}}}).ok());
  ASSERT_TRUE(dev("/_dev/commands", {{"kind", "apps_list"}, {"args", nullptr}}).ok());
  // Besides the interval, the answer carries a key the client does not know; decoding must still
  // succeed.
  script({{"function", "machine_commands_take"}, {"interval", 3}, {"extra", {{"new_key", 1}}}});

  auto take = client_->CommandsTake(ctx_, token);
  ASSERT_TRUE(take.ok()) << take.error().message();
  EXPECT_EQ(take->Status, "ok");
  EXPECT_EQ(take->Interval, 3);
  ASSERT_EQ(take->Commands.size(), 2u);
  EXPECT_EQ(take->Commands[0].Kind, "media");
  // Args is kept as JSON text, so a null argument arrives as the four characters "null" and not as
  // an empty string.
  EXPECT_EQ(take->Commands[0].Args.text, R"({"action":"mute"})");
  EXPECT_EQ(take->Commands[1].Args.text, "null");

  // Handed out once; the outcome is taken once.
  auto again = client_->CommandsTake(ctx_, token);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Commands.empty());
  EXPECT_EQ(again->Interval, 10);
  auto fin = client_->CommandsFinish(ctx_, token, take->Commands[0].ID, true,
                                     OrderedJson{{"action", "mute"}});
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(fin->Status, "ok");
  fin = client_->CommandsFinish(ctx_, token, take->Commands[0].ID, true, OrderedJson::object());
  ASSERT_TRUE(fin.ok());
  // Finishing the same command twice is no error of the call: the refusal comes as a Status other
  // than "ok".
  EXPECT_NE(fin->Status, "ok");

  // A token the service does not know.
  auto rep = client_->Report(ctx_, "nobody", OrderedJson::object(), std::nullopt, "");
  ASSERT_TRUE(rep.ok());
  // An unknown token likewise arrives as a decoded Status, so callers have to look at Status as
  // well as ok().
  EXPECT_EQ(rep->Status, "unknown");
  auto repos = client_->ReposReport(ctx_, token, OrderedJson::array());
  ASSERT_TRUE(repos.ok());
  EXPECT_EQ(repos->Status, "ok");
  EXPECT_EQ(repos->Interval, 600);
}

// Each case scripts one failing answer and checks both the text and the HTTPError payload. The
// 300-character message shows that the 200-byte cut applies to the message alone: the text still
// has "P0001 " in front of all 200 characters.
TEST_F(ServiceTest, HTTPErrors) {
  struct Case {
    const char* name;
    Json answer;
    int status;
    std::string text;
  } cases[] = {
      {"code and message",
       {{"http", 500}, {"body", {{"code", "XX000"}, {"message", "boom"}, {"details", nullptr}}}},
       500,
       "machine_report: HTTP 500: XX000 boom"},
      {"empty body", {{"http", 500}, {"body", ""}}, 500, "machine_report: HTTP 500"},
      {"not JSON",
       {{"http", 502}, {"body", "<html>Bad Gateway</html>"}},
       502,
       "machine_report: HTTP 502"},
      {"long message",
       {{"http", 400}, {"body", {{"code", "P0001"}, {"message", std::string(300, 'x')}}}},
       400,
       "machine_report: HTTP 400: P0001 " + std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    Json s = c.answer;
    s["function"] = "machine_report";
    script(s);
    // The token "t" was never linked; the scripted answer decides the outcome.
    auto r = client_->Report(ctx_, "t", OrderedJson::object(), std::nullopt, "");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    const HTTPError* h = r.error().As<HTTPError>();
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(h->Function, "machine_report");
    EXPECT_EQ(h->Status, c.status);
  }

  // The gateway's answer to a wrong key, and PostgREST's to a function that does not exist.
  auto wrongKey = New(service_->url(), "not-the-key");
  auto r = wrongKey->PairPoll(ctx_, "dc");
  ASSERT_FALSE(r.ok());
  // This error body yields a message without a code, so nothing stands before "Invalid API key".
  EXPECT_EQ(r.error().message(), "machine_pair_poll: HTTP 401: Invalid API key");
}

TEST_F(ServiceTest, EmptyAndOversizedAnswers) {
  // A 2xx answer with an empty body is a decoding failure, not a success.
  script({{"function", "machine_report"}, {"http", 200}, {"body", ""}});
  auto r = client_->Report(ctx_, "t", OrderedJson::object(), std::nullopt, "");
  ASSERT_FALSE(r.ok());
  // rfind(prefix, 0) == 0 means "starts with"; what follows the prefix is the decoder's own
  // wording and is left unchecked.
  EXPECT_EQ(r.error().message().rfind("machine_report: decoding answer: ", 0), 0u)
      << r.error().message();

  // Exactly the limit is read whole.
  script({{"function", "machine_report"}, {"bodySize", Limits::kMaxBody}});
  r = client_->Report(ctx_, "t", OrderedJson::object(), std::nullopt, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, "ok");

  // One byte more is cut, so it does not decode.
  script({{"function", "machine_report"}, {"bodySize", Limits::kMaxBody + 1}});
  // Of the 262145 bytes the client keeps 262144, so the JSON loses its end.
  r = client_->Report(ctx_, "t", OrderedJson::object(), std::nullopt, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("machine_report: decoding answer: ", 0), 0u)
      << r.error().message();

  // A huge answer is not read to its end: the service sees the client go away.
  script({{"function", "machine_repos_report"}, {"bodySize", 64 << 20}});
  // 64 << 20 is 67108864 bytes, 256 times kMaxBody.
  auto repos = client_->ReposReport(ctx_, "t", OrderedJson::array());
  ASSERT_FALSE(repos.ok());
  EXPECT_EQ(repos.error().message().rfind("machine_repos_report: decoding answer: ", 0), 0u)
      << repos.error().message();
  // The service notes the outcome when the connection closes; give it a moment.
  std::string outcome;
  // Polls up to 100 times, 20 ms apart, so it waits about two seconds at most besides the requests
  // themselves.
  for (int i = 0; i < 100 && outcome != "aborted"; i++) {
    auto list = requests("machine_repos_report");
    if (!list.empty()) outcome = list.back()["outcome"];
    if (outcome != "aborted") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(outcome, "aborted");
}

// A cancel from another thread must end a request that is already waiting for its answer, and the
// error must still be recognisable as ErrCanceled behind the function name.
TEST_F(ServiceTest, CancelWhileTheServiceDelays) {
  script({{"function", "machine_report"}, {"delay", 30000}});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // cancel is a structured binding, which C++17 lambdas cannot capture directly, hence the copy c.
  std::thread canceller([&, c = cancel] {
    // Cancel once the request is at the service.
    for (int i = 0; i < 500 && requests("machine_report").empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Runs even if the request never showed up in 500 tries of 10 ms, so Report is not left
    // waiting for its own time limit.
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = client_->Report(ctx, "t", OrderedJson::object(), std::nullopt, "");
  auto took = std::chrono::steady_clock::now() - t0;
  // Join before the first ASSERT: a failed one returns from the test, and destroying a thread that
  // is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("machine_report: ", 0), 0u) << r.error().message();
  // Far from the service's 30 s delay and the client's 20 s limit.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ServiceTest, ConcurrentCallsReuseConnections) {
  const std::string token = link("dc-threads");
  std::vector<std::thread> threads;
  // Atomic because all four threads add to it; they count failures and leave the checking to the
  // main thread after the joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        auto r = client_->Report(ctx_, token, OrderedJson{{"i", i}}, std::nullopt, "");
        if (!r.ok() || r->Status != "ok") failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Forty requests from four threads came over at most a few connections.
  std::set<std::string> remotes;
  // "remote" tells connections apart, so the set's size is the number of connections used for the
  // reports.
  for (const Json& r : requests("machine_report")) remotes.insert(r["remote"].get<std::string>());
  // Four threads have at most four requests under way at once, so with reuse four connections are
  // enough; without it there could be up to forty.
  EXPECT_LE(remotes.size(), 4u);
}

}  // namespace
}  // namespace orvel::api

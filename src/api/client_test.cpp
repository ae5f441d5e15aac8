#include "api/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace orvel::api {
namespace {

// A code of the wrong type empties the whole text; it does not fall back to the message:
// {"code":42,"message":"boom"} gives "".
TEST(ErrorMessage, Bodies) {
  const std::string longMessage(300, 'm');
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"code and message", R"({"code":"XX000","message":"boom","details":null})", "XX000 boom"},
      {"message alone", R"({"message":"Invalid API key"})", "Invalid API key"},
      {"empty code", R"({"code":"","message":"boom"})", "boom"},
      {"no message", R"({"code":"PGRST202"})", ""},
      {"empty message", R"({"code":"PGRST202","message":""})", ""},
      {"not JSON", "<html>bad gateway</html>", ""},
      {"empty body", "", ""},
      {"array", R"([{"message":"x"}])", ""},
      {"code of the wrong type", R"({"code":42,"message":"boom"})", ""},
      {"message cut to 200 bytes", R"({"code":"C","message":")" + longMessage + R"("})",
       "C " + std::string(200, 'm')},
  };
  for (const auto& c : cases) EXPECT_EQ(errorMessage(c.body), c.want) << c.name;
}

TEST(HTTPErrorTest, Text) {
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ((HTTPError{"machine_report", 500, "XX000 boom"}).Text(),
            "machine_report: HTTP 500: XX000 boom");
  EXPECT_EQ((HTTPError{"machine_report", 500, ""}).Text(), "machine_report: HTTP 500");
}

TEST(ClientTest, BaseAddressLosesTrailingSlashes) {
  EXPECT_EQ(Client("https://x.example//", "k").baseURL(), "https://x.example");
  EXPECT_EQ(New("http://127.0.0.1:1", "k")->baseURL(), "http://127.0.0.1:1");
}

// A loopback port with nothing listening (bound, then closed).
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, which lets the system pick a free port; getsockname then tells which.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(ClientTest, TransportFailureNamesFunctionAndAddress) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closedPort());
  Client c(base + "/", "k");
  auto r = c.PairPoll(base::Context::Background(), "dc");
  ASSERT_FALSE(r.ok());
  const std::string want =
      "machine_pair_poll: Post \"" + base + "/rest/v1/rpc/machine_pair_poll\": ";
  // Only the beginning is compared, since the reason after it comes from the transport.
  EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
  // No HTTP status was received, so there is no HTTPError to find.
  EXPECT_EQ(r.error().As<HTTPError>(), nullptr);
}

TEST(ClientTest, CancelledContextFailsWithoutSending) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Client c("http://127.0.0.1:" + std::to_string(closedPort()), "k");
  auto r = c.CommandsTake(ctx, "t");
  ASSERT_FALSE(r.ok());
  // A connection attempt would be refused at this port, so ErrCanceled shows that the cancelled
  // context decided the result.
  EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().message();
}

// A libcurl that does not know the option by names (older than 7.85, as a Mac's system one may
// be) gets the bit mask; one that refuses both makes no request rather than one without the limit.
TEST(Protocols, ByNamesElseByMaskElseAnError) {
  constexpr int kOK = 0, kUnknown = 48, kBadValue = 43;
  struct {
    const char* what;
    int byNames, byMask;
    bool maskUsed;
    std::string err;
  } cases[] = {
      {"known by names", kOK, kOK, false, ""},
      {"only the mask", kUnknown, kOK, true, ""},
      {"neither", kUnknown, kUnknown, true,
       "the HTTP library refused CURLOPT_PROTOCOLS: An unknown option was passed in to libcurl"},
      {"names refused for another reason", kBadValue, kOK, false,
       "the HTTP library refused CURLOPT_PROTOCOLS_STR: A libcurl function was given a bad "
       "argument"},
  };
  for (const auto& c : cases) {
    std::string names;
    long mask = -1;
    base::Error err = detail::restrictProtocols(
        [&](const char* n) {
          names = n;
          return c.byNames;
        },
        [&](long m) {
          mask = m;
          return c.byMask;
        });
    EXPECT_EQ(names, "http,https") << c.what;
    EXPECT_EQ(mask, c.maskUsed ? (1L << 0 | 1L << 1) : -1) << c.what;  // CURLPROTO_HTTP|HTTPS
    EXPECT_EQ(err.message(), c.err) << c.what;
  }
}

}  // namespace
}  // namespace orvel::api

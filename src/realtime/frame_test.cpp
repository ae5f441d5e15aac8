/*
 * Pins down the exact text encode() writes and what the decoding functions take from incoming
 * text, mostly with tables of cases run in a loop. Encoded frames are compared as whole strings,
 * so key order, spacing and escaping are all part of what is checked. Payloads are compared as raw
 * text too, which catches any parsing and writing again along the way. The tests need no
 * connection, as the functions work on text alone.
 */
#include "realtime/frame.h"

#include <gtest/gtest.h>

namespace orvel::realtime::detail {
namespace {

TEST(Encode, WritesKeysInOrderWithNullRefAndNoJoinRef) {
  struct Case {
    const char* name;
    // Filled in the order Topic, Event, Payload, Ref, JoinRef. {"{}"} is a payload holding an
    // empty object, while a bare {} stands for an absent payload or ref.
    message m;
    const char* want;
  };
  const Case cases[] = {
      {"join",
       {"realtime:c", "phx_join", {"{}"}, "1", "1"},
       R"({"topic":"realtime:c","event":"phx_join","payload":{},"ref":"1","join_ref":"1"})"},
      {"no refs: ref null, join_ref left out",
       {"phoenix", "heartbeat", {"{}"}, {}, {}},
       R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":null})"},
      {"absent payload is null",
       {"t", "e", {}, "2", {}},
       R"({"topic":"t","event":"e","payload":null,"ref":"2"})"},
      {"texts are escaped",
       {"a\"b\\c\n", "é", {"[1]"}, {}, {}},
       R"({"topic":"a\"b\\c\n","event":"é","payload":[1],"ref":null})"},
  };
  // EXPECT lets the loop go on after a mismatch, and the name tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(encode(c.m), c.want) << c.name;
}

// The case with keys in another order has an "event" inside the payload and a "}" inside a string.
// A scan that ignored depth or strings would take the wrong event or stop too early.
TEST(Decode, ReadsWhatTheServiceSends) {
  struct Case {
    const char* name;
    const char* text;
    message want;
  };
  const Case cases[] = {
      {"our own order",
       R"({"topic":"t","event":"e","payload":{"a":1},"ref":"1","join_ref":"1"})",
       {"t", "e", {R"({"a":1})"}, "1", "1"}},
      {"null ref, no join_ref, other order, unknown keys",
       R"({"ref":null,"payload":{"type":"broadcast","event":"i","payload":{"c":1}},"x":[1,{"y":"}"}],"event":"broadcast","topic":"realtime:c"})",
       {"realtime:c",
        "broadcast",
        {R"({"type":"broadcast","event":"i","payload":{"c":1}})"},
        {},
        {}}},
      {"payload kept byte for byte",
       "{ \"payload\" : { \"m\" : \"a\\u0022b\\n\" , \"n\":1.50 } ,\"topic\":\"t\"}",
       {"t", "", {R"({ "m" : "a\u0022b\n" , "n":1.50 })"}, {}, {}}},
      {"escaped key and value",
       R"({"\u0074opic":"real\u0074ime:c","event":"phx_error"})",
       {"realtime:c", "phx_error", {}, {}, {}}},
      {"duplicate key: the last wins", R"({"event":"a","event":"b"})", {"", "b", {}, {}, {}}},
      {"scalar payload", R"({"payload":"x","event":"e"})", {"", "e", {"\"x\""}, {}, {}}},
      {"null payload and null topic",
       R"({"payload":null,"topic":null})",
       {"", "", {"null"}, {}, {}}},
      {"json null", "null", {}},
  };
  for (const auto& c : cases) {
    auto got = decode(c.text);
    // ASSERT, because the lines below read the value, which exists only on success.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Topic, c.want.Topic) << c.name;
    EXPECT_EQ(got->Event, c.want.Event) << c.name;
    EXPECT_EQ(got->Payload.text, c.want.Payload.text) << c.name;
    // Compares optionals, so an absent ref and an empty one count as different.
    EXPECT_EQ(got->Ref, c.want.Ref) << c.name;
    EXPECT_EQ(got->JoinRef, c.want.JoinRef) << c.name;
  }
}

// Some cases begin with a good topic and go wrong only later, such as the trailing comma. They
// must fail as a whole rather than yield a partly filled message.
TEST(Decode, RefusesWhatIsNotAFrame) {
  const char* cases[] = {
      "",                        // empty
      "{",                       // cut short
      R"({"topic":"t"} x)",      // trailing bytes
      "[1,2]",                   // not an object
      "\"text\"",                // not an object
      R"({"topic":1})",          // wrong type
      R"({"ref":2})",            // numeric ref
      R"({"event":{"a":"b"}})",  // wrong type
      "{\"topic\":\"\xff\"}",    // not UTF-8
      R"({"topic":"t",})",       // trailing comma
  };
  for (const char* c : cases) EXPECT_FALSE(decode(c).ok()) << c;
}

// One call per level would need 100000 stack frames here, so this fails if the validation or the
// scan becomes recursive.
TEST(Decode, DeepNestingDoesNotRecurse) {
  std::string deep =
      R"({"topic":"t","payload":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto got = decode(deep);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // 100000 opening and 100000 closing brackets: the payload is complete and leaves out the frame's
  // own closing brace.
  EXPECT_EQ(got->Payload.text.size(), 200000u);
}

TEST(Broadcast, InnerEventAndPayload) {
  struct Case {
    const char* text;
    // When false, event and payload are placeholders that the loop does not compare.
    bool ok;
    const char* event;
    const char* payload;
  };
  const Case cases[] = {
      {R"({"type":"broadcast","event":"i","payload":{"c":1,"m":"[[\"t\",\"\\u00e9\\\"\"]]"}})",
       true, "i", R"({"c":1,"m":"[[\"t\",\"\\u00e9\\\"\"]]"})"},
      {R"({"payload":[1],"event":"x"})", true, "x", "[1]"},
      {R"({"event":""})", true, "", ""},
      {"null", true, "", ""},
      {R"({"event":5})", false, "", ""},
      {"[]", false, "", ""},
      {"not json", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = decodeBroadcast(c.text);
    // Stops at an unexpected outcome before got is read as a value.
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(got->Event, c.event) << c.text;
    EXPECT_EQ(got->Payload.text, c.payload) << c.text;
  }
}

TEST(Reply, Status) {
  EXPECT_EQ(replyStatus(R"({"response":{},"status":"ok"})"), "ok");
  EXPECT_EQ(replyStatus(R"({"status":"error","response":{"reason":"x"}})"), "error");
  // Only a top-level status counts; one nested in the response is ignored.
  EXPECT_EQ(replyStatus(R"({"response":{"status":"ok"}})"), "");
  EXPECT_EQ(replyStatus(R"({"status":1})"), "");
  // Empty text is not valid JSON, yet the result is an empty status and not an error.
  EXPECT_EQ(replyStatus(""), "");
  EXPECT_EQ(replyStatus("[\"ok\"]"), "");
}

// Runs the builders through encode(), so both are checked against the final text. The quote in the
// token must be escaped exactly once: when the payload is built, and not again when it is
// inserted.
TEST(Join, FrameText) {
  EXPECT_EQ(
      encode(joinMessage("orvel-remote-ab", "KEY\"")),
      R"({"topic":"realtime:orvel-remote-ab","event":"phx_join","payload":)"
      R"({"access_token":"KEY\"","config":{"broadcast":{"ack":false,"self":false},)"
      R"("postgres_changes":[],"presence":{"key":""},"private":false}},"ref":"1","join_ref":"1"})");
  // A heartbeat sets no JoinRef, so the key is missing from the text altogether.
  EXPECT_EQ(encode(heartbeatMessage("12")),
            R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"12"})");
}

}  // namespace
}  // namespace orvel::realtime::detail

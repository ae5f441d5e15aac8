// Frames of the realtime channel protocol (Phoenix v1 JSON objects), as pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orvel::realtime::detail {

// One frame. Payload is kept as the exact text it arrived with.
struct message {
  std::string Topic;
  std::string Event;
  base::RawJson Payload;               // empty: absent (written as null)
  std::optional<std::string> Ref;      // written as null when absent
  std::optional<std::string> JoinRef;  // left out when absent
};

// The frame's JSON text: topic, event, payload, ref, join_ref in that order.
std::string encode(const message& m);

// Reads a frame. Keys may come in any order, unknown keys are ignored, a null or missing
// "ref"/"join_ref" reads as absent. Fails on text that is not one JSON object, or on a field
// of the wrong type.
base::Result<message> decode(std::string_view text);

// The application event and data inside a "broadcast" frame's payload.
struct broadcast {
  std::string Event;
  base::RawJson Payload;
};
// Fails when the payload is not an object of that shape; a null payload gives an empty event.
base::Result<broadcast> decodeBroadcast(std::string_view payload);

// The "status" of a "phx_reply" payload; empty when it is missing or not a text.
std::string replyStatus(std::string_view payload);

// "realtime:" + channel.
std::string topicOf(std::string_view channel);

// The "phx_join" frame for a channel, with ref and join_ref "1".
message joinMessage(std::string_view channel, std::string_view accessToken);

// The heartbeat frame with this ref.
message heartbeatMessage(std::string ref);

}  // namespace orvel::realtime::detail

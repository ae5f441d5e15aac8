/*
 * Turns channel frames into JSON text and back while carrying payloads as raw text, so that they
 * pass through byte for byte. The readers all go through objectFields(), which first validates the
 * whole text and then cuts out the top-level keys and values by position. The cutting helpers rely
 * on that validation and must not be given unchecked text. The frame builders only fill a message,
 * which encode() then writes in a fixed key order. No state is kept between calls.
 */
#include "realtime/frame.h"

#include <utility>
#include <vector>

#include "base/strings.h"

namespace orvel::realtime::detail {
namespace {

using base::Error;
using base::Errorf;
using base::Json;
using base::Result;

std::string jsonText(std::string_view s) { return base::DumpJson(Json(std::string(s))); }

// The four characters JSON allows between tokens; std::isspace would also take form feeds and
// vertical tabs.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// End of the string token that starts at s[i] == '"'.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  // The size rather than i, which a backslash at the very end would have moved past it.
  return s.size();
}

// End of the value that starts at s[i]. The text must already be known to be valid JSON; nesting
// is counted, not recursed into, so deep input cannot exhaust the stack.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves braces and brackets, since validation has already matched them. For
    // {"a":[1]} it goes 1, 2, 1, 0, and the end is just after the last brace.
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        // Strings are skipped whole, because a brace inside one must not change the depth.
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
      if (depth == 0) return i;
    }
    return i;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The key is an unescaped copy, but value points into the text given to objectFields() and is
// valid only as long as that text; the decoders copy what they keep.
struct Field {
  std::string key;
  std::string_view value;  // the value's exact text
};

enum class Shape { kObject, kNull, kOther };

// Keys stay in source order with duplicates included, so a caller that assigns them in turn ends
// up with the last one.
struct Fields {
  Shape shape = Shape::kOther;
  std::vector<Field> fields;
};

// The top-level keys of a JSON object with their values' raw text. Fails on invalid JSON.
Result<Fields> objectFields(std::string_view text) {
  // accept() answers only yes or no, so refused text is parsed again to get an error that says
  // what is wrong. The fixed message covers the case where that parse succeeds.
  if (!Json::accept(text.begin(), text.end())) {
    auto parsed = base::ParseJson(text);
    if (!parsed.ok()) return parsed.error();
    return Error::New("invalid JSON");
  }
  Fields out;
  std::size_t i = skipSpace(text, 0);
  // The text is already valid JSON, so these four letters can only be the whole value.
  if (text.substr(i, 4) == "null") {
    out.shape = Shape::kNull;
    return out;
  }
  // Arrays, strings, numbers and booleans are valid JSON, so they are no error here; the shape
  // stays kOther and the caller decides.
  if (i >= text.size() || text[i] != '{') return out;
  out.shape = Shape::kObject;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    std::size_t keyEnd = skipString(text, i);
    std::string key;
    try {
      key = Json::parse(text.substr(i, keyEnd - i)).get<std::string>();
    } catch (const std::exception& e) {
      return Error::New(base::ForLog(e.what()));
    }
    i = skipSpace(text, keyEnd);
    i = skipSpace(text, i + 1);  // the colon
    std::size_t valueEnd = skipValue(text, i);
    out.fields.push_back(Field{std::move(key), text.substr(i, valueEnd - i)});
    i = skipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return out;
}

// A text field: absent and null give nullopt; anything else but a string is an error.
Result<std::optional<std::string>> textField(std::string_view key, std::string_view raw) {
  if (raw == "null") return std::optional<std::string>();
  // raw comes from validated text, so a leading quote is enough to know it is a string.
  if (raw.empty() || raw.front() != '"')
    return Errorf("the {} key is not a text", base::ForLog(jsonText(key)));
  try {
    return std::optional<std::string>(Json::parse(raw).get<std::string>());
  } catch (const std::exception& e) {
    return Error::New(base::ForLog(e.what()));
  }
}

}  // namespace

std::string encode(const message& m) {
  std::string out;
  out.reserve(64 + m.Topic.size() + m.Payload.text.size());
  out += "{\"topic\":";
  out += jsonText(m.Topic);
  out += ",\"event\":";
  out += jsonText(m.Event);
  out += ",\"payload\":";
  // Inserted as it stands, without escaping or checking, so the text must already be valid JSON.
  // Empty text would leave the key without a value, hence null.
  out += m.Payload.empty() ? std::string("null") : m.Payload.text;
  out += ",\"ref\":";
  out += m.Ref ? jsonText(*m.Ref) : std::string("null");
  if (m.JoinRef) {
    out += ",\"join_ref\":";
    out += jsonText(*m.JoinRef);
  }
  out += "}";
  return out;
}

Result<message> decode(std::string_view text) {
  auto obj = objectFields(text);
  if (!obj.ok()) return obj.error();
  if (obj->shape == Shape::kNull) return message{};
  if (obj->shape != Shape::kObject) return Error::New("the frame is not a JSON object");
  message m;
  for (const Field& f : obj->fields) {
    if (f.key == "topic" || f.key == "event" || f.key == "ref" || f.key == "join_ref") {
      auto v = textField(f.key, f.value);
      if (!v.ok()) return v.error();
      // A null topic or event becomes empty text, while the refs below keep the difference between
      // null and "".
      if (f.key == "topic") m.Topic = v->value_or("");
      if (f.key == "event") m.Event = v->value_or("");
      if (f.key == "ref") m.Ref = *v;
      if (f.key == "join_ref") m.JoinRef = *v;
    } else if (f.key == "payload") {
      // A payload of null is kept as the text "null", which differs from a missing one, whose text
      // stays empty.
      m.Payload.text = std::string(f.value);
    }
  }
  return m;
}

// Empty text, as left by a frame without a payload, is not valid JSON and fails, whereas the text
// "null" succeeds.
Result<broadcast> decodeBroadcast(std::string_view payload) {
  auto obj = objectFields(payload);
  if (!obj.ok()) return obj.error();
  if (obj->shape == Shape::kNull) return broadcast{};
  if (obj->shape != Shape::kObject) return Error::New("the broadcast is not a JSON object");
  broadcast b;
  for (const Field& f : obj->fields) {
    if (f.key == "event") {
      auto v = textField(f.key, f.value);
      if (!v.ok()) return v.error();
      b.Event = v->value_or("");
    } else if (f.key == "payload") {
      b.Payload.text = std::string(f.value);
    }
  }
  return b;
}

// Has no error result: invalid JSON, a non-object and a status that is not text all give "", which
// cannot be taken for "ok".
std::string replyStatus(std::string_view payload) {
  auto obj = objectFields(payload);
  if (!obj.ok() || obj->shape != Shape::kObject) return "";
  std::string status;
  for (const Field& f : obj->fields) {
    if (f.key != "status") continue;
    auto v = textField(f.key, f.value);
    // Also overwrites an earlier value, so with duplicate keys a last status of the wrong type
    // gives "".
    status = v.ok() ? v->value_or("") : "";
  }
  return status;
}

std::string topicOf(std::string_view channel) { return "realtime:" + std::string(channel); }

message joinMessage(std::string_view channel, std::string_view accessToken) {
  // Json sorts its keys, which is the order the join's payload is written in.
  Json config = {
      {"broadcast", {{"ack", false}, {"self", false}}},
      {"postgres_changes", Json::array()},
      {"presence", {{"key", ""}}},
      {"private", false},
  };
  Json payload = {{"access_token", std::string(accessToken)}, {"config", std::move(config)}};
  message m;
  m.Topic = topicOf(channel);
  m.Event = "phx_join";
  // The token's special characters are escaped here, since encode() inserts the payload unchanged.
  m.Payload.text = base::DumpJson(payload);
  m.Ref = "1";
  m.JoinRef = "1";
  return m;
}

message heartbeatMessage(std::string ref) {
  message m;
  m.Topic = "phoenix";
  m.Event = "heartbeat";
  // An empty object, because encode() would write empty text as null.
  m.Payload.text = "{}";
  m.Ref = std::move(ref);
  return m;
}

}  // namespace orvel::realtime::detail

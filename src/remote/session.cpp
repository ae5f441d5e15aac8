/*
 * Creates a live session and authenticates the batches sent on it. NewSession draws the channel
 * name and the key, Sign computes the HMAC over channel, counter and message, and Verify
 * recomputes it before it moves the session's counter and idle clock.
 */
#include "remote/session.h"

#include "base/crypto.h"

namespace orvel::remote {

std::string Session::Key() const { return base::Base64StdEncode(key); }

// Both limits are inclusive: a session idle for exactly 300 seconds has already ended.
bool Session::Expired(base::Time now) const {
  return now - started >= SessionLimits::kMaxAge || now - used >= SessionLimits::kIdle;
}

base::Result<Session> NewSession(base::Time now) {
  auto name = base::RandomBytes(16);
  if (!name.ok()) return name.error();
  auto key = base::RandomBytes(32);
  if (!key.ok()) return key.error();
  Session s;
  s.Channel = "orvel-remote-" + base::HexEncode(*name);
  s.key = std::move(*key);
  s.started = now;
  s.used = now;
  return s;
}

std::string Sign(std::string_view key, std::string_view channel, std::uint64_t counter,
                 std::string_view message) {
  std::string data;
  // 22 is two newlines plus the 20 digits of the largest 64-bit counter.
  data.reserve(channel.size() + message.size() + 22);
  data.append(channel);
  data.push_back('\n');
  data.append(std::to_string(counter));
  data.push_back('\n');
  data.append(message);
  return base::HMACSHA256(key, data);
}

base::Error Verify(Session* s, base::Time now, std::uint64_t counter, std::string_view message,
                   std::string_view signature) {
  if (s == nullptr) return base::Errorf("no remote session");
  if (s->Expired(now)) return base::Errorf("the remote session has ended");
  if (message.size() > SessionLimits::kMaxMessage) return base::Errorf("the message is too large");
  auto sig = base::Base64StdDecode(signature);
  // Exactly 32 bytes before the constant-time comparison: an empty or short "h" is no signature.
  if (!sig || sig->size() != 32 ||
      !base::ConstantTimeEqual(*sig, Sign(s->key, s->Channel, counter, message))) {
    return base::Errorf("the message is not signed with the session's key");
  }
  // Refuses a repeated batch. The stored counter starts at 0, so the first one must carry at least
  // 1.
  if (counter <= s->counter) return base::Errorf("the message's counter is not above the last one");
  // Changed only after every check, so a rejected batch cannot prolong the session.
  s->counter = counter;
  s->used = now;
  return {};
}

}  // namespace orvel::remote

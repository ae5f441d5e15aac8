// The live input session: a random channel and key, and the checks every signed batch passes
// before it may touch the mouse or the keyboard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace orvel::remote {

// Fixed limits of a live session.
struct SessionLimits {
  static constexpr base::Duration kMaxAge = std::chrono::seconds(1800);
  static constexpr base::Duration kIdle = std::chrono::seconds(300);
  static constexpr std::size_t kMaxPayload = 16384;  // a broadcast's payload
  static constexpr std::size_t kMaxMessage = 8192;   // the signed "m" text
  static constexpr std::size_t kMaxEvents = 64;      // the rest of a batch is ignored
  static constexpr std::size_t kMaxTextChars = 400;  // per typing event, in code points
  static constexpr double kMaxMove = 4000;
  static constexpr double kMaxScroll = 4800;
  static constexpr base::Duration kCheckEvery = std::chrono::seconds(5);
  static constexpr base::Duration kLogEvery = std::chrono::seconds(60);
};

struct Session {
  std::string Channel;  // "orvel-remote-" + 32 lower-case hex digits
  std::string key;      // 32 random bytes
  base::Time started{};
  base::Time used{};          // last valid batch; starts at `started`
  std::uint64_t counter = 0;  // counter of the last valid batch

  // The key in standard Base64 with padding (44 characters).
  std::string Key() const;
  // Older than 30 minutes, or idle for 5.
  bool Expired(base::Time now) const;
};

// A fresh session; fails only when the random source fails.
base::Result<Session> NewSession(base::Time now);

// HMAC-SHA-256 with key over "<channel>\n<counter>\n<message>": 32 raw bytes.
std::string Sign(std::string_view key, std::string_view channel, std::uint64_t counter,
                 std::string_view message);

// Checks a batch against s (null: "no remote session") and, when it passes, records its counter
// and time. `signature` is the Base64 text of the batch.
base::Error Verify(Session* s, base::Time now, std::uint64_t counter, std::string_view message,
                   std::string_view signature);

}  // namespace orvel::remote

// Crypto random, hashes, HMAC and Base64 (OpenSSL libcrypto underneath).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvel::base {

// n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(std::size_t n);

// n random bytes as lower-case hexadecimal text (for unique names).
Result<std::string> RandomHex(std::size_t n);

std::string SHA1(std::string_view data);                              // 20 raw bytes
std::string SHA256(std::string_view data);                            // 32 raw bytes
std::string HMACSHA256(std::string_view key, std::string_view data);  // 32 raw bytes
// Constant-time comparison; false when the lengths differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

std::string HexEncode(std::string_view bytes);  // lower case

std::string Base64StdEncode(std::string_view bytes);  // with "=" padding
std::string Base64URLEncode(std::string_view bytes);  // URL-safe, no padding
// Strict decoders; nullopt on any bad character or wrong padding.
std::optional<std::string> Base64StdDecode(std::string_view text);
std::optional<std::string> Base64URLDecode(std::string_view text);  // no padding expected

}  // namespace orvel::base

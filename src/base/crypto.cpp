/*
 * Wraps OpenSSL for random bytes, hashes, HMAC and comparison, and does hex and Base64 itself.
 * Binary data travels in std::string with an explicit length, so zero bytes are kept. Both Base64
 * forms share encode and decode and differ only in the alphabet and in whether padding is used.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace orvel::base {

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes returns 1 on success; on anything else the buffer is dropped and the caller gets an
  // error.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error::New("the system's random source failed");
  }
  return out;
}

Result<std::string> RandomHex(std::size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes.ok()) return bytes.error();
  return HexEncode(*bytes);
}

namespace {
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from turning negative.
  auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  // One byte left gives two characters: f is 102, so 102 >> 2 = 25 is Z, and its low two bits
  // shifted up by four give 32, which is g.
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += "=";
  }
  return out;
}

std::optional<std::string> decode(std::string_view in, const char* alphabet, bool pad) {
  int map[256];
  for (int& m : map) m = -1;
  for (int k = 0; k < 64; k++) map[static_cast<unsigned char>(alphabet[k])] = k;
  if (pad) {
    if (in.size() % 4 != 0) return std::nullopt;
    // At most two = signs come off; a further one is not in the alphabet and fails below.
    if (!in.empty() && in.back() == '=') in.remove_suffix(1);
    if (!in.empty() && in.back() == '=') in.remove_suffix(1);
  }
  // A single leftover character holds 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  // acc gathers 6 bits a character and gives up a byte when 8 are there: Z and m make 25 << 6 | 38
  // = 1638, and 1638 >> 4 = 102, f, with 4 bits kept. Old high bits may run off the top; only the
  // low ones are read.
  for (char c : in) {
    int v = map[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Leftover bits must be zero (a canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

std::string SHA1(std::string_view data) { return digest(EVP_sha1(), data); }
std::string SHA256(std::string_view data) { return digest(EVP_sha256(), data); }

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it never reaches CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Base64StdEncode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return encode(bytes, kURL, false); }
std::optional<std::string> Base64StdDecode(std::string_view text) {
  return decode(text, kStd, true);
}
std::optional<std::string> Base64URLDecode(std::string_view text) {
  return decode(text, kURL, false);
}

}  // namespace orvel::base

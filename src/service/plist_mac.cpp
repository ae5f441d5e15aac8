#include "service/plist_mac.h"

#include <cstdint>

#include "service/env.h"

namespace orvel::service {

namespace detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes one UTF-8 sequence at s[i]; width 0 means invalid (one byte to replace).
struct Rune {
  std::uint32_t value;
  std::size_t width;
};

Rune decode(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  std::uint32_t v;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0, 0};
    v = (v << 6) | (b & 0x3F);
  }
  return {v, n};
}

bool inXMLRange(std::uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decode(s, i);
    if (r.width == 0) {
      out += kReplacement;
      i += 1;
      continue;
    }
    switch (r.value) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (inXMLRange(r.value)) {
          out.append(s.substr(i, r.width));
        } else {
          out += kReplacement;
        }
    }
    i += r.width;
  }
  return out;
}

std::string plist(const std::string& program, const std::string& logPath,
                  const std::string& bundleID) {
  std::string out;
  auto line = [&](int tabs, std::string_view text) {
    out.append(static_cast<std::size_t>(tabs), '\t');
    out += text;
    out += '\n';
  };
  auto str = [&](int tabs, std::string_view value) {
    line(tabs, "<string>" + escape(value) + "</string>");
  };
  line(0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
  line(0, R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"
          R"("http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  line(0, R"(<plist version="1.0">)");
  line(0, "<dict>");
  line(1, "<key>Label</key>");
  str(1, kLabel);
  line(1, "<key>ProgramArguments</key>");
  line(1, "<array>");
  str(2, program);
  str(2, "--background");
  line(1, "</array>");
  line(1, "<key>RunAtLoad</key>");
  line(1, "<true/>");
  line(1, "<key>KeepAlive</key>");
  line(1, "<dict>");
  line(2, "<key>SuccessfulExit</key>");
  line(2, "<false/>");
  line(1, "</dict>");
  line(1, "<key>ThrottleInterval</key>");
  line(1, "<integer>30</integer>");
  line(1, "<key>ProcessType</key>");
  str(1, bundleID.empty() ? "Background" : "Interactive");
  if (!bundleID.empty()) {
    line(1, "<key>AssociatedBundleIdentifiers</key>");
    line(1, "<array>");
    str(2, bundleID);
    line(1, "</array>");
  }
  line(1, "<key>StandardOutPath</key>");
  str(1, logPath);
  line(1, "<key>StandardErrorPath</key>");
  str(1, logPath);
  line(1, "<key>EnvironmentVariables</key>");
  line(1, "<dict>");
  line(2, "<key>PATH</key>");
  line(2, "<string>/usr/bin:/bin:/usr/sbin:/sbin</string>");
  line(1, "</dict>");
  line(0, "</dict>");
  line(0, "</plist>");
  return out;
}

}  // namespace detail

std::string Plist(const std::string& program, const std::string& logPath) {
  return detail::plist(program, logPath, "");
}

std::string AppPlist(const std::string& program, const std::string& logPath) {
  return detail::plist(program, logPath, kBundleID);
}

}  // namespace orvel::service

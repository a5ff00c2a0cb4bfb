// Text helpers: markup escapes, base64, URL encoding, trimming, UTF-8-safe
// cuts and values fit for a log line.
#include "common/text.hpp"

#include "common/utf8_validate.hpp"

#include <array>
#include <cctype>

namespace marlin::text {

std::size_t complete_utf8_prefix(std::string_view s) {
  const std::size_t n = s.size();
  // Look back at most three bytes for the lead byte of the last sequence.
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    // Continuation bytes are skipped while looking for the lead byte of the last sequence.
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    const std::size_t len = utf8_sequence_length(c);
    if (len == 0) return n;  // not a lead byte: leave it to the decoder
    // Cuts the last sequence off when its lead byte calls for more bytes than are present. For
    // example, "中" cut to E4 B8: B8 is skipped, E4 needs 3 but only 2 are there, so the prefix is
    // n - 2. When four trailing bytes are all continuations, nothing is cut.
    return len > back ? n - back : n;
  }
  return n;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Every 3 input bytes make 4 output characters, padding included, so this is the exact size.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two leftover bytes are padded to a full group of four. "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (rest == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view b64) {
  // The reverse table is rebuilt on every call. Any character outside the alphabet, whitespace and
  // newlines included, is -1 and fails the decode.
  std::array<int, 256> map{};
  map.fill(-1);
  for (std::size_t k = 0; k < kB64.size(); ++k) map[static_cast<unsigned char>(kB64[k])] = static_cast<int>(k);
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char ch : b64) {
    if (ch == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    const int v = map[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    // Six bits are added per character, and a byte comes out once 8 are held. "TQ" gives 19 and
    // 16, so (19·64 + 16) >> 4 = 77 = 'M'. Fewer than 8 leftover bits are dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // '=' may only come at the end, at most twice; the input length is not checked.
  if (pad > 2) return std::nullopt;
  return out;
}

std::string url_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Keeps the RFC 3986 unreserved characters. Everything else, space included, becomes %XX with
    // upper-case hex, so a space gives %20 and never '+'.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> url_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A '%' needs two more characters. "a%4" has size 3, and at i=1, 3 >= 3 fails; "%41" passes
      // and gives 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The view points into the argument, so it must not outlive the string behind it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string truncate_utf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // Cut at the byte limit, then back off a sequence left incomplete there. "中" (3 bytes) with
  // max_bytes 2 gives "".
  return std::string(s.substr(0, complete_utf8_prefix(s.substr(0, max_bytes))));
}

namespace {
void append_hex(std::string& out, const char* lead, unsigned value) {
  static constexpr char digits[] = "0123456789abcdef";
  out += lead;
  out += digits[(value >> 4) & 0xF];
  out += digits[value & 0xF];
}
}  // namespace

std::string log_value(std::string_view s, std::size_t limit) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = utf8_sequence_length(b);
    // A byte that starts no valid, complete sequence is treated as one lone byte (n = 0) and
    // escaped below.
    if (n == 0 || i + n > s.size() || !is_valid_utf8(s.substr(i, n))) n = 0;
    // The limit counts input bytes and stops before a sequence that would pass it, so no character
    // is ever split. Escapes can make the output longer than limit.
    if (i + (n ? n : 1) > limit) break;
    if (n == 0) {
      append_hex(out, "\\x", b);
      n = 1;
    } else if (b < 0x20 || b == 0x7F) {
      append_hex(out, "\\x", b);
    } else if (b == '\\') {
      // A backslash is doubled so that a literal "\x41" in the input cannot pass for an escape.
      out += "\\\\";
    } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      append_hex(out, "\\u00", static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  // A cut value ends with its full input size; with limit 0, any non-empty input becomes just "...
  // (N bytes)".
  if (i < s.size()) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

}  // namespace marlin::text

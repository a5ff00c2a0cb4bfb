#pragma once
// Text helpers: markup escapes, base64, URL encoding, trimming, UTF-8-safe
// cuts and values fit for a log line. The UTF-8 check is utf8_validate.hpp.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace marlin::text {

// Length of the longest prefix that does not end inside a UTF-8 sequence.
// Bytes past it belong to a character that a later piece completes.
std::size_t complete_utf8_prefix(std::string_view s);

// Escapes & < > " ' for use in markup text and attribute values.
std::string html_escape(std::string_view s);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view b64);

// Percent-encodes everything but RFC 3986 unreserved characters.
std::string url_encode(std::string_view s);
// The service never decodes URLs; the tests read signed addresses back with it.
std::optional<std::string> url_decode(std::string_view s);

std::string_view trim(std::string_view s);
std::string to_lower(std::string_view s);

// Shortens to at most max_bytes without cutting a UTF-8 character.
std::string truncate_utf8(std::string_view s, std::size_t max_bytes);

// A value as one log line may hold it, so that no value can forge or flood lines: control
// characters (C0, DEL, C1) and bytes that are not UTF-8 become \xNN (C1 as \u00NN), a backslash
// becomes \\; a value over `limit` bytes is cut at the end of a character and followed by
// "... (N bytes)" with its full length.
inline constexpr std::size_t log_value_limit = 256;
std::string log_value(std::string_view s, std::size_t limit = log_value_limit);

}  // namespace marlin::text

#pragma once
// Signed address of the streaming dictation WebSocket: the speech service
// checks an HMAC-SHA256 over its host, the date and the request line.
#include <chrono>
#include <string>

namespace marlin {

struct DictationSigning {
  std::string scheme;  // ws or wss
  std::string host;    // host[:port], as signed
  std::string path;    // e.g. /v2/iat
  std::string api_key;
  std::string api_secret;
};

// RFC 1123 date in GMT, e.g. "Tue, 14 May 2024 08:46:48 GMT".
std::string http_date(std::chrono::system_clock::time_point t);

std::string dictation_signature_origin(const std::string& host, const std::string& date, const std::string& path);

std::string dictation_url(const DictationSigning& s, const std::string& date);

}  // namespace marlin

/*
 * Builds the signed WebSocket address for the dictation service. `http_date` formats the current
 * time, `dictation_signature_origin` builds the three-line text that is signed, and
 * `dictation_url` signs it with HMAC-SHA256 under `api_secret`. The address carries one date in
 * two places, the signature and the `date` query parameter, so the caller passes that date once
 * and the same string is used for both.
 */
#include "routes/dictation_url.hpp"

#include "common/crypto.hpp"
#include "common/text.hpp"

#include <array>
#include <cstdio>
#include <ctime>

namespace marlin {

// `gmtime_r` gives UTC fields; `tm_year` counts from 1900, `tm_mon` runs 0–11 and `tm_wday` runs
// 0–6 from Sunday, which are the indices of the two name tables.
std::string http_date(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::array<char, 64> buf{};
  // Day and month names must be English whatever the locale: format by hand.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(buf.data(), buf.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf.data();
}

std::string dictation_signature_origin(const std::string& host, const std::string& date, const std::string& path) {
  // The lines are joined by a bare "\n" in the order host, date, request line, and the service
  // must rebuild the same bytes for the signature to match.
  return "host: " + host + "\ndate: " + date + "\nGET " + path + " HTTP/1.1";
}

std::string dictation_url(const DictationSigning& s, const std::string& date) {
  const std::string signature =
      text::base64_encode(crypto::hmac_sha256(s.api_secret, dictation_signature_origin(s.host, date, s.path)));
  const std::string authorization_origin = "api_key=\"" + s.api_key +
                                           "\", algorithm=\"hmac-sha256\", headers=\"host date request-line\", "
                                           "signature=\"" +
                                           signature + "\"";
  // The authorization string is base64-encoded and then URL-encoded below, because base64 output
  // can hold '+', '/' and '='.
  const std::string authorization = text::base64_encode(authorization_origin);
  return s.scheme + "://" + s.host + s.path + "?authorization=" + text::url_encode(authorization) +
         "&date=" + text::url_encode(date) + "&host=" + text::url_encode(s.host);
}

}  // namespace marlin

/*
 * Decides whether a request's Origin is among the configured ones, and writes the headers that
 * grant it, with allowed methods, headers and a 600-second cache added for preflight answers.
 */
#include "session/cors.hpp"

#include <algorithm>

namespace marlin {

namespace http = boost::beast::http;

OriginVerdict check_origin(const std::vector<std::string>& allowed, std::string_view origin) {
  // An absent Origin header gives none, so no grant is ever written for it.
  if (origin.empty()) return OriginVerdict::none;
  // Exact comparison: scheme, host and port must all match.
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end() ? OriginVerdict::allowed
                                                                            : OriginVerdict::refused;
}

void add_cors_grant(http::fields& f, std::string_view origin) {
  f.set(http::field::access_control_allow_origin, origin);
  // The grant echoes one origin, so caches must not reuse this reply for another origin.
  f.set(http::field::vary, "Origin");
}

void add_preflight_grant(http::fields& f, std::string_view origin) {
  add_cors_grant(f, origin);
  f.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
  f.set(http::field::access_control_allow_headers, "Content-Type, X-Request-ID");
  f.set(http::field::access_control_max_age, "600");
}

}  // namespace marlin

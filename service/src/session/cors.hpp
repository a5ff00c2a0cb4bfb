#pragma once
// Cross-origin policy: only the page's own origins get a grant.
#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace marlin {

enum class OriginVerdict {
  none,     // no Origin header: not a browser page, nothing to grant
  allowed,  // one of the configured origins
  refused,  // some other site's page
};

OriginVerdict check_origin(const std::vector<std::string>& allowed, std::string_view origin);

// Grant headers for an allowed origin on an ordinary reply.
void add_cors_grant(boost::beast::http::fields& f, std::string_view origin);

// Grant headers of a preflight answer.
void add_preflight_grant(boost::beast::http::fields& f, std::string_view origin);

}  // namespace marlin

#pragma once
// Outbound HTTP(S) requests to model and speech upstreams, with the body
// handed over piece by piece as it arrives and cancellation when the
// client that asked for it goes away.
#include "common/cancel.hpp"
#include "providers/upstream_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlin {

struct UpstreamUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;  // without a trailing slash; may be empty
};

// http://host[:port][/path] or https://...; std::nullopt when malformed.
std::optional<UpstreamUrl> parse_upstream_url(std::string_view url);

struct UpstreamRequest {
  boost::beast::http::verb method = boost::beast::http::verb::post;
  UpstreamUrl url;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  std::string body;
};

using BodyCallback = std::function<boost::asio::awaitable<void>(std::string_view)>;

class UpstreamClient {
 public:
  UpstreamClient(boost::asio::ssl::context& tls, std::chrono::seconds connect_timeout,
                 std::chrono::seconds read_timeout)
      : tls_(tls), connect_timeout_(connect_timeout), read_timeout_(read_timeout) {}

  // Answers the status. A 2xx body goes to on_body as it arrives; of any
  // other status's body at most 64 KiB is read, and dropped.
  // Throws UpstreamError (connect, timeout, protocol or cancelled). The
  // request is taken over: its body is released as soon as it has been
  // written. content_type, when given, gets the answer's Content-Type
  // before any of its body is handed over.
  boost::asio::awaitable<unsigned> fetch(UpstreamRequest req, const BodyCallback& on_body, CancelSignal& cancel,
                                         std::string* content_type = nullptr);

 private:
  boost::asio::ssl::context& tls_;
  std::chrono::seconds connect_timeout_;
  std::chrono::seconds read_timeout_;
};

}  // namespace marlin

#pragma once
// The service's endpoints. The session layer reads a request, asks the App
// for a reply and writes it; a reply is either whole or a text stream.
#include "common/limiter.hpp"
#include "config/config.hpp"
#include "providers/upstream_client.hpp"
#include "routes/chat_routes.hpp"
#include "routes/reply.hpp"
#include "routes/speech_routes.hpp"
#include "routes/upload_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <string_view>

namespace marlin {

class App {
 public:
  explicit App(Config config);

  const Config& config() const { return config_; }

  // The largest body the path may carry.
  std::size_t body_limit(std::string_view path) const;

  boost::asio::awaitable<Reply> handle(const HttpRequest& req, std::string_view path);

  // Whether the path is one of the endpoints.
  static bool knows_path(std::string_view path);

  // Whether the path is where a WebSocket upgrade is taken.
  static bool takes_websocket(std::string_view path);

  // Whether a key may use the chat and speech endpoints.
  bool key_accepted(std::string_view key) const;

 private:
  struct Route;
  static const Route* find_route(std::string_view path);

  Config config_;
  boost::asio::ssl::context client_tls_;
  UpstreamClient upstream_;
  // Calls that wait on an upstream hold at most a quarter of the slots.
  SlotShare upstream_calls_;
  ChatRoutes chat_;
  SpeechRoutes speech_;
  UploadRoutes upload_;
};

}  // namespace marlin

// The App: the parts the endpoints share, and the route table that names
// each endpoint once with its method, its body limit and its handler.
#include "routes/app.hpp"

#include "common/crypto.hpp"

#include <boost/beast/http.hpp>

#include <utility>

namespace marlin {

namespace net = boost::asio;
namespace http = boost::beast::http;

struct App::Route {
  enum class Body { ordinary, upload };
  using Handler = net::awaitable<Reply> (*)(App&, const HttpRequest&);

  std::string_view path;
  http::verb method;
  Body body;
  Handler handler;
  // The WebSocket is served by the session; a plain request here is told to upgrade.
  bool websocket = false;
};

namespace {

// A handler that answers at once, in the table's one shape.
net::awaitable<Reply> ready(Reply reply) { co_return reply; }

Reply upgrade_required() {
  auto res = text_reply(426, "该地址只接受 WebSocket 连接。");
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "Upgrade");
  return res;
}

}  // namespace

const App::Route* App::find_route(std::string_view path) {
  using Body = Route::Body;
  static constexpr Route kRoutes[] = {
      {"/chat/sendChat", http::verb::post, Body::ordinary,
       [](App& a, const HttpRequest& req) { return a.chat_.send_chat(req); }},
      {"/chat/tts", http::verb::post, Body::ordinary,
       [](App& a, const HttpRequest& req) { return a.speech_.tts(req); }},
      {"/chat/uploadFile", http::verb::post, Body::upload,
       [](App& a, const HttpRequest& req) { return a.upload_.upload_file(req); }},
      {"/chat/setTokenCookie", http::verb::post, Body::ordinary,
       [](App& a, const HttpRequest& req) { return ready(a.chat_.set_token(req)); }},
      {"/chat/delTokenCookie", http::verb::post, Body::ordinary,
       [](App& a, const HttpRequest&) { return ready(a.chat_.forget_token()); }},
      {"/getInfo", http::verb::get, Body::ordinary,
       [](App& a, const HttpRequest&) { return ready(a.chat_.get_info()); }},
      {"/chat/assembleAuthUrl", http::verb::get, Body::ordinary,
       [](App& a, const HttpRequest&) { return ready(a.speech_.assemble_auth_url()); }},
      {"/wss", http::verb::get, Body::ordinary, [](App&, const HttpRequest&) { return ready(upgrade_required()); },
       true},
  };
  for (const auto& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

App::App(Config config)
    : config_(std::move(config)),
      client_tls_(net::ssl::context::tls_client),
      upstream_(client_tls_, std::chrono::seconds(config_.upstream_connect_timeout_seconds),
                std::chrono::seconds(config_.upstream_read_timeout_seconds)),
      upstream_calls_(config_.max_connections / 4),
      chat_(config_, upstream_, upstream_calls_, [this](std::string_view key) { return key_accepted(key); }),
      speech_(config_, upstream_, upstream_calls_, [this](std::string_view key) { return key_accepted(key); }),
      upload_(config_) {
  client_tls_.set_default_verify_paths();
  client_tls_.set_verify_mode(net::ssl::verify_peer);
}

std::size_t App::body_limit(std::string_view path) const {
  const Route* route = find_route(path);
  // Room for the multipart framing around the file itself.
  if (route != nullptr && route->body == Route::Body::upload) return config_.max_upload_bytes + 64 * 1024;
  return config_.max_body_bytes;
}

bool App::key_accepted(std::string_view key) const {
  if (config_.open_access) return true;
  bool found = false;
  for (const auto& k : config_.access_keys) found |= crypto::secrets_equal(k, key);
  return found && !key.empty();
}

bool App::knows_path(std::string_view path) { return find_route(path) != nullptr; }

bool App::takes_websocket(std::string_view path) {
  const Route* route = find_route(path);
  return route != nullptr && route->websocket;
}

net::awaitable<Reply> App::handle(const HttpRequest& req, std::string_view path) {
  const Route* route = find_route(path);
  if (route == nullptr) co_return text_reply(404, "未找到该接口。");
  if (req.method() != route->method) {
    auto res = text_reply(405, "该接口不支持此请求方法。");
    res.set(http::field::allow, route->method == http::verb::get ? "GET, OPTIONS" : "POST, OPTIONS");
    co_return res;
  }
  co_return co_await route->handler(*this, req);
}

}  // namespace marlin

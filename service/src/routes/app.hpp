#pragma once
// The service's endpoints. The session layer reads a request, asks the App
// for a reply and writes it; a reply is either whole or a text stream.
#include "common/cancel.hpp"
#include "common/limiter.hpp"
#include "config/config.hpp"
#include "providers/provider.hpp"
#include "providers/upstream_client.hpp"
#include "store/usage_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <map>
#include <memory>
#include <variant>

namespace marlin {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct StreamReply {
  std::function<boost::asio::awaitable<void>(ReplySink&, CancelSignal&)> produce;
  std::string content_type = "text/plain; charset=utf-8";
  // Whether an internal failure may append a line of text (not to audio).
  bool failure_text = true;
};

using Reply = std::variant<HttpResponse, StreamReply>;

// {code, message, data} as the page reads it.
HttpResponse service_reply(unsigned status, int code, std::string_view message, const std::string& data_json = "null");
HttpResponse text_reply(unsigned status, std::string_view text);
// The 200 service reply to an upload whose data is the file's text, written
// straight from it; a text of nothing but control characters is refused.
HttpResponse text_service_reply(std::string_view file_text);

class App {
 public:
  explicit App(Config config);

  const Config& config() const { return config_; }

  // The largest body the path may carry.
  std::size_t body_limit(std::string_view path) const;

  boost::asio::awaitable<Reply> handle(const HttpRequest& req, std::string_view path);

  // Whether the path is one of the endpoints.
  static bool knows_path(std::string_view path);

  // Whether a key may use the chat and speech endpoints.
  bool key_accepted(std::string_view key) const;

 private:
  boost::asio::awaitable<Reply> send_chat(const HttpRequest& req);
  boost::asio::awaitable<Reply> tts(const HttpRequest& req);
  boost::asio::awaitable<Reply> espeak(std::string text);
  boost::asio::awaitable<Reply> relay_speech(UpstreamRequest up);
  boost::asio::awaitable<Reply> upload_file(const HttpRequest& req);
  Reply set_token(const HttpRequest& req);
  Reply get_info();
  Reply assemble_auth_url();

  Config config_;
  boost::asio::ssl::context client_tls_;
  UpstreamClient upstream_;
  UsageStore usage_;
  Limiter speech_processes_;
  Limiter pdf_processes_;
  // Calls that wait on an upstream hold at most a quarter of the slots.
  SlotShare upstream_calls_;
  std::map<std::string, std::unique_ptr<Provider>> providers_;
};

}  // namespace marlin

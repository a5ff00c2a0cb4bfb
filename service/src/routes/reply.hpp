#pragma once
// What every handler shares: the request and reply types, the two reply
// shapes the page reads, and reading a JSON object body.
#include "common/cancel.hpp"
#include "providers/provider.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <string>
#include <string_view>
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

// Whether a key may use the chat and speech endpoints.
using KeyCheck = std::function<bool(std::string_view key)>;

// {code, message, data} as the page reads it.
HttpResponse service_reply(unsigned status, int code, std::string_view message, const std::string& data_json = "null");
HttpResponse text_reply(unsigned status, std::string_view text);

// A body that is not JSON gets a reply naming what is wrong with it.
std::variant<boost::json::object, HttpResponse> json_object_body(const HttpRequest& req);

// The member's text, or nothing when it is missing or not a string.
std::string string_member(const boost::json::object& o, std::string_view key);

}  // namespace marlin

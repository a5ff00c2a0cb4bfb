// The reply shapes every handler answers in, and JSON body reading.
#include "routes/reply.hpp"

#include "common/text.hpp"
#include "common/utf8_validate.hpp"

#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace marlin {

namespace http = boost::beast::http;
namespace json = boost::json;

HttpResponse service_reply(unsigned status, int code, std::string_view message, const std::string& data_json) {
  // The 11 is the HTTP version, 1.1.
  HttpResponse res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  json::object o;
  o["code"] = code;
  o["message"] = message;
  // `data_json` must be JSON text, and `json::parse` throws when it is not. The default "null"
  // gives `"data":null`.
  o["data"] = json::parse(data_json);
  res.body() = json::serialize(o);
  // `prepare_payload` sets Content-Length from the body, so the body must be final before this
  // call.
  res.prepare_payload();
  return res;
}

HttpResponse text_reply(unsigned status, std::string_view body) {
  HttpResponse res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(body);
  res.prepare_payload();
  return res;
}

std::variant<json::object, HttpResponse> json_object_body(const HttpRequest& req) {
  // UTF-8 is checked before parsing so that this case gets its own message.
  if (!text::is_valid_utf8(req.body())) return service_reply(400, 0, "请求格式错误：请求体不是有效的 UTF-8 文字");
  boost::system::error_code ec;
  json::value v = json::parse(req.body(), ec);
  // The parse error and a value that is not an object both get the same reply.
  if (ec || !v.is_object()) return service_reply(400, 0, "请求格式错误：请求体应为 JSON 对象");
  return std::move(v.as_object());
}

std::string string_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace marlin

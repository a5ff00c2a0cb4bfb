/*
 * Blocking HTTP/1.1 helpers for tests that talk to a service already listening on a loopback port.
 * exchange opens a new connection for each call, sends one request and reads exactly one response.
 * The other two helpers build a GET of /getInfo or a form-encoded POST to /chat/sendChat and pass
 * it through exchange.
 */
#pragma once
// Small blocking HTTP helpers for tests of the separate executable.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <string>

namespace marlin::test {

inline boost::beast::http::response<boost::beast::http::string_body> exchange(
    std::uint16_t port, boost::beast::http::request<boost::beast::http::string_body> req) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  net::io_context io;
  net::ip::tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  req.set(http::field::host, "127.0.0.1");
  // prepare_payload sets the body-length headers from the body, so the service can tell where a
  // POST body ends.
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  return res;
}

inline unsigned get_info_status(std::uint16_t port) {
  namespace http = boost::beast::http;
  return exchange(port, {http::verb::get, "/getInfo", 11}).result_int();
}

inline std::string post_chat(std::uint16_t port, const std::string& body) {
  namespace http = boost::beast::http;
  http::request<http::string_body> req{http::verb::post, "/chat/sendChat", 11};
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = body;
  return exchange(port, std::move(req)).body();
}

}  // namespace marlin::test

// The upstream HTTP(S) client: connect, send, hand the answer over piece by
// piece, and say which step failed as an UpstreamError kind.
#include "providers/upstream_client.hpp"

#include "common/release.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <charconv>
#include <vector>

namespace marlin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

std::optional<UpstreamUrl> parse_upstream_url(std::string_view url) {
  UpstreamUrl u;
  if (url.rfind("https://", 0) == 0) {
    u.tls = true;
    url.remove_prefix(8);
  } else if (url.rfind("http://", 0) == 0) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {  // [v6]:port
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.path = std::string(path);
  return u;
}

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

// `kind` is what a failure of this step is, unless it was a cancellation
// or a timeout; `step` names it in the log.
[[noreturn]] void fail(const CancelSignal& cancel, const beast::error_code& ec, UpstreamFailure kind,
                       const char* step) {
  if (cancel.cancelled()) throw UpstreamError(UpstreamFailure::cancelled, "cancelled");
  if (ec == beast::error::timeout) throw UpstreamError(UpstreamFailure::timeout, std::string(step) + ": timed out");
  throw UpstreamError(kind, std::string(step) + ": " + ec.message());
}

// Built outside the coroutine below: GCC 12 mishandles temporaries made by
// conditional expressions inside coroutines.
http::request<http::string_body> build_request(UpstreamRequest& r) {
  http::request<http::string_body> req{r.method, r.target.empty() ? std::string("/") : r.target, 11};
  const bool default_port = r.url.port == (r.url.tls ? "443" : "80");
  const std::string host = r.url.host.find(':') != std::string::npos ? "[" + r.url.host + "]" : r.url.host;
  req.set(http::field::host, default_port ? host : host + ":" + r.url.port);
  req.set(http::field::user_agent, "marlin-service");
  req.set(http::field::connection, "close");
  for (const auto& [k, v] : r.headers) req.set(k, v);
  if (r.method != http::verb::get) {
    req.set(http::field::content_type, r.content_type);
    req.body() = std::move(r.body);
    r.body = std::string();
  }
  req.prepare_payload();
  return req;
}

template <class Stream>
net::awaitable<unsigned> exchange(Stream& stream, beast::tcp_stream& transport, UpstreamRequest& r,
                                  const BodyCallback& on_body, CancelSignal& cancel, std::string* content_type,
                                  std::chrono::seconds read_timeout) {
  http::request<http::string_body> req = build_request(r);
  transport.expires_after(read_timeout);
  auto [wec, wn] = co_await http::async_write(stream, req, net::as_tuple(net::use_awaitable));
  if (wec) fail(cancel, wec, UpstreamFailure::protocol, "send");
  release(req);  // a large prompt is not kept while the answer streams

  // A flat buffer reads no more than its free capacity (at least 512
  // bytes) at a time: without room reserved, an unpaced stream would be
  // read, and then written to the client, a few hundred bytes at a time.
  beast::flat_buffer buffer;
  buffer.reserve(kReadSize);
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // streamed through, never held whole
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, net::as_tuple(net::use_awaitable));
  if (hec) fail(cancel, hec, UpstreamFailure::protocol, "read");
  const unsigned status = parser.get().result_int();
  if (content_type != nullptr) *content_type = std::string(parser.get()[http::field::content_type]);
  // No caller reads an error page: the status says all they use.
  if (status < 200 || status >= 300) co_return status;

  std::vector<char> chunk(kReadSize);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    transport.expires_after(read_timeout);
    // read_some: hand over each piece as soon as it is in, however small.
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    // A read that brought in more than one piece of the body (the end of
    // one chunk and the start of the next) is parsed whole here, so that
    // it is handed over, and written to the client, at once.
    while (!ec && buffer.size() > 0 && !parser.is_done() && parser.get().body().size > 0) {
      beast::error_code pec;
      const std::size_t used = parser.put(buffer.data(), pec);
      buffer.consume(used);
      if (pec == http::error::need_buffer) break;
      if (pec == http::error::need_more || (!pec && used == 0)) break;
      if (pec) ec = pec;
    }
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (got > 0) {
      const std::string_view piece(chunk.data(), got);
      co_await on_body(piece);
      if (cancel.cancelled()) throw UpstreamError(UpstreamFailure::cancelled, "cancelled");
    }
    if (ec) fail(cancel, ec, UpstreamFailure::protocol, "read");
  }
  co_return status;
}

}  // namespace

net::awaitable<unsigned> UpstreamClient::fetch(UpstreamRequest r, const BodyCallback& on_body, CancelSignal& cancel,
                                               std::string* content_type) {
  auto ex = co_await net::this_coro::executor;
  if (cancel.cancelled()) throw UpstreamError(UpstreamFailure::cancelled, "cancelled");
  tcp::resolver resolver(ex);
  beast::tcp_stream conn(ex);
  CancelHook hook(cancel, [&] {
    resolver.cancel();
    beast::error_code ignored;
    conn.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn.socket().close(ignored);
  });

  // An address given as such is connected to at once: the resolver would
  // hand it to a thread of its own and back for nothing.
  // A port out of range goes the resolver's way, which reports it.
  boost::system::error_code aec;
  const net::ip::address literal = net::ip::make_address(r.url.host, aec);
  unsigned short port = 0;
  const char* port_end = r.url.port.data() + r.url.port.size();
  const auto [port_at, port_ec] = std::from_chars(r.url.port.data(), port_end, port);
  conn.expires_after(connect_timeout_);
  if (!aec && port_ec == std::errc() && port_at == port_end) {
    auto [cec] = co_await conn.async_connect(tcp::endpoint(literal, port), net::as_tuple(net::use_awaitable));
    if (cec) fail(cancel, cec, UpstreamFailure::connect, "connect");
  } else {
    auto [rec, endpoints] = co_await resolver.async_resolve(r.url.host, r.url.port, net::as_tuple(net::use_awaitable));
    if (rec) fail(cancel, rec, UpstreamFailure::connect, "connect (resolve)");
    conn.expires_after(connect_timeout_);
    auto [cec, ep] = co_await conn.async_connect(endpoints, net::as_tuple(net::use_awaitable));
    if (cec) fail(cancel, cec, UpstreamFailure::connect, "connect");
  }

  if (!r.url.tls) {
    co_return co_await exchange(conn, conn, r, on_body, cancel, content_type, read_timeout_);
  }

  beast::ssl_stream<beast::tcp_stream&> tls(conn, tls_);
  if (!SSL_set_tlsext_host_name(tls.native_handle(), r.url.host.c_str())) {
    throw UpstreamError(UpstreamFailure::connect, "connect: cannot set server name");
  }
  tls.set_verify_mode(net::ssl::verify_peer);
  tls.set_verify_callback(net::ssl::host_name_verification(r.url.host));
  conn.expires_after(connect_timeout_);
  auto [hec] = co_await tls.async_handshake(net::ssl::stream_base::client, net::as_tuple(net::use_awaitable));
  if (hec) fail(cancel, hec, UpstreamFailure::connect, "connect (TLS)");
  co_return co_await exchange(tls, conn, r, on_body, cancel, content_type, read_timeout_);
}

}  // namespace marlin

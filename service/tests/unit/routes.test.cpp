// The route table as the session sees it: which paths exist, their method,
// their body limit and where a WebSocket is taken; checked without sockets.
#include "routes/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <string>

namespace marlin {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;

// Runs App::handle on its own io_context through co_spawn and waits on the future; any Reply
// alternative other than HttpResponse fails the check and gives a default response.
HttpResponse answer(App& app, http::verb method, const std::string& path) {
  net::io_context io;
  // Method, target and Beast's version number 11, which means HTTP/1.1.
  HttpRequest req{method, path, 11};
  auto done = net::co_spawn(io, app.handle(req, path), net::use_future);
  io.run();
  Reply reply = done.get();
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(reply)) << path;
  return std::holds_alternative<HttpResponse>(reply) ? std::get<HttpResponse>(reply) : HttpResponse{};
}

TEST(Routes, EachEndpointHasItsMethodLimitAndSocket) {
  // With max_body_bytes set to 1000 and max_upload_bytes to 5000, every route gets 1000 except the
  // upload route.
  Config c = default_config();
  c.max_body_bytes = 1000;
  c.max_upload_bytes = 5000;
  App app(c);
  struct Case {
    std::string path;
    http::verb method;
    std::size_t limit;
    bool websocket;
  };
  // The upload limit is the file limit plus 64 KiB of room: 5000 + 65536 = 70536 bytes.
  const std::size_t upload_limit = 5000 + 64 * 1024;
  const Case cases[] = {
      {"/chat/sendChat", http::verb::post, 1000, false},
      {"/chat/tts", http::verb::post, 1000, false},
      {"/chat/uploadFile", http::verb::post, upload_limit, false},
      {"/chat/setTokenCookie", http::verb::post, 1000, false},
      {"/chat/delTokenCookie", http::verb::post, 1000, false},
      {"/getInfo", http::verb::get, 1000, false},
      {"/chat/assembleAuthUrl", http::verb::get, 1000, false},
      {"/wss", http::verb::get, 1000, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_TRUE(App::knows_path(k.path));
    EXPECT_EQ(App::takes_websocket(k.path), k.websocket);
    EXPECT_EQ(app.body_limit(k.path), k.limit);
    // The other method is refused with the one the path takes.
    const bool get = k.method == http::verb::get;
    // The wrong method gets 405 with an Allow header naming the route's method plus OPTIONS; PUT
    // is refused the same way on every route.
    const HttpResponse wrong = answer(app, get ? http::verb::post : http::verb::get, k.path);
    EXPECT_EQ(wrong.result_int(), 405u);
    EXPECT_EQ(wrong[http::field::allow], get ? "GET, OPTIONS" : "POST, OPTIONS");
    EXPECT_EQ(answer(app, http::verb::put, k.path).result_int(), 405u);
  }
}

TEST(Routes, OtherPathsAreUnknownWithTheOrdinaryLimit) {
  Config c = default_config();
  c.max_body_bytes = 1000;
  App app(c);
  // Matching is exact: a trailing slash, a change of case, a prefix and the empty path are all
  // unknown.
  for (const char* path : {"/", "/nope", "/chat", "/chat/", "/chat/uploadFile/", "/wss/", "/WSS", "/getinfo", ""}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(App::knows_path(path));
    EXPECT_FALSE(App::takes_websocket(path));
    // An unknown path still gets the ordinary body limit, and a GET to it gets 404 with the fixed
    // message body.
    EXPECT_EQ(app.body_limit(path), 1000u);
    const HttpResponse res = answer(app, http::verb::get, path);
    EXPECT_EQ(res.result_int(), 404u);
    EXPECT_EQ(res.body(), "未找到该接口。");
  }
}

}  // namespace
}  // namespace marlin

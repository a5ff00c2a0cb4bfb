// libFuzzer entry: raw bytes from one client through the service's own
// request path with its default limits (framing, header fields, routing,
// bodies up to the handlers, WebSocket frames after an upgrade), over a
// loopback socket pair. Only the offline provider's pacing is removed, and
// helper programs are pointed at nothing, so that one input stays quick.
#include "config/config.hpp"
#include "routes/app.hpp"
#include "session/session.hpp"
#include "session/ws_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <signal.h>
#include <string>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace marlin;

Config fuzz_config() {
  Config c = default_config();
  c.offline_interval_ms = 0;
  c.offline_chunk_bytes = 64;
  c.espeak_path = "/nonexistent/espeak-ng";
  c.pdftotext_path = "/nonexistent/pdftotext";
  return c;
}

struct World {
  net::io_context io{1};
  App app{fuzz_config()};
  WsHub hub{net::make_strand(io), std::chrono::milliseconds(100)};
  Slots slots;
  IdleConnections idle;
  ServerContext ctx{app, hub, slots, idle, nullptr, {}};
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  World() { slots.configure(app.config()); }
};

net::awaitable<void> client(tcp::socket& s, const std::uint8_t* data, std::size_t size) {
  constexpr auto use = net::as_tuple(net::use_awaitable);
  co_await net::async_write(s, net::buffer(data, size), use);
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> sink{};
  while (true) {
    auto [rec, n] = co_await s.async_read_some(net::buffer(sink), use);
    if (rec) break;
  }
  s.close(ec);
}

// libFuzzer's timer signal may interrupt a blocking connect or accept; an
// interrupted connect goes on in the kernel, so it is waited for, not redone.
void connect_pair(World& w, tcp::socket& near, tcp::socket& far) {
  boost::system::error_code ec;
  near.connect(w.acceptor.local_endpoint(), ec);
  while (ec == net::error::interrupted || ec == net::error::already_started) {
    near.wait(tcp::socket::wait_write, ec);
    if (!ec || ec == net::error::interrupted) near.connect(w.acceptor.local_endpoint(), ec);
    if (ec == net::error::already_connected) ec = {};
  }
  if (ec) throw boost::system::system_error(ec, "connect");
  do {
    w.acceptor.accept(far, ec);
  } while (ec == net::error::interrupted);
  if (ec) throw boost::system::system_error(ec, "accept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return new World();  // lives for the whole run
  }();
  World& w = *world;
  tcp::socket near(w.io);
  tcp::socket far(w.io);
  connect_pair(w, near, far);
  // Nothing waits past a few seconds once the client has hung up; a stuck
  // exchange is a finding too.
  net::steady_timer stuck(w.io, std::chrono::seconds(20));
  stuck.async_wait([](boost::system::error_code ec) {
    if (ec) return;
    std::fprintf(stderr, "exchange did not end\n");
    std::abort();
  });
  int running = 2;
  auto ended = [&] {
    if (--running == 0) stuck.cancel();
  };
  // Whatever a connection throws is a finding: in the service it would be
  // logged and the connection lost.
  net::co_spawn(w.io, serve_connection(std::move(far), w.ctx), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "connection threw: %s\n", ex.what());
      }
      std::abort();
    }
    ended();
  });
  net::co_spawn(w.io, client(near, data, size), [&](std::exception_ptr) { ended(); });
  w.io.run();
  w.io.restart();
  return 0;
}

// One accepted connection: its TLS handshake, its HTTP/1.1 requests read
// within their limits and answered one after another, a streamed reply, or
// its hand-over to the /wss socket.
#include "session/session.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include "common/release.hpp"
#include "session/cors.hpp"
#include "session/ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <tuple>

namespace marlin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto use = net::as_tuple(net::use_awaitable);

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// ---- streamed reply -------------------------------------------------------------

struct StreamState {
  CancelSignal cancel;
  bool finished = false;
};

// Notices a client that goes away while its reply streams: the browser's
// abort closes the connection, and the upstream request is cancelled.
net::awaitable<void> watch_client(tcp::socket& socket, std::shared_ptr<StreamState> state) {
  while (true) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use);
    if (state->finished) co_return;  // the socket may be gone: touch nothing
    if (ec) {
      state->cancel.cancel();
      co_return;
    }
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      state->cancel.cancel();
      co_return;
    }
    if (n > 0) co_return;  // bytes from the client: leave them; writes will tell
  }
}

// Writes the reply body as it is produced: as chunks to HTTP/1.1 clients,
// close-delimited to HTTP/1.0 ones, which cannot read chunks.
template <class Stream>
class BodySink final : public ReplySink {
 public:
  BodySink(Stream& s, CancelSignal& c, std::chrono::seconds timeout, bool chunked)
      : stream_(s), cancel_(c), timeout_(timeout), chunked_(chunked) {}

  net::awaitable<void> write(std::string_view piece) override {
    if (piece.empty() || cancel_.cancelled()) co_return;  // an empty chunk would end the body
    beast::get_lowest_layer(stream_).expires_after(timeout_);
    const net::const_buffer data(piece.data(), piece.size());
    boost::system::error_code ec;
    if (chunked_) {
      std::tie(ec, std::ignore) = co_await net::async_write(stream_, http::make_chunk(data), use);
    } else {
      std::tie(ec, std::ignore) = co_await net::async_write(stream_, data, use);
    }
    if (ec) cancel_.cancel();
  }

  net::awaitable<void> finish() {
    if (!chunked_ || cancel_.cancelled()) co_return;
    beast::get_lowest_layer(stream_).expires_after(timeout_);
    co_await net::async_write(stream_, http::make_chunk_last(), use);
  }

 private:
  Stream& stream_;
  CancelSignal& cancel_;
  std::chrono::seconds timeout_;
  bool chunked_;
};

template <class Stream>
net::awaitable<void> write_stream(Stream& stream, StreamReply& reply, unsigned version, std::string_view origin,
                                  ServerContext& ctx) {
  const bool chunked = version >= 11;
  http::response<http::empty_body> head{http::status::ok, version};
  head.set(http::field::server, "marlin-service");
  head.set(http::field::content_type, reply.content_type);
  head.set(http::field::cache_control, "no-store");
  head.set("X-Content-Type-Options", "nosniff");
  if (!origin.empty()) add_cors_grant(head, origin);
  head.chunked(chunked);
  head.keep_alive(false);
  const std::chrono::seconds timeout(ctx.app.config().idle_timeout_seconds);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp_layer.expires_after(timeout);
  http::response_serializer<http::empty_body> sr{head};
  auto [hec, hn] = co_await http::async_write_header(stream, sr, use);
  if (hec) co_return;

  auto state = std::make_shared<StreamState>();
  net::co_spawn(co_await net::this_coro::executor, watch_client(tcp_layer.socket(), state), net::detached);
  BodySink<Stream> sink(stream, state->cancel, timeout, chunked);
  bool failed = false;
  try {
    co_await reply.produce(sink, state->cancel);
  } catch (const std::exception& e) {
    log::error("reply failed: ", text::log_value(e.what()));
    failed = true;
  }
  if (failed && !state->cancel.cancelled() && reply.failure_text) co_await sink.write("\n\n出错了：服务内部错误。");
  state->finished = true;
  boost::system::error_code ignored;
  tcp_layer.socket().cancel(ignored);  // ends the watcher
  co_await sink.finish();
}

// ---- HTTP ---------------------------------------------------------------------------

HttpResponse plain_error(unsigned status, std::string_view text) {
  auto res = text_reply(status, text);
  res.keep_alive(false);
  return res;
}

constexpr std::string_view kBusy = "服务繁忙，请稍后再试。";
constexpr std::string_view kBadRequest = "请求格式错误。";
constexpr std::string_view kHeaderTooLarge = "请求头过大。";
constexpr std::string_view kTooLarge = "请求内容过大。";

HttpResponse busy_reply() {
  auto res = plain_error(503, kBusy);
  res.set(http::field::retry_after, "1");
  return res;
}

// Past its header block a body holds nothing unparsed but one chunk line or
// the trailer: either, over this, is refused.
constexpr std::size_t kFramingBound = 4096;
constexpr std::size_t kReadSize = 16 * 1024;
// A body arriving while the slow bodies' share is all taken must be in
// within this.
constexpr auto kUnsharedBodyGrace = std::chrono::seconds(2);

// Where a request goes: the path of an origin-form target, or of an
// absolute-form one (which must be accepted, and is routed by its path).
// Returns the target in origin form, or none for any other form.
std::optional<std::string> origin_form(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return std::nullopt;
  const std::string_view rest = target.substr(scheme_end + 3);
  const auto at = rest.find_first_of("/?");
  if (at == 0 || rest.empty()) return std::nullopt;  // no authority
  if (at == std::string_view::npos) return std::string("/");
  if (rest[at] == '?') return "/" + std::string(rest.substr(at));
  return std::string(rest.substr(at));
}

// The transfer codings of a request, which must be exactly "chunked": any
// other final coding leaves its length unknown, and none other is decoded.
bool only_chunked(const http::fields& head) {
  std::size_t codings = 0;
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto f = first; f != last; ++f) {
    std::string_view list = f->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      if (!beast::iequals(item, "chunked")) return false;
      ++codings;
    }
  }
  return codings == 1;
}

// A new connection is not closed for a newer one this soon: its request may
// be on its way.
constexpr auto kFreshGrace = std::chrono::milliseconds(100);

// Holds a connection's place among those that may be closed for a newer one.
class EvictableMark {
 public:
  enum class State { silent, silent_tls, header_begun };
  EvictableMark(IdleConnections& idle, const net::any_io_executor& ex, beast::tcp_stream& tcp, State state,
                bool fresh = false)
      : idle_(idle), alive_(std::make_shared<bool>(true)) {
    const bool check = state == State::silent;
    id_ =
        idle_.enter({ex,
                     [this, &tcp, check] {
                       // Bytes that came meanwhile are a request: it stays.
                       if (check && tcp.socket().available() > 0) return;
                       evicted_ = true;
                       tcp.cancel();
                     },
                     alive_, check ? tcp.socket().native_handle() : -1, state == State::header_begun,
                     fresh ? std::chrono::steady_clock::now() + kFreshGrace : std::chrono::steady_clock::time_point{}});
  }
  EvictableMark(const EvictableMark&) = delete;
  EvictableMark& operator=(const EvictableMark&) = delete;
  ~EvictableMark() {
    idle_.leave(id_);
    *alive_ = false;
  }
  bool evicted() const { return evicted_; }

 private:
  IdleConnections& idle_;
  std::shared_ptr<bool> alive_;
  std::uint64_t id_ = 0;
  bool evicted_ = false;
};

enum class Got { complete, closed, timed_out, evicted, header_too_large, body_too_large, bad, no_memory };

Got got_of(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return Got::header_too_large;
  if (ec == http::error::body_limit) return Got::body_too_large;
  return Got::bad;
}

using Parser = http::request_parser<http::string_body>;

// A client turned away for want of a slot is answered once its request is
// in; one that is slow to send it holds a refusal place, and further clients
// wait in the listen queue, so it gets only this long.
constexpr auto kRefusalWait = std::chrono::milliseconds(500);
// Once its request is in, it looks this long for a slot before it is told
// that there is none: longer than a new connection is spared.
constexpr auto kSlotWait = std::chrono::milliseconds(300);


// One request message while it comes in.
struct Message {
  // The parser keeps only a reference to its chunk callback: it lives here, longer.
  std::function<void(std::uint64_t, std::string_view, beast::error_code&)> on_chunk;
  Parser parser;
  std::size_t parsed = 0;       // bytes of it taken by the parser
  std::size_t extensions = 0;   // chunk extensions, counted with the header block
  std::uint64_t body_read = 0;  // bytes read while its body comes
  std::function<void()> rearm;  // before each read of its body

  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

// A request read whole, with what its answer needs to know.
struct ReadRequest {
  HttpRequest req;
  std::string path;
  OriginVerdict verdict = OriginVerdict::none;
  std::string granted;  // the origin its reply grants, or none
  // Held until its answer is written; a streamed one gives it up first.
  std::unique_ptr<MemoryBudget::Reservation> body_memory;
};

// What follows an answer.
enum class After { next_request, close, handed_over };

template <class Stream>
class HttpConnection {
 public:
  HttpConnection(Stream stream, ServerContext& ctx, std::shared_ptr<Refusal> refusal,
                 const net::any_io_executor& executor)
      : stream_(std::move(stream)),
        ctx_(ctx),
        cfg_(ctx.app.config()),
        refusal_(std::move(refusal)),
        refused_(refusal_ != nullptr),
        tcp_(beast::get_lowest_layer(stream_)),
        buffer_(cfg_.max_header_bytes + kReadSize),
        executor_(executor),
        deadline_(executor) {}
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  net::awaitable<void> run() {
    while (true) {
      std::optional<ReadRequest> request = co_await read_request();
      if (!request) break;
      const After after = co_await answer(*request);
      if (after == After::handed_over) co_return;  // the socket has the stream now
      if (after == After::close) break;
    }
    co_await close();
  }

 private:
  // Writes a whole reply; true when the connection stays open for the next.
  net::awaitable<bool> send(HttpResponse res, std::string_view origin) {
    res.set(http::field::server, "marlin-service");
    res.set("X-Content-Type-Options", "nosniff");
    if (!origin.empty()) add_cors_grant(res, origin);
    tcp_.expires_after(std::chrono::seconds(cfg_.idle_timeout_seconds));
    const bool keep = res.keep_alive();
    auto [ec, n] = co_await http::async_write(stream_, res, use);
    co_return !ec && keep;
  }

  // A timed-out read of a request in progress is answered, so its deadline
  // cancels the read instead of closing the stream.
  void arm(std::chrono::steady_clock::time_point when) {
    timed_out_ = false;
    tcp_.expires_never();
    deadline_.expires_at(when);
    deadline_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      timed_out_ = true;
      tcp_.cancel();
    });
  }

  // Feeds the parser what is buffered, reading more as needed, until the
  // header block (or the whole message) is in. The parser runs here, not
  // inside a read operation, so that what it throws ends this connection only.
  net::awaitable<Got> read_until(Message& m, bool whole) {
    Parser& parser = m.parser;
    while (true) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        std::size_t used = 0;
        try {
          used = parser.put(buffer_.data(), ec);
        } catch (const std::length_error&) {
          co_return Got::header_too_large;  // a field longer than a header can hold
        } catch (const std::bad_alloc&) {
          co_return Got::no_memory;
        } catch (const std::exception&) {
          co_return Got::bad;
        }
        buffer_.consume(used);
        m.parsed += used;
        if (ec && ec != http::error::need_more) co_return got_of(ec);
        if (whole ? parser.is_done() : parser.is_header_done()) co_return Got::complete;
        if (!ec && used > 0) continue;
      }
      if (parser.is_header_done() && buffer_.size() > kFramingBound) co_return Got::header_too_large;
      const std::size_t room = buffer_.max_size() - buffer_.size();
      if (room == 0) co_return Got::header_too_large;
      if (whole && m.rearm) m.rearm();
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(std::min(room, kReadSize)), use);
      buffer_.commit(n);
      if (whole) m.body_read += n;
      if (timed_out_) co_return Got::timed_out;
      if (ec) co_return Got::closed;
    }
  }

  // Answers a message that did not come in whole where its header block and
  // its body are refused alike; other outcomes are the caller's.
  net::awaitable<void> refuse_unread(Got got, std::string_view origin) {
    if (got == Got::header_too_large) {
      co_await send(plain_error(431, kHeaderTooLarge), origin);
      drain_before_close_ = true;
    } else if (got == Got::body_too_large || got == Got::no_memory) {
      co_await send(plain_error(413, kTooLarge), origin);
      drain_before_close_ = true;
    } else if (got == Got::bad) {
      co_await send(plain_error(400, kBadRequest), origin);
    }
  }

  // A client turned away whose request is in takes a slot after all when
  // one is free, or when a connection that has sent nothing gives its slot
  // up: those are spared only for a moment after they open, and a flood of
  // them reconnecting must not keep every slot new and the request unserved.
  net::awaitable<bool> take_slot() {
    const auto until = std::chrono::steady_clock::now() + kSlotWait;
    net::steady_timer pause(executor_);
    while (true) {
      bool took = false;
      std::size_t now = ctx_.slots.http.load();
      while (now < cfg_.max_connections && !took) took = ctx_.slots.http.compare_exchange_weak(now, now + 1);
      if (!took && ctx_.idle.close_oldest()) {
        ctx_.slots.http.fetch_add(1);  // the closed one gives its slot back as it ends
        took = true;
      }
      if (took) {
        refusal_->took_slot = true;
        ctx_.slots.refusing.fetch_sub(1);
        boost::system::error_code ignored;
        tcp_.socket().set_option(tcp::no_delay(true), ignored);
        co_return true;
      }
      if (std::chrono::steady_clock::now() >= until) co_return false;
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(use);
    }
  }

  // Waits for the first bytes of a request; false when none came.
  net::awaitable<bool> await_request() {
    // Having sent nothing, this connection may be closed to free its slot
    // for a newer one. A kept-alive connection may idle; a new one must
    // begin within the header timeout.
    const int wait =
        first_request_ ? std::min(cfg_.header_timeout_seconds, cfg_.idle_timeout_seconds) : cfg_.idle_timeout_seconds;
    if (refused_) {
      tcp_.expires_after(kRefusalWait);
    } else {
      tcp_.expires_after(std::chrono::seconds(wait));
    }
    std::optional<EvictableMark> mark;
    if (!refused_) mark.emplace(ctx_.idle, executor_, tcp_, EvictableMark::State::silent, first_request_);
    auto [fec, fn] = co_await stream_.async_read_some(buffer_.prepare(kReadSize), use);
    buffer_.commit(fn);
    const bool evicted = mark && mark->evicted();
    mark.reset();
    co_return !(fec || evicted || fn == 0);
  }

  // Reads the next request within its limits. Those refused early are
  // answered here; none comes back when the connection is to end.
  net::awaitable<std::optional<ReadRequest>> read_request() {
    if (buffer_.size() == 0 && !co_await await_request()) co_return std::nullopt;
    first_request_ = false;

    Message m;
    m.parser.header_limit(static_cast<std::uint32_t>(cfg_.max_header_bytes));
    m.parser.body_limit(boost::none);  // checked against the path's limit once the header is in
    // Chunk extensions count against the header limit with the header block.
    m.on_chunk = [this, &m](std::uint64_t, std::string_view ext, beast::error_code& ec) {
      m.extensions += ext.size();
      if (ext.size() > kFramingBound || m.parsed + m.extensions > cfg_.max_header_bytes) ec = http::error::header_limit;
    };
    m.parser.on_chunk_header(m.on_chunk);

    // The whole header block must come within the header timeout, however
    // slowly it trickles.
    if (refused_) {
      arm(std::chrono::steady_clock::now() + kRefusalWait);
    } else {
      arm(std::chrono::steady_clock::now() + std::chrono::seconds(cfg_.header_timeout_seconds));
    }
    std::optional<EvictableMark> begun;
    if (!refused_) begun.emplace(ctx_.idle, executor_, tcp_, EvictableMark::State::header_begun);
    Got header_got = co_await read_until(m, false);
    if (begun && begun->evicted()) header_got = Got::evicted;
    begun.reset();
    deadline_.cancel();
    if (header_got == Got::evicted) {
      co_await send(busy_reply(), {});  // its slot is taken for a newer client
      co_return std::nullopt;
    }
    if (header_got == Got::timed_out) {
      co_await send(plain_error(408, "请求头发送超时。"), {});
      co_return std::nullopt;
    }
    if (header_got != Got::complete) {
      co_await refuse_unread(header_got, {});
      co_return std::nullopt;
    }

    ReadRequest r;
    auto& head = m.parser.get();
    // One Origin names the page; more than one is nobody's to grant.
    if (head.count(http::field::origin) > 1) {
      co_await send(plain_error(400, kBadRequest), {});
      co_return std::nullopt;
    }
    const std::string origin(head[http::field::origin]);
    r.verdict = check_origin(cfg_.cors_origins, origin);
    if (r.verdict == OriginVerdict::allowed) r.granted = origin;

    // HTTP/1.1 needs exactly one Host; a body framed by anything but chunked
    // alone cannot be delimited and would be read as a second request.
    const auto hosts = head.count(http::field::host);
    const bool framing_bad = head.count(http::field::transfer_encoding) > 0 &&
                             (head.version() < 11 || !m.parser.chunked() || !only_chunked(head));
    const auto target = origin_form(head.target());
    if (hosts > 1 || (hosts == 0 && head.version() >= 11) || framing_bad || !target) {
      co_await send(plain_error(400, kBadRequest), r.granted);
      co_return std::nullopt;
    }
    if (*target != head.target()) head.target(*target);
    r.path = std::string(path_of(*target));

    if (refused_ && co_await take_slot()) refused_ = false;
    if (refused_) {
      // Over the cap with every slot at work: told so, after its header.
      co_await send(busy_reply(), r.granted);
      drain_before_close_ = !m.parser.is_done();
      co_return std::nullopt;
    }

    // Content-Length is checked against the path's own limit here, before
    // any of the body is read; chunked bodies as they come.
    const std::size_t limit = ctx_.app.body_limit(r.path);
    if (const auto len = m.parser.content_length(); len && *len > limit) {
      co_await send(plain_error(413, kTooLarge), r.granted);
      drain_before_close_ = true;
      co_return std::nullopt;
    }
    m.parser.body_limit(limit);
    if (!m.parser.is_done() && !co_await read_body(m, limit, r)) co_return std::nullopt;
    r.req = m.parser.release();
    co_return std::move(r);
  }

  // Reads the body that follows a header block; false when it was refused
  // (and answered) or lost.
  net::awaitable<bool> read_body(Message& m, std::size_t limit, ReadRequest& r) {
    const std::size_t header_bytes = m.parsed;
    auto& head = m.parser.get();
    const auto header_fields = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
    // Bodies in flight across the service stay within their budget.
    r.body_memory = ctx_.slots.body_memory->reserve(m.parser.content_length().value_or(limit));
    if (!r.body_memory) {
      co_await send(busy_reply(), r.granted);
      drain_before_close_ = true;
      co_return false;
    }
    std::shared_ptr<SlotShare::Hold> slow_body = ctx_.slots.slow_bodies->try_take();
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()), use);
      if (cec) co_return false;
    }
    // With a place in the slow bodies' share, the body must keep a minimum
    // rate after a grace of the header timeout, so a trickle cannot hold a
    // slot for the whole request timeout. Without one it must come at once.
    const auto body_start = std::chrono::steady_clock::now();
    const auto hard_end = body_start + std::chrono::seconds(cfg_.request_timeout_seconds);
    m.rearm = [this, &m, body_start, hard_end, shared = slow_body != nullptr] {
      auto end = shared ? hard_end : std::min(hard_end, body_start + kUnsharedBodyGrace);
      if (shared && cfg_.min_body_bytes_per_second > 0) {
        end = std::min(end, body_start + std::chrono::seconds(cfg_.header_timeout_seconds) +
                                std::chrono::milliseconds(m.body_read * 1000 / cfg_.min_body_bytes_per_second));
      }
      arm(end);
    };
    // Without a place in the share, it may also give its slot up to a newer
    // client, as one still sending its header block does.
    std::optional<EvictableMark> unshared;
    if (!slow_body) unshared.emplace(ctx_.idle, executor_, tcp_, EvictableMark::State::header_begun);
    Got body_got = co_await read_until(m, true);
    if (unshared && unshared->evicted()) body_got = Got::timed_out;
    unshared.reset();
    deadline_.cancel();
    m.rearm = nullptr;
    if (body_got == Got::timed_out) {
      if (slow_body) {
        co_await send(plain_error(408, "请求内容发送过慢，请重试。"), r.granted);
      } else {
        co_await send(busy_reply(), r.granted);
      }
      co_return false;
    }
    if (body_got != Got::complete) {
      co_await refuse_unread(body_got, r.granted);
      co_return false;
    }
    slow_body.reset();
    if (m.parser.chunked()) {
      // Trailer fields count against the header limit too, and are dropped:
      // none may change a field of the header block.
      std::size_t fields_before = 0;
      std::size_t trailer = 0;
      for (auto it = head.begin(); it != head.end();) {
        if (fields_before < header_fields) {
          ++fields_before;
          ++it;
          continue;
        }
        trailer += it->name_string().size() + it->value().size() + 4;
        it = head.erase(it);
      }
      if (header_bytes + m.extensions + trailer > cfg_.max_header_bytes) {
        co_await send(plain_error(431, kHeaderTooLarge), r.granted);
        co_return false;
      }
    }
    co_return true;
  }

  // Answers a request that came in whole, and says what follows: the next
  // request, if both sides keep the connection alive.
  net::awaitable<After> answer(ReadRequest& r) {
    const HttpRequest& req = r.req;
    const auto next = [](bool kept) { return kept ? After::next_request : After::close; };
    if (r.verdict == OriginVerdict::refused) {
      // Pages of other sites get no grant and are not served.
      auto res = text_reply(403, "不允许来自该来源的请求。");
      res.keep_alive(req.keep_alive());
      co_return next(co_await send(std::move(res), {}));
    }
    if (req.method() == http::verb::options && !App::knows_path(r.path)) {
      auto res = text_reply(404, "未找到该接口。");
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      co_return next(co_await send(std::move(res), r.granted));
    }
    if (req.method() == http::verb::options) {
      HttpResponse res{http::status::no_content, req.version()};
      if (!r.granted.empty()) add_preflight_grant(res, r.granted);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_return next(co_await send(std::move(res), {}));
    }
    if (wants_websocket(req, r.path)) {
      // The connection's slot moves to the socket allowance while it lives.
      if (!ctx_.slots.upgrade()) {
        co_await send(plain_error(503, "在线连接已满，请稍后再试。"), r.granted);
        co_return After::close;
      }
      co_await run_websocket(std::move(stream_), req, ctx_);
      ctx_.slots.socket_closed();
      co_return After::handed_over;
    }

    // A handler that fails ends in a 500 for its own request only.
    std::optional<Reply> reply;
    try {
      if (ctx_.test_before_handle) ctx_.test_before_handle(req, executor_);
      reply = co_await ctx_.app.handle(req, r.path);
    } catch (const std::exception& e) {
      log::error("request for ", text::log_value(r.path), " failed: ", text::log_value(e.what()));
    }
    if (!reply) {
      co_await send(plain_error(500, "服务内部错误。"), r.granted);
      co_return After::close;
    }
    if (auto* whole = std::get_if<HttpResponse>(&*reply)) {
      whole->version(req.version());
      whole->keep_alive(req.keep_alive() && whole->keep_alive());
      co_return next(co_await send(std::move(*whole), r.granted));
    }
    const unsigned version = req.version();
    release(r.req);  // the body is parsed: a large prompt is not kept for the whole reply
    r.body_memory.reset();
    buffer_.shrink_to_fit();
    co_await write_stream(stream_, std::get<StreamReply>(*reply), version, r.granted, ctx_);
    co_return After::close;  // a streamed reply ends its connection
  }

  // Ends the connection, reading a little of a refused body first so the
  // client sees the answer instead of a reset.
  net::awaitable<void> close() {
    boost::system::error_code ignored;
    tcp_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!drain_before_close_) co_return;
    tcp_.expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> sink{};
    for (std::size_t total = 0; total < 8 * 1024 * 1024;) {
      auto [ec, n] = co_await tcp_.async_read_some(net::buffer(sink), use);
      if (ec) break;
      total += n;
    }
  }

  Stream stream_;
  ServerContext& ctx_;
  const Config& cfg_;
  std::shared_ptr<Refusal> refusal_;  // accepted over the cap
  bool refused_;                      // over the cap, with no slot yet: only told so
  beast::tcp_stream& tcp_;
  // Bounded: a header block, a chunk line or a trailer never grows past it.
  beast::flat_buffer buffer_;
  net::any_io_executor executor_;
  net::steady_timer deadline_;  // of the request being read
  bool timed_out_ = false;      // the deadline passed during a read
  bool first_request_ = true;
  bool drain_before_close_ = false;  // a refused body may still be coming
};

template <class Stream>
net::awaitable<void> serve_http(Stream stream, ServerContext& ctx, std::shared_ptr<Refusal> refusal) {
  HttpConnection<Stream> conn(std::move(stream), ctx, std::move(refusal), co_await net::this_coro::executor);
  co_await conn.run();
}

}  // namespace

net::awaitable<void> serve_connection(tcp::socket socket, ServerContext& ctx, std::shared_ptr<Refusal> refusal) {
  const bool refused = refusal != nullptr;
  beast::tcp_stream tcp_layer(std::move(socket));
  if (ctx.tls == nullptr) {
    co_await serve_http(std::move(tcp_layer), ctx, std::move(refusal));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_layer), *ctx.tls);
  // Until its handshake is done a connection has sent no request: it may be
  // closed for a newer one, and has the header timeout to finish.
  auto& lowest = beast::get_lowest_layer(tls);
  lowest.expires_after(std::chrono::seconds(ctx.app.config().header_timeout_seconds));
  boost::system::error_code ec;
  {
    std::optional<EvictableMark> mark;
    if (!refused)
      mark.emplace(ctx.idle, co_await net::this_coro::executor, lowest, EvictableMark::State::silent_tls, true);
    std::tie(ec) = co_await tls.async_handshake(net::ssl::stream_base::server, use);
    if (mark && mark->evicted()) co_return;
  }
  if (ec) co_return;
  co_await serve_http(std::move(tls), ctx, std::move(refusal));
}

}  // namespace marlin

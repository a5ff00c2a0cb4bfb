// The speech endpoints: espeak-ng's sound streamed as it is made, with its
// WAV header made fit for streaming, or an upstream's sound relayed once it
// is known to be sound; and the signed dictation address.
#include "routes/speech_routes.hpp"

#include "common/log.hpp"
#include "common/release.hpp"
#include "common/text.hpp"
#include "common/utf8_validate.hpp"
#include "process/subprocess.hpp"
#include "routes/dictation_url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace marlin {

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

SpeechRoutes::SpeechRoutes(const Config& config, UpstreamClient& upstream, SlotShare& upstream_calls,
                           KeyCheck key_accepted)
    : config_(config),
      upstream_(upstream),
      upstream_calls_(upstream_calls),
      key_accepted_(std::move(key_accepted)),
      speech_processes_(config.speech_max_processes) {}

net::awaitable<Reply> SpeechRoutes::tts(const HttpRequest& req) {
  auto parsed = json_object_body(req);
  if (auto* refusal = std::get_if<HttpResponse>(&parsed)) co_return std::move(*refusal);
  const json::object* body = &std::get<json::object>(parsed);
  const std::string text_in = string_member(*body, "text");
  if (!key_accepted_(string_member(*body, "token")))
    co_return service_reply(401, 0, "密钥无效，请填写正确的密钥后使用");
  if (text::trim(text_in).empty()) co_return service_reply(400, 0, "没有可朗读的文字");
  if (!text::is_valid_utf8(text_in)) co_return service_reply(400, 0, "文字编码有误");
  if (utf8_length(text_in) > config_.speech_max_chars) {
    co_return service_reply(413, 0, "朗读的文字过长，最多 " + std::to_string(config_.speech_max_chars) + " 个字");
  }

  if (!config_.speech_upstream) co_return co_await espeak(text_in);

  const auto url = parse_upstream_url(config_.speech_url);
  if (!url) co_return service_reply(500, 0, "语音服务地址配置有误");
  UpstreamRequest up;
  up.url = *url;
  up.target = url->path;
  if (up.target.empty()) up.target = "/";
  if (!config_.speech_api_key.empty()) up.headers.emplace_back("Authorization", "Bearer " + config_.speech_api_key);
  up.body = json::serialize(json::object{{"model", config_.speech_model},
                                         {"input", text_in},
                                         {"voice", config_.speech_voice},
                                         {"response_format", "wav"}});
  auto upstream_call = upstream_calls_.try_take();
  if (!upstream_call) co_return service_reply(503, 0, "服务繁忙，请稍后再试");
  Reply reply = co_await relay_speech(std::move(up));
  if (auto* sound = std::get_if<StreamReply>(&reply)) {
    // The share is held while the sound streams.
    sound->produce = [upstream_call, inner = std::move(sound->produce)](ReplySink& sink, CancelSignal& cancel) {
      return inner(sink, cancel);
    };
  }
  co_return reply;
}

namespace {

// An upstream's sound on its way to the client: one piece at a time passes
// between the upstream read and the client's writes, so that a slow client
// slows the read instead of the sound piling up here.
struct SpeechRelay {
  explicit SpeechRelay(const net::any_io_executor& ex) : pieces(ex, 1) {}
  net::experimental::channel<void(boost::system::error_code, std::string)> pieces;
  CancelSignal upstream;
  unsigned status = 0;
  std::string failure;     // for the log
  bool not_sound = false;  // a 2xx answer whose body is no sound
  std::string media_type = "audio/wav";
};

// Ends the upstream read once the reply is done with, or never sent.
struct RelayGuard {
  explicit RelayGuard(std::shared_ptr<SpeechRelay> r) : relay(std::move(r)) {}
  RelayGuard(const RelayGuard&) = delete;
  RelayGuard& operator=(const RelayGuard&) = delete;
  std::shared_ptr<SpeechRelay> relay;
  ~RelayGuard() {
    relay->pieces.cancel();
    relay->pieces.close();
    relay->upstream.cancel();
  }
};

bool speech_ended_well(const SpeechRelay& r) { return r.failure.empty() && r.status >= 200 && r.status < 300; }

// What a 2xx answer's first bytes make of it: sound (its media type), not
// sound, or not yet known. An upstream may answer 200 with an error page
// that quotes the request, key and all; only sound goes to the page.
enum class Sniff { sound, not_sound, undecided };
Sniff sniff_sound(std::string_view content_type, std::string_view head, bool whole, std::string& media_type) {
  std::string type = text::to_lower(text::trim(content_type.substr(0, content_type.find(';'))));
  if (type.rfind("audio/", 0) == 0 && type.size() > 6) {
    media_type = std::move(type);
    return Sniff::sound;
  }
  if (head.size() < 4 && !whole) return Sniff::undecided;
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("RIFF")) media_type = "audio/wav";
  else if (starts("OggS")) media_type = "audio/ogg";
  else if (starts("ID3")) media_type = "audio/mpeg";
  // An MPEG audio frame (or ADTS) begins with eleven set bits.
  else if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0)
    media_type = "audio/mpeg";
  else return Sniff::not_sound;
  return Sniff::sound;
}

net::awaitable<void> fetch_speech(UpstreamClient& client, UpstreamRequest up, std::shared_ptr<SpeechRelay> relay) {
  std::string content_type;
  std::string head;  // the first bytes, until they tell what the body is
  bool decided = false;
  auto pass = [&relay](std::string piece) -> net::awaitable<void> {
    auto [ec] = co_await relay->pieces.async_send(boost::system::error_code{}, std::move(piece),
                                                  net::as_tuple(net::use_awaitable));
    if (ec) relay->upstream.cancel();  // the reply is gone
  };
  try {
    relay->status = co_await client.fetch(
        std::move(up),
        [&](std::string_view piece) -> net::awaitable<void> {
          if (decided) {
            co_await pass(std::string(piece));
            co_return;
          }
          head.append(piece);
          const Sniff s = sniff_sound(content_type, head, false, relay->media_type);
          if (s == Sniff::undecided) co_return;
          if (s == Sniff::not_sound) {
            relay->not_sound = true;
            relay->upstream.cancel();
            co_return;
          }
          decided = true;
          co_await pass(std::move(head));
        },
        relay->upstream, &content_type);
    if (!decided && !head.empty() && !relay->not_sound) {
      // A body shorter than any sound's start: judged as it is.
      if (sniff_sound(content_type, head, true, relay->media_type) == Sniff::sound) co_await pass(std::move(head));
      else relay->not_sound = true;
    }
  } catch (const UpstreamError& e) {
    if (!relay->not_sound) relay->failure = e.what();
  }
  co_await relay->pieces.async_send(net::error::eof, std::string(), net::as_tuple(net::use_awaitable));
}

}  // namespace

// The answer is committed to audio only once the upstream has sent sound;
// a failure before that is a readable 502.
net::awaitable<Reply> SpeechRoutes::relay_speech(UpstreamRequest up) {
  auto relay = std::make_shared<SpeechRelay>(co_await net::this_coro::executor);
  auto guard = std::make_shared<RelayGuard>(relay);
  net::co_spawn(relay->pieces.get_executor(), fetch_speech(upstream_, std::move(up), relay), net::detached);
  auto [ec, first] = co_await relay->pieces.async_receive(net::as_tuple(net::use_awaitable));
  if (ec && relay->not_sound) {
    // Its body is not logged: it may quote the key.
    log::warn("speech upstream: 2xx answer that is not sound");
    co_return service_reply(502, 0, "上游语音服务返回的不是声音，请稍后再试");
  }
  if (ec) {
    if (!relay->failure.empty()) log::warn("speech upstream: ", text::log_value(relay->failure));
    else log::warn("speech upstream: HTTP ", relay->status, (speech_ended_well(*relay) ? " without sound" : ""));
    co_return service_reply(502, 0, "上游语音服务出错，请稍后再试");
  }
  StreamReply reply;
  reply.content_type = relay->media_type;
  reply.failure_text = false;
  reply.produce = [guard, first = std::move(first)](ReplySink& sink,
                                                    CancelSignal& cancel) mutable -> net::awaitable<void> {
    SpeechRelay& sound = *guard->relay;
    CancelHook hook(cancel, [&sound] { sound.upstream.cancel(); });
    co_await sink.write(first);
    release(first);
    while (!cancel.cancelled()) {
      auto [rec, piece] = co_await sound.pieces.async_receive(net::as_tuple(net::use_awaitable));
      if (rec) break;
      co_await sink.write(piece);
    }
    if (!cancel.cancelled() && !speech_ended_well(sound)) {
      // No conditional expression making a string here: GCC 12 mishandles
      // its temporaries inside a coroutine.
      std::string why = sound.failure;
      if (why.empty()) why = "HTTP " + std::to_string(sound.status);
      log::warn("speech upstream: ended badly mid-stream: ", text::log_value(why));
    }
  };
  co_return reply;
}

namespace {
// espeak-ng writing to a pipe cannot go back to fill in the sizes; the
// header gets the streaming form instead (all ones: "to the end").
void mark_wav_sizes_unknown(std::string& head) {
  if (head.size() < 44 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0) return;
  std::size_t at = 12;
  while (at + 8 <= head.size()) {
    const auto len = static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 4])) |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 5])) << 8 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 6])) << 16 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 7])) << 24;
    if (head.compare(at, 4, "data") == 0) {
      head.replace(4, 4, 4, '\xff');
      head.replace(at + 4, 4, 4, '\xff');
      return;
    }
    at += 8 + static_cast<std::size_t>(len) + (len & 1);
  }
}
}  // namespace

// The sound goes to the client as espeak-ng makes it, so a long text never
// sits in memory whole; a bounded number of synthesis processes run at once.
net::awaitable<Reply> SpeechRoutes::espeak(std::string text_in) {
  std::shared_ptr<Limiter::Permit> permit =
      co_await speech_processes_.acquire(std::chrono::seconds(config_.speech_queue_seconds));
  if (!permit) {
    log::warn("speech: no synthesis slot came free in time");
    co_return service_reply(503, 0, "语音合成繁忙，请稍后再试");
  }
  const std::vector<std::string> argv = {config_.espeak_path, "--stdin", "--stdout", "-b", "1", "-v",
                                         config_.espeak_voice};
  auto child = StreamingProcess::start(co_await net::this_coro::executor, argv, std::move(text_in),
                                       std::chrono::seconds(config_.speech_timeout_seconds));
  if (!child) {
    log::warn("speech: espeak-ng did not start");
    co_return service_reply(500, 0, "语音合成失败，请稍后再试");
  }
  // The header must be whole before the answer is committed to audio.
  std::string head;
  std::array<char, 256> buf{};
  while (head.size() < 256) {
    const std::size_t n = co_await child->read_some(buf.data(), buf.size());
    if (n == 0) break;
    head.append(buf.data(), n);
    if (head.size() >= 44 && head.find("data", 12) != std::string::npos) break;
  }
  if (head.rfind("RIFF", 0) != 0 || head.size() < 44) {
    child->kill();
    const int code = co_await child->finish();
    log::warn("speech: espeak-ng failed (timed out ", child->timed_out(), ", exit ", code, ")");
    co_return service_reply(500, 0, "语音合成失败，请稍后再试");
  }
  mark_wav_sizes_unknown(head);
  StreamReply reply;
  reply.content_type = "audio/wav";
  reply.failure_text = false;
  reply.produce = [child, permit, head = std::move(head)](ReplySink& sink,
                                                          CancelSignal& cancel) mutable -> net::awaitable<void> {
    co_await sink.write(head);
    release(head);
    std::vector<char> chunk(16 * 1024);
    while (!cancel.cancelled()) {
      const std::size_t n = co_await child->read_some(chunk.data(), chunk.size());
      if (n == 0) break;
      co_await sink.write(std::string_view(chunk.data(), n));
    }
    if (cancel.cancelled()) child->kill();
    const int code = co_await child->finish();
    if (!cancel.cancelled() && code != 0) {
      log::warn("speech: espeak-ng ended badly mid-stream (timed out ", child->timed_out(), ", exit ", code, ")");
    }
    permit.reset();
  };
  co_return reply;
}

Reply SpeechRoutes::assemble_auth_url() {
  if (!config_.dictation_configured()) return service_reply(503, 0, "语音听写服务未配置，暂时不能语音输入");
  const DictationSigning s{config_.dictation_scheme, config_.dictation_host, config_.dictation_path,
                           config_.dictation_api_key, config_.dictation_api_secret};
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = json::serialize(json::object{{"callUrl", dictation_url(s, http_date(std::chrono::system_clock::now()))},
                                            {"id", config_.dictation_app_id}});
  res.prepare_payload();
  return res;
}

}  // namespace marlin

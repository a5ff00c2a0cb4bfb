/*
 * Serves the HTTP endpoints: handle looks the path up in a fixed route table, checks the method
 * and hands the request to one handler per path. A handler answers either with a whole
 * HttpResponse, mostly a JSON envelope of code, message and data from service_reply, or with a
 * StreamReply whose produce callback writes to the client later. Chat prompts and remote speech
 * take a share of upstream_calls_ before answering, and the share rides inside produce, so it is
 * held until streaming ends. Local speech and PDF text extraction run child processes under their
 * own limiters, while remote sound passes from a detached fetch through a one-piece channel.
 */
#include "routes/app.hpp"
#include "common/log.hpp"

#include "common/crypto.hpp"
#include "common/release.hpp"
#include "common/text.hpp"
#include "common/utf8_validate.hpp"
#include "process/subprocess.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "routes/dictation_url.hpp"
#include "routes/multipart.hpp"

#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <unistd.h>

namespace marlin {

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

// data_json is parsed as JSON text, so a caller must pass valid JSON; a malformed string makes
// json::parse throw. In every call shown, code is 1 for success and 0 for a refusal.
HttpResponse service_reply(unsigned status, int code, std::string_view message, const std::string& data_json) {
  // 11 is Beast's encoding of HTTP/1.1.
  HttpResponse res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  json::object o;
  o["code"] = code;
  o["message"] = message;
  o["data"] = json::parse(data_json);
  res.body() = json::serialize(o);
  // Sets Content-Length from the finished body.
  res.prepare_payload();
  return res;
}

namespace {

// Control characters that JSON writes as six-byte \u escapes are not text:
// they are dropped. Tab, line feed, form feed (page ends in pdftotext's
// output) and carriage return stay. So the reply is at most twice the
// text (a quotation mark or backslash becomes two bytes), not six times.
bool kept_in_text(unsigned char c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Copies runs of ordinary bytes with one append each, so UTF-8 sequences (all bytes at or above
// 0x80) pass through untouched. A byte that ends a run flushes the run, then adds its escape or
// nothing. For example, a"b becomes "a\"b" with two appends and one escape.
void append_json_text(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the bytes before i; setting run past i keeps the special byte itself out of the
    // copy.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      // Other control bytes below 0x20 are dropped, matching kept_in_text.
      default: break;  // dropped
    }
  }
  // The last run, which is the whole string when nothing needed escaping.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

// Builds the JSON by hand instead of through json::object, so the text is copied once into a body
// sized in advance. Text whose every byte would be dropped, including empty text, gets a 422
// instead of an empty string.
HttpResponse text_service_reply(std::string_view file_text) {
  std::string body = R"({"code":1,"message":"文件读取成功","data":)";
  std::size_t dropped = 0;
  for (char c : file_text) dropped += !kept_in_text(static_cast<unsigned char>(c));
  if (dropped == file_text.size()) return service_reply(422, 0, "该文件中没有可读取的文字");
  // Sized once: the text plus an escape byte for each character that needs one.
  std::size_t escapes = 0;
  // The reserve counts the kept bytes, one extra byte per escaped character, and 3 for the two
  // quotation marks and the closing brace. For the 3-byte text a, ", 0x01: dropped is 1 and
  // escapes is 1, so 3 - 1 + 1 + 3 = 6 bytes, exactly "a\"" followed by }.
  for (char c : file_text) escapes += c == '"' || c == '\\' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  body.reserve(body.size() + file_text.size() - dropped + escapes + 3);
  append_json_text(body, file_text);
  body += '}';
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Plain-text replies, used for route errors and the chat endpoint; the other endpoints answer in
// the JSON envelope.
HttpResponse text_reply(unsigned status, std::string_view body) {
  HttpResponse res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(body);
  res.prepare_payload();
  return res;
}

namespace {

// Which daily counter a prompt adds to: "gpt4" for the GPT-4 family ("4",
// "4m"), "gpt3" for "3"; other models are not counted.
const char* counter_for(std::string_view model) {
  if (model == "4" || model == "4m") return "gpt4";
  if (model == "3") return "gpt3";
  return nullptr;
}

// A body that is not JSON gets a reply naming what is wrong with it.
std::variant<json::object, HttpResponse> json_object_body(const HttpRequest& req) {
  // Checking UTF-8 before parsing gives invalid bytes their own message.
  if (!text::is_valid_utf8(req.body())) return service_reply(400, 0, "请求格式错误：请求体不是有效的 UTF-8 文字");
  boost::system::error_code ec;
  json::value v = json::parse(req.body(), ec);
  // A parse error and valid JSON that is not an object, such as an array or a number, get the same
  // reply.
  if (ec || !v.is_object()) return service_reply(400, 0, "请求格式错误：请求体应为 JSON 对象");
  return std::move(v.as_object());
}

// A missing key and a non-string value both give an empty string, so a token sent as the number
// 123 is treated like no token.
std::string string_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Counts code points by skipping continuation bytes (10xxxxxx): 你好 is 6 bytes and counts 2. Only
// meaningful for valid UTF-8, which tts checks first.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A private temporary file, removed when it goes out of scope.
class TempFile {
 public:
  // Uses TMPDIR only if it is set and non-empty. mkstemp fills in the XXXXXX inside path_ itself
  // and creates the file, so path() names the file actually written. Short writes are resumed
  // until all the data is in.
  explicit TempFile(std::string_view data) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/marlin-upload-XXXXXX";
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      // The constructor throws here, so the destructor will not run; the file is closed and
      // removed first so it is not left behind.
      if (n <= 0) {
        ::close(fd);
        ::unlink(path_.c_str());
        throw std::runtime_error("cannot write a temporary file");
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // Every file that was constructed is removed when its object ends, on every return path of the
  // caller.
  ~TempFile() { ::unlink(path_.c_str()); }
  // Without copies, no two objects unlink the same path.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// upstream_ is built from client_tls_ and from config_'s timeouts, so both must be initialised
// before it; the language orders this by member declaration, not by this list. upstream_calls_
// gets max_connections / 4 rounded down: 10 gives 2, and 3 gives 0.
App::App(Config config)
    : config_(std::move(config)),
      client_tls_(net::ssl::context::tls_client),
      upstream_(client_tls_, std::chrono::seconds(config_.upstream_connect_timeout_seconds),
                std::chrono::seconds(config_.upstream_read_timeout_seconds)),
      usage_(config_.database),
      speech_processes_(config_.speech_max_processes),
      pdf_processes_(config_.pdf_max_processes),
      upstream_calls_(config_.max_connections / 4) {
  // Outbound TLS checks upstream certificates against the system's default trust store.
  client_tls_.set_default_verify_paths();
  client_tls_.set_verify_mode(net::ssl::verify_peer);
  // One provider per configured model code; send_chat refuses any model code without an entry
  // here.
  for (const auto& [code, pc] : config_.models) providers_[code] = make_provider(code, pc, config_, upstream_);
}

// The limit for the whole upload body adds 64 KiB for the multipart framing; upload_file then
// checks the file part alone against max_upload_bytes.
std::size_t App::body_limit(std::string_view path) const {
  // Room for the multipart framing around the file itself.
  if (path == "/chat/uploadFile") return config_.max_upload_bytes + 64 * 1024;
  return config_.max_body_bytes;
}

// With open_access any key passes, even an empty one. Otherwise the loop compares against every
// configured key and does not stop at a match. An empty key is refused even if an empty key is
// configured.
bool App::key_accepted(std::string_view key) const {
  if (config_.open_access) return true;
  bool found = false;
  for (const auto& k : config_.access_keys) found |= crypto::secrets_equal(k, key);
  return found && !key.empty();
}

namespace {
// One path and the one method it takes.
struct Route {
  std::string_view path;
  http::verb method;
};
// handle's dispatch must agree with this table: a path added here without its own branch there
// falls through to the WebSocket 426 reply.
constexpr Route kRoutes[] = {
    {"/chat/sendChat", http::verb::post},      {"/chat/tts", http::verb::post},
    {"/chat/uploadFile", http::verb::post},    {"/chat/setTokenCookie", http::verb::post},
    {"/chat/delTokenCookie", http::verb::post}, {"/getInfo", http::verb::get},
    {"/chat/assembleAuthUrl", http::verb::get}, {"/wss", http::verb::get},
};
// Linear search over the table; an unknown path gives nullptr.
const Route* find_route(std::string_view path) {
  for (const auto& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}
}  // namespace

bool App::knows_path(std::string_view path) { return find_route(path) != nullptr; }

// Unknown paths get 404. A known path called with the wrong method gets 405 with an Allow header
// naming its method plus OPTIONS.
net::awaitable<Reply> App::handle(const HttpRequest& req, std::string_view path) {
  const auto method = req.method();
  const Route* route = find_route(path);
  if (route == nullptr) co_return text_reply(404, "未找到该接口。");
  if (method != route->method) {
    auto res = text_reply(405, "该接口不支持此请求方法。");
    res.set(http::field::allow, route->method == http::verb::get ? "GET, OPTIONS" : "POST, OPTIONS");
    co_return res;
  }
  if (path == "/chat/sendChat") co_return co_await send_chat(req);
  if (path == "/chat/tts") co_return co_await tts(req);
  if (path == "/chat/uploadFile") co_return co_await upload_file(req);
  if (path == "/chat/setTokenCookie") co_return set_token(req);
  if (path == "/chat/delTokenCookie") co_return service_reply(200, 1, "密钥已取消保存");
  if (path == "/getInfo") co_return get_info();
  if (path == "/chat/assembleAuthUrl") co_return assemble_auth_url();
  // /wss without an upgrade: say which protocol to switch to.
  auto res = text_reply(426, "该地址只接受 WebSocket 连接。");
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "Upgrade");
  co_return res;
}

// Checks run in order: body format (400), key (401), model (400). Only prompts that pass these are
// counted, and only then is an upstream share taken.
net::awaitable<Reply> App::send_chat(const HttpRequest& req) {
  ChatRequest chat;
  try {
    chat = parse_chat_request(req.body());
  } catch (const BadRequest& e) {
    co_return text_reply(400, e.what());
  }
  if (!key_accepted(chat.token)) co_return text_reply(401, "密钥无效，请填写正确的密钥后使用。");
  const auto it = providers_.find(chat.model);
  if (it == providers_.end()) co_return text_reply(400, "不支持该模型，请在菜单中重新选择模型。");
  if (const char* counter = counter_for(chat.model)) {
    try {
      usage_.count(counter);
    } catch (const std::exception& e) {
      log::warn("usage count: ", text::log_value(e.what()));  // counting never blocks a reply
    }
  }
  Provider* provider = it->second.get();
  std::shared_ptr<SlotShare::Hold> upstream_call;
  // Offline models take no share. The share is copied into the produce callback, so it stays taken
  // until the stream reply is destroyed.
  if (const auto pc = config_.models.find(chat.model); pc != config_.models.end() && pc->second.kind != ProviderKind::offline) {
    upstream_call = upstream_calls_.try_take();
    if (!upstream_call) co_return text_reply(503, "服务繁忙，请稍后再试。");
  }
  // mutable because the provider takes the chat request by move.
  co_return StreamReply{[provider, upstream_call, chat = std::move(chat)](ReplySink& sink, CancelSignal& cancel) mutable {
    return provider->answer(std::move(chat), sink, cancel);
  }};
}

// Checks run in order: JSON body, key, non-blank text, UTF-8, then length in characters rather
// than bytes. For example, with speech_max_chars 100, 100 Chinese characters (300 bytes) pass.
net::awaitable<Reply> App::tts(const HttpRequest& req) {
  auto parsed = json_object_body(req);
  if (auto* refusal = std::get_if<HttpResponse>(&parsed)) co_return std::move(*refusal);
  const json::object* body = &std::get<json::object>(parsed);
  const std::string text_in = string_member(*body, "text");
  if (!key_accepted(string_member(*body, "token"))) co_return service_reply(401, 0, "密钥无效，请填写正确的密钥后使用");
  if (text::trim(text_in).empty()) co_return service_reply(400, 0, "没有可朗读的文字");
  if (!text::is_valid_utf8(text_in)) co_return service_reply(400, 0, "文字编码有误");
  if (utf8_length(text_in) > config_.speech_max_chars) {
    co_return service_reply(413, 0, "朗读的文字过长，最多 " + std::to_string(config_.speech_max_chars) + " 个字");
  }

  // Without a configured speech upstream, speech is made locally by espeak-ng.
  if (!config_.speech_upstream) co_return co_await espeak(text_in);

  const auto url = parse_upstream_url(config_.speech_url);
  // A speech URL that does not parse is a configuration error, so the reply is 500 rather than
  // 502.
  if (!url) co_return service_reply(500, 0, "语音服务地址配置有误");
  UpstreamRequest up;
  up.url = *url;
  up.target = url->path;
  // A URL without a path is requested at /.
  if (up.target.empty()) up.target = "/";
  // The Authorization header is sent only when a key is configured.
  if (!config_.speech_api_key.empty()) up.headers.emplace_back("Authorization", "Bearer " + config_.speech_api_key);
  up.body = json::serialize(json::object{{"model", config_.speech_model},
                                         {"input", text_in},
                                         {"voice", config_.speech_voice},
                                         {"response_format", "wav"}});
  // The share is taken only after the request is built, so configuration errors never take one.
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
  // Capacity 1: at most one piece waits in the channel, so the upstream read stalls while the
  // client is behind.
  explicit SpeechRelay(const net::any_io_executor& ex) : pieces(ex, 1) {}
  // Sound pieces; the last send carries eof with an empty string.
  net::experimental::channel<void(boost::system::error_code, std::string)> pieces;
  // Cancelling this stops the upstream fetch.
  CancelSignal upstream;
  // The upstream's HTTP status; 0 when fetch never returned one.
  unsigned status = 0;
  std::string failure;  // for the log
  bool not_sound = false;  // a 2xx answer whose body is no sound
  std::string media_type = "audio/wav";
};

// Ends the upstream read once the reply is done with, or never sent.
struct RelayGuard {
  explicit RelayGuard(std::shared_ptr<SpeechRelay> r) : relay(std::move(r)) {}
  RelayGuard(const RelayGuard&) = delete;
  RelayGuard& operator=(const RelayGuard&) = delete;
  std::shared_ptr<SpeechRelay> relay;
  // Cancels waits on both ends and closes the channel so later sends fail, then stops the upstream
  // read. Runs when relay_speech returns a whole reply or when the stream's produce callback,
  // which holds the guard, is destroyed.
  ~RelayGuard() {
    relay->pieces.cancel();
    relay->pieces.close();
    relay->upstream.cancel();
  }
};

// A clean end: no recorded failure and a 2xx status.
bool speech_ended_well(const SpeechRelay& r) { return r.failure.empty() && r.status >= 200 && r.status < 300; }

// What a 2xx answer's first bytes make of it: sound (its media type), not
// sound, or not yet known. An upstream may answer 200 with an error page
// that quotes the request, key and all; only sound goes to the page.
enum class Sniff { sound, not_sound, undecided };
// The Content-Type decides first: any audio/ subtype counts as sound regardless of the body, but a
// bare audio/ does not. Otherwise the first bytes are checked against known sound headers. For
// example, Audio/MPEG; x gives audio/mpeg, while a body beginning {"er is not_sound.
Sniff sniff_sound(std::string_view content_type, std::string_view head, bool whole, std::string& media_type) {
  std::string type = text::to_lower(text::trim(content_type.substr(0, content_type.find(';'))));
  if (type.rfind("audio/", 0) == 0 && type.size() > 6) {
    media_type = std::move(type);
    return Sniff::sound;
  }
  // Fewer than 4 bytes are undecided unless the body is already whole.
  if (head.size() < 4 && !whole) return Sniff::undecided;
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("RIFF")) media_type = "audio/wav";
  else if (starts("OggS")) media_type = "audio/ogg";
  else if (starts("ID3")) media_type = "audio/mpeg";
  // An MPEG audio frame (or ADTS) begins with eleven set bits.
  else if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0)
    media_type = "audio/mpeg";
  else
    return Sniff::not_sound;
  return Sniff::sound;
}

// Runs detached from relay_speech and shares only relay with it. Bytes build up in head until
// sniff_sound decides. Sound sends head as the first piece and passes each later piece on as it
// comes. Non-sound stops the fetch and sends nothing.
net::awaitable<void> fetch_speech(UpstreamClient& client, UpstreamRequest up, std::shared_ptr<SpeechRelay> relay) {
  std::string content_type;
  std::string head;  // the first bytes, until they tell what the body is
  bool decided = false;
  auto pass = [&relay](std::string piece) -> net::awaitable<void> {
    auto [ec] = co_await relay->pieces.async_send(boost::system::error_code{}, std::move(piece),
                                                  net::as_tuple(net::use_awaitable));
    // A failed send means the guard has cancelled or closed the channel, so the upstream read is
    // stopped too.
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
          // Keep reading until enough bytes arrive.
          if (s == Sniff::undecided) co_return;
          if (s == Sniff::not_sound) {
            relay->not_sound = true;
            // The cancel ends the fetch; an UpstreamError it raises is not recorded as a failure,
            // because not_sound is already set.
            relay->upstream.cancel();
            co_return;
          }
          decided = true;
          co_await pass(std::move(head));
        },
        relay->upstream, &content_type);
    // The body ended before four bytes arrived, so it is judged as a whole.
    if (!decided && !head.empty() && !relay->not_sound) {
      // A body shorter than any sound's start: judged as it is.
      if (sniff_sound(content_type, head, true, relay->media_type) == Sniff::sound) co_await pass(std::move(head));
      else relay->not_sound = true;
    }
  } catch (const UpstreamError& e) {
    // A non-sound answer is reported as not sound, not as the error its cancel caused.
    if (!relay->not_sound) relay->failure = e.what();
  }
  // Always sent last. It gives relay_speech's first receive an error when no sound came, and ends
  // the produce loop. If the guard has closed the channel, this send fails quietly.
  co_await relay->pieces.async_send(net::error::eof, std::string(), net::as_tuple(net::use_awaitable));
}

}  // namespace

// The answer is committed to audio only once the upstream has sent sound;
// a failure before that is a readable 502.
net::awaitable<Reply> App::relay_speech(UpstreamRequest up) {
  // The guard is a separate shared object: fetch_speech holds relay but not the guard, so dropping
  // the last guard ends the fetch even while the fetch still runs.
  auto relay = std::make_shared<SpeechRelay>(co_await net::this_coro::executor);
  auto guard = std::make_shared<RelayGuard>(relay);
  net::co_spawn(relay->pieces.get_executor(), fetch_speech(upstream_, std::move(up), relay), net::detached);
  // Either the first sound piece, or an error when eof or a failure came before any sound.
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
  // Capturing the guard keeps the upstream read alive exactly as long as the stream reply.
  reply.produce = [guard, first = std::move(first)](ReplySink& sink, CancelSignal& cancel) mutable
      -> net::awaitable<void> {
    SpeechRelay& sound = *guard->relay;
    // A client cancel also stops the upstream read.
    CancelHook hook(cancel, [&sound] { sound.upstream.cancel(); });
    co_await sink.write(first);
    release(first);
    while (!cancel.cancelled()) {
      auto [rec, piece] = co_await sound.pieces.async_receive(net::as_tuple(net::use_awaitable));
      // Set on the final eof or when the channel is cancelled.
      if (rec) break;
      co_await sink.write(piece);
    }
    // A client cancel is not logged as an upstream failure.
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
  // Needs at least 44 bytes with RIFF and WAVE at offsets 0 and 8. Walks the chunks from offset
  // 12: a 4-byte id, a little-endian 4-byte length, then the body padded to an even length. For
  // example, a fmt chunk of length 16 at 12 puts the next chunk at 12 + 8 + 16 = 36. If data is
  // not found within head, nothing changes.
  if (head.size() < 44 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0) return;
  std::size_t at = 12;
  while (at + 8 <= head.size()) {
    const auto len = static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 4])) |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 5])) << 8 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 6])) << 16 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(head[at + 7])) << 24;
    if (head.compare(at, 4, "data") == 0) {
      // The RIFF size at offset 4 and the data chunk's size both become 0xFFFFFFFF.
      head.replace(4, 4, 4, '\xff');
      head.replace(at + 4, 4, 4, '\xff');
      return;
    }
    // An odd-length chunk is followed by one pad byte.
    at += 8 + static_cast<std::size_t>(len) + (len & 1);
  }
}
}  // namespace

// The sound goes to the client as espeak-ng makes it, so a long text never
// sits in memory whole; a bounded number of synthesis processes run at once.
net::awaitable<Reply> App::espeak(std::string text_in) {
  // Waits up to speech_queue_seconds for a synthesis slot; if none comes free, the reply is 503.
  std::shared_ptr<Limiter::Permit> permit =
      co_await speech_processes_.acquire(std::chrono::seconds(config_.speech_queue_seconds));
  if (!permit) {
    log::warn("speech: no synthesis slot came free in time");
    co_return service_reply(503, 0, "语音合成繁忙，请稍后再试");
  }
  const std::vector<std::string> argv = {config_.espeak_path, "--stdin", "--stdout", "-b", "1",
                                         "-v", config_.espeak_voice};
  // The text is the child's standard input; the timeout bounds the whole run.
  auto child = StreamingProcess::start(co_await net::this_coro::executor, argv, std::move(text_in),
                                       std::chrono::seconds(config_.speech_timeout_seconds));
  if (!child) {
    log::warn("speech: espeak-ng did not start");
    co_return service_reply(500, 0, "语音合成失败，请稍后再试");
  }
  // The header must be whole before the answer is committed to audio.
  std::string head;
  std::array<char, 256> buf{};
  // Reads at most 256 bytes, stopping early once 44 bytes are in and data appears after offset 12.
  // A read of 0 means the child's output ended.
  while (head.size() < 256) {
    const std::size_t n = co_await child->read_some(buf.data(), buf.size());
    if (n == 0) break;
    head.append(buf.data(), n);
    if (head.size() >= 44 && head.find("data", 12) != std::string::npos) break;
  }
  // Without a RIFF header, nothing has been sent yet, so the failure can still be a readable 500;
  // the child is killed and reaped first.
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
  // Capturing child and permit keeps the process and its slot until streaming is done.
  // permit.reset() frees the slot at the end of streaming, even if the callback object lives on.
  reply.produce = [child, permit, head = std::move(head)](ReplySink& sink, CancelSignal& cancel) mutable
      -> net::awaitable<void> {
    co_await sink.write(head);
    release(head);
    std::vector<char> chunk(16 * 1024);
    while (!cancel.cancelled()) {
      const std::size_t n = co_await child->read_some(chunk.data(), chunk.size());
      if (n == 0) break;
      co_await sink.write(std::string_view(chunk.data(), n));
    }
    // On a client cancel, the kill keeps finish from waiting for the rest of the synthesis.
    if (cancel.cancelled()) child->kill();
    const int code = co_await child->finish();
    // A nonzero exit during a stream the client received whole is only logged, since the audio
    // headers have already gone out.
    if (!cancel.cancelled() && code != 0) {
      log::warn("speech: espeak-ng ended badly mid-stream (timed out ", child->timed_out(), ", exit ", code, ")");
    }
    permit.reset();
  };
  co_return reply;
}

// The file must be the kimiFile part of a multipart/form-data body. An oversized part gets 413
// with the limit in whole MiB, rounded down, and an empty part gets 422.
net::awaitable<Reply> App::upload_file(const HttpRequest& req) {
  const auto boundary = multipart_boundary(req[http::field::content_type]);
  if (!boundary) co_return service_reply(400, 0, "请求格式错误：应为 multipart/form-data");
  const auto part = find_multipart_part(req.body(), *boundary, "kimiFile");
  if (!part) co_return service_reply(400, 0, "没有收到文件（字段 kimiFile）");
  const std::string_view data = part->data;
  if (data.size() > config_.max_upload_bytes) {
    co_return service_reply(413, 0,
                            "文件过大，最大 " + std::to_string(config_.max_upload_bytes / (1024 * 1024)) + " MiB");
  }
  if (data.empty()) co_return service_reply(422, 0, "文件是空的");

  // A PDF is recognised by its first bytes, not by its name or part headers. The temporary file is
  // written before a slot is waited for, and it is removed on every return from this block.
  if (data.substr(0, 5) == "%PDF-") {
    std::optional<TempFile> file;
    try {
      file.emplace(data);
    } catch (const std::exception& e) {
      log::error("upload: ", text::log_value(e.what()));
      co_return service_reply(500, 0, "文件处理失败，请稍后再试");
    }
    const auto permit = co_await pdf_processes_.acquire(std::chrono::seconds(config_.pdf_queue_seconds));
    if (!permit) {
      log::warn("upload: no PDF slot came free in time");
      co_return service_reply(503, 0, "文件处理繁忙，请稍后再试");
    }
    // The final - sends the extracted text to standard output, where run_process collects it up to
    // pdf_max_text_bytes.
    const std::vector<std::string> argv = {config_.pdftotext_path, "-q", "-enc", "UTF-8", file->path(), "-"};
    // Memory is given in MiB and passed in bytes: 256 becomes 268435456.
    const ProcessLimits limits{config_.pdf_memory_mib * 1024 * 1024, config_.pdf_cpu_seconds};
    ProcessResult r = co_await run_process(argv, {}, std::chrono::seconds(config_.pdf_timeout_seconds),
                                           config_.pdf_max_text_bytes, limits);
    // Checked before the exit code, so a process killed by a limit gets the "too large or complex"
    // message instead of the generic one.
    if (r.timed_out || r.output_too_large || r.signal != 0) {
      // Over a fence: killed by its memory or CPU limit, its time or its text's size.
      log::warn("upload: pdftotext stopped (timed out ", r.timed_out, ", text too large ", r.output_too_large, ", signal ", r.signal, ")");
      co_return service_reply(422, 0, "该 PDF 文件过大或过于复杂，无法读取");
    }
    if (!r.started || r.exit_code != 0) co_return service_reply(422, 0, "无法读取该 PDF 文件");
    if (!text::is_valid_utf8(r.output)) co_return service_reply(422, 0, "无法读取该 PDF 文件");
    if (text::trim(r.output).empty()) co_return service_reply(422, 0, "该 PDF 文件中没有可读取的文字");
    co_return text_service_reply(r.output);
  }

  // Any other file is taken as UTF-8 text. A leading byte-order mark is removed. Invalid UTF-8 or
  // any NUL byte gives 415. A file that is only a byte-order mark becomes empty and gets
  // text_service_reply's 422.
  std::string_view content = data;
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);  // byte-order mark
  if (!text::is_valid_utf8(content) || content.find('\0') != std::string_view::npos) {
    co_return service_reply(415, 0, "不支持该文件类型，请上传 UTF-8 文本文件或 PDF 文件");
  }
  co_return text_service_reply(content);
}

// A blank token gets 400 before the key check, so even with open_access the key box refuses an
// empty entry.
Reply App::set_token(const HttpRequest& req) {
  auto parsed = json_object_body(req);
  if (auto* refusal = std::get_if<HttpResponse>(&parsed)) return std::move(*refusal);
  const json::object* body = &std::get<json::object>(parsed);
  const std::string token = string_member(*body, "token");
  if (text::trim(token).empty()) return service_reply(400, 0, "请输入密钥");
  if (!key_accepted(token)) return service_reply(401, 0, "密钥无效，请检查后重新输入");
  return service_reply(200, 1, "密钥有效");
}

// If reading the counters fails, the error is logged and 0 is reported. When gpt3 was read before
// the failure, its value is kept. This reply is bare JSON, not the code/message/data envelope.
Reply App::get_info() {
  long long gpt3 = 0, gpt4 = 0;
  try {
    gpt3 = usage_.today("gpt3");
    gpt4 = usage_.today("gpt4");
  } catch (const std::exception& e) {
    log::error("usage read: ", text::log_value(e.what()));
  }
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = json::serialize(json::object{
      {"state", config_.notice}, {"gpt3", gpt3}, {"gpt4", gpt4}, {"app_version", config_.app_version}});
  res.prepare_payload();
  return res;
}

// Signs the dictation URL with the current time as an HTTP date. The reply is bare JSON with
// callUrl and the app id; without dictation settings, it is a 503 envelope.
Reply App::assemble_auth_url() {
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

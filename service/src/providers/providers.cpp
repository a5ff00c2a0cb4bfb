// The providers: the offline one, the streaming chat upstreams and the
// images upstream, each turning every failure into reply text.
#include "common/log.hpp"
#include "common/release.hpp"
#include "common/text.hpp"
#include "providers/answer_document.hpp"
#include "providers/event_text.hpp"
#include "providers/provider.hpp"
#include "providers/sse.hpp"
#include "providers/upstream_body.hpp"
#include "providers/upstream_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marlin {

namespace net = boost::asio;

namespace {

bool is_drawing_model(std::string_view code) { return code == "dalle" || code == "sd" || code == "cozeDrawing"; }

// Used wherever a chat upstream answered 200 but its body could not be turned into text: an empty
// or non-event body, an empty or oversized JSON document, or an oversized event.
constexpr const char* kBadFormat = "上游服务出错：模型服务的回复格式有误。";
constexpr const char* kReportedError = "上游服务出错：模型服务返回了错误，请稍后再试。";

// The reply text for a chat upstream's failure; none for a cancellation,
// which nobody is left to read.
std::string upstream_failure_text(UpstreamFailure kind) {
  // A cancellation maps to an empty string, which callers treat as nothing to write.
  switch (kind) {
    case UpstreamFailure::connect: return "上游服务出错：无法连接到模型服务，请稍后再试。";
    case UpstreamFailure::timeout: return "上游服务出错：模型服务响应超时，请稍后再试。";
    case UpstreamFailure::protocol: return "上游服务出错：与模型服务的连接意外中断，请稍后再试。";
    case UpstreamFailure::cancelled: return {};
    case UpstreamFailure::reported: return kReportedError;
    case UpstreamFailure::malformed: return kBadFormat;
  }
  // Reached only for a value outside the listed kinds.
  return "上游服务出错。";
}

// For example, status 502 gives the text with "（HTTP 502）" in it.
std::string upstream_status_text(unsigned status) {
  return "上游服务出错（HTTP " + std::to_string(status) + "），请稍后再试。";
}

// Upstream details go to the log by status and kind only: bodies may quote keys.
void log_failure(const std::string& code, const std::string& what) {
  log::warn("upstream for model ", text::log_value(code), ": ", text::log_value(what));
}

// ---- offline ----------------------------------------------------------------

std::string offline_drawing(const ChatRequest& r) {
  // The label is the question cut by truncate_utf8 to 60 and HTML-escaped, so quotes or angle
  // brackets in it cannot break the SVG markup.
  const std::string label = text::html_escape(text::truncate_utf8(question_text(r), 60));
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"320\" height=\"200\" viewBox=\"0 0 320 200\">"
      "<rect width=\"320\" height=\"200\" rx=\"16\" fill=\"#e8f0fe\"/>"
      "<circle cx=\"70\" cy=\"70\" r=\"34\" fill=\"#f6c343\"/>"
      "<path d=\"M0 200 L110 100 L180 160 L240 110 L320 200 Z\" fill=\"#4a8f5b\"/>"
      "<text x=\"160\" y=\"190\" font-size=\"14\" text-anchor=\"middle\" fill=\"#1f2937\">" +
      label + "</text></svg>";
  // The SVG is base64-encoded into a data URL, so the reply is a single img tag the page can show
  // without fetching anything.
  return "<img src=\"data:image/svg+xml;base64," + text::base64_encode(svg) +
         "\" alt=\"离线示意图\" class=\"img-fluid\">";
}

class OfflineProvider final : public Provider {
 public:
  // chunk is the size of each written piece in bytes; interval_ms is the pause between pieces.
  OfflineProvider(std::size_t chunk, int interval_ms) : chunk_(chunk), interval_(interval_ms) {}

  net::awaitable<void> answer(ChatRequest r, ReplySink& sink, CancelSignal& cancel) override {
    // The whole answer is built first so that the request can be released before any writing
    // starts.
    std::string whole;
    if (is_drawing_model(r.model)) whole = offline_drawing(r);
    else whole = offline_answer(r);
    release(r);
    net::steady_timer timer(co_await net::this_coro::executor);
    // The hook cancels the timer when the reply is cancelled, so a pending wait ends at once
    // instead of running out its interval.
    CancelHook hook(cancel, [&] { timer.cancel(); });
    // Fixed-size byte pieces on purpose: characters get split between
    // pieces, as they do behind a real upstream.
    for (std::size_t at = 0; at < whole.size() && !cancel.cancelled(); at += chunk_) {
      // There is no pause before the first piece, and an interval of zero sends the pieces back to
      // back. For example, a 10-byte answer with chunk 4 goes out as pieces of 4, 4 and 2 bytes.
      if (at > 0 && interval_.count() > 0) {
        timer.expires_after(interval_);
        // as_tuple makes a cancelled wait return an error code rather than throw, so the loop
        // checks the signal itself.
        co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        if (cancel.cancelled()) break;
      }
      // substr clamps the last piece to the bytes that remain.
      co_await sink.write(std::string_view(whole).substr(at, chunk_));
    }
  }

 private:
  std::size_t chunk_;
  std::chrono::milliseconds interval_;
};

// ---- streaming chat upstreams ----------------------------------------------

enum class Dialect { openai, gemini };

class StreamingProvider final : public Provider {
 public:
  // The base URL is parsed once here; an empty url_ marks a base_url that could not be parsed and
  // is reported on every answer.
  StreamingProvider(Dialect d, std::string code, const ProviderConfig& pc, UpstreamClient& client)
      : dialect_(d), code_(std::move(code)), pc_(pc), client_(client), url_(parse_upstream_url(pc.base_url)) {}

  net::awaitable<void> answer(ChatRequest r, ReplySink& sink, CancelSignal& cancel) override {
    // With no usable address, no upstream request is made and the reply is only this text.
    if (!url_) {
      co_await sink.write("上游服务出错：模型服务地址配置有误。");
      co_return;
    }
    UpstreamRequest req;
    req.url = *url_;
    req.headers.emplace_back("Accept", "text/event-stream");
    if (dialect_ == Dialect::openai) {
      // The OpenAI form appends /chat/completions to the base path and sends a Bearer header only
      // when a key is configured.
      req.target = url_->path + "/chat/completions";
      if (!pc_.api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + pc_.api_key);
      req.body = openai_chat_body(r, pc_.model);
    } else {
      // The key travels in a header so that it never appears in a URL.
      req.target = url_->path + "/models/" + text::url_encode(pc_.model) + ":streamGenerateContent?alt=sse";
      if (!pc_.api_key.empty()) req.headers.emplace_back("x-goog-api-key", pc_.api_key);
      req.body = gemini_body(r);
    }
    release(r);  // the prompt now lives in the upstream body only

    // Some compatible servers ignore the request for a stream and answer
    // one JSON document; the first byte of the body tells which it is.
    enum class BodyKind { unknown, events, document };
    // Stays unknown until the body yields a byte that is not whitespace.
    BodyKind kind = BodyKind::unknown;
    constexpr std::size_t kMaxDocument = 32 * 1024 * 1024;
    std::string document;
    // Once set, no further bytes are kept, and the document is answered with the bad-format text
    // without being parsed.
    bool document_too_large = false;

    SseParser parser;
    EventTextReader reader(dialect_ == Dialect::openai ? EventShape::openai : EventShape::gemini);
    bool wrote = false;
    bool done = false;
    bool event_error = false;
    // The text of every event that one upstream read completes is gathered
    // here and goes out in one write; the buffer is kept for the next read.
    std::string ready;
    // Called once per parsed event; everything after "[DONE]" or after a failed event is ignored,
    // so one bad event ends the text of the reply.
    auto take = [&](std::string_view, std::string_view data) {
      if (done || event_error) return;
      if (data == "[DONE]") {
        done = true;
        return;
      }
      try {
        // append leaves ready unchanged when it throws, so the text of earlier events in the same
        // read still goes out.
        reader.append(data, ready);
      } catch (const std::exception& ex) {
        // Whatever was wrong with the event, the reply says the upstream failed.
        log_failure(code_, ex.what());
        event_error = true;
      }
    };
    auto flush = [&]() -> net::awaitable<void> {
      if (ready.empty()) co_return;
      // Set before the write so that a later failure text knows some reply text already reached
      // the client.
      wrote = true;
      co_await sink.write(ready);
      ready.clear();
    };
    auto on_body = [&](std::string_view bytes) -> net::awaitable<void> {
      if (kind == BodyKind::unknown) {
        const auto first = bytes.find_first_not_of(" \t\r\n");
        // A read made only of whitespace is dropped and leaves the kind undecided for the next
        // read.
        if (first == std::string_view::npos) co_return;
        bytes.remove_prefix(first);
        kind = bytes.front() == '{' || bytes.front() == '[' ? BodyKind::document : BodyKind::events;
      }
      if (kind == BodyKind::document) {
        // The size check runs before appending, so the kept document never exceeds kMaxDocument.
        if (document.size() + bytes.size() > kMaxDocument) document_too_large = true;
        else if (!document_too_large) document.append(bytes);
        co_return;
      }
      // Until some text has gone out, the first few kilobytes are read
      // and written on their own: the first words need not wait for a
      // whole buffer of events to be parsed.
      constexpr std::size_t kFirstBytes = 4096;
      // For example, a first read of 10000 bytes with nothing written yet is parsed as 4096 bytes,
      // flushed, then the other 5904. A read of up to 8192 bytes is fed whole.
      if (!wrote && bytes.size() > 2 * kFirstBytes) {
        parser.feed(bytes.substr(0, kFirstBytes), take);
        co_await flush();
        bytes.remove_prefix(kFirstBytes);
      }
      parser.feed(bytes, take);
      co_await flush();
    };

    std::string failure;
    try {
      // fetch returns the status after the whole body has been passed to on_body piece by piece.
      const unsigned status = co_await client_.fetch(std::move(req), on_body, cancel);
      if (status < 200 || status >= 300) {
        log_failure(code_, "HTTP " + std::to_string(status));
        failure = upstream_status_text(status);
      } else if (kind == BodyKind::document) {
        DocumentAnswer whole = answer_document(document, document_too_large);
        release(document);
        if (whole.ok) {
          co_await sink.write(whole.text);
          co_return;
        }
        failure = std::move(whole.text);
      } else {
        // finish hands over an event left pending when the stream ended without a closing blank
        // line.
        parser.finish(take);
        co_await flush();
        if (event_error) {
          failure = kReportedError;
        } else if (parser.dispatched() == 0) {
          log_failure(code_, kind == BodyKind::unknown ? "200 answer with an empty body"
                                                       : "200 answer that is neither an event stream nor JSON");
          failure = kBadFormat;
        }
      }
    } catch (const UpstreamError& e) {
      // A cancelled fetch writes nothing, since no client is left to read it.
      if (e.kind == UpstreamFailure::cancelled) co_return;
      log_failure(code_, e.what());
      failure = upstream_failure_text(e.kind);
    } catch (const std::length_error&) {
      log_failure(code_, "event too large");
      failure = kBadFormat;
    }
    // Checked after the failure text is chosen, so a reply cancelled during a failure also writes
    // nothing.
    if (cancel.cancelled()) co_return;
    // Built before the co_await: GCC 12 mishandles temporaries of a
    // conditional expression inside one.
    if (wrote && !failure.empty()) failure.insert(0, "\n\n");
    if (!failure.empty()) co_await sink.write(failure);
  }

 private:
  // The outcome of a non-streamed answer: the reply text when ok, otherwise the failure text to
  // send.
  struct DocumentAnswer {
    bool ok = false;
    std::string text;  // the reply, or the failure text (then logged)
  };
  DocumentAnswer answer_document(const std::string& document, bool too_large) const {
    // The size limit is checked first, so an oversized document is never parsed.
    if (too_large) {
      log_failure(code_, "200 JSON answer too large");
      return {false, kBadFormat};
    }
    try {
      std::string text = dialect_ == Dialect::openai ? openai_document_text(document) : gemini_document_text(document);
      // An empty string from a document without any text content is still a failure, not an empty
      // reply.
      if (text.empty()) {
        log_failure(code_, "200 JSON answer with empty content");
        return {false, kBadFormat};
      }
      return {true, std::move(text)};
    } catch (const UpstreamError& e) {
      log_failure(code_, e.what());
      return {false, upstream_failure_text(e.kind)};
    } catch (const std::exception& e) {  // the parser running out of memory
      log_failure(code_, e.what());
      return {false, kBadFormat};
    }
  }

  Dialect dialect_;
  std::string code_;
  ProviderConfig pc_;
  UpstreamClient& client_;
  std::optional<UpstreamUrl> url_;
};

// ---- images -----------------------------------------------------------------

class ImagesProvider final : public Provider {
 public:
  ImagesProvider(std::string code, const ProviderConfig& pc, UpstreamClient& client)
      : code_(std::move(code)), pc_(pc), client_(client), url_(parse_upstream_url(pc.base_url)) {}

  // Unlike the chat providers, this asks for no event stream and collects the whole answer before
  // using it.
  net::awaitable<void> answer(ChatRequest r, ReplySink& sink, CancelSignal& cancel) override {
    if (!url_) {
      co_await sink.write("上游服务出错：绘图服务地址配置有误。");
      co_return;
    }
    UpstreamRequest req;
    req.url = *url_;
    req.target = url_->path + "/images/generations";
    if (!pc_.api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + pc_.api_key);
    req.body = images_body(r, pc_.model, pc_.image_size);
    release(r);

    constexpr std::size_t kMaxAnswer = 32 * 1024 * 1024;
    std::string answer_text;
    bool too_large = false;
    std::string failure;
    try {
      const unsigned status = co_await client_.fetch(
          std::move(req),
          [&](std::string_view bytes) -> net::awaitable<void> {
            // Once the cap is passed, too_large stays set, so the answer is rejected even if later
            // pieces fit.
            if (answer_text.size() + bytes.size() > kMaxAnswer) {
              too_large = true;
            } else {
              answer_text.append(bytes);
            }
            co_return;
          },
          cancel);
      if (status < 200 || status >= 300) {
        log_failure(code_, "HTTP " + std::to_string(status));
        failure = upstream_status_text(status);
      } else if (too_large) {
        failure = "上游服务出错：绘图服务的回复过大。";
      } else {
        try {
          // The markup is built before anything is written, so a failed answer produces only the
          // failure text.
          const std::string markup = image_markup_from_answer(answer_text);
          co_await sink.write(markup);
          co_return;
        } catch (const std::exception& e) {
          log_failure(code_, e.what());
          failure = "上游服务出错：绘图服务没有返回图片。";
        }
      }
    } catch (const UpstreamError& e) {
      if (e.kind == UpstreamFailure::cancelled) co_return;
      log_failure(code_, e.what());
      failure = upstream_failure_text(e.kind);
    }
    // Every path that reaches here has set a non-empty failure text.
    if (!cancel.cancelled()) co_await sink.write(failure);
  }

 private:
  std::string code_;
  ProviderConfig pc_;
  UpstreamClient& client_;
  std::optional<UpstreamUrl> url_;
};

}  // namespace

std::string offline_answer(const ChatRequest& r) {
  std::string out;
  out += "## 离线回答\n\n";
  out += "（离线模式：本服务没有连接任何模型，只复述收到的内容。）\n\n";
  out += "你的问题是：\n\n";
  // The trimmed question is tested only for blankness; a blank question shows a placeholder, while
  // any other question is quoted untrimmed.
  out += "> " + (text::trim(r.q).empty() ? std::string("（空）") : r.q) + "\n\n";
  out += "收到的上下文：先前消息 " + std::to_string(r.history_size) + " 条";
  // The attached file is reported by its size in bytes and the image only by its presence.
  if (!r.file_content.empty()) out += "，附带文件文字 " + std::to_string(r.file_content.size()) + " 字节";
  if (!r.img_base.empty()) out += "，附带一张图片";
  out += "。\n\n";
  out += "一个公式：$E = mc^2$，以及\n\n$$\\int_0^1 x^2\\,dx = \\frac{1}{3}$$\n\n";
  // The question is repeated verbatim inside a fenced block so that its markup is shown literally.
  out += "问题原文：\n\n```text\n" + r.q + "\n```\n";
  return out;
}

std::unique_ptr<Provider> make_provider(const std::string& code, const ProviderConfig& pc, const Config& config,
                                        UpstreamClient& client) {
  // The offline provider uses only the two offline settings from config and ignores the code and
  // the client.
  switch (pc.kind) {
    case ProviderKind::offline:
      return std::make_unique<OfflineProvider>(config.offline_chunk_bytes, config.offline_interval_ms);
    case ProviderKind::openai: return std::make_unique<StreamingProvider>(Dialect::openai, code, pc, client);
    case ProviderKind::gemini: return std::make_unique<StreamingProvider>(Dialect::gemini, code, pc, client);
    case ProviderKind::images: return std::make_unique<ImagesProvider>(code, pc, client);
  }
  // Reached only for a kind value outside the listed ones.
  return nullptr;
}

}  // namespace marlin

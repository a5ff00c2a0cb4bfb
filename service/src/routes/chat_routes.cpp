// The chat endpoints: prompts go to their model's provider, each counted
// against the day; the key box's check; the counts the page shows.
#include "routes/chat_routes.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace marlin {

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

// Which daily counter a prompt adds to: "gpt4" for the GPT-4 family ("4",
// "4m"), "gpt3" for "3"; other models are not counted.
const char* counter_for(std::string_view model) {
  if (model == "4" || model == "4m") return "gpt4";
  if (model == "3") return "gpt3";
  return nullptr;
}

}  // namespace

ChatRoutes::ChatRoutes(const Config& config, UpstreamClient& upstream, SlotShare& upstream_calls, KeyCheck key_accepted)
    : config_(config),
      upstream_calls_(upstream_calls),
      key_accepted_(std::move(key_accepted)),
      usage_(config.database) {
  for (const auto& [code, pc] : config_.models) providers_[code] = make_provider(code, pc, config_, upstream);
}

net::awaitable<Reply> ChatRoutes::send_chat(const HttpRequest& req) {
  ChatRequest chat;
  try {
    chat = parse_chat_request(req.body());
  } catch (const BadRequest& e) {
    co_return text_reply(400, e.what());
  }
  if (!key_accepted_(chat.token)) co_return text_reply(401, "密钥无效，请填写正确的密钥后使用。");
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
  if (const auto pc = config_.models.find(chat.model);
      pc != config_.models.end() && pc->second.kind != ProviderKind::offline) {
    upstream_call = upstream_calls_.try_take();
    if (!upstream_call) co_return text_reply(503, "服务繁忙，请稍后再试。");
  }
  co_return StreamReply{
      [provider, upstream_call, chat = std::move(chat)](ReplySink& sink, CancelSignal& cancel) mutable {
        return provider->answer(std::move(chat), sink, cancel);
      }};
}

Reply ChatRoutes::set_token(const HttpRequest& req) {
  auto parsed = json_object_body(req);
  if (auto* refusal = std::get_if<HttpResponse>(&parsed)) return std::move(*refusal);
  const json::object* body = &std::get<json::object>(parsed);
  const std::string token = string_member(*body, "token");
  if (text::trim(token).empty()) return service_reply(400, 0, "请输入密钥");
  if (!key_accepted_(token)) return service_reply(401, 0, "密钥无效，请检查后重新输入");
  return service_reply(200, 1, "密钥有效");
}

// The desktop host keeps the key; the service holds nothing to forget.
Reply ChatRoutes::forget_token() { return service_reply(200, 1, "密钥已取消保存"); }

Reply ChatRoutes::get_info() {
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
  res.body() = json::serialize(
      json::object{{"state", config_.notice}, {"gpt3", gpt3}, {"gpt4", gpt4}, {"app_version", config_.app_version}});
  res.prepare_payload();
  return res;
}

}  // namespace marlin

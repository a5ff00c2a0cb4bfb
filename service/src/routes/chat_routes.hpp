#pragma once
// The chat endpoints: a prompt's streamed answer, the key check behind the
// key box, and the day's usage counts.
#include "common/limiter.hpp"
#include "config/config.hpp"
#include "providers/provider.hpp"
#include "providers/upstream_client.hpp"
#include "routes/reply.hpp"
#include "store/usage_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

namespace marlin {

class ChatRoutes {
 public:
  ChatRoutes(const Config& config, UpstreamClient& upstream, SlotShare& upstream_calls, KeyCheck key_accepted);

  boost::asio::awaitable<Reply> send_chat(const HttpRequest& req);
  Reply set_token(const HttpRequest& req);
  Reply forget_token();
  Reply get_info();

 private:
  const Config& config_;
  SlotShare& upstream_calls_;
  KeyCheck key_accepted_;
  UsageStore usage_;
  std::map<std::string, std::unique_ptr<Provider>> providers_;
};

}  // namespace marlin

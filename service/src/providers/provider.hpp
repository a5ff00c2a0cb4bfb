#pragma once
// A provider answers one prompt by writing reply text to a sink as it is
// produced. Failures become reply text; nothing is thrown to the caller.
#include "common/cancel.hpp"
#include "config/config.hpp"
#include "providers/chat_request.hpp"
#include "providers/upstream_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace marlin {

class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Sends one piece to the client. When the client has gone away this
  // cancels the reply's signal instead of throwing.
  virtual boost::asio::awaitable<void> write(std::string_view piece) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Takes the request over so that it can drop the prompt as soon as the
  // upstream request holds it.
  virtual boost::asio::awaitable<void> answer(ChatRequest request, ReplySink& sink, CancelSignal& cancel) = 0;
};

std::unique_ptr<Provider> make_provider(const std::string& code, const ProviderConfig& pc, const Config& config,
                                        UpstreamClient& client);

// The offline provider's whole answer, before it is cut into pieces.
std::string offline_answer(const ChatRequest& request);

}  // namespace marlin

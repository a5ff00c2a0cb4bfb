#pragma once
// The speech endpoints: text read aloud, by espeak-ng here or by an upstream
// whose sound is relayed, and the signed address for dictation.
#include "common/limiter.hpp"
#include "config/config.hpp"
#include "providers/upstream_client.hpp"
#include "routes/reply.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace marlin {

class SpeechRoutes {
 public:
  SpeechRoutes(const Config& config, UpstreamClient& upstream, SlotShare& upstream_calls, KeyCheck key_accepted);

  boost::asio::awaitable<Reply> tts(const HttpRequest& req);
  Reply assemble_auth_url();

 private:
  boost::asio::awaitable<Reply> espeak(std::string text);
  boost::asio::awaitable<Reply> relay_speech(UpstreamRequest up);

  const Config& config_;
  UpstreamClient& upstream_;
  SlotShare& upstream_calls_;
  KeyCheck key_accepted_;
  Limiter speech_processes_;
};

}  // namespace marlin

#pragma once
// How an upstream failed, as a kind the callers decide by; the message is
// for the log only.
#include <stdexcept>
#include <string>

namespace marlin {

enum class UpstreamFailure {
  connect,    // no connection (resolving, connecting, TLS handshake)
  timeout,    // connected, but a step took too long
  protocol,   // the exchange broke off or was not HTTP
  cancelled,  // the client went away
  reported,   // the answer itself says the upstream failed
  malformed,  // an answer the service cannot read
};

struct UpstreamError : std::runtime_error {
  UpstreamError(UpstreamFailure k, const std::string& what) : std::runtime_error(what), kind(k) {}
  UpstreamFailure kind;
};

}  // namespace marlin

#pragma once
// The page bridge's scripts (host/bridge), fixed into the executable at build time.
#include <string_view>

namespace marlin::app {

struct BridgeSources {
    std::string_view transport, namespaceTemplate, relay;
};
BridgeSources bridgeSources();

}  // namespace marlin::app

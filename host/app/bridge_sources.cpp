/*
 * Gives the three bridge scripts linked into the executable as views over the bytes between each
 * pair of start and end symbols. The views point into the executable's own data, so they are
 * neither copied nor freed.
 */
#include "app/bridge_sources.hpp"

#include <cstddef>

extern "C" const char marlin_bridge_transport_start[];
extern "C" const char marlin_bridge_transport_end[];
extern "C" const char marlin_bridge_namespace_start[];
extern "C" const char marlin_bridge_namespace_end[];
extern "C" const char marlin_bridge_relay_start[];
extern "C" const char marlin_bridge_relay_end[];

namespace marlin::app {

namespace {
// The length is the distance between the two symbols, so the view needs no terminating zero.
std::string_view between(const char* start, const char* end) { return {start, static_cast<std::size_t>(end - start)}; }
}  // namespace

BridgeSources bridgeSources() {
    return {between(marlin_bridge_transport_start, marlin_bridge_transport_end),
            between(marlin_bridge_namespace_start, marlin_bridge_namespace_end),
            between(marlin_bridge_relay_start, marlin_bridge_relay_end)};
}

}  // namespace marlin::app

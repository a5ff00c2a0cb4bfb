#pragma once
// Re-writes an HTML document with script elements as the first children of head.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlin::core {

// HTML5 parse and serialise; empty when the document cannot be parsed or written.
std::optional<std::string> insertHeadScripts(std::string_view html, const std::vector<std::string>& scriptSources);

}  // namespace marlin::core

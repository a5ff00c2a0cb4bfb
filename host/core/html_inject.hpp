#pragma once
// Puts script elements in front of an HTML document's head content, changing nothing else, and
// reads the content policy a document names for itself.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlin::core {

// The stored bytes with one "<script src=...></script>" per source spliced in where the parser
// puts the head's first child; empty when the document cannot be parsed or written.
std::optional<std::string> insertHeadScripts(std::string_view html, const std::vector<std::string>& scriptSources);

// The content policies of the document's head meta elements (http-equiv "Content-Security-Policy"),
// in document order, as a header list (joined with ", "); empty when it names none.
std::string headContentPolicies(std::string_view html);

}  // namespace marlin::core

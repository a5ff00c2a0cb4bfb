#pragma once
// Writing a JSON string straight into an output buffer, for bodies that are
// assembled without a document in between.
#include <string>
#include <string_view>

namespace marlin::json_text {

// What becomes of control characters other than \t \n \f \r (and \b when escaped).
enum class controls {
  escape,  // \b and \u00XX, as Boost.JSON writes them
  drop,    // left out: the text is for reading, and a six-byte escape would only bloat it
};

// Appends `s` as a quoted JSON string. The bytes are taken as UTF-8 and copied.
void append(std::string& out, std::string_view s, controls policy = controls::escape);

}  // namespace marlin::json_text

/*
 * Copies plain runs of bytes in bulk and splices escapes in between. Bytes from 0x20 up, including
 * 0x7F and every UTF-8 byte, pass through unchanged.
 */
#include "common/json_string.hpp"

namespace marlin::json_text {

void append(std::string& out, std::string_view s, controls policy) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the run before the byte that needs escaping; run then points just past it.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (policy == controls::drop) break;
        if (c == '\b') {
          out += "\\b";
        } else {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace marlin::json_text

/*
 * Takes one named field out of a multipart/form-data body without copying it. `multipart_boundary`
 * reads the boundary from the Content-Type, and `find_multipart_part` walks the body one part at a
 * time. Both use `header_param` to read parameters out of header values. The returned data is a
 * view into the body passed in, so the body must outlive it.
 */
#include "routes/multipart.hpp"

#include "common/text.hpp"

#include <vector>

namespace marlin {

namespace {

// Value of a `key=value` or `key="value"` parameter in a header value.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  // Each pass starts just after a ';', so the leading media type or disposition token is never
  // taken as a parameter.
  std::size_t i = 0;
  while (i < value.size()) {
    const auto semi = value.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    i = semi + 1;
    std::string_view rest = value.substr(i);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
      rest.remove_prefix(1);
      ++i;
    }
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Only the parameter name is lowercased, so callers must pass `key` in lower case.
    const std::string name = text::to_lower(text::trim(rest.substr(0, eq)));
    std::string_view v = rest.substr(eq + 1);
    std::string out;
    std::size_t used = 0;
    // In a quoted value a backslash keeps the next character literally, so `name="a\"b"` yields
    // a"b.
    if (!v.empty() && v.front() == '"') {
      std::size_t k = 1;
      for (; k < v.size() && v[k] != '"'; ++k) {
        if (v[k] == '\\' && k + 1 < v.size()) ++k;
        out += v[k];
      }
      if (k >= v.size()) return std::nullopt;  // unterminated quote
      used = k + 1;
    } else {
      const auto end = v.find(';');
      out = std::string(text::trim(v.substr(0, end)));
      // `used` counts the value's bytes up to the next ';'. After a quoted value it stops at the
      // closing quote, and the next pass's search for ';' skips anything after it.
      used = end == std::string_view::npos ? v.size() : end;
    }
    if (name == key) return out;
    // `i` was already moved past the leading blanks, so this lands just after the value.
    i += eq + 1 + used;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::string lower = text::to_lower(content_type);
  // `rfind` at position 0 tests for a prefix, and the test ignores case. The parameter is read
  // from the original text below, so the boundary keeps its case.
  if (lower.rfind("multipart/form-data", 0) != 0) return std::nullopt;
  auto b = header_param(content_type, "boundary");
  // A boundary must be 1 to 70 characters long, as RFC 2046 allows.
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

std::optional<MultipartPart> find_multipart_part(std::string_view body, std::string_view boundary,
                                                 std::string_view field) {
  const std::string delim = "--" + std::string(boundary);
  const std::string next_delim = "\r\n" + delim;
  std::size_t pos;
  // With no preamble the body opens with the delimiter itself. Otherwise the first delimiter is
  // found by the CRLF that precedes it.
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    const auto first = body.find(next_delim);  // after a preamble
    if (first == std::string_view::npos) return std::nullopt;
    pos = first + next_delim.size();
  }
  while (true) {
    if (body.substr(pos, 2) == "--") return std::nullopt;  // closing delimiter
    // Transport padding after the delimiter, then CRLF.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    const std::string_view head = body.substr(pos, head_end - pos);
    const std::size_t data_start = head_end + 4;
    // Data ends at the CRLF before the next delimiter, so that CRLF is not part of the data.
    const auto data_end = body.find(next_delim, data_start);
    if (data_end == std::string_view::npos) return std::nullopt;

    MultipartPart part;
    bool form_data = false;
    std::size_t at = 0;
    // The test uses `<=` so that the last header line, which has no CRLF after it, is still read.
    // Setting `at = eol + 2` then moves past the end and stops the loop.
    while (at <= head.size()) {
      auto eol = head.find("\r\n", at);
      if (eol == std::string_view::npos) eol = head.size();
      const std::string_view line = head.substr(at, eol - at);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string name = text::to_lower(text::trim(line.substr(0, colon)));
        const std::string_view value = text::trim(line.substr(colon + 1));
        if (name == "content-disposition") {
          form_data = text::to_lower(value).rfind("form-data", 0) == 0;
          part.name = header_param(value, "name").value_or("");
          part.filename = header_param(value, "filename").value_or("");
        } else if (name == "content-type") {
          part.content_type = std::string(value);
        }
      }
      at = eol + 2;
    }
    // The first matching part is returned, so any later part with the same name is ignored.
    if (form_data && part.name == field) {
      part.data = body.substr(data_start, data_end - data_start);
      return part;
    }
    // This lands right after the next delimiter, where the loop checks for "--" (end of body) or a
    // CRLF that opens the next part.
    pos = data_end + next_delim.size();
  }
}

}  // namespace marlin

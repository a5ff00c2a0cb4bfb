#pragma once
// Just enough multipart/form-data to take one file field out of a body.
#include <optional>
#include <string>
#include <string_view>

namespace marlin {

struct MultipartPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string_view data;  // points into the body
};

// The boundary parameter of a multipart/form-data Content-Type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The part whose name is `field`; std::nullopt when the body is malformed
// or holds no such part.
std::optional<MultipartPart> find_multipart_part(std::string_view body, std::string_view boundary,
                                                 std::string_view field);

}  // namespace marlin

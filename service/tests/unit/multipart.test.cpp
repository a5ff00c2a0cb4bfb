/*
 * Tests the multipart helpers: multipart_boundary reads the boundary parameter from a Content-Type
 * value, and find_multipart_part scans a body for the part with a given form name and returns its
 * filename, content type and exact bytes, or nothing.
 */
#include "routes/multipart.hpp"

#include <gtest/gtest.h>

namespace marlin {
namespace {

// The media type is matched without regard to case, a quoted boundary keeps its space, and other
// types, a missing boundary and an empty boundary all give nullopt.
TEST(Multipart, Boundary) {
  struct Case {
    const char* content_type;
    std::optional<std::string> boundary;
  };
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryAbC", "----WebKitFormBoundaryAbC"},
      {"multipart/form-data; charset=utf-8; boundary=\"a b\"", "a b"},
      {"Multipart/Form-Data;boundary=xyz", "xyz"},
      {"application/json", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
}

// The preamble and the part named "other" must be skipped; inside the file part, "-XB" and "--X"
// only look like boundaries and must stay in the data, which ends before the CRLF that precedes
// "--XB--".
const std::string kBody =
    "preamble\r\n"
    "--XB\r\n"
    "Content-Disposition: form-data; name=\"other\"\r\n\r\n"
    "ignored\r\n"
    "--XB\r\n"
    "Content-Disposition: form-data; name=\"kimiFile\"; filename=\"notes 1.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\n"
    "line 1\r\n-XB not a boundary\r\n--X\r\nline 3\r\n"
    "--XB--\r\n";

TEST(Multipart, FindsTheNamedFilePart) {
  const auto part = find_multipart_part(kBody, "XB", "kimiFile");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->filename, "notes 1.txt");
  EXPECT_EQ(part->content_type, "text/plain");
  EXPECT_EQ(part->data, "line 1\r\n-XB not a boundary\r\n--X\r\nline 3");
}

TEST(Multipart, BinaryDataIsKeptExactly) {
  // Ten bytes, including a NUL, 0xFF and a blank-line sequence, which must not be mistaken for the
  // end of the headers or cut short at the NUL.
  const std::string data("\x00\xFF\r\n\r\n%PDF", 10);
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"kimiFile\"; filename=\"x\"\r\n\r\n" + data + "\r\n--b--\r\n";
  const auto part = find_multipart_part(body, "b", "kimiFile");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->data, data);
}

TEST(Multipart, MissingOrMalformed) {
  // Each case gives nothing: no part with that name, a boundary that never appears, a part with no
  // closing boundary, headers with no blank line after them, and an empty body.
  EXPECT_FALSE(find_multipart_part(kBody, "XB", "absent"));
  EXPECT_FALSE(find_multipart_part(kBody, "YY", "kimiFile"));
  EXPECT_FALSE(
      find_multipart_part("--XB\r\nContent-Disposition: form-data; name=\"kimiFile\"\r\n\r\nno end", "XB", "kimiFile"));
  EXPECT_FALSE(find_multipart_part("--XB\r\nno blank line", "XB", "kimiFile"));
  EXPECT_FALSE(find_multipart_part("", "XB", "kimiFile"));
}

}  // namespace
}  // namespace marlin

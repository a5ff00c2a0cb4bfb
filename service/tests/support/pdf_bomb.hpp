#pragma once
#include <cstddef>
#include <string>

namespace marlin::test {

// A one-page PDF whose Flate-compressed content stream inflates to about
// `inflated_bytes` of text-showing operators: small on the wire, huge for
// whatever extracts its text.
std::string pdf_bomb(std::size_t inflated_bytes);

}  // namespace marlin::test

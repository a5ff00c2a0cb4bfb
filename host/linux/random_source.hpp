#pragma once
// The kernel's cryptographic random source behind the core's RandomSource.
#include <array>

#include "core/result.hpp"

namespace marlin::linux_backend {

// getrandom(2), 16 bytes in one request.
core::Status kernelRandom(std::array<unsigned char, 16>& bytes);

}  // namespace marlin::linux_backend

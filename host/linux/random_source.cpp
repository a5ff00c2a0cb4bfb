// The kernel's cryptographic random source behind the core's RandomSource.
#include "linux/random_source.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace marlin::linux_backend {

core::Status kernelRandom(std::array<unsigned char, 16>& bytes) {
    for (;;) {
        // Flags 0 reads the kernel's urandom pool, asking for all 16 bytes in one call.
        ssize_t n = getrandom(bytes.data(), bytes.size(), 0);
        if (n == static_cast<ssize_t>(bytes.size())) return std::nullopt;
        // EINTR means a signal came before any bytes were given, so the same request is made
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::Error{std::string("the random source failed: ") + std::strerror(errno)};
        // A positive but short count is a failure here; the rest is not fetched.
        return core::Error{"the random source gave too few bytes"};
    }
}

}  // namespace marlin::linux_backend

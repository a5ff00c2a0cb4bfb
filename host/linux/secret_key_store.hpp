#pragma once
// The key store in the desktop's Secret Service (libsecret), and the kernel's random source.
#include "core/session_methods.hpp"

namespace marlin::linux_backend {

// One item of the project's own schema in the default collection, its secret kept as bytes with
// their length. Locked items are unlocked through the Secret Service (which may prompt) or the
// call fails; a locked item is never reported as absent. Nothing of the key is kept or logged here.
class SecretKeyStore final : public core::KeyStore {
public:
    core::Status save(const std::string& key) override;
    core::Result<std::string> load() override;
    core::Status forget() override;
};

// getrandom(2), 16 bytes in one request.
core::Status kernelRandom(std::array<unsigned char, 16>& bytes);

}  // namespace marlin::linux_backend

#pragma once
// The key store in the desktop's Secret Service (libsecret).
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

}  // namespace marlin::linux_backend

#pragma once
// The three bound objects of the host: the application's Greet, the session service's GetUUID and
// the key store, in the order they are bound.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/bound_methods.hpp"
#include "core/result.hpp"

namespace marlin::core {

// Fills 16 bytes from the system's cryptographic random source in one request.
using RandomSource = std::function<Status(std::array<unsigned char, 16>& bytes)>;

// A version-4 UUID in lower-case 8-4-4-4-12 form from 16 random bytes.
std::string uuidFromBytes(std::array<unsigned char, 16> bytes);
Result<std::string> newUuid(const RandomSource& random);

std::string greeting(std::string_view name);

inline constexpr std::string_view kKeyNotTextText = "the stored key cannot be read: it is not valid UTF-8 text";

// One access key in the user's protected credential store; nothing is held in memory.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    virtual Status save(const std::string& key) = 0;
    // The empty text when nothing is stored; the bytes exactly as saved, U+0000 included.
    virtual Result<std::string> load() = 0;
    // Nothing stored counts as success.
    virtual Status forget() = 0;
};

// main.App.Greet, controllers.SessionsController.GetUUID, then the key store's ForgetKey, LoadKey
// and SaveKey. The lifecycle hooks of the application object are never among them.
MethodTable boundMethods(RandomSource random, std::shared_ptr<KeyStore> keys);

}  // namespace marlin::core

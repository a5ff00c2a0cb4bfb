#include "linux/secret_key_store.hpp"

#include <libsecret/secret.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace marlin::linux_backend {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema made{};
        made.name = "app.marlin.desk.AccessKey";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &s;
}

constexpr const char* kEntry = "access-key";

core::Error failure(GError* e) {
    core::Error out{e && e->message ? e->message : "the Secret Service failed"};
    if (e) g_error_free(e);
    return out;
}

}  // namespace

core::Status SecretKeyStore::save(const std::string& key) {
    GError* e = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "marlin-desk access key",
                                             key.c_str(), nullptr, &e, "entry", kEntry, nullptr);
    if (!ok || e) return failure(e);
    return std::nullopt;
}

core::Result<std::string> SecretKeyStore::load() {
    GError* e = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &e, "entry", kEntry, nullptr);
    if (e) {
        if (found) secret_password_free(found);
        return failure(e);
    }
    if (!found) return std::string();
    std::string key(found);
    secret_password_free(found);  // wipes the copy libsecret made
    return key;
}

core::Status SecretKeyStore::forget() {
    GError* e = nullptr;
    secret_password_clear_sync(schema(), nullptr, &e, "entry", kEntry, nullptr);
    // Nothing stored is no error: libsecret then returns false without an error.
    if (e) return failure(e);
    return std::nullopt;
}

core::Status kernelRandom(std::array<unsigned char, 16>& bytes) {
    for (;;) {
        ssize_t n = getrandom(bytes.data(), bytes.size(), 0);
        if (n == static_cast<ssize_t>(bytes.size())) return std::nullopt;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::Error{std::string("the random source failed: ") + std::strerror(errno)};
        return core::Error{"the random source gave too few bytes"};
    }
}

}  // namespace marlin::linux_backend

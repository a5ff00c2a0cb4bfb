#include "linux/secret_key_store.hpp"

#include <libsecret/secret.h>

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

constexpr const char* kLockedText = "the key store is locked, and it was not unlocked";
constexpr const char* kStillStoredText = "the key store still holds the key after removing it";

using Attributes = std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)>;
Attributes attributes() { return {secret_attributes_build(schema(), "entry", kEntry, nullptr), g_hash_table_unref}; }

// The items of the schema, in every collection, locked ones too.
struct Items {
    GList* list = nullptr;
    Items() = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() { g_list_free_full(list, g_object_unref); }
};

// With `unlock`, locked items are unlocked through the Secret Service first, which may prompt
// the user, as storing into a locked collection does.
core::Status search(Items& out, bool unlock, bool loadSecrets) {
    int flags = SECRET_SEARCH_ALL;
    if (unlock) flags |= SECRET_SEARCH_UNLOCK;
    if (loadSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* e = nullptr;
    auto attrs = attributes();
    out.list =
        secret_service_search_sync(nullptr, schema(), attrs.get(), static_cast<SecretSearchFlags>(flags), nullptr, &e);
    if (e) return failure(e);
    return std::nullopt;
}

}  // namespace

core::Status SecretKeyStore::save(const std::string& key) {
    // The bytes with their length, so a key holding U+0000 is stored whole.
    std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(
        secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain"), secret_value_unref);
    GError* e = nullptr;
    auto attrs = attributes();
    gboolean ok = secret_service_store_sync(nullptr, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            "marlin-desk access key", value.get(), nullptr, &e);
    if (!ok || e) return failure(e);
    return std::nullopt;
}

core::Result<std::string> SecretKeyStore::load() {
    Items items;
    if (auto e = search(items, true, true)) return *e;
    bool locked = false;
    for (GList* i = items.list; i; i = i->next) {
        auto* item = static_cast<SecretItem*>(i->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(secret_item_get_secret(item), secret_value_unref);
        if (!value) {
            GError* e = nullptr;
            if (!secret_item_load_secret_sync(item, nullptr, &e)) return failure(e);
            value.reset(secret_item_get_secret(item));
        }
        if (!value) return core::Error{"the Secret Service gave no secret for the stored key"};
        // Raw bytes, never read as a C string: the core checks that they are text.
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        return std::string(data ? data : "", data ? length : 0);
    }
    // A locked item is a key that is there: never "nothing stored".
    if (locked) return core::Error{kLockedText};
    return std::string();
}

core::Status SecretKeyStore::forget() {
    {
        Items items;
        if (auto e = search(items, true, false)) return e;
        for (GList* i = items.list; i; i = i->next) {
            GError* e = nullptr;
            if (!secret_item_delete_sync(static_cast<SecretItem*>(i->data), nullptr, &e) && e) return failure(e);
        }
    }
    // Success only when nothing is found afterwards, locked items included.
    Items left;
    if (auto e = search(left, false, false)) return e;
    if (!left.list) return std::nullopt;
    for (GList* i = left.list; i; i = i->next)
        if (secret_item_get_locked(static_cast<SecretItem*>(i->data))) return core::Error{kLockedText};
    return core::Error{kStillStoredText};
}

}  // namespace marlin::linux_backend

// A helper of the desktop tests, apart from the program: writes, reads and locks the key in the
// test's Secret Service the way another program on the desktop could, or stands in for a Secret
// Service that takes every call and never answers.
//   keyring_tool store-hex HEX | read-hex | lock | hang READY_FILE
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The program's item: its schema name and attribute, as the key store writes them.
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

int fail(GError* e) {
    std::fprintf(stderr, "%s\n", e ? e->message : "failed");
    return 1;
}

int storeHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    GHashTable* attrs = secret_attributes_build(schema(), "entry", "access-key", nullptr);
    GError* e = nullptr;
    gboolean ok = secret_service_store_sync(nullptr, schema(), attrs, SECRET_COLLECTION_DEFAULT, "test", value, nullptr, &e);
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    return ok ? 0 : fail(e);
}

// Prints the stored bytes in hex, "locked" or "none"; never unlocks.
int readHex() {
    GHashTable* attrs = secret_attributes_build(schema(), "entry", "access-key", nullptr);
    GError* e = nullptr;
    GList* items = secret_service_search_sync(nullptr, schema(), attrs,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &e);
    g_hash_table_unref(attrs);
    if (e) return fail(e);
    std::string out = "none";
    for (GList* i = items; i; i = i->next) {
        auto* item = static_cast<SecretItem*>(i->data);
        if (secret_item_get_locked(item)) {
            out = "locked";
            continue;
        }
        if (SecretValue* v = secret_item_get_secret(item)) {
            gsize n = 0;
            const gchar* d = secret_value_get(v, &n);
            out.clear();
            for (gsize k = 0; k < n; ++k) {
                char b[3];
                std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(d[k]));
                out += b;
            }
            secret_value_unref(v);
            break;
        }
    }
    g_list_free_full(items, g_object_unref);
    std::printf("%s\n", out.c_str());
    return 0;
}

int lock() {
    GError* e = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &e);
    if (!service) return fail(e);
    SecretCollection* c =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e);
    if (!c) return fail(e);
    GList* objects = g_list_append(nullptr, c);
    gint n = secret_service_lock_sync(service, objects, nullptr, nullptr, &e);
    g_list_free(objects);
    g_object_unref(c);
    g_object_unref(service);
    if (e) return fail(e);
    return n == 1 ? 0 : fail(nullptr);
}

// Owns the Secret Service's name and drops every call to it: its callers wait.
int hang(const std::string& readyFile) {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) return fail(e);
    g_dbus_connection_add_filter(
        bus,
        +[](GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer) -> GDBusMessage* {
            if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                g_object_unref(m);
                return nullptr;
            }
            return m;
        },
        nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
    if (!r) return fail(e);
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    if (code != 1) return fail(nullptr);  // not the primary owner
    std::ofstream(readyFile) << "ready\n";
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "store-hex" && argc > 2) return storeHex(argv[2]);
    if (what == "read-hex") return readHex();
    if (what == "lock") return lock();
    if (what == "hang" && argc > 2) return hang(argv[2]);
    std::fprintf(stderr, "usage: keyring_tool store-hex HEX | read-hex | lock | hang READY_FILE\n");
    return 2;
}

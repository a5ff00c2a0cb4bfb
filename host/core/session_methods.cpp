/*
 * Builds the host's table of bound methods and the UUID text that one of them returns.
 * `boundMethods` adds five entries; each wraps a call in a lambda that turns a result or an error
 * into an `Outcome`. The key-store entries share one `KeyStore` through the captured pointer.
 */
#include "core/session_methods.hpp"

namespace marlin::core {

std::string uuidFromBytes(std::array<unsigned char, 16> b) {
    static constexpr char kHex[] = "0123456789abcdef";
    // These two lines set the version-4 and variant bits. For example, b[6] 0xAB becomes 0x4B and
    // b[8] 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes come before bytes 4, 6, 8 and 10, which gives 32 hex digits plus 4 dashes, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

Result<std::string> newUuid(const RandomSource& random) {
    std::array<unsigned char, 16> bytes{};
    // A failing source ends the call with its error, and no UUID is built.
    if (auto e = random(bytes)) return *e;
    return uuidFromBytes(bytes);
}

std::string greeting(std::string_view name) { return format("Hello %s, It's show time!", name); }

MethodTable boundMethods(RandomSource random, std::shared_ptr<KeyStore> keys) {
    using K = ValueKind;
    MethodTable t;
    t.add({"main.App.Greet", {K::Text}, {K::Text}, [](const std::vector<std::string>& a) {
               return Outcome{greeting(a[0]), std::nullopt};
           }});
    t.add({"controllers.SessionsController.GetUUID",
           {},
           {K::Text, K::Error},
           [random = std::move(random)](const std::vector<std::string>&) {
               auto id = newUuid(random);
               if (!id) return Outcome{std::nullopt, id.error().text};
               return Outcome{id.value(), std::nullopt};
           }});
    // Each of the three key-store lambdas holds its own copy of the shared pointer, which keeps
    // the store alive as long as the table.
    t.add({"controllers.KeyStoreController.ForgetKey", {}, {K::Error}, [keys](const std::vector<std::string>&) {
               Outcome o;
               if (auto e = keys->forget()) o.error = e->text;
               return o;
           }});
    t.add({"controllers.KeyStoreController.LoadKey", {}, {K::Text, K::Error}, [keys](const std::vector<std::string>&) {
               auto key = keys->load();
               if (!key) return Outcome{std::nullopt, key.error().text};
               // Written there by another program: the page could not be given it as text.
               if (!validUtf8(key.value())) return Outcome{std::nullopt, std::string(kKeyNotTextText)};
               return Outcome{std::move(key.value()), std::nullopt};
           }});
    t.add({"controllers.KeyStoreController.SaveKey", {K::Text}, {K::Error}, [keys](const std::vector<std::string>& a) {
               Outcome o;
               if (auto e = keys->save(a[0])) o.error = e->text;
               return o;
           }});
    return t;
}

}  // namespace marlin::core

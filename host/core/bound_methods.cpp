#include "core/bound_methods.hpp"

#include <boost/json.hpp>

namespace marlin::core {

namespace json = boost::json;

namespace {

std::string_view kindName(ValueKind k) { return k == ValueKind::Text ? "string" : "error"; }

json::array kindList(const std::vector<ValueKind>& kinds) {
    json::array a;
    for (auto k : kinds) a.emplace_back(kindName(k));
    return a;
}

// The reply value of a method's results, by the kinds the table gives them.
std::pair<json::value, std::optional<std::string>> replyOf(const BoundMethod& m, Outcome out) {
    const auto& r = m.results;
    if (r.empty()) return {nullptr, std::nullopt};
    bool lastIsError = r.back() == ValueKind::Error;
    if (lastIsError && out.error) return {nullptr, std::move(out.error)};
    if (r.size() == 1 && lastIsError) return {nullptr, std::nullopt};
    if (out.value) return {json::string(*out.value), std::nullopt};
    return {nullptr, std::nullopt};
}

std::string replyText(std::string_view id, const json::value& result, const std::optional<std::string>& error) {
    json::object o;
    o["id"] = id;
    o["result"] = result;
    if (error)
        o["error"] = *error;
    else
        o["error"] = nullptr;
    return json::serialize(o);
}

}  // namespace

void MethodTable::add(BoundMethod method) { methods_.push_back(std::move(method)); }

const BoundMethod* MethodTable::find(std::string_view fullName) const {
    for (const auto& m : methods_)
        if (m.fullName == fullName) return &m;
    return nullptr;
}

std::string MethodTable::text() const {
    json::array all;
    for (const auto& m : methods_) {
        json::object o;
        o["name"] = m.fullName;
        o["params"] = kindList(m.params);
        o["results"] = kindList(m.results);
        all.push_back(std::move(o));
    }
    return json::serialize(all);
}

std::optional<std::string> dispatchCall(const MethodTable& table, std::string_view message, const Log& log) {
    std::error_code ec;
    json::value v = json::parse(json::string_view(message.data(), message.size()), ec);
    const json::object* call = ec ? nullptr : v.if_object();
    const json::string* name = call && call->contains("name") ? call->at("name").if_string() : nullptr;
    const json::string* id = call && call->contains("id") ? call->at("id").if_string() : nullptr;
    const json::array* args = call && call->contains("args") ? call->at("args").if_array() : nullptr;
    if (!name || !id || !args) {
        log.error("a bridge message that is not a call was dropped");
        return std::nullopt;
    }
    std::string fullName(name->c_str(), name->size());
    const BoundMethod* m = table.find(fullName);
    if (!m) {
        log.writef(Level::Error, "method '%s' not registered", fullName);
        return std::nullopt;
    }
    std::string callId(id->c_str(), id->size());
    auto fail = [&](const std::string& detail) {
        std::string text = "error parsing arguments: " + detail;
        log.error(text);
        return replyText(callId, nullptr, text);
    };
    if (args->size() != m->params.size())
        return fail(format("received %d arguments to method '%s', expected %d", args->size(), fullName, m->params.size()));

    std::vector<std::string> decoded;
    decoded.reserve(args->size());
    for (std::size_t i = 0; i < args->size(); ++i) {
        const json::value& a = (*args)[i];
        // Every parameter of this host is text; null leaves it empty.
        if (a.is_null()) {
            decoded.emplace_back();
            continue;
        }
        auto text = json::try_value_to<std::string>(a);
        if (!text) return fail(text.error().message());
        decoded.push_back(std::move(*text));
    }
    auto [result, error] = replyOf(*m, m->run(decoded));
    return replyText(callId, result, error);
}

std::string scriptStringLiteral(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // U+2028 and U+2029 in UTF-8.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string namespaceScriptWith(std::string_view scriptTemplate, std::string_view tableText) {
    std::string out(scriptTemplate);
    auto at = out.find(kMethodTablePlaceholder);
    if (at != std::string::npos) out.replace(at, kMethodTablePlaceholder.size(), scriptStringLiteral(tableText));
    return out;
}

}  // namespace marlin::core

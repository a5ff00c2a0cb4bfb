/*
 * Dispatches calls from the page bridge to the methods of a MethodTable and builds each reply.
 * dispatchCall parses a message strictly. When that parse fails, scanCallHeader, helped by
 * withoutLoneSurrogates and CallHeaderScan, still recovers the name and id, so the page can be
 * answered with an argument error. A parsed call is checked against its method's parameter count,
 * its arguments are decoded as text, and replyOf turns the method's Outcome into the result and
 * error. MethodTable::text describes the table, and namespaceScriptWith embeds that description in
 * the namespace script as a string literal escaped by scriptStringLiteral.
 */
#include "core/bound_methods.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

namespace marlin::core {

namespace json = boost::json;

namespace {

// There are only two kinds, so every kind other than Text is written as "error".
std::string_view kindName(ValueKind k) { return k == ValueKind::Text ? "string" : "error"; }

json::array kindList(const std::vector<ValueKind>& kinds) {
    json::array a;
    for (auto k : kinds) a.emplace_back(kindName(k));
    return a;
}

// The reply value of a method's results, by the kinds the table gives them.
std::pair<json::value, std::optional<std::string>> replyOf(const BoundMethod& m, Outcome out) {
    const auto& r = m.results;
    // A method with no results replies with a null result and no error, whatever its run gave
    // back.
    if (r.empty()) return {nullptr, std::nullopt};
    // When the last result is Error and the outcome carries an error, the error wins and any value
    // is dropped. For example, results {Text, Error} with value "abc" and error "x" reply null and
    // "x".
    bool lastIsError = r.back() == ValueKind::Error;
    if (lastIsError && out.error) return {nullptr, std::move(out.error)};
    // A method whose only result is Error replies with a null result even if its run returned a
    // value.
    if (r.size() == 1 && lastIsError) return {nullptr, std::nullopt};
    // Results {Text, Error} with value "abc" and no error reply "abc" and null.
    if (out.value) return {json::string(*out.value), std::nullopt};
    return {nullptr, std::nullopt};
}

// The "error" key is always present, set to null when there is no error, so every reply carries
// id, result and error.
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

// The top-level "name" and "id" texts of a call, read without building the document, so a
// document the strict parse refused (a lone surrogate, deep nesting) still tells whom to answer.
class CallHeaderScan {
public:
    // basic_parser requires these limits of its handler. The largest size_t means the scan adds no
    // size limit of its own.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Each stays empty when the top-level object lacks that key or its value there is not a
    // string.
    std::optional<std::string> name, id;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return open(); }
    bool on_array_end(std::size_t, json::error_code&) { return close(); }
    // The flag is set only when the outermost value is an object, so a top-level array never
    // yields a name or id.
    bool on_object_begin(json::error_code&) {
        if (depth_ == 0) topIsObject_ = true;
        return open();
    }
    bool on_object_end(std::size_t, json::error_code&) { return close(); }
    // The parser may deliver one string in several pieces. They are gathered in part_ only for a
    // wanted value.
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (wanted()) part_.append(s.data(), s.size());
        return true;
    }
    // The last piece completes the text. A repeated "name" or "id" key overwrites the earlier
    // value. key_ is cleared so the next top-level key starts empty.
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        if (wanted()) {
            part_.append(s.data(), s.size());
            (key_ == "name" ? name : id) = std::move(part_);
        }
        part_.clear();
        key_.clear();
        return true;
    }
    // Only the top-level object's own keys are collected. Keys also arrive in pieces and are
    // appended, which is why every value must clear key_ after it.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    // Numbers, booleans and null reach scalar(), which clears the key. Without that, the next key
    // would be appended to this one, so "id" followed by "x" would read as "idx".
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
    bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
    bool on_bool(bool, json::error_code&) { return scalar(); }
    bool on_null(json::error_code&) { return scalar(); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // A string is kept only when it is a direct value of the top-level object under "name" or
    // "id".
    bool wanted() const { return topIsObject_ && depth_ == 1 && (key_ == "name" || key_ == "id"); }
    bool open() {
        // Strings inside a nested value sit deeper than 1, so they are never taken. Clearing the
        // key here keeps it from running into the next key.
        if (depth_ == 1) key_.clear();  // an object or array value: not a text
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool scalar() {
        if (depth_ == 1) key_.clear();
        return true;
    }

    // 0 outside any container and 1 inside the top-level one.
    std::size_t depth_ = 0;
    bool topIsObject_ = false;
    std::string key_, part_;
};

struct CallHeader {
    std::optional<std::string> name, id;
};

// Returns -1 if any character is not a hex digit. For example "D83D" gives 0xD83D and "D8G3" gives
// -1.
int hexValue(std::string_view s) {
    int v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The message with each \u escape of an unpaired surrogate made U+FFFD, so that reading it can
// go past such an argument. Backslashes stand only inside JSON strings, so every escape is one.
std::string withoutLoneSurrogates(std::string_view m) {
    std::string out;
    out.reserve(m.size());
    auto unit = [&](std::size_t at) {
        return at + 6 <= m.size() && m[at] == '\\' && m[at + 1] == 'u' ? hexValue(m.substr(at + 2, 4)) : -1;
    };
    for (std::size_t i = 0; i < m.size(); ++i) {
        // A backslash at the very end has nothing to escape and is copied as it stands.
        if (m[i] != '\\' || i + 1 >= m.size()) {
            out += m[i];
            continue;
        }
        int u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            int low = unit(i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(m.substr(i, 12));
                i += 11;
            } else {
                out += "\\ufffd";
                i += 5;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            out += "\\ufffd";
            i += 5;
        } else {
            out.append(m.substr(i, 2));  // any other escape, its second character included
            ++i;
        }
    }
    return out;
}

// Lenient options lift the depth limit and accept invalid UTF-8, so neither fault stops the scan.
// With "more" false, write_some treats the text as the whole document. The error code is not read.
CallHeader scanCallHeader(std::string_view message) {
    json::parse_options lenient;
    lenient.max_depth = std::size_t(-1);
    lenient.allow_invalid_utf8 = true;
    json::basic_parser<CallHeaderScan> parser(lenient);
    json::error_code ec;
    std::string readable = withoutLoneSurrogates(message);
    parser.write_some(false, readable.data(), readable.size(), ec);
    // What was read before any fault counts: the page writes name and id before the arguments' end.
    return {std::move(parser.handler().name), std::move(parser.handler().id)};
}

}  // namespace

// Duplicate names are accepted; find returns the first one added.
void MethodTable::add(BoundMethod method) { methods_.push_back(std::move(method)); }

const BoundMethod* MethodTable::find(std::string_view fullName) const {
    for (const auto& m : methods_)
        if (m.fullName == fullName) return &m;
    return nullptr;
}

// Example: one method with a single text parameter and results {Text, Error} gives
// [{"name":"p.T.M","params":["string"],"results":["string","error"]}].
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

// The strict parse decides the path. On success the message must have the shape of a call. On
// failure, only a recoverable name and id can still produce a reply.
std::optional<std::string> dispatchCall(const MethodTable& table, std::string_view message, const Log& log) {
    std::error_code ec;
    json::value v = json::parse(json::string_view(message.data(), message.size()), ec);
    if (ec) {
        auto header = scanCallHeader(message);
        // If the failed message lacks a readable name or id, control falls through, call stays
        // null, and the message is dropped as not a call.
        if (header.name && header.id) {
            // An unknown name gets no reply on either path, only a log line.
            if (!table.find(*header.name)) {
                log.writef(Level::Error, "method '%s' not registered", *header.name);
                return std::nullopt;
            }
            std::string text = "error parsing arguments: " + ec.message();
            log.error(text);
            return replyText(*header.id, nullptr, text);
        }
    }
    // A call needs an object with a string "name", a string "id" and an array "args". Any other
    // type drops the message without a reply.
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
    // The argument count must match exactly. For example, 1 argument to a method with 2 parameters
    // replies "error parsing arguments: received 1 arguments to method 'p.T.M', expected 2".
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
        // A number, boolean, array or object argument fails the conversion, and its error message
        // becomes the rejection reply.
        auto text = json::try_value_to<std::string>(a);
        if (!text) return fail(text.error().message());
        decoded.push_back(std::move(*text));
    }
    // The method runs on the calling thread, and its outcome is shaped by the method's declared
    // result kinds.
    auto [result, error] = replyOf(*m, m->run(decoded));
    return replyText(callId, result, error);
}

// Reads only the header, so the arguments are neither parsed nor checked. The reply has a null
// result and the given text as its error.
std::optional<std::string> refusedCall(const MethodTable& table, std::string_view message, std::string_view text,
                                       const Log& log) {
    auto header = scanCallHeader(message);
    if (!header.name || !header.id || !table.find(*header.name)) return std::nullopt;
    log.writef(Level::Error, "a call of '%s' was refused: %s", *header.name, text);
    return replyText(*header.id, nullptr, std::string(text));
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
        // Other bytes of 0x80 and above pass through unchanged.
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

// Only the first placeholder is replaced, and a template without one comes back unchanged. The
// placeholder includes its quotes, so the generated literal supplies its own.
std::string namespaceScriptWith(std::string_view scriptTemplate, std::string_view tableText) {
    std::string out(scriptTemplate);
    auto at = out.find(kMethodTablePlaceholder);
    if (at != std::string::npos) out.replace(at, kMethodTablePlaceholder.size(), scriptStringLiteral(tableText));
    return out;
}

}  // namespace marlin::core

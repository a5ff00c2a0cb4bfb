#pragma once
// The native methods the page may call, and the dispatch of one call from the page's bridge.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace marlin::core {

// Kinds of parameters and results; the page's arguments are decoded by them.
enum class ValueKind { Text, Error };

// What a method gives back: a value for its text result and an error, each possibly absent.
struct Outcome {
    std::optional<std::string> value;
    std::optional<std::string> error;
};

struct BoundMethod {
    std::string fullName;  // package.Type.Method
    std::vector<ValueKind> params;
    std::vector<ValueKind> results;
    std::function<Outcome(const std::vector<std::string>& args)> run;
};

// Built once at start, read only afterwards, so any worker may look methods up.
class MethodTable {
public:
    void add(BoundMethod method);
    const BoundMethod* find(std::string_view fullName) const;
    const std::vector<BoundMethod>& methods() const { return methods_; }
    // Names and kinds as JSON: [{"name": ..., "params": [...], "results": [...]}, ...].
    std::string text() const;

private:
    std::vector<BoundMethod> methods_;
};

// One call from the page: {"name": full name, "args": [...], "id": call id}. Runs the method on
// the calling thread and gives the reply {"id", "result", "error"} for the page's reply step, or
// nothing when nothing may reach the page (a malformed message, a name not in the table).
// A message the JSON parser refuses (a lone surrogate, nesting past its limit) still gets the
// argument-parsing rejection when its name and id can be read.
std::optional<std::string> dispatchCall(const MethodTable& table, std::string_view message, const Log& log);

// The reply that rejects a call with this text, for a call that cannot run (no thread for it);
// nothing when the message names no registered method or carries no id.
std::optional<std::string> refusedCall(const MethodTable& table, std::string_view message, std::string_view text,
                                       const Log& log);

// The text as a double-quoted script string that survives any content: quotes, backslashes,
// control characters, "</script>" and the two line separators JavaScript once treated as ends of line.
std::string scriptStringLiteral(std::string_view text);

// The namespace script with the table's text in place of its placeholder string.
inline constexpr std::string_view kMethodTablePlaceholder = "\"@METHOD_TABLE@\"";
std::string namespaceScriptWith(std::string_view scriptTemplate, std::string_view tableText);

}  // namespace marlin::core

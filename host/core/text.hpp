#pragma once
// Formatted text, the fatal line and the diagnostic log.
#include <array>
#include <concepts>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace marlin::core {

// One value for a format template: a number or a text.
struct FormatArg {
    bool isNumber = false;
    long long number = 0;
    std::string text;

    template <std::integral T>
    FormatArg(T v) : isNumber(true), number(static_cast<long long>(v)) {}
    FormatArg(std::string_view v) : text(v) {}
    FormatArg(const char* v) : text(v) {}
    FormatArg(const std::string& v) : text(v) {}
};

// %d decimal, %s text, %v plain form, %08x zero-padded lower-case hex, %% a percent sign.
std::string formatText(std::string_view templ, std::span<const FormatArg> args);

// ASCII letters compared without case, as HTTP compares header names and tokens.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
// U+0000 is a character like any other.
bool validUtf8(std::string_view text);

template <class... A>
std::string format(std::string_view templ, const A&... a) {
    std::array<FormatArg, sizeof...(A)> args{FormatArg(a)...};
    return formatText(templ, args);
}

// "yyyy/mm/dd hh:mm:ss message\n" for the given local time.
std::string fatalLine(const std::tm& local, std::string_view message);
std::tm localNow();

enum class Level { Trace = 1, Debug = 2, Info = 3, Warning = 4, Error = 5 };

std::string_view levelPrefix(Level level);
// "trace", "debug", "info", "warning" or "error".
std::optional<Level> levelNamed(std::string_view name);

// A value as one log line may hold it, so that no value can forge or flood lines: control
// characters (C0, DEL, C1) and bytes that are not UTF-8 become \xNN (C1 as \u00NN), a backslash
// becomes \\; a value over `limit` bytes is cut at the end of a character and followed by
// "... (N bytes)" with its full length.
inline constexpr std::size_t kLogValueLimit = 256;
std::string logValue(std::string_view value, std::size_t limit = kLogValueLimit);

// Writes whole lines to a sink (standard error in the program).
class Log {
public:
    using Sink = std::function<void(std::string_view line)>;
    using Exit = std::function<void(int code)>;

    Log(Level level, Sink sink, Exit exit);

    void setLevel(Level level);
    Level level() const;
    bool enabled(Level level) const;

    // The message is one value (see logValue); writef's template is the program's own, its
    // text values are each one value.
    void write(Level level, std::string_view message) const;
    template <class... A>
    void writef(Level level, std::string_view templ, const A&... a) const {
        if (!enabled(level)) return;
        std::array<FormatArg, sizeof...(A)> args{FormatArg(a)...};
        for (auto& arg : args)
            if (!arg.isNumber) arg.text = logValue(arg.text);
        writeLine(level, formatText(templ, args));
    }
    void error(std::string_view message) const { write(Level::Error, message); }
    // "FAT | " line, then the process ends with exit code 1.
    void fatal(std::string_view message) const;

    // A log whose lines carry "name | " in front of each message.
    Log sub(std::string_view name) const;

private:
    void writeLine(Level level, std::string_view message) const;
    struct Shared {
        std::mutex lock;
        Level level;
        Sink sink;
        Exit exit;
    };
    Log(std::shared_ptr<Shared> shared, std::string prefix);
    std::shared_ptr<Shared> shared_;
    std::string name_;
};

}  // namespace marlin::core

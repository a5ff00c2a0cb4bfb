/*
 * Builds the program's text output: a small template formatter, the timestamped fatal line and the
 * diagnostic log. The log's write escapes its message with logValue; writef escapes each text
 * argument the same way. In both cases writeLine then adds the level prefix and the sub-log name
 * and passes the finished line to the shared sink under the shared lock. Logs made by sub share
 * one level, sink and exit with their parent, so setLevel on any of them changes all of them.
 * validUtf8 and equalsIgnoringCase are standalone checks; levelNamed uses the second to read level
 * names without regard to case.
 */
#include "core/text.hpp"

#include <cstdio>

namespace marlin::core {

namespace {

// Width only pads and never cuts: 255 with width 4 gives "00ff", while 0x12345 with width 2 stays
// "12345".
std::string hexPadded(long long n, std::size_t width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
    std::string s(buf);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

std::string plain(const FormatArg& a) { return a.isNumber ? std::to_string(a.number) : a.text; }

}  // namespace

// Each verb except %% takes the next argument in order, and arguments left over are ignored. For
// example, "%04x-%s" with 255 and "a" gives "00ff-a".
std::string formatText(std::string_view templ, std::span<const FormatArg> args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < templ.size(); ++i) {
        char c = templ[i];
        if (c != '%' || i + 1 == templ.size()) {
            out += c;
            continue;
        }
        // Optional "0N" width, then the verb.
        std::size_t j = i + 1;
        std::size_t width = 0;
        // A width is read only after a leading zero. In "%8x" the verb is '8', which is unknown,
        // so "%8x" is copied unchanged.
        if (templ[j] == '0') {
            ++j;
            while (j < templ.size() && templ[j] >= '0' && templ[j] <= '9') {
                width = width * 10 + static_cast<std::size_t>(templ[j] - '0');
                ++j;
            }
        }
        // A template that ends inside a width, such as "%05", has the rest copied as it is.
        if (j >= templ.size()) {
            out.append(templ.substr(i));
            break;
        }
        char verb = templ[j];
        if (verb == '%') {
            out += '%';
            i = j;
            continue;
        }
        // An unknown verb is copied together with any width and takes no argument.
        if (verb != 'd' && verb != 's' && verb != 'v' && verb != 'x') {
            out.append(templ.substr(i, j - i + 1));
            i = j;
            continue;
        }
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            i = j;
            continue;
        }
        const FormatArg& a = args[next++];
        switch (verb) {
        // Text given to %d or %x is wrapped as "%!d(text)" instead of being converted; only %x
        // uses the width.
        case 'd': out += a.isNumber ? std::to_string(a.number) : "%!d(" + a.text + ")"; break;
        case 'x': out += a.isNumber ? hexPadded(a.number, width) : "%!x(" + a.text + ")"; break;
        // %s and %v both print a number in decimal and print text as it is.
        default: out += plain(a); break;
        }
        i = j;
    }
    return out;
}

std::string fatalLine(const std::tm& t, std::string_view message) {
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    std::string line(buf);
    line.append(message);
    line += '\n';
    return line;
}

std::tm localNow() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    // localtime_r fills this local struct instead of a shared static one, so concurrent callers do
    // not overwrite each other.
    localtime_r(&now, &t);
    return t;
}

std::string_view levelPrefix(Level level) {
    switch (level) {
    case Level::Trace: return "TRA | ";
    case Level::Debug: return "DEB | ";
    case Level::Info: return "INF | ";
    case Level::Warning: return "WAR | ";
    case Level::Error: return "ERR | ";
    }
    return "ERR | ";
}

std::optional<Level> levelNamed(std::string_view name) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"trace", Level::Trace},     {"debug", Level::Debug}, {"info", Level::Info},
        {"warning", Level::Warning}, {"error", Level::Error},
    };
    // The name is matched without ASCII case, so "INFO" and "Info" both give Level::Info.
    for (auto [n, l] : kNames)
        if (equalsIgnoringCase(n, name)) return l;
    return std::nullopt;
}

namespace {

// Length of the well-formed UTF-8 character at the start of s, or 0.
std::size_t utf8Length(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    // byte(0) reads s[0], so s must not be empty; logValue calls this only while bytes remain.
    unsigned char b = byte(0);
    if (b < 0x80) return 1;
    // C0 and C1 are excluded because they could only start overlong two-byte forms.
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        // cont checks the bounds, so a sequence cut short at the end gives 0 instead of reading
        // past it.
        if (!cont(1) || !cont(2)) return 0;
        if (b == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
        if (b == 0xED && byte(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (b == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (b == 0xF4 && byte(1) > 0x8F) return 0;  // past U+10FFFF
        return 4;
    }
    // Continuation bytes, C0, C1 and F5 to FF are never valid leads.
    return 0;
}

void appendHex(std::string& out, const char* lead, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%02x", lead, value & 0xffu);
    out += buf;
}

}  // namespace

std::string logValue(std::string_view value, std::size_t limit) {
    std::string out;
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t n = utf8Length(value.substr(i));
        // The loop stops before a character that would cross the limit, so a multi-byte character
        // is never split. An invalid byte counts as one.
        if (i + (n ? n : 1) > limit) break;
        unsigned char b = static_cast<unsigned char>(value[i]);
        // An invalid byte is escaped alone and decoding resumes at the next byte.
        if (n == 0) {
            appendHex(out, "\\x", b);
            n = 1;
        } else if (b < 0x20 || b == 0x7F) {
            appendHex(out, "\\x", b);
        } else if (b == '\\') {
            out += "\\\\";
        } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0) {
            appendHex(out, "\\u00", static_cast<unsigned char>(value[i + 1]));
        } else {
            out.append(value.substr(i, n));
        }
        i += n;
    }
    // With limit 256, a value of 300 ASCII bytes gives its first 256 bytes and then "... (300
    // bytes)".
    if (i < value.size()) out += "... (" + std::to_string(value.size()) + " bytes)";
    return out;
}

Log::Log(Level level, Sink sink, Exit exit) : shared_(std::make_shared<Shared>()) {
    shared_->level = level;
    shared_->sink = std::move(sink);
    shared_->exit = std::move(exit);
}

Log::Log(std::shared_ptr<Shared> shared, std::string prefix) : shared_(std::move(shared)), name_(std::move(prefix)) {}

void Log::setLevel(Level level) {
    std::lock_guard g(shared_->lock);
    shared_->level = level;
}

Level Log::level() const {
    std::lock_guard g(shared_->lock);
    return shared_->level;
}

// The enum's numbers are compared: at Info, Debug is off and Warning is on.
bool Log::enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(this->level()); }

void Log::write(Level level, std::string_view message) const {
    if (enabled(level)) writeLine(level, logValue(message));
}

void Log::writeLine(Level level, std::string_view message) const {
    if (!enabled(level)) return;
    std::string line(levelPrefix(level));
    line += name_;
    line.append(message);
    line += '\n';
    // Only the sink call is serialised, so lines from different threads never reach the sink at
    // the same moment.
    std::lock_guard g(shared_->lock);
    if (shared_->sink) shared_->sink(line);
}

// The fatal line is written whatever the level. When no exit function is set, the call returns to
// its caller.
void Log::fatal(std::string_view message) const {
    std::string line("FAT | ");
    line += name_;
    line.append(logValue(message));
    line += '\n';
    Exit exit;
    {
        std::lock_guard g(shared_->lock);
        if (shared_->sink) shared_->sink(line);
        exit = shared_->exit;
    }
    // exit is called after the lock is released, so an exit function that logs does not block on
    // the non-recursive mutex.
    if (exit) exit(1);
}

// Prefixes add up: sub("a").sub("b") puts "a | b | " before each message.
Log Log::sub(std::string_view name) const {
    std::string prefix = name_;
    prefix.append(name);
    prefix += " | ";
    return Log(shared_, std::move(prefix));
}

bool validUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        unsigned min, cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07u;
        } else {
            return false;
        }
        // The sequence needs extra bytes after its lead; fewer means it is cut short.
        if (text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        // Comparing with each length's minimum rejects overlong forms, such as C0 80 decoding to
        // 0. ED A0 80 is rejected as the surrogate D800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Only A to Z are folded; other bytes must be equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace marlin::core

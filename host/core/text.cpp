#include "core/text.hpp"

#include <cstdio>

namespace marlin::core {

namespace {

std::string hexPadded(long long n, std::size_t width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
    std::string s(buf);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

std::string plain(const FormatArg& a) { return a.isNumber ? std::to_string(a.number) : a.text; }

}  // namespace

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
        if (templ[j] == '0') {
            ++j;
            while (j < templ.size() && templ[j] >= '0' && templ[j] <= '9') {
                width = width * 10 + static_cast<std::size_t>(templ[j] - '0');
                ++j;
            }
        }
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
        case 'd': out += a.isNumber ? std::to_string(a.number) : "%!d(" + a.text + ")"; break;
        case 'x': out += a.isNumber ? hexPadded(a.number, width) : "%!x(" + a.text + ")"; break;
        default: out += plain(a); break;
        }
        i = j;
    }
    return out;
}

std::string fatalLine(const std::tm& t, std::string_view message) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string line(buf);
    line.append(message);
    line += '\n';
    return line;
}

std::tm localNow() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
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

Log::Log(Level level, Sink sink, Exit exit)
    : shared_(std::make_shared<Shared>()) {
    shared_->level = level;
    shared_->sink = std::move(sink);
    shared_->exit = std::move(exit);
}

Log::Log(std::shared_ptr<Shared> shared, std::string prefix)
    : shared_(std::move(shared)), name_(std::move(prefix)) {}

void Log::setLevel(Level level) {
    std::lock_guard g(shared_->lock);
    shared_->level = level;
}

Level Log::level() const {
    std::lock_guard g(shared_->lock);
    return shared_->level;
}

bool Log::enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(this->level()); }

void Log::write(Level level, std::string_view message) const {
    if (!enabled(level)) return;
    std::string line(levelPrefix(level));
    line += name_;
    line.append(message);
    line += '\n';
    std::lock_guard g(shared_->lock);
    if (shared_->sink) shared_->sink(line);
}

void Log::fatal(std::string_view message) const {
    std::string line("FAT | ");
    line += name_;
    line.append(message);
    line += '\n';
    Exit exit;
    {
        std::lock_guard g(shared_->lock);
        if (shared_->sink) shared_->sink(line);
        exit = shared_->exit;
    }
    if (exit) exit(1);
}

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
        if (text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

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

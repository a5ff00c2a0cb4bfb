/*
 * Builds a Config by starting from the defaults, parsing the text as JSON and reading each known
 * section through a Reader that records every key it asks for. Each read checks the value's type
 * and range and overwrites a default only when the key is present. Each Reader's done() then
 * refuses any key it never asked for. After every section is read, check() enforces the rules that
 * span several fields. Every failure is a ConfigError naming the key by its dotted path, e.g.
 * "limits.max_body_bytes".
 */
#include "config/config.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace json = boost::json;

namespace marlin {

// Besides seeding the defaults, this list decides which members of "models" are read at all: any
// other key there is refused by that section's done().
const std::vector<std::string> kModelCodes = {"3",      "4m",   "4",           "claude", "llama", "DeepSeek",
                                              "google", "kimi", "qwen",        "glm",    "spark", "yi",
                                              "dalle",  "sd",   "cozeDrawing", "suno"};

Config default_config() {
  Config c;
  // Every code gets an offline provider, so the models map holds all codes even when the file
  // names none of them.
  for (const auto& code : kModelCodes) c.models[code] = ProviderConfig{};
  return c;
}

bool is_loopback_address(const std::string& address) {
  boost::system::error_code ec;
  // The error-code form of make_address turns a host name or malformed text into false instead of
  // an exception.
  const auto a = boost::asio::ip::make_address(address, ec);
  return !ec && a.is_loopback();
}

namespace {

// Reads one object's members into fields, refusing unknown keys so that
// a misspelt setting is noticed instead of silently ignored.
class Reader {
 public:
  // Holds a reference to the object, so a Reader must not outlive the parsed JSON value it reads.
  Reader(const json::object& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  // Called once every known key has been read.
  void done() const {
    // Must run after every read of this object: a key is known only once get() has been called for
    // it.
    for (const auto& kv : obj_) {
      if (!seen_.count(std::string(kv.key()))) {
        throw ConfigError("unknown setting \"" + name(kv.key()) + "\"");
      }
    }
  }

  const json::value* get(std::string_view key) {
    // The key is marked as seen even when it is absent, so asking for an optional key never makes
    // done() fail.
    seen_.insert(std::string(key));
    return obj_.if_contains(key);
  }

  // An absent key leaves out untouched, keeping the default.
  void string(std::string_view key, std::string& out) {
    if (const auto* v = get(key)) {
      if (!v->is_string()) throw ConfigError("\"" + name(key) + "\" must be a text");
      out = std::string(v->as_string());
    }
  }

  void boolean_mode(std::string_view key, bool& out, std::string_view when_true, std::string_view when_false) {
    std::string s;
    string(key, s);
    // An empty text counts as absent. Example: "mode": "keys" sets open_access to false, and
    // "mode": "" keeps the default.
    if (s.empty()) return;
    if (s == when_true) out = true;
    else if (s == when_false) out = false;
    else
      throw ConfigError("\"" + name(key) + "\" must be \"" + std::string(when_true) + "\" or \"" +
                        std::string(when_false) + "\"");
  }

  template <class Int>
  void integer(std::string_view key, Int& out, long long min, long long max) {
    if (const auto* v = get(key)) {
      if (!v->is_int64() && !v->is_uint64()) throw ConfigError("\"" + name(key) + "\" must be an integer");
      // A number with a fraction, such as 1.5 or 1.0, is refused above. A value too large for long
      // long turns negative under this cast, and every min used here is 0 or more, so it is
      // refused as out of range.
      const long long n = v->is_int64() ? v->as_int64() : static_cast<long long>(v->as_uint64());
      if (n < min || n > max) {
        throw ConfigError("\"" + name(key) + "\" must be between " + std::to_string(min) + " and " +
                          std::to_string(max));
      }
      // The range check has already bounded n to a max that fits the target type, e.g. 65535 for
      // the uint16_t port.
      out = static_cast<Int>(n);
    }
  }

  void strings(std::string_view key, std::vector<std::string>& out) {
    if (const auto* v = get(key)) {
      if (!v->is_array()) throw ConfigError("\"" + name(key) + "\" must be a list of texts");
      // A list given in the file replaces the default instead of extending it: "cors_origins": []
      // leaves no origins.
      out.clear();
      for (const auto& e : v->as_array()) {
        if (!e.is_string()) throw ConfigError("\"" + name(key) + "\" must be a list of texts");
        out.emplace_back(e.as_string());
      }
    }
  }

  const json::object* object(std::string_view key) {
    if (const auto* v = get(key)) {
      if (!v->is_object()) throw ConfigError("\"" + name(key) + "\" must be an object");
      return &v->as_object();
    }
    return nullptr;
  }

  std::string name(std::string_view key) const {
    // Nested Readers carry their parents' path, so key "provider" under path "models.claude" is
    // reported as "models.claude.provider".
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

 private:
  const json::object& obj_;
  std::string path_;
  std::set<std::string> seen_;
};

constexpr long long kMaxInt = std::numeric_limits<int>::max();
// 2^40 bytes (1 TiB) is the upper bound for the byte-size limits.
constexpr long long kBig = 1LL << 40;

ProviderKind provider_kind(const std::string& s, const std::string& where) {
  if (s == "offline") return ProviderKind::offline;
  if (s == "openai") return ProviderKind::openai;
  if (s == "gemini") return ProviderKind::gemini;
  if (s == "images") return ProviderKind::images;
  throw ConfigError("\"" + where + "\" must be one of \"offline\", \"openai\", \"gemini\", \"images\"");
}

void check(const Config& c) {
  // Any address that is not loopback must still parse as an IP and must have TLS.
  // is_loopback_address also returns false for text that does not parse, so the address is parsed
  // again here to tell the two cases apart.
  if (!is_loopback_address(c.address)) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(c.address, ec);
    if (ec) throw ConfigError("\"listen.address\" must be an IP address, not \"" + c.address + "\"");
    if (c.tls_certificate.empty() || c.tls_private_key.empty()) {
      throw ConfigError("listening on " + c.address +
                        " (not loopback) needs TLS: set \"listen.tls_certificate\" and "
                        "\"listen.tls_private_key\"");
    }
  }
  // Even on loopback, setting a certificate without its key, or the reverse, is refused.
  if (c.tls_certificate.empty() != c.tls_private_key.empty()) {
    throw ConfigError("\"listen.tls_certificate\" and \"listen.tls_private_key\" go together");
  }
  // Keys mode with no keys would let no one in.
  if (!c.open_access && c.access_keys.empty()) {
    throw ConfigError("\"access.mode\" is \"keys\" but \"access.keys\" is empty");
  }
  for (const auto& [code, p] : c.models) {
    // Only the offline provider works without an upstream address.
    if (p.kind != ProviderKind::offline && p.base_url.empty()) {
      throw ConfigError("\"models." + code + ".base_url\" is needed for its provider");
    }
  }
  if (c.speech_upstream && c.speech_url.empty()) {
    throw ConfigError("\"speech.url\" is needed when \"speech.provider\" is \"upstream\"");
  }
  if (c.dictation_scheme != "ws" && c.dictation_scheme != "wss") {
    throw ConfigError("\"dictation.scheme\" must be \"ws\" or \"wss\"");
  }
  if (c.dictation_path.empty() || c.dictation_path.front() != '/') {
    throw ConfigError("\"dictation.path\" must start with /");
  }
  // A speech service takes all four; with none set there is none.
  const std::pair<const char*, const std::string*> speech_service[] = {{"host", &c.dictation_host},
                                                                       {"app_id", &c.dictation_app_id},
                                                                       {"api_key", &c.dictation_api_key},
                                                                       {"api_secret", &c.dictation_api_secret}};
  // All four dictation settings are looked at first. Then the first empty one is named, e.g. with
  // only host set, the error names "dictation.app_id".
  bool any_set = false;
  for (const auto& [name, value] : speech_service) any_set = any_set || !value->empty();
  for (const auto& [name, value] : speech_service) {
    if (any_set && value->empty()) {
      throw ConfigError("\"dictation." + std::string(name) +
                        "\" is needed: a speech service takes \"host\", \"app_id\", \"api_key\" and \"api_secret\"");
    }
  }
}

}  // namespace

Config parse_config(const std::string& json_text) {
  // Starting from the defaults means any key the file leaves out keeps its default value.
  Config c = default_config();
  boost::system::error_code ec;
  json::value root = json::parse(json_text, ec);
  if (ec) throw ConfigError("configuration is not valid JSON: " + ec.message());
  if (!root.is_object()) throw ConfigError("configuration must be a JSON object");

  {
    // The Readers refer into root, which lives until the end of this function. The sections only
    // fill fields, so their order affects which error is reported first and nothing else.
    Reader r(root.as_object(), "");
    if (const auto* o = r.object("listen")) {
      Reader l(*o, "listen");
      l.string("address", c.address);
      l.integer("port", c.port, 0, 65535);
      l.string("tls_certificate", c.tls_certificate);
      l.string("tls_private_key", c.tls_private_key);
      l.done();
    }
    r.strings("cors_origins", c.cors_origins);
    if (const auto* o = r.object("limits")) {
      Reader l(*o, "limits");
      l.integer("max_header_bytes", c.max_header_bytes, 1024, 1 << 20);
      l.integer("max_body_bytes", c.max_body_bytes, 1024, kBig);
      l.integer("max_upload_bytes", c.max_upload_bytes, 1, kBig);
      l.integer("idle_timeout_seconds", c.idle_timeout_seconds, 1, 86400);
      l.integer("request_timeout_seconds", c.request_timeout_seconds, 1, 86400);
      l.integer("max_connections", c.max_connections, 1, 1000000);
      l.integer("header_timeout_seconds", c.header_timeout_seconds, 1, 3600);
      l.integer("min_body_bytes_per_second", c.min_body_bytes_per_second, 0, kBig);
      l.integer("max_websockets", c.max_websockets, 0, 10000000);
      l.integer("websocket_timeout_seconds", c.websocket_timeout_seconds, 2, 86400);
      l.integer("threads", c.threads, 0, 1024);
      l.integer("max_body_memory_bytes", c.max_body_memory_bytes, 1024, kBig);
      l.done();
    }
    if (const auto* o = r.object("access")) {
      Reader a(*o, "access");
      a.boolean_mode("mode", c.open_access, "open", "keys");
      a.strings("keys", c.access_keys);
      a.done();
    }
    if (const auto* o = r.object("info")) {
      Reader i(*o, "info");
      i.string("notice", c.notice);
      i.string("app_version", c.app_version);
      i.done();
    }
    r.string("database", c.database);
    if (const auto* o = r.object("offline")) {
      Reader off(*o, "offline");
      off.integer("chunk_bytes", c.offline_chunk_bytes, 1, 1 << 20);
      off.integer("interval_ms", c.offline_interval_ms, 0, 60000);
      off.done();
    }
    if (const auto* o = r.object("upstream")) {
      Reader u(*o, "upstream");
      u.integer("connect_timeout_seconds", c.upstream_connect_timeout_seconds, 1, 3600);
      u.integer("read_timeout_seconds", c.upstream_read_timeout_seconds, 1, 3600);
      u.done();
    }
    if (const auto* o = r.object("models")) {
      Reader m(*o, "models");
      // Only the known codes are looked up. Any other member of "models" is never read and fails
      // at m.done().
      for (const auto& code : kModelCodes) {
        if (const auto* mo = m.object(code)) {
          Reader p(*mo, "models." + code);
          auto& pc = c.models[code];
          std::string kind;
          p.string("provider", kind);
          // With no provider given, the code keeps its earlier kind, offline by default. Otherwise
          // the text must name one of the four kinds.
          if (!kind.empty()) pc.kind = provider_kind(kind, "models." + code + ".provider");
          p.string("base_url", pc.base_url);
          p.string("api_key", pc.api_key);
          p.string("model", pc.model);
          p.string("image_size", pc.image_size);
          p.done();
        }
      }
      m.done();
    }
    if (const auto* o = r.object("speech")) {
      Reader s(*o, "speech");
      s.boolean_mode("provider", c.speech_upstream, "upstream", "espeak");
      s.string("espeak_path", c.espeak_path);
      s.string("espeak_voice", c.espeak_voice);
      s.integer("max_chars", c.speech_max_chars, 1, 100000);
      s.integer("timeout_seconds", c.speech_timeout_seconds, 1, 600);
      s.integer("max_processes", c.speech_max_processes, 1, 1024);
      s.integer("queue_seconds", c.speech_queue_seconds, 0, 3600);
      s.string("url", c.speech_url);
      s.string("api_key", c.speech_api_key);
      s.string("model", c.speech_model);
      s.string("voice", c.speech_voice);
      s.done();
    }
    if (const auto* o = r.object("dictation")) {
      Reader d(*o, "dictation");
      d.string("scheme", c.dictation_scheme);
      d.string("host", c.dictation_host);
      d.string("path", c.dictation_path);
      d.string("app_id", c.dictation_app_id);
      d.string("api_key", c.dictation_api_key);
      d.string("api_secret", c.dictation_api_secret);
      d.done();
    }
    if (const auto* o = r.object("upload")) {
      Reader u(*o, "upload");
      u.string("pdftotext_path", c.pdftotext_path);
      u.integer("timeout_seconds", c.pdf_timeout_seconds, 1, 600);
      u.integer("max_processes", c.pdf_max_processes, 1, 1024);
      u.integer("queue_seconds", c.pdf_queue_seconds, 0, 3600);
      u.integer("pdf_memory_mib", c.pdf_memory_mib, 32, 1 << 20);
      u.integer("pdf_cpu_seconds", c.pdf_cpu_seconds, 1, 3600);
      u.integer("pdf_max_text_bytes", c.pdf_max_text_bytes, 1024, kBig);
      u.done();
    }
    // Checked last, after every section has been read.
    r.done();
  }
  // Runs after all reading, so the rules across fields see the final values whatever order the
  // keys had in the file.
  check(c);
  return c;
}

Config load_config_file(const std::string& path) {
  // The whole file is read unchanged into one string, and all parsing and checking is left to
  // parse_config.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError("cannot read configuration file " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_config(ss.str());
}

}  // namespace marlin

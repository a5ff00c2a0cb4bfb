#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace marlin {

// The sixteen model codes the page may send, in the menu's order.
extern const std::vector<std::string> kModelCodes;

enum class ProviderKind { offline, openai, gemini, images };

struct ProviderConfig {
  ProviderKind kind = ProviderKind::offline;
  std::string base_url;  // e.g. https://api.example.com/v1
  std::string api_key;
  std::string model;  // the upstream's model name
  std::string image_size = "1024x1024";
};

struct Config {
  // listen
  std::string address = "127.0.0.1";
  std::uint16_t port = 8790;
  std::string tls_certificate;  // PEM chain file
  std::string tls_private_key;  // PEM key file

  std::vector<std::string> cors_origins = {"marlin://app.localhost", "http://marlin.localhost"};

  // limits
  std::size_t max_header_bytes = 16 * 1024;
  // A prompt with a large phone photo as a data URL, and its text. Measured:
  // 12-megapixel JPEGs at quality 90 of 5.2 and 6.7 MB are data URLs of 7.0
  // and 9.0 MB (base64 adds a third; JSON escapes none of its characters).
  // 12 MiB takes a JPEG of up to about 9 MB with its question.
  std::size_t max_body_bytes = 12 * 1024 * 1024;
  std::size_t max_upload_bytes = 10 * 1024 * 1024;
  int idle_timeout_seconds = 30;
  int request_timeout_seconds = 120;
  std::size_t max_connections = 256;             // HTTP requests; /wss sockets have their own allowance
  int header_timeout_seconds = 10;               // to send a whole header block once it has begun
  std::size_t min_body_bytes_per_second = 1024;  // after header_timeout_seconds of grace
  std::size_t max_websockets = 8192;             // about 12 KiB each in the service (measured), see the README
  int websocket_timeout_seconds = 60;            // pinged at half of it, closed when silent for all of it
  unsigned threads = 0;                          // connection threads; 0: one per core
  // Request bodies in flight across the whole process; past it a 503.
  std::size_t max_body_memory_bytes = 1024 * 1024 * 1024;

  // access keys: open mode accepts any non-empty key
  bool open_access = true;
  std::vector<std::string> access_keys;

  // service info
  std::string notice = "<p>欢迎使用 Marlin 聊天服务。</p>";
  std::string app_version = "2.0.5";
  std::string database = ":memory:";

  // offline provider pacing
  std::size_t offline_chunk_bytes = 5;
  int offline_interval_ms = 40;

  // outbound requests
  int upstream_connect_timeout_seconds = 10;
  int upstream_read_timeout_seconds = 60;

  std::map<std::string, ProviderConfig> models;  // every code present

  // speech
  bool speech_upstream = false;
  std::string espeak_path = "espeak-ng";
  std::string espeak_voice = "cmn";
  std::size_t speech_max_chars = 1000;
  int speech_timeout_seconds = 15;
  std::size_t speech_max_processes = 4;  // synthesis processes at once; the rest queue
  int speech_queue_seconds = 60;
  std::string speech_url;  // OpenAI-style /audio/speech endpoint
  std::string speech_api_key;
  std::string speech_model = "tts-1";
  std::string speech_voice = "alloy";

  // dictation URL signing: no speech service unless all four of host, app
  // id, key and secret are set
  std::string dictation_scheme = "wss";
  std::string dictation_host;
  std::string dictation_path = "/v2/iat";
  std::string dictation_app_id;
  std::string dictation_api_key;
  std::string dictation_api_secret;
  bool dictation_configured() const {
    return !dictation_host.empty() && !dictation_app_id.empty() && !dictation_api_key.empty() &&
           !dictation_api_secret.empty();
  }

  // uploads
  std::string pdftotext_path = "pdftotext";
  int pdf_timeout_seconds = 20;
  std::size_t pdf_max_processes = 4;
  int pdf_queue_seconds = 30;
  // Fences around each pdftotext: a small PDF can inflate to gigabytes.
  // Address space, not resident memory: it starts at about 30 MiB.
  std::size_t pdf_memory_mib = 512;
  int pdf_cpu_seconds = 15;
  std::size_t pdf_max_text_bytes = 10 * 1024 * 1024;  // more is killed and refused
};

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Defaults for every value, every model code on the offline provider.
Config default_config();

// Parses the JSON text of a configuration file over the defaults and checks it.
// Throws ConfigError with a message naming the offending key.
Config parse_config(const std::string& json_text);
Config load_config_file(const std::string& path);

bool is_loopback_address(const std::string& address);

}  // namespace marlin

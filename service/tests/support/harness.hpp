#pragma once
// Loopback test support: the service on its own thread, a blocking HTTP
// client, and a scripted fake upstream. Everything binds 127.0.0.1.
#include "config/config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace marlin::test {

// A Config for tests: port 0, fast offline pacing, every code offline.
Config test_config();

class ServiceRunner {
 public:
  explicit ServiceRunner(Config config);
  ~ServiceRunner();
  std::uint16_t port() const { return port_; }
  std::size_t open_connections() const;
  std::size_t open_websockets() const;
  // Run before each request is handled, on the connection's own thread.
  void set_test_hook(std::function<void(const std::string& header_value, const boost::asio::any_io_executor&)> hook);

 private:
  boost::asio::io_context io_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

struct Response {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::vector<std::string> pieces;  // body pieces as they were read
  std::string header(const std::string& name) const;
};

struct RequestParts {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request on a fresh connection; reads the whole answer.
Response http(std::uint16_t port, const RequestParts& parts);

// Convenience for the chat endpoint with the page's header and body form.
std::string chat_body(const std::string& q, const std::string& model, const std::string& chat_msg = "\"\"",
                      const std::string& token = "", const std::string& img = "", const std::string& file = "");
Response send_chat(std::uint16_t port, const std::string& body);

struct RawResult {
  std::string data;
  bool closed = false;  // the server closed the connection
};
// Sends raw bytes and reads until the server closes or the time is up.
RawResult raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout);

// Multipart body with one file field; returns {content type, body}.
std::pair<std::string, std::string> multipart_file(const std::string& field, const std::string& filename,
                                                   const std::string& data);
// A one-page PDF showing the given ASCII text.
std::string tiny_pdf(const std::string& text);

// ---- fake upstream ------------------------------------------------------------

struct UpstreamSeen {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::size_t body_size = 0;
};

class Responder {
 public:
  explicit Responder(boost::asio::ip::tcp::socket& s) : socket_(s) {}
  void head(unsigned status, const std::string& content_type);  // chunked
  void chunk(const std::string& bytes);
  void end();
  void whole(unsigned status, const std::string& content_type, const std::string& body);
  void pause(std::chrono::milliseconds d);
  // Waits until the service closes the connection; false on timeout.
  bool wait_closed(std::chrono::milliseconds timeout);

 private:
  boost::asio::ip::tcp::socket& socket_;
};

class FakeUpstream {
 public:
  using Script = std::function<void(const UpstreamSeen&, Responder&)>;
  explicit FakeUpstream(Script script);
  ~FakeUpstream();
  std::uint16_t port() const { return port_; }
  std::string base_url(const std::string& path = "/v1") const;
  std::vector<UpstreamSeen> seen() const;
  // Set when a script's wait_closed saw the service hang up.
  bool saw_close() const;
  void note_close();
  bool wait_for_close(std::chrono::milliseconds timeout);
  // Request bodies are neither kept nor held while the script runs (for
  // tests that measure the service's own memory); seen() gives their sizes only.
  void drop_bodies();

 private:
  void serve();
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Script script_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UpstreamSeen> seen_;
  bool closed_ = false;
  std::vector<std::thread> workers_;
  std::thread acceptor_thread_;
  bool stopping_ = false;
  bool drop_bodies_ = false;
};

}  // namespace marlin::test

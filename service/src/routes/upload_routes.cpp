// The upload endpoint: a UTF-8 text file is answered with its own text; a
// PDF is written to a private temporary file for pdftotext, within bounds
// of time, memory and text size.
#include "routes/upload_routes.hpp"

#include "common/json_string.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8_validate.hpp"
#include "process/subprocess.hpp"
#include "routes/multipart.hpp"

#include <boost/beast/http.hpp>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace marlin {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

// Control characters that JSON writes as six-byte \u escapes are not text:
// they are dropped. Tab, line feed, form feed (page ends in pdftotext's
// output) and carriage return stay. So the reply is at most twice the
// text (a quotation mark or backslash becomes two bytes), not six times.
bool kept_in_text(unsigned char c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The 200 service reply to an upload whose data is the file's text, written
// straight from it; a text of nothing but control characters is refused.
HttpResponse text_service_reply(std::string_view file_text) {
  std::string body = R"({"code":1,"message":"文件读取成功","data":)";
  std::size_t dropped = 0;
  for (char c : file_text) dropped += !kept_in_text(static_cast<unsigned char>(c));
  if (dropped == file_text.size()) return service_reply(422, 0, "该文件中没有可读取的文字");
  // Sized once: the text plus an escape byte for each character that needs one.
  std::size_t escapes = 0;
  for (char c : file_text) escapes += c == '"' || c == '\\' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  body.reserve(body.size() + file_text.size() - dropped + escapes + 3);
  json_text::append(body, file_text, json_text::controls::drop);
  body += '}';
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// A private temporary file, removed when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(std::string_view data) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/marlin-upload-XXXXXX";
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) {
        ::close(fd);
        ::unlink(path_.c_str());
        throw std::runtime_error("cannot write a temporary file");
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

UploadRoutes::UploadRoutes(const Config& config) : config_(config), pdf_processes_(config.pdf_max_processes) {}

net::awaitable<Reply> UploadRoutes::upload_file(const HttpRequest& req) {
  const auto boundary = multipart_boundary(req[http::field::content_type]);
  if (!boundary) co_return service_reply(400, 0, "请求格式错误：应为 multipart/form-data");
  const auto part = find_multipart_part(req.body(), *boundary, "kimiFile");
  if (!part) co_return service_reply(400, 0, "没有收到文件（字段 kimiFile）");
  const std::string_view data = part->data;
  if (data.size() > config_.max_upload_bytes) {
    co_return service_reply(413, 0,
                            "文件过大，最大 " + std::to_string(config_.max_upload_bytes / (1024 * 1024)) + " MiB");
  }
  if (data.empty()) co_return service_reply(422, 0, "文件是空的");

  if (data.substr(0, 5) == "%PDF-") {
    std::optional<TempFile> file;
    try {
      file.emplace(data);
    } catch (const std::exception& e) {
      log::error("upload: ", text::log_value(e.what()));
      co_return service_reply(500, 0, "文件处理失败，请稍后再试");
    }
    const auto permit = co_await pdf_processes_.acquire(std::chrono::seconds(config_.pdf_queue_seconds));
    if (!permit) {
      log::warn("upload: no PDF slot came free in time");
      co_return service_reply(503, 0, "文件处理繁忙，请稍后再试");
    }
    const std::vector<std::string> argv = {config_.pdftotext_path, "-q", "-enc", "UTF-8", file->path(), "-"};
    const ProcessLimits limits{config_.pdf_memory_mib * 1024 * 1024, config_.pdf_cpu_seconds};
    ProcessResult r = co_await run_process(argv, {}, std::chrono::seconds(config_.pdf_timeout_seconds),
                                           config_.pdf_max_text_bytes, limits);
    if (r.timed_out || r.output_too_large || r.signal != 0) {
      // Over a fence: killed by its memory or CPU limit, its time or its text's size.
      log::warn("upload: pdftotext stopped (timed out ", r.timed_out, ", text too large ", r.output_too_large,
                ", signal ", r.signal, ")");
      co_return service_reply(422, 0, "该 PDF 文件过大或过于复杂，无法读取");
    }
    if (!r.started || r.exit_code != 0) co_return service_reply(422, 0, "无法读取该 PDF 文件");
    if (!text::is_valid_utf8(r.output)) co_return service_reply(422, 0, "无法读取该 PDF 文件");
    if (text::trim(r.output).empty()) co_return service_reply(422, 0, "该 PDF 文件中没有可读取的文字");
    co_return text_service_reply(r.output);
  }

  std::string_view content = data;
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);  // byte-order mark
  if (!text::is_valid_utf8(content) || content.find('\0') != std::string_view::npos) {
    co_return service_reply(415, 0, "不支持该文件类型，请上传 UTF-8 文本文件或 PDF 文件");
  }
  co_return text_service_reply(content);
}

}  // namespace marlin

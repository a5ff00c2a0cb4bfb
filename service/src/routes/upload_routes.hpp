#pragma once
// The upload endpoint: a text file's or a PDF's text, for the page to quote.
#include "common/limiter.hpp"
#include "config/config.hpp"
#include "routes/reply.hpp"

#include <boost/asio/awaitable.hpp>

namespace marlin {

class UploadRoutes {
 public:
  explicit UploadRoutes(const Config& config);

  boost::asio::awaitable<Reply> upload_file(const HttpRequest& req);

 private:
  const Config& config_;
  Limiter pdf_processes_;
};

}  // namespace marlin

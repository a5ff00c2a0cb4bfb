// Bounded helper processes and limits under load. Everything stays on
// loopback and is bounded in count and time.
#include "harness.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>

namespace marlin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in helper that notes how many copies of it run at once, takes
// its time, then prints its output.
class FakeTool {
 public:
  FakeTool(const std::string& name, const std::string& output_printf, double seconds) {
    dir_ = fs::path(testing::TempDir()) / ("marlin-fake-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "running");
    path_ = (dir_ / name).string();
    std::ofstream(path_) << "#!/bin/sh\n"
                         << "cat >/dev/null\n"
                         << "touch '" << (dir_ / "running").string() << "/'$$\n"
                         << "ls '" << (dir_ / "running").string() << "' | wc -l >> '" << (dir_ / "counts").string()
                         << "'\n"
                         << "sleep " << seconds << "\n"
                         << "printf '" << output_printf << "'\n"
                         << "rm '" << (dir_ / "running").string() << "/'$$\n";
    ::chmod(path_.c_str(), 0755);
  }
  ~FakeTool() { fs::remove_all(dir_); }
  const std::string& path() const { return path_; }
  // The most copies seen running at once, and how many ran.
  std::pair<int, int> seen() const {
    std::ifstream in(dir_ / "counts");
    int most = 0, runs = 0;
    for (int n; in >> n; ++runs) most = std::max(most, n);
    return {most, runs};
  }

 private:
  fs::path dir_;
  std::string path_;
};

const std::string kWavHead =
    "RIFF\\377\\377\\377\\177WAVEfmt \\020\\000\\000\\000\\001\\000\\001\\000\\042V\\000\\000D\\254\\000\\000\\002\\000\\020\\000"
    "data\\000\\360\\377\\177";

TEST(Processes, SpeechSynthesisIsBoundedAndQueued) {
  FakeTool espeak("espeak-ng", kWavHead + "abcdabcd", 0.3);
  Config c = test_config();
  c.espeak_path = espeak.path();
  c.speech_max_processes = 2;
  c.speech_queue_seconds = 30;
  ServiceRunner svc(c);
  std::vector<std::future<Response>> all;
  for (int i = 0; i < 8; ++i) {
    all.push_back(std::async(std::launch::async, [&] {
      return http(svc.port(), {"POST", "/chat/tts", R"({"text":"你好","token":""})", {{"Content-Type", "application/json"}}});
    }));
  }
  for (auto& f : all) {
    const Response r = f.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.size(), 52u);
    EXPECT_EQ(r.body.substr(44), "abcdabcd");
  }
  EXPECT_EQ(espeak.seen(), std::make_pair(2, 8));
}

TEST(Processes, WaitsOverTheQueueTimeAreRefusedReadably) {
  FakeTool espeak("espeak-ng", kWavHead, 2);
  FakeTool pdftotext("pdftotext", "text of the pdf", 2);
  Config c = test_config();
  c.espeak_path = espeak.path();
  c.pdftotext_path = pdftotext.path();
  c.speech_max_processes = 1;
  c.pdf_max_processes = 1;
  c.speech_queue_seconds = 0;
  c.pdf_queue_seconds = 0;
  ServiceRunner svc(c);
  const auto [type, body] = multipart_file("kimiFile", "a.pdf", tiny_pdf("hello"));
  auto speak = [&] {
    return http(svc.port(), {"POST", "/chat/tts", R"({"text":"你好","token":""})", {{"Content-Type", "application/json"}}});
  };
  auto upload = [&] { return http(svc.port(), {"POST", "/chat/uploadFile", body, {{"Content-Type", type}}}); };
  auto first_speech = std::async(std::launch::async, speak);
  auto first_pdf = std::async(std::launch::async, upload);
  std::this_thread::sleep_for(700ms);  // both helpers are running by now
  const Response busy_speech = speak();
  const Response busy_pdf = upload();
  for (const Response* r : {&busy_speech, &busy_pdf}) {
    EXPECT_EQ(r->status, 503u);
    const auto reply = boost::json::parse(r->body);
    EXPECT_EQ(reply.at("code").as_int64(), 0);
    EXPECT_NE(std::string(reply.at("message").as_string()).find("繁忙"), std::string::npos);
  }
  EXPECT_EQ(first_speech.get().status, 200u);
  const Response pdf = first_pdf.get();
  EXPECT_EQ(pdf.status, 200u);
  EXPECT_EQ(boost::json::parse(pdf.body).at("data"), "text of the pdf");
}


}  // namespace
}  // namespace marlin::test

// Benchmark (not a test): time from start to the first completed load (the window appears then)
// and the PSS of the program with its WebKit processes, marlin-desk beside a bare WebKitGTK window
// loading the same tree from disk, in one run under an X server of its own.
#include <cstdio>
#include <iostream>

#include "../tests/integration/desktop_support.hpp"

using namespace marlin::desktop_support;

namespace {

long pssKb(pid_t pid) {
    std::string s = readFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
    auto at = s.find("\nPss:");
    return at == std::string::npos ? 0 : std::stol(s.substr(at + 5));
}

struct Sample {
    double startMs = -1;
    long pss = 0;
};

Sample measure(XServer& x, const std::vector<std::string>& argv, const std::string& title, const std::string& home) {
    Sample s;
    auto t0 = std::chrono::steady_clock::now();
    pid_t p = spawn(argv, {"DISPLAY=" + x.name(), "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config"}, "/dev/null");
    if (p <= 0) return s;
    auto shown = [&] {
        for (const auto& w : x.windowsNamed(title))
            if (w.width > 100) return true;
        return false;
    };
    if (waitFor(shown, 60s))
        s.startMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(3s);  // let the page settle
    s.pss = pssKb(p);
    for (const char* kind : {"WebKitWebProces", "WebKitNetworkPr", "WebKitGPUProces"})
        for (pid_t c : webProcessesOf(p, kind)) s.pss += pssKb(c);
    kill(p, SIGTERM);
    if (!waitExit(p, 20s)) {
        kill(p, SIGKILL);
        waitExit(p, 5s);
    }
    return s;
}

}  // namespace

int main() {
    XServer x;
    if (!x.display()) {
        std::cerr << "no X server\n";
        return 1;
    }
    char tmpl[] = "/tmp/marlin-desk-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string home = tmpl;
    const int runs = 3;
    std::printf("%-14s %4s %22s %14s\n", "program", "run", "start to first load ms", "PSS kB");
    for (int i = 0; i < runs; ++i) {
        fs::remove_all(home + "/config");
        Sample d = measure(x, {MARLIN_DESK}, "marlin-desk", home);
        std::printf("%-14s %4d %22.0f %14ld\n", "marlin-desk", i + 1, d.startMs, d.pss);
        fs::remove_all(home + "/bare");
        Sample b = measure(x, {MARLIN_BARE_WEBVIEW, MARLIN_TREE_DIR, home + "/bare"}, "bare-webview", home);
        std::printf("%-14s %4d %22.0f %14ld\n", "bare-webview", i + 1, b.startMs, b.pss);
    }
    fs::remove_all(home);
    return 0;
}

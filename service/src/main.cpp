// marlin-service [CONFIG.json]: the chat service behind the Marlin page.
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "listener/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <malloc.h>
#include <sys/resource.h>

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help"))) {
    std::cerr << "usage: marlin-service [CONFIG.json]\n";
    return argc > 2 ? 2 : 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (const char* name = std::getenv("MARLIN_LOG_LEVEL")) {
    if (const auto threshold = marlin::log::parse_level(name)) marlin::log::set_threshold(*threshold);
  }
#ifdef __GLIBC__
  // Large buffers (a prompt with a photo, its upstream request) get memory
  // of their own that goes back to the system when freed. Left to adjust
  // itself, the allocator keeps the megabytes of a finished request in a
  // thread's heap, and a long reply would hold them for nothing.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
  try {
    const marlin::Config config = argc == 2 ? marlin::load_config_file(argv[1]) : marlin::default_config();
    // Long-lived page sockets and held connections need descriptors: take
    // the hard limit.
    if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // This loop only accepts and waits for signals; the server runs its
    // connections on threads of its own.
    boost::asio::io_context io(1);
    marlin::Server server(io, config);
    server.start();
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
      server.stop();
      io.stop();
    });
    std::cout << "listening on " << server.url() << std::endl;  // tests read the port from this line
    marlin::run_loop(io);
  } catch (const std::exception& e) {
    marlin::log::error("marlin-service: ", marlin::text::log_value(e.what()));
    return 1;
  }
  return 0;
}

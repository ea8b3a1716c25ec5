// kestrova-local-server: a coordination server for development, demonstrations and
// end-to-end tests. Listens on 127.0.0.1 unless told otherwise.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/build_settings.hpp"
#include "local_server/http_service.hpp"

namespace ls = kestrova::local_server;

namespace {

// The usage text; --latest-version names this build's version unless told otherwise.
std::string usage() {
  return std::string(
             "usage: kestrova-local-server [--host ADDRESS] [--port N] [--port-file FILE]\n"
             "                             [--state FILE] [--key-file FILE] [--poll-after "
             "SECONDS]\n"
             "                             [--due-delay SECONDS] [--latest-version VERSION]\n"
             "\n"
             "The signing key of lease tokens and map tickets comes from --key-file or the\n"
             "environment variable KESTROVA_SERVER_KEY (at least 16 bytes).\n"
             "  --host ADDRESS        address to listen on (default 127.0.0.1)\n"
             "  --port N              port (default 0: the system picks a free one)\n"
             "  --port-file FILE      write the port to FILE once listening\n"
             "  --state FILE          keep the state in this JSON file across restarts\n"
             "  --poll-after SECONDS  poll interval handed to the clients (default 60)\n"
             "  --due-delay SECONDS   time from handing out an assignment to its due time (default "
             "120)\n"
             "  --latest-version V    version named by /versions.txt (default ") +
         kestrova::build::VERSION + ")\n";
}

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "kestrova-local-server: " << message << "\n" << usage();
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
}

long number(const std::string& name, const std::string& text, long low, long high) {
  try {
    std::size_t used = 0;
    const long n = std::stol(text, &used);
    if (used == text.size() && n >= low && n <= high) return n;
  } catch (const std::exception&) {
  }
  usage_error(name + " must be a whole number from " + std::to_string(low) + " to " +
              std::to_string(high));
}

std::string read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage_error("cannot read the key file " + path);
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

// What the command line asks for.
struct Options {
  std::string host = "127.0.0.1";
  long port = 0;
  std::string port_file;
  std::string state_file;
  ls::Settings settings;
};

// The options and the signing key; absent after --help, which prints the usage. Ends the
// program with status 2 on a usage error.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  std::string key_file;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << usage();
      return std::nullopt;
    }
    if (i + 1 >= args.size()) usage_error("unknown option or missing value: " + a);
    const std::string& v = args[++i];
    if (a == "--host") {
      o.host = v;
    } else if (a == "--port") {
      o.port = number(a, v, 0, 65535);
    } else if (a == "--port-file") {
      o.port_file = v;
    } else if (a == "--state") {
      o.state_file = v;
    } else if (a == "--key-file") {
      key_file = v;
    } else if (a == "--poll-after") {
      o.settings.poll_after_seconds = number(a, v, 1, 86400);
    } else if (a == "--due-delay") {
      o.settings.due_delay_seconds = number(a, v, 0, 86400);
    } else if (a == "--latest-version") {
      o.settings.latest_version = v;
    } else {
      usage_error("unknown option " + a);
    }
  }
  if (!key_file.empty()) {
    o.settings.key = read_key_file(key_file);
  } else if (const char* key =
                 std::getenv("KESTROVA_SERVER_KEY")) {  // NOLINT(concurrency-mt-unsafe)
    o.settings.key = key;
  }
  if (o.settings.key.size() < 16) {
    usage_error("a signing key of at least 16 bytes is needed (--key-file or KESTROVA_SERVER_KEY)");
  }
  return o;
}

// Serves until `stop_signals` (blocked in every thread) arrive: a thread of its own waits for
// them and stops the server. That thread is joined before serve returns; when the server
// ends another way, a SIGTERM sent to that thread alone ends its wait.
int serve(const Options& o, const sigset_t& stop_signals) {
  try {
    ls::Coordinator coordinator(o.settings);
    if (!o.state_file.empty()) ls::load_state(coordinator, o.state_file);
    ls::Service service(coordinator, o.state_file.empty()
                                         ? std::nullopt
                                         : std::optional<std::filesystem::path>(o.state_file));
    ls::BoundedServer server;
    service.install(server);
    const int bound = o.port == 0 ? server.bind_to_any_port(o.host)
                                  : (server.bind_to_port(o.host, static_cast<int>(o.port))
                                         ? static_cast<int>(o.port)
                                         : -1);
    if (bound < 0) {
      std::cerr << "kestrova-local-server: cannot listen on " << o.host << " port " << o.port
                << "\n";
      return 1;
    }
    server.widen_backlog();
    if (!o.port_file.empty()) {
      const std::string temporary = o.port_file + ".tmp";
      std::ofstream(temporary) << bound << "\n";
      std::filesystem::rename(temporary, o.port_file);
    }
    if (o.host != "127.0.0.1" && o.host != "::1" && o.host != "localhost") {
      std::cerr << "kestrova-local-server: warning: listening on " << o.host
                << ", reachable beyond this computer, over plain HTTP\n";
    }
    const std::string shown = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
    std::cout << "Kestrova local server listening on http://" << shown << ":" << bound << std::endl;

    std::thread stopper([&] {
      int received = 0;
      sigwait(&stop_signals, &received);
      server.stop();
    });
    struct JoinStopper {
      std::thread& thread;
      ~JoinStopper() {
        // Blocked everywhere, the signal only ends the thread's sigwait; no effect once the
        // thread has ended.
        // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
        pthread_kill(thread.native_handle(), SIGTERM);
        thread.join();
      }
    } join_stopper{stopper};
    server.listen_after_bind();
    std::cout << "Kestrova local server stopped" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kestrova-local-server: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) return 0;
  // Ctrl+C and SIGTERM are taken by a thread of their own (see serve).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return serve(*options, stop_signals);
}

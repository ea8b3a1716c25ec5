// kestrova-local-server: a coordination server for development, demonstrations and
// end-to-end tests. Listens on 127.0.0.1 unless told otherwise.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/local_server/http_service.hpp"

namespace ls = kestrova::local_server;

namespace {

// KESTROVA_VERSION is joined to the text by the compiler, so it must be defined as a string
// literal. The options listed here are kept in step with main's parsing loop by hand.
constexpr const char* USAGE =
    "usage: kestrova-local-server [--host ADDRESS] [--port N] [--port-file FILE]\n"
    "                             [--state FILE] [--key-file FILE] [--poll-after SECONDS]\n"
    "                             [--due-delay SECONDS] [--latest-version VERSION]\n"
    "\n"
    "The signing key of lease tokens and map tickets comes from --key-file or the\n"
    "environment variable KESTROVA_SERVER_KEY (at least 16 bytes).\n"
    "  --host ADDRESS        address to listen on (default 127.0.0.1)\n"
    "  --port N              port (default 0: the system picks a free one)\n"
    "  --port-file FILE      write the port to FILE once listening\n"
    "  --state FILE          keep the state in this JSON file across restarts\n"
    "  --poll-after SECONDS  poll interval handed to the clients (default 60)\n"
    "  --due-delay SECONDS   time from handing out an assignment to its due time (default 120)\n"
    "  --latest-version V    version named by /versions.txt (default " KESTROVA_VERSION ")\n";

// Exit status 2 marks a wrong command line, while failures at run time return 1. std::exit does
// not destroy main's local objects, so this is called only before the coordinator and the server
// exist.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "kestrova-local-server: " << message << "\n" << USAGE;
  std::exit(2);
}

long number(const std::string& name, const std::string& text, long low, long high) {
  try {
    std::size_t used = 0;
    const long n = std::stol(text, &used);
    // stol stops at the first character that is not a digit, so the count of characters used must
    // equal the length: "80x" uses 2 of 3 and is refused. Text without a number, or one too big
    // for long, throws and ends in the same usage error.
    if (used == text.size() && n >= low && n <= high) return n;
  } catch (const std::exception&) {
  }
  usage_error(name + " must be a whole number from " + std::to_string(low) + " to " +
              std::to_string(high));
}

std::string read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage_error("cannot read the key file " + path);
  // Line ends at the end of the file are dropped, so a key saved by a text editor equals the same
  // key without a newline. Spaces and line breaks inside the key remain part of it.
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = 0;
  std::string port_file, state_file, key_file;
  ls::Settings settings;
  settings.latest_version = KESTROVA_VERSION;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << USAGE;
      return 0;
    }
    // Every option from here on takes a value, so a last argument standing alone is an error
    // whether its name is known or not. The next argument is taken as the value whatever it looks
    // like: "--host --help" sets the host to "--help". A repeated option keeps its last value.
    if (i + 1 >= args.size()) usage_error("unknown option or missing value: " + a);
    const std::string& v = args[++i];
    if (a == "--host") {
      host = v;
    } else if (a == "--port") {
      port = number(a, v, 0, 65535);
    } else if (a == "--port-file") {
      port_file = v;
    } else if (a == "--state") {
      state_file = v;
    } else if (a == "--key-file") {
      key_file = v;
    } else if (a == "--poll-after") {
      settings.poll_after_seconds = number(a, v, 1, 86400);
    } else if (a == "--due-delay") {
      settings.due_delay_seconds = number(a, v, 0, 86400);
    } else if (a == "--latest-version") {
      settings.latest_version = v;
    } else {
      usage_error("unknown option " + a);
    }
  }
  // A key file wins over the environment variable, which is then not read at all.
  if (!key_file.empty()) {
    settings.key = read_key_file(key_file);
  } else if (const char* key = std::getenv("KESTROVA_SERVER_KEY")) {
    settings.key = key;
  }
  // The length is checked after the line ends are removed, so a file with 15 characters and a
  // newline is refused.
  if (settings.key.size() < 16) {
    usage_error("a signing key of at least 16 bytes is needed (--key-file or KESTROVA_SERVER_KEY)");
  }

  // Ctrl+C and SIGTERM are taken by a thread of their own, which stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit the signal mask, so blocking must come before the stopper and the server's
  // workers are started; otherwise a signal could reach one of them and end the process at once. A
  // signal that arrives during startup stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    ls::Coordinator coordinator(settings);
    // The state is restored before any request can be served. An unusable file throws and ends the
    // program here, so it is not overwritten by a fresh state.
    if (!state_file.empty()) ls::load_state(coordinator, state_file);
    ls::Service service(coordinator, state_file.empty()
                                         ? std::nullopt
                                         : std::optional<std::filesystem::path>(state_file));
    // Declared after the service and the coordinator, so it is destroyed before them; its handlers
    // refer to both.
    ls::BoundedServer server;
    service.install(server);
    // Binding is separate from serving so that the real port, which the system chooses for port 0,
    // is known for the port file and the message below. Both branches give -1 on failure.
    const int bound =
        port == 0
            ? server.bind_to_any_port(host)
            : (server.bind_to_port(host, static_cast<int>(port)) ? static_cast<int>(port) : -1);
    if (bound < 0) {
      std::cerr << "kestrova-local-server: cannot listen on " << host << " port " << port << "\n";
      return 1;
    }
    if (!port_file.empty()) {
      const std::string temporary = port_file + ".tmp";
      // The unnamed stream is closed at the end of this statement, so the number is fully written
      // before the rename. A script waiting for the port file never finds it half written.
      std::ofstream(temporary) << bound << "\n";
      std::filesystem::rename(temporary, port_file);
    }
    if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
      std::cerr << "kestrova-local-server: warning: listening on " << host
                << ", reachable beyond this computer, over plain HTTP\n";
    }
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::cout << "Kestrova local server listening on http://" << shown << ":" << bound << std::endl;

    std::thread stopper([&] {
      int received = 0;
      // sigwait returns in an ordinary thread, not in a signal handler, so calling stop() is
      // allowed here even if it takes locks or allocates.
      sigwait(&stop_signals, &received);
      server.stop();
    });
    stopper.detach();
    // Blocks while requests are served and returns once the stopper thread has called stop().
    server.listen_after_bind();
    std::cout << "Kestrova local server stopped" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kestrova-local-server: " << e.what() << "\n";
    return 1;
  }
}

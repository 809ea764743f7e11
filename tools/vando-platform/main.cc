// vando-platform: the VANDO platform on the developer's machine. Serves the platform API's
// storage and storage-provider endpoints (endpoints.h) over HTTPS on 127.0.0.1, from a root
// folder that holds one stream file per service, ROOT/<client>/<project>/<service>/stream.sqlite3.
//
//   vando-platform [--port N] [--root] ROOT
//
// --port N   the port to listen on; 0 (the default) takes any free port, which the address
//            line below names
// ROOT       the root folder (made, mode 0700, when missing; its parent must exist)
//
// On the first start it makes its own certificate authority, a server certificate and the
// secrets in ROOT/.vando-platform (state_folder.h); later starts reuse them. Once it listens, it
// prints on standard output the shell lines that point a service at it, for example
//
//   export VANDO_PLATFORM_API_ADDRESS='127.0.0.1:43125'
//   export VANDO_PLATFORM_API_CA_FILE='/home/me/root/.vando-platform/ca.pem'
//   export VANDO_SESSION_ID_COOKIE_NAME='vando_session'
//   export VANDO_SESSION_ID_COOKIE_VALUE='<64 hex digits>'
//   export VANDO_PLATFORM_API_KEY='<64 hex digits>'
//
// (so a script may read up to the fifth line to wait until it is ready, then eval them), and
// serves until SIGINT or SIGTERM, when it ends with exit status 0. A failure to start is one
// line "vando-platform: ..." on standard error and exit status 1; a usage error exits with 2.
#include <httplib.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "endpoints.h"
#include "open_streams.h"
#include "state_folder.h"
#include "vando/async/thread_pool.h"
#include "vando/error/basic_error.h"

namespace {

using vando::platform_tool::Platform;
using vando::platform_tool::PlatformState;

constexpr std::string_view kUsage = "usage: vando-platform [--port N] [--root] ROOT";
constexpr int kFailure = 1;
constexpr int kUsageError = 2;
// Threads that serve connections, each one connection at a time, and threads that run the
// stream reads. A connection is kept open between requests for up to kIdleSeconds; stopping
// waits for idle connections to reach that, so it is short.
constexpr std::size_t kConnectionThreads = 8;
constexpr time_t kIdleSeconds = 2;
constexpr std::size_t kReadThreads = 2;
constexpr std::size_t kRequestsPerConnection = 1000;

struct Options {
  std::string root;
  int port = 0;
};

int fail_with(std::string_view text) {
  std::fprintf(stderr, "vando-platform: %.*s\n", static_cast<int>(text.size()), text.data());
  return kFailure;
}

int usage_error(std::string_view why) {
  std::fprintf(stderr, "vando-platform: %.*s\n%.*s\n", static_cast<int>(why.size()), why.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return kUsageError;
}

// The options, or the text of a usage error.
std::optional<std::string> parse_args(const std::vector<std::string_view>& args, Options& options) {
  std::optional<std::string_view> root;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--port" || arg == "--root") {
      if (i + 1 >= args.size()) return "option '" + std::string(arg) + "' needs a value";
      std::string_view value = args[++i];
      if (arg == "--root") {
        if (root) return std::string("more than one root folder");
        root = value;
        continue;
      }
      int port = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || port < 0 ||
          port > 65535) {
        return "invalid port '" + std::string(value) + "': expected 0 to 65535";
      }
      options.port = port;
    } else if (arg.starts_with("-")) {
      return "unknown option '" + std::string(arg) + "'";
    } else {
      if (root) return std::string("more than one root folder");
      root = arg;
    }
  }
  if (!root || root->empty()) return std::string("missing ROOT");
  options.root = std::string(*root);
  return std::nullopt;
}

// `text` in single quotes for a POSIX shell.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string export_lines(int port, const PlatformState& state) {
  const std::pair<std::string_view, std::string> settings[] = {
      {"VANDO_PLATFORM_API_ADDRESS", "127.0.0.1:" + std::to_string(port)},
      {"VANDO_PLATFORM_API_CA_FILE", state.ca_file.string()},
      {"VANDO_SESSION_ID_COOKIE_NAME", std::string(vando::platform_tool::kCookieName)},
      {"VANDO_SESSION_ID_COOKIE_VALUE", state.secrets.cookie_value},
      {"VANDO_PLATFORM_API_KEY", state.secrets.api_key},
  };
  std::string lines;
  for (const auto& [name, value] : settings) {
    lines.append("export ").append(name).append("=").append(shell_quoted(value)).append("\n");
  }
  return lines;
}

// The root folder, made when missing, as an absolute path without symbolic links.
vando::Result<std::filesystem::path> open_root(const std::string& root) {
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return vando::fail(vando::BasicVANDOError::owned("cannot make root folder '" + root +
                                                     "': " + std::strerror(errno)));
  }
  std::error_code error;
  std::filesystem::path path = std::filesystem::canonical(root, error);
  if (error || !std::filesystem::is_directory(path, error)) {
    return vando::fail(vando::BasicVANDOError::owned("root '" + root + "' is not a folder" +
                                                     (error ? ": " + error.message() : "")));
  }
  return path;
}

int run(const Options& options) {
  // The stopping signals are taken by one thread (below) with sigwait: blocked here, before any
  // thread starts, so that every thread inherits the mask. SIGUSR1 wakes that thread at the end.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);

  vando::Result<std::filesystem::path> root = open_root(options.root);
  if (!root) return fail_with(root.error().to_string());
  vando::Result<PlatformState> state = vando::platform_tool::open_state_folder(*root);
  if (!state) return fail_with(state.error().to_string());
  vando::Result<std::unique_ptr<vando::async::ThreadPool>> reads =
      vando::async::ThreadPool::start(kReadThreads);
  if (!reads) return fail_with(reads.error().to_string());
  // Declared after the pool: the streams answer on its threads, so they go first.
  vando::platform_tool::OpenStreams streams;

  httplib::SSLServer server([&](SSL_CTX& context) {
    SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
    SSL_CTX_set_options(&context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    return SSL_CTX_use_certificate(&context, state->server_certificate.get()) == 1 &&
           SSL_CTX_use_PrivateKey(&context, state->server_key.get()) == 1 &&
           SSL_CTX_check_private_key(&context) == 1;
  });
  if (!server.is_valid()) return fail_with("cannot set up TLS with the server certificate");
  const Platform platform{*root, state->secrets, reads->get(), &streams};
  vando::platform_tool::add_endpoints(server, platform);
  server.new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
  server.set_keep_alive_max_count(kRequestsPerConnection);
  server.set_keep_alive_timeout(kIdleSeconds);
  // An answer goes out as two TLS records (head, then body): with Nagle's algorithm the second
  // waits for the client's delayed acknowledgement of the first, some 40 ms per request.
  server.set_tcp_nodelay(true);

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    return fail_with("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " +
                     std::strerror(errno));
  }

  std::atomic<bool> served{false};
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&signals, &signal_number) != 0) return;
      if (signal_number != SIGUSR1) break;
      if (served.load()) return;
    }
    stopped.store(true);
    // stop() only reaches a server that runs: wait for it to run (or to have ended).
    while (!served.load() && !server.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server.stop();
  });

  const std::string lines = export_lines(port, *state);
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "vando-platform: serving %s on https://127.0.0.1:%d (Ctrl-C stops)\n",
               root->c_str(), port);

  const bool listened = server.listen_after_bind();
  served.store(true);
  pthread_kill(stopper.native_handle(), SIGUSR1);
  stopper.join();
  // Every request has been answered: the kept streams (their connections and threads) close
  // before the pool they answer on ends.
  streams.clear();
  (*reads)->join();
  if (!stopped.load() || !listened) return fail_with("the server stopped on its own");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
    return 0;
  }
  Options options;
  if (std::optional<std::string> why = parse_args(args, options)) return usage_error(*why);
  return run(options);
}

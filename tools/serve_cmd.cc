// quillfen-tool serve: a small static file server for development and demos.
// It serves one folder (a release folder and whatever lies beside it, such
// as launcher/news.json) over HTTP with GET and HEAD only, no directory
// listing, and never a file outside the folder: ".." elements are refused
// and every path is resolved with its symbolic links before it is opened.
//
// Threads: the main thread binds and runs cpp-httplib's accept loop, whose
// thread pool answers the requests; a signal thread stops the server on
// SIGINT or SIGTERM. Handlers share only the immutable root path.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/strings.h"
#include "tools/commands.h"
#include "tools/tool_cli.h"
#include "tools/signals.h"

namespace tool {
namespace {

const CommandSpec kServe = {
    "serve",
    "usage: quillfen-tool serve RELEASE_DIR [--port 8080] [--bind 127.0.0.1]\n"
    "\n"
    "Serves the folder over HTTP (GET and HEAD, no listings, nothing outside the\n"
    "folder) until interrupted. --port 0 picks a free port; the address is printed.\n",
    {{"port"}, {"bind"}},
    1,
    1,
    {"RELEASE_DIR"}};

std::string ContentType(const std::filesystem::path& p) {
  const std::string ext = common::AsciiLower(p.extension().string());
  if (ext == ".json") return "application/json";
  if (ext == ".gz") return "application/gzip";
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".txt" || ext == ".sig") return "text/plain; charset=utf-8";
  if (ext == ".css") return "text/css";
  if (ext == ".js") return "text/javascript";
  return "application/octet-stream";
}

// True when `p` is `root` or lies below it (both canonical).
bool Within(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

void Answer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Resolves a decoded request path to a regular file inside `root`. Returns
// the HTTP status to answer (200 with *out set, or an error status).
int Resolve(const std::filesystem::path& root, const std::string& path,
            std::filesystem::path* out) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
      path.find('\\') != std::string::npos) {
    return 400;
  }
  std::filesystem::path joined = root;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string element = path.substr(start, end - start);
    if (element == "..") return 403;
    if (!element.empty() && element != ".") joined /= element;
    start = end + 1;
  }
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(joined, ec);
  if (ec) return 404;
  if (!Within(root, real)) return 403;  // a symbolic link that leads out
  if (!std::filesystem::is_regular_file(real, ec)) return 404;  // folders are not listed
  *out = real;
  return 200;
}

// The socket options of the server's listener: SO_REUSEADDR lets a new
// server take a port whose last connections are still closing, but never
// one that another socket listens on. The HTTP library's default,
// SO_REUSEPORT, would let two servers share a port and the players.
void ListenerOptions(int sock) {
  int one = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

std::string BindProblem(int err) {
  switch (err) {
    case EADDRINUSE:
      return "the port is in use by another program (" + std::string(std::strerror(err)) + ")";
    case EADDRNOTAVAIL:
      return "the address is not one of this machine's (" + std::string(std::strerror(err)) + ")";
    case EACCES:
      return "not allowed to use this port (" + std::string(std::strerror(err)) +
             "; ports below 1024 need privileges)";
    default:
      return std::strerror(err);
  }
}

// Binds and listens as the server will, and says why that fails ("" when
// it works). The HTTP library reports only that it could not listen.
std::string ListenProblem(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return "the address cannot be resolved (" + std::string(::gai_strerror(rc)) + ")";
  }
  std::string problem = "the address cannot be resolved";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) {
      problem = std::strerror(errno);
      continue;
    }
    ListenerOptions(sock);
    const bool ok = ::bind(sock, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(sock, 5) == 0;
    const int err = errno;
    ::close(sock);
    if (ok) {
      ::freeaddrinfo(list);
      return "";
    }
    problem = BindProblem(err);
  }
  ::freeaddrinfo(list);
  return problem;
}

}  // namespace

int Serve(const Args& args) {
  auto parsed = ParseArgs(kServe, args);
  if (!parsed) return UsageError(kServe, parsed.error());
  if (parsed->help) return PrintHelp(kServe);
  const std::string dir = parsed->positional[0];
  const std::string bind = parsed->Get("bind").value_or("127.0.0.1");
  if (bind.empty()) return UsageError(kServe, "--bind needs an address");
  int port = 8080;
  if (auto v = parsed->Get("port")) {
    char* end = nullptr;
    long n = std::strtol(v->c_str(), &end, 10);
    if (v->empty() || *end != '\0' || n < 0 || n > 65535) {
      return UsageError(kServe, "--port needs a number from 0 to 65535");
    }
    port = static_cast<int>(n);
  }
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(dir, ec);
  if (ec || !std::filesystem::is_directory(root, ec)) {
    const std::string why = ec ? ec.message() : "it is not a folder";
    std::fprintf(stderr, "quillfen-tool: cannot serve %s: %s\n", dir.c_str(), why.c_str());
    return kExitFailure;
  }

  // Signals first, so that the server's threads inherit the blocked mask.
  httplib::Server server;
  SignalWatcher signals([&server](int) { server.stop(); });

  // Enough threads for the launcher's 32 parallel downloads.
  server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  server.set_keep_alive_max_count(1000);
  server.Get(".*", [&root](const httplib::Request& req, httplib::Response& res) {
    std::filesystem::path file;
    int status = Resolve(root, req.path, &file);
    if (status != 200) {
      Answer(res, status, status == 403 ? "403 Forbidden" : status == 400 ? "400 Bad Request"
                                                                         : "404 Not Found");
      return;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      Answer(res, 404, "404 Not Found");
      return;
    }
    auto owned = std::make_shared<int>(fd);
    res.set_content_provider(
        static_cast<size_t>(st.st_size), ContentType(file),
        [owned](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[256 * 1024];
          size_t n = std::min(length, sizeof buf);
          ssize_t got = ::pread(*owned, buf, n, static_cast<off_t>(offset));
          if (got <= 0) return false;
          return sink.write(buf, static_cast<size_t>(got));
        },
        [owned](bool) { ::close(*owned); });
  });
  auto refuse = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "GET, HEAD");
    Answer(res, 405, "405 Method Not Allowed");
  };
  server.Post(".*", refuse);
  server.Put(".*", refuse);
  server.Patch(".*", refuse);
  server.Delete(".*", refuse);
  server.Options(".*", refuse);
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
  });

  if (std::string problem = ListenProblem(bind, port); !problem.empty()) {
    std::fprintf(stderr, "quillfen-tool: cannot listen on %s port %d: %s\n", bind.c_str(),
                 port, problem.c_str());
    return kExitFailure;
  }
  server.set_socket_options(ListenerOptions);
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(bind);
    if (bound < 0) bound = 0;
  } else if (!server.bind_to_port(bind, port)) {
    bound = 0;
  }
  if (bound <= 0) {
    // It could be bound a moment ago.
    std::fprintf(stderr,
                 "quillfen-tool: cannot listen on %s port %d: another program took the "
                 "port just now\n",
                 bind.c_str(), port);
    return kExitFailure;
  }
  const bool v6 = bind.find(':') != std::string::npos;
  std::fprintf(stdout, "serving %s at http://%s%s%s:%d/\n", root.c_str(), v6 ? "[" : "",
               bind.c_str(), v6 ? "]" : "", bound);
  std::fflush(stdout);
  server.listen_after_bind();
  return kExitOk;
}

}  // namespace tool

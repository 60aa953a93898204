// quillfen-tool serve: a small static file server for development and demos.
// It serves one folder (a release folder and whatever lies beside it, such
// as launcher/news.json) over HTTP with GET and HEAD only, no directory
// listing, and never a file outside the folder: ".." elements are refused
// and every path is resolved with its symbolic links before it is opened.
//
// Threads: the main thread binds and runs cpp-httplib's accept loop, whose
// thread pool answers the requests; a signal thread stops the server on
// SIGINT or SIGTERM. Handlers share only the immutable root path.
#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "tools/commands.h"
#include "tools/tool_cli.h"
#include "tools/platform.h"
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
    auto opened = common::File::OpenRead(file, {.regular_only = true});
    auto info = common::Stat(file);
    if (!opened || !info) {
      Answer(res, 404, "404 Not Found");
      return;
    }
    // Shared by the provider's calls, one request at a time; closed with
    // the last of them.
    auto owned = std::make_shared<common::File>(std::move(*opened));
    res.set_content_provider(
        static_cast<size_t>(info->size), ContentType(file),
        [owned](size_t offset, size_t length, httplib::DataSink& sink) {
          std::vector<char> buf(std::min(length, size_t{256 * 1024}));
          auto got = owned->ReadAt(static_cast<int64_t>(offset), buf.data(), buf.size());
          if (!got || *got == 0) return false;
          return sink.write(buf.data(), *got);
        },
        [owned](bool) { (void)owned->Close(); });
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
  server.set_socket_options(
      [](socket_t sock) { ListenerOptions(static_cast<std::uintptr_t>(sock)); });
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
  std::fprintf(stdout, "serving %s at http://%s%s%s:%d/\n", root.string().c_str(), v6 ? "[" : "",
               bind.c_str(), v6 ? "]" : "", bound);
  std::fflush(stdout);
  server.listen_after_bind();
  return kExitOk;
}

}  // namespace tool

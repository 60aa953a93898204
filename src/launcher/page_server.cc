// The local page server: the page's files live in the executable and are
// served over HTTP on 127.0.0.1 under a path prefix drawn at random at every
// start, so that no other page can guess the address. Requests outside the
// prefix get 404. The server runs on its own threads (cpp-httplib's pool)
// until the process ends; the files are read-only, so no lock is needed.
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "common/limits.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "launcher/page_server.h"

namespace launcher {
namespace {

std::string ContentType(std::string_view path) {
  auto ext = [&](std::string_view e) { return path.ends_with(e); };
  if (ext(".html")) return "text/html; charset=utf-8";
  if (ext(".png")) return "image/png";
  if (ext(".jpg") || ext(".jpeg")) return "image/jpeg";
  if (ext(".css")) return "text/css; charset=utf-8";
  if (ext(".js")) return "text/javascript; charset=utf-8";
  if (ext(".svg")) return "image/svg+xml";
  if (ext(".json")) return "application/json";
  return "application/octet-stream";
}

const EmbeddedFile* Find(const std::vector<EmbeddedFile>& files, std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

void Redirect(httplib::Response& res, const std::string& to) {
  res.status = 301;
  res.set_header("Location", to);
}

}  // namespace

void HandlePageRequest(const std::string& prefix, const std::vector<EmbeddedFile>& files,
                       const httplib::Request& req, httplib::Response& res) {
  // The prefix must begin both the decoded path and the raw target, so that
  // an escaped form of the prefix cannot reach the files by another road.
  std::string raw = req.target.substr(0, req.target.find('?'));
  const std::string bare = prefix.substr(0, prefix.size() - 1);  // "/<hex>"
  if (req.path == bare && raw == bare) {
    Redirect(res, prefix);
    return;
  }
  if (!req.path.starts_with(prefix) || !raw.starts_with(prefix)) {
    res.status = 404;
    return;
  }
  std::string rel = req.path.substr(prefix.size());
  // "." and ".." elements never name one of the page's files.
  for (size_t i = 0; i <= rel.size();) {
    size_t j = std::min(rel.find('/', i), rel.size());
    std::string_view e(rel.data() + i, j - i);
    if (e == "." || e == "..") {
      res.status = 404;
      return;
    }
    i = j + 1;
  }
  // A request for a folder's "index.html" is sent to the folder itself,
  // which then serves that file.
  if (rel == "index.html" || rel.ends_with("/index.html")) {
    Redirect(res, prefix + rel.substr(0, rel.size() - std::string_view("index.html").size()));
    return;
  }
  if (rel.empty() || rel.ends_with("/")) rel += "index.html";
  const EmbeddedFile* f = Find(files, rel);
  if (f == nullptr) {
    res.status = 404;
    return;
  }
  res.status = 200;
  res.set_content(f->data.data(), f->data.size(), ContentType(rel).c_str());
}

common::Result<std::string> StartPageServer(const std::vector<EmbeddedFile>& files) {
  auto random = crypto::RandomBytes(16);
  if (!random) return common::Fail(random.error());
  std::string prefix = "/" + common::HexEncode(*random) + "/";

  // The server lives as long as the process; it is never stopped.
  auto* svr = new httplib::Server();
  svr->set_read_timeout(5, 0);  // a request header must arrive within 5 s
  svr->set_write_timeout(std::chrono::hours(24 * 365));
  svr->set_keep_alive_timeout(5);
  svr->set_payload_max_length(static_cast<size_t>(common::kPageRequestBytes));
  svr->Get(".*", [prefix, &files](const httplib::Request& req, httplib::Response& res) {
    HandlePageRequest(prefix, files, req, res);
  });
  int port = svr->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    delete svr;
    return common::Fail("listen tcp 127.0.0.1:0: cannot bind a loopback port");
  }
  std::thread([svr] { svr->listen_after_bind(); }).detach();
  return "http://127.0.0.1:" + std::to_string(port) + prefix;
}

common::Result<std::string> serveUI() { return StartPageServer(UIFiles()); }

}  // namespace launcher

// Internals of the local page server, for its tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "launcher/app.h"

namespace launcher {

// Bounds of the page server. The page's own requests are a few hundred
// bytes, arrive at once, and come over a handful of connections.
inline constexpr size_t kPageMaxHeaderBytes = 8192;  // request line and headers
inline constexpr int kPageHeaderSeconds = 5;         // for a whole request header
inline constexpr int kPageMaxConnectionsPerPeer = 16;
inline constexpr int kPageMaxConnections = 128;
inline constexpr int kPageListenBacklog = 128;

// What the page server answers to a GET of a request target.
struct PageAnswer {
  int status = 404;
  std::string location;      // 301: where to
  std::string content_type;  // 200
  std::string_view body;     // 200: the file, which lives as long as the process
};

// Answers a GET of `target` (the request target as sent, path and query)
// for the page under `prefix` ("/<32 hex>/").
PageAnswer AnswerPageRequest(const std::string& prefix, const std::vector<EmbeddedFile>& files,
                             std::string_view target);

// Starts a page server over `files` (which must outlive the process) and
// returns its base address.
common::Result<std::string> StartPageServer(const std::vector<EmbeddedFile>& files);

}  // namespace launcher

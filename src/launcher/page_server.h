// Internals of the local page server, for its tests.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "launcher/app.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace launcher {

// Answers one request for the page under `prefix` ("/<32 hex>/").
void HandlePageRequest(const std::string& prefix, const std::vector<EmbeddedFile>& files,
                       const httplib::Request& req, httplib::Response& res);

// Starts a page server over `files` (which must outlive the process) and
// returns its base address.
common::Result<std::string> StartPageServer(const std::vector<EmbeddedFile>& files);

}  // namespace launcher

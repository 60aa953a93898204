// The update source: the file server as one update run sees it, and the
// fetch of the verified release list.
//
// Threads: a Source is built and used by the update run's task; its HTTP
// client is shared with the download workers (it is safe for concurrent
// use). Fetch runs on the caller's task while no worker is active.
#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "manifest/manifest.h"
#include "net/http.h"
#include "update/rate_limit.h"

namespace update {

using common::Result;
using common::Status;

struct Source {
  std::string BaseURL;                  // release folder address, always ending in "/"
  std::string PublicKey;                // 32-byte release key
  std::shared_ptr<net::Client> Client;  // shared by every request of one run
  // The speed limit every object transfer of the run shares; null: none.
  std::shared_ptr<RateLimiter> limiter;
  // Writes nothing to the data folder (no copies, no remembered serial):
  // for a run that only looks.
  bool read_only = false;

  // The verified and validated release list. Reuses the copy in the data
  // folder of `dir` while the signature is unchanged, and rewrites the copy
  // after a fresh download. Errors: the request's ("manifest.sig: the server
  // answered 404 Not Found", "manifest.json.gz is larger than expected",
  // the client's own), "the release list is damaged: " + the gzip reader's
  // text, or Parse's error unchanged; a cancellation is "context canceled".
  // A list that verifies but whose serial is below the highest accepted for
  // `dir`, or whose expiry has passed, is refused with an error of kind
  // kRolledBack or kExpired (update/freshness.h) and changes nothing on
  // disk; an accepted list raises the remembered serial.
  // When the downloaded list and signature do not match, both are fetched
  // once more after a short pause (a publish may have come between the two
  // requests) before the mismatch is returned.
  Result<manifest::Manifest> Fetch(std::stop_token stop, const std::filesystem::path& dir) const;

 private:
  Result<manifest::Manifest> FetchOnce(std::stop_token stop,
                                       const std::filesystem::path& dir) const;
};

// Builds a Source for the `files` address: "/" appended when missing, and a
// new HTTP client with the update settings.
Source NewSource(std::string files, std::string public_key);

}  // namespace update

// The size limits on what the launcher and the publisher's tool read, in
// one place, each with the reason for its value. The tool checks a release
// with the launcher's own limits, so both refuse exactly the same things.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

// "manifest.sig": the hex text of a 64-byte signature (128 digits) and
// some white space. Anything larger is not a signature file, and it is read
// before anything has been verified.
inline constexpr int64_t kSignatureFileBytes = 1024;

// "manifest.json.gz" as it arrives: 256 MiB. The compressed release list is
// downloaded whole before its signature can be checked, so this bounds what
// a hostile server can make the launcher hold.
inline constexpr int64_t kReleaseListGzipBytes = 268435456;

// The release list's JSON: 1 GiB, some ten million entries. It bounds the
// memory of inflating an unverified download; a longer document is cut at
// this length and then fails the signature check, with no error of its own.
inline constexpr int64_t kReleaseListJsonBytes = 1073741824;

// A key file of the publisher's tool: 64 hex digits, or a PEM block of a
// few hundred bytes. A larger file is not a key file and is not read whole.
inline constexpr int64_t kKeyFileBytes = 64 * 1024;

// The launcher's page server. The page's own requests are a few hundred
// bytes, arrive at once and come over a handful of connections; every local
// program can connect, so these bounds keep a slow or greedy client from
// holding the server's memory or its connections.
inline constexpr size_t kPageMaxHeaderBytes = 8192;  // request line and headers
inline constexpr int kPageHeaderSeconds = 5;         // for a whole request header
inline constexpr int kPageMaxConnectionsPerPeer = 16;
inline constexpr int kPageMaxConnections = 128;
inline constexpr int kPageListenBacklog = 128;

}  // namespace common

// Every size and time limit that the launcher and the publisher's tool apply
// to what comes from outside them (servers, the page, other local programs,
// files someone else may have written), in one place, each with the reason
// for its value. The tool checks a release with the launcher's own limits,
// so both refuse exactly the same things. The threat model these limits
// belong to is in docs/ARCHITECTURE.md ("Threat model").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace common {

// ---- The signed release -----------------------------------------------------

// "manifest.sig": the hex text of a 64-byte signature (128 digits) and
// some white space. Anything larger is not a signature file, and it is read
// before anything has been verified.
inline constexpr int64_t kSignatureFileBytes = 1024;

// "manifest.json.gz" as it arrives: 256 MiB. The compressed release list is
// downloaded whole before its signature can be checked, so this bounds what
// a hostile server can make the launcher hold.
inline constexpr int64_t kReleaseListGzipBytes = 268435456;

// The release list's JSON: 128 MiB. An entry takes about 160 bytes (a path
// of some 60 characters, size, SHA-256, packed size), so this allows about
// 800,000 entries: many times the files of a large game client, which has
// tens of thousands. It bounds the memory of inflating an unverified
// download (held beside the compressed body of at most 256 MiB, so a hostile
// server costs the launcher at most about 400 MB before the signature check
// refuses it); a longer document is cut at this length and then fails the
// signature check, with no error of its own.
inline constexpr int64_t kReleaseListJsonBytes = 134217728;

// A transfer that receives no byte for this long has stalled and counts as
// failed (a download is then retried as any failed attempt is). A server
// that sends half a body and then nothing, or announces more bytes than it
// sends on a connection it keeps open, would otherwise hold an update for
// ever. A minute is far beyond any pause of a working connection.
inline constexpr int kTransferStallSeconds = 60;

// How deeply arrays and objects of the release list may nest. The list's
// own structure is three levels deep; unknown members are skipped, and this
// bound (the one of Go's JSON decoder, which the publishers' earlier tools
// used) keeps skipping them cheap in memory.
inline constexpr size_t kReleaseListDepth = 10000;

// The bytes read for one object (a game file or the launcher's build): its
// size in the signed list, plus one byte to know that the server sent more.
// An object that is longer, or a gzip object that inflates past its size,
// is refused at that byte, so a hostile server can neither fill the disk
// nor the memory with it. The list itself is signed, so the size is the
// publisher's, not the server's.
constexpr int64_t ObjectReadLimit(int64_t listed_size) {
  return listed_size < INT64_MAX ? listed_size + 1 : INT64_MAX;
}

// A key file of the publisher's tool: 64 hex digits, or a PEM block of a
// few hundred bytes. A larger file is not a key file and is not read whole.
inline constexpr int64_t kKeyFileBytes = 64 * 1024;

// ---- HTTP (every download: release list, objects, news, client texts) -------

// Name resolution and the TCP connect together: a server that cannot be
// reached within this time counts as unreachable ("cannot reach the update
// server"), so the player is never left waiting without a message.
inline constexpr std::chrono::milliseconds kConnectTimeout{15000};

// From the end of sending a request to the end of the response headers. A
// server (or a network in between) that accepts the connection and then
// says nothing, or sends its headers a byte at a time, fails the request
// after this long instead of holding it for ever. The size of the headers
// is bounded by libcurl itself (a line of at most 100 KiB, all headers of
// one response at most 300 KiB), not by our code.
inline constexpr std::chrono::milliseconds kResponseHeaderTimeout{30000};

// Redirects followed for one request: enough for any real chain of moved
// addresses; a loop ends in an error instead of running for ever.
inline constexpr int kMaxRedirects = 10;

// A redirect's own body is read and dropped so that its connection can be
// used again; beyond this many bytes the connection is given up instead, so
// an endless redirect body cannot hold the request.
inline constexpr size_t kRedirectBodyBytes = 64 * 1024;

// ---- The publisher's small documents ----------------------------------------

// The news feed and the client-text document as downloaded: 256 KiB. Real
// ones are a few kilobytes (at most 30 news items are shown); both are read
// whole into memory and are not signed, so a larger body is refused at one
// byte past this bound ("news: the feed is too large").
inline constexpr int64_t kSmallDocumentBytes = 262144;

// The news feed's download, alone: after this the page gets the cached news
// (or the empty feed) instead of waiting on a server that does not answer.
inline constexpr std::chrono::milliseconds kNewsTimeout{15000};

// The client texts' download, alone: the update run waits for it after a
// successful apply, so it is shorter than the news; after it the cached
// texts are used.
inline constexpr std::chrono::milliseconds kClientTextsTimeout{10000};

// The deepest nesting of arrays and objects that the news, client-text and
// override documents may have. Real ones nest three levels; the JSON
// library copies an order-keeping object member by member when the object
// grows, once per level, so a document a few hundred kilobytes deep would
// exhaust the stack.
inline constexpr size_t kJSONDepthLimit = 512;

// An installed copy's override file ".quillfen/launcher.json": the ten
// configuration keys need a few hundred bytes. A larger file is not read at
// all, so a mistaken or planted file cannot make start-up slow or large.
inline constexpr size_t kOverrideFileBytes = 1 << 20;

// The game server's status probe (a TCP connect): the status chip says
// "offline" after this long rather than waiting on a silent server.
inline constexpr std::chrono::milliseconds kServerProbeTimeout{4000};

// ---- The page and local programs --------------------------------------------

// One call of the page to a launcher function, as the JSON text of the call
// message: 1 MiB. The page's largest call (saving the game options) is a few
// kilobytes; the message is parsed whole on the window thread, so a page
// that misbehaves (a script injected into the news, say) must not be able to
// make the launcher parse and hold an arbitrarily large text. A larger call
// is refused by the page's own script ("the call is too large") and, should
// one arrive anyway, dropped unread.
inline constexpr size_t kBridgeCallBytes = 1 << 20;

// The launcher's page server. The page's own requests are a few hundred
// bytes, arrive at once and come over a handful of connections; every local
// program can connect, so these bounds keep a slow or greedy client from
// holding the server's memory or its connections.
inline constexpr size_t kPageMaxHeaderBytes = 8192;  // request line and headers
inline constexpr int kPageHeaderSeconds = 5;         // for a whole request header
inline constexpr int kPageMaxConnectionsPerPeer = 16;
inline constexpr int kPageMaxConnections = 128;
inline constexpr int kPageListenBacklog = 128;

// The bring-to-front socket of a running launcher (a second start asks the
// first to show its window): a request is one short line; a local program
// that connects and says nothing is dropped after this long, so it cannot
// hold the window's owner; the asking side waits as long for the answer.
inline constexpr int kPresentAnswerSeconds = 2;
inline constexpr int kPresentAskSeconds = 5;

}  // namespace common

// The publisher's news: the bounded GET that the news and the client texts
// share (fetch), the news document and its decoding (parseNews, with the
// link rule absoluteHTTP), the "news" event payload, and deliverNews, the
// whole of what the page function loadNews does apart from starting its
// task: the cached copy first, then the fresh document, kept for next time.
//
// Threads: fetch and deliverNews block the calling task for at most the
// given time limit; they keep no state and may run on several tasks at once
// (two overlapping deliverNews calls each send their events and write the
// cache in turn). The send callback is called on the calling task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "common/limits.h"
#include "launcher/url.h"
#include "net/http.h"

namespace launcher {

// The largest body fetch accepts (common/limits.h).
inline constexpr int64_t kFetchLimit = common::kSmallDocumentBytes;

// One GET of a small document: no headers added, the client's proxy rule,
// redirects as the client follows them. Fails with "news: the server
// answered 404 Not Found" (the status line's text) for any status other than
// 200 and with "news: the feed is too large" for a body of more than
// kFetchLimit bytes (at most one byte more is read). The request stops when
// `stop` is requested (Error::Cancelled()) or when `limit` has passed since
// the call (Error::Deadline()); other failures are the client's.
common::Result<std::string> fetch(net::Client& client, std::stop_token stop,
                                  const std::string& url, std::chrono::milliseconds limit);

// One news entry; every member may be missing in the document (then empty).
struct newsItem {
  std::string Title;  // "title"
  std::string Date;   // "date", shown as written
  std::string Tag;    // "tag", the category
  std::string Text;   // "text", plain-text summary
  std::string Body;   // "body", the article as an HTML fragment
  std::string Image;  // "image": an absolute http(s) address or empty
  std::string Link;   // "link": an absolute http(s) address or empty
};

struct newsFeed {
  // "items": null when the document had none (or null); at most 30.
  std::optional<std::vector<newsItem>> Items;
  // "base": the configured news address as parsed and written back; empty
  // only in the empty feed.
  std::string Base;
};

// The most entries a feed keeps.
inline constexpr size_t kNewsItems = 30;

// Decodes a news document: an optional UTF-8 byte-order mark, then a JSON
// object whose members ("items", "base"; in each entry "title", "date",
// "tag", "text", "body", "image", "link") are matched without regard to
// ASCII letter case, others ignored, and null counts as missing. A document
// that is not a JSON object, or has a member of the wrong type, is refused
// as a whole. Images and links pass through absoluteHTTP against the parsed
// `news_url`, which must parse (its failure is the error); "base" is set to
// it written back; entries after the 30th are dropped.
common::Result<newsFeed> parseNews(std::string_view bytes, const std::string& news_url);

// The link rule: `text` without white space at either end (ASCII and
// Unicode white space), resolved as a URI reference against `base`. The
// result is the resolved address when its scheme is http or https and it
// has a host, else empty (also for an empty or unparsable text).
std::string absoluteHTTP(const URL& base, std::string_view text);

// The "news" event payload: {"base": ..., "items": null or a list of objects
// with all seven members}.
nlohmann::json newsJSON(const newsFeed& feed);

// What deliverNews works with.
struct NewsSource {
  net::Client* client = nullptr;
  std::string url;                      // the configured news address
  bool installed = false;               // only an installed launcher has a cache
  std::filesystem::path dir;            // the install folder
  std::chrono::milliseconds limit{common::kNewsTimeout};  // for the fetch alone
};

// The cache of an install folder: DIR/.quillfen/news.json.
std::filesystem::path newsCachePath(const std::filesystem::path& dir);

// Sends zero, one or two payloads for the "news" event:
//   1. when installed and the cache decodes: the cached news, at once;
//   2. fetch the address (with its own time limit: no outside stop);
//   3. when that succeeds and decodes: the fresh news, and when installed
//      the body is kept as the cache, byte for byte (written beside it and
//      renamed over it; a failure is ignored; the data folder is not made);
//   4. otherwise, when not installed or there is no cache file: the empty
//      feed. With a cache file, nothing more (a cache that did not decode
//      sends nothing at all, and the page keeps what it shows).
void deliverNews(const NewsSource& source,
                 const std::function<void(const nlohmann::json&)>& send);

}  // namespace launcher

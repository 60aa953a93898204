// The news feed: fetch, decoding, the link rule and the load that feeds the
// page's "news" events.
#include "launcher/news.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "common/context.h"
#include "common/files.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "launcher/replace_file.h"

namespace launcher {

namespace {

using common::Error;
using common::Fail;
using common::Ok;
using Json = nlohmann::ordered_json;

// Numbers fall to the default because the JSON library keeps separate types for signed, unsigned
// and floating values; the message needs only one word for them.
const char* KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Error Mismatch(const Json& v, const std::string& where, const char* type) {
  return Error("json: cannot unmarshal " + std::string(KindOf(v)) + " into " + where +
               " of type " + type);
}

// Removes a single UTF-8 byte-order mark, so EF BB BF 7B becomes 7B. A second mark stays in the
// view and makes DecodeFeed reject the text.
std::string_view WithoutMark(std::string_view b) {
  if (b.size() >= 3 && b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  return b;
}

// White space by the Unicode White_Space property (ASCII's included).
bool IsWhite(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into the caller's bytes, so it is valid only as long as they are. Text that
// is all white space comes back empty.
std::string_view TrimWhite(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = common::DecodeRune(s, 0);
    if (n == 0 || !IsWhite(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last code point starts at most three bytes before the end.
    size_t start = s.size() - 1;
    // Walks back over continuation bytes (10xxxxxx) to a lead byte. For "a" followed by U+3000 (E3
    // 80 80) the size is 4 and start goes 3, 2, 1, stopping at E3; the three bytes decoded there
    // reach the end, so they are trimmed together.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [r, n] = common::DecodeRune(s, start);
    // A code point that ends before the end of the text means stray bytes follow it, and trimming
    // stops there.
    if (n == 0 || start + n != s.size() || !IsWhite(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Fills the fields by name, ignoring ASCII case and skipping unknown members. A null item or a
// null value changes nothing, while a value of another type is an error. When two spellings such
// as "Title" and "title" both appear, the later string wins.
common::Status DecodeItem(const Json& v, newsItem& item) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(Mismatch(v, "newsFeed field items", "newsItem"));
  struct Member {
    const char* name;
    std::string newsItem::*field;
  };
  static const Member kMembers[] = {
      {"title", &newsItem::Title}, {"date", &newsItem::Date},   {"tag", &newsItem::Tag},
      {"text", &newsItem::Text},   {"body", &newsItem::Body},   {"image", &newsItem::Image},
      {"link", &newsItem::Link},
  };
  for (const auto& [key, value] : v.items()) {
    for (const Member& m : kMembers) {
      if (!common::EqualFoldAscii(key, m.name)) continue;
      if (value.is_string()) {
        item.*(m.field) = value.get<std::string>();
      } else if (!value.is_null()) {
        return Fail(Mismatch(value, std::string("newsItem field ") + m.name, "string"));
      }
      break;
    }
  }
  return Ok();
}

common::Result<newsFeed> DecodeFeed(std::string_view text) {
  // The JSON reader would skip a mark of its own; only one is allowed.
  if (text.starts_with("\xEF\xBB\xBF")) return Fail("json: unexpected byte-order mark");
  // Measured on the raw text, before the parser builds a tree from it.
  if (common::JSONNestedDeeper(text, common::kJSONDepthLimit)) {
    return Fail("json: the document is nested too deeply");
  }
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
  if (!doc.is_object()) return Fail(Mismatch(doc, "value", "newsFeed"));
  newsFeed feed;
  for (const auto& [key, value] : doc.items()) {
    if (common::EqualFoldAscii(key, "items")) {
      if (value.is_null()) {
        // An explicit null also drops a list set by an earlier spelling of the key. Items without
        // a value stays distinct from an empty list, and newsJSON passes that difference on.
        feed.Items.reset();
        continue;
      }
      if (!value.is_array()) return Fail(Mismatch(value, "newsFeed field items", "[]newsItem"));
      std::vector<newsItem> items;
      items.reserve(value.size());
      for (const Json& entry : value) {
        newsItem item;
        // One malformed item fails the whole feed; no partial list is returned.
        if (auto st = DecodeItem(entry, item); !st) return Fail(st.error());
        items.push_back(std::move(item));
      }
      feed.Items = std::move(items);
    } else if (common::EqualFoldAscii(key, "base")) {
      if (value.is_string()) {
        feed.Base = value.get<std::string>();
      } else if (!value.is_null()) {
        return Fail(Mismatch(value, "newsFeed field base", "string"));
      }
    }
  }
  return feed;
}

}  // namespace

common::Result<std::string> fetch(net::Client& client, std::stop_token stop,
                                  const std::string& url, std::chrono::milliseconds limit) {
  // The request's own stop source: stopped with the caller's, or by the
  // timer when the limit runs out.
  common::ChildStopSource bound(stop);
  // Written by the timer thread and read by this one. It is set before Cancel, so a request that
  // ends because of that cancel finds it already true.
  std::atomic<bool> timed_out{false};
  std::jthread timer([&](std::stop_token done) {
    if (common::SleepFor(done, limit)) {
      timed_out = true;
      bound.Cancel();
    }
  });

  std::string body;
  auto head = [&](const net::ResponseHead& h) -> common::Status {
    if (h.status != 200) return Fail("news: the server answered " + h.status_text);
    if (h.content_length > 0) {
      // The announced length is only a hint from the server, so the reservation is capped whatever
      // it claims.
      body.reserve(static_cast<size_t>(std::min<int64_t>(h.content_length, kFetchLimit + 1)));
    }
    return Ok();
  };
  // At most kFetchLimit + 1 bytes are kept: one past the limit is enough to
  // know the feed is too large, and the transfer ends there.
  auto chunk = [&](std::string_view c) -> common::Status {
    // With 10 bytes left below the limit and a chunk of 50, room is 11: the body ends one byte
    // over and the check below fails it. A body of exactly kFetchLimit bytes passes. The
    // subtraction cannot wrap while every overrun ends the transfer.
    const size_t room = static_cast<size_t>(kFetchLimit + 1) - body.size();
    body.append(c.substr(0, room));
    if (body.size() > static_cast<size_t>(kFetchLimit)) return Fail("news: the feed is too large");
    return Ok();
  };
  common::Status got = client.Get(bound.token(), url, head, chunk);
  // Ends the timer's sleep early, so that a quick answer does not wait out the limit. The join
  // must come before returning, since the timer uses locals of this function.
  timer.request_stop();
  timer.join();
  if (!got) {
    // Only a cancellation caused by the timer is reported as a deadline. A stop by the caller, or
    // a network error that happens to coincide with the limit, keeps its own error.
    if (timed_out && !stop.stop_requested() && got.error().is_cancelled()) {
      return Fail(Error::Deadline());
    }
    return Fail(got.error());
  }
  return body;
}

// Resolves a link against the feed's address and returns "" for whatever is not http or https with
// a host. For a feed at /news/feed.json, "img/a.png" becomes /news/img/a.png on the same host,
// while a "mailto:" link becomes "".
std::string absoluteHTTP(const URL& base, std::string_view text) {
  text = TrimWhite(text);
  if (text.empty()) return "";
  auto ref = ParseURL(text);
  if (!ref) return "";
  URL t = ResolveReference(base, *ref);
  if (t.Scheme != "http" && t.Scheme != "https") return "";
  if (!t.HasAuthority || t.Host.empty()) return "";
  return t.String();
}

common::Result<newsFeed> parseNews(std::string_view bytes, const std::string& news_url) {
  auto feed = DecodeFeed(WithoutMark(bytes));
  if (!feed) return Fail(feed.error());
  auto base = ParseURL(news_url);
  if (!base) return Fail(base.error());
  if (feed->Items) {
    auto& items = *feed->Items;
    // Cut before the loop, so links are resolved only for items that are kept.
    if (items.size() > kNewsItems) items.resize(kNewsItems);
    for (newsItem& item : items) {
      item.Image = absoluteHTTP(*base, item.Image);
      item.Link = absoluteHTTP(*base, item.Link);
    }
  }
  // Replaces whatever base the document gave: the links above were resolved against the feed's own
  // address.
  feed->Base = base->String();
  return feed;
}

// A feed without a list gives "items": null, an empty list gives [].
nlohmann::json newsJSON(const newsFeed& feed) {
  nlohmann::json items = nullptr;
  if (feed.Items) {
    items = nlohmann::json::array();
    for (const newsItem& i : *feed.Items) {
      items.push_back({{"title", i.Title},
                       {"date", i.Date},
                       {"tag", i.Tag},
                       {"text", i.Text},
                       {"body", i.Body},
                       {"image", i.Image},
                       {"link", i.Link}});
    }
  }
  return {{"base", feed.Base}, {"items", std::move(items)}};
}

std::filesystem::path newsCachePath(const std::filesystem::path& dir) {
  return dir / ".quillfen" / "news.json";
}

// Can call send twice: first with the cached feed, then with the fetched one, so a receiver must
// let the later call replace the earlier.
void deliverNews(const NewsSource& source,
                 const std::function<void(const nlohmann::json&)>& send) {
  const std::filesystem::path cache = newsCachePath(source.dir);
  if (source.installed) {
    if (auto data = common::ReadFile(cache)) {
      if (auto feed = parseNews(*data, source.url)) send(newsJSON(*feed));
    }
  }
  // The limit stands on its own: nothing outside stops this request.
  common::Result<std::string> body = Fail("news: no HTTP client");
  if (source.client != nullptr) body = fetch(*source.client, {}, source.url, source.limit);
  if (body) {
    if (auto feed = parseNews(*body, source.url)) {
      send(newsJSON(*feed));
      // The bytes are stored as received, and only after they parsed, so a bad answer never
      // overwrites the cache. The next start runs them through parseNews again. A failed write is
      // ignored because the page already has the news.
      if (source.installed) (void)replaceDataFile(cache, *body);
      return;
    }
  }
  bool cached = false;
  if (source.installed) {
    std::error_code ec;
    cached = std::filesystem::status(cache, ec).type() != std::filesystem::file_type::not_found;
  }
  // With no cache file to fall back on, the page still gets an event, one whose items are null.
  if (!cached) send(newsJSON(newsFeed{}));
}

}  // namespace launcher

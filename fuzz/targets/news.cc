// The news document as parseNews reads it, against a fixed news address
// (or, when the input starts with a line "@ ADDRESS", against that one).
// A feed that decodes keeps at most 30 entries, every image and link is
// empty or an http(s) address with a host written as a plain URI, the base
// is the news address written back, and the page's payload can be written
// as JSON.
#include <nlohmann/json.hpp>

#include "launcher/news.h"
#include "url_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc = fuzz::Text(data, size);
  std::string url = "https://news.example.test/launcher/news.json";
  if (doc.starts_with("@ ")) {
    auto [first, rest] = fuzz::SplitOnce(doc.substr(2), "\n");
    url = std::string(first);
    doc = rest;
  }
  auto feed = launcher::parseNews(doc, url);
  if (!feed) return 0;
  if (feed->Items) {
    fuzz::Check(feed->Items->size() <= launcher::kNewsItems, "more than 30 news entries kept");
    for (const launcher::newsItem& item : *feed->Items) {
      fuzz::CheckLink(item.Image, doc);
      fuzz::CheckLink(item.Link, doc);
    }
  }
  auto base = launcher::ParseURL(url);
  fuzz::Check(base.has_value() && base->String() == feed->Base, "the feed's base is not the news address",
              url, feed->Base);
  fuzz::CheckWritten(feed->Base, url);
  const std::string payload = launcher::newsJSON(*feed).dump();
  fuzz::Check(nlohmann::json::accept(payload), "the news payload is not JSON", payload);
  return 0;
}

// The page function of the news panel (loadNews): the news is loaded on a
// task of its own and reaches the page as "news" events (the cached copy of
// an installed launcher first, then the fresh document). It shares nothing
// with an update run but the page bridge.
#include <filesystem>
#include <memory>
#include <thread>

#include "launcher/news.h"
#include "launcher/page_bridge.h"
#include "launcher/pages.h"
#include "net/http.h"

namespace launcher::page {

common::Status loadNews(App& app) {
  NewsSource source;
  source.url = app.cfg.News;
  source.installed = app.installed;
  source.dir = std::filesystem::path(app.dir);
  PageBridge* bridge = app.bridge();
  // The task outlives nothing it uses: the bridge lives until the process
  // ends, and events after close are dropped by the bridge itself.
  std::thread([source, bridge]() mutable {
    std::unique_ptr<net::Client> client = net::NewClient();
    source.client = client.get();
    deliverNews(source, [bridge](const nlohmann::json& news) {
      if (bridge != nullptr) bridge->emit("news", news);
    });
  }).detach();
  return common::Ok();
}

}  // namespace launcher::page

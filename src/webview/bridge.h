// The page bridge: how the page in a web view calls launcher functions by
// name. One implementation for every web view host: the table of bound
// functions, the per-window token, the script that defines the functions in
// the page, the call and reply messages, and the rule that a reply reaches
// the page through the dispatch queue, behind what was queued before it.
//
// A host adds only what its web view does its own way (BridgeHooks): making
// the script run at document start, telling an address's origin, and the
// page's side of the message channel. It hands every message that arrives on
// that channel to Receive, with the address of the page that sent it and a
// way to answer that one message.
//
// Messages. The script defines window[name] for every binding, only in the
// top frame of pages of the allowed origin. A call sends the JSON text
//   {"t": token, "i": id, "n": name, "a": [arguments]}
// and is answered, once, with
//   {"i": id, "v": value}  or  {"i": id, "e": "error text"}
// which the script turns into a resolved or a rejected promise. A call whose
// text is longer than common::kBridgeCallBytes (in UTF-8) is rejected by the
// script with "the call is too large" and never sent; a longer message that
// reaches Receive anyway is dropped unparsed. The token is
// drawn at random per bridge and lives only in the script's closure, so other
// frames, which can reach the channel, cannot make calls. A message that is
// not such a call, carries another token or comes from a page of another
// origin runs nothing and is never answered.
//
// Threads: everything here runs on the window thread, except the Answer of
// a function that answers later, which may be called from any thread and
// only queues the reply. While a bound function
// runs the queue is held: nothing dispatched runs and no further call starts.
// A call that arrives meanwhile (from a loop the function spins, e.g. a
// dialog) joins the queue and runs after the running one, behind what was
// dispatched before it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "webview/dispatch_queue.h"
#include "webview/webview.h"

namespace webview {

struct BridgeHooks {
  // Makes `script` run at document start in the top frame of every page of
  // `origin` loaded from now on, in place of the script given before; an
  // empty script means none. (The script checks its frame and origin too.)
  std::function<void(const std::string& origin, const std::string& script)> inject;
  // The origin ("scheme://host[:port]") of an address as the view sees it,
  // or "" when it has none (about:, data:, malformed).
  std::function<std::string(const std::string& url)> origin_of;
  // A script expression for the page's side of the channel: a function that
  // the bridge's script calls once with `receive` and that returns
  // post(text), which sends one call and may return a promise of its reply
  // text, or null when the page has no channel (then nothing is defined). A
  // view whose replies arrive as messages of their own hands each reply text
  // to receive(text) instead.
  std::string channel;
};

class Bridge {
 public:
  // Answers one call with the reply text; dropped unanswered when the queue
  // is closed first.
  using Reply = std::function<void(const std::string& text)>;

  // A bridge whose replies and deferred calls go through `queue`. Pages must
  // be of the origin of `allowed_origin`; when that is empty or has none, of
  // the first address loaded that has one. Fails only when no token can be
  // drawn.
  static common::Result<std::unique_ptr<Bridge>> Create(std::shared_ptr<DispatchQueue> queue,
                                                        BridgeHooks hooks,
                                                        const std::string& allowed_origin);

  // Closes the queue: nothing that was deferred runs after the bridge.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Fails when the name is empty or already bound, or `fn` is empty. A name
  // bound after the first load is defined in pages loaded after it.
  common::Status Bind(const std::string& name, Binding fn);
  // The same for a function that answers later (webview.h): its reply is
  // queued when the Answer is called, from whatever thread, and dropped when
  // the queue has been closed by then.
  common::Status BindLater(const std::string& name, LaterBinding fn);

  // Before the host loads `url` in the top frame. Fixes the origin if none is
  // known yet; the first call installs the script.
  void Navigating(const std::string& url);

  // Whether `url` is of the allowed origin (false while none is known).
  bool Allows(const std::string& url) const;

  // One message from the page's channel, sent by the page at `address`.
  void Receive(std::string_view message, const std::string& address, Reply reply);

  // The allowed origin, "" while none is known.
  const std::string& origin() const { return origin_; }
  // This bridge's token (32 hex digits), for hosts and tests; pages learn
  // it only from the script.
  const std::string& token() const { return token_; }

 private:
  struct Call {
    nlohmann::json id;
    std::string name;
    nlohmann::json args;
    Reply reply;
  };

  Bridge(std::shared_ptr<DispatchQueue> queue, BridgeHooks hooks, std::string token);
  void Install();
  std::string Script() const;
  void Run(Call call);

  std::shared_ptr<DispatchQueue> queue_;
  BridgeHooks hooks_;
  const std::string token_;
  std::string origin_;
  std::map<std::string, LaterBinding> bindings_;  // a Binding answers before it returns
  std::vector<std::string> names_;  // in the order bound
  bool navigated_ = false;
  bool in_call_ = false;
};

}  // namespace webview

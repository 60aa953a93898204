#include "webview/bridge.h"

#include <mutex>

#include <exception>
#include <utility>

#include "common/limits.h"
#include "common/quote.h"
#include "crypto/crypto.h"

namespace webview {
namespace {

// JSON text that never throws: invalid UTF-8 in a value becomes U+FFFD.
std::string ToJsonText(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

common::Result<std::string> NewToken() {
  auto bytes = crypto::RandomBytes(16);
  if (!bytes) return common::Fail(bytes.error());
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : *bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

common::Result<std::unique_ptr<Bridge>> Bridge::Create(std::shared_ptr<DispatchQueue> queue,
                                                       BridgeHooks hooks,
                                                       const std::string& allowed_origin) {
  auto token = NewToken();
  if (!token) return common::Fail(token.error());
  std::unique_ptr<Bridge> bridge(new Bridge(std::move(queue), std::move(hooks), std::move(*token)));
  if (!allowed_origin.empty()) bridge->origin_ = bridge->hooks_.origin_of(allowed_origin);
  return bridge;
}

Bridge::Bridge(std::shared_ptr<DispatchQueue> queue, BridgeHooks hooks, std::string token)
    : queue_(std::move(queue)), hooks_(std::move(hooks)), token_(std::move(token)) {}

Bridge::~Bridge() { queue_->Close(); }

common::Status Bridge::Bind(const std::string& name, Binding fn) {
  if (!fn) return common::Fail("the function " + common::Quote(name) + " is empty");
  return BindLater(name, [fn = std::move(fn)](const nlohmann::json& args, Answer answer) {
    answer(fn(args));
  });
}

common::Status Bridge::BindLater(const std::string& name, LaterBinding fn) {
  if (name.empty()) return common::Fail("a bound function needs a name");
  if (!fn) return common::Fail("the function " + common::Quote(name) + " is empty");
  if (bindings_.count(name) != 0) {
    return common::Fail("the function " + common::Quote(name) + " is already bound");
  }
  bindings_.emplace(name, std::move(fn));
  names_.push_back(name);
  if (navigated_) Install();
  return common::Ok();
}

void Bridge::Navigating(const std::string& url) {
  bool learned = false;
  if (origin_.empty()) {
    origin_ = hooks_.origin_of(url);
    learned = !origin_.empty();
  }
  if (!navigated_ || learned) {
    navigated_ = true;
    Install();
  }
}

bool Bridge::Allows(const std::string& url) const {
  return !origin_.empty() && hooks_.origin_of(url) == origin_;
}

void Bridge::Install() { hooks_.inject(origin_, origin_.empty() ? std::string() : Script()); }

// Pages of the allowed origin get it (the host's injection rule plus a check
// inside the script). Everything it uses is taken when the document starts,
// before any of the page's own scripts can replace it.
std::string Bridge::Script() const {
  return "(function () {\n"
         "  'use strict';\n"
         "  if (window.top !== window || window.location.origin !== " +
         ToJsonText(origin_) +
         ") return;\n"
         "  var stringify = JSON.stringify, parse = JSON.parse, token = " +
         ToJsonText(token_) +
         ";\n"
         "  var hasOwn = Object.prototype.hasOwnProperty, slice = Array.prototype.slice;\n"
         "  var pending = Object.create(null), last = 0, limit = " +
         std::to_string(common::kBridgeCallBytes) +
         ";\n"
         // The call's size in UTF-8 bytes, as the launcher receives it,
         // counted only when its length leaves the answer open. JSON text
         // has no lone surrogates, so a high one begins a pair.
         "  function tooLarge(text) {\n"
         "    if (text.length * 3 <= limit) return false;\n"
         "    if (text.length > limit) return true;\n"
         "    for (var k = 0, n = 0; k < text.length; k++) {\n"
         "      var c = text.charCodeAt(k);\n"
         "      if (c < 0x80) n += 1;\n"
         "      else if (c < 0x800) n += 2;\n"
         "      else if (c >= 0xd800 && c < 0xdc00) { n += 4; k++; }\n"
         "      else n += 3;\n"
         "      if (n > limit) return true;\n"
         "    }\n"
         "    return false;\n"
         "  }\n"
         "  function settle(text) {\n"
         "    var reply;\n"
         "    try { reply = parse(text); } catch (e) { return; }\n"
         "    if (reply === null || typeof reply !== 'object') return;\n"
         "    var call = pending[reply.i];\n"
         "    if (!call) return;\n"
         "    delete pending[reply.i];\n"
         "    if (hasOwn.call(reply, 'e')) call.reject(reply.e);\n"
         "    else call.resolve(reply.v);\n"
         "  }\n"
         "  var post = (" +
         hooks_.channel +
         ")(settle);\n"
         "  if (typeof post !== 'function') return;\n"
         "  function define(name) {\n"
         "    var fn = function () {\n"
         "      var args = slice.call(arguments);\n"
         "      return new Promise(function (resolve, reject) {\n"
         "        var id = ++last, sent, text = stringify({t: token, i: id, n: name, a: args});\n"
         "        if (tooLarge(text)) { reject('the call is too large'); return; }\n"
         "        pending[id] = {resolve: resolve, reject: reject};\n"
         "        try {\n"
         "          sent = post(text);\n"
         "        } catch (e) {\n"
         "          delete pending[id];\n"
         "          throw e;\n"
         "        }\n"
         "        if (sent && typeof sent.then === 'function') {\n"
         "          sent.then(settle, function (e) {\n"
         "            if (!pending[id]) return;\n"
         "            delete pending[id];\n"
         "            reject(e);\n"
         "          });\n"
         "        }\n"
         "      });\n"
         "    };\n"
         "    Object.defineProperty(window, name, {value: fn, writable: true, configurable: "
         "true});\n"
         "  }\n"
         "  " +
         ToJsonText(nlohmann::json(names_)) +
         ".forEach(define);\n"
         "})();\n";
}

void Bridge::Receive(std::string_view message, const std::string& address, Reply reply) {
  // Our script never sends a larger call; whatever did is not parsed.
  if (message.size() > common::kBridgeCallBytes) return;
  nlohmann::json m = nlohmann::json::parse(message, nullptr, false);
  if (!m.is_object()) return;
  auto t = m.find("t");
  auto i = m.find("i");
  auto n = m.find("n");
  auto a = m.find("a");
  if (t == m.end() || !t->is_string() || t->get_ref<const std::string&>() != token_) return;
  if (i == m.end() || !i->is_number_integer()) return;
  if (n == m.end() || !n->is_string() || a == m.end() || !a->is_array()) return;
  if (!Allows(address)) return;

  Call call{std::move(*i), n->get<std::string>(), std::move(*a), std::move(reply)};
  if (in_call_) {
    // Arrived from a loop that the running function spun (a dialog): it
    // waits in the queue, behind what was dispatched before it.
    auto deferred = std::make_shared<Call>(std::move(call));
    queue_->Push([this, deferred] { Run(std::move(*deferred)); });
    return;
  }
  Run(std::move(call));
}

namespace {

// What one call's Answer shares among its copies: the reply, taken by the
// first answer, so that a second answer does nothing and the reply is
// handed whole to the window thread (never destroyed on another thread
// while the queue is open).
struct Pending {
  std::mutex mu;
  nlohmann::json id;
  Bridge::Reply reply;  // empty once answered
};

}  // namespace

void Bridge::Run(Call call) {
  auto pending = std::make_shared<Pending>();
  pending->id = std::move(call.id);
  pending->reply = std::move(call.reply);
  Answer answer = [queue = queue_, pending](common::Result<nlohmann::json> result) {
    Reply reply;
    nlohmann::json answer;
    {
      std::lock_guard lock(pending->mu);
      if (!pending->reply) return;
      reply = std::move(pending->reply);
      pending->reply = nullptr;
      answer = {{"i", pending->id}};
    }
    if (result) {
      answer["v"] = std::move(*result);
    } else {
      answer["e"] = result.error().text();
    }
    // Behind whatever the function (or anyone else) dispatched before.
    queue->Push([reply = std::move(reply), text = ToJsonText(answer)] { reply(text); });
  };

  auto it = bindings_.find(call.name);
  in_call_ = true;
  queue_->SetHeld(true);
  if (it == bindings_.end()) {
    answer(common::Fail("unknown function " + common::Quote(call.name)));
  } else {
    try {
      it->second(call.args, answer);
    } catch (const std::exception& e) {
      answer(common::Fail(e.what()));
    } catch (...) {
      answer(common::Fail("the function " + common::Quote(call.name) + " failed"));
    }
  }
  in_call_ = false;
  queue_->SetHeld(false);
}

}  // namespace webview

// The override file (".quillfen/launcher.json") as DecodeConfig applies it
// over the built-in configuration. Whatever the bytes, it returns: a text
// that is not a JSON object changes nothing and is an error; an object
// changes only the keys it names with the right type.
#include <nlohmann/json.hpp>

#include "launcher/config.h"
#include "support.h"

namespace {

bool Same(const launcher::config& a, const launcher::config& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Title == b.Title && a.Publisher == b.Publisher &&
         a.Exe == b.Exe && a.Files == b.Files && a.News == b.News &&
         a.ClientText == b.ClientText && a.Server == b.Server &&
         (a.NeedGB == b.NeedGB || (a.NeedGB != a.NeedGB && b.NeedGB != b.NeedGB));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  static const launcher::config builtin = [] {
    launcher::config c;
    if (!launcher::DecodeConfig(launcher::BuiltinDocument(), c)) {
      fuzz::Fail("the built-in document does not decode");
    }
    return c;
  }();
  launcher::config cfg = builtin;
  auto st = launcher::DecodeConfig(text, cfg);

  const auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    fuzz::Check(!st.has_value(), "a document that is not a JSON object is accepted", text);
    fuzz::Check(Same(cfg, builtin), "a document that is not a JSON object changed the settings",
                text);
    return 0;
  }
  if (doc.empty()) {
    fuzz::Check(st.has_value() && Same(cfg, builtin), "the empty object changed something", text);
  }
  return 0;
}

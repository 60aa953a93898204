#include "launcher/config.h"

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/strings.h"
#include "launcher/config_builtin.inc"

namespace launcher {

std::string_view BuiltinDocument() { return kBuiltinDocument; }
std::string_view BuiltinReleaseKey() { return kBuiltinReleaseKey; }
std::string_view LauncherVersion() { return "1.0.8"; }

std::string ExeStem(const std::string& exe) {
  return exe.ends_with(".exe") ? exe.substr(0, exe.size() - 4) : exe;
}

namespace {

const char* TypeName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

common::Status DecodeConfig(std::string_view json, config& cfg) {
  if (common::JSONNestedDeeper(json, common::kJSONDepthLimit)) {
    return common::Fail("json: the document is nested too deeply");
  }
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(json);
  } catch (const nlohmann::json::exception& e) {  // syntax, and numbers out of range
    return common::Fail(e.what());
  }
  if (!doc.is_object()) {
    return common::Fail(std::string("json: cannot unmarshal ") + TypeName(doc) +
                        " into Go value of type config");
  }
  struct TextKey {
    const char* key;
    std::string config::*field;
  };
  static const TextKey kTexts[] = {
      {"id", &config::ID},          {"name", &config::Name},
      {"title", &config::Title},    {"publisher", &config::Publisher},
      {"exe", &config::Exe},        {"files", &config::Files},
      {"news", &config::News},      {"clientText", &config::ClientText},
      {"server", &config::Server},
  };
  std::optional<common::Error> first;
  auto mismatch = [&](const std::string& key, const nlohmann::ordered_json& v, const char* want) {
    if (!first) {
      first = common::Error("json: cannot unmarshal " + std::string(TypeName(v)) +
                            " into config field " + key + " of type " + want);
    }
  };
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    bool matched = false;
    for (const auto& t : kTexts) {
      if (!common::EqualFoldAscii(key, t.key)) continue;
      matched = true;
      if (value.is_string()) {
        cfg.*(t.field) = value.get<std::string>();
      } else {
        mismatch(t.key, value, "string");
      }
      break;
    }
    if (matched) continue;
    if (common::EqualFoldAscii(key, "needGB")) {
      if (value.is_number()) {
        cfg.NeedGB = value.get<double>();
      } else {
        mismatch("needGB", value, "float64");
      }
    }
  }
  if (first) return common::Fail(*first);
  return common::Ok();
}

}  // namespace launcher

/*
 * Hands out the settings compiled into the launcher and applies JSON text to a config record in
 * place. DecodeConfig takes its defaults from whatever the record holds on entry, so the built-in
 * document has to be decoded before an override for the override to win. ReadOverrideFile only
 * fetches bytes and does not look at the JSON, so its text still has to pass through DecodeConfig.
 * Unusable input comes back as an empty optional or a failed Status.
 */
#include "launcher/config.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/json_text.h"
#include "common/strings.h"
#include "launcher/config_builtin.inc"

namespace launcher {

std::string_view BuiltinDocument() { return kBuiltinDocument; }
std::string_view BuiltinReleaseKey() { return kBuiltinReleaseKey; }
std::string_view LauncherVersion() { return kLauncherVersion; }

std::string ExeStem(const std::string& exe) {
  return exe.ends_with(".exe") ? exe.substr(0, exe.size() - 4) : exe;
}

namespace {

// The default covers the integer, unsigned and float types, which JSON does not tell apart. A
// discarded value never gets here, because DecodeConfig returns on it first.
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

// Takes nothing from the parser but the first error's text, so that a text
// the DOM parse refused can be explained without any exception.
struct ErrorText {
  using number_integer_t = nlohmann::ordered_json::number_integer_t;
  using number_unsigned_t = nlohmann::ordered_json::number_unsigned_t;
  using number_float_t = nlohmann::ordered_json::number_float_t;
  using string_t = nlohmann::ordered_json::string_t;
  using binary_t = nlohmann::ordered_json::binary_t;

  std::string text = "not valid JSON";

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  // The error arrives as an object and is not thrown. It is taken by its base class because a
  // syntax error and a number overflow have different types; returning false ends the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    text = e.what();
    return false;
  }
};

}  // namespace

std::optional<std::string> ReadOverrideFile(const std::filesystem::path& path) {
  // Only a regular file is opened: a named pipe would wait for a writer,
  // and a device could be endless.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxOverrideBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte of room beyond the limit shows growth: a file of exactly the limit fills all but the
  // last byte and passes, one byte more is refused below.
  std::string text(kMaxOverrideBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case, so only
  // badbit counts as a failure.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  // A file that grew past the limit since its size was read.
  if (text.size() > kMaxOverrideBytes) return std::nullopt;
  return text;
}

common::Status DecodeConfig(std::string_view json, config& cfg) {
  // Checked on the raw text, before any tree exists, because copying a very deep tree recurses and
  // can use up the stack.
  if (common::JSONNestedDeeper(json, common::kJSONDepthLimit)) {
    return common::Fail("json: the document is nested too deeply");
  }
  // The parser reports every fault (syntax, a number beyond a double,
  // broken UTF-8) as a discarded value rather than an exception.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json, nullptr, false);
  if (doc.is_discarded()) {
    ErrorText why;
    nlohmann::ordered_json::sax_parse(json, &why);
    return common::Fail(why.text);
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
  // Keys that differ only in case are separate items and apply in document order, so {"title":
  // "A", "TITLE": "B"} leaves "B".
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
  // A failure here does not mean an untouched record: {"needGB": "7", "title": "T"} fails with the
  // needGB mismatch but has set Title to "T".
  if (first) return common::Fail(*first);
  return common::Ok();
}

}  // namespace launcher

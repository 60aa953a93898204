// Windows backend of registry.h: the uninstall entry and the Layers values
// under HKEY_CURRENT_USER, so that no administrator rights are needed.
//
// Threads: every function runs to completion on the calling thread and
// keeps no state; the registry itself serializes concurrent writers.
#include <windows.h>

#include <optional>
#include <string>

#include "winx/internal.h"
#include "winx/registry.h"

namespace winx {
namespace {

// Keeps two kinds of per-user records: one subkey per product id under Uninstall, and one value
// per program under Layers that holds a list of words. Each public function opens its own key
// through Key, which closes it on return, and goes through ReadString and WriteString, where text
// changes between UTF-8 and UTF-16. The Layers functions read the old text, let the internal
// helpers compute the new one and write it back. Writers that return a Status report failed steps
// that matter, while removals and readers treat a missing key as nothing to do or as empty text.
constexpr wchar_t kUninstallRoot[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr wchar_t kLayersKey[] =
    L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

// The root ends in a backslash, so an empty id would yield the Uninstall key itself; callers
// reject an empty id first.
std::wstring UninstallKey(const std::string& id) {
  return kUninstallRoot + internal::ToUtf16(id);
}

// Owns one registry handle and closes it once; copying is deleted because two owners would close
// the same handle twice.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return h_; }
  // For the open and create calls to fill in. Pass it once per Key: a second open would overwrite
  // the first handle without closing it.
  HKEY* out() { return &h_; }

 private:
  HKEY h_ = nullptr;
};

// Registry calls return their error code instead of setting GetLastError, so the code is handed
// in.
common::Error RegError(std::string_view what, LONG code) {
  return common::Error(internal::Win32ErrorText(what, static_cast<unsigned long>(code)));
}

// A REG_SZ value as UTF-8; nullopt when it is missing, of another type or
// cannot be read.
std::optional<std::string> ReadString(HKEY key, const std::wstring& name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  // Another process may lengthen the value between the size query and the read. ERROR_MORE_DATA
  // then reports the new size for the next try, and four tries keep a constantly changing value
  // from looping forever.
  for (int tries = 0; tries < 4; ++tries) {
    // One spare unit covers an odd byte count: 7 bytes give 3 + 1 units, room for 8 bytes.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    LONG rc = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                               reinterpret_cast<BYTE*>(buf.data()), &got);
    if (rc == ERROR_MORE_DATA) {
      size = got;
      continue;
    }
    if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    // The stored size may or may not include a terminator. "abc" stored with one is 8 bytes, so 4
    // units, and the loop below drops the last.
    buf.resize(got / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    return internal::FromUtf16(buf);
  }
  return std::nullopt;
}

LONG WriteString(HKEY key, const std::wstring& name, const std::string& value) {
  const std::wstring w = internal::ToUtf16(value);
  // REG_SZ data is counted in bytes with its terminating NUL: "abc" takes (3 + 1) * 2 = 8.
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                        static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

LONG WriteDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

}  // namespace

// Stops at the first of the text values that cannot be written and leaves the earlier ones in
// place; the numeric values are optional, so their failures are ignored.
common::Status RegisterUninstall(const std::string& id, const std::string& display_name,
                                 const std::string& display_version, const std::string& publisher,
                                 const std::string& install_dir, const std::string& exe_path,
                                 uint32_t estimated_size_kb) {
  // An empty id would name the Uninstall key of every program.
  if (id.empty()) return common::Fail("the product id is empty");
  Key key;
  const std::wstring path = UninstallKey(id);
  // Opens the key when it exists already, so registering again overwrites these values in the same
  // entry.
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return common::Fail(RegError("create the uninstall entry", rc));
  const std::pair<const wchar_t*, std::string> values[] = {
      {L"DisplayName", display_name},
      {L"DisplayVersion", display_version},
      {L"Publisher", publisher},
      {L"InstallLocation", install_dir},
      {L"DisplayIcon", exe_path + ",0"},
      {L"UninstallString", "\"" + exe_path + "\" --uninstall"},
  };
  for (const auto& [name, value] : values) {
    rc = WriteString(key.get(), name, value);
    if (rc != ERROR_SUCCESS) {
      return common::Fail(RegError("write " + internal::FromUtf16(name), rc));
    }
  }
  (void)WriteDword(key.get(), L"NoModify", 1);
  (void)WriteDword(key.get(), L"NoRepair", 1);
  if (estimated_size_kb != 0) (void)WriteDword(key.get(), L"EstimatedSize", estimated_size_kb);
  return common::Ok();
}

void UnregisterUninstall(const std::string& id) {
  if (id.empty()) return;  // never the whole Uninstall key
  (void)RegDeleteTreeW(HKEY_CURRENT_USER, UninstallKey(id).c_str());
}

// A missing entry, a missing value and an empty id all give empty text.
std::string InstalledDir(const std::string& id) {
  if (id.empty()) return {};
  Key key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, UninstallKey(id).c_str(), 0, KEY_QUERY_VALUE, key.out()) !=
      ERROR_SUCCESS) {
    return {};
  }
  return ReadString(key.get(), L"InstallLocation").value_or("");
}

common::Status AddCompatFlag(const std::string& program, const std::string& word) {
  Key key;
  // Creates the key if need be, since a user without any compatibility setting may not have it;
  // the old words must be readable as well as writable.
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kLayersKey, 0, nullptr, 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return common::Fail(RegError("open the Layers key", rc));
  const std::wstring name = internal::ToUtf16(program);
  auto text = internal::LayersWithWord(ReadString(key.get(), name).value_or(""), word);
  if (!text) return common::Ok();  // the word is there already
  rc = WriteString(key.get(), name, *text);
  if (rc != ERROR_SUCCESS) return common::Fail(RegError("write the Layers value", rc));
  return common::Ok();
}

void RemoveCompatFlag(const std::string& program, const std::string& word) {
  Key key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kLayersKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                    key.out()) != ERROR_SUCCESS) {
    return;  // never created here
  }
  const std::wstring name = internal::ToUtf16(program);
  auto old_text = ReadString(key.get(), name);
  if (!old_text) return;
  // No text means here that the value is to be deleted, whereas in AddCompatFlag it means that
  // nothing has to change.
  auto text = internal::LayersWithoutWord(*old_text, word);
  if (!text) {
    (void)RegDeleteValueW(key.get(), name.c_str());
  } else {
    (void)WriteString(key.get(), name, *text);
  }
}

std::string CompatFlags(const std::string& program) {
  Key key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kLayersKey, 0, KEY_QUERY_VALUE, key.out()) !=
      ERROR_SUCCESS) {
    return {};
  }
  return ReadString(key.get(), internal::ToUtf16(program)).value_or("");
}

}  // namespace winx

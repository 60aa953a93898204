// The published client texts and the string table they patch. The input is
// the client-text document, then a line "----", then the string table (when
// that line is missing, a small table of every patched key is used).
// Decoding must end in texts or an error; patching keeps every line break,
// changes nothing when no text applies, and patching twice gives what
// patching once gave.
#include <algorithm>

#include "launcher/client_text.h"
#include "support.h"

namespace {

constexpr std::string_view kTable =
    "// Tarnwick client strings\r\n"
    "Copyright {(c) Quillfen}\r\n"
    "Game_Window_Title\t{Tarnwick}  // shown in the title bar\r\n"
    "  Game_Window_40561_Title {Tarnwick (windowed)}\n"
    "SvrDownLoad {http://127.0.0.1/down}\n"
    "OVKHelperURL{http://127.0.0.1/help}\n"
    "Other {kept}\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [doc, table] = fuzz::SplitOnce(fuzz::Text(data, size), "\n----\n");
  if (table.empty() && fuzz::Text(data, size).find("\n----\n") == std::string_view::npos) {
    table = kTable;
  }
  auto texts = launcher::parseClientTexts(doc);
  if (!texts) return 0;

  const std::string once = launcher::patchStrTable(table, *texts);
  fuzz::Check(std::count(once.begin(), once.end(), '\n') ==
                  std::count(table.begin(), table.end(), '\n'),
              "patching changed the number of lines", table, once);
  bool any = false;
  for (std::string_view key : launcher::strTableKeys) {
    auto it = texts->Strings.find(std::string(key));
    if (it != texts->Strings.end() && launcher::textAllowed(it->second)) any = true;
  }
  if (!any) fuzz::Check(once == table, "the table changed with no text to apply", table, once);
  const std::string twice = launcher::patchStrTable(once, *texts);
  fuzz::Check(twice == once, "patching a second time changed the table", once, twice);
  return 0;
}

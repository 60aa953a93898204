// The client-text step of an update run: the published texts merged into the
// client's string table after a successful run, and the table recorded as
// patched in the state so that the next ordinary check keeps it. Every
// failure is silent. Runs on the update run's task.
#include <filesystem>
#include <memory>

#include "launcher/app.h"
#include "launcher/client_text.h"
#include "net/http.h"

namespace launcher {

void App::applyClientTexts(std::stop_token stop, const manifest::Manifest& m,
                           update::State& state) {
  const std::filesystem::path folder(dir);
  std::unique_ptr<net::Client> client = net::NewClient();
  auto texts = loadClientTexts(*client, stop, folder, cfg.ClientText);
  if (!texts || texts->Strings.empty()) return;
  StrTablePatch patch = patchInstalledStrTable(folder, m, *texts);
  if (patch.entry != nullptr && state.MarkPatched(folder, *patch.entry)) (void)state.Save(folder);
}

}  // namespace launcher

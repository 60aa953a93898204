// The page's "progress" event object; see progress_json.h.
#include "launcher/progress_json.h"

namespace launcher {

nlohmann::json ProgressJSON(const update::Progress& p) {
  nlohmann::json j;
  j["Phase"] = p.Phase;
  j["FilesDone"] = p.FilesDone;
  j["FilesTotal"] = p.FilesTotal;
  j["BytesDone"] = p.BytesDone;
  j["BytesTotal"] = p.BytesTotal;
  j["Speed"] = p.Speed;
  j["ETASeconds"] = p.ETASeconds;
  j["Current"] = p.Current;
  // Only the download phase's first report carries the plan's cost.
  if (!p.Detail.empty()) j["Detail"] = p.Detail;
  return j;
}

}  // namespace launcher

// See compositing_rules.h.
#include "webview/compositing_rules.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace webview {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

CompositingSetting ParseCompositingSetting(const char* value) {
  // Null must return before Lower, whose string_view parameter cannot be built from a null
  // pointer.
  if (value == nullptr) return CompositingSetting::kAuto;
  std::string v = Lower(value);
  if (v == "on" || v == "1" || v == "yes") return CompositingSetting::kOn;
  if (v == "off" || v == "0" || v == "no") return CompositingSetting::kOff;
  return CompositingSetting::kAuto;
}

bool IsSoftwareRenderer(std::string_view renderer) {
  // The search is for lower-case substrings, so entries added to kSoftware must be lower case:
  // "LLVMPIPE (LLVM 17.0.0, 128 bits)" matches through "llvmpipe".
  std::string r = Lower(renderer);
  // Mesa's CPU drivers and the classic swrast ("Software Rasterizer"),
  // Google's SwiftShader, Vulkan's lavapipe under zink, and Windows' basic
  // render driver under the D3D12 layer (WSL).
  static constexpr const char* kSoftware[] = {
      "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader",
      "lavapipe", "basic render driver"};
  for (const char* name : kSoftware) {
    if (r.find(name) != std::string::npos) return true;
  }
  return false;
}

bool UseAcceleratedCompositing(CompositingSetting setting,
                               const std::optional<RendererProbe>& probe) {
  if (setting == CompositingSetting::kOn) return true;
  if (setting == CompositingSetting::kOff) return false;
  if (!probe) return false;
  // The device flag is enough by itself, which covers renderers whose text contains no name from
  // the list.
  if (probe->software_device) return false;
  // An empty text matches no software name, so without its own check it would count as a GPU.
  return !probe->renderer.empty() && !IsSoftwareRenderer(probe->renderer);
}

}  // namespace webview

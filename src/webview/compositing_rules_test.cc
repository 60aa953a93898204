// The Linux web view's choice of compositing: which renderer texts are the
// CPU's, and what the setting and the probe decide together.
#include "webview/compositing_rules.h"

#include <gtest/gtest.h>

namespace webview {
namespace {

// The rows vary the case and bury the software name inside longer texts, as the match is a
// lower-cased substring search. A layer's own name decides nothing: "D3D12 (Microsoft Basic Render
// Driver)" contains a listed name, "D3D12 (NVIDIA GeForce RTX 3060)" does not. The AMD row shows
// that "LLVM" alone must not match, only "llvmpipe". The empty text is not software here; the
// decision rejects it separately.
TEST(CompositingRules, RendererTexts) {
  struct Case {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"LLVMPIPE (LLVM 17.0.0, 128 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa X11 swrast", true},
      {"Google SwiftShader", true},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", true},
      {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", true},
      {"zink (lavapipe)", true},
      {"D3D12 (Microsoft Basic Render Driver)", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"D3D12 (NVIDIA GeForce RTX 3060)", false},
      {"virgl (Intel(R) UHD Graphics 620)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSoftwareRenderer(c.renderer), c.software) << c.renderer;
  }
}

// A word outside the accepted ones, the empty text included, gives kAuto and not kOff, so a
// mistyped setting leaves the choice to the probe. "ON" passes because the value is lower-cased
// before it is compared.
TEST(CompositingRules, SettingText) {
  EXPECT_EQ(ParseCompositingSetting(nullptr), CompositingSetting::kAuto);
  EXPECT_EQ(ParseCompositingSetting(""), CompositingSetting::kAuto);
  EXPECT_EQ(ParseCompositingSetting("auto"), CompositingSetting::kAuto);
  EXPECT_EQ(ParseCompositingSetting("maybe"), CompositingSetting::kAuto);
  EXPECT_EQ(ParseCompositingSetting("on"), CompositingSetting::kOn);
  EXPECT_EQ(ParseCompositingSetting("ON"), CompositingSetting::kOn);
  EXPECT_EQ(ParseCompositingSetting("1"), CompositingSetting::kOn);
  EXPECT_EQ(ParseCompositingSetting("off"), CompositingSetting::kOff);
  EXPECT_EQ(ParseCompositingSetting("0"), CompositingSetting::kOff);
}

TEST(CompositingRules, Decision) {
  const RendererProbe gpu{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false};
  // With the device flag false, only the renderer text can mark this probe as software.
  const RendererProbe cpu{"llvmpipe (LLVM 15.0.6, 256 bits)", false};
  // A software device with a text of a name we do not know (a new CPU
  // driver) is still the CPU.
  const RendererProbe unnamed_cpu{"Future CPU renderer", true};
  // Neither the flag nor a listed name rules this one out, so it reaches the check for empty text.
  const RendererProbe nameless{"", false};
  // The kOn row without a probe also shows that a forced setting is settled before the optional is
  // read.
  struct Case {
    CompositingSetting setting;
    std::optional<RendererProbe> probe;
    bool accelerated;
    const char* what;
  } cases[] = {
      {CompositingSetting::kAuto, gpu, true, "a GPU"},
      {CompositingSetting::kAuto, cpu, false, "llvmpipe"},
      {CompositingSetting::kAuto, unnamed_cpu, false, "a software device"},
      {CompositingSetting::kAuto, nameless, false, "a renderer without a name"},
      {CompositingSetting::kAuto, std::nullopt, false, "no OpenGL at all"},
      {CompositingSetting::kOff, gpu, false, "turned off on a GPU"},
      {CompositingSetting::kOn, cpu, true, "forced on over llvmpipe"},
      {CompositingSetting::kOn, std::nullopt, true, "forced on without a probe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UseAcceleratedCompositing(c.setting, c.probe), c.accelerated) << c.what;
  }
}

}  // namespace
}  // namespace webview

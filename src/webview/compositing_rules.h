// Whether the Linux web view composites its page on the GPU: the choice is
// made before the view exists, from a look at the OpenGL renderer that the
// view would get, because WebKitGTK's accelerated compositing on a software
// renderer (Mesa's llvmpipe on a machine without GPU drivers, a virtual
// machine, a bare X server) draws the window only in part and keeps more than
// a core busy, while painting without compositing draws it fully. Kept
// portable so that the rules are tested on every platform.
#pragma once

#include <optional>
#include <string_view>

namespace webview {

// What the setting asks for: "on" and "off" force the choice, anything else
// (unset, "auto") leaves it to the probe.
enum class CompositingSetting { kAuto, kOn, kOff };
CompositingSetting ParseCompositingSetting(const char* value);

// Whether a GL_RENDERER text names a renderer that runs on the CPU:
// llvmpipe, softpipe, swrast, SwiftShader, lavapipe and the like (also when
// reached through a layer such as zink or D3D12, whose texts name what they
// run on).
bool IsSoftwareRenderer(std::string_view renderer);

// What the probe of the renderer found: nothing when no OpenGL ES context
// could be made at all, else the renderer text and whether the EGL device
// says it is a software device.
struct RendererProbe {
  std::string_view renderer;
  bool software_device = false;
};

// The decision: compositing on the GPU unless the setting turns it off, or
// (left to the probe) there is no usable renderer or only a software one.
// A forced `kOn` wins even over a software renderer (for measuring).
bool UseAcceleratedCompositing(CompositingSetting setting,
                               const std::optional<RendererProbe>& probe);

}  // namespace webview

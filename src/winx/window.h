// The shape of the launcher window: no frame, fitted to the screen, moved by
// the page's own title bar. Part of the GUI library (quillfen_winx_gui).
// Backends: window_gtk.cc (Linux) and window_win.cc (Windows); the size
// arithmetic they share is internal::FitPlacement (fit_placement.cc).
//
// `window` is the web view host's native window handle. The functions run on
// the window thread, keep no state and ignore a handle that is not a window.
#pragma once

#include <cstdint>

namespace winx {

// Takes the frame and title bar away; the window stays a normal task-bar
// window of a fixed size.
void Frameless(void* window);
// Sizes the window to w x h (pixels at 96 DPI) scaled to its screen's DPI,
// shrunk to 92 % of the monitor's work area when larger (keeping its shape),
// and centres it in the work area.
void FitWindow(void* window, int32_t w, int32_t h);
// Lets the user move the window with the mouse button that is down now.
void StartDrag(void* window);

}  // namespace winx

// The window-size arithmetic of FitWindow (internal::FitPlacement), shared by
// every backend: the base size scaled to the window's DPI, kept within 92 % of
// the work area (keeping its shape) and centred there. Pure function, any
// thread.
#include <cstdint>
#include <limits>

#include "winx/internal.h"

namespace winx::internal {
namespace {

// The arithmetic is that of signed 32-bit machine integers: products wrap
// instead of being undefined, and divisions cut toward zero. A division by
// zero (only reachable with a zero base size) gives 0 instead of a crash.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
int32_t Mul(int32_t a, int32_t b) { return Wrap(static_cast<int64_t>(a) * b); }
int32_t Add(int32_t a, int32_t b) { return Wrap(static_cast<int64_t>(a) + b); }
int32_t Sub(int32_t a, int32_t b) { return Wrap(static_cast<int64_t>(a) - b); }
int32_t Div(int32_t a, int32_t b) {
  if (b == 0) return 0;
  return Wrap(static_cast<int64_t>(a) / b);
}

}  // namespace

WindowPlacement FitPlacement(int32_t w, int32_t h, int32_t dpi, int32_t fw, int32_t fh,
                             const rect& work) {
  int32_t cw = Wrap(static_cast<int64_t>(w) * dpi / 96);
  int32_t ch = Wrap(static_cast<int64_t>(h) * dpi / 96);
  const int32_t W = Sub(work.Right, work.Left);
  const int32_t H = Sub(work.Bottom, work.Top);

  if (W > 0 && Div(Mul(W, 92), 100) < Add(fw, cw)) {
    const int32_t nw = Sub(Div(Mul(W, 92), 100), fw);
    ch = Div(Mul(ch, nw), cw);
    cw = nw;
  }
  if (H > 0 && Div(Mul(H, 92), 100) < Add(fh, ch)) {
    const int32_t nh = Sub(Div(Mul(H, 92), 100), fh);
    cw = Div(Mul(cw, nh), ch);
    ch = nh;
  }

  WindowPlacement p;
  p.width = Add(fw, cw);
  p.height = Add(fh, ch);
  p.x = Add(work.Left, Div(Sub(W, p.width), 2));
  p.y = Add(work.Top, Div(Sub(H, p.height), 2));
  return p;
}

}  // namespace winx::internal

// The baseline of the page's idle benchmark in the real web view: the
// launcher's web view host (the same window, view and settings) showing the
// address given on the command line, an empty page in the page's background
// colour, until the process is ended. Run by idle_cpu_webkit.js.
//
//   bench_blank_window URL
#include <cstdio>
#include <string>

#include "webview/webview.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_blank_window URL\n");
    return 2;
  }
  webview::Options opt;
  opt.title = "Quillfen idle baseline";
  opt.background = 0x061435;  // as the launcher's window
  std::unique_ptr<webview::Host> w = webview::Create(opt);
  if (!w) {
    std::fprintf(stderr, "bench_blank_window: the web view cannot be started\n");
    return 1;
  }
  w->SetSize(opt.width, opt.height, webview::kHintFixed);
  w->Navigate(argv[1]);
  w->Run();
  return 0;
}

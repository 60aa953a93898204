// Web addresses: ParseURL, ResolveReference through absoluteHTTP, and
// URL::String. The input is a base address, a line break, and a reference
// (without a line break, the reference is resolved against a fixed news
// address). Every address written back is a plain URI that reads back as
// itself; absoluteHTTP gives empty text or an http(s) address with a host,
// and, against a base whose path has no dot segments, resolving that
// address once more gives it unchanged.
#include "launcher/news.h"
#include "url_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  std::string_view base_text = "https://news.example.test/launcher/news.json?x=1";
  std::string_view ref_text = input;
  if (input.find('\n') != std::string_view::npos) {
    std::tie(base_text, ref_text) = fuzz::SplitOnce(input, "\n");
  }
  for (std::string_view t : {base_text, ref_text}) {
    if (auto u = launcher::ParseURL(t)) fuzz::CheckWritten(u->String(), t);
  }
  auto base = launcher::ParseURL(base_text);
  if (!base) return 0;
  if (auto ref = launcher::ParseURL(ref_text)) {
    launcher::URL r = launcher::ResolveReference(*base, *ref);
    fuzz::CheckWritten(r.String(), input);
  }
  const std::string link = launcher::absoluteHTTP(*base, ref_text);
  fuzz::CheckLink(link, input);
  // RFC 3986 keeps the base's path as it is for a reference without a
  // path, dot segments included, so only a base without them makes
  // resolution settle at once.
  if (!link.empty() && launcher::RemoveDotSegments(base->Path) == base->Path) {
    fuzz::Check(launcher::absoluteHTTP(*base, link) == link,
                "resolving an absolute link again changed it", link,
                launcher::absoluteHTTP(*base, link));
  }
  return 0;
}

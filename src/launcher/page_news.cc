// The page function of the news panel (loadNews). News is not part of this
// build yet; the call is rejected with a text that says so.
#include "launcher/pages.h"

namespace launcher::page {

common::Status loadNews(App&) { return common::Fail("News is not available in this build yet."); }

}  // namespace launcher::page

// Standard HTTP reason phrases, shared by the HTTP client (which adds them to
// status lines that carry none) and the test servers.
#pragma once

namespace common {

// The standard reason phrase of `status` ("Not Found" for 404) for the
// statuses the launcher can name to people, or "" for any other status.
const char* StatusText(int status);

}  // namespace common

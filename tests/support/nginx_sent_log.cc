// NginxServer::SentLog of testsupport/nginx.h, the same on both sides: the
// log lies in the server's prefix folder, which the Windows handle reaches
// through the prefix's own path (Wine maps the Linux folder).
#include <fstream>
#include <sstream>

#include "testsupport/nginx.h"

namespace testsupport {

std::vector<NginxServer::Sent> NginxServer::SentLog() const {
  std::vector<Sent> out;
  std::ifstream in(prefix() / "sent.log");
  std::string line;
  while (std::getline(in, line)) {
    // "$uri $status $body_bytes_sent $http_range": the range is "-" when
    // the request had none.
    std::istringstream fields(line);
    Sent s;
    std::string range;
    if (fields >> s.uri >> s.status >> s.body_bytes >> range) {
      s.range = range == "-" ? "" : range;
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace testsupport

// The launcher window's update run is App::update (app.h, update_run.cc);
// this is the free-space rule it applies before the downloads.
#pragma once

#include <cstdint>
#include <string>

namespace launcher {

// The free-space test of an update run: the message when `free_bytes` is
// fewer than twice `bytes_total` plus 200,000,000, else empty.
std::string freeSpaceProblem(uint64_t free_bytes, int64_t bytes_total);

}  // namespace launcher

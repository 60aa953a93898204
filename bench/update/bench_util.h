// Small helpers shared by the update benchmarks: a parallel loop, page-cache
// warming, reproducible test content, timing and the machine's description.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Calls fn(i) for i in [0, n) on `threads` threads taking indexes from a
// shared counter.
void ParallelFor(size_t n, int threads, const std::function<void(size_t)>& fn);

// Reads every file once (8 threads), so that the measurement right after
// finds their pages and inodes cached. Returns the bytes read.
int64_t WarmFiles(const std::vector<std::string>& paths);

// Fills `buf` with bytes from a fast generator seeded by `seed`. With
// `compressible`, the bytes are words from a small vocabulary mixed with
// noise, which deflate shrinks to about a third.
void FillContent(std::string& buf, uint64_t seed, bool compressible);

// Seconds since an arbitrary start, monotonic.
double Now();

// Cores this process may run on, and what the system reports.
std::string MachineLine();

// The number of cores this process may run on (its affinity mask).
int UsableCores();

// printf into a std::string.
std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Median of the values (which it sorts).
double Median(std::vector<double> v);

// Runs a shell command; returns its exit status.
int Shell(const std::string& cmd);

// The value of "--name=VALUE" in argv, or `fallback`.
std::string Flag(int argc, char** argv, const std::string& name, const std::string& fallback);

}  // namespace bench

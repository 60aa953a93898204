// bench_json_decoders: our two one-pass decoders (the release list's and the
// state file's) against simdjson on the same documents, run by hand (see
// README.md). simdjson's DOM parser checks the whole document (syntax, UTF-8,
// escapes) before anything is read from it, so "simdjson parse + fill" here
// is the same work at the same strictness as far as the benchmark takes it:
// parse with the depth limit raised to our decoders' (10,000), then walk the
// document into the same records with the same key, type and null rules for
// the documents the launcher writes and reads. Every contender runs once per
// round, the order turning by one each round.
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "manifest/decode.h"
#include "manifest/manifest.h"
#include "update/state.h"

namespace {

// Builds a synthetic release list and a matching state in memory, encodes both to JSON text, and
// times several ways of reading each text back. One simdjson parser, allocated once, serves all
// the simdjson runs. Before any timing, the fill functions must read both texts successfully, so
// the race compares readers known to work on this input. Race then calls the contenders through
// closures that borrow the texts and the parser, keeps the wall and CPU samples in each contender,
// and prints medians.
double CpuNow() {
  timespec t;
  // This clock counts the calling thread alone, so time spent waiting or in other threads shows up
  // in the wall figure but not here.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: 4 samples give v[2]. The vector
  // must not be empty, which the minimum of one round in main ensures.
  return v[v.size() / 2];
}

// Keys as the decoders match them: exactly, else without ASCII case.
bool KeyIs(std::string_view key, std::string_view field) {
  // Equal lengths also keep field[i] in range below.
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only key is folded, so field has to be passed in lower case: "Files" matches "files".
    if (c != field[i]) return false;
  }
  return true;
}

// An int64 field: an integer literal within int64 (simdjson gives larger
// ones as uint64 or double, fractions as double), or null.
bool Int(simdjson::dom::element v, int64_t& out) {
  // Null counts as success and leaves out as it was, so a fresh record keeps its default.
  if (v.is_null()) return true;
  if (v.type() != simdjson::dom::element_type::INT64) return false;
  out = int64_t(v);
  return true;
}

bool Text(simdjson::dom::element v, std::string& out) {
  if (v.is_null()) return true;
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  // The view points into the parser's own buffer, which the next parse reuses, so the record needs
  // its own copy.
  out.assign(s.data(), s.size());
  return true;
}

bool FillManifest(simdjson::dom::element doc, manifest::Manifest& m) {
  simdjson::dom::object top;
  if (doc.get_object().get(top) != simdjson::SUCCESS) return false;
  for (auto [key, v] : top) {
    if (KeyIs(key, "format")) {
      if (!Int(v, m.Format)) return false;
    } else if (KeyIs(key, "version")) {
      if (!Text(v, m.Version)) return false;
    } else if (KeyIs(key, "game")) {
      if (!Text(v, m.Game)) return false;
    } else if (KeyIs(key, "files")) {
      simdjson::dom::array files;
      if (v.get_array().get(files) != simdjson::SUCCESS) return false;
      // Reserving up front spares the vector from moving its records as it grows.
      m.Files.reserve(files.size());
      for (simdjson::dom::element fv : files) {
        simdjson::dom::object fo;
        if (fv.get_object().get(fo) != simdjson::SUCCESS) return false;
        // The record joins the list before its fields are read, so a false return can leave a
        // partly filled entry behind.
        manifest::File& f = m.Files.emplace_back();
        for (auto [k, x] : fo) {
          // Field names are one letter long; this skips longer ones and guarantees that k[0]
          // exists for an empty key.
          if (k.size() != 1) continue;
          // Setting bit 0x20 folds ASCII case: 'P' (0x50) becomes 'p' (0x70).
          switch (k[0] | 0x20) {
            case 'p': if (!Text(x, f.Path)) return false; break;
            case 's': if (!Int(x, f.Size)) return false; break;
            case 'h': if (!Text(x, f.SHA256)) return false; break;
            case 'c': if (!Int(x, f.Packed)) return false; break;
            case 'm': if (!Text(x, f.Mode)) return false; break;
            case 'z':
              if (!x.is_null()) {
                bool b;
                if (x.get_bool().get(b) != simdjson::SUCCESS) return false;
                f.Gzip = b;
              }
              break;
            default: break;
          }
        }
      }
    }
  }
  return true;
}

bool FillState(simdjson::dom::element doc, update::State& st) {
  simdjson::dom::object top;
  if (doc.get_object().get(top) != simdjson::SUCCESS) return false;
  for (auto [key, v] : top) {
    if (KeyIs(key, "version")) {
      // Unlike the release list, a wrongly typed value here does not fail the document: the
      // version becomes empty, and a bad "files" value is passed over. Only a top level that is
      // not an object returns false.
      if (!Text(v, st.Version)) st.Version.clear();
    } else if (KeyIs(key, "files")) {
      simdjson::dom::object files;
      if (v.get_object().get(files) != simdjson::SUCCESS) continue;
      update::FileState r;
      for (auto [path, rv] : files) {
        // r is reused for all entries, so it is reset here; otherwise a field absent from this
        // entry would keep the previous one's value.
        r = update::FileState();
        simdjson::dom::object ro;
        // A null entry is stored as a default record, while a number, string or array leaves ok
        // false and is dropped.
        bool ok = rv.is_null();
        if (rv.get_object().get(ro) == simdjson::SUCCESS) {
          ok = true;
          for (auto [k, x] : ro) {
            if (k.size() != 1) continue;
            switch (k[0] | 0x20) {
              // Once one field fails, the short circuit leaves the later ones unread and the whole
              // entry is left out.
              case 's': ok = ok && Int(x, r.Size); break;
              case 't': ok = ok && Int(x, r.ModTime); break;
              case 'h': ok = ok && Text(x, r.SHA256); break;
              case 'm': ok = ok && Text(x, r.Mode); break;
              case 'p':
                if (!x.is_null()) {
                  bool b;
                  ok = ok && x.get_bool().get(b) == simdjson::SUCCESS;
                  if (ok) r.Patched = b;
                }
                break;
              default: break;
            }
          }
        }
        if (ok) st.Files.Set(path, r);
      }
    }
  }
  return true;
}

struct Contender {
  const char* name;
  std::function<size_t()> run;  // returns a count, so that nothing is optimised away
  Contender(const char* n, std::function<size_t()> r) : name(n), run(std::move(r)) {}
  std::vector<double> wall, cpu;
};

void Race(const char* title, size_t bytes, std::vector<Contender>& cs, int runs) {
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    for (size_t k = 0; k < cs.size(); ++k) {
      // With three contenders, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0,
      // 1.
      Contender& c = cs[(k + static_cast<size_t>(r)) % cs.size()];
      const auto w0 = std::chrono::steady_clock::now();
      const double c0 = CpuNow();
      sink += c.run();
      c.cpu.push_back(CpuNow() - c0);
      c.wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
    }
  }
  std::printf("\n%s: %zu bytes, medians of %d rounds (wall, and CPU of this thread)\n", title,
              bytes, runs);
  // The first contender is the yardstick, so our decoder must stay at index 0 of each list.
  const double ours = Median(cs[0].wall);
  for (const Contender& c : cs) {
    const double w = Median(c.wall);
    // The last column compares speeds: if ours takes 10 ms and this one 25 ms, it prints 2.50.
    std::printf("  %-46s %8.1f ms wall (min %.1f), %8.1f ms cpu, %6.0f MB/s; ours/this %.2f\n",
                c.name, w * 1e3, *std::min_element(c.wall.begin(), c.wall.end()) * 1e3,
                Median(c.cpu) * 1e3, static_cast<double>(bytes) / w / 1e6, w / ours);
  }
  if (sink == 0) std::printf("  (nothing decoded)\n");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;

  // The documents as the publisher and the launcher write them.
  manifest::Manifest m;
  m.Format = 1;
  m.Version = "1.0";
  m.Game = "game";
  update::State st;
  st.Version = "1.0";
  for (size_t i = 0; i < n; ++i) {
    manifest::File f;
    char p[64];
    // A hundred files share a folder: i = 12345 gives "Data/d0123/file-0012345.pak".
    std::snprintf(p, sizeof p, "Data/d%04zu/file-%07zu.pak", i / 100, i);
    f.Path = p;
    f.Size = static_cast<int64_t>(200 + i % 5000);
    static const char kHex[] = "0123456789abcdef";
    f.SHA256.resize(64);
    // A cheap repeatable digit pattern, not a hash of anything: i = 1 begins "18c", and digits
    // repeat after 28 places because the shift wraps.
    for (size_t k = 0; k < 64; ++k) f.SHA256[k] = kHex[(i * 2654435761u >> (k % 28)) & 15];
    if (i % 3 == 0) {
      f.Gzip = true;
      f.Packed = f.Size / 2;
    }
    // This copies from f, so it must come before f is moved into the list.
    st.Files.Set(f.Path, update::FileState{f.Size, 1734000000123456789LL + static_cast<int64_t>(i),
                                           f.SHA256, "", false});
    m.Files.push_back(std::move(f));
  }
  const std::string list = manifest::Encode(m);
  const std::string state = update::EncodeState(st);
  std::printf("bench_json_decoders: %zu entries; simdjson %d.%d.%d, implementation %s\n", n,
              simdjson::SIMDJSON_VERSION_MAJOR, simdjson::SIMDJSON_VERSION_MINOR,
              simdjson::SIMDJSON_VERSION_REVISION,
              simdjson::get_active_implementation()->name().c_str());

  simdjson::dom::parser parser;
  // Sized for the longer text, so that the timed parses need not grow the buffers.
  if (parser.allocate(std::max(list.size(), state.size()), 10000) != simdjson::SUCCESS) {
    std::printf("simdjson cannot allocate its buffers\n");
    return 1;
  }
  {
    manifest::Manifest a;
    // The list is checked by its entry count, while the state below is compared with the records
    // it was built from.
    if (!FillManifest(parser.parse(list).value(), a) || a.Files.size() != n) {
      std::printf("simdjson did not read the release list\n");
      return 1;
    }
    update::State b;
    if (!FillState(parser.parse(state).value(), b) || !(b.Files == st.Files)) {
      std::printf("simdjson did not read the state file as our decoder does\n");
      return 1;
    }
  }

  std::vector<Contender> lists = {
      {"our release list decoder (Decode)", [&] { return manifest::internal::Decode(list)->Files.size(); }},
      {"simdjson DOM parse + fill a Manifest",
       [&] {
         // A new Manifest for each run, since FillManifest appends to Files; building and freeing
         // the records is part of the time.
         manifest::Manifest a;
         FillManifest(parser.parse(list).value(), a);
         return a.Files.size();
       }},
      {"simdjson DOM parse alone (no records)",
       [&] {
         // Subtracting this contender's time from the one above gives roughly the cost of filling
         // the records.
         simdjson::dom::element e;
         return parser.parse(list).get(e) == simdjson::SUCCESS ? size_t{1} : size_t{0};
       }},
  };
  Race("release list", list.size(), lists, runs);

  std::vector<Contender> states = {
      {"our state file decoder (DecodeState)", [&] { return update::DecodeState(state).Files.size(); }},
      {"simdjson DOM parse + fill the Records",
       [&] {
         update::State a;
         FillState(parser.parse(state).value(), a);
         return a.Files.size();
       }},
      {"simdjson DOM parse alone (no records)",
       [&] {
         simdjson::dom::element e;
         return parser.parse(state).get(e) == simdjson::SUCCESS ? size_t{1} : size_t{0};
       }},
  };
  Race("state file", state.size(), states, runs);
  return 0;
}

// The print's own work, without the transfer: times json::reformat of a
// file into a sink that keeps nothing, indented as the commands print, and
// json::valid of it (the scan that reformat's first pass builds on),
// alternating the two, and prints the medians of the time this thread ran (CPU time, so that other
// work on a shared machine adds little). For looking at where the time of
// bench/run.sh goes, and under valgrind --tool=callgrind (ROUNDS 1) for
// counts that a busy machine does not blur.
//
//   tidewharf-bench-reformat FILE [ROUNDS]     (default 11 rounds)

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.hpp"
#include "json/json.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: tidewharf-bench-reformat FILE [ROUNDS]\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (!f && !f.eof()) {
    std::fprintf(stderr, "tidewharf-bench-reformat: cannot read %s\n", argv[1]);
    return 1;
  }
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 11;
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };

  std::vector<double> whole, scan;
  std::size_t printed = 0;
  try {
    for (int r = 0; r < rounds; ++r) {
      printed = 0;
      const double t0 = now();
      json::reformat(text, json::Indent::TwoSpaces, [&](std::string_view piece) { printed += piece.size(); });
      const double t1 = now();
      const bool valid = json::valid(text);
      const double t2 = now();
      if (!valid) throw std::runtime_error("not valid JSON");
      whole.push_back(t1 - t0);
      scan.push_back(t2 - t1);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tidewharf-bench-reformat: %s\n", e.what());
    return 1;
  }
  const double w = bench::median(whole), v = bench::median(scan);
  std::printf("%s: %zu bytes in, %zu out; CPU medians of %d: reformat %.2f ms (%.0f MB/s in), valid %.2f ms\n", argv[1],
              text.size(), printed, rounds, w, text.size() / w / 1e3, v);
  return 0;
}

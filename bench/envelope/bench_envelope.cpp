// bench_envelope MODE FILE: reads FILE as an envelope once and prints
//   MODE <peak resident KiB> <milliseconds> <result>
// MODE "stream" uses read_envelope (one pass, other members skipped unbuilt); MODE "tree" is the anchor:
// the whole document built as a json::Value tree first, the way every record used to be read. Run each
// mode in a fresh process so the peak belongs to it alone.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "platform/json_reader.h"
#include "src/trust/feed.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  auto text = kelvane::read_whole_file(argv[2]);
  if (!text) return 2;
  const auto start = std::chrono::steady_clock::now();
  std::string result;
  if (mode == "stream") {
    auto envelope = kelvane::read_envelope(*text);
    result = envelope ? "read" : envelope.error().render();
  } else if (mode == "tree") {
    auto tree = kelvane::json::parse(*text);
    result = tree ? "read" : tree.error().render();
  } else {
    return 2;
  }
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%s %ld %.1f %s\n", argv[1], usage.ru_maxrss, elapsed, result.substr(0, 60).c_str());
  return 0;
}

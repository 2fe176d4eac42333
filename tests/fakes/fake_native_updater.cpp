// Stand-in for the native updater. Tests copy it into a bundle and steer it through files beside the
// copy (named after its own path):
//   <self>.args    written: every argument after the program name, one per line
//   <self>.exit    read if present: the exit code to end with (default 0)
//   <self>.output  read if present: the bytes to write to the "--output" path (default "patched")
// It writes the output file before exiting, whatever the exit code, so tests can see that a failed run's
// output is not trusted.

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool read_whole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);

  std::ofstream record(self + ".args", std::ios::binary | std::ios::trunc);
  for (const auto& arg : args) record << arg << '\n';
  record.close();

  std::string output = "patched";
  read_whole(self + ".output", output);
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--output") {
      std::ofstream out(args[i + 1], std::ios::binary | std::ios::trunc);
      out << output;
    }
  }

  std::string exit_text;
  if (read_whole(self + ".exit", exit_text)) return std::stoi(exit_text);
  return 0;
}

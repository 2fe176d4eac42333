// Stand-in for the native updater. Tests copy it into a bundle and steer it through files beside the
// copy (named after its own path):
//   <self>.args    written: every argument after the program name, one per line
//   <self>.fds     written: the descriptors it was started with, one number per line, ascending
//   <self>.exit    read if present: the exit code to end with (default 0)
//   <self>.output  read if present: the bytes to write to the "--output" path (default "patched")
// It writes the output file before exiting, whatever the exit code, so tests can see that a failed run's
// output is not trusted.

#include <fcntl.h>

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
  // Before anything of ours is opened: which descriptors did the parent let through?
  std::vector<int> inherited;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) inherited.push_back(fd);
  }
  const std::string self = argv[0];
  std::ofstream fds(self + ".fds", std::ios::binary | std::ios::trunc);
  for (int fd : inherited) fds << fd << '\n';
  fds.close();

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

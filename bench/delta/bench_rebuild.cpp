// Makes the patch from OLD to NEW as `kelvane-release delta` does, then rebuilds NEW from it as `patch`
// does (decompress into a map, CRC-32, SHA-256 and deflate in the same pass), on this one thread.
// usage: bench_rebuild OLD NEW WORK_DIR
// Prints the patch size, the time to make it and the best of three rebuilds, with the rebuilt bytes per
// second and the fewest page faults of a rebuild.

#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/digest.h"
#include "platform/unique_fd.h"
#include "platform/zip_archive.h"
#include "platform/zip_writer.h"
#include "tools/release/entry_patch.h"
#include "tools/release/scratch_file.h"

using namespace kelvane;
using namespace kelvane::release;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of this thread: on a shared machine it says more than the wall clock.
double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Page faults of this thread so far: each costs tens of microseconds on some virtual machines.
long thread_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

int fail_with(const Error& error) {
  std::fprintf(stderr, "%s\n", error.render().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_rebuild OLD NEW WORK_DIR\n");
    return 2;
  }
  UniqueFd old_fd(::open(argv[1], O_RDONLY | O_CLOEXEC));
  UniqueFd new_fd(::open(argv[2], O_RDONLY | O_CLOEXEC));
  if (!old_fd || !new_fd) return fail_with(Error("cannot open the inputs"));
  auto reference = MappedFile::map(old_fd.get(), static_cast<std::uint64_t>(::lseek(old_fd.get(), 0, SEEK_END)), false);
  auto content = MappedFile::map(new_fd.get(), static_cast<std::uint64_t>(::lseek(new_fd.get(), 0, SEEK_END)), false);
  if (!reference || !content) return fail_with(Error("cannot map the inputs"));

  const auto made_at = std::chrono::steady_clock::now();
  auto patch = make_entry_patch(reference->bytes(), content->bytes(), argv[3]);
  if (!patch) return fail_with(patch.error());
  const double make_seconds = seconds_since(made_at);

  const std::string delta_path = std::string(argv[3]) + "/bench-rebuild.zip";
  auto writer = ZipWriter::create(delta_path);
  if (!writer) return fail_with(writer.error());
  if (auto added = writer->add_from_descriptor("asset", patch->fd(), patch->size(), std::nullopt, {}); !added) {
    return fail_with(added.error());
  }
  if (auto finished = writer->finish(); !finished) return fail_with(finished.error());
  auto delta = ZipArchive::open(delta_path);
  if (!delta) return fail_with(delta.error());

  const auto bytes = content->bytes();
  PatchTarget target;
  target.size = bytes.size();
  target.crc32 = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  Digest sha(DigestKind::Sha256);
  sha.update(bytes);
  target.sha256 = sha.finish_raw();
  content->release_pages(0, bytes.size());

  // One rebuilder for the three rounds, as `patch` keeps one for every entry it rebuilds.
  EntryRebuilder rebuilder;
  double best = 1e30;
  double best_cpu = 1e30;
  long least_faults = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_seconds();
    const long faults_start = thread_faults();
    auto rebuilt = rebuilder.rebuild(*reference, *delta, 0, target, argv[3], "patch");
    if (!rebuilt) return fail_with(rebuilt.error());
    best = std::min(best, seconds_since(start));
    best_cpu = std::min(best_cpu, thread_seconds() - cpu_start);
    const long faults = thread_faults() - faults_start;
    least_faults = round == 0 ? faults : std::min(least_faults, faults);
  }
  std::remove(delta_path.c_str());
  const double size = static_cast<double>(target.size);
  std::printf(
      "patch %llu bytes, made in %.2f s; rebuilt %llu bytes in %.3f s (%.0f MB/s), processor time %.3f s (%.0f MB/s), "
      "%ld page faults\n",
      static_cast<unsigned long long>(patch->size()), make_seconds, static_cast<unsigned long long>(target.size), best,
      size / best / 1e6, best_cpu, size / best_cpu / 1e6, least_faults);
  return 0;
}

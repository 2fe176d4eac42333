#include "tools/installer/process_wait.h"

#include <cerrno>

#if defined(__APPLE__)
#include <sys/event.h>
#include <sys/time.h>
#include <sys/types.h>
#else
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "platform/unique_fd.h"

namespace kelvane::installer {

#if defined(__APPLE__)

Status wait_for_process_end(pid_t pid) {
  if (pid <= 0) return {};
  UniqueFd queue(::kqueue());
  if (!queue) return std::unexpected(system_error(errno));
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) < 0) {
    if (errno == ESRCH) return {};
    return std::unexpected(system_error(errno));
  }
  struct kevent event;
  while (::kevent(queue.get(), nullptr, 0, &event, 1, nullptr) < 0) {
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
  return {};
}

#else

Status wait_for_process_end(pid_t pid) {
  if (pid <= 0) return {};
  // A process descriptor turns readable when the process exits, zombie or not, and cannot be fooled by
  // a later process reusing the number.
  // Through syscall: the C library of this generation declares pidfd_open without C linkage for C++.
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by nature
  if (!process) {
    if (errno == ESRCH) return {};
    return std::unexpected(system_error(errno));
  }
  pollfd watch{process.get(), POLLIN, 0};
  while (::poll(&watch, 1, -1) < 0) {
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
  return {};
}

#endif

}  // namespace kelvane::installer

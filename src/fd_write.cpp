/*
 * Writes a whole buffer to a descriptor with SIGPIPE blocked for the calling thread, so a closed
 * reader shows up as an EPIPE status instead of ending the process.
 */
#include "fd_write.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vesk {

Status write_all(int fd, std::string_view text) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Only a SIGPIPE raised by this write is consumed afterwards; one already pending before the
  // call stays pending.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  int err = 0;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == EPIPE && !was_pending) {
    // Consume the SIGPIPE our own write raised before unblocking.
    timespec zero{};
    (void)sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (err != 0) return std::unexpected(AppError::os(err));
  return {};
}

}  // namespace vesk

#include "signals.hpp"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace vesk {
namespace {

constexpr std::array<int, 3> SHUTDOWN_SIGNALS = {SIGINT, SIGTERM, SIGHUP};

sem_t g_signalled;
std::once_flag g_semaphore_ready;
std::atomic<bool> g_installed{false};

/// Only async-signal-safe work here: post the semaphore.
extern "C" void on_shutdown_signal(int) {
  int saved = errno;
  sem_post(&g_signalled);
  errno = saved;
}

/// Does nothing: the write that raised the signal fails with EPIPE.
extern "C" void on_broken_pipe(int) {}

}  // namespace

void ignore_broken_pipes() {
  // A handler that does nothing rather than SIG_IGN: an ignored signal stays
  // ignored across exec, and the programs we start (systemctl, the read-only
  // setup's shell) must see the default again.
  struct sigaction action {};
  action.sa_handler = on_broken_pipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  (void)sigaction(SIGPIPE, &action, nullptr);
}

Status install_shutdown_handler(CommandSender sender) {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true))
    return std::unexpected(AppError("a shutdown handler is already installed in this process"));
  std::call_once(g_semaphore_ready, [] { sem_init(&g_signalled, 0, 0); });

  struct sigaction action {};
  action.sa_handler = on_shutdown_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  std::array<struct sigaction, SHUTDOWN_SIGNALS.size()> previous{};
  auto restore = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) sigaction(SHUTDOWN_SIGNALS[i], &previous[i], nullptr);
  };
  for (std::size_t i = 0; i < SHUTDOWN_SIGNALS.size(); ++i) {
    if (sigaction(SHUTDOWN_SIGNALS[i], &action, &previous[i]) != 0) {
      int err = errno;
      restore(i);
      g_installed = false;
      return std::unexpected(AppError::os(err));
    }
  }

  try {
    std::thread thread([sender = std::move(sender)]() mutable {
      pthread_setname_np(pthread_self(), "ctrl-c");
      shutdown_on_signal(std::move(sender));
    });
    thread.detach();
  } catch (const std::system_error& err) {
    restore(SHUTDOWN_SIGNALS.size());
    g_installed = false;
    return std::unexpected(AppError(err.what()));
  }
  return {};
}

void shutdown_on_signal(CommandSender sender) {
  for (;;) {
    while (sem_wait(&g_signalled) != 0) {
      // Interrupted: wait again.
    }
    // Fails only once the engine has ended; the command is dropped then.
    (void)sender.send(EngineCommand::quit());
  }
}

AppError context_shutdown_handler(AppError error) {
  return std::move(error).context("cannot install the shutdown handler");
}

}  // namespace vesk

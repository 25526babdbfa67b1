#pragma once
// The shutdown signal: SIGINT, SIGTERM and SIGHUP each make the thread
// "ctrl-c" send one Quit to the engine.
#include "app_error.hpp"
#include "engine/engine.hpp"

namespace vesk {

/// Makes a write to a pipe whose reader has gone fail with EPIPE instead of
/// ending the process. The first thing main does, for every command.
void ignore_broken_pipes();

/// Installs the handler for SIGINT, SIGTERM and SIGHUP (it only posts a
/// semaphore) and starts the detached thread "ctrl-c" with `sender`. Once per
/// process: a second call fails. On failure the signal actions already
/// changed are put back.
Status install_shutdown_handler(CommandSender sender);

/// The body of the thread "ctrl-c": waits for a signal, sends one Quit, forever.
[[noreturn]] void shutdown_on_signal(CommandSender sender);

/// "cannot install the shutdown handler" around the installation's error.
AppError context_shutdown_handler(AppError error);

}  // namespace vesk

#pragma once
// The `tui` command: start-up, the event loop and the orderly exit.
#include "app_error.hpp"
#include "cli.hpp"

namespace vesk {

/// Loads the show, starts the engine, routes the log into the screen's pane,
/// takes over the terminal and answers keys until the operator quits or the
/// engine ends; then restores the terminal and shuts the engine down.
Status run_tui(const cmd::Tui& command);

}  // namespace vesk

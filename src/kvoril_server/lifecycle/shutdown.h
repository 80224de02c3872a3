#pragma once
// Orderly stop on SIGTERM or SIGINT. The handler only marks the signal and writes one byte to a
// self-pipe; a plain thread waits on the pipe and does the work, since almost nothing is safe
// inside a signal handler.

#include <functional>
#include <string>
#include <thread>

namespace kvoril_server::shutdown {

// Installs the handlers (SIGTERM, then SIGINT) and their self-pipe. False when either cannot be
// set up; the server then runs without orderly shutdown.
bool install_signal_pipe();

// Blocks until a registered signal is pending. False on a pipe read error (reported on
// standard error by the caller's thread stop), never on an interrupted read.
bool wait_for_signal();

// The signal of the first stop request, 0 before one arrived.
int pending_signal();

// The shutdown thread: waits for the first signal, writes the shutdown line, runs `flush` (the
// broker's and the backend's preparation), writes "kvoril: clean shutdown" and ends the process
// with status 0. A second signal during the flush is not looked at. `log` writes one server log
// line. Returns a default thread (not joinable) when the handlers could not be installed.
std::thread spawn(std::function<void(const std::string&)> log, std::function<void()> flush);

}  // namespace kvoril_server::shutdown

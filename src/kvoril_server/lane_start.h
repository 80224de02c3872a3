#pragma once
// Start-up of the programmable lane's threads: the change-stream tailer, then the job ticker.

namespace kvoril_server {
struct StartHooks;
}

namespace kvoril_server::jobs {

// Sets the service-thread hook; a thread that cannot be started stops the server.
void install_start_hooks(StartHooks& hooks);

}  // namespace kvoril_server::jobs

#pragma once
// The HTTP listeners of start-up: REST (or HTTPS plus a redirect port when client TLS is on) and
// the metrics port, installed into the program's start hooks.

#include "kvoril_server/lifecycle/run.h"

namespace kvoril_server::rest {

void install_start_hooks(StartHooks& hooks);

}  // namespace kvoril_server::rest

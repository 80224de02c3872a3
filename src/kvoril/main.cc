// The server program `kvoril`.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <variant>

#include "kvoril/alloc_hooks.h"
#include "kvoril/cli.h"
#include "kvoril/entry.h"
#include "kvoril_server/duties/lane_start.h"
#include "kvoril_server/lifecycle/run.h"
#include "kvoril_server/mqtt/start.h"
#include "kvoril_server/rest/start.h"
#ifdef KVORIL_TEST_HOOKS
#include "kvoril/hooks/test_routes.h"
#endif

namespace kvoril {

// Returns the process's exit status; ::main only forwards to it.
int main(int argc, char** argv) {
  register_alloc_stats();
  register_alloc_purge();

  auto parsed = cli::parse_and_scrub(argc, argv);
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    return exit->code;
  }
  const cli::Cli& options = std::get<cli::Cli>(parsed);

  auto config = effective_config(options);
  if (!config) {
    std::cerr << "kvoril: " << config.error() << '\n' << std::flush;
    return 1;
  }
  if (options.print_config) {
    const Printed printed = print_config(*config);
    std::cout << printed.out << std::flush;
    std::cerr << printed.err << std::flush;
    return printed.code;
  }
  std::cout << start_banner(*config) << std::flush;

  kvoril_server::rest::install_start_hooks(kvoril_server::start_hooks());
  kvoril_server::mqtt::install_start_hooks(kvoril_server::start_hooks());
  kvoril_server::jobs::install_start_hooks(kvoril_server::start_hooks());
#ifdef KVORIL_TEST_HOOKS
  hooks::install_test_routes();
#endif
  auto ran = kvoril_server::run(std::move(*config), options.config);
  if (!ran) {
    std::cerr << "kvoril: " << ran.error() << '\n' << std::flush;
    // A start that failed late leaves listener and service threads running: no static
    // destructor may run under them.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 0;
}

}  // namespace kvoril

// jemalloc reads this before main, and MALLOC_CONF after it, so an operator's own options still
// win. The background threads return freed pages on time, so an idle server gives them back too.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}

namespace {

// Retained address space is never unmapped: under an address-space or data limit (ulimit -v or
// -d, prlimit) a few bursts of large queries used the limit up while the resident set stayed
// small, and every allocation failed from then on. Unmapping instead costs a system call per new
// extent (about twice the time for a burst of rejected large queries), so it is only chosen under
// such a limit. This runs from .preinit_array, before any shared object's initializer, and so
// before jemalloc's first allocation reads the text.
void choose_malloc_conf(int, char**, char**) {
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      malloc_conf = "background_thread:true,retain:false";
      return;
    }
  }
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*const preinit_malloc_conf)(int, char**, char**) = choose_malloc_conf;

}  // namespace

int main(int argc, char** argv) { return kvoril::main(argc, argv); }

/*
 * Holds the process's single test handler in a function-local static; the first non-empty one
 * installed stays.
 */
#include "kvoril_server/rest/test_routes.h"

namespace kvoril_server::rest {
namespace {

TestRoutes& slot() {
  static TestRoutes routes;
  return routes;
}

}  // namespace

void set_test_routes(TestRoutes routes) {
  if (!slot()) slot() = std::move(routes);
}

const TestRoutes& test_routes() { return slot(); }

}  // namespace kvoril_server::rest

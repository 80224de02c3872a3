#pragma once
// The built-in web UI's three files, compiled into the program.
#include <string_view>

namespace kvoril_server::ui {

std::string_view index_html();
std::string_view app_css();
std::string_view app_js();

}  // namespace kvoril_server::ui

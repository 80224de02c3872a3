// What the shell reads from outside: its history file, the data files of a dump, and the answers
// of a server's REST port. The first byte chooses the reader; no input may crash one, and the
// history file reads back what it wrote.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvorilsh/cluster.h"
#include "kvorilsh/dump_io.h"
#include "kvorilsh/history.h"
#include "kvorilsh/http.h"
#include "kvorilsh/shell.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto entries = kvorilsh::History::decode(text);
      auto back = kvorilsh::History::decode(kvorilsh::History::encode(entries));
      FUZZ_CHECK(back == entries, "history entries do not survive a save and load");
      break;
    }
    case 1: {
      auto rows = kvorilsh::dump::csv_rows(text);
      if (rows)
        for (const auto& r : *rows) FUZZ_CHECK(r.columns.size() == r.values.size(), "csv row without its columns");
      break;
    }
    case 2: {
      auto rows = kvorilsh::dump::ndjson_rows(text);
      if (rows)
        for (const auto& r : *rows) {
          FUZZ_CHECK(r.columns.size() == r.values.size(), "json row without its columns");
          (void)kvorilsh::dump::insert_statements("d", "t", *rows, 3);
        }
      break;
    }
    case 3: {
      auto r = kvorilsh::http::parse_response(text);
      if (r) FUZZ_CHECK(r->body.size() <= 3 * text.size(), "body larger than the answer");
      (void)kvorilsh::http::body_text(text);
      break;
    }
    default:
      (void)kvorilsh::cluster::report_text(text);
      (void)kvorilsh::peers_from_status(text);
      break;
  }
  return 0;
}

// catalog.json on untrusted input (the file in a data directory): a document that reads writes
// to a document that reads to the same catalog and writes to the same text; and the data
// directory's loader, fed the same bytes, loads it, saves it and loads it again unchanged.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/catalog_json.h"
#include "kvoril_storage/fault_fs.h"

namespace {

namespace catalog = kvoril_engine::catalog;

void check_text_round_trip(const catalog::Catalog& c, std::string_view input) {
  auto written = catalog::to_json_text(c);
  FUZZ_CHECK(written.has_value(), "a catalog that was read does not write: " + written.error() +
                                      "\ninput " + std::string(input));
  auto back = catalog::from_json_text(*written);
  FUZZ_CHECK(back.has_value(), "a written catalog does not read: " + back.error() + "\n" + *written);
  FUZZ_CHECK(*back == c, "a written catalog reads back differently:\n" + *written);
  auto again = catalog::to_json_text(*back);
  FUZZ_CHECK(again.has_value() && *again == *written, "catalog writing is not stable:\n" + *written);
}

void check_data_dir(std::span<const std::uint8_t> input) {
  auto fs = std::make_shared<kvoril_storage::posfile::FaultFs>();
  const std::filesystem::path dir = "/data";
  fs->put_file(dir / catalog::kCatalogFileName, input, 0600);
  auto loaded = catalog::load_catalog(dir, *fs);
  if (!loaded) {
    (void)loaded.error().to_string();
    (void)loaded.error().debug_string();
    return;
  }
  auto saved = catalog::save_catalog(*loaded, dir, *fs);
  FUZZ_CHECK(saved.has_value(), "a loaded catalog does not save: " + saved.error().to_string());
  auto reloaded = catalog::load_catalog(dir, *fs);
  FUZZ_CHECK(reloaded.has_value(), "a saved catalog does not load: " + reloaded.error().to_string());
  FUZZ_CHECK(*reloaded == *loaded, "a saved catalog loads differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = kvoril_fuzz::as_text({data, size});
  auto read = catalog::from_json_text(text);
  if (read) check_text_round_trip(*read, text);
  check_data_dir({data, size});
  return 0;
}

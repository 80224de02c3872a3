#include "wendrix/indexer/segment_updater.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "wendrix_common/log.h"

namespace wendrix::indexer {
namespace {
constexpr std::string_view kLogTarget = "wendrix::indexer::segment_updater";
}  // namespace

Result<void> save_metas(const index::IndexMeta& metas, const directory::Directory& directory) {
  wendrix_common::log::info(kLogTarget, "save metas");
  std::string text = base::json::to_string_pretty(metas);
  text.push_back('\n');
  KV_TRY(directory.sync_directory());
  KV_TRY(directory.atomic_write(
      index::META_FILEPATH,
      wendrix_common::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  if (wendrix_common::log::enabled(wendrix_common::log::Level::kDebug)) {
    text.pop_back();
    wendrix_common::log::debug(kLogTarget, "Saved metas " + base::debug_quoted(text));
  }
  return {};
}

}  // namespace wendrix::indexer

#pragma once
// How the database reaches its time-series stores, vector indexes, search indexes and change
// streams. Each family is one interface; the defaults open, maintain and remove nothing, which is
// what a database without those layers built does.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::exec {

class Database;
using kvoril_storage::Hlc;
using kvoril_types::value::Document;
using KeyBytes = std::vector<std::uint8_t>;

class TimeseriesLayer {
 public:
  virtual ~TimeseriesLayer() = default;
  // Opens the store of every time-series table of the catalog.
  virtual std::expected<void, EngineError> open_all(Database&) { return {}; }
  // Closes the store of a table being dropped.
  virtual void close(std::string_view) {}
  // Memory relief: flushes every store whose head holds at least `threshold` bytes to a block;
  // returns the head bytes of the flushes that succeeded.
  virtual std::uint64_t flush_heads_at_least(std::uint64_t /*threshold*/) { return 0; }
};

class VectorLayer {
 public:
  virtual ~VectorLayer() = default;
  // Loads or rebuilds every vector index of the catalog.
  virtual std::expected<void, EngineError> open_all(Database&) { return {}; }
  virtual void put(std::string_view, const Document&, const KeyBytes&, Hlc) {}
  virtual void del(std::string_view, const KeyBytes&, Hlc) {}
  virtual void drop_index(std::string_view) {}
  // "building", "ok" or "missing": the index's local state as SHOW INDEXES reports it.
  virtual std::string_view health(std::string_view) const { return "missing"; }
};

class SearchLayer {
 public:
  virtual ~SearchLayer() = default;
  // Opens and catches up every search index of the catalog.
  virtual std::expected<void, EngineError> open_all(Database&) { return {}; }
  virtual std::expected<void, EngineError> put_unrefreshed(std::string_view, const Document&,
                                                           const KeyBytes&, Hlc) {
    return {};
  }
  // Removes the key from the table's indexes and commits them.
  virtual std::expected<void, EngineError> del_and_commit(std::string_view, const KeyBytes&, Hlc) {
    return {};
  }
  virtual std::expected<void, EngineError> refresh(std::string_view) { return {}; }
  // Memory relief: commits every index holding uncommitted changes; failures are dropped.
  virtual void commit_uncommitted() {}
  // Closes a search index being dropped.
  virtual void drop_index(std::string_view) {}
  // "building", "ok" or "missing": the index's local state as SHOW INDEXES reports it.
  virtual std::string_view health(std::string_view) const { return "missing"; }
};

class StreamLayer {
 public:
  virtual ~StreamLayer() = default;
  // Whether a change stream on the table wants the committed document before each write.
  virtual bool pre_image(std::string_view) { return false; }
  virtual std::expected<void, EngineError> emit_change(std::string_view,
                                                       const std::optional<Document>&,
                                                       const Document&, const KeyBytes&, Hlc) {
    return {};
  }
  virtual std::expected<void, EngineError> emit_delete(std::string_view,
                                                       const std::optional<Document>&,
                                                       const KeyBytes&, Hlc) {
    return {};
  }
};

struct FeatureLayers {
  std::shared_ptr<TimeseriesLayer> timeseries = std::make_shared<TimeseriesLayer>();
  std::shared_ptr<VectorLayer> vectors = std::make_shared<VectorLayer>();
  std::shared_ptr<SearchLayer> search = std::make_shared<SearchLayer>();
  std::shared_ptr<StreamLayer> streams = std::make_shared<StreamLayer>();
};

}  // namespace kvoril_engine::exec

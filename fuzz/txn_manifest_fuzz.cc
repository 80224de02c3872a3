// Partition manifests from damaged bytes, as the sweep and COMMIT read them from storage: the
// readers never fail on a decoded value, the commit update always keeps every unapplied entry and
// appends one, and marking applied is idempotent.

#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kvoril_cluster/txn/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace txn = kvoril_cluster::txn;
  using kvoril_types::value::Value;
  auto decoded = Value::decode(std::span(data, size));
  if (!decoded) return 0;
  (void)txn::writes_of(*decoded);
  const auto* doc = decoded->get_document();
  if (doc == nullptr) return 0;
  (void)txn::txn_entry_hlc_of(*doc, "n");
  const Value* ws = doc->get("ws");
  (void)txn::writes_of(ws ? *ws : Value());

  std::size_t unapplied = 0;
  if (const Value* list = doc->get("entries"); list && list->get_array()) {
    for (const Value& e : *list->get_array()) {
      if (e.get_document() && !txn::entry_is_applied(*e.get_document())) ++unapplied;
    }
  }
  auto stamp = [] { return txn::Hlc{1'000'000, 0}; };
  auto next = txn::commit_update(*doc, stamp, "n1", "fresh", Value::from_array({}));
  if (next) {
    FUZZ_CHECK(next->has_value(), "the commit update always writes");
    const auto& entries = (*next)->get("entries")->as_array();
    std::size_t still = 0;
    for (const Value& e : entries) still += txn::entry_is_applied(e.as_document()) ? 0 : 1;
    FUZZ_CHECK(still == unapplied + 1, "an unapplied entry was dropped");
    FUZZ_CHECK(txn::txn_entry_hlc_of(**next, "fresh") == (txn::Hlc{1'000'000, 0}),
               "the new entry's stamp");
  }
  auto marked = txn::mark_applied_update(*doc, "n");
  FUZZ_CHECK(marked.has_value(), "marking never fails");
  if (*marked) {
    auto again = txn::mark_applied_update(**marked, "n");
    FUZZ_CHECK(again && !*again, "marking twice changes nothing");
  }
  return 0;
}

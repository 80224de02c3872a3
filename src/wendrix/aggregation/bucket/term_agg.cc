/*
 * Counts the documents of a segment per term id and turns the counts into an intermediate terms
 * result. build_segment_term_collector picks the map type from the size of the id space and the
 * nesting; the collector then keeps one map per parent bucket and draws their bucket ids from one
 * shared provider. collect() counts terms and hands pairs of bucket id and document to the cached
 * sub-aggregations. flush() passes on what is still cached, after which
 * add_intermediate_aggregation_result() empties a parent's map, cuts the entries where the order
 * allows it and replaces term ids with keys.
 */
#include "wendrix/aggregation/bucket/term_agg.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "base/text.h"
#include "base/thread.h"
#include "wendrix/aggregation/agg_result.h"
#include "wendrix/aggregation/agg_tree.h"
#include "wendrix/aggregation/cached_sub_aggs.h"
#include "wendrix_columnar/u128_based/u128_based.h"

namespace wendrix::aggregation {

// The index is the term id, so the entries come out in ascending term order. Ids that were not
// counted are dropped, and the bucket id is a plain 0 because this map is used without
// sub-aggregations.
TermEntries VecTermBucketsNoAgg::into_vec() && {
  TermEntries out;
  out.reserve(4);
  for (std::size_t t = 0; t < counts_.size(); ++t) {
    if (counts_[t] > 0) out.push_back({t, TermBucket{counts_[t], 0}});
  }
  return out;
}

// Draws max_term_id + 1 ids at once, even for terms that no document will hold. For the first map
// of a provider starting at 0, the bucket id therefore equals the term id.
VecTermBuckets::VecTermBuckets(std::uint64_t max_term_id, BucketIdProvider& ids, bool) {
  buckets_.resize(max_term_id + 1);
  for (TermBucket& b : buckets_) b.bucket_id = ids.next_bucket_id();
}

TermEntries VecTermBuckets::into_vec() && {
  TermEntries out;
  out.reserve(4);
  for (std::size_t t = 0; t < buckets_.size(); ++t) {
    // A bucket id exists for unseen terms too, so the count is what tells whether a term occurred.
    if (buckets_[t].count > 0) out.push_back({t, buckets_[t]});
  }
  return out;
}

// Only the table of page pointers is built here, at 8 bytes a slot. The two formulas differ when
// max_term_id + 1 is a multiple of the page size: 2047 gives 3 slots for the first map and 2 for a
// later one, while 3000 gives 3 in both cases.
PagedTermMap::PagedTermMap(std::uint64_t max_term_id, BucketIdProvider&, bool first) {
  const std::uint64_t slots =
      first ? (max_term_id + 1) / kTermPageSize + 1 : max_term_id / kTermPageSize + 1;
  pages_.resize(slots);
  bytes_ = 8 * slots;
}

// Splits the term id into a page and a position: term 2000 lies on page 1 at position 976. The
// page is allocated on first use and added to bytes_, which is how collect() notices the growth.
BucketId PagedTermMap::count(std::uint64_t term, BucketIdProvider& ids) {
  const std::uint64_t page_no = term / kTermPageSize;
  if (page_no >= pages_.size()) base::stop_thread("term id beyond the term map's pages");
  std::unique_ptr<Page>& page = pages_[page_no];
  if (!page) {
    page = std::make_unique<Page>();
    ++allocated_;
    bytes_ += kPageBytes;
  }
  const std::uint64_t pos = term % kTermPageSize;
  std::uint64_t& word = page->present[pos / 64];
  TermBucket& b = page->buckets[pos];
  // The presence bit, not the count, marks a term as seen. A bucket id is drawn just once per
  // term, so ids follow the order of first appearance and not the order of terms.
  if ((word >> (pos % 64) & 1) == 0) {
    word |= std::uint64_t{1} << (pos % 64);
    b.count = 0;
    b.bucket_id = ids.next_bucket_id();
  }
  ++b.count;
  return b.bucket_id;
}

TermEntries PagedTermMap::into_vec() && {
  TermEntries out;
  out.reserve(16 * allocated_);
  for (std::size_t p = 0; p < pages_.size(); ++p) {
    // Moving the page out frees it at the end of each round, so the pages are released one by one
    // while the output grows.
    std::unique_ptr<Page> page = std::move(pages_[p]);
    if (!page) continue;
    for (std::size_t w = 0; w < page->present.size(); ++w) {
      std::uint64_t bits = page->present[w];
      while (bits != 0) {
        const int bit = std::countr_zero(bits);
        // Clears the lowest set bit, so the loop runs once per present term and yields positions
        // in ascending order. For bits 0b1010 it visits 1, then 3.
        bits &= bits - 1;
        const std::size_t pos = w * 64 + static_cast<std::size_t>(bit);
        out.push_back({p * kTermPageSize + pos, page->buckets[pos]});
      }
    }
  }
  return out;
}

// The entries come out in the table's own order, which is unspecified; the collector sorts them
// where order matters.
TermEntries HashMapTermBuckets::into_vec() && {
  TermEntries out;
  out.reserve(std::max<std::size_t>(4, map_.size()));
  for (const auto& [term, bucket] : map_) out.push_back({term, bucket});
  map_.clear();
  return out;
}

namespace {

// Keeps the kind of the requested missing key, so a text column can get a numeric key for its
// documents without a value.
IntermediateKey missing_intermediate_key(const Key& key) {
  switch (key.kind()) {
    case Key::Kind::kStr:
      return IntermediateKey{std::get<std::string>(key.value)};
    case Key::Kind::kI64:
      return IntermediateKey{std::get<std::int64_t>(key.value)};
    case Key::Kind::kU64:
      return IntermediateKey{std::get<std::uint64_t>(key.value)};
    case Key::Kind::kF64:
      return IntermediateKey{std::get<double>(key.value)};
  }
  base::stop_thread("unknown key kind");
}

// Whole floats become integer keys, so that 3.0 and 3 of two columns meet in one bucket.
IntermediateKey f64_term_key(double v) {
  constexpr double two63 = 9223372036854775808.0;
  constexpr double two64 = 18446744073709551616.0;
  // Infinities and NaN fail this test and stay floats, as do fractions. -0.0 passes and becomes
  // the integer 0.
  if (std::isfinite(v) && std::trunc(v) == v) {
    if (v >= -two63 && v <= two63) {
      // 2^63 is one more than the largest signed value, and casting it would be undefined
      // behaviour, so it is clamped to INT64_MAX. The same holds for 2^64 below. 1e19 lies between
      // the two and becomes an unsigned key; 1e20 is beyond both and stays a float.
      if (v == two63) return IntermediateKey{std::int64_t{INT64_MAX}};
      return IntermediateKey{static_cast<std::int64_t>(v)};
    }
    if (v > two63 && v <= two64) {
      if (v == two64) return IntermediateKey{std::uint64_t{UINT64_MAX}};
      return IntermediateKey{static_cast<std::uint64_t>(v)};
    }
  }
  return IntermediateKey{v};
}

// Adds a bucket or folds it into the one that already has this key. It returns nothing, so a
// failed merge is left in `status`, where the first error is kept; the caller has to check it
// after the last insert.
void insert_entry(IntermediateTermBucketResult& result, IntermediateKey key,
                  IntermediateTermBucketEntry entry, wendrix::Result<void>& status) {
  auto [it, fresh] = result.entries.try_emplace(std::move(key));
  if (fresh) {
    it->second = std::move(entry);
    return;
  }
  // A missing key equal to a real term: both counts belong to the one bucket.
  it->second.doc_count += entry.doc_count;
  auto merged = it->second.sub_aggregation.merge_fruits(std::move(entry.sub_aggregation));
  if (!merged && status) status = std::unexpected(std::move(merged.error()));
}

// A counted term on its way through the cut. It still carries the term id, as keys are built just
// for the entries that are kept.
struct CutEntry {
  std::uint64_t term = 0;
  TermBucket bucket;
};

// Map decides how term ids are counted and Cache how documents are buffered for the
// sub-aggregations. The maps share one interface, so the code below is the same for each of them.
template <class Map, class Cache>
class SegmentTermCollector final : public SegmentAggregationCollector {
 public:
  SegmentTermCollector(TermsAggReqData data, std::uint64_t max_term_id,
                       std::unique_ptr<CachedSubAggs<Cache>> sub_agg, BucketIdProvider ids)
      : sub_agg_(std::move(sub_agg)),
        bucket_id_provider_(ids),
        max_term_id_(max_term_id),
        terms_req_data_(std::move(data)) {
    // Parent bucket 0 has its map from the start, so a top-level aggregation can collect without a
    // call to prepare_max_bucket(). The map may draw ids right here, which needs the provider to
    // be set up already.
    parent_buckets_.emplace_back(max_term_id_, bucket_id_provider_, true);
  }

  std::string debug_string() const override {
    std::string out = "SegmentTermCollector { parent_buckets: [";
    for (std::size_t i = 0; i < parent_buckets_.size(); ++i) {
      if (i > 0) out.append(", ");
      out.append(Map::kName).append("(");
      out.append(std::to_string(parent_buckets_[i].slots())).append(")");
    }
    out.append("], sub_agg: ");
    out.append(sub_agg_ ? sub_agg_->sub_agg_collector->debug_string() : std::string("None"));
    out.append(", bucket_id_provider: ").append(bucket_id_provider_.debug_string());
    out.append(", max_term_id: ").append(std::to_string(max_term_id_));
    out.append(", terms_req_data: ").append(terms_req_data_.name).append(" }");
    return out;
  }

  // Must run before collect() sees a new parent id, since collect() stops the thread when the map
  // is absent. Maps already present keep their counts.
  wendrix::Result<void> prepare_max_bucket(BucketId max_bucket, AggregationsSegmentCtx&) override {
    while (parent_buckets_.size() <= max_bucket) {
      parent_buckets_.emplace_back(max_term_id_, bucket_id_provider_, false);
    }
    return {};
  }

  wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                AggregationsSegmentCtx& ctx) override {
    if (parent >= parent_buckets_.size()) base::stop_thread("terms parent bucket without a map");
    Map& map = parent_buckets_[parent];
    // Memory is compared before and after the block, and the difference is charged once per call
    // instead of once per term.
    const std::uint64_t before = map.memory();
    const TermsAggReqData& data = terms_req_data_;
    auto& block = ctx.column_block_accessor;
    block.fetch_block_with_missing(docs, data.accessor, data.missing_value_for_accessor);
    const wendrix_columnar::Cardinality cardinality = data.accessor.index.cardinality();
    const bool full = cardinality == wendrix_columnar::Cardinality::kFull;
    // A document that holds the same value twice must count once for that term.
    if (cardinality == wendrix_columnar::Cardinality::kMultivalued) block.dedup_docid_val_pairs();
    const auto& allowed = data.allowed_term_ids;
    for (std::size_t i = 0; i < block.vals.size(); ++i) {
      const std::uint64_t term = block.vals[i];
      // The missing term id lies beyond the dictionary; resolution has already dropped it when
      // the missing key itself is filtered out.
      if (allowed && term != data.missing_value_for_accessor &&
          (term >= allowed->max_value() || !allowed->contains(static_cast<std::uint32_t>(term)))) {
        continue;
      }
      const BucketId id = map.count(term, bucket_id_provider_);
      // In a full column value i belongs to docs[i]. Otherwise documents can have no value or
      // several, and the block's own list says which document each value came from.
      if (sub_agg_) sub_agg_->push(id, full ? docs[i] : block.doc_ids[i]);
    }
    const std::uint64_t after = map.memory();
    if (after > before) {
      auto charged = ctx.context.limits.add_memory_consumed(after - before);
      // A refused charge ends the call before the sub-aggregation cache gets its chance to flush.
      if (!charged) return std::unexpected(WendrixError(std::move(charged.error())));
    }
    if (sub_agg_) KV_TRY(sub_agg_->flush_if_due(ctx));
    return {};
  }

  // Forwards the pairs still cached. Without sub-aggregations nothing is buffered, as the counts
  // go straight into the map.
  wendrix::Result<void> flush(AggregationsSegmentCtx& ctx) override {
    if (sub_agg_) return sub_agg_->flush(ctx);
    return {};
  }

  wendrix::Result<void> add_intermediate_aggregation_result(AggregationsSegmentCtx& ctx,
                                                            IntermediateAggregationResults& results,
                                                            BucketId parent) override {
    // A parent bucket that never collected a document may have no map yet; it gets an empty one
    // and yields a result without counted terms.
    KV_TRY(prepare_max_bucket(parent, ctx));
    // Takes the map out and leaves an empty one behind, so a parent's counts can be read once. A
    // second call for the same parent would find no entries.
    Map map = std::exchange(parent_buckets_[parent], Map());
    const TermsAggReqData& data = terms_req_data_;
    const TermsAggregationInternal& req = data.req;
    std::vector<CutEntry> entries;
    for (auto& [term, bucket] : std::move(map).into_vec()) entries.push_back({term, bucket});

    IntermediateTermBucketResult result;
    const bool desc = req.order.order == Order::kDesc;
    const bool by_key = std::holds_alternative<OrderTarget::Key>(req.order.target.value);
    const bool by_count = std::holds_alternative<OrderTarget::Count>(req.order.target.value);
    // Only an order by key or by count can be judged from the map alone. For a sub-aggregation
    // order the values are not known here, so the entries stay uncut.
    if (by_key || by_count) {
      auto value = [by_key](const CutEntry& e) {
        // Comparing term ids stands in for comparing keys, so no dictionary lookup is needed
        // before the cut.
        return by_key ? e.term : static_cast<std::uint64_t>(e.bucket.count);
      };
      std::sort(entries.begin(), entries.end(), [&](const CutEntry& a, const CutEntry& b) {
        return desc ? value(a) > value(b) : value(a) < value(b);
      });
      const std::size_t s = req.segment_size;
      if (entries.size() > s) {
        // After sorting, entry s is the first one left out. With counts 9, 7, 5, 3 and a
        // segment_size of 2, the error bound is 5 and the other documents add up to 5 + 3 = 8.
        result.doc_count_error_upper_bound = entries[s].bucket.count;
        for (std::size_t i = s; i < entries.size(); ++i) {
          result.sum_other_doc_count += entries[i].bucket.count;
        }
        entries.resize(s);
      }
    }

    // Runs after the cut, so sub-aggregation results are fetched by bucket id just for the entries
    // that are kept.
    auto entry_of = [&](const CutEntry& e) -> wendrix::Result<IntermediateTermBucketEntry> {
      IntermediateTermBucketEntry out;
      out.doc_count = e.bucket.count;
      if (sub_agg_) {
        KV_TRY(sub_agg_->sub_agg_collector->add_intermediate_aggregation_result(
            ctx, out.sub_aggregation, e.bucket.bucket_id));
      }
      return out;
    };

    // Collects errors from places that cannot return one, namely insert_entry() and the dictionary
    // callback. It is checked once the keys are built and before the result is pushed.
    wendrix::Result<void> status;
    if (data.column_type == ColumnType::kStr) {
      KV_TRY(text_keys(ctx, entries, result, entry_of, status));
    } else {
      for (const CutEntry& e : entries) {
        IntermediateKey key = KV_TRY(number_key(e.term));
        // Two term ids can give one key, such as 0.0 and -0.0 when both are stored, and
        // insert_entry() then adds them up.
        insert_entry(result, std::move(key), KV_TRY(entry_of(e)), status);
      }
    }
    KV_TRY(status);
    IntermediateAggregationResult wrapped{IntermediateBucketResult{std::move(result)}};
    return results.push(data.name, std::move(wrapped));
  }

 private:
  wendrix::Result<IntermediateKey> number_key(std::uint64_t t) const {
    // Signed values are stored with the top bit flipped so that unsigned order equals signed
    // order. Flipping it again restores them: 2^63 becomes 0 and 2^63 - 2 becomes -2.
    constexpr std::uint64_t top = std::uint64_t{1} << 63;
    switch (terms_req_data_.column_type) {
      case ColumnType::kI64:
        return IntermediateKey{static_cast<std::int64_t>(t ^ top)};
      case ColumnType::kU64:
        return IntermediateKey{t};
      case ColumnType::kF64:
        return f64_term_key(f64_from_fastfield_u64(t, ColumnType::kF64));
      case ColumnType::kBool:
        return IntermediateKey{t != 0};
      case ColumnType::kDateTime:
        return IntermediateKey{format_date(static_cast<std::int64_t>(t ^ top))};
      case ColumnType::kIpAddr: {
        // The term id is a compact code, not the address, and this accessor is what can translate
        // it back.
        const auto* compact = dynamic_cast<const wendrix_columnar::CompactSpaceU64Accessor*>(
            terms_req_data_.accessor.values.get());
        if (compact == nullptr) {
          return std::unexpected(WendrixError(AggregationError::internal_error(
              "Type mismatch: Could not downcast to CompactSpaceU64Accessor")));
        }
        const wendrix_columnar::u128 addr = compact->compact_to_u128(static_cast<std::uint32_t>(t));
        Ipv6Addr ip{};
        // Writes the address with its most significant byte first: the lowest 8 bits go to ip[15],
        // the highest to ip[0].
        for (int i = 0; i < 16; ++i) ip[15 - i] = static_cast<std::uint8_t>(addr >> (8 * i));
        return IntermediateKey{ip};
      }
      default:
        base::stop_thread("terms key of an unexpected column type");
    }
  }

  // Builds text keys in three steps: the missing bucket, the counted dictionary terms, and on
  // request terms with a count of zero. A return without error does not mean success yet, as the
  // caller still has to look at `status`.
  template <class EntryOf>
  wendrix::Result<void> text_keys(AggregationsSegmentCtx& ctx, std::vector<CutEntry>& entries,
                                  IntermediateTermBucketResult& result, EntryOf& entry_of,
                                  wendrix::Result<void>& status) const {
    const TermsAggReqData& data = terms_req_data_;
    if (data.missing_value_for_accessor) {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const CutEntry& e) {
        return e.term == *data.missing_value_for_accessor;
      });
      if (it != entries.end()) {
        if (!data.req.missing) base::stop_thread("terms missing code without a missing key");
        const CutEntry missing = *it;
        // The missing id has no entry in the dictionary, so it must leave the list before the
        // ordinals are looked up.
        entries.erase(it);
        insert_entry(result, missing_intermediate_key(*data.req.missing), KV_TRY(entry_of(missing)),
                     status);
      }
    }
    // The lookup takes ascending ordinals, and the cut may have left the entries in order of
    // count.
    std::sort(entries.begin(), entries.end(),
              [](const CutEntry& a, const CutEntry& b) { return a.term < b.term; });
    if (!data.str_dict_column) base::stop_thread("str_dict_column must exist for string column");
    const auto& dictionary = *data.str_dict_column->bytes.dictionary;
    if (!entries.empty()) {
      std::vector<std::uint64_t> ords;
      ords.reserve(entries.size());
      for (const CutEntry& e : entries) ords.push_back(e.term);
      // The callback gets term bytes without their ordinal, so terms and entries are matched by
      // position. The counter moves on before the text is checked, which keeps later terms aligned
      // even after a bad one.
      std::size_t next = 0;
      auto streamed =
          dictionary.sorted_ords_to_terms(ords, [&](std::span<const std::uint8_t> term) {
            if (next >= entries.size()) return;
            const CutEntry& e = entries[next++];
            std::string text(term.begin(), term.end());
            if (!base::is_valid_utf8(text)) {
              // The callback cannot return an error, so the first one is stored and the remaining
              // terms are still walked.
              if (status) {
                status = std::unexpected(WendrixError(
                    DataCorruption::comment_only("invalid utf-8 in term dictionary term")));
              }
              return;
            }
            auto built = entry_of(e);
            if (!built) {
              if (status) status = std::unexpected(std::move(built.error()));
              return;
            }
            insert_entry(result, IntermediateKey{std::move(text)}, std::move(*built), status);
          });
      if (!streamed) return std::unexpected(WendrixError(std::move(streamed.error())));
    }
    // Terms that no collected document holds, for instance terms of deleted documents, are added
    // in dictionary order with a count of zero. They fill the result up to segment_size, and the
    // buckets already present count towards that limit.
    if (data.req.min_doc_count == 0) {
      auto stream = dictionary.stream();
      if (!stream) return std::unexpected(WendrixError(std::move(stream.error())));
      while (result.entries.size() < data.req.segment_size && stream->advance()) {
        const std::uint64_t ord = stream->current_ordinal();
        if (data.allowed_term_ids &&
            (ord >= data.allowed_term_ids->max_value() ||
             !data.allowed_term_ids->contains(static_cast<std::uint32_t>(ord)))) {
          continue;
        }
        const auto key = stream->current_key();
        std::string text(key.begin(), key.end());
        if (!base::is_valid_utf8(text)) {
          return std::unexpected(
              WendrixError(DataCorruption::comment_only("invalid utf-8 in term dictionary term")));
        }
        IntermediateKey ikey{std::move(text)};
        // Already counted, or equal to the missing key; the existing bucket must not be replaced
        // by an empty one.
        if (result.entries.contains(ikey)) continue;
        IntermediateTermBucketEntry empty;
        empty.sub_aggregation =
            KV_TRY(IntermediateAggregationResults::empty_from_req(data.sub_aggregations));
        result.entries.emplace(std::move(ikey), std::move(empty));
      }
      // The loop also ends when advance() returns false, so the stream's status tells a failed
      // read from the end of the dictionary.
      auto read = stream->status();
      if (!read) return std::unexpected(WendrixError(std::move(read.error())));
    }
    (void)ctx;
    return {};
  }

  // Indexed by the parent's bucket id; a top-level aggregation uses index 0.
  std::vector<Map> parent_buckets_;
  // Null when the node has no children, which the methods above test before each use.
  std::unique_ptr<CachedSubAggs<Cache>> sub_agg_;
  // Shared by the maps of all parents, so that a bucket id names one pair of parent and term for
  // the sub-aggregations.
  BucketIdProvider bucket_id_provider_;
  std::uint64_t max_term_id_ = 0;
  TermsAggReqData terms_req_data_;
};

template <class Map, class Cache>
SegmentCollectorBox make_term_collector(TermsAggReqData data, std::uint64_t max_term_id,
                                        SegmentCollectorBox children, BucketIdProvider ids) {
  std::unique_ptr<CachedSubAggs<Cache>> sub;
  if (children) sub = std::make_unique<CachedSubAggs<Cache>>(std::move(children));
  return std::make_unique<SegmentTermCollector<Map, Cache>>(std::move(data), max_term_id,
                                                            std::move(sub), ids);
}

}  // namespace

// Checks the request against the node before anything is built, then raises the id range to
// include the missing code and picks the map. The request data is copied, so the slot in the
// context stays filled.
wendrix::Result<SegmentCollectorBox> build_segment_term_collector(AggregationsSegmentCtx& ctx,
                                                                  const AggRefNode& node) {
  const auto& slot = ctx.per_request.term_req_data.at(node.idx_in_req_data);
  if (!slot) base::stop_thread("term_req_data slot is empty (taken)");
  TermsAggReqData data = *slot;
  if (data.column_type == ColumnType::kBytes) {
    return std::unexpected(
        WendrixError::invalid_argument("terms aggregation is not supported for column type " +
                                       std::string(wendrix_columnar::name(data.column_type))));
  }
  if (const auto* sub = std::get_if<OrderTarget::SubAggregation>(&data.req.order.target.value)) {
    // Only the part before the first dot names the sub-aggregation: "x.avg" looks for "x". Without
    // a dot, find() returns npos and the whole path is taken.
    const std::string wanted = sub->path.substr(0, sub->path.find('.'));
    const bool found = std::any_of(
        node.children.begin(), node.children.end(),
        [&](const AggRefNode& child) { return ctx.per_request.get_name(child) == wanted; });
    if (!found) {
      return std::unexpected(WendrixError::invalid_argument(
          "could not find aggregation with name " + wanted + " in metric sub_aggregations"));
    }
  }
  std::uint64_t max_term_id = data.accessor.values->max_value();
  if (data.missing_value_for_accessor) {
    // The vector maps index by term id without a bounds check, so the range has to cover the
    // missing code. It can also change the map: values up to 99 with a missing code of 100 no
    // longer fit the vector limit.
    max_term_id = std::max(max_term_id, *data.missing_value_for_accessor);
  }
  SegmentCollectorBox children;
  if (!node.children.empty()) {
    children = KV_TRY(build_segment_agg_collectors_generic(ctx, node.children));
  }
  // Read before `children` is moved into the collector.
  const bool has_sub = children != nullptr;
  if (data.is_top_level && max_term_id < kTermVecLimit) {
    if (!has_sub) {
      return make_term_collector<VecTermBucketsNoAgg, HighCardSubAggCache>(
          std::move(data), max_term_id, nullptr, BucketIdProvider(0));
    }
    // Ids 0 to max_term_id belong to the first map's entries.
    return make_term_collector<VecTermBuckets, LowCardSubAggCache>(
        std::move(data), max_term_id, std::move(children), BucketIdProvider(0));
  }
  if (data.is_top_level && max_term_id < kTermPagedLimit) {
    return make_term_collector<PagedTermMap, HighCardSubAggCache>(
        std::move(data), max_term_id, std::move(children), BucketIdProvider(0));
  }
  // This map ignores max_term_id and grows with the terms actually seen, which matters when every
  // parent bucket has a map of its own.
  return make_term_collector<HashMapTermBuckets, HighCardSubAggCache>(
      std::move(data), max_term_id, std::move(children), BucketIdProvider(0));
}

}  // namespace wendrix::aggregation

#pragma once
// Building a content digest for an engine that already holds data, and the digest as it stood
// at a recent past stamp. The fold and its recent-folds record are in digest.h; the engine's
// methods (digest_build_page, content_digest_as_of) are declared in engine.h.
//
// Past states: the digest as of A leaves out, for every key whose newest recorded fold is newer
// than A, that fold, so replicas that applied the same writes agree. It is answerable only
// while every fold newer than A is still recorded: not below the floor (folds dropped for room)
// and not older than the record's age window (folds dropped by age, or never recorded by a
// build, leave no trace).

#include <cstdint>
#include <optional>

#include "kvoril_storage/digest.h"

namespace kvoril_storage::engine {

// The buckets of a complete digest as of stamp `at`, judged against wall-clock `now_ms`; none
// when that state cannot be computed exactly.
std::optional<DigestBuckets> digest_as_of(const ContentDigest& digest, Hlc at,
                                          std::uint64_t now_ms);

}  // namespace kvoril_storage::engine

#pragma once
// Writes one sorted table front to back, with its stamps sidecar (layouts in sstable_format.h and
// stamps_sidecar.h). Entries must come in strictly ascending key order; the writer does not
// check. Memory stays at about one block plus the index, the bloom filter and the sidecar index:
// the block buffers are reused, and both files go out through 8 KiB buffers.
//
// Errors on the table file end the writer; errors on the sidecar never do (the table is then
// simply without a sidecar). The writer never deletes the table file: after a failure the partly
// written table stays where it is.

#include <cstdint>
#include <memory>
#include <optional>

#include "kvoril_storage/bloom.h"
#include "kvoril_storage/crypto.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::sstable {

class SsTableWriter {
 public:
  // Draws and wraps the data key when encrypting (before any file exists), then creates the table
  // file (an I/O error when that fails) and the sidecar (silently none when that fails).
  static Result<SsTableWriter> create(posfile::FileSystemRef fs, WriteOptions options);

  SsTableWriter(SsTableWriter&&) noexcept;
  SsTableWriter& operator=(SsTableWriter&&) noexcept;
  ~SsTableWriter();

  // Appends one entry (no value: tombstone). Key and value lengths must fit in 32 bits.
  Result<void> add(ByteView key, Hlc stamp, std::optional<ByteView> value);
  // Writes index, bloom and footer, flushes the file to disk and returns the table open for
  // reading. The writer is spent afterwards.
  Result<SsTableRef> finish();

  std::uint64_t entries() const;
  // Bytes of the table file written so far (buffered ones included).
  std::uint64_t bytes_written() const;

 private:
  struct State;
  explicit SsTableWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kvoril_storage::sstable

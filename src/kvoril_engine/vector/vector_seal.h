#pragma once
// Sealed vector snapshots: the key envelope after the magic and the authenticated frames whose
// plaintext is the graph body. Each frame is bound to its file offset, so frames that were
// swapped, repeated or moved fail to open.

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "kvoril_engine/vector/snapshot_io.h"
#include "kvoril_storage/crypto.h"
#include "kvoril_storage/options.h"

namespace kvoril_engine::vector_seal {

using kvoril_engine::vector::ByteReader;
using kvoril_engine::vector::ByteWriter;
using kvoril_engine::vector::FileWriter;
using kvoril_engine::vector::IoError;
using kvoril_engine::vector::IoResult;
using kvoril_storage::crypto::Dek;
using kvoril_storage::crypto::Keyring;

inline constexpr std::size_t kPlainFrame = 1048576;
inline constexpr std::size_t kMaxFrame = kPlainFrame + kvoril_storage::crypto::kTagBytes;
inline constexpr std::uint32_t kMaxWrapped = 4096;

// "vector snapshot: <storage error>", of kind invalid data.
IoError crypto_io(const kvoril_storage::StorageError& err);

// The ring a save seals under: a copy of the configured one while at-rest encryption is on.
std::optional<Keyring> vector_seal_keyring(const kvoril_storage::engine::EngineOptions& options);

// Writes the key id, W and the wrapped key of a fresh data key after the magic; the data key
// and P of the first frame.
IoResult<std::pair<Dek, std::uint64_t>> write_envelope(FileWriter& out, const Keyring& ring);
// Reads what write_envelope wrote (the magic already read) and unwraps the data key.
IoResult<std::pair<Dek, std::uint64_t>> read_envelope(ByteReader& in, const Keyring& ring);

// Frames are sealed a batch at a time on several threads. A full batch is handed to a thread
// of its own that seals it while writing the batch before it, and the caller fills the next one
// meanwhile, so a save costs little more than its writes.
class SealWriter final : public ByteWriter {
 public:
  static constexpr std::size_t kBatchFrames = 8;
  SealWriter(FileWriter& out, Dek dek, std::uint64_t position)
      : out_(out), dek_(std::move(dek)), position_(position) {}
  SealWriter(const SealWriter&) = delete;
  SealWriter& operator=(const SealWriter&) = delete;
  ~SealWriter() override { join(); }
  IoResult<void> write(std::span<const std::uint8_t> bytes) override;
  // Seals what is buffered, as frames of kPlainFrame bytes and a shorter last one, and writes
  // them after every batch handed over before.
  IoResult<void> seal_frame();
  // The last frame and the terminator; the inner writer, to be flushed by the caller.
  IoResult<FileWriter*> finish();

 private:
  // Seals `plain` as frames from P = `position` while the batch sealed before it is written;
  // the new one waits in sealed_ for the next call or for write_sealed.
  IoResult<void> seal_batch(const std::vector<std::uint8_t>& plain, std::uint64_t position);
  IoResult<void> write_sealed();
  // The outcome of the batch in flight, once it is sealed.
  IoResult<void> wait();
  void join() {
    if (flight_thread_.joinable()) flight_thread_.join();
  }
  FileWriter& out_;
  std::vector<std::uint8_t> plain_;
  // The batch in flight and the thread sealing it. Sealed frames not yet written lie in
  // sealed_[0, sealed_len_), each after its length; the next batch is sealed into spare_. Both
  // keep their size, so a batch costs no allocation or zeroing.
  std::vector<std::uint8_t> flight_, sealed_, spare_;
  std::size_t sealed_len_ = 0;
  std::thread flight_thread_;
  std::optional<IoError> flight_error_;
  std::exception_ptr flight_failure_;
  Dek dek_;
  std::uint64_t position_;  // P of the next frame not yet handed over
};

class UnsealReader final : public ByteReader {
 public:
  UnsealReader(ByteReader& in, Dek dek, std::uint64_t position)
      : in_(in), dek_(std::move(dek)), position_(position) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  std::vector<std::uint8_t> plain_;
  std::size_t pos_ = 0;
  ByteReader& in_;
  Dek dek_;
  std::uint64_t position_;
  bool end_ = false;
};

}  // namespace kvoril_engine::vector_seal

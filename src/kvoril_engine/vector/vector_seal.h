#pragma once
// Sealed vector snapshots: the key envelope after the magic and the authenticated frames whose
// plaintext is the graph body. Each frame is bound to its file offset, so frames that were
// swapped, repeated or moved fail to open.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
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

// Frames are sealed a batch at a time. Once a first batch is full, a pipeline starts: the
// caller fills batches, helper threads seal them, and one writer thread writes them in file
// order, so a save costs little more than its writes. A few batches are in flight at once, so
// the stages keep running while another waits to be woken. A short body is sealed and written
// on the caller alone.
class SealWriter final : public ByteWriter {
 public:
  static constexpr std::size_t kBatchFrames = 8;
  static constexpr std::size_t kBatches = 4;
  static constexpr std::size_t kSealers = 2;
  SealWriter(FileWriter& out, Dek dek, std::uint64_t position)
      : out_(out), dek_(std::move(dek)), position_(position) {}
  SealWriter(const SealWriter&) = delete;
  SealWriter& operator=(const SealWriter&) = delete;
  ~SealWriter() override { stop(); }
  IoResult<void> write(std::span<const std::uint8_t> bytes) override;
  // Seals and writes what is buffered, after every batch handed over before, then the
  // terminator; the inner writer, to be flushed by the caller.
  IoResult<FileWriter*> finish();

 private:
  enum class Stage { kFree, kFilled, kSealing, kSealed };
  struct Batch {
    std::vector<std::uint8_t> plain;
    // Its frames, each after its length; sized once and reused, so a batch costs no allocation
    // or zeroing.
    std::vector<std::uint8_t> sealed;
    std::size_t sealed_len = 0;
    std::uint64_t position = 0;  // P of its first frame
    Stage stage = Stage::kFree;
  };
  Batch& batch(std::uint64_t seq) { return batches_[seq % kBatches]; }
  // Hands the batch being filled over and, unless it is the last, waits for the next one to be
  // free.
  IoResult<void> hand_over(bool last);
  // The batch's frames from P = its position, into its sealed bytes.
  IoResult<void> seal(Batch& b) const;
  // Starts the writer and the sealers; false when not even the writer could start.
  bool start();
  void stop();
  void sealer_loop();
  void writer_loop();
  // Runs one stage's step off the lock; its error or exception stops the pipeline.
  template <class F>
  bool run_step(std::unique_lock<std::mutex>& lock, F&& step);
  // The pipeline's first failure, once; an exception thrown on a helper is thrown again here.
  IoResult<void> failure();

  FileWriter& out_;
  std::array<Batch, kBatches> batches_;
  std::uint64_t handed_ = 0;   // batches handed over; the caller fills batch(handed_)
  std::uint64_t written_ = 0;  // batches written, in order
  // Guards the stages, the counts and the failure; never held across sealing or I/O.
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false, failed_ = false;
  // Owned by the caller's thread: the pipeline runs, or could not start and never will.
  bool running_ = false, alone_ = false;
  std::optional<IoError> error_;
  std::exception_ptr exception_;
  std::vector<std::thread> threads_;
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

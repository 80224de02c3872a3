/*
 * Seals a vector snapshot's body as length-prefixed encrypted frames and reads them back. The
 * envelope functions store and recover the wrapped data key, SealWriter gathers plaintext into
 * reused batches, and UnsealReader opens one frame at a time. A body that never fills a batch is
 * sealed on the caller's thread; the first full batch tries to start a writer thread and sealers,
 * which share the batches, the handed_ and written_ counters and the failure state under mu_.
 * finish() has to come last, as it drains the batches and writes the zero length that ends the
 * body.
 */
#include "kvoril_engine/vector/vector_seal.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "base/result.h"
#include "base/thread.h"

namespace kvoril_engine::vector_seal {

IoError crypto_io(const kvoril_storage::StorageError& err) {
  return vector::invalid_data("vector snapshot: " + err.to_string());
}

// A keyring alone does not turn sealing on: at_rest must be set too.
std::optional<Keyring> vector_seal_keyring(const kvoril_storage::engine::EngineOptions& options) {
  if (!options.at_rest || !options.keyring) return std::nullopt;
  return *options.keyring;
}

// Writes the key id, the wrapped key's length, then the wrapped key. The number returned is the
// same sum read_envelope returns for that wrapped length.
IoResult<std::pair<Dek, std::uint64_t>> write_envelope(FileWriter& out, const Keyring& ring) {
  auto made = ring.current().wrap_new_dek();
  if (!made) return std::unexpected(crypto_io(made.error()));
  auto& [dek, wrapped] = *made;
  const auto id = kvoril_storage::crypto::kek_id_bytes(ring.current().kek_id());
  if (auto w = out.write(id); !w) return std::unexpected(w.error());
  if (auto w = out.u32_le(static_cast<std::uint32_t>(wrapped.size())); !w)
    return std::unexpected(w.error());
  if (auto w = out.write(wrapped); !w) return std::unexpected(w.error());
  return std::pair{std::move(dek), std::uint64_t{32 + wrapped.size()}};
}

IoResult<std::pair<Dek, std::uint64_t>> read_envelope(ByteReader& in, const Keyring& ring) {
  std::uint64_t id = 0;
  if (auto r = in.read_exact({reinterpret_cast<std::uint8_t*>(&id), 8}); !r)
    return std::unexpected(r.error());
  auto w = in.u32_le();
  if (!w) return std::unexpected(w.error());
  // Checked before the allocation below, since a damaged length could ask for almost 4 GiB.
  if (*w > kMaxWrapped) {
    return std::unexpected(vector::invalid_data("vector snapshot: implausible wrapped-DEK length"));
  }
  std::vector<std::uint8_t> wrapped(*w);
  if (auto r = in.read_exact(wrapped); !r) return std::unexpected(r.error());
  auto dek = ring.unwrap_dek(id, wrapped);
  if (!dek) return std::unexpected(crypto_io(dek.error()));
  return std::pair{std::move(*dek), std::uint64_t{32} + *w};
}

namespace {

// A whole number of frames, so only the last frame of the body can be short.
constexpr std::size_t kBatchBytes = SealWriter::kBatchFrames * kPlainFrame;

// The bytes `plain` bytes take as frames: each frame adds its length and its tag.
std::size_t sealed_size(std::size_t plain) {
  // Rounds up: kPlainFrame + 1 bytes make two frames and grow by 2 * (4 + kTagBytes); zero bytes
  // make none.
  const std::size_t frames = (plain + kPlainFrame - 1) / kPlainFrame;
  return plain + frames * (4 + kvoril_storage::crypto::kTagBytes);
}

}  // namespace

IoResult<void> SealWriter::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::vector<std::uint8_t>& plain = batch(handed_).plain;
    const std::size_t n = std::min(bytes.size(), kBatchBytes - plain.size());
    // Grown in steps that at least double, up to a batch: a short body stays short.
    if (plain.capacity() < plain.size() + n)
      plain.reserve(std::min(kBatchBytes, std::max(plain.size() + n, 2 * plain.capacity())));
    plain.insert(plain.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (plain.size() == kBatchBytes) KV_TRY(hand_over(false));
  }
  return {};
}

// Passes on the current batch, sealing it here or queueing it for the threads. With threads
// running it blocks until the next batch is free, which bounds the memory held; finish() passes
// last because no plaintext follows. failed_ is read without the lock only while no thread runs.
IoResult<void> SealWriter::hand_over(bool last) {
  // After a failure nothing more is written: a later batch would leave a gap before it.
  if (!running_ && failed_) return failure();
  Batch& b = batch(handed_);
  // Frames take their positions in file order, as they are handed over.
  b.position = position_;
  // The sealed size follows from the plaintext size alone, so the next batch has its position
  // before this one is sealed and several can be sealed at once.
  position_ += sealed_size(b.plain.size());
  // alone_ remembers a failed start, so later batches do not try again.
  if (!running_ && (last || alone_ || !start())) {
    // A short body, or no thread to spare: sealed and written here.
    auto done = seal(b);
    if (done) done = out_.write({b.sealed.data(), b.sealed_len});
    if (!done) {
      failed_ = true;
      error_ = done.error();
      return done;
    }
    b.plain.clear();
    ++handed_;
    ++written_;
    return {};
  }
  std::unique_lock lock(mu_);
  if (!failed_) {
    b.stage = Stage::kFilled;
    ++handed_;
    changed_.notify_all();
    if (last) return {};
    Batch& next = batch(handed_);
    changed_.wait(lock, [&] { return failed_ || next.stage == Stage::kFree; });
  }
  if (failed_) {
    lock.unlock();
    return failure();
  }
  lock.unlock();
  // A free batch belongs to the caller until it is marked filled, so it is cleared without the
  // lock.
  batch(handed_).plain.clear();
  return {};
}

// Changes nothing but its batch, so threads can seal different batches together. Each frame is
// sealed with its own position, which UnsealReader must reach by the same steps of 4 + c.
IoResult<void> SealWriter::seal(Batch& b) const {
  const std::size_t len = sealed_size(b.plain.size());
  // Never shrunk: after a short batch the tail holds old bytes, so writes go by sealed_len.
  if (b.sealed.size() < len) b.sealed.resize(len);
  std::size_t at = 0;
  std::uint64_t position = b.position;
  for (std::size_t from = 0; from < b.plain.size(); from += kPlainFrame) {
    const std::size_t piece = std::min(kPlainFrame, b.plain.size() - from);
    const auto c = static_cast<std::uint32_t>(piece + kvoril_storage::crypto::kTagBytes);
    std::memcpy(b.sealed.data() + at, &c, 4);
    auto sealed = dek_.seal_into(kvoril_storage::crypto::kKindData, position,
                                 {b.plain.data() + from, piece}, {b.sealed.data() + at + 4, c});
    if (!sealed) return std::unexpected(crypto_io(sealed.error()));
    at += 4 + c;
    position += 4 + c;
  }
  b.sealed_len = at;
  return {};
}

bool SealWriter::start() {
  try {
    // Reserved first, so push_back cannot throw while holding a started thread, whose destruction
    // unjoined would end the process.
    threads_.reserve(1 + kSealers);
    threads_.push_back(base::spawn("vector seal", [this] { writer_loop(); }));
  } catch (const std::system_error&) {
    alone_ = true;
    return false;
  } catch (const std::bad_alloc&) {
    alone_ = true;
    return false;
  }
  running_ = true;
  for (std::size_t i = 0; i < kSealers; ++i) {
    try {
      threads_.push_back(base::spawn("vector seal", [this] { sealer_loop(); }));
    } catch (const std::system_error&) {
      break;  // the writer seals what no sealer takes
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  return true;
}

// Call without mu_, which the threads need in order to leave. Batches still queued are dropped, so
// finish() waits for them first.
void SealWriter::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  running_ = false;
}

// Runs a step with the lock released and retakes it before returning. The first failure is kept,
// and everyone waiting is woken to see it.
template <class F>
bool SealWriter::run_step(std::unique_lock<std::mutex>& lock, F&& step) {
  lock.unlock();
  std::optional<IoError> error;
  std::exception_ptr exception;
  // What a step throws is the save's to answer for, as it would be on the caller.
  try {
    if (auto r = step(); !r) error = std::move(r.error());
  } catch (...) {
    exception = std::current_exception();
  }
  lock.lock();
  if (!error && !exception) return true;
  if (!failed_) {
    failed_ = true;
    error_ = std::move(error);
    exception_ = exception;
  }
  changed_.notify_all();
  return false;
}

// Takes the oldest filled batch: with written_ 4, handed_ 7 and batch 4 already being sealed, it
// takes 5.
void SealWriter::sealer_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    Batch* next = nullptr;
    changed_.wait(lock, [&] {
      if (stopping_ || failed_) return true;
      for (std::uint64_t seq = written_; seq < handed_; ++seq) {
        if (batch(seq).stage == Stage::kFilled) {
          next = &batch(seq);
          return true;
        }
      }
      return false;
    });
    if (stopping_ || failed_) return;
    next->stage = Stage::kSealing;
    if (!run_step(lock, [&] { return seal(*next); })) return;
    next->stage = Stage::kSealed;
    changed_.notify_all();
  }
}

// Writes strictly in order: if batch 5 is sealed before batch 4, it waits until 4 is written.
void SealWriter::writer_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] {
      if (stopping_ || failed_) return true;
      if (written_ == handed_) return false;
      const Stage stage = batch(written_).stage;
      return stage == Stage::kFilled || stage == Stage::kSealed;
    });
    if (stopping_ || failed_) return;
    Batch& b = batch(written_);
    if (b.stage == Stage::kFilled) {
      // No sealer has taken the next batch to write: sealing it here beats waiting for one.
      b.stage = Stage::kSealing;
      if (!run_step(lock, [&] { return seal(b); })) return;
    }
    // Sealers take only filled batches, so this one is the writer's alone while it is written.
    if (!run_step(lock, [&] { return out_.write({b.sealed.data(), b.sealed_len}); })) return;
    b.stage = Stage::kFree;
    ++written_;
    changed_.notify_all();
  }
}

// Joins the threads first, so the error fields can then be read without the lock. An exception is
// rethrown once; later calls get the plain error at the end.
IoResult<void> SealWriter::failure() {
  stop();
  if (exception_) std::rethrow_exception(std::exchange(exception_, nullptr));
  if (error_) return std::unexpected(*error_);
  return std::unexpected(vector::invalid_data("vector snapshot: sealing stopped"));
}

IoResult<FileWriter*> SealWriter::finish() {
  if (!running_ && failed_) return std::unexpected(failure().error());
  if (!batch(handed_).plain.empty()) {
    if (auto h = hand_over(true); !h) return std::unexpected(h.error());
  }
  if (running_) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return failed_ || written_ == handed_; });
    const bool failed = failed_;
    lock.unlock();
    if (failed) return std::unexpected(failure().error());
    // The threads are gone before the end mark is written, so out_ has one user.
    stop();
  }
  // No frame can have length zero, as each holds at least one plaintext byte.
  if (auto w = out_.u32_le(0); !w) return std::unexpected(w.error());
  return &out_;
}

// Returns at most what is left of one frame: with 10 bytes left, a request for 64 gets 10. Zero
// for a non-empty request means the end mark was read.
IoResult<std::size_t> UnsealReader::read(std::span<std::uint8_t> out) {
  while (pos_ == plain_.size()) {
    if (end_ || out.empty()) return 0;
    auto c = in_.u32_le();
    if (!c) return std::unexpected(c.error());
    if (*c == 0) {
      end_ = true;
      return 0;
    }
    if (*c > kMaxFrame)
      return std::unexpected(vector::invalid_data("vector snapshot: frame too long"));
    std::vector<std::uint8_t> sealed(*c);
    if (auto r = in_.read_exact(sealed); !r) return std::unexpected(r.error());
    auto plain = dek_.open_in(kvoril_storage::crypto::kKindData, position_, sealed);
    if (!plain) return std::unexpected(crypto_io(plain.error()));
    plain_ = std::move(*plain);
    pos_ = 0;
    position_ += 4 + std::uint64_t{*c};
  }
  const std::size_t n = std::min(out.size(), plain_.size() - pos_);
  std::memcpy(out.data(), plain_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace kvoril_engine::vector_seal

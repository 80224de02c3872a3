#include "kvoril_engine/vector/vector_seal.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "base/result.h"
#include "base/thread.h"

namespace kvoril_engine::vector_seal {

IoError crypto_io(const kvoril_storage::StorageError& err) {
  return vector::invalid_data("vector snapshot: " + err.to_string());
}

std::optional<Keyring> vector_seal_keyring(const kvoril_storage::engine::EngineOptions& options) {
  if (!options.at_rest || !options.keyring) return std::nullopt;
  return *options.keyring;
}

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
  if (*w > kMaxWrapped) {
    return std::unexpected(vector::invalid_data("vector snapshot: implausible wrapped-DEK length"));
  }
  std::vector<std::uint8_t> wrapped(*w);
  if (auto r = in.read_exact(wrapped); !r) return std::unexpected(r.error());
  auto dek = ring.unwrap_dek(id, wrapped);
  if (!dek) return std::unexpected(crypto_io(dek.error()));
  return std::pair{std::move(*dek), std::uint64_t{32} + *w};
}

IoResult<void> SealWriter::write(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kBatch = kBatchFrames * kPlainFrame;
  if (plain_.capacity() < kBatch) plain_.reserve(std::min(kBatch, plain_.size() + bytes.size()));
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kBatch - plain_.size());
    plain_.insert(plain_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (plain_.size() < kBatch) continue;
    // Hand the full batch over: its frames take the next positions now, in file order.
    KV_TRY(wait());
    std::swap(plain_, flight_);
    plain_.clear();
    plain_.reserve(kBatch);
    const std::uint64_t at = position_;
    position_ += kBatch + kBatchFrames * (4 + kvoril_storage::crypto::kTagBytes);
    try {
      flight_thread_ = base::spawn("vector seal", [this, at] {
        // What the batch throws is the save's to answer for, as it would be on the caller.
        try {
          if (auto w = seal_batch(flight_, at); !w) flight_error_ = w.error();
        } catch (...) {
          flight_failure_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: the batch is sealed and written here.
      KV_TRY(seal_batch(flight_, at));
    }
  }
  return {};
}

IoResult<void> SealWriter::wait() {
  join();
  if (flight_failure_) std::rethrow_exception(std::exchange(flight_failure_, nullptr));
  if (flight_error_) {
    IoError e = std::move(*flight_error_);
    flight_error_.reset();
    return std::unexpected(std::move(e));
  }
  return {};
}

IoResult<void> SealWriter::write_sealed() {
  if (sealed_len_ == 0) return {};
  auto w = out_.write({sealed_.data(), sealed_len_});
  sealed_len_ = 0;
  return w;
}

IoResult<void> SealWriter::seal_batch(const std::vector<std::uint8_t>& plain,
                                      std::uint64_t position) {
  // Where each frame goes: its length, then plain + tag bytes, bound to its own position.
  const std::size_t frames = (plain.size() + kPlainFrame - 1) / kPlainFrame;
  std::vector<std::size_t> at(frames + 1, 0);
  std::vector<std::uint64_t> positions(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t piece = std::min(kPlainFrame, plain.size() - f * kPlainFrame);
    positions[f] = position;
    position += 4 + piece + kvoril_storage::crypto::kTagBytes;
    at[f + 1] = at[f] + 4 + piece + kvoril_storage::crypto::kTagBytes;
  }
  if (spare_.size() < at[frames]) spare_.resize(at[frames]);
  std::vector<std::optional<IoError>> failed(frames + 1);
  std::vector<std::function<void()>> tasks;
  // The batch sealed before this one is written meanwhile, on this thread.
  tasks.emplace_back([&] {
    if (auto w = write_sealed(); !w) failed[frames] = w.error();
  });
  for (std::size_t f = 0; f < frames; ++f) {
    tasks.emplace_back([&, f] {
      const std::size_t piece = std::min(kPlainFrame, plain.size() - f * kPlainFrame);
      const auto c = static_cast<std::uint32_t>(at[f + 1] - at[f] - 4);
      std::memcpy(spare_.data() + at[f], &c, 4);
      auto sealed = dek_.seal_into(kvoril_storage::crypto::kKindData, positions[f],
                                   {plain.data() + f * kPlainFrame, piece},
                                   {spare_.data() + at[f] + 4, c});
      if (!sealed) failed[f] = crypto_io(sealed.error());
    });
  }
  base::run_together(tasks);
  for (auto& f : failed) {
    if (f) return std::unexpected(std::move(*f));
  }
  std::swap(sealed_, spare_);
  sealed_len_ = at[frames];
  return {};
}

IoResult<void> SealWriter::seal_frame() {
  KV_TRY(wait());
  if (plain_.empty()) return write_sealed();
  const std::uint64_t at = position_;
  const std::size_t frames = (plain_.size() + kPlainFrame - 1) / kPlainFrame;
  position_ += plain_.size() + frames * (4 + kvoril_storage::crypto::kTagBytes);
  KV_TRY(seal_batch(plain_, at));
  plain_.clear();
  return write_sealed();
}

IoResult<FileWriter*> SealWriter::finish() {
  if (auto s = seal_frame(); !s) return std::unexpected(s.error());
  if (auto s = write_sealed(); !s) return std::unexpected(s.error());
  if (auto w = out_.u32_le(0); !w) return std::unexpected(w.error());
  return &out_;
}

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

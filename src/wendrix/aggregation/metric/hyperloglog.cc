/*
 * Counts distinct hashes in little memory by changing representation as the input grows. Coupons
 * start in a short list, move to a hash set and finally fold into one register per slot, after
 * which the coupons are gone and updates can only raise registers. A union replays coupons or
 * takes the higher register slot by slot, and leaves a dense result in the 4-bit form. The
 * estimate uses the number of coupons while they are kept and a histogram of register values
 * afterwards.
 */
#include "wendrix/aggregation/metric/hyperloglog.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace wendrix::aggregation {
namespace {

constexpr std::uint32_t kAddressBits = 26;
constexpr std::uint32_t kAddressMask = (1u << kAddressBits) - 1;
// A slot is the low 11 bits of the coupon's address, so registers can be filled from stored
// coupons without the original hashes.
constexpr std::uint32_t kSlotMask = kHllRegisters - 1;
constexpr std::uint8_t kMaxRegister = 63;

std::uint32_t slot_of(std::uint32_t coupon) { return coupon & kSlotMask; }
std::uint8_t value_of(std::uint32_t coupon) {
  return static_cast<std::uint8_t>(coupon >> kAddressBits);
}

// The set's index keeps just the low bits of this result, so the shifts bring the coupon's high
// bits, including its register value, into play.
std::uint32_t mix_coupon(std::uint32_t c) {
  c ^= c >> 16;
  c *= 0x85ebca6bu;
  c ^= c >> 13;
  return c;
}

// Ertl's sigma and tau ("New cardinality estimation algorithms for HyperLogLog sketches"):
// sigma carries the empty registers (the small-range correction), tau the saturated ones.
double hll_sigma(double x) {
  // With every register empty the series has no finite sum; estimate() turns this infinity into 0.
  if (x == 1.0) return std::numeric_limits<double>::infinity();
  double y = 1.0;
  double z = x;
  double prev;
  // The added terms shrink until one no longer changes z in double precision, which ends the loop.
  do {
    x *= x;
    prev = z;
    z += x * y;
    y += y;
  } while (z != prev);
  return z;
}

double hll_tau(double x) {
  if (x == 0.0 || x == 1.0) return 0.0;
  double y = 1.0;
  double z = 1.0 - x;
  double prev;
  do {
    x = std::sqrt(x);
    prev = z;
    y *= 0.5;
    z -= (1.0 - x) * (1.0 - x) * y;
  } while (z != prev);
  return z / 3.0;
}

}  // namespace

std::uint32_t hll_coupon(std::uint64_t h1, std::uint64_t h2) {
  const std::uint32_t address = static_cast<std::uint32_t>(h1) & kAddressMask;
  // The cap keeps lz + 1 within the 6 bits above the address: a zero h2 has 64 leading zeros and
  // gives 63. A set top bit gives 1, so no coupon is 0.
  const std::uint32_t lz = std::min<std::uint32_t>(std::countl_zero(h2), 62);
  return address | ((lz + 1) << kAddressBits);
}

std::uint8_t HyperLogLog::Dense4::get(std::uint32_t slot) const {
  // Even slots use the low nibble and odd ones the high: slot 5 is the high nibble of byte 2.
  const std::uint8_t nib = (nibbles[slot / 2] >> (4 * (slot % 2))) & 0xF;
  if (nib == 0xF) return exceptions.at(slot);
  return static_cast<std::uint8_t>(offset + nib);
}

void HyperLogLog::Dense4::set(std::uint32_t slot, std::uint8_t value) {
  const std::uint32_t rel = value - offset;  // value >= offset: registers only rise
  std::uint8_t nib;
  // Nibble 15 is reserved as the mark for the side map. With offset 3, value 17 is stored as 14,
  // while 18 goes to the map.
  if (rel >= 0xF) {
    exceptions[slot] = value;
    nib = 0xF;
  } else {
    exceptions.erase(slot);
    nib = static_cast<std::uint8_t>(rel);
  }
  std::uint8_t& byte = nibbles[slot / 2];
  const int shift = 4 * (slot % 2);
  byte = static_cast<std::uint8_t>((byte & ~(0xF << shift)) | (nib << shift));
}

void HyperLogLog::Dense4::rebase() {
  std::uint8_t low = kMaxRegister;
  for (std::uint32_t s = 0; s < kHllRegisters; ++s) low = std::min(low, get(s));
  if (low == offset) return;
  // The values are copied out first because get() adds the current offset; changing it earlier
  // would shift every register that is still to be read.
  std::vector<std::uint8_t> values(kHllRegisters);
  for (std::uint32_t s = 0; s < kHllRegisters; ++s) values[s] = get(s);
  offset = low;
  exceptions.clear();
  for (std::uint32_t s = 0; s < kHllRegisters; ++s) set(s, values[s]);
}

HyperLogLog::Mode HyperLogLog::mode() const {
  if (std::holds_alternative<Dense8>(dense_)) return Mode::kDense8;
  if (std::holds_alternative<Dense4>(dense_)) return Mode::kDense4;
  return is_set_ ? Mode::kSet : Mode::kList;
}

std::vector<std::uint32_t> HyperLogLog::coupons_list() const {
  std::vector<std::uint32_t> out;
  out.reserve(coupon_count_);
  if (!is_set_) {
    out.assign(coupons_.begin(), coupons_.begin() + static_cast<std::ptrdiff_t>(coupon_count_));
  } else {
    for (std::uint32_t c : coupons_) {
      if (c != 0) out.push_back(c);
    }
  }
  return out;
}

void HyperLogLog::raise(std::uint32_t slot, std::uint8_t value) {
  if (auto* d8 = std::get_if<Dense8>(&dense_)) {
    d8->regs[slot] = std::max(d8->regs[slot], value);
  } else {
    Dense4& d4 = std::get<Dense4>(dense_);
    if (value > d4.get(slot)) d4.set(slot, value);
  }
}

void HyperLogLog::to_dense8() {
  Dense8 d;
  for (std::uint32_t c : coupons_list()) {
    d.regs[slot_of(c)] = std::max(d.regs[slot_of(c)], value_of(c));
  }
  coupons_ = {};
  coupon_count_ = 0;
  is_set_ = false;
  dense_ = std::move(d);
}

void HyperLogLog::to_dense4() {
  if (std::holds_alternative<Dense4>(dense_)) return;
  // An empty or coupon sketch goes through 8-bit registers first, so the code below has a single
  // source form.
  if (!std::holds_alternative<Dense8>(dense_)) to_dense8();
  const Dense8 d8 = std::get<Dense8>(std::move(dense_));
  Dense4 d4;
  for (std::uint32_t s = 0; s < kHllRegisters; ++s) d4.set(s, d8.regs[s]);
  d4.rebase();
  dense_ = std::move(d4);
}

void HyperLogLog::grow_set() {
  const std::vector<std::uint32_t> all = coupons_list();
  std::size_t cap = std::max<std::size_t>(32, coupons_.size() * 2);
  // The list's ninth distinct coupon starts a table of 32. Sizes then double, staying powers of
  // two, which the mask in insert_coupon() relies on.
  if (!is_set_) cap = 32;
  coupons_.assign(cap, 0);
  is_set_ = true;
  coupon_count_ = 0;
  for (std::uint32_t c : all) insert_coupon(c);
}

void HyperLogLog::insert_coupon(std::uint32_t coupon) {
  if (!is_set_) {
    for (std::size_t i = 0; i < coupon_count_; ++i) {
      if (coupons_[i] == coupon) return;
    }
    if (coupon_count_ < kListCapacity) {
      if (coupons_.size() < kListCapacity) coupons_.resize(kListCapacity, 0);
      coupons_[coupon_count_++] = coupon;
      return;
    }
    grow_set();
  }
  const std::size_t mask = coupons_.size() - 1;
  // Linear probing ends because the load limit below always leaves free entries.
  for (std::size_t i = mix_coupon(coupon) & mask;; i = (i + 1) & mask) {
    if (coupons_[i] == coupon) return;
    if (coupons_[i] == 0) {
      // A table of 32 takes 24 coupons and the 25th doubles it. At 2048 entries the load limit is
      // exactly kMaxCoupons, so coupon 1537 turns the sketch dense instead of growing the table.
      if (coupon_count_ + 1 > kMaxCoupons) {
        to_dense8();
        raise(slot_of(coupon), value_of(coupon));
        return;
      }
      if (4 * (coupon_count_ + 1) > 3 * coupons_.size()) {
        grow_set();
        // Growing moved the entries, so index i is stale and the search starts again.
        insert_coupon(coupon);
        return;
      }
      coupons_[i] = coupon;
      ++coupon_count_;
      return;
    }
  }
}

void HyperLogLog::update(std::uint32_t coupon) {
  if (std::holds_alternative<std::monostate>(dense_)) {
    insert_coupon(coupon);
  } else {
    raise(slot_of(coupon), value_of(coupon));
  }
}

void HyperLogLog::union_with(const HyperLogLog& other) {
  const bool other_dense = !std::holds_alternative<std::monostate>(other.dense_);
  if (!other_dense) {
    for (std::uint32_t c : other.coupons_list()) update(c);
  } else {
    to_dense4();
    for (std::uint32_t s = 0; s < kHllRegisters; ++s) raise(s, other.register_at(s));
  }
  if (auto* d4 = std::get_if<Dense4>(&dense_)) {
    // One rebase after all raises is enough, since a low offset costs only side map entries, not
    // correctness. Plain updates of a 4-bit sketch don't rebase at all.
    d4->rebase();
  } else if (std::holds_alternative<Dense8>(dense_)) {
    to_dense4();
  }
}

std::uint8_t HyperLogLog::register_at(std::uint32_t slot) const {
  if (const auto* d8 = std::get_if<Dense8>(&dense_)) return d8->regs[slot];
  if (const auto* d4 = std::get_if<Dense4>(&dense_)) return d4->get(slot);
  std::uint8_t v = 0;
  for (std::uint32_t c : coupons_list()) {
    if (slot_of(c) == slot) v = std::max(v, value_of(c));
  }
  return v;
}

double HyperLogLog::estimate() const {
  if (std::holds_alternative<std::monostate>(dense_)) {
    // Distinct coupons, corrected for two values sharing one 26-bit address.
    const double space = static_cast<double>(1u << kAddressBits);
    const double k = static_cast<double>(coupon_count_);
    // For 1000 coupons the correction adds about 0.0075; for none the result is 0.
    return -space * std::log1p(-k / space);
  }
  // Register values run 1..63, 63 the saturated value (q = 62 in Ertl's terms).
  constexpr int q = kMaxRegister - 1;
  std::vector<std::uint32_t> histogram(q + 2, 0);
  for (std::uint32_t s = 0; s < kHllRegisters; ++s) ++histogram[register_at(s)];
  const double m = kHllRegisters;
  double z = m * hll_tau(1.0 - histogram[q + 1] / m);
  // Halving at each step weights histogram[k] by 2^-k without computing powers.
  for (int k = q; k >= 1; --k) z = 0.5 * (z + histogram[k]);
  z += m * hll_sigma(histogram[0] / m);
  if (std::isinf(z)) return 0.0;
  constexpr double kAlphaInf = 0.7213475204444817;  // 1 / (2 ln 2)
  return kAlphaInf * m * m / z;
}

}  // namespace wendrix::aggregation

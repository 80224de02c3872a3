#pragma once
// A HyperLogLog distinct-count sketch of 2^11 registers fed with 32-bit coupons: the low 26 bits
// are the hash's address, the bits above the register value (leading zeros + 1, 1..63). Small
// sketches keep the coupons themselves (a list, then a hash set), which counts exactly up to
// address collisions; past kMaxCoupons the coupons fold into 8-bit registers. A union's result
// keeps its registers in 4-bit form: a shared offset, one nibble per register and a side map for
// the few registers that exceed offset + 14.

#include <cstdint>
#include <map>
#include <variant>
#include <vector>

namespace wendrix::aggregation {

inline constexpr std::uint32_t kHllLgRegisters = 11;
inline constexpr std::uint32_t kHllRegisters = 1u << kHllLgRegisters;

// The coupon of one 128-bit hash.
std::uint32_t hll_coupon(std::uint64_t h1, std::uint64_t h2);

class HyperLogLog {
 public:
  // Up to 8 coupons in a plain list.
  static constexpr std::size_t kListCapacity = 8;
  // The coupon set turns dense beyond this many coupons (6 KiB of coupons, 3/4 of the largest
  // table); below it counts are exact enough for 1 % at a thousand values.
  static constexpr std::size_t kMaxCoupons = 1536;

  enum class Mode : std::uint8_t { kList, kSet, kDense8, kDense4 };

  HyperLogLog() = default;

  void update(std::uint32_t coupon);
  // This sketch becomes the union of itself and `other`; a dense result is in 4-bit form.
  void union_with(const HyperLogLog& other);
  // The estimated number of distinct hashes fed in (0 for an empty sketch).
  double estimate() const;

  Mode mode() const;
  // The register value at `slot` (dense forms; coupons folded on the fly otherwise).
  std::uint8_t register_at(std::uint32_t slot) const;
  std::size_t coupon_count() const { return coupon_count_; }

 private:
  struct Dense8 {
    std::vector<std::uint8_t> regs = std::vector<std::uint8_t>(kHllRegisters, 0);
  };
  struct Dense4 {
    std::uint8_t offset = 0;
    std::vector<std::uint8_t> nibbles = std::vector<std::uint8_t>(kHllRegisters / 2, 0);
    std::map<std::uint32_t, std::uint8_t> exceptions;  // slot -> full value
    std::uint8_t get(std::uint32_t slot) const;
    void set(std::uint32_t slot, std::uint8_t value);
    // Raises the offset while every register is above it, shrinking the side map.
    void rebase();
  };

  void insert_coupon(std::uint32_t coupon);
  void grow_set();
  void to_dense8();
  void to_dense4();
  void raise(std::uint32_t slot, std::uint8_t value);
  std::vector<std::uint32_t> coupons_list() const;

  // List: the first coupon_count_ entries; set: open addressing, 0 marks a free slot (a coupon
  // never is 0, its value is at least 1).
  std::vector<std::uint32_t> coupons_;
  std::size_t coupon_count_ = 0;
  std::variant<std::monostate, Dense8, Dense4> dense_;
  bool is_set_ = false;
};

}  // namespace wendrix::aggregation

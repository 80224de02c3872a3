/*
 * Tests the key filter from both sides: added keys are admitted without exception and others
 * rarely, and a filter past its bound admits everything and holds no bits.
 */
#include "kvoril_fts/index/added_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace kvoril_fts::index {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(AddedKeys, NeverDeniesAnAddedKeyAndRarelyAdmitsAnother) {
  AddedKeys keys;
  EXPECT_FALSE(keys.may_hold(bytes_of("k0")));
  constexpr int kAdded = 300'000;  // across several stages
  for (int i = 0; i < kAdded; ++i) keys.add(bytes_of("k" + std::to_string(i)));
  for (int i = 0; i < kAdded; ++i) {
    ASSERT_TRUE(keys.may_hold(bytes_of("k" + std::to_string(i)))) << i;
  }
  int admitted = 0;
  for (int i = 0; i < kAdded; ++i) admitted += keys.may_hold(bytes_of("n" + std::to_string(i)));
  EXPECT_LT(admitted, kAdded / 100);
  // Five stages of 16,384 to 262,144 keys have room for 507,904 keys at two bytes each: 1,015,808
  // bytes, under the limit of 1,500,000.
  EXPECT_LT(keys.bytes(), std::size_t{kAdded} * 5);
  // The empty key is a key like any other.
  EXPECT_FALSE(keys.may_hold({}));
  keys.add({});
  EXPECT_TRUE(keys.may_hold({}));
}

TEST(AddedKeys, PastItsBoundItAdmitsEveryKey) {
  AddedKeys keys(100);
  for (int i = 0; i < 100; ++i) keys.add(bytes_of("k" + std::to_string(i)));
  EXPECT_FALSE(keys.given_up());
  EXPECT_FALSE(keys.may_hold(bytes_of("never")));
  // The bound is tested before the key goes in, so the 101st key, not the 100th, ends the filter.
  keys.add(bytes_of("k100"));
  EXPECT_TRUE(keys.given_up());
  EXPECT_EQ(keys.bytes(), 0u);
  EXPECT_TRUE(keys.may_hold(bytes_of("never")));
  EXPECT_TRUE(keys.may_hold(bytes_of("k100")));
}

}  // namespace
}  // namespace kvoril_fts::index

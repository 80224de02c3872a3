/*
 * Exercises the arena, the hash map stored in it and the unrolled byte lists that share it. The
 * arena tests fix where allocations land and how a page limit is reported; the map tests check
 * hashing, growth, entry layout and removal, partly against a std::map fed the same operations;
 * the list tests check block sizes, links and reading back. Random input comes from generators
 * with fixed seeds, so a failing run repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/thread.h"
#include "wendrix_stacker/arena_hashmap.h"
#include "wendrix_stacker/expull.h"
#include "wendrix_stacker/memory_arena.h"

namespace wendrix_stacker {
namespace {

// The span borrows the string's bytes. A temporary string passed in a call lives until the end of
// the full expression, which is enough here because the map copies a new key into the arena.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(MemoryArenaTest, AllocationsBumpWithinAPageAndOpenANewPageWhenOneByteIsMissing) {
  MemoryArena arena;
  EXPECT_EQ(arena.mem_usage(), kPageSize);
  EXPECT_EQ(*arena.allocate(10), Addr::new_addr(0, 0));
  // 10 + (kPageSize - 11) leaves exactly one byte free, the tightest case in which a 2-byte
  // request must move on.
  EXPECT_EQ(*arena.allocate(kPageSize - 11), Addr::new_addr(0, 10));
  EXPECT_EQ(arena.last_page_len(), kPageSize - 1);
  // Two bytes do not fit in the one byte left: a new page whose len is already 2.
  Addr a = *arena.allocate(2);
  EXPECT_EQ(a, Addr::new_addr(1, 0));
  // An address is one number, page times kPageSize plus offset, so the start of page 1 is
  // kPageSize.
  EXPECT_EQ(a.value(), kPageSize);
  EXPECT_EQ(arena.last_page_len(), 2u);
  EXPECT_EQ(arena.mem_usage(), 2ull * kPageSize);
  // Fresh pages are zero-filled.
  for (std::uint8_t b : arena.bytes(a, 2)) EXPECT_EQ(b, 0);
  EXPECT_EQ(Addr(5).debug_string(), "Addr(5)");
  EXPECT_TRUE(Addr::null_pointer().is_null());
}

TEST(MemoryArenaTest, The4097thPageIsAnErrorNotAStop) {
  MemoryArena arena;
  // The arena starts out with one page, which the first allocation fills, so kMaxPages full-page
  // requests end at kMaxPages pages and not one more.
  for (std::uint32_t i = 0; i < kMaxPages; ++i) ASSERT_TRUE(arena.allocate(kPageSize).has_value());
  ASSERT_EQ(arena.num_pages(), kMaxPages);
  // Running out of pages comes back as a value that the caller can handle; nothing is thrown.
  ArenaResult<Addr> full = arena.allocate(kPageSize);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().to_string(), "indexing memory arena is full");
  // What still fits in the last page is still served.
  MemoryArena small;
  EXPECT_TRUE(small.allocate(1).has_value());
}

TEST(MemoryArenaTest, ASmallerLimitFailsThePageAfterIt) {
  MemoryArena arena(2);
  ASSERT_TRUE(arena.allocate(kPageSize).has_value());
  ASSERT_TRUE(arena.allocate(kPageSize - 1).has_value());
  // This byte takes the last place in page 2, showing that the limit counts pages opened and does
  // not refuse a request that still fits. The next byte would need a third page.
  EXPECT_TRUE(arena.allocate(1).has_value());
  EXPECT_FALSE(arena.allocate(1).has_value());
  EXPECT_EQ(arena.num_pages(), 2u);
  MemoryArena moved = std::move(arena);
  // The limit and the fill state travel with a move: the new owner is as full as the old one was.
  EXPECT_FALSE(moved.allocate(1).has_value());
}

// The lengths reach each branch of the tail switch: 0, 1, 2 and 3 leftover bytes, with and without
// whole blocks before them ("hello world" is two blocks and 3 bytes). The last key has bytes above
// 0x7F, which would hash differently if they were sign-extended, and a zero byte, hence its
// explicit length.
TEST(MurmurHash2Test, MatchesIndependentlyComputedValues) {
  // Computed by a separate script from the algorithm's description, seed 0xC13F64AF.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"", 0xd883a4e0u},         {"a", 0x1b292f1du},
      {"ab", 0x91eaec4au},       {"abc", 0x7b292b52u},
      {"abcd", 0x9a4a761au},     {"hello world", 0x6c171617u},
      {std::string("\xff\x00\x80\x7f\x01", 5), 0xccba0005u},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(murmurhash2(as_bytes(key)), want) << key;
}

// The joined hash is the hash of the joined bytes, for every head of whole 4-byte blocks and
// every tail length modulo 4.
TEST(MurmurHash2Test, JoinedPartsHashAsTheirConcatenation) {
  const std::vector<std::string> keys = {"",
                                         "a",
                                         "ab",
                                         "abc",
                                         "abcd",
                                         "abcde",
                                         std::string("\0\0\0\x01k", 5),
                                         "hello world",
                                         "0123456789abc",
                                         std::string(70, '\xe9'),
                                         std::string("\xff\x00\x80\x7f\x01\x02\x03\x04\x05", 9)};
  for (const std::string& key : keys) {
    const std::span<const std::uint8_t> bytes = as_bytes(key);
    // The head must be whole 4-byte blocks, as the joined hash would drop any leftover head bytes.
    // An 11-byte key is split at 0, 4 and 8, giving tails of 11, 7 and 3 bytes.
    for (std::size_t head = 0; head <= key.size(); head += 4) {
      EXPECT_EQ(murmurhash2_joined(bytes.first(head), bytes.subspan(head)), murmurhash2(bytes))
          << key.size() << " bytes split at " << head;
    }
  }
}

// A reserved table is accounted as the full table it stands for after every insert, so that
// whatever a budget decides from mem_usage is decided as with the full table; it grows in
// place of it, and every key stays findable across its growth.
TEST(ArenaHashMapTest, AReservedTableAccountsAsTheFullTableWhileItGrows) {
  // The three sizes cover a reservation below the initial 8 slots (4), one above it (64), and one
  // that is not a power of two and is rounded down (1000 to 512).
  for (const std::size_t reserved : {std::size_t{4}, std::size_t{64}, std::size_t{1000}}) {
    SharedArenaHashMap full = SharedArenaHashMap::with_capacity(reserved);
    SharedArenaHashMap grown = SharedArenaHashMap::with_reserved_capacity(reserved, 8);
    EXPECT_EQ(grown.capacity(), std::min<std::size_t>(8, std::bit_floor(reserved)));
    EXPECT_EQ(grown.reserved_capacity(), full.capacity());
    MemoryArena full_arena;
    MemoryArena grown_arena;
    auto add_one = [](std::optional<std::uint32_t> v) { return v.value_or(0) + 1; };
    // 3000 rounds over 1500 keys touch every key twice, first as an insert and then as an update,
    // so each count ends at 2.
    for (int i = 0; i < 3000; ++i) {
      const std::string key = "t" + std::to_string(i % 1500);
      ASSERT_EQ(*full.mutate_or_create<std::uint32_t>(as_bytes(key), full_arena, add_one),
                *grown.mutate_or_create<std::uint32_t>(as_bytes(key), grown_arena, add_one));
      // Accounting takes the larger of allocated and reserved slots. Past the reservation both
      // tables double at the same entry counts, so the figures stay equal there too.
      ASSERT_EQ(grown.mem_usage(), full.mem_usage()) << reserved << " after " << i;
      ASSERT_LE(grown.len() * 2, grown.capacity());
    }
    // Both end at 4096 slots: 2048 are doubled once 1024 keys are in, and 1500 keys stay below
    // half of 4096.
    EXPECT_EQ(grown.capacity(), full.capacity());
    for (int i = 0; i < 1500; ++i) {
      EXPECT_EQ(grown.get<std::uint32_t>(as_bytes("t" + std::to_string(i)), grown_arena), 2u);
    }
    grown.release_table();
    // Nothing is left to count, because releasing the table clears the reservation as well. The
    // entries' bytes belong to the separate arena and are not part of this figure.
    EXPECT_EQ(grown.mem_usage(), 0u);
  }
}

TEST(ArenaHashMapTest, CapacityIsTheLargestPowerOfTwoNotAboveN) {
  EXPECT_EQ(SharedArenaHashMap::with_capacity(1000).capacity(), 512u);
  EXPECT_EQ(SharedArenaHashMap::with_capacity(1024).capacity(), 1024u);
  EXPECT_EQ(SharedArenaHashMap::with_capacity(1000).mem_usage(), 512u * 8);
  SharedArenaHashMap two = SharedArenaHashMap::with_capacity(2);
  // Doubling 2 would give 4, but growth never yields fewer than 8 slots.
  two.resize();
  EXPECT_EQ(two.capacity(), 8u);
  try {
    SharedArenaHashMap::with_capacity(0);
    FAIL() << "zero capacity accepted";
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "assertion failed: n > 0");
  }
}

TEST(ArenaHashMapTest, GrowsBeforeTheLookupOnceHalfFullEvenForAPresentKey) {
  ArenaHashMap map;
  EXPECT_EQ(map.capacity(), 4u);
  auto add_one = [](std::optional<std::uint32_t> v) { return v.value_or(0) + 1; };
  ASSERT_EQ(*map.mutate_or_create<std::uint32_t>(as_bytes("x"), add_one), 1u);
  ASSERT_EQ(*map.mutate_or_create<std::uint32_t>(as_bytes("y"), add_one), 1u);
  EXPECT_EQ(map.capacity(), 4u);
  // Two entries in four slots are half full, so the table doubles before the probe, although x is
  // present and no slot is needed. A caller must therefore expect any such call, even a plain
  // update, to move the slots.
  EXPECT_EQ(*map.mutate_or_create<std::uint32_t>(as_bytes("x"), add_one), 2u);
  EXPECT_EQ(map.capacity(), 8u);
  EXPECT_EQ(map.len(), 2u);
  // 8 slots of 8 bytes, plus the one page the map's own arena holds from the start.
  EXPECT_EQ(map.mem_usage(), 8u * 8 + kPageSize);
}

TEST(ArenaHashMapTest, EntryLayoutZeroLengthKeyAndKeysCutAt65535Bytes) {
  ArenaHashMap map;
  auto set = [](std::uint32_t x) { return [x](std::optional<std::uint32_t>) { return x; }; };
  ASSERT_TRUE(map.mutate_or_create<std::uint32_t>(as_bytes(""), set(0xAABBCCDD)).has_value());
  // The empty key's entry: u16 length 0 then the value, nothing else.
  std::span<const std::uint8_t> entry = map.arena().bytes(Addr::new_addr(0, 0), 6);
  // The value is copied in the machine's own byte order, so 0xAABBCCDD reads DD CC BB AA on a
  // little-endian machine.
  EXPECT_EQ(std::vector<std::uint8_t>(entry.begin(), entry.end()),
            (std::vector<std::uint8_t>{0, 0, 0xDD, 0xCC, 0xBB, 0xAA}));
  EXPECT_EQ(map.get<std::uint32_t>(as_bytes("")), 0xAABBCCDDu);

  std::string long_a(65535, 'k');
  // long_b has to be built before long_a gets its own tail. The two then agree in their first
  // 65,535 bytes and differ only in what the map cuts off.
  std::string long_b = long_a + "tail-b";
  long_a += "tail-a";
  ASSERT_TRUE(map.mutate_or_create<std::uint32_t>(as_bytes(long_a), set(7)).has_value());
  // The updater dereferences its argument unconditionally, which relies on long_b finding the
  // entry filed for long_a: 7 becomes 8.
  EXPECT_EQ(*map.mutate_or_create<std::uint32_t>(
                as_bytes(long_b), [](std::optional<std::uint32_t> v) { return *v + 1; }),
            8u);
  EXPECT_EQ(map.len(), 2u);
  auto entries = map.iter();
  std::size_t long_keys = 0;
  for (const auto& [key, addr] : entries) {
    if (key.size() == 65535) {
      ++long_keys;
      EXPECT_EQ(map.read<std::uint32_t>(addr), 8u);
    }
  }
  EXPECT_EQ(long_keys, 1u);
}

TEST(ArenaHashMapTest, AgreesWithAModelOverManyKeys) {
  SharedArenaHashMap map = SharedArenaHashMap::with_capacity(2);
  MemoryArena arena;
  std::map<std::string, std::uint64_t> model;
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::string key = std::to_string(rng() % 5000);
    // The new length is 0 to 11, so a number is either cut or padded: 1234 becomes "12" at length
    // 2 and "1234zz" at length 6. Short results repeat often, which mixes updates with inserts.
    key.resize(rng() % 12, 'z');  // includes the empty key
    const std::uint64_t add = rng() % 100;
    model[key] += add;
    auto got = map.mutate_or_create<std::uint64_t>(
        as_bytes(key), arena, [add](std::optional<std::uint64_t> v) { return v.value_or(0) + add; });
    ASSERT_EQ(*got, model[key]);
    ASSERT_LE(map.len() * 2, map.capacity());
  }
  EXPECT_EQ(map.len(), model.size());
  // The listing comes in table order, so it is gathered into a sorted map before the comparison.
  std::map<std::string, std::uint64_t> seen;
  for (const auto& [key, addr] : map.iter(arena)) {
    seen[std::string(key.begin(), key.end())] = SharedArenaHashMap::read<std::uint64_t>(arena, addr);
  }
  EXPECT_EQ(seen, model);
}

// Removal keeps every other key findable, whatever the probe runs it cuts: keys are taken out
// in random order from tables small enough to hold long runs that wrap around their end.
TEST(ArenaHashMapTest, RemovedEntriesAreGoneAndTheOthersStayFindable) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SharedArenaHashMap map = SharedArenaHashMap::with_capacity(2);
    MemoryArena arena;
    std::mt19937 rng(seed);
    std::map<std::string, std::uint32_t> model;
    struct Entry {
      std::string key;
      std::uint32_t hash;
      Addr addr;
    };
    std::vector<Entry> entries;
    const int count = 3 + static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      const std::string key = "k" + std::to_string(rng() % 1000);
      // insert_at does not look for the key itself; filing one twice would leave two entries, and
      // removing one would uncover the other.
      if (model.contains(key)) continue;
      model[key] = static_cast<std::uint32_t>(i);
      const std::uint32_t hash = murmurhash2(as_bytes(key));
      // The probe grows the table if needed, so its slot pointer holds just until the next probe.
      // Insertion follows at once, with the same key and hash.
      const auto probe = map.probe_hashed(as_bytes(key), hash, arena);
      ASSERT_TRUE(map.insert_at(probe, as_bytes(key), hash, arena, model[key]).has_value());
      // insert_at has written the entry's address into the slot. It is read here, before another
      // probe can reallocate the table and leave the pointer dangling.
      entries.push_back({key, hash, probe.slot->addr});
    }
    std::shuffle(entries.begin(), entries.end(), rng);
    // Takes out just over half of the entries: of 41, 21 go and 20 stay. The second condition
    // covers very small lists, where half plus one could exceed the size.
    for (std::size_t r = 0; r < entries.size() / 2 + 1 && r < entries.size(); ++r) {
      const auto& [key, hash, addr] = entries[r];
      map.remove(addr, hash);
      model.erase(key);
      ASSERT_EQ(map.len(), model.size()) << seed;
      ASSERT_FALSE(map.get<std::uint32_t>(as_bytes(key), arena).has_value()) << seed << key;
      // A lookup stops at the first empty slot, so one entry wrongly left behind a gap would
      // vanish. Checking all survivors after each removal shows which step lost it.
      for (const auto& [kept, value] : model) {
        ASSERT_EQ(map.get<std::uint32_t>(as_bytes(kept), arena), value) << seed << kept;
      }
    }
    // An address the table does not hold changes nothing.
    map.remove(Addr(12345), 7);
    // At most 62 entries of at most 10 bytes were filed, so address 12345 lies beyond them. The
    // search starts at slot (7 + 1) & mask, meets an empty slot and returns before the length is
    // reduced.
    EXPECT_EQ(map.len(), model.size());
  }
}

std::vector<std::uint8_t> read_all(const ExpUnrolledLinkedList& list, const MemoryArena& arena) {
  std::vector<std::uint8_t> out;
  list.read_to_end(arena, out);
  return out;
}

TEST(ExpUnrolledLinkedListTest, NineBytesFillBlockThreeAndStartBlockFour) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  EXPECT_TRUE(read_all(list, arena).empty());
  const std::vector<std::uint8_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_TRUE(list.writer(arena).extend_from_slice(nine).has_value());
  EXPECT_EQ(list.block_num, 4u);
  // The first block is number 3 and holds 2^3 = 8 bytes. The ninth byte opens block 4, which holds
  // 16 and so has 15 left.
  EXPECT_EQ(list.remaining_cap, 15u);
  EXPECT_EQ(list.head, Addr::new_addr(0, 0));
  // Block 3 is 8 + 4 bytes; its link points at block 4 right after it.
  EXPECT_EQ(arena.read_u32(Addr::new_addr(0, 8)), 12u);
  // Block 4 starts at 12, and the tail stands one byte further, where the next append will write.
  EXPECT_EQ(list.tail, Addr::new_addr(0, 13));
  std::vector<std::uint8_t> out = {0xEE};
  list.read_to_end(arena, out);  // appends, never clears
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ExpUnrolledLinkedListTest, ExactlyFullBlockReadsWholeAndNextAppendOpensABlock) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  const std::vector<std::uint8_t> eight(8, 0x33);
  ASSERT_TRUE(list.writer(arena).extend_from_slice(eight).has_value());
  EXPECT_EQ(list.remaining_cap, 0u);
  EXPECT_EQ(list.block_num, 3u);
  // With no capacity left the block counts as entirely used, and reading has to stop at its end,
  // since no following block has been opened yet.
  EXPECT_EQ(read_all(list, arena), eight);
  const std::vector<std::uint8_t> one = {0x44};
  ASSERT_TRUE(list.writer(arena).extend_from_slice(one).has_value());
  // The next block is opened by the append that needs it, not by the one that filled the last.
  EXPECT_EQ(list.block_num, 4u);
  std::vector<std::uint8_t> want = eight;
  want.push_back(0x44);
  EXPECT_EQ(read_all(list, arena), want);
}

TEST(ExpUnrolledLinkedListTest, InterleavedListsRoundTripPastTheLargestBlock) {
  MemoryArena arena;
  std::vector<ExpUnrolledLinkedList> lists(3);
  std::vector<std::vector<std::uint8_t>> model(3);
  std::mt19937 rng(7);
  // Chunks of 0 to 299 bytes give each list about 150,000 bytes. Blocks 3 to 15 hold 2^3 to 2^15
  // bytes, 65,528 together, so the lists run well past the last doubling. Sharing one arena puts
  // their blocks between each other's, so reading depends on the links and not on adjacency.
  for (int i = 0; i < 3000; ++i) {
    const std::size_t which = rng() % 3;
    std::vector<std::uint8_t> chunk(rng() % 300);
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    ASSERT_TRUE(lists[which].writer(arena).extend_from_slice(chunk).has_value());
    model[which].insert(model[which].end(), chunk.begin(), chunk.end());
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GT(lists[i].block_num, 15u);  // blocks capped at 32 KiB were exercised
    EXPECT_EQ(read_all(lists[i], arena), model[i]);
  }
}

TEST(ExpUnrolledLinkedListTest, InconsistentHeaderStopsWithDiagnostic) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  const std::vector<std::uint8_t> one = {1};
  ASSERT_TRUE(list.writer(arena).extend_from_slice(one).has_value());
  // One byte in an 8-byte block leaves 7, so 9 is impossible: the used part would come out as 8 -
  // 9. The reader must stop on this before it copies anything.
  list.remaining_cap = 9;
  try {
    read_all(list, arena);
    FAIL() << "corrupt header read";
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(),
                 "ExpUnrolledLinkedList metadata corruption detected: remaining_cap (9) > "
                 "block_size (8). This indicates a serious bug, please report! (block_num=3, "
                 "head=Addr(0), tail=Addr(1))");
  }
}

}  // namespace
}  // namespace wendrix_stacker

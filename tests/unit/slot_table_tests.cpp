// The Container's slot table against a plain vector: inserts, removals,
// stores and growth across block boundaries, with sparse and dense blocks,
// must leave the same slots in the same order. The table never reads what
// its pointers point at, so the values here are distinct tokens.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "objects/slot_table.h"

namespace {

ScriptValue* Token(uintptr_t k) { return reinterpret_cast<ScriptValue*>(k * 16); }

void ExpectSame(const SlotTable& table, const std::vector<ScriptValue*>& model, const char* after) {
  ASSERT_EQ(table.size(), static_cast<int64_t>(model.size())) << after;
  std::vector<ScriptValue*> held;
  for (size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(table.Get(static_cast<int64_t>(i)), model[i]) << after << ": slot " << i;
    if (model[i]) held.push_back(model[i]);
  }
  std::vector<ScriptValue*> walked;
  table.ForEachValue([&](ScriptValue* value) { walked.push_back(value); });
  EXPECT_EQ(walked, held) << after;
}

TEST(SlotTable, MatchesAVectorAcrossBlockBoundaries) {
  constexpr int64_t kBlock = SlotTable::kBlockSlots;
  SlotTable table;
  std::vector<ScriptValue*> model;
  std::mt19937 random(7);
  uintptr_t next = 1;
  const auto near_boundary = [&](int64_t size) {
    // Positions next to block boundaries are where values cross blocks.
    if (size == 0) return int64_t{0};
    const int64_t boundary = kBlock * std::uniform_int_distribution<int64_t>(0, size / kBlock)(random);
    const int64_t slot = boundary + std::uniform_int_distribution<int64_t>(-2, 2)(random);
    return slot < 0 ? 0 : slot >= size ? size - 1 : slot;
  };

  // Sparse: a few values far apart, then grown far past the end.
  ASSERT_TRUE(table.Grow(3 * kBlock + 7));
  model.resize(3 * kBlock + 7, nullptr);
  for (int64_t slot : {int64_t{0}, kBlock - 1, 2 * kBlock, 3 * kBlock + 6}) {
    table.Put(slot, Token(next));
    model[static_cast<size_t>(slot)] = Token(next++);
  }
  ExpectSame(table, model, "sparse");
  ASSERT_TRUE(table.Grow(40 * kBlock));
  model.resize(40 * kBlock, nullptr);
  table.Put(40 * kBlock - 1, Token(next));
  model.back() = Token(next++);
  ExpectSame(table, model, "grown far");

  for (int step = 0; step < 3000; ++step) {
    const int64_t size = table.size();
    const int64_t slot = step % 3 == 0 ? std::uniform_int_distribution<int64_t>(0, size - 1)(random) : near_boundary(size);
    switch (std::uniform_int_distribution<int>(0, 3)(random)) {
      case 0:
        ASSERT_TRUE(table.InsertAt(slot, Token(next)));
        model.insert(model.begin() + slot, Token(next++));
        break;
      case 1:
        ASSERT_TRUE(table.InsertAt(slot, nullptr));
        model.insert(model.begin() + slot, nullptr);
        break;
      case 2:
        table.EraseAt(slot);
        model.erase(model.begin() + slot);
        break;
      default:
        table.Put(slot, step % 2 ? Token(next) : nullptr);
        model[static_cast<size_t>(slot)] = step % 2 ? Token(next++) : nullptr;
        break;
    }
    if (step % 100 == 0) ExpectSame(table, model, "a step");
    if (HasFatalFailure()) return;
  }
  ExpectSame(table, model, "the last step");

  // Removed down to nothing, every slot past the size stays null: growing
  // again shows only empty slots.
  while (table.size() > 0) {
    const int64_t slot = table.size() / 2;
    table.EraseAt(slot);
    model.erase(model.begin() + slot);
  }
  ASSERT_TRUE(table.Grow(5 * kBlock));
  model.assign(5 * kBlock, nullptr);
  ExpectSame(table, model, "emptied and grown");
}

// Slots reserved ahead (a table of zero pages), then given back down to
// what the appends used: the slots stay, and the table grows, inserts and
// removes on from its new size.
TEST(SlotTable, ReservedAheadAndGivenBackKeepsItsSlotsAndGrowsOn) {
  SlotTable table;
  std::vector<ScriptValue*> model;
  uintptr_t next = 1;
  const auto append = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      ASSERT_TRUE(table.Append(Token(next)));
      model.push_back(Token(next++));
    }
  };
  table.ReserveAhead(int64_t{1} << 21);  // 16 MiB of slots
  append(3 * SlotTable::kBlockSlots + 5);
  ExpectSame(table, model, "reserved ahead");
  table.ReleaseUnused();
  ExpectSame(table, model, "given back");
  append(200000);  // past what was kept
  ASSERT_TRUE(table.InsertAt(1, Token(next)));
  model.insert(model.begin() + 1, Token(next++));
  table.EraseAt(7);
  model.erase(model.begin() + 7);
  ExpectSame(table, model, "grown on");
  table.ReleaseUnused();
  table.ReserveAhead(10);  // smaller than the table: nothing changes
  append(3);
  ExpectSame(table, model, "given back again");
}

}  // namespace

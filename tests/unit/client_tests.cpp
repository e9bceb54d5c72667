// The protocol's client (refhost/client) where its ownership can go wrong: a
// value the host refuses part of holds nothing, an object is destroyed by
// whoever holds it last, and a refused handle argument keeps the object
// alive until a later destroy. The fixture's end checks that nothing is left.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "refhost/client/client.h"
#include "refhost/refhost_control.h"
#include "tests/support/host.h"

namespace {

using Client = test::HostTest;

TEST_F(Client, AValueRefusedAtAnyStepHoldsNothing) {
  // A string value takes three host allocations: the matrix, the converted
  // text (released again at once) and the element string; the number after
  // it takes the fourth.
  for (int64_t refused = 1; refused <= 4; ++refused) {
    refhost_reset_counters();
    refhost_fail_allocation(refused);
    {
      const client::HostValue text = client::HostValue::Text("key");
      EXPECT_EQ(text.made(), refused == 4) << "allocation " << refused << " refused";
      if (text.made()) {
        EXPECT_NE(text.strings()[0], nullptr);
      }
      const client::HostValue number = client::HostValue::Number(2.5);
      EXPECT_EQ(number.made(), refused != 4) << "allocation " << refused << " refused";
    }
    EXPECT_EQ(refhost_live_total(), 0) << "allocation " << refused << " refused";
  }
  const client::HostValue other(VALUE_REAL_MATRIX + 100, 1, 1);
  EXPECT_FALSE(other.made());
  EXPECT_EQ(other.record().type, VALUE_REAL_MATRIX + 100);
  EXPECT_EQ(refhost_live_total(), 0);
}

TEST_F(Client, TheLastHolderDestroysTheObjectAndResultsAreReleased) {
  {
    client::Object container(test::Module().container);
    client::Object map(test::Module().map);
    ASSERT_TRUE(container.alive());
    ASSERT_TRUE(map.alive());
    const int map_handle = map.handle();
    map = std::move(container);  // the Map it held is destroyed
    EXPECT_EQ(refhost_instance_for(map_handle), nullptr);
    EXPECT_FALSE(container.alive());
    ASSERT_TRUE(map.alive());
    EXPECT_EQ(refhost_live_handles(), 1u);

    client::HostValue one = client::HostValue::Number(1);
    client::Arguments append{&one};
    EXPECT_EQ(map.Call(CN_APPEND, append).result, 1);
    EXPECT_EQ(map.Get(CN_COUNT).Number(), 1.0);
    client::Result item = map.Get(CN_ITEM, append);
    EXPECT_EQ(item.Number(), 1.0);
    refhost_release_result(item.Release());  // handed over: released here, once
    EXPECT_EQ(item.value(), nullptr);
  }
  EXPECT_EQ(refhost_live_handles(), 0u);
}

TEST_F(Client, ARefusedHandleArgumentKeepsTheObjectAliveUntilALaterDestroy) {
  client::Object container(test::Module().container);
  ASSERT_TRUE(container.alive());
  refhost_fail_allocation(1);
  EXPECT_EQ(container.Destroy(), std::nullopt);
  EXPECT_TRUE(container.alive());
  EXPECT_EQ(container.Destroy(), std::optional<int64_t>(1));
  EXPECT_FALSE(container.alive());
  EXPECT_EQ(container.Destroy(), std::nullopt);
  EXPECT_EQ(refhost_live_handles(), 0u);
}

}  // namespace

// The profile's parts below the server: item equality, the table and its transactions, and the
// body of command 1053.
#include <gtest/gtest.h>

#include "channel/HyloProfile/DBOProfileOp.h"
#include "channel/HyloProfile/DornReportProfileRequest.h"
#include "channel/HyloProfile/MProfileServer.h"
#include "platform/testing/TempFolder.h"

namespace {

using Item = DornKVProfileItem;

// Takes the type apart from the value, so a case can pair an integer 1 with the bool type 5, as a
// stored bool looks when read back.
Item number(int64_t key, platform::Value v, int64_t type) { return Item::itemWithKeyID(key, std::move(v), type); }

// Pins what equality means for items: key, type and value must all agree, but the width of a
// number does not count, so a 32-bit 5 equals a 64-bit 5. An item without its number, or of the
// short type, is unequal even to an identical one.
TEST(ProfileItem, Equality) {
  struct Case {
    const char* name;
    Item a, b;
    bool equal;
  };
  const Case cases[] = {
      {"ints of different widths", number(1, platform::Value(int32_t(5)), 1), number(1, platform::Value(int64_t(5)), 1), true},
      {"bool against its stored integer", number(1, platform::Value(true), 5), number(1, platform::Value(int64_t(1)), 5), true},
      {"another value", number(1, platform::Value(5), 2), number(1, platform::Value(6), 2), false},
      {"another key", number(1, platform::Value(5), 1), number(2, platform::Value(5), 1), false},
      {"another type", number(1, platform::Value(5), 1), number(1, platform::Value(5), 2), false},
      {"strings", Item::itemWithKeyID(1, std::string("a")), Item::itemWithKeyID(1, std::string("a")), true},
      {"other strings", Item::itemWithKeyID(1, std::string("a")), Item::itemWithKeyID(1, std::string("b")), false},
      {"data", Item::itemWithKeyID(1, platform::Data{1, 2}), Item::itemWithKeyID(1, platform::Data{1, 2}), true},
      {"other data", Item::itemWithKeyID(1, platform::Data{1, 2}), Item::itemWithKeyID(1, platform::Data{1}), false},
      {"a missing number", number(1, platform::Value(), 1), number(1, platform::Value(), 1), false},
      {"shorts never", number(1, platform::Value(3), 6), number(1, platform::Value(3), 6), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

TEST(ProfileTable, StoresAllOrNothingAndReadsBack) {
  platform::testing::TempDir dir;
  // Nothing here creates the Profile folder inside the temporary one, so the database has to do
  // it.
  DBOProfileOp db(dir.path() + "/Profile/.profile.db");
  EXPECT_TRUE(db.isEmpty());
  // One item for each of the six value types. 1 << 40 does not fit in 32 bits, so a long cut down
  // to an int would show, and the leading zero byte would expose data treated as a C string.
  const std::vector<Item> items = {number(10002, platform::Value(11), 1), number(20, platform::Value(int64_t(1) << 40), 2),
                                   Item::itemWithKeyID(10016, std::string("1.2.3")), Item::itemWithKeyID(30, platform::Data{0, 9}),
                                   number(40, platform::Value(true), 5), number(50, platform::Value(7), 6)};
  ASSERT_TRUE(db.insertProfileItems(items));
  auto stored = db.getProfileItemsWithKeyIDs({10002, 20, 10016, 30, 40, 50}).value();
  ASSERT_EQ(stored.size(), 5u);  // shorts are not kept
  // Rows are matched by key id, so the check does not depend on the order in which the table
  // returns them.
  for (const Item& s : stored) {
    auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.keyID == s.keyID; });
    EXPECT_TRUE(*it == s) << s.keyID;
  }
  EXPECT_FALSE(db.profileItemForKeyID(50));
  EXPECT_EQ(db.profileItemForKeyID(10016)->string, "1.2.3");

  // One refused row: nothing of the batch is stored, and the result says so.
  db.wrapper()->inDatabase([](DornDatabase& d) {
    ASSERT_TRUE(d.execUpdate("CREATE TRIGGER refuse BEFORE INSERT ON kv_profile WHEN NEW.keyID = 666 "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                             platform::Array()));
  });
  // 10016 is listed ahead of the refused 666, so an insert in list order has already written "9.9"
  // when the trigger aborts. Reading "1.2.3" afterwards shows that this write was rolled back.
  EXPECT_FALSE(db.insertProfileItems({Item::itemWithKeyID(10016, std::string("9.9")), Item::itemWithKeyID(666, std::string("x"))}));
  EXPECT_EQ(db.profileItemForKeyID(10016)->string, "1.2.3");
  db.wrapper()->inDatabase([](DornDatabase& d) {
    ASSERT_TRUE(d.execUpdate("CREATE TRIGGER keep BEFORE DELETE ON kv_profile WHEN OLD.keyID = 30 "
                             "BEGIN SELECT RAISE(ABORT, 'kept'); END;",
                             platform::Array()));
  });
  // The trigger keeps row 30, so the call fails as a whole and 10016 must survive it. Without 30
  // in the list, the next delete goes through.
  EXPECT_FALSE(db.deleteProfileItemsWithKeyIDs({10016, 30}));
  EXPECT_TRUE(db.profileItemForKeyID(10016));
  EXPECT_TRUE(db.deleteProfileItemsWithKeyIDs({10016, 40}));
  EXPECT_FALSE(db.profileItemForKeyID(10016));
  // When none of the ids is stored the result is an empty optional, not an empty list.
  EXPECT_FALSE(db.getProfileItemsWithKeyIDs({10016, 40}));
}

TEST(ProfileRequest, BodyOfTheReport) {
  struct Case {
    int64_t actionType, reportType;
    int wireAction, wireReport;
  };
  // Action 5 lies above the limit of 4 and report type 3 is neither 1 nor 2, so both go as 0.
  // Action -1 goes out unchanged, because only the upper end of the actions is limited.
  const Case cases[] = {{0, 0, 0, 0}, {3, 2, 3, 2}, {4, 1, 4, 1}, {5, 3, 0, 0}, {-1, -1, -1, 0}};
  for (const Case& c : cases) {
    DornReportProfileRequest request(nullptr);
    request.actionType = c.actionType;
    request.reportType = c.reportType;
    request.lastKeyCode = 6;
    request.currKeyCode = 7;
    // Key ids 1 to 6 carry the value type of the same number and the seventh item has the unknown
    // type 9. 1 << 33 needs more than 32 bits, so it arrives whole only through the long field.
    request.items = {number(1, platform::Value(-3), 1), number(2, platform::Value(int64_t(1) << 33), 2),
                     Item::itemWithKeyID(3, std::string("s")), Item::itemWithKeyID(4, platform::Data{7}),
                     number(5, platform::Value(true), 5), number(6, platform::Value(-2), 6), number(7, platform::Value(1), 9)};
    int32_t cmd = 0;
    std::vector<uint8_t> body;
    ASSERT_TRUE(request.getCmdId(&cmd, &body));
    EXPECT_EQ(cmd, 1053);
    MProfileServer::CSReportProfile sent;
    MProfileServer::Reader is(body.data(), body.size());
    sent.readFrom(is);
    EXPECT_EQ(sent.version, 4);
    EXPECT_EQ(sent.lastKeyCode, 6);
    EXPECT_EQ(sent.currKeyCode, 7);
    EXPECT_EQ(sent.actionType, c.wireAction) << c.actionType;
    EXPECT_EQ(sent.reportType, c.wireReport) << c.reportType;
    EXPECT_FALSE(sent.flag);
    ASSERT_EQ(sent.items.size(), 7u);
    std::vector<MProfileServer::KeyValueProfile> items;
    // Each entry is a complete encoding with its own tags starting at 0, so each needs a reader of
    // its own.
    for (const auto& bytes : sent.items) {
      MProfileServer::Reader r(bytes.data(), bytes.size());
      items.emplace_back().readFrom(r);
    }
    EXPECT_EQ(items[0].intValue, -3);
    EXPECT_EQ(items[1].longValue, int64_t(1) << 33);
    // The value of a long must not turn up in the int field, which keeps its default.
    EXPECT_EQ(items[1].intValue, 0);
    EXPECT_EQ(items[2].stringValue, "s");
    EXPECT_EQ(items[3].dataValue, std::vector<char>{7});
    EXPECT_TRUE(items[4].boolValue);
    EXPECT_EQ(items[5].shortValue, -2);
    EXPECT_EQ(items[6].valueType, 0);  // an unknown type goes as 0 with every value at its default
    // Stops before index 6, the unknown type, whose 0 was checked just above.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(items[i].valueType, int(i + 1));
  }
}

}  // namespace

/*
 * Checks the dynamic value from the outside: the kind each constructor picks, equality, printed
 * text, copying, and how dictionaries, dates and errors behave inside a value. Each test builds
 * its own values and shares no state, so the order of the tests does not matter.
 */
#include "platform/value/Value.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace platform;

TEST(Value, NumbersKeepTheirKindAndCompareByValue) {
  struct Case { Value v; Value::Kind kind; };
  Case cases[] = {
      {Value(true), Value::Kind::Bool},        {Value('a'), Value::Kind::Char},
      {Value(int8_t(-1)), Value::Kind::Int8},  {Value(int16_t(-1)), Value::Kind::Int16},
      {Value(int32_t(-1)), Value::Kind::Int32}, {Value(int64_t(-1)), Value::Kind::Int64},
      {Value(uint8_t(1)), Value::Kind::UInt8}, {Value(uint16_t(1)), Value::Kind::UInt16},
      {Value(uint32_t(1)), Value::Kind::UInt32}, {Value(uint64_t(1)), Value::Kind::UInt64},
      {Value(1.5f), Value::Kind::Float},       {Value(1.5), Value::Kind::Double},
  };
  for (auto& c : cases) EXPECT_EQ(c.v.kind(), c.kind) << kindName(c.kind);
  EXPECT_EQ(Value(int32_t(1)), Value(uint64_t(1)));
  EXPECT_EQ(Value(true), Value(1.0));
  // As raw 64-bit patterns these two are identical, so equality has to look at the sign before it
  // compares a signed with an unsigned number.
  EXPECT_NE(Value(int64_t(-1)), Value(UINT64_MAX));
  EXPECT_FALSE(Value(UINT64_MAX).asInt64());
  EXPECT_FALSE(Value(int64_t(-3)).asUInt64());
  EXPECT_NE(Value("1"), Value(1));
}

TEST(Value, DescriptionsMatchWhatFormatsPrint) {
  EXPECT_EQ(Value().description(), "<null>");
  EXPECT_EQ(Value(42u).description(), "42");
  EXPECT_EQ(Value(0.1).description(), "0.1");
  EXPECT_EQ(Value("plain").description(), "plain");
  EXPECT_EQ(Value(Data{0x61, 0x62}).description(), "{length = 2, bytes = 0x6162}");
  EXPECT_EQ(Value(Date{0}).description(), "2001-01-01 00:00:00 +0000");
  // Inside a collection a string with a space is quoted, while a plain word such as x below is
  // not.
  EXPECT_EQ(Value(Array{Value("a b"), Value(1)}).description(), "(\n    \"a b\",\n    1\n)");
  Dictionary d{{"MsgId", Value(100u)}, {"Nested", Value(Array{Value("x")})}};
  EXPECT_EQ(Value(d).description(), "{\n    MsgId = 100;\n    Nested = (\n        x\n    );\n}");
}

TEST(Value, DictionaryKeepsOrderAndReplacesInPlace) {
  Dictionary d;
  d.set("b", 1);
  d.set("a", 2);
  d.set("b", 3);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(*d.entries()[0].first.asString(), "b");
  EXPECT_EQ(d["b"].int64Value(), 3);
  EXPECT_TRUE(d["missing"].isNull());
  // The stored order here is b, a and the literal's is a, b: equality ignores order although
  // iteration keeps it.
  EXPECT_EQ(d, (Dictionary{{"a", 2}, {"b", 3}}));
  Dictionary numeric;
  numeric.set(Value(int32_t(7)), "seven");
  EXPECT_EQ(*numeric.find(Value(uint64_t(7)))->asString(), "seven");
}

TEST(Value, CollectionsAreCopiedOnCopy) {
  Value a(Array{Value(1)});
  Value b = a;
  b.mutableArray()->push_back(Value(2));
  EXPECT_EQ(a.asArray()->size(), 1u);
  EXPECT_EQ(b.asArray()->size(), 2u);
}

TEST(Value, ErrorsPrintDomainCodeAndDescription) {
  auto e = Error::withDescription("DornDatabase", 3, "no such table");
  EXPECT_EQ(e.localizedDescription(), "no such table");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test and
  // the UserInfo text stays unchecked.
  EXPECT_EQ(e.description().rfind("Error Domain=DornDatabase Code=3 \"no such table\"", 0), 0u);
  Value v(std::make_shared<ErrorObject>(e));
  EXPECT_EQ(v.objectAs<ErrorObject>()->error.code, 3);
  // Two separate objects, so this passes only if equality goes through isEqual() instead of
  // comparing pointers.
  EXPECT_EQ(v, Value(std::make_shared<ErrorObject>(e)));
}

TEST(Value, DatesFarOutsideTheCalendarStillPrint) {
  // Out-of-range seconds are clamped to the first or last printable date, and NaN prints as the
  // reference date.
  EXPECT_EQ(Value(Date{1e300}).description(), "9999-12-31 23:59:59 +0000");
  EXPECT_EQ(Value(Date{-1e300}).description(), "1-01-01 00:00:00 +0000");
  EXPECT_EQ(Value(Date{std::nan("")}).description(), "2001-01-01 00:00:00 +0000");
}

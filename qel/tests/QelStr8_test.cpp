// Descriptor kinds, lengths, capacities and transitions of the 8-bit family.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "qel/QelDes8.h"
#include "qel/QelDesC8.h"
#include "qel/QelStr8.h"
#include "qel/tests/QelTestSupport.h"

namespace {

using qeltest::U;

using qeltest::Content;

// A failed ASSERT returns only from this helper, so the calling test carries on with whatever the
// string then holds. The length comes from strlen, so text with embedded zero bytes is cut at the
// first one.
void Set(QelStr8& s, const char* text) {
  ASSERT_EQ(0, s.Copy(text, static_cast<int>(std::strlen(text))));
}

// A descriptor of a kind no class of the library creates (the inline kinds 0 and 3, the invalid
// kinds 6-15), with room for inline bytes after the object's own words.
struct RawDes8 : QelDes8 {
  // Inline data starts inside the object's own words, at byte 4 for kind 0 and byte 8 for kind 3,
  // and runs on into this array. A kind 3 object of capacity 16 uses bytes 8 to 23, plus byte 24
  // for a terminator.
  unsigned char more[48];
  // The second word is handed over as the capacity, which kind 3 reads back. The fill is non-zero,
  // so a terminator the library failed to write is not mistaken for one.
  RawDes8(uint32_t kind, int len, int second) : QelDes8(kind, len, second, nullptr) {
    std::memset(more, 0x55, sizeof more);
  }
  // Gives the object's address as bytes, so the tests can check data positions as plain offsets
  // from the header word.
  unsigned char* Self() { return reinterpret_cast<unsigned char*>(this); }
};

}  // namespace

// The header packs the kind into the top four bits and the length into the low 28. An empty string
// is kind 2 with length 0 and no buffer. Its first allocation turns it into kind 5, which owns its
// buffer.
TEST(QelStr8Layout, HeaderWordAndSize) {
  static_assert(sizeof(QelStr8) == 16 && sizeof(QelPtrC8) == 16 && sizeof(QelPtr8) == 16);
  QelStr8 s;
  EXPECT_EQ(0x20000000u, s.Header());
  EXPECT_EQ(nullptr, s.Ptr());
  EXPECT_EQ(0, s.Capacity());
  Set(s, "hello");
  // Kind 5 in the top digit and length 5 in the rest. The capacity is (5 + 4) & ~3 = 8.
  EXPECT_EQ(0x50000005u, s.Header());
  EXPECT_EQ(5, s.Kind());
  EXPECT_EQ(5, s.Length());
  EXPECT_EQ(8, s.Capacity());
  EXPECT_EQ(0, s.Ptr()[5]);
}

// Resize rounds to the next multiple of four strictly above n, (n + 4) & ~3, so one byte is always
// left for a terminator: 3 gives 4, but 4 gives 8.
TEST(QelStr8Growth, CapacityIsExactFitWithTerminatorRoom) {
  struct Case {
    int n;
    int capacity;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {3, 4}, {4, 8}, {5, 8}, {7, 8}, {8, 12}, {11, 12}, {12, 16}};
  for (const Case& c : cases) {
    QelStr8 s;
    ASSERT_EQ(0, s.Resize(c.n));
    EXPECT_EQ(c.capacity, s.Capacity()) << "n=" << c.n;
    // Even Resize(0) allocates and makes the string an owner. The length stays 0 because Resize
    // changes the room, not the content.
    EXPECT_EQ(5, s.Kind());
    EXPECT_EQ(0, s.Length());
  }
}

// The buffer is kept only while n is below the capacity. With capacity 8, a request for 7 still
// leaves the terminator byte, while 8 does not and moves the content to a buffer of 12. Pointers
// taken earlier must be fetched again after such a step.
TEST(QelStr8Growth, ResizeBelowCapacityKeepsBufferAtCapacityReallocates) {
  QelStr8 s;
  Set(s, "hello");
  const unsigned char* before = s.Ptr();
  ASSERT_EQ(0, s.Resize(7));
  EXPECT_EQ(before, s.Ptr());
  EXPECT_EQ(8, s.Capacity());
  ASSERT_EQ(0, s.Resize(8));
  EXPECT_EQ(12, s.Capacity());
  EXPECT_EQ("hello", Content(s));
  EXPECT_EQ(5, s.Length());
}

// The length must fit the header's 28 bits, or it would spill into the kind. The source has only
// four bytes while the calls claim far more, so the refusal has to come before any byte is read.
TEST(QelStr8Growth, LengthBeyondHeaderFieldIsRefusedAndLeavesStringUnchanged) {
  QelStr8 s;
  Set(s, "abc");
  const unsigned char src[4] = {1, 2, 3, 4};
  EXPECT_EQ(KQelErrArgument, s.Resize(KQelMaxLength + 1));
  EXPECT_EQ(KQelErrArgument, s.Append(src, KQelMaxLength));
  // One past the limit: 3 + (KQelMaxLength - 2) = KQelMaxLength + 1.
  EXPECT_EQ(KQelErrArgument, s.Insert(0, src, KQelMaxLength - 2));
  EXPECT_EQ(KQelErrArgument, s.Replace(0, 0, src, KQelMaxLength));
  EXPECT_EQ(KQelErrArgument, s.Copy(src, KQelMaxLength + 1));
  EXPECT_EQ("abc", Content(s));
  EXPECT_EQ(4, s.Capacity());
}

// A null source or a zero length is a successful no-op for Append and Insert. Copy differs: a null
// source empties the string, whatever length is passed with it.
TEST(QelStr8Growth, OperationsOnEmptyOrNullSources) {
  QelStr8 s;
  Set(s, "abc");
  EXPECT_EQ(0, s.Append(nullptr, 3));
  EXPECT_EQ(0, s.Append("x", 0));
  EXPECT_EQ(0, s.Insert(1, nullptr, 2));
  EXPECT_EQ("abc", Content(s));
  EXPECT_EQ(0, s.Copy(nullptr, 4));
  EXPECT_EQ(0, s.Length());
  EXPECT_EQ(5, s.Kind());  // the buffer stays
}

// The operations' return values are dropped, so a refused call shows up only as wrong content.
// Replacing with an empty or null source deletes nothing, even when the replaced count is not
// zero; Erase is the member that removes.
TEST(QelStr8Edit, GrowingOperations) {
  struct Case {
    const char* name;
    const char* start;
    void (*op)(QelStr8&);
    const char* expected;
  };
  const Case cases[] = {
      {"append", "abc", [](QelStr8& s) { s.Append("def", 3); }, "abcdef"},
      {"insert middle", "abc", [](QelStr8& s) { s.Insert(1, "XY", 2); }, "aXYbc"},
      {"insert end", "abc", [](QelStr8& s) { s.Insert(3, "XY", 2); }, "abcXY"},
      {"replace grow", "abc", [](QelStr8& s) { s.Replace(1, 1, "XYZ", 3); }, "aXYZc"},
      {"replace shrink", "abcdef", [](QelStr8& s) { s.Replace(1, 4, "X", 1); }, "aXf"},
      {"replace zero source", "abc", [](QelStr8& s) { s.Replace(1, 1, "", 0); }, "abc"},
      {"replace null source", "abc", [](QelStr8& s) { s.Replace(0, 2, nullptr, 5); }, "abc"},
  };
  for (const Case& c : cases) {
    QelStr8 s;
    Set(s, c.start);
    c.op(s);
    EXPECT_EQ(c.expected, Content(s)) << c.name;
    // Strictly below the capacity, so the terminator read on the next line lies inside the buffer.
    EXPECT_LT(s.Length(), s.Capacity()) << c.name;
    EXPECT_EQ(0, s.Ptr()[s.Length()]) << c.name;
  }
  // AppendChar grows but, like AppendCharA, writes no terminator.
  QelStr8 s;
  Set(s, "abc");  // capacity 4
  ASSERT_EQ(0, s.AppendChar('d'));
  EXPECT_EQ("abcd", Content(s));
  EXPECT_EQ(8, s.Capacity());
}

TEST(QelStr8Edit, SourceInsideTheStringItself) {
  // Each of these grows the string, so the old buffer is freed while the source still points into
  // it; under ASan a use-after-free would show here.
  QelStr8 s;
  Set(s, "abcd");
  ASSERT_EQ(0, s.Append(s.Ptr(), s.Length()));
  EXPECT_EQ("abcdabcd", Content(s));
  ASSERT_EQ(0, s.Insert(2, s.Ptr(), 4));
  EXPECT_EQ("ababcdcdabcd", Content(s));
  // The result is 14 bytes, which fits the 16 left by the insert, so the hazard here is overlap:
  // the tail moves up by two and runs over source bytes 8 to 11. They must be saved before the
  // move.
  ASSERT_EQ(0, s.Replace(0, 2, s.Ptr() + 8, 4));
  EXPECT_EQ("abcdabcdcdabcd", Content(s));
  ASSERT_EQ(0, s.Copy(s.Ptr() + 4, 3));
  EXPECT_EQ("abc", Content(s));

  // Without growth: InsertA moves the tail over the source.
  QelStr8 t;
  Set(t, "abcdef");
  ASSERT_EQ(0, t.Resize(20));
  // The source "cde" sits at 2 to 4, and opening a gap of three at the front moves the old text
  // onto 3 to 8. Copying from the original address after that move would pick up shifted bytes.
  t.InsertA(0, t.Ptr() + 2, 3);
  EXPECT_EQ("cdeabcdef", Content(t));
  // The source is "bcde" at 4 to 7, and it replaces "de" at 1 to 2. The tail from 3 moves to 5,
  // again across the source.
  t.ReplaceA(1, 2, t.Ptr() + 4, 4);
  EXPECT_EQ("cbcdeabcdef", Content(t));
}

TEST(QelStr8Edit, NonGrowingOperations) {
  struct Case {
    const char* name;
    const char* start;
    void (*op)(QelStr8&);
    // A std::string rather than a C string, because the alignment cases hold zero bytes that count
    // as content: length 5 is padded to 8, and length 3 to 4.
    std::string expected;
  };
  const Case cases[] = {
      {"TrimAll", " a b ", [](QelStr8& s) { s.TrimAll(); }, "ab"},
      {"TrimAll tabs", "\t\na\r\vb\f", [](QelStr8& s) { s.TrimAll(); }, "ab"},
      {"TrimLeft", "  abc ", [](QelStr8& s) { s.TrimLeft(); }, "abc "},
      {"TrimLeft none", "abc", [](QelStr8& s) { s.TrimLeft(); }, "abc"},
      {"TrimRight", " abc  ", [](QelStr8& s) { s.TrimRight(); }, " abc"},
      {"TrimRight blanks", "  ", [](QelStr8& s) { s.TrimRight(); }, ""},
      {"UpperCase", "aZ1", [](QelStr8& s) { s.UpperCase(); }, "AZ1"},
      {"LowerCase", "aZ1", [](QelStr8& s) { s.LowerCase(); }, "az1"},
      {"Erase", "abcdef", [](QelStr8& s) { s.Erase(1, 2); }, "adef"},
      {"Erase past end", "abcdef", [](QelStr8& s) { s.Erase(4, 10); }, "abcd"},
      {"Erase negative", "abc", [](QelStr8& s) { s.Erase(1, -2); }, "abc"},
      {"ReplaceA zero", "abc", [](QelStr8& s) { s.ReplaceA(0, 2, "", 0); }, "abc"},
      {"AppendFillA", "ab", [](QelStr8& s) { s.AppendFillA('x', 2); }, "abxx"},
      {"AppendFillA negative", "abcd", [](QelStr8& s) { s.AppendFillA('x', -2); }, "ab"},
      {"FillA", "abcd", [](QelStr8& s) { s.FillA('z', 2); }, "zz"},
      {"AppendAlign32A", "abcde", [](QelStr8& s) { s.AppendAlign32A(); },
       std::string("abcde\0\0\0", 8)},
      {"AppendAlign32A aligned", "abcd", [](QelStr8& s) { s.AppendAlign32A(); }, "abcd"},
      {"AppendAlign16A", "abc", [](QelStr8& s) { s.AppendAlign16A(); }, std::string("abc\0", 4)},
      {"CopyA", "abcdef", [](QelStr8& s) { s.CopyA("xy", 2); }, "xy"},
      {"AppendCharA", "ab", [](QelStr8& s) { s.AppendCharA('!'); }, "ab!"},
  };
  for (const Case& c : cases) {
    QelStr8 s;
    Set(s, c.start);
    // The members ending in A do not grow the buffer, so room is made first: capacity 20, more
    // than any case needs.
    ASSERT_EQ(0, s.Resize(16));
    c.op(s);
    EXPECT_EQ(c.expected, Content(s)) << c.name;
  }
}

// Walks one 12-byte buffer through the members in sequence, so each check depends on the bytes the
// previous step left. CopyA and both trims write a terminator; AppendCharA does not.
TEST(QelStr8Edit, TerminatorRules) {
  QelStr8 s;
  Set(s, "  ab");
  ASSERT_EQ(0, s.Resize(8));  // capacity 12
  // Fill writes all 12 capacity bytes and leaves the length at 4, so afterwards no terminator
  // exists anywhere in the buffer.
  s.Fill('#');
  EXPECT_EQ(4, s.Length());
  EXPECT_EQ("####", Content(s));  // Fill covers the content too
  EXPECT_EQ('#', s.Ptr()[11]);     // and the whole capacity
  s.CopyA("  ab  ", 6);
  EXPECT_EQ(0, s.Ptr()[6]);
  EXPECT_EQ(4, s.TrimRight());
  EXPECT_EQ(0, s.Ptr()[4]);
  EXPECT_EQ(0, s.Ptr()[5]);  // removed bytes are zeroed
  s.TrimLeft();
  EXPECT_EQ("ab", Content(s));
  EXPECT_EQ(0, s.Ptr()[2]);
  // Planted one past the spot where 'c' will land. The append overwrites the old terminator at
  // index 2, and the surviving 'q' shows that no new one was written at 3.
  s.Ptr()[3] = 'q';
  s.AppendCharA('c');  // no terminator
  EXPECT_EQ('q', s.Ptr()[3]);
  // Clears the whole capacity but keeps the length, so the content becomes three zero bytes.
  // FillZeroA, by contrast, sets the length to its argument.
  s.FillZero();
  EXPECT_EQ(3, s.Length());
  EXPECT_EQ(0, s.Ptr()[11]);
  s.FillZeroA(5);
  EXPECT_EQ(5, s.Length());
}

TEST(QelStr8ForcePtrZ, FullOwnedStringReallocates) {
  QelStr8 s;
  Set(s, "hello");       // capacity 8
  s.AppendA("abc", 3);   // length 8 = capacity, no terminator
  ASSERT_EQ(8, s.Length());
  const unsigned char* before = s.Ptr();
  // The terminator would belong at index 8, outside the 8-byte buffer, so the content moves to one
  // of (8 + 4) & ~3 = 12 bytes.
  const unsigned char* z = s.ForcePtrZ();
  EXPECT_NE(before, z);
  EXPECT_EQ(12, s.Capacity());
  EXPECT_EQ(5, s.Kind());
  EXPECT_STREQ("helloabc", reinterpret_cast<const char*>(z));
}

// A constant view may not write a terminator into memory it does not own. It either finds a zero
// already there and stays kind 1, or makes its own copy and becomes kind 4.
TEST(QelStr8ForcePtrZ, ConstantViews) {
  const char* text = "abcdef";
  QelPtrC8 whole(text);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(text), whole.ForcePtrZ());
  EXPECT_EQ(1, whole.Kind());

  // The byte after these three is 'd', not zero, so the view has to copy.
  QelPtrC8 part(text, 3);
  const unsigned char* z = part.ForcePtrZ();
  EXPECT_NE(reinterpret_cast<const unsigned char*>(text), z);
  EXPECT_EQ(4, part.Kind());
  EXPECT_STREQ("abc", reinterpret_cast<const char*>(z));
  EXPECT_EQ(z, part.ForcePtrZ());  // the copy is kept, not made again
  part.MemoryClear();
  EXPECT_EQ(1, part.Kind());
  EXPECT_EQ(0, part.Length());
  EXPECT_EQ(nullptr, part.Ptr());

  // A view given only a pointer and a length is copied rather than read one byte past its end.
  char exact[3] = {'x', 'y', 'z'};
  QelPtrC8 raw(exact, 3);
  EXPECT_STREQ("xyz", reinterpret_cast<const char*>(raw.PtrZ()));
  EXPECT_EQ(4, raw.Kind());

  // A view of nothing still yields a readable empty string from PtrZ, not null.
  QelPtrC8 empty;
  EXPECT_EQ(0, empty.PtrZ()[0]);
  EXPECT_TRUE(empty.IsNullTerminate());
}

// A view taken from a string may look at the byte after its end, since that byte lies in the
// string's buffer. The tail finds the zero at index 6 and needs no copy. The head finds 'd', and a
// zero written there would cut the string itself short.
TEST(QelStr8ForcePtrZ, ViewsOfAStringUseTheRoomAfterTheContent) {
  QelStr8 s;
  Set(s, "abcdef");
  QelPtrC8 tail = s.SubStr(3, -1);  // followed by the string's terminator
  EXPECT_EQ(s.Ptr() + 3, tail.ForcePtrZ());
  EXPECT_EQ(1, tail.Kind());
  QelPtrC8 head = s.Left(3);  // followed by 'd'
  EXPECT_STREQ("abc", reinterpret_cast<const char*>(head.ForcePtrZ()));
  EXPECT_EQ(4, head.Kind());
  EXPECT_EQ("abcdef", Content(s));

  QelPtrC8 view(s);
  EXPECT_EQ(s.Ptr(), view.ForcePtrZ());
  EXPECT_EQ(1, view.Kind());
}

// Runs through every value the four kind bits can hold. Kinds 0 and 3 compute their data address
// from the object, while 1, 2, 4 and 5 read the pointer word. The rest have no data, and their
// header must come through each call unchanged.
TEST(QelStr8Kinds, EveryKindFindsItsData) {
  for (uint32_t kind = 0; kind < 16; ++kind) {
    RawDes8 d(kind, 3, 12);
    unsigned char* self = d.Self();
    SCOPED_TRACE(kind);
    EXPECT_EQ(static_cast<int>(kind), d.Kind());
    EXPECT_EQ(3, d.Length());
    switch (kind) {
      case 0:
        EXPECT_EQ(self + 4, d.Ptr());
        break;
      case 3:
        EXPECT_EQ(self + 8, d.Ptr());
        break;
      case 1:
      case 2:
      case 4:
      case 5:
        EXPECT_EQ(nullptr, d.Ptr());  // the pointer word is null here
        break;
      default:
        EXPECT_EQ(nullptr, d.Ptr());
        EXPECT_EQ(nullptr, d.ForcePtrZ());
        // PtrZ falls back to the shared empty string where Ptr and ForcePtrZ give null.
        EXPECT_EQ(KQelNullString8, d.PtrZ());
        EXPECT_FALSE(d.IsNullTerminate());
        EXPECT_EQ(nullptr, d.Malloc());
        d.MemoryClear();
        EXPECT_EQ(static_cast<int>(kind), d.Kind());
        EXPECT_EQ(3, d.Length());
        // A result of 0 does not prove that bytes were stored: for these kinds CopyEx reports
        // success and does nothing.
        EXPECT_EQ(0, d.CopyEx("abc", 3));  // other kinds: nothing
        EXPECT_EQ(static_cast<int>(kind), d.Kind());
    }
  }
}

TEST(QelStr8Kinds, InlineKinds) {
  // Kind 0: constant, the bytes right after the header word; ForcePtrZ writes nothing.
  RawDes8 c(0, 3, 0);
  std::memcpy(c.Self() + 4, "xyzW", 4);
  EXPECT_EQ("xyz", Content(c));
  EXPECT_EQ(c.Self() + 4, c.ForcePtrZ());
  // Index 7 is the first byte past the three of content. It keeps its 'W', so what ForcePtrZ
  // returns for kind 0 is not necessarily zero-terminated.
  EXPECT_EQ('W', c.Self()[7]);

  // Kind 3: modifiable, after the capacity word; ForcePtrZ writes the terminator in place.
  RawDes8 b(3, 0, 16);
  std::memset(b.Self() + 8, 'Q', 16);
  EXPECT_EQ(0, b.CopyEx("hello", 5));
  EXPECT_EQ("hello", Content(b));
  EXPECT_EQ(0, b.Self()[8 + 5]);
  EXPECT_EQ(3, b.Kind());
  // 17 bytes exceed the capacity of 16. An inline buffer cannot be reallocated, so the call is
  // refused before the old content is touched.
  EXPECT_EQ(KQelErrArgument, b.CopyEx("01234567890123456", 17));
  EXPECT_EQ("hello", Content(b));
  EXPECT_EQ(0, b.CopyEx("0123456789012345", 16));  // exactly the capacity: no terminator
  EXPECT_EQ(16, b.Length());
  // Byte 24 is one past the 16 capacity bytes at 8 to 23, and ForcePtrZ writes its zero there when
  // the buffer is full. Whoever lays out a kind 3 object must therefore reserve one byte beyond
  // the stated capacity.
  b.Self()[8 + 16] = 'R';
  EXPECT_EQ(b.Self() + 8, b.ForcePtrZ());
  EXPECT_EQ(0, b.Self()[8 + 16]);
  // There is no owned memory to release, so kind and length stay as they were.
  b.MemoryClear();
  EXPECT_EQ(3, b.Kind());
  EXPECT_EQ(16, b.Length());
}

// Follows a string from kind 2 to kind 5 and back. Clear and MemoryClear both return it to the
// state of a new object, with no buffer and no capacity.
TEST(QelStr8Kinds, StringLifecycle) {
  QelStr8 s;
  EXPECT_EQ(2, s.Kind());
  EXPECT_EQ(0, s.PtrZ()[0]);  // an empty string allocates its terminator room
  EXPECT_EQ(5, s.Kind());
  EXPECT_EQ(4, s.Capacity());
  Set(s, "abc");
  s.Clear();
  EXPECT_EQ(0x20000000u, s.Header());
  EXPECT_EQ(0, s.Capacity());
  EXPECT_EQ(nullptr, s.Ptr());
  Set(s, "abc");
  s.MemoryClear();
  EXPECT_EQ(0x20000000u, s.Header());
  EXPECT_EQ(nullptr, s.Ptr());
}

// A modifiable view writes straight into the caller's buffer while the result fits. Once it does
// not, the view switches to a buffer of its own (kind 5), and later edits no longer reach the
// caller's array.
TEST(QelStr8Kinds, PtrOverCallerBuffer) {
  unsigned char buf[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
  QelPtr8 p(buf, 3, 8);
  EXPECT_EQ(2, p.Kind());
  EXPECT_EQ(buf, p.Ptr());
  p.AppendA("de", 2);
  EXPECT_EQ("abcde", std::string(reinterpret_cast<char*>(buf), 5));
  EXPECT_EQ(buf, p.ForcePtrZ());  // room left: terminator in place
  EXPECT_EQ(2, p.Kind());

  // Growing beyond the caller's buffer copies into an owned buffer and leaves the caller's alone.
  EXPECT_EQ(0, p.CopyEx("0123456789", 10));
  EXPECT_EQ(5, p.Kind());
  EXPECT_NE(buf, p.Ptr());
  EXPECT_EQ("0123456789", Content(p));
  // (10 + 4) & ~3 = 12.
  EXPECT_EQ(12, p.Capacity());
  EXPECT_EQ("abcde", std::string(reinterpret_cast<char*>(buf), 5));

  // Set frees the owned buffer and returns to a view of the caller's.
  p.Set(buf, 2, 8);
  EXPECT_EQ(2, p.Kind());
  EXPECT_EQ("ab", Content(p));

  // A full caller buffer: ForcePtrZ reallocates to an owned copy.
  unsigned char full[4] = {'w', 'x', 'y', 'z'};
  QelPtr8 f(full, 4, 4);
  EXPECT_STREQ("wxyz", reinterpret_cast<const char*>(f.ForcePtrZ()));
  EXPECT_EQ(5, f.Kind());
  EXPECT_EQ(8, f.Capacity());

  QelPtr8 other;
  // Ownership travels with the kind and the pointer, so the buffer still has exactly one owner to
  // free it.
  QelPtr8::Swap(f, other);
  EXPECT_EQ(2, f.Kind());
  EXPECT_EQ(5, other.Kind());
  EXPECT_EQ("wxyz", Content(other));
}

// Copying a view never duplicates ownership: the copy of a kind 4 view is a kind 1 view of the
// same bytes, and so must not outlive the owner. Strings hand over their buffer when moved, and
// the source is left empty.
TEST(QelStr8Copies, ViewsCopyAsViewsAndStringsMove) {
  QelPtrC8 owner("abcdef", 3);
  owner.ForcePtrZ();  // kind 4: owns its copy
  {
    QelPtrC8 copy(owner);
    EXPECT_EQ(1, copy.Kind());
    EXPECT_EQ(owner.Ptr(), copy.Ptr());
    QelPtrC8 assigned;
    assigned = owner;
    EXPECT_EQ(1, assigned.Kind());
  }  // no double free
  EXPECT_STREQ("abc", reinterpret_cast<const char*>(owner.Ptr()));

  // Assigning a view of its own copy to a view keeps those bytes alive.
  owner = owner.SubStr(1, 2);
  EXPECT_EQ("bc", Content(owner));

  QelStr8 a;
  Set(a, "moved");
  QelStr8 b(std::move(a));
  EXPECT_EQ("moved", Content(b));
  EXPECT_EQ(0x20000000u, a.Header());
  QelStr8 c;
  Set(c, "old");
  c = std::move(b);
  EXPECT_EQ("moved", Content(c));
  QelStr8::Swap(a, c);
  EXPECT_EQ("moved", Content(a));
  // The swap gave c the empty state that a was left in by the move.
  EXPECT_EQ(0, c.Length());
}

TEST(QelStr8Access, SubStrLeftRight) {
  QelStr8 s;
  Set(s, "abcdef");
  struct Case {
    const char* name;
    // These views point into the buffer of s, so s must not grow or change until the loop below
    // has read them.
    QelPtrC8 view;
    const char* expected;
  };
  const Case cases[] = {
      {"SubStr 2,-1", s.SubStr(2, -1), "cdef"},
      {"SubStr 1,2", s.SubStr(1, 2), "bc"},
      {"SubStr past end", s.SubStr(4, 10), "ef"},
      {"Left 2", s.Left(2), "ab"},
      {"Left -1", s.Left(-1), "abcdef"},
      {"Left 6", s.Left(6), "abcdef"},
      {"Right 2", s.Right(2), "ef"},
      {"Right 10", s.Right(10), "abcdef"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, Content(c.view)) << c.name;

  // Malloc returns a separate zero-terminated block that the caller releases with free. An empty
  // string gives null, so the result needs a check before use.
  unsigned char* m = s.Malloc();
  ASSERT_NE(nullptr, m);
  EXPECT_STREQ("abcdef", reinterpret_cast<char*>(m));
  std::free(m);
  QelStr8 empty;
  EXPECT_EQ(nullptr, empty.Malloc());
  EXPECT_EQ('c', s[2]);
  s.At(2) = 'C';
  EXPECT_EQ('C', s.At(2));
}

// The result is the difference of the first unequal bytes, or of the lengths when one text begins
// the other. It is not reduced to -1, 0 or 1. Bytes count as unsigned: 0xff against 'a' gives 255
// - 97 = 158, where signed bytes would give a negative number.
TEST(QelStr8Compare, DifferencesOfBytesOrLengths) {
  struct Case {
    const char* a;
    const char* b;
    int compare;
    int compareF;
  };
  const Case cases[] = {
      {"abc", "abd", 'c' - 'd', 'C' - 'D'},
      {"ab", "abc", -1, -1},
      {"abcd", "ab", 2, 2},
      {"abc", "ABC", 'a' - 'A', 0},
      {"", "", 0, 0},
      {"\xff", "a", 0xff - 'a', 0xff - 'A'},
      // Upper-case folding puts '_' (0x5F) above the folded letters.
      {"_", "a", '_' - 'a', '_' - 'A'},
  };
  for (const Case& c : cases) {
    const int al = static_cast<int>(std::strlen(c.a)), bl = static_cast<int>(std::strlen(c.b));
    EXPECT_EQ(c.compare, QelDesC8::Compare(U(c.a), al, U(c.b), bl)) << c.a << " " << c.b;
    EXPECT_EQ(c.compareF, QelDesC8::CompareF(U(c.a), al, U(c.b), bl)) << c.a << " " << c.b;
    // The member forms must agree with the static ones on the same operands.
    QelPtrC8 d(c.a);
    EXPECT_EQ(c.compare, d.Compare(U(c.b), bl));
    EXPECT_EQ(c.compareF, d.CompareF(U(c.b), bl));
  }
  QelPtrC8 d("abcdef");
  EXPECT_EQ(0, d.Compare(2, U("cdef"), 4));
  EXPECT_EQ(0, d.CompareF(2, U("CDEF"), 4));
  EXPECT_EQ(0, d.CompareN(U("abcxyz"), 6, 3));
  // Each side is cut to at most three bytes, and the shorter one keeps its own length: 3 - 2 = 1.
  EXPECT_EQ(1, d.CompareN(U("ab"), 2, 3));  // "abc" against "ab"
  EXPECT_EQ(0, d.CompareN(3, U("dexx"), 4, 2));
  EXPECT_EQ(0, d.CompareNF(U("ABCxyz"), 6, 3));
}

// The ending must be strictly shorter than the content. A text therefore does not end with itself,
// and the empty ending matches "hello" but not an empty text.
TEST(QelStr8Compare, IsEndWith) {
  QelPtrC8 d("hello");
  EXPECT_TRUE(d.IsEndWith(U("llo"), 3));
  EXPECT_FALSE(d.IsEndWith(U("hello"), 5));
  EXPECT_FALSE(d.IsEndWith(U("xhello"), 6));
  EXPECT_TRUE(d.IsEndWith(U(""), 0));
  EXPECT_FALSE(d.IsEndWith(U("lla"), 3));
  QelPtrC8 empty("");
  EXPECT_FALSE(empty.IsEndWith(U(""), 0));
}

TEST(QelStr8Search, Find) {
  QelPtrC8 d("abcb");
  // Typed as a byte so that the single-byte form of Find is chosen.
  const unsigned char b = 'b';
  EXPECT_EQ(1, d.Find(b, 0));
  EXPECT_EQ(3, d.Find(b, 2));
  // A start at the length finds nothing and is not an error.
  EXPECT_EQ(-1, d.Find(b, 4));
  QelPtrC8 t("xxabcabc");
  EXPECT_EQ(2, t.Find(U("abc"), 3, 0));
  EXPECT_EQ(5, t.Find(U("abc"), 3, 3));
  EXPECT_EQ(-1, t.Find(U("abd"), 3, 0));
  // An empty search text matches at the start position itself.
  EXPECT_EQ(4, t.Find(U(""), 0, 4));
  EXPECT_EQ(-1, t.Find(U("abcabcabc"), 9, 0));
  // Only one byte is left from index 7 of 8, too few for two, so the search ends without reading
  // past the content.
  EXPECT_EQ(-1, t.Find(U("bc"), 2, 7));  // would run past the end
  QelPtrC8 f("xxAbC");
  EXPECT_EQ(2, f.FindF(U("aBc"), 3, 0));
  EXPECT_EQ(-1, f.Find(U("aBc"), 3, 0));
}

// The fields of a payload class as one list: the key each is archived under and the member that
// holds it, in the order they are archived. Every coder of the class walks the list (the keyed
// archiver, and for the file being scanned the writer and the in-place reader of its envelope), so
// a field is added to the list alone; a coder changes only for a field of a type it has no case for
// (the build stops there until it has one).
//
//   class AGExample : public platform::archive::Archivable {
//     ...
//     int64_t count = 0;
//     std::string name;
//     using Fields = AGFields<AGField<"count", &AGExample::count>, AGField<"name", &AGExample::name>>;
//   };
#pragma once

#include <cstddef>
#include <string_view>

// A field's key as a template argument.
template <size_t N>
struct AGFieldKey {
  constexpr AGFieldKey(const char (&s)[N]) {  // implicit: made from the literal in the list
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  char text[N];
};

template <AGFieldKey Key, auto Member>
struct AGField {
  static constexpr std::string_view key{Key.text, sizeof(Key.text) - 1};
  static constexpr auto member = Member;  // a pointer to the member
};

template <class... F>
struct AGFields {
  static constexpr size_t count = sizeof...(F);
  // fn(F{}) for every field in order.
  template <class Fn>
  static constexpr void each(Fn&& fn) {
    (fn(F{}), ...);
  }
  // fn(F{}) for every field in order until one gives false; whether none did.
  template <class Fn>
  static constexpr bool all(Fn&& fn) {
    return (fn(F{}) && ...);
  }
};

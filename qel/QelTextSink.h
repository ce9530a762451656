// Internal to libqel: the bounded writer behind the codecs and the formatted-output engines.
//
// It counts every unit it is given and writes a piece only when the whole piece still fits in the
// room; once a piece did not fit nothing more is written, while counting goes on. Counting is done
// in 64 bits so that no input can overflow it; Result() reports -1 for a total that an int cannot
// hold.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

namespace qel_detail {

template <class U>
class TextSink {
 public:
  TextSink(U* dst, int room) : dst_(dst), room_(dst && room > 0 ? room : 0) {}

  // One unit (an ordinary or fill character).
  void Put(U c) {
    if (open_ && count_ < room_) {
      dst_[count_] = c;
    } else {
      open_ = false;
    }
    ++count_;
  }

  // A piece that is written whole or not at all.
  void PutPiece(const U* p, int64_t n) {
    if (n <= 0) return;
    if (open_ && count_ + n <= room_) {
      std::memmove(dst_ + count_, p, static_cast<size_t>(n) * sizeof(U));
    } else {
      open_ = false;
    }
    count_ += n;
  }

  // n copies of c, each written while it fits; O(room) at most, whatever n is.
  void Fill(U c, int64_t n) {
    if (n <= 0) return;
    if (open_) {
      int64_t fits = room_ - count_;
      if (fits > n) fits = n;
      for (int64_t i = 0; i < fits; ++i) dst_[count_ + i] = c;
      if (fits < n) open_ = false;
    }
    count_ += n;
  }

  int64_t Count() const { return count_; }
  bool Overflowed() const { return count_ > INT_MAX; }

  // Writes the terminating zero when the full output is shorter than the room and returns the full
  // length, or -1 when it does not fit an int.
  int Finish() {
    if (count_ > INT_MAX) return -1;
    if (count_ < room_) dst_[count_] = 0;
    return static_cast<int>(count_);
  }

 private:
  U* dst_;
  int64_t room_;
  int64_t count_ = 0;
  bool open_ = true;
};

}  // namespace qel_detail

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

// Hands out a fuzzer's input bytes piece by piece; once they run out, every
// piece is zero, so a target can always finish what it started.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}

  bool empty() const { return left_ == 0; }
  std::size_t left() const { return left_; }

  template <typename T>
  T take() {
    T value{};
    const std::size_t n = left_ < sizeof value ? left_ : sizeof value;
    if (n > 0) std::memcpy(&value, data_, n);
    advance(n);
    return value;
  }
  std::uint8_t byte() { return take<std::uint8_t>(); }
  bool flag() { return (byte() & 1) != 0; }
  // One of `n` choices.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : take<std::uint16_t>() % n; }

  std::vector<std::uint8_t> bytes(std::size_t wanted) {
    const std::size_t n = left_ < wanted ? left_ : wanted;
    std::vector<std::uint8_t> out(data_, data_ + n);
    advance(n);
    return out;
  }

 private:
  void advance(std::size_t n) {
    data_ += n;
    left_ -= n;
  }

  const std::uint8_t* data_;
  std::size_t left_;
};

// The device's diagnostics would only slow the fuzzer down.
inline void silence_stdout() {
  static const bool silenced = [] {
    std::cout.rdbuf(nullptr);
    return true;
  }();
  (void)silenced;
}

// A property of the code under test failed: report it and stop, as a
// sanitizer would.
#define FUZZ_CHECK(condition)                                                         \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::cerr << __FILE__ << ":" << __LINE__ << ": check failed: " #condition "\n"; \
      std::abort();                                                                   \
    }                                                                                 \
  } while (false)

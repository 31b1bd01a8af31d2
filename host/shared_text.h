#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>

// Whether two texts hold the same bytes, the lengths first, then a word at a
// time: a check's texts are a few dozen bytes, which a call of memcmp costs
// more than comparing them here.
inline bool same_text(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  if (__builtin_expect(b.size() != n, false)) return false;
  const char* const x = a.data();
  const char* const y = b.data();
  const auto word = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  if (__builtin_expect(n < 8, false)) {
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return false;
    }
    return true;
  }
  // The last word overlaps the one before it when n is not a multiple of 8.
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (word(x + i) != word(y + i)) return false;
  }
  return word(x + n - 8) == word(y + n - 8);
}

// A handle to a text that the host keeps for as long as the device lives. A
// round's checks nearly always carry the texts of the same slot in the last
// round, so the batch holds handles: clearing it destroys nothing, and the
// threshold engine tells a slot's signal by the handles alone.
class SharedText {
 public:
  SharedText() : text_(&kNoText) {}
  explicit SharedText(const std::string& kept) : text_(&kept) {}

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }
  const char* data() const { return text_->data(); }
  const char* c_str() const { return text_->c_str(); }
  std::size_t size() const { return text_->size(); }
  bool empty() const { return text_->empty(); }
  // The same kept text, not only equal bytes.
  bool same_as(SharedText other) const { return text_ == other.text_; }

  friend bool operator==(SharedText a, SharedText b) {
    return a.same_as(b) || same_text(*a.text_, *b.text_);
  }
  friend bool operator==(SharedText a, const std::string& b) { return same_text(*a.text_, b); }
  friend bool operator==(const std::string& a, SharedText b) { return same_text(a, *b.text_); }
  friend bool operator==(SharedText a, const char* b) { return *a.text_ == b; }
  friend bool operator!=(SharedText a, const std::string& b) { return !(a == b); }
  friend bool operator!=(SharedText a, const char* b) { return !(a == b); }
  friend std::ostream& operator<<(std::ostream& out, SharedText text) { return out << *text.text_; }

 private:
  // Without a guard of its first use: a default handle costs a store.
  static inline const std::string kNoText{};
  const std::string* text_;
};

// The texts a device has handed over, each kept once; an entry never moves.
class TextPool {
 public:
  SharedText keep(const std::string& text) { return SharedText(*texts_.insert(text).first); }
  std::size_t size() const { return texts_.size(); }

 private:
  std::set<std::string, std::less<>> texts_;
};

#pragma once

#include <functional>
#include <ostream>
#include <set>
#include <string>

// A handle to a text that the host keeps for as long as the device lives. A
// round's checks nearly always carry the texts of the same slot in the last
// round, so the batch holds handles: clearing it destroys nothing, and the
// threshold engine tells a slot's signal by the handles alone.
class SharedText {
 public:
  SharedText() : text_(&empty_text()) {}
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
    return a.same_as(b) || *a.text_ == *b.text_;
  }
  friend bool operator==(SharedText a, const std::string& b) { return *a.text_ == b; }
  friend bool operator==(const std::string& a, SharedText b) { return a == *b.text_; }
  friend bool operator==(SharedText a, const char* b) { return *a.text_ == b; }
  friend bool operator!=(SharedText a, const std::string& b) { return !(a == b); }
  friend bool operator!=(SharedText a, const char* b) { return !(a == b); }
  friend std::ostream& operator<<(std::ostream& out, SharedText text) { return out << *text.text_; }

 private:
  static const std::string& empty_text() {
    static const std::string empty;
    return empty;
  }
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

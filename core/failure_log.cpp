/*
 * Decides which link failures are told at once and turns the rest into counts. failed() opens a
 * window and counts repeats in held_; summary() writes those counts out once the window has ended
 * and opens another, or resets the state when nothing was held. Both take the time from the
 * caller, and next_summary() tells when summary() is due.
 */
#include "core/failure_log.h"

#include <vector>

namespace {

struct KindWords {
  LinkError error;
  const char* one;
  const char* many;
};
constexpr KindWords kKindWords[] = {
    {LinkError::timeout, "time-out", "time-outs"},
    {LinkError::crc, "CRC error", "CRC errors"},
    {LinkError::exception, "exception reply", "exception replies"},
    {LinkError::wrong_slave, "answer from another slave", "answers from another slave"},
    {LinkError::bad_answer, "answer that does not fit", "answers that do not fit"},
    {LinkError::io, "port or connection failure", "port or connection failures"},
};

}  // namespace

bool FailureLog::failed(LinkError error, Clock::time_point now) {
  const auto kind = static_cast<std::size_t>(error);
  // A value beyond the last kind would index past the arrays, so it is told every time and never
  // counted.
  if (kind >= kKinds) return true;
  // A quiet minute is over: this failure starts afresh. One with failures held
  // keeps them for its summary, which comes late.
  if (window_end_ && now >= *window_end_ && held_ == decltype(held_){}) {
    window_end_.reset();
    told_.fill(false);
  }
  if (!window_end_) window_end_ = now + kWindow;
  if (!told_[kind]) {
    told_[kind] = true;
    return true;
  }
  ++held_[kind];
  return false;
}

std::optional<std::string> FailureLog::summary(Clock::time_point now) {
  if (!window_end_ || now < *window_end_) return std::nullopt;
  std::vector<std::string> parts;
  for (const KindWords& words : kKindWords) {
    const long held = held_[static_cast<std::size_t>(words.error)];
    if (held > 0) {
      parts.push_back(std::to_string(held) + " more " + (held == 1 ? words.one : words.many));
    }
  }
  held_.fill(0);
  if (parts.empty()) {
    window_end_.reset();
    told_.fill(false);
    return std::nullopt;
  }
  // told_ stays set, so kinds already told go on being held through the next minute.
  window_end_ = now + kWindow;
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Three parts read "a, b and c", two read "a and b".
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return text + " in the last minute";
}

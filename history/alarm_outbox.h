#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Connection;

// Messages that wait for a broker (alarm events), kept in the history
// database so that a host that stops before the broker took them sends them
// after its restart. keep() and sent() queue and return; one thread of its
// own writes, in the order they were asked.
class AlarmOutbox {
 public:
  struct Waiting {
    std::int64_t key;
    std::string topic;
    std::string payload;
  };

  // Opens the database (making it, or its newer layout, as the history
  // does) and reads what an earlier run left. Throws std::runtime_error.
  explicit AlarmOutbox(const std::string& path,
                       std::function<void(const std::string&)> say = nullptr);
  // Writes what is still queued, then stops.
  ~AlarmOutbox();
  AlarmOutbox(const AlarmOutbox&) = delete;
  AlarmOutbox& operator=(const AlarmOutbox&) = delete;

  // What the last run left unsent, oldest first.
  const std::vector<Waiting>& left() const { return left_; }
  // Keeps a message; its key, never 0.
  std::int64_t keep(const std::string& topic, const std::string& payload);
  // The message is out (or given up): it is not kept any longer.
  void sent(std::int64_t key);
  // Waits until what was asked before is written; false when `patience` runs
  // out first.
  bool flush(std::chrono::milliseconds patience);

 private:
  struct Step {
    std::int64_t key;
    bool insert;
    std::string topic;
    std::string payload;
  };
  void run();
  bool write(const std::vector<Step>& steps);

  const std::string path_;
  std::function<void(const std::string&)> say_;
  std::unique_ptr<Connection> db_;
  std::vector<Waiting> left_;
  bool failing_ = false;

  std::mutex mutex_;
  std::condition_variable wake_, written_;
  std::deque<Step> steps_;
  std::int64_t next_key_ = 1;
  std::uint64_t asked_ = 0, done_ = 0;
  bool stopping_ = false;
  std::thread writer_;
};

/*
 * Queues inserts and deletes of alarm messages in memory and lets one thread apply them to the
 * alarm_outbox table in batches. keep() and sent() append steps under mutex_ and wake run(), which
 * passes a copy of the queue to write() and counts the steps in done_ for flush(). Once the
 * constructor has started that thread, only the thread uses db_ and failing_.
 */
#include "history/alarm_outbox.h"

#include <unistd.h>

#include <sqlite3.h>

#include "history/schema.h"
#include "history/sqlite.h"

namespace {

constexpr auto kRetryGap = std::chrono::seconds(1);

void say_on_stderr(const std::string& line) {
  const std::string whole = line + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, whole.data(), whole.size());
}

}  // namespace

AlarmOutbox::AlarmOutbox(const std::string& path, std::function<void(const std::string&)> say)
    : path_(path), say_(say ? std::move(say) : say_on_stderr) {
  try {
    require_regular(path_, true);
    db_ = std::make_unique<Connection>(
        path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(db_->get(), 2000);
    db_->exec("PRAGMA journal_mode = WAL");
    history_schema::create(*db_);
    Statement select(*db_, "SELECT key, topic, payload FROM alarm_outbox ORDER BY key");
    while (select.step()) left_.push_back({select.integer(0), select.text(1), select.text(2)});
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("history " + path_ +
                             ": cannot keep alarm events for the broker: " + e.what());
  }
  // New keys start above the leftovers, which still hold theirs: with 4 and 7 left, the next is 8.
  // An empty table starts at 1 again.
  if (!left_.empty()) next_key_ = left_.back().key + 1;
  writer_ = std::thread([this] { run(); });
}

AlarmOutbox::~AlarmOutbox() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

std::int64_t AlarmOutbox::keep(const std::string& topic, const std::string& payload) {
  std::int64_t key = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    key = next_key_++;
    steps_.push_back({key, true, topic, payload});
    ++asked_;
  }
  wake_.notify_all();
  return key;
}

void AlarmOutbox::sent(std::int64_t key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back({key, false, {}, {}});
    ++asked_;
  }
  wake_.notify_all();
}

bool AlarmOutbox::flush(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Steps asked after this point do not lengthen the wait: with asked_ at 5, done_ reaching 5 is
  // enough even if asked_ has grown to 9.
  const std::uint64_t target = asked_;
  return written_.wait_for(lock, patience, [&] { return done_ >= target; });
}

bool AlarmOutbox::write(const std::vector<Step>& steps) {
  try {
    db_->exec("BEGIN IMMEDIATE");
    Statement insert(*db_, "INSERT INTO alarm_outbox (key, topic, payload) VALUES (?1, ?2, ?3)");
    Statement remove(*db_, "DELETE FROM alarm_outbox WHERE key = ?1");
    for (const Step& step : steps) {
      Statement& statement = step.insert ? insert : remove;
      statement.bind(1, step.key);
      if (step.insert) {
        statement.bind(2, step.topic);
        statement.bind(3, step.payload);
      }
      statement.step();
      statement.reset();
    }
    db_->exec("COMMIT");
  } catch (const std::runtime_error& e) {
    // Undoes the whole batch, so that the next attempt can insert the same keys without meeting
    // its own rows.
    sqlite3_exec(db_->get(), "ROLLBACK", nullptr, nullptr, nullptr);
    if (!failing_) {
      failing_ = true;
      say_("history " + path_ + ": cannot keep alarm events for the broker: " + e.what() +
           "; tried again");
    }
    return false;
  }
  if (failing_) {
    failing_ = false;
    say_("history " + path_ + ": keeping alarm events for the broker again");
  }
  return true;
}

void AlarmOutbox::run() {
  for (;;) {
    std::vector<Step> steps;
    bool last = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !steps_.empty(); });
      // Empty here means that stopping_ ended the wait; a stop with steps still queued goes on to
      // write them.
      if (steps_.empty()) return;
      steps.assign(steps_.begin(), steps_.end());
      last = stopping_;
    }
    const bool ok = write(steps);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The batch leaves the front of the queue only now, since keep() and sent() may have
      // appended behind it while write() ran without the lock. A failed batch stays queued, except
      // at the stop.
      if (ok || last) {
        steps_.erase(steps_.begin(), steps_.begin() + static_cast<std::ptrdiff_t>(steps.size()));
        done_ += steps.size();
      }
    }
    written_.notify_all();
    if (!ok && last) return;
    if (!ok) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, kRetryGap, [&] { return stopping_; });
    }
  }
}

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <mosquitto.h>

// A client of the test's broker that keeps every message it receives on its
// filters, and publishes requests. With a `session` name it keeps its
// subscriptions across a restart of the broker, so that what is published
// while it is away waits for it. Every wait is bounded.
class TestSubscriber {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPatience{15};

  struct Message {
    std::string topic;
    std::string payload;
    bool retained;
  };

  TestSubscriber(int port, std::vector<std::string> filters, const std::string& session = "")
      : filters_(std::move(filters)) {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    mosq_ = mosquitto_new(session.empty() ? nullptr : session.c_str(), session.empty(), this);
    if (mosq_ == nullptr) throw std::runtime_error("cannot make a test client");
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
      if (rc != 0) return;
      for (const std::string& filter : static_cast<TestSubscriber*>(self)->filters_)
        mosquitto_subscribe(m, nullptr, filter.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto& me = *static_cast<TestSubscriber*>(self);
      const std::lock_guard<std::mutex> lock(me.mutex_);
      ++me.subscribed_;
      me.arrived_.notify_all();
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto& me = *static_cast<TestSubscriber*>(self);
      const std::lock_guard<std::mutex> lock(me.mutex_);
      me.messages_.push_back({m->topic,
                              std::string(static_cast<const char*>(m->payload),
                                          static_cast<std::size_t>(m->payloadlen)),
                              m->retain});
      me.arrived_.notify_all();
    });
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw std::runtime_error("the test client cannot reach the broker");
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, kPatience,
                           [&] { return subscribed_ >= static_cast<int>(filters_.size()); })) {
      lock.unlock();
      close();
      throw std::runtime_error("the test client's subscriptions were not confirmed");
    }
  }

  ~TestSubscriber() { close(); }
  TestSubscriber(const TestSubscriber&) = delete;
  TestSubscriber& operator=(const TestSubscriber&) = delete;

  std::vector<Message> messages() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  // Those on one topic, in the order they came.
  std::vector<Message> on(const std::string& topic) const {
    std::vector<Message> found;
    for (const Message& m : messages())
      if (m.topic == topic) found.push_back(m);
    return found;
  }

  // Waits until `done` holds for what has arrived; false at the deadline.
  bool wait_for(const std::function<bool(const std::vector<Message>&)>& done,
                std::chrono::milliseconds patience = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, patience, [&] { return done(messages_); });
  }
  // Until `count` messages have arrived on `topic`.
  bool wait_for(const std::string& topic, std::size_t count,
                std::chrono::milliseconds patience = kPatience) {
    return wait_for(
        [&](const std::vector<Message>& all) {
          std::size_t n = 0;
          for (const Message& m : all) n += m.topic == topic;
          return n >= count;
        },
        patience);
  }

  void publish(const std::string& topic, const std::string& payload, bool retain = false) {
    if (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("the test client cannot publish on " + topic);
  }

 private:
  void close() {
    if (mosq_ == nullptr) return;
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }

  std::vector<std::string> filters_;
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  int subscribed_ = 0;
  std::vector<Message> messages_;
};

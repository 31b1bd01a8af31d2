#include "host/bus_link.h"

#include <algorithm>

BusLink::BusLink(std::unique_ptr<BusTransport> transport)
    : transport_(std::move(transport)), worker_([this] { work(); }) {}

BusLink::~BusLink() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [](const Queued& q) { return !q.request.is_write(); }),
                 queue_.end());
    work_queued_.notify_all();
    if (!worker_ended_.wait_for(lock, kStopGrace, [this] { return ended_; })) {
      lock.unlock();
      transport_->interrupt();
    }
  }
  worker_.join();
}

void BusLink::submit(ModbusClient& client, std::uint64_t ticket, const ModbusRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({&client, ticket, request});
  }
  work_queued_.notify_one();
}

void BusLink::detach(ModbusClient& client) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->client != &client) {
      ++it;
    } else if (it->request.is_write()) {
      it->client = nullptr;
      ++it;
    } else {
      it = queue_.erase(it);
    }
  }
  if (std::this_thread::get_id() != worker_.get_id()) {
    callback_ended_.wait(lock, [&] { return !(calling_ && in_hand_ == &client); });
  }
  if (in_hand_ == &client) in_hand_ = nullptr;
}

void BusLink::call_at(const void* owner, Clock::time_point when, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto held = std::find_if(timed_.begin(), timed_.end(),
                                   [&](const Timed& timed) { return timed.owner == owner; });
    if (held == timed_.end()) {
      timed_.push_back({owner, when, std::move(task)});
    } else {
      *held = {owner, when, std::move(task)};
    }
  }
  // From the worker's own task or callback, the usual caller, nobody waits.
  if (std::this_thread::get_id() != worker_.get_id()) work_queued_.notify_one();
}

void BusLink::cancel(const void* owner) {
  std::unique_lock<std::mutex> lock(mutex_);
  timed_.erase(std::remove_if(timed_.begin(), timed_.end(),
                              [&](const Timed& timed) { return timed.owner == owner; }),
               timed_.end());
  if (std::this_thread::get_id() != worker_.get_id()) {
    callback_ended_.wait(lock, [&] { return running_ != owner; });
  }
}

std::vector<BusLink::Timed>::iterator BusLink::first_task() {
  return std::min_element(timed_.begin(), timed_.end(),
                          [](const Timed& a, const Timed& b) { return a.when < b.when; });
}

void BusLink::wait_for_work(std::unique_lock<std::mutex>& lock) {
  while (!stopping_ && queue_.empty()) {
    if (timed_.empty()) {
      work_queued_.wait(lock);
    } else if (const auto first = first_task(); first->when > Clock::now()) {
      work_queued_.wait_until(lock, first->when);
    } else {
      return;
    }
  }
}

BusLink::Queued BusLink::take_next() {
  auto next = std::find_if(queue_.begin(), queue_.end(),
                           [](const Queued& q) { return q.request.is_write(); });
  if (next == queue_.end()) next = queue_.begin();
  Queued taken = *next;
  queue_.erase(next);  // short: a device has one read waiting at most
  return taken;
}

// Runs one callback into the client in hand without the lock; false when the
// client was detached meanwhile and nothing was called.
template <typename Call>
bool BusLink::call_client(std::unique_lock<std::mutex>& lock, Call call) {
  ModbusClient* const client = in_hand_;
  if (client == nullptr) return false;
  calling_ = true;
  lock.unlock();
  const bool result = call(*client);
  lock.lock();
  calling_ = false;
  callback_ended_.notify_all();
  return result;
}

void BusLink::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wait_for_work(lock);
    if (stopping_ && queue_.empty()) {
      ended_ = true;
      worker_ended_.notify_all();
      return;
    }
    if (const auto due = first_task();
        !stopping_ && due != timed_.end() && due->when <= Clock::now()) {
      const std::function<void()> task = std::move(due->task);
      running_ = due->owner;
      timed_.erase(due);
      lock.unlock();
      task();
      lock.lock();
      running_ = nullptr;
      callback_ended_.notify_all();
      continue;
    }
    const Queued next = take_next();
    in_hand_ = next.client;
    const bool send = next.request.is_write() || call_client(lock, [&](ModbusClient& client) {
                        return client.wants(next.ticket);
                      });
    if (send) {
      lock.unlock();
      const ModbusReply reply = transport_->exchange(next.request);
      lock.lock();
      call_client(lock, [&](ModbusClient& client) {
        client.receive(next.ticket, next.request, reply);
        return true;
      });
    }
    in_hand_ = nullptr;
  }
}

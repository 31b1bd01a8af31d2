#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/bus_link.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kPatience = std::chrono::seconds(10);  // only bounds a test that has failed

// What went on a gated bus's wire: each exchange waits until the test opens
// the gates.
class Wire {
 public:
  // Called by the transport: records the address and waits for the gate.
  void pass(int address) {
    std::unique_lock<std::mutex> lock(mutex_);
    sent_.push_back(address);
    changed_.notify_all();
    const std::size_t mine = sent_.size();
    changed_.wait(lock, [&] { return open_ >= mine; });
  }
  // Waits until `count` requests have gone on the wire.
  bool wait_sent(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return sent_.size() >= count; });
  }
  void open_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = SIZE_MAX;
    changed_.notify_all();
  }
  std::vector<int> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> sent_;  // addresses, in the order sent
  std::size_t open_ = 0;
};

// Every answer carries the request's address as its one register.
class GatedTransport : public BusTransport {
 public:
  explicit GatedTransport(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  ModbusReply exchange(const ModbusRequest& request) override {
    wire_->pass(request.address);
    ModbusReply reply;
    reply.registers.assign(1, static_cast<std::uint16_t>(request.address));
    return reply;
  }

 private:
  std::shared_ptr<Wire> wire_;
};

// A device's side: wants only its latest ticket, keeps the addresses answered.
class Client final : public ModbusClient {
 public:
  explicit Client(ModbusLink& link) : link_(link) {}

  void read(int address) { submit(ModbusFunction::read_holding_registers, address); }
  void write(int address) { submit(ModbusFunction::write_single_register, address); }
  void forget_latest() { ++latest_; }

  bool wants(std::uint64_t ticket) const override { return ticket == latest_; }
  void receive(std::uint64_t, const ModbusRequest& request, const ModbusReply&) override {
    if (on_receive) on_receive();
    std::lock_guard<std::mutex> lock(mutex_);
    answered_.push_back(request.address);
    changed_.notify_all();
  }

  bool wait_answered(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return answered_.size() >= count; });
  }
  std::vector<int> answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }

  std::function<void()> on_receive;

 private:
  void submit(ModbusFunction function, int address) {
    ModbusRequest request;
    request.function = function;
    request.address = address;
    request.count = 1;
    link_.submit(*this, ++latest_, request);
  }

  ModbusLink& link_;
  std::atomic<std::uint64_t> latest_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> answered_;
};

class Bus : public ::testing::Test {
 protected:
  ~Bus() override {
    wire->open_all();
    if (!link) return;
    for (Client* client : {&busy, &a, &b}) link->detach(*client);
  }
  // Puts one read of `busy` on the wire, where it waits for the gate.
  void occupy_the_wire() {
    busy.read(1);
    ASSERT_TRUE(wire->wait_sent(1));
  }

  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::unique_ptr<BusLink> link = std::make_unique<BusLink>(std::make_unique<GatedTransport>(wire));
  Client busy{*link}, a{*link}, b{*link};
};

TEST_F(Bus, ADevicesWriteSupersedesItsQueuedReadAndGoesFirst) {
  occupy_the_wire();
  a.read(10);
  b.read(20);
  a.write(11);
  wire->open_all();
  ASSERT_TRUE(b.wait_answered(1));
  EXPECT_THAT(wire->sent(), ElementsAre(1, 11, 20));
  EXPECT_THAT(a.answered(), ElementsAre(11));
}

TEST_F(Bus, AnswersEachRequestToItsClientInWireOrder) {
  occupy_the_wire();
  a.read(10);
  b.read(20);
  wire->open_all();
  ASSERT_TRUE(b.wait_answered(1));
  EXPECT_THAT(wire->sent(), ElementsAre(1, 10, 20));
  EXPECT_THAT(a.answered(), ElementsAre(10));
  EXPECT_THAT(b.answered(), ElementsAre(20));
}

TEST_F(Bus, SendsOnlyTheLatestOfADevicesQueuedReads) {
  occupy_the_wire();
  a.read(10);
  a.read(11);
  a.read(12);
  b.read(20);
  wire->open_all();
  ASSERT_TRUE(b.wait_answered(1));
  EXPECT_THAT(wire->sent(), ElementsAre(1, 12, 20));
}

TEST_F(Bus, DropsAReadItsClientNoLongerWants) {
  occupy_the_wire();
  a.read(10);
  a.forget_latest();
  b.read(20);
  wire->open_all();
  ASSERT_TRUE(b.wait_answered(1));
  EXPECT_THAT(wire->sent(), ElementsAre(1, 20));
  EXPECT_THAT(a.answered(), IsEmpty());
}

TEST_F(Bus, SendsEveryAcceptedWriteAheadOfOtherDevicesReads) {
  occupy_the_wire();
  b.read(20);
  a.write(10);
  a.write(11);
  a.read(12);
  wire->open_all();
  ASSERT_TRUE(b.wait_answered(1));
  ASSERT_TRUE(a.wait_answered(3));
  EXPECT_THAT(wire->sent(), ElementsAre(1, 10, 11, 20, 12));
}

TEST_F(Bus, DetachDropsQueuedReadsButStillSendsQueuedWrites) {
  occupy_the_wire();
  a.write(10);
  a.read(11);
  link->detach(a);
  b.read(20);
  wire->open_all();
  ASSERT_TRUE(b.wait_answered(1));
  EXPECT_THAT(wire->sent(), ElementsAre(1, 10, 20));
  EXPECT_THAT(a.answered(), IsEmpty());
}

TEST_F(Bus, NoAnswerReachesAClientDetachedWhileItsRequestIsOnTheWire) {
  a.read(10);
  ASSERT_TRUE(wire->wait_sent(1));
  link->detach(a);  // returns with the exchange still waiting on the wire
  b.read(20);
  wire->open_all();
  ASSERT_TRUE(b.wait_answered(1));
  EXPECT_THAT(a.answered(), IsEmpty());
}

TEST_F(Bus, DetachWaitsForACallbackInProgress) {
  std::mutex gate;
  std::condition_variable changed;
  bool inside = false, release = false, finished = false;
  a.on_receive = [&] {
    std::unique_lock<std::mutex> lock(gate);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    finished = true;
  };
  a.read(10);
  wire->open_all();
  {
    std::unique_lock<std::mutex> lock(gate);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return inside; }));
  }
  bool finished_when_detached = false;
  std::thread detacher([&] {
    link->detach(a);
    std::lock_guard<std::mutex> lock(gate);
    finished_when_detached = finished;
  });
  // Gives the detacher time to block; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(gate);
    release = true;
    changed.notify_all();
  }
  detacher.join();
  EXPECT_TRUE(finished_when_detached);
}

TEST_F(Bus, ClosingTheBusStillSendsTheQueuedWrites) {
  occupy_the_wire();
  a.write(10);
  link->detach(a);
  link->detach(busy);
  std::thread closer([&] { link.reset(); });
  // Gives the closer time to begin; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  wire->open_all();
  closer.join();
  EXPECT_THAT(wire->sent(), ElementsAre(1, 10));
}

// What the bus's tasks did, in order, and what had gone on the wire by then.
class TaskLog {
 public:
  std::function<void()> task(int name, Wire& wire) {
    return [this, name, &wire] {
      std::lock_guard<std::mutex> lock(mutex_);
      ran_.push_back({name, wire.sent().size()});
      changed_.notify_all();
    };
  }
  bool wait_ran(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return ran_.size() >= count; });
  }
  // (task, requests sent before it ran)
  std::vector<std::pair<int, std::size_t>> ran() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, std::size_t>> ran_;
};

using ::testing::Pair;
const auto kLongAgo = BusLink::Clock::time_point::min();
const auto kAnHourOn = [] { return BusLink::Clock::now() + std::chrono::hours(1); };

TEST_F(Bus, RunsATaskDueAheadOfTheRequestsWaitingAndOnlyTheOwnersLastOne) {
  TaskLog log;
  occupy_the_wire();
  a.read(10);
  link->call_at(&a, kAnHourOn(), log.task(1, *wire));
  link->call_at(&a, kLongAgo, log.task(2, *wire));   // in the place of task 1
  link->call_at(&b, kLongAgo, [&] { b.read(20); });  // a task's request goes out after it
  wire->open_all();
  ASSERT_TRUE(b.wait_answered(1));
  EXPECT_THAT(log.ran(), ElementsAre(Pair(2, 1u)));  // before read 10, after the one on the wire
  EXPECT_THAT(wire->sent(), ElementsAre(1, 10, 20));
}

TEST_F(Bus, RunsATaskAtItsTimeOnAnIdleBus) {
  TaskLog log;
  link->call_at(&a, BusLink::Clock::now() + std::chrono::milliseconds(20), log.task(1, *wire));
  ASSERT_TRUE(log.wait_ran(1));
  wire->open_all();
  a.read(10);  // and the bus carries requests after it
  ASSERT_TRUE(a.wait_answered(1));
}

TEST_F(Bus, CancelDropsTheOwnersTaskAndAClosingBusDropsTheRest) {
  TaskLog log;
  occupy_the_wire();
  link->call_at(&a, kLongAgo, log.task(1, *wire));
  link->call_at(&b, kLongAgo, log.task(2, *wire));
  link->cancel(&a);
  wire->open_all();
  ASSERT_TRUE(log.wait_ran(1));
  b.read(20);
  ASSERT_TRUE(b.wait_answered(1));  // any task due ran before this read
  EXPECT_THAT(log.ran(), ElementsAre(Pair(2, 1u)));
  link->call_at(&a, kAnHourOn(), log.task(3, *wire));
  for (Client* client : {&busy, &a, &b}) link->detach(*client);
  link.reset();  // does not wait for the hour
  EXPECT_EQ(log.ran().size(), 1u);
}

TEST_F(Bus, CancelWaitsForTheOwnersTaskInProgress) {
  std::mutex gate;
  std::condition_variable changed;
  bool inside = false, release = false, finished = false;
  link->call_at(&a, kLongAgo, [&] {
    std::unique_lock<std::mutex> lock(gate);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    finished = true;
  });
  {
    std::unique_lock<std::mutex> lock(gate);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return inside; }));
  }
  bool finished_when_cancelled = false;
  std::thread canceller([&] {
    link->cancel(&a);
    std::lock_guard<std::mutex> lock(gate);
    finished_when_cancelled = finished;
  });
  // Gives the canceller time to block; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(gate);
    release = true;
    changed.notify_all();
  }
  canceller.join();
  EXPECT_TRUE(finished_when_cancelled);
}

}  // namespace

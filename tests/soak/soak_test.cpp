// Polls the simulator over the real links for thousands of rounds while it
// drops, delays, refuses and damages answers, with commands between rounds and
// snapshot queries from another thread all along. Every completed round must
// carry what the simulator served, every confirmed command must be in the
// simulator, and the heap must stay flat once warm; LeakSanitizer checks the
// rest at exit.
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "host/bus_link.h"
#include "host/modbus_transport.h"
#include "tests/support/record_spans.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_host.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KR40_SOAK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KR40_SOAK_ASAN 1
#endif
#ifdef KR40_SOAK_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kSim{KR40_SIM_COMMAND};
constexpr auto kResponseTimeout = 50ms;
// How long an exchange may take before the soak calls it a hang: far beyond
// the response time-out, so that only a lost answer or failure trips it.
constexpr auto kPatience = 10s;
// Growth of the heap over the soak, once warm, that still counts as flat.
constexpr std::int64_t kHeapSlack = 64 * 1024;

std::int64_t live_heap_bytes() {
#ifdef KR40_SOAK_ASAN
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

int rounds_from_environment(int fallback) {
  const char* text = std::getenv("KR40_SOAK_ROUNDS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// What the simulator holds, as far as the soak knows. A write that went
// unconfirmed may still reach the simulator after the soak read the item back
// (its console and its Modbus side are served in either order), so such an
// item is unsettled until a later completed round, whose answers the simulator
// gave after taking that write.
class UnitModel {
 public:
  using Key = std::pair<std::string, int>;

  std::uint16_t& at(const std::string& table, int address) { return values_[{table, address}]; }
  void unsettle(const std::string& table, int address) { unsettled_.insert({table, address}); }
  std::set<Key> take_unsettled() { return std::exchange(unsettled_, {}); }

  // The record bytes 4..360 a round must bring back from the unit; unsettled
  // items are taken as `got` has them.
  std::vector<std::uint8_t> expected_record(const std::vector<std::uint8_t>& got) {
    std::vector<std::uint8_t> bytes(sizeof(KR40_Data_t));
    for (const RecordSpan& span : kRecordSpans) {
      for (int i = 0; i < span.count; ++i) {
        const std::uint16_t value = at(span.table, span.start + i);
        const std::size_t width = span.words ? 2 : 1;
        const std::size_t at_byte = span.offset + width * static_cast<std::size_t>(i);
        if (unsettled_.count({span.table, span.start + i}) != 0) {
          std::copy_n(got.begin() + static_cast<std::ptrdiff_t>(at_byte), width,
                      bytes.begin() + static_cast<std::ptrdiff_t>(at_byte));
        } else if (!span.words) {
          bytes[span.offset + i] = value ? 1 : 0;
        } else {
          bytes[span.offset + 2 * i] = static_cast<std::uint8_t>(value & 0xFF);
          bytes[span.offset + 2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
        }
      }
    }
    return bytes;
  }

 private:
  std::map<Key, std::uint16_t> values_;
  std::set<Key> unsettled_;
};

// The record bytes 4..360 that differ, as offset: got/expected.
std::string differences(const std::vector<std::uint8_t>& got,
                        const std::vector<std::uint8_t>& expected) {
  std::string text;
  for (std::size_t i = 4; i < 361; ++i) {
    if (got[i] != expected[i]) {
      text += std::to_string(i) + ": " + std::to_string(got[i]) + "/" +
              std::to_string(expected[i]) + " ";
    }
  }
  return text;
}

// The host's side, as much as the soak needs: what each exchange and round
// ended in.
class SoakController : public VornController {
 public:
  struct Counts {
    long rounds = 0;
    long failures = 0;
    long answers = 0;
  };

  bool Publish(const VornVDevice&, int, const unsigned char* data, unsigned length, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_record_.assign(data, data + length);
    ++counts_.rounds;
    changed_.notify_all();
    return true;
  }
  void OnExchangeDone(const VornVDevice&, const ModbusRequest&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.answers;
    changed_.notify_all();
  }
  void OnExchangeFailed(const VornVDevice&, const ModbusRequest&,
                        const ModbusReply& reply) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.failures;
    ++failures_by_kind_[reply.error];
    changed_.notify_all();
  }

  Counts counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  std::vector<std::uint8_t> last_record() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_record_;
  }
  long failures_of(LinkError kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_by_kind_[kind];
  }
  // Waits until `done` holds for the counts; false when patience runs out.
  bool wait(const std::function<bool(const Counts&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return done(counts_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Counts counts_;
  std::vector<std::uint8_t> last_record_;
  std::map<LinkError, long> failures_by_kind_;
};

// Queries 801 and 803 from its own thread until told to stop, and holds off
// while the soak measures the heap.
class SnapshotReader {
 public:
  explicit SnapshotReader(TestKR40& device) : device_(device), thread_([this] { run(); }) {}
  ~SnapshotReader() {
    stop_ = true;
    thread_.join();
  }

  // Runs `measure` while no query is under way.
  template <typename Measure>
  void paused(Measure measure) {
    std::lock_guard<std::mutex> lock(pause_);
    measure();
  }

  long queries() const { return queries_; }
  long bad_answers() const { return bad_answers_; }

 private:
  void run() {
    std::vector<char> text(64 * 1024);
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lock(pause_);
        int length = 0;
        const int result = device_.DeviceIoControl(801, nullptr, 0, text.data(),
                                                   static_cast<int>(text.size()), length);
        Json::Value document;
        Json::Reader reader;
        if (result != 0 || !reader.parse(text.data(), text.data() + length, document, false)) {
          ++bad_answers_;
        }
        const Json::Value* address = nullptr;
        if (device_.DeviceIoControl(803, nullptr, 0, &address, sizeof address, length) != 0 ||
            address != &device_.snapshot_) {
          ++bad_answers_;
        }
        ++queries_;
      }
      std::this_thread::sleep_for(200us);
    }
  }

  TestKR40& device_;
  std::mutex pause_;
  std::atomic<bool> stop_{false};
  std::atomic<long> queries_{0};
  std::atomic<long> bad_answers_{0};
  std::thread thread_;
};

// The faults the soak switches between rounds.
const char* const kFaults[] = {
    "drop 7",
    "drop 19",
    "drop 0",
    "delay 2",
    "delay 0",
    "corrupt 5",
    "corrupt 13",
    "corrupt 0",
    "exception 4 function 2 address 188",
    "exception 2 function 3 address 13",
    "exception 6 function 6",
    "exception off",
    "echo ignored",
    "echo applied",
    "echo off",
};
// An answer that comes after the master gave up on it, for one round.
constexpr const char* kLateAnswers = "delay 80";

enum class Transport { tcp, pty };

struct SoakCase {
  Transport transport;
  int rounds;
};

void PrintTo(const SoakCase& c, std::ostream* os) {
  *os << (c.transport == Transport::tcp ? "tcp" : "pty") << ", " << c.rounds << " rounds";
}

class Soak : public ::testing::TestWithParam<SoakCase> {
 protected:
  void SetUp() override {
    const bool tcp = GetParam().transport == Transport::tcp;
    sim_ =
        std::make_unique<SimProcess>(kSim,
                                     tcp ? std::vector<std::string>{"--listen", "tcp:127.0.0.1:0"}
                                         : std::vector<std::string>{"--pty"},
                                     true);
    std::unique_ptr<BusTransport> transport =
        tcp ? make_tcp_transport("127.0.0.1", std::to_string(sim_->tcp_port()), kResponseTimeout)
            : make_rtu_transport(SerialLine{sim_->rtu_device()}, kResponseTimeout);
    link_ = std::make_shared<BusLink>(std::move(transport));
    device_.SetLink(link_);
    Json::Value config;
    config["data_id"] = 7;
    device_.Init(controller_, 1, config);
    for (const RecordSpan& span : kRecordSpans) {
      for (int i = 0; i < span.count; ++i) read_back(span.table, span.start + i);
    }
    read_back("hr", 11);
  }

  void TearDown() override {
    device_.Detach();
    link_.reset();
    if (sim_) {
      EXPECT_EQ(sim_->stop(SIGTERM), 0) << sim_->errors();
    }
  }

  // What the soak did lately, for the report of a failure.
  void note(const std::string& what) {
    trail_.push_back(what);
    if (trail_.size() > 24) trail_.pop_front();
  }
  std::string trail() const {
    std::string text;
    for (const std::string& what : trail_) text += "\n  " + what;
    return text;
  }

  std::string console(const std::string& line) {
    note(line);
    const std::string answer = sim_->command(line);
    EXPECT_EQ(answer.rfind("error", 0), std::string::npos) << line << ": " << answer;
    return answer;
  }
  std::uint16_t read_back(const std::string& table, int address) {
    const auto value = static_cast<std::uint16_t>(
        std::stoi(console("get " + table + " " + std::to_string(address))));
    model_.at(table, address) = value;
    return value;
  }
  void set(const std::string& table, int address, std::uint16_t value) {
    console("set " + table + " " + std::to_string(address) + " " + std::to_string(value));
    model_.at(table, address) = value;
  }

  // Changes a few items that the poll reads.
  void change_unit() {
    for (int n = 0; n < 3; ++n) {
      const RecordSpan& span = kRecordSpans[random_() % std::size(kRecordSpans)];
      const int address = span.start + static_cast<int>(random_() % span.count);
      set(span.table, address, static_cast<std::uint16_t>(span.words ? random_() : random_() % 2));
    }
  }

  // One round; true when it completed.
  bool round() {
    SoakController::Counts before;
    {
      // Counted under the lock, so that no answer is halfway through.
      const auto lock = device_.LockExchanges();
      before = controller_->counts();
      device_.RefreshStatus();
    }
    const bool ended = controller_->wait([&](const SoakController::Counts& now) {
      return now.rounds > before.rounds || now.failures > before.failures;
    });
    EXPECT_TRUE(ended) << "a round neither completed nor failed";
    const bool completed = controller_->counts().rounds > before.rounds;
    note(completed ? "round completed" : "round failed");
    return completed;
  }

  int result_of_last_command() {
    int result = 0;
    int length = 0;
    device_.DeviceIoControl(1, nullptr, 0, &result, sizeof result, length);
    return result;
  }

  // One command between rounds, judged against what the simulator then holds.
  void command() {
    struct Target {
      const char* table;
      int address;
      std::uint16_t value;
    };
    std::vector<Target> targets;
    std::vector<std::uint8_t> in;
    const auto add_word = [&](std::uint16_t word) {
      in.push_back(static_cast<std::uint8_t>(word & 0xFF));
      in.push_back(static_cast<std::uint8_t>(word >> 8));
    };
    int code = 0;
    switch (random_() % 6) {
      case 0:
        code = random_() % 2 ? 100 : 102;
        targets.push_back({"coil", 14, static_cast<std::uint16_t>(code == 100)});
        break;
      case 1: {
        code = random_() % 2 ? 106 : 110;
        const auto setpoint = static_cast<std::uint16_t>(15 + random_() % 20);
        add_word(setpoint);
        targets.push_back({"hr", code == 106 ? 8 : 11, static_cast<std::uint16_t>(setpoint * 10)});
        break;
      }
      case 2: {
        code = 206;
        const int address = 8 + static_cast<int>(random_() % 6);
        const auto value = static_cast<std::uint16_t>(random_());
        add_word(static_cast<std::uint16_t>(address));
        add_word(value);
        targets.push_back({"hr", address, value});
        break;
      }
      case 3: {
        code = 210;
        const int address = 8 + static_cast<int>(random_() % 6);
        const int count = 1 + static_cast<int>(random_() % (14 - address));
        add_word(static_cast<std::uint16_t>(address));
        for (int i = 0; i < count; ++i) {
          const auto value = static_cast<std::uint16_t>(random_());
          add_word(value);
          targets.push_back({"hr", address + i, value});
        }
        break;
      }
      case 4: {
        code = 310;
        const int setpoint = 15 + static_cast<int>(random_() % 20);
        const std::string text =
            R"({"signal_id":"150800340010","SetValue":)" + std::to_string(setpoint) + "}";
        in.assign(text.begin(), text.end());
        targets.push_back({"hr", 11, static_cast<std::uint16_t>(setpoint * 10)});
        break;
      }
      default: {
        code = 320;
        const bool on = random_() % 2;
        const std::string text = on ? "601500201001" : "601500200001";
        in.assign(text.begin(), text.end());
        targets.push_back({"coil", 14, static_cast<std::uint16_t>(on)});
        break;
      }
    }
    SoakController::Counts before;
    {
      const auto lock = device_.LockExchanges();
      before = controller_->counts();
      int pending = 0;
      int length = 0;
      device_.DeviceIoControl(code, in.data(), static_cast<int>(in.size()), &pending,
                              sizeof pending, length);
    }
    const bool ended = controller_->wait([&](const SoakController::Counts& now) {
      return now.answers > before.answers || now.failures > before.failures;
    });
    EXPECT_TRUE(ended) << "command " << code << " neither answered nor failed";
    const int result = result_of_last_command();
    note("command " + std::to_string(code) + " result " + std::to_string(result));
    EXPECT_TRUE(result == -1 || result == 1 || result == 3) << result;
    for (const Target& target : targets) {
      const std::uint16_t held = read_back(target.table, target.address);
      if (result != 1) model_.unsettle(target.table, target.address);
      if (result == 1) {
        EXPECT_EQ(held, target.value) << "command " << code << " was confirmed but " << target.table
                                      << " " << target.address << " holds " << held;
      }
    }
    if (result == 1) ++confirmed_;
  }

  // Switches the faults now and then; late answers last for one round only.
  void switch_faults(int round) {
    if (late_answers_) {
      console("fault delay 0");
      late_answers_ = false;
    }
    if (round % 20 == 0) {
      console("clear faults");
      return;
    }
    if (random_() % 8 == 0)
      console(std::string("fault ") + kFaults[random_() % std::size(kFaults)]);
    if (random_() % 40 == 0) {
      console(std::string("fault ") + kLateAnswers);
      late_answers_ = true;
    }
  }

  std::mt19937 random_{20241218};
  std::unique_ptr<SimProcess> sim_;
  std::shared_ptr<SoakController> controller_ = std::make_shared<SoakController>();
  std::shared_ptr<BusLink> link_;
  TestKR40 device_;
  UnitModel model_;
  long confirmed_ = 0;
  std::deque<std::string> trail_;
  bool late_answers_ = false;
};

TEST_P(Soak, RecordsMatchTheUnitConfirmedCommandsAreAppliedAndTheHeapStaysFlat) {
  // Thousands of rounds of the device's diagnostics would drown the report.
  std::streambuf* const output = std::cout.rdbuf(nullptr);
  const int rounds = rounds_from_environment(GetParam().rounds);
  const int warm = rounds / 5;
  long completed = 0;
  long mismatched = 0;
  std::int64_t warm_heap = 0;
  int last = 0;
  {
    SnapshotReader reader(device_);
    for (int r = 1; r <= rounds && !HasFailure(); ++r) {
      switch_faults(r);
      if (r % 5 == 0) change_unit();
      if (r % 7 == 0) command();
      if (round()) {
        ++completed;
        std::vector<std::uint8_t> record = controller_->last_record();
        std::vector<std::uint8_t> expected = model_.expected_record(record);
        // Bytes 4..360: what the unit served; the data id and time stamp are the device's.
        if (!std::equal(record.begin() + 4, record.begin() + 361, expected.begin() + 4)) {
          if (++mismatched <= 3) {
            ADD_FAILURE() << "round " << r << ": " << differences(record, expected) << trail();
          }
        }
        for (const auto& [table, address] : model_.take_unsettled()) read_back(table, address);
      }
      if (r == warm) reader.paused([&] { warm_heap = live_heap_bytes(); });
      last = r;
    }
    if (last > warm) {  // a soak cut short by a failure says nothing of the heap
      std::int64_t end_heap = 0;
      reader.paused([&] { end_heap = live_heap_bytes(); });
      EXPECT_LE(end_heap - warm_heap, kHeapSlack)
          << "the heap grew from " << warm_heap << " to " << end_heap << " bytes after warm-up";
    }
    EXPECT_EQ(reader.bad_answers(), 0) << "of " << reader.queries() << " snapshot queries";
    EXPECT_GT(reader.queries(), 0);
  }
  EXPECT_EQ(mismatched, 0) << "of " << completed << " completed rounds";
  // The soak means something only if every kind of trouble happened and the
  // device still got through.
  EXPECT_GT(completed, rounds / 4);
  EXPECT_GT(confirmed_, 0);
  EXPECT_GT(controller_->failures_of(LinkError::timeout), 0);
  EXPECT_GT(controller_->failures_of(LinkError::exception), 0);
  EXPECT_GT(
      controller_->failures_of(LinkError::crc) + controller_->failures_of(LinkError::bad_answer),
      0);
  std::cout.rdbuf(output);
  std::cout << "soak: " << completed << " of " << rounds << " rounds completed, " << confirmed_
            << " commands confirmed, " << controller_->counts().failures << " exchanges failed\n";
}

INSTANTIATE_TEST_SUITE_P(Links, Soak,
                         ::testing::Values(SoakCase{Transport::tcp, 5000},
                                           SoakCase{Transport::pty, 3000}),
                         [](const ::testing::TestParamInfo<SoakCase>& param_info) {
                           return param_info.param.transport == Transport::tcp ? "Tcp" : "Pty";
                         });

}  // namespace

// The history writer's costs: records committed per second, and the CPU a
// stored record costs against a bare write of its 368 bytes to a file, both
// timed in turn within the same iterations.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.h"

namespace {

constexpr std::size_t kRecordSize = 368;
// What a site of 1000 devices at one round a second hands the writer in 200
// ms; it commits once a second, so its batches are larger and cost less a record.
constexpr int kBatch = 200;
constexpr double kSiteRecordsPerSecond = 1000;

// CPU seconds of the whole process, user and system: the writer's thread
// and the kernel's work for it included.
double process_cpu() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The run's own folder, taken away when the run ends.
const std::filesystem::path& scratch_dir() {
  static const struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("history_bench." + std::to_string(getpid()));
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder;
  return folder.path;
}

std::filesystem::path scratch(const std::string& name) {
  const auto& dir = scratch_dir();
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  return path;
}

// Records as a unit stamps them, one second apart, of `devices` devices in turn.
class Records {
 public:
  explicit Records(unsigned devices) : devices_(devices), record_(kRecordSize) {
    for (std::size_t i = 4; i < 361; ++i) record_[i] = static_cast<unsigned char>(i);
  }
  const unsigned char* next(unsigned& data_id) {
    data_id = 1 + n_ % devices_;
    const unsigned second = n_ / devices_;
    ++n_;
    for (int i = 0; i < 4; ++i) record_[i] = static_cast<unsigned char>(data_id >> (8 * i));
    const unsigned char stamp[7] = {0xEA,
                                    0x07,
                                    12,
                                    18,
                                    static_cast<unsigned char>(second / 3600 % 24),
                                    static_cast<unsigned char>(second / 60 % 60),
                                    static_cast<unsigned char>(second % 60)};
    std::copy(std::begin(stamp), std::end(stamp), record_.begin() + 361);
    return record_.data();
  }

 private:
  unsigned devices_;
  unsigned n_ = 0;
  std::vector<unsigned char> record_;
};

HistoryStore::Options quiet(std::chrono::milliseconds gap) {
  HistoryStore::Options options;
  options.commit_gap = gap;
  options.say = [](const std::string&) {};
  return options;
}

void add_batch(HistoryStore& store, Records& records, int n) {
  for (int i = 0; i < n; ++i) {
    unsigned data_id = 0;
    const unsigned char* record = records.next(data_id);
    store.add(data_id, record, kRecordSize);
  }
  if (!store.flush(std::chrono::seconds(30))) throw std::runtime_error("the writer did not commit");
}

// Records committed per second of the clock, batches of the size given, as
// fast as the writer takes them.
void BM_HistoryCommitted(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  HistoryStore store({scratch("committed.db").string(), 0}, kRecordSize,
                     quiet(std::chrono::milliseconds(0)));
  Records records(1000);
  for (auto _ : state) add_batch(store, records, batch);
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * batch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HistoryCommitted)->Arg(1)->Arg(kBatch)->Arg(1000)->UseRealTime();

// The goal: a stored record against a bare write of its bytes, CPU per record
// of each timed in turn; and what 1000 devices at one round a second cost
// the writer, as a share of one core. `state.range(0)` 1: the database at its
// size limit, so that the writer also deletes the oldest as it goes.
void BM_GoalStoreVersusWrite(benchmark::State& state) {
  const bool at_limit = state.range(0) == 1;
  const std::string db = scratch(at_limit ? "limit.db" : "goal.db").string();
  Records records(1000);
  if (at_limit) {
    HistoryStore fill({db, 0}, kRecordSize, quiet(std::chrono::milliseconds(0)));
    for (int i = 0; i < 40; ++i) add_batch(fill, records, 1000);  // a little over 16 MB
  }
  HistoryStore::Options options = quiet(std::chrono::milliseconds(0));
  options.retention_every = std::chrono::seconds(1);
  HistoryStore store({db, 0, at_limit ? std::optional<std::int64_t>(16) : std::nullopt},
                     kRecordSize, options);
  // Down to the limit before the clock starts: then each record stored
  // makes a record deleted.
  if (at_limit) std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::int64_t deleted_before = store.counters().deleted;
  const std::string file = scratch("bare.records").string();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + file);
  std::vector<unsigned char> bare(kRecordSize, 7);
  double store_cpu = 0, write_cpu = 0;
  bool store_first = true;
  for (auto _ : state) {
    for (int part = 0; part < 2; ++part) {
      const bool storing = (part == 0) == store_first;
      const double start = process_cpu();
      if (storing) {
        add_batch(store, records, kBatch);
      } else {
        for (int i = 0; i < kBatch; ++i) {
          if (::write(fd, bare.data(), bare.size()) != static_cast<ssize_t>(bare.size())) {
            throw std::runtime_error("cannot write " + file);
          }
        }
      }
      const double took = process_cpu() - start;
      (storing ? store_cpu : write_cpu) += took;
      if (storing) state.SetIterationTime(took);
    }
    store_first = !store_first;
  }
  ::close(fd);
  const double records_done = static_cast<double>(state.iterations()) * kBatch;
  state.counters["store_ns_per_record"] = store_cpu / records_done * 1e9;
  state.counters["write_ns_per_record"] = write_cpu / records_done * 1e9;
  state.counters["x_write"] = store_cpu / write_cpu;
  state.counters["core_share_1000_devices"] = store_cpu / records_done * kSiteRecordsPerSecond;
  state.counters["deleted_per_record"] =
      static_cast<double>(store.counters().deleted - deleted_before) / records_done;
}
BENCHMARK(BM_GoalStoreVersusWrite)->ArgName("at_size_limit")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();

// Writes records into a history database as fast as the store takes them
// and says on standard output how many are committed, until it is killed.
//   history_writer_child DB RUN
// The records of run RUN carry data id RUN and their number in bytes 4..7;
// the N-th is stamped N seconds after 2026-12-18 00:00:00 UTC.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: history_writer_child DB RUN\n");
    return 2;
  }
  const unsigned run = static_cast<unsigned>(std::atoi(argv[2]));
  HistoryStore::Options options;
  options.commit_gap = std::chrono::milliseconds(1);
  options.batch_records = 50;
  options.queue_records = 1 << 20;  // nothing lost: every record added is committed in turn
  HistoryStore store({argv[1], 0}, 368, options);
  std::vector<unsigned char> record(368);
  std::int64_t told = 0;
  for (unsigned n = 0;; ++n) {
    for (int i = 0; i < 4; ++i) {
      record[i] = static_cast<unsigned char>(run >> (8 * i));
      record[4 + i] = static_cast<unsigned char>(n >> (8 * i));
    }
    for (std::size_t i = 8; i < 361; ++i) record[i] = static_cast<unsigned char>(n + i);
    // A second per record from 2026-12-18 00:00:00, as the unit stamps it.
    const std::time_t time = 1797552000 + n;
    std::tm fields{};
    gmtime_r(&time, &fields);
    const int year = fields.tm_year + 1900;
    const int stamp[7] = {year & 0xFF,    year >> 8,     fields.tm_mon + 1, fields.tm_mday,
                          fields.tm_hour, fields.tm_min, fields.tm_sec};
    std::copy(std::begin(stamp), std::end(stamp), record.begin() + 361);
    store.add(run, record.data(), record.size());
    const std::int64_t stored = store.counters().stored;
    if (stored != told) {
      told = stored;
      std::printf("stored %lld\n", static_cast<long long>(stored));
      std::fflush(stdout);
    }
    if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

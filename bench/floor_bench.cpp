#include "bench/floor.h"

#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/figures.h"

namespace {

// The eleven answers of a round: how many items each carries and whether they
// are 16-bit registers or one-byte inputs, in record order.
struct Answer {
  int count;
  bool words;
};
constexpr Answer kAnswers[] = {
    {65, true}, {9, true},  {1, true},  {1, true},   {1, false},   {11, false},
    {5, false}, {6, false}, {4, false}, {60, false}, {118, false},
};
constexpr int kPoints = 126;
constexpr std::size_t kFirstFlag = 157;  // the first discrete-input byte

}  // namespace

Floor::Floor() : sink_(empty_sink()) {
  for (int i = 0; i < 65; ++i) registers_[i] = static_cast<std::uint16_t>(200 + i);
  for (int i = 0; i < 118; ++i) bits_[i] = i % 7 == 0 ? 1 : 0;
  for (int i = 0; i < kPoints; ++i) {
    points_.push_back(
        {"601400101" + std::to_string(100 + i), "其它故障告警", "送风温湿度板通讯掉线"});
  }
}

void Floor::operator()() {
  benchmark::DoNotOptimize(registers_);
  benchmark::DoNotOptimize(bits_);
  std::uint8_t* into = kr40::bytes(record_);
  std::size_t offset = 4;
  for (const Answer& answer : kAnswers) {
    if (answer.words) {
      for (int i = 0; i < answer.count; ++i) {
        into[offset + 2 * i] = static_cast<std::uint8_t>(registers_[i] & 0xFF);
        into[offset + 2 * i + 1] = static_cast<std::uint8_t>(registers_[i] >> 8);
      }
      offset += 2 * static_cast<std::size_t>(answer.count);
    } else {
      std::memcpy(into + offset, bits_, static_cast<std::size_t>(answer.count));
      offset += static_cast<std::size_t>(answer.count);
    }
  }
  benchmark::ClobberMemory();
  for (int i = 0; i < kPoints; ++i) {
    const Point& p = points_[static_cast<std::size_t>(i)];
    sink_.check(2, p.code, p.code, p.category, p.name, into[kFirstFlag + i] != 0,
                static_cast<unsigned short>(i + 1));
  }
}

namespace {

void BM_Floor(benchmark::State& state) {
  Floor floor;
  for (auto _ : state) floor();
}
BENCHMARK(BM_Floor)->Name(figures::kFloor);

}  // namespace

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/floor_sink.h"
#include "kr40/record.h"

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

struct Point {
  std::string code, category, name;
};

// The least a round can cost: the answers copied into a record and one virtual
// call per alarm point, with every string built beforehand.
void BM_Floor(benchmark::State& state) {
  std::uint16_t registers[65];
  std::uint8_t bits[118];
  for (int i = 0; i < 65; ++i) registers[i] = static_cast<std::uint16_t>(200 + i);
  for (int i = 0; i < 118; ++i) bits[i] = i % 7 == 0 ? 1 : 0;
  std::vector<Point> points;
  for (int i = 0; i < kPoints; ++i) {
    points.push_back(
        {"601400101" + std::to_string(100 + i), "其它故障告警", "送风温湿度板通讯掉线"});
  }
  CheckSink& sink = empty_sink();
  KR40_Data_t record{};
  std::uint8_t* into = kr40::bytes(record);
  for (auto _ : state) {
    benchmark::DoNotOptimize(registers);
    benchmark::DoNotOptimize(bits);
    std::size_t offset = 4;
    for (const Answer& answer : kAnswers) {
      if (answer.words) {
        for (int i = 0; i < answer.count; ++i) {
          into[offset + 2 * i] = static_cast<std::uint8_t>(registers[i] & 0xFF);
          into[offset + 2 * i + 1] = static_cast<std::uint8_t>(registers[i] >> 8);
        }
        offset += 2 * static_cast<std::size_t>(answer.count);
      } else {
        std::memcpy(into + offset, bits, static_cast<std::size_t>(answer.count));
        offset += static_cast<std::size_t>(answer.count);
      }
    }
    benchmark::ClobberMemory();
    for (int i = 0; i < kPoints; ++i) {
      const Point& p = points[static_cast<std::size_t>(i)];
      sink.check(2, p.code, p.code, p.category, p.name, into[kFirstFlag + i] != 0,
                 static_cast<unsigned short>(i + 1));
    }
  }
  benchmark::DoNotOptimize(record);
}
BENCHMARK(BM_Floor)->Name(figures::kFloor);

}  // namespace

// Search throughput on page-cached files, the tool's own search beside the
// plain byte-at-a-time scan (one read per byte through the buffered stream,
// a position query, a read of the pattern's tail and a seek back for every
// candidate). Prints GB/s for each, then how many times faster the tool is.
// Then the search alone in memory, on data made for each of its ways (the
// candidates and their verifier, the literal run, the linear scan), with
// each set of vector instructions.
//
//   build/bench/search_bench [--benchmark_filter=...] [--folder=DIR]
//
// The data files (about 1.9 GB in all) go to DIR, the system's temporary
// folder by default, and are removed at the end.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "apply/scan.hpp"
#include "apply/scan_parts.hpp"
#include "apply/target.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr unsigned char kAny = 0x2E;

// The plain scan, where every candidate costs a seek back.
std::int16_t ReferenceScan(std::FILE* file, std::span<const unsigned char> pattern,
                           std::int64_t* position) {
  std::array<unsigned char, 300> compare{};
  const auto tail = pattern.subspan(1);
  for (;;) {
    const int value = std::fgetc(file);
    if (value == EOF) return 0;
    if (value != pattern[0]) continue;
    const std::int64_t after = CurrentPosition(file);
    if (std::fread(compare.data(), 1, tail.size(), file) != tail.size()) return 0;
    if (StringMatch(tail, std::span(compare).first(tail.size())) != 0) {
      *position = after - 1;
      return 1;
    }
    SeekTo(file, after);
  }
}

Bytes Repeated(unsigned char byte, std::size_t count, unsigned char last) {
  Bytes bytes(count, byte);
  bytes.back() = last;
  return bytes;
}

// The example pattern of the tool's own help text.
const Bytes kExamplePattern = {0x80, 0xFC, 0x01, 0x74, 0x02, kAny, kAny, kAny,
                               kAny, kAny, kAny, 0xBB, kAny, kAny, 0xE8};

Bytes RandomBytes(std::size_t size) {
  Bytes bytes(size);
  std::mt19937_64 random(1);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
  return bytes;
}

// Code-like data built from 16-bit x86 instruction fragments, among them
// the pattern's own bytes and its beginnings, so that its first and rarest
// bytes, and pairs of them, are common. The pattern itself ends the data.
Bytes CodeLikeBytes(std::size_t size) {
  static const std::vector<Bytes> kFragments = {
      {0x80, 0xFC, 0x01, 0x74, 0x02},  // cmp ah,1 / je: the pattern's start
      {0x80, 0xFC, 0x02, 0x75, 0x05},
      {0xBB, 0x10, 0x00},              // mov bx,
      {0xE8, 0x4A, 0x01},              // call
      {0xB4, 0x09, 0xCD, 0x21},        // mov ah,9 / int 21h
      {0x8B, 0x46, 0xFC},              // mov ax,[bp-4]
      {0x89, 0x46, 0xFE},
      {0x74, 0x02}, {0xEB, 0x03}, {0x50}, {0x58}, {0xC3}, {0x01, 0xC3},
      {0x3C, 0x01}, {0x2E, 0xA1, 0x02, 0x01}, {0x26, 0x8A, 0x07}, {0x00, 0x00},
      {0xFF, 0x76, 0x04}, {0x83, 0xC4, 0x02}, {0xBB, 0xE8, 0xFC, 0x80}};
  Bytes bytes;
  bytes.reserve(size);
  std::mt19937 random(2);
  std::uniform_int_distribution<std::size_t> pick(0, kFragments.size() - 1);
  while (bytes.size() + 16 < size) {
    const Bytes& fragment = kFragments[pick(random)];
    bytes.insert(bytes.end(), fragment.begin(), fragment.end());
  }
  bytes.resize(size - kExamplePattern.size(), 0x90);
  // The fragments can line up into the pattern by chance: such places get
  // a different last byte, so that the whole file is searched.
  for (std::size_t i = 0; i + kExamplePattern.size() <= bytes.size(); ++i) {
    if (bytes[i] == kExamplePattern[0] &&
        StringMatch(std::span(kExamplePattern).subspan(1),
                    std::span(bytes).subspan(i + 1, kExamplePattern.size() - 1)) != 0) {
      bytes[i + kExamplePattern.size() - 1] ^= 1;
    }
  }
  for (const unsigned char b : kExamplePattern) bytes.push_back(b == kAny ? 0x90 : b);
  return bytes;
}

// kRun bytes 97, then 41 and 00, over and over.
template <std::size_t kRun>
Bytes Cycles(std::size_t size) {
  Bytes bytes(size, 0x97);
  for (std::size_t i = kRun; i + 1 < size; i += kRun + 2) {
    bytes[i] = 0x41;
    bytes[i + 1] = 0x00;
  }
  return bytes;
}

struct DataSet {
  const char* name;
  Bytes pattern;
  Bytes (*make)(std::size_t size);
  std::size_t size;           // for the tool's search
  std::size_t referenceSize;  // for the plain scan, which may be far slower
};

const std::vector<DataSet>& DataSets() {
  static const std::vector<DataSet> sets = {
      {"a_random_absent", kExamplePattern, RandomBytes, 256 * kMiB, 256 * kMiB},
      {"b_code_like", kExamplePattern, CodeLikeBytes, 256 * kMiB, 256 * kMiB},
      // Every byte starts a candidate for a scan on the first byte.
      {"c_all_80", Repeated(0x80, 16, 0x81),
       [](std::size_t size) { return Bytes(size, 0x80); }, 256 * kMiB, 8 * kMiB},
      // 97 is the byte the prefilter likes best: every place is a candidate
      // for it, and each fails only at the last pattern byte.
      {"d_prefilter_adversary", Repeated(0x97, 16, 0x00),
       [](std::size_t size) { return Bytes(size, 0x97); }, 256 * kMiB, 8 * kMiB},
      {"d_prefilter_adversary_150", Repeated(0x97, 150, 0x00),
       [](std::size_t size) { return Bytes(size, 0x97); }, 256 * kMiB, 8 * kMiB},
      // The pair counted from the data comes densely too: one candidate in
      // every cycle, each failing at the 41. The linear scan's own speed.
      {"e_both_pairs_dense", Repeated(0x97, 16, 0x00), Cycles<14>, 256 * kMiB, 8 * kMiB},
      {"e_both_pairs_dense_150", Repeated(0x97, 150, 0x00), Cycles<148>, 256 * kMiB,
       8 * kMiB},
  };
  return sets;
}

fs::path dataFolder = fs::temp_directory_path();

fs::path DataFile(const DataSet& set, std::size_t size) {
  const fs::path path =
      dataFolder / ("search_bench_" + std::string(set.name) + "_" + std::to_string(size));
  if (!fs::exists(path) || fs::file_size(path) != size) {
    const Bytes bytes = set.make(size);
    FilePtr file(std::fopen(path.c_str(), "wb"));
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  }
  return path;
}

using SearchFunction = std::int16_t (*)(std::FILE*, std::span<const unsigned char>,
                                        std::int64_t*);

std::int16_t ToolSearch(std::FILE* file, std::span<const unsigned char> pattern,
                        std::int64_t* position) {
  return fpatmatch(file, pattern, position);
}

void Search(benchmark::State& state, const DataSet& set, SearchFunction search,
            std::size_t size) {
  FilePtr file(std::fopen(DataFile(set, size).c_str(), "rb"));
  std::int64_t position = -1;
  for (auto _ : state) {
    std::rewind(file.get());
    benchmark::DoNotOptimize(search(file.get(), set.pattern, &position));
  }
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(size) / 1e9,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(position < 0 ? "absent" : "found at " + std::to_string(position));
}

enum class Way { kWhole, kRun, kLinear };

// Data for the search in memory, made against one way of the search: a
// cycle of bytes repeated to 1 MiB, and the pattern it lacks; the whole
// search runs on it, or the way on its own.
struct MemorySet {
  const char* name;
  Bytes pattern;
  Bytes (*make)();
  Way way = Way::kWhole;
};

Bytes CycleOf(const Bytes& cycle) {
  Bytes bytes(kMiB);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = cycle[i % cycle.size()];
  return bytes;
}

Bytes Then(Bytes bytes, std::initializer_list<unsigned char> more) {
  bytes.insert(bytes.end(), more);
  return bytes;
}

const std::vector<MemorySet>& MemorySets() {
  static const std::vector<MemorySet> sets = {
      {"random", kExamplePattern, [] { return RandomBytes(kMiB); }},
      // A candidate in every cycle, each rejected by the first comparison:
      // the verifier's cost per candidate.
      {"verifier", Repeated(0x81, 149, 0x00),
       [] { return CycleOf(Then(Bytes(147, 0x81), {0x41, 0x00})); }},
      // Every place a candidate: the run's two-way search.
      {"run", Bytes(149, 0x81), [] { return CycleOf(Then(Bytes(148, 0x81), {0x41})); },
       Way::kRun},
      // No literal run: the linear scan, one 64-bit word of state and two.
      {"linear_1_word", Then(Bytes(31, 0x81), {kAny, 0x00}),
       [] { return CycleOf(Then(Bytes(30, 0x81), {0x41})); }, Way::kLinear},
      {"linear_2_words",
       [] {
         Bytes pattern;
         for (int i = 0; i < 49; ++i) pattern.insert(pattern.end(), {0x81, kAny});
         return Then(pattern, {0x00});
       }(),
       [] {
         Bytes cycle;
         std::mt19937 random(3);
         for (int i = 0; i < 49; ++i) {
           cycle.insert(cycle.end(), {0x81, static_cast<unsigned char>(random())});
         }
         return CycleOf(Then(cycle, {0x41}));
       },
       Way::kLinear},
  };
  return sets;
}

// The search alone, on one core, over data already in the cache, as each
// block is once it has been read: the whole search, or one of the ways
// after the candidates on its own, with each set of vector instructions
// this processor has, and with none, the path of processors without them.
void SearchInMemory(benchmark::State& state, const MemorySet& set, Vectors vectors) {
  const Bytes data = set.make();
  static SearchPlan plan;
  PlanSearch(set.pattern, plan, vectors);
  for (auto _ : state) {
    switch (set.way) {
      case Way::kWhole: benchmark::DoNotOptimize(FindFirst(plan, data)); break;
      case Way::kRun:
        benchmark::DoNotOptimize(
            scan::FindThroughRun(plan, data, 0, std::numeric_limits<std::size_t>::max()));
        break;
      case Way::kLinear: benchmark::DoNotOptimize(plan.linearScan(plan, data, 0)); break;
    }
  }
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(data.size()) / 1e9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// Keeps each run's throughput for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) throughput_[run.run_name.function_name] = run.counters.at("GB/s");
  }

  void PrintRatios() const {
    std::printf("\n%-28s %10s %10s %8s\n", "data", "tool GB/s", "plain GB/s", "ratio");
    for (const DataSet& set : DataSets()) {
      const auto tool = throughput_.find(std::string(set.name) + "/tool");
      const auto plain = throughput_.find(std::string(set.name) + "/plain");
      if (tool == throughput_.end() || plain == throughput_.end()) continue;
      std::printf("%-28s %10.2f %10.3f %7.0fx\n", set.name, tool->second.value,
                  plain->second.value, tool->second.value / plain->second.value);
    }
  }

 private:
  std::map<std::string, benchmark::Counter> throughput_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--folder=", 0) == 0) dataFolder = arg.substr(9);
  }
  for (const DataSet& set : DataSets()) {
    benchmark::RegisterBenchmark((std::string(set.name) + "/tool").c_str(), Search, set,
                                 ToolSearch, set.size)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string(set.name) + "/plain").c_str(), Search, set,
                                 ReferenceScan, set.referenceSize)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  const std::pair<const char*, Vectors> kVectorSets[] = {
      {"portable", Vectors::kNone}, {"sse2", Vectors::kSse2}, {"avx2", Vectors::kAvx2}};
  for (const MemorySet& set : MemorySets()) {
    for (const auto& [vectorName, vectors] : kVectorSets) {
      if (vectors > BestVectors()) continue;
      benchmark::RegisterBenchmark(
          ("memory_" + std::string(set.name) + "/" + vectorName).c_str(), SearchInMemory, set,
          vectors)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  for (const auto& entry : fs::directory_iterator(dataFolder)) {
    if (entry.path().filename().string().rfind("search_bench_", 0) == 0) fs::remove(entry.path());
  }
  benchmark::Shutdown();
}

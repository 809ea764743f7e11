// The store keeps every value as the pretty JSON of its byte string. This benchmark measures,
// for a 300-byte value, writing and reading that JSON through the data model against the bare
// baselines measured in the same run, and prints the ratios:
//   write: JsonBinaryFormat{pretty} serialise  vs  a bare std::to_chars loop writing the same text
//   read:  JsonBinaryFormat with_deserialiser into a byte string  vs  bare simdjson On-Demand
//          iteration over the same document
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vando/format/binary_format.h"
#include "vando/serde/impls.h"

namespace {

using vando::format::Bytes;
using vando::format::JsonBinaryFormat;

const std::vector<std::uint8_t>& value() {
  static const std::vector<std::uint8_t> v = [] {
    std::mt19937 rng(42);
    std::vector<std::uint8_t> out(300);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  }();
  return v;
}

// The pretty JSON of the value, written by hand into a raw buffer: the baseline writer.
void bare_write(const std::vector<std::uint8_t>& v, std::string& out) {
  out.resize(2 + v.size() * 7 + 1);  // "[\n", then at most "  255,\n" per byte, then "]"
  char* p = out.data();
  *p++ = '[';
  *p++ = '\n';
  for (std::size_t i = 0; i < v.size(); ++i) {
    *p++ = ' ';
    *p++ = ' ';
    p = std::to_chars(p, p + 3, v[i]).ptr;
    if (i + 1 < v.size()) *p++ = ',';
    *p++ = '\n';
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void BM_write_bare_to_chars(benchmark::State& state) {
  std::string out;
  out.reserve(4096);
  for (auto _ : state) {
    bare_write(value(), out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_write_data_model(benchmark::State& state) {
  JsonBinaryFormat format{true};
  vando::serde::BytesRef ref{value()};
  for (auto _ : state) {
    auto bytes = format.serialise(ref);
    benchmark::DoNotOptimize(bytes->data());
  }
}

std::string document() {
  std::string s;
  bare_write(value(), s);
  return s;
}

void BM_read_bare_simdjson(benchmark::State& state) {
  simdjson::padded_string doc(document());
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    simdjson::ondemand::document d;
    if (parser.iterate(doc).get(d)) state.SkipWithError("parse");
    simdjson::ondemand::array a;
    if (d.get_array().get(a)) state.SkipWithError("array");
    std::uint64_t sum = 0;
    for (auto e : a) {
      std::uint64_t x = 0;
      if (e.get_uint64().get(x)) state.SkipWithError("element");
      sum += x;
    }
    benchmark::DoNotOptimize(sum);
  }
}

void BM_read_data_model(benchmark::State& state) {
  std::string text = document();
  Bytes doc(text.begin(), text.end());
  JsonBinaryFormat format{true};
  for (auto _ : state) {
    auto r = format.with_deserialiser(doc, [](vando::serde::Deserializer& d) {
      return vando::serde::Deserialize<vando::serde::ByteBuf>::deserialize(d);
    });
    if (!r || r->bytes.size() != 300) state.SkipWithError("read");
    benchmark::DoNotOptimize(r->bytes.data());
  }
}

BENCHMARK(BM_write_bare_to_chars);
BENCHMARK(BM_write_data_model);
BENCHMARK(BM_read_bare_simdjson);
BENCHMARK(BM_read_data_model);

// Collects the time per iteration of each benchmark to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  // The data-model writer must produce exactly the baseline's text.
  std::string expected = document();
  auto written = JsonBinaryFormat{true}.serialise(vando::serde::BytesRef{value()});
  if (!written || std::string(written->begin(), written->end()) != expected) {
    std::fprintf(stderr, "the data-model writer does not produce the baseline's text\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double w = reporter.ns["BM_write_bare_to_chars"] / reporter.ns["BM_write_data_model"];
  double r = reporter.ns["BM_read_bare_simdjson"] / reporter.ns["BM_read_data_model"];
  std::printf("\npretty JSON of a 300-byte value (%zu bytes of text)\n", expected.size());
  std::printf("%-44s %8s\n", "throughput ratio (data model / bare)", "ratio");
  std::printf("%-44s %8.2f  (target >= 0.50)\n", "write: serialise vs std::to_chars loop", w);
  std::printf("%-44s %8.2f  (target >= 0.50)\n", "read: with_deserialiser vs simdjson On-Demand",
              r);
  return 0;
}

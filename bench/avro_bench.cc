// Encoding plus decoding one Avro record with our engine against Debian's Avro C library, in the
// same run, on the record
//   {"id": long, "name": string, "values": array of 8 doubles, "counts": map of 4 longs}
// Each iteration, on each side, does the whole round trip:
//   ours:    build an AvroValue record (the 8 doubles, the 4 map entries, the strings), encode it
//            with `encode` (checked and shaped against the schema, written to a new byte
//            vector), then `decode` those bytes with the same schema into a new AvroValue.
//   C (new): create a generic value of the record class, fill it through avro_value_set_* /
//            avro_value_append / avro_value_add, write it with avro_value_write into a memory
//            writer over a buffer, create a second generic value and avro_value_read the bytes
//            back into it through a memory reader, then release both values.
//   C (reused): the same, but the two generic values are created once and avro_value_reset at
//            the start of every iteration (the library's cheapest way to do the round trip; its
//            ratio is shown for information).
// Neither side keeps anything decoded from one iteration to the next. Before timing, both sides
// must write exactly the same bytes and read back a value equal to the one they wrote. The
// printed ratio is throughput (ours / C library), from the median CPU time of five
// repetitions (the work is single-threaded, and CPU time leaves out the waits a shared machine
// adds to the wall time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <avro.h>
}

#include "vando/avro/decode.h"
#include "vando/avro/encode.h"
#include "vando/avro/parser.h"
#include "vando/avro/schema.h"
#include "vando/avro/validate.h"
#include "vando/avro/value.h"

namespace {

using vando::avro::AvroValue;

constexpr std::string_view kSchema = R"({"type":"record","name":"Sample","fields":[
  {"name":"id","type":"long"},
  {"name":"name","type":"string"},
  {"name":"values","type":{"type":"array","items":"double"}},
  {"name":"counts","type":{"type":"map","values":"long"}}]})";

constexpr std::int64_t kId = 1234567890123;
constexpr std::string_view kName = "sensor-array-north-17";
constexpr std::array<double, 8> kValues = {0.5, -1.25, 3.14159, 2.71828, 1e10, -7.0, 42.0, 0.001};
constexpr std::array<std::string_view, 4> kKeys = {"alpha", "beta", "gamma", "delta"};
constexpr std::array<std::int64_t, 4> kCounts = {1, -300, 70000, 1LL << 40};

const vando::avro::Schema& our_schema() {
  static const vando::avro::Schema s = [] {
    auto r = vando::avro::parse_schema_json(kSchema);
    if (!r) {
      std::fprintf(stderr, "our parser refuses the schema\n");
      std::exit(1);
    }
    return std::move(*r);
  }();
  return s;
}

AvroValue build_ours() {
  std::vector<AvroValue> values;
  values.reserve(kValues.size());
  for (double d : kValues) values.push_back(AvroValue::double_(d));
  AvroValue::Entries counts;
  counts.reserve(kKeys.size());
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    counts.push_back({std::string(kKeys[i]), AvroValue::long_(kCounts[i])});
  }
  AvroValue::Entries fields;
  fields.reserve(4);
  fields.push_back({"id", AvroValue::long_(kId)});
  fields.push_back({"name", AvroValue::string(std::string(kName))});
  fields.push_back({"values", AvroValue::array(std::move(values))});
  fields.push_back({"counts", AvroValue::map(std::move(counts))});
  return AvroValue::record(std::move(fields));
}

// The C library's schema, record class and a reusable writer and reader.
struct CSide {
  avro_schema_t schema = nullptr;
  avro_value_iface_t* iface = nullptr;
  avro_writer_t writer = nullptr;
  avro_reader_t reader = nullptr;
  std::array<char, 512> buf{};

  CSide() {
    if (avro_schema_from_json_length(kSchema.data(), kSchema.size(), &schema) != 0) {
      std::fprintf(stderr, "the C library refuses the schema: %s\n", avro_strerror());
      std::exit(1);
    }
    iface = avro_generic_class_from_schema(schema);
    writer = avro_writer_memory(buf.data(), static_cast<int64_t>(buf.size()));
    reader = avro_reader_memory(buf.data(), 0);
  }
  ~CSide() {
    avro_reader_free(reader);
    avro_writer_free(writer);
    avro_value_iface_decref(iface);
    avro_schema_decref(schema);
  }

  // Fills an empty record value; false on any failure.
  static bool fill(avro_value_t* rec) {
    avro_value_t field, item;
    if (avro_value_get_by_index(rec, 0, &field, nullptr) || avro_value_set_long(&field, kId)) {
      return false;
    }
    if (avro_value_get_by_index(rec, 1, &field, nullptr) ||
        avro_value_set_string_len(&field, kName.data(), kName.size() + 1)) {
      return false;
    }
    if (avro_value_get_by_index(rec, 2, &field, nullptr)) return false;
    for (double d : kValues) {
      if (avro_value_append(&field, &item, nullptr) || avro_value_set_double(&item, d)) {
        return false;
      }
    }
    if (avro_value_get_by_index(rec, 3, &field, nullptr)) return false;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      // The keys are NUL-terminated literals.
      if (avro_value_add(&field, kKeys[i].data(), &item, nullptr, nullptr) ||
          avro_value_set_long(&item, kCounts[i])) {
        return false;
      }
    }
    return true;
  }

  // Writes `in` into buf; the number of bytes, or -1.
  int64_t write(avro_value_t* in) {
    avro_writer_memory_set_dest(writer, buf.data(), static_cast<int64_t>(buf.size()));
    if (avro_value_write(writer, in)) return -1;
    return avro_writer_tell(writer);
  }

  bool read(int64_t len, avro_value_t* out) {
    avro_reader_memory_set_source(reader, buf.data(), len);
    return avro_value_read(reader, out) == 0;
  }
};

void BM_ours(benchmark::State& state) {
  const vando::avro::Schema& schema = our_schema();
  for (auto _ : state) {
    auto bytes = vando::avro::encode(build_ours(), schema);
    if (!bytes) {
      state.SkipWithError("encode");
      break;
    }
    auto decoded = vando::avro::decode(*bytes, schema);
    if (!decoded) {
      state.SkipWithError("decode");
      break;
    }
    benchmark::DoNotOptimize(&*decoded);
  }
}

void BM_c_library_new_values(benchmark::State& state) {
  CSide c;
  for (auto _ : state) {
    avro_value_t in, out;
    if (avro_generic_value_new(c.iface, &in)) {
      state.SkipWithError("value");
      break;
    }
    bool ok = CSide::fill(&in);
    int64_t len = ok ? c.write(&in) : -1;
    avro_value_decref(&in);
    if (len < 0 || avro_generic_value_new(c.iface, &out)) {
      state.SkipWithError("write");
      break;
    }
    ok = c.read(len, &out);
    benchmark::DoNotOptimize(out.self);
    avro_value_decref(&out);
    if (!ok) {
      state.SkipWithError("read");
      break;
    }
  }
}

void BM_c_library_reused_values(benchmark::State& state) {
  CSide c;
  avro_value_t in, out;
  if (avro_generic_value_new(c.iface, &in) || avro_generic_value_new(c.iface, &out)) {
    state.SkipWithError("value");
    return;
  }
  for (auto _ : state) {
    avro_value_reset(&in);
    avro_value_reset(&out);
    int64_t len = CSide::fill(&in) ? c.write(&in) : -1;
    if (len < 0 || !c.read(len, &out)) {
      state.SkipWithError("round trip");
      break;
    }
    benchmark::DoNotOptimize(out.self);
  }
  avro_value_decref(&in);
  avro_value_decref(&out);
}

// Five repetitions each; the ratios use their medians, which a busy machine disturbs less.
BENCHMARK(BM_ours)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_c_library_new_values)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_c_library_reused_values)->Repetitions(5)->ReportAggregatesOnly(true);

// Collects the time per iteration of each benchmark to print the ratios at the end: the median
// of its repetitions, or the single run when repetitions are turned off.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration && !median.contains(name)) {
        ns[name] = r.GetAdjustedCPUTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns[name] = r.GetAdjustedCPUTime();
        median.insert(name);
      }
    }
  }
  std::set<std::string> median;
  std::map<std::string, double> ns;
};

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  char cell[4];
  for (std::uint8_t x : b) {
    std::snprintf(cell, sizeof cell, "%02x ", x);
    s += cell;
  }
  return s;
}

// Both sides must write the same bytes and read back what they wrote.
bool same_bytes_and_round_trips() {
  const vando::avro::Schema& schema = our_schema();
  AvroValue value = build_ours();
  auto ours = vando::avro::encode(value, schema);
  if (!ours) {
    std::fprintf(stderr, "our encode fails\n");
    return false;
  }
  auto shaped = vando::avro::resolve_for_schema(value, schema);
  auto decoded = vando::avro::decode(*ours, schema);
  if (!shaped || !decoded || !(*decoded == *shaped)) {
    std::fprintf(stderr, "our decode does not give back the value\n");
    return false;
  }

  CSide c;
  avro_value_t in, out;
  if (avro_generic_value_new(c.iface, &in) || avro_generic_value_new(c.iface, &out)) return false;
  bool ok = CSide::fill(&in);
  int64_t len = ok ? c.write(&in) : -1;
  ok = len >= 0 && c.read(len, &out) && avro_value_equal(&in, &out);
  avro_value_decref(&in);
  avro_value_decref(&out);
  if (!ok) {
    std::fprintf(stderr, "the C library's round trip fails: %s\n", avro_strerror());
    return false;
  }
  std::span<const std::uint8_t> theirs(reinterpret_cast<const std::uint8_t*>(c.buf.data()),
                                       static_cast<std::size_t>(len));
  if (!std::equal(ours->begin(), ours->end(), theirs.begin(), theirs.end())) {
    std::fprintf(stderr, "the encodings differ:\n  ours: %s\n  C:    %s\n", hex(*ours).c_str(),
                 hex(theirs).c_str());
    return false;
  }
  std::printf("both sides write the same %zu bytes\n", ours->size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!same_bytes_and_round_trips()) return 1;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.ns["BM_ours"];
  const double fresh = reporter.ns["BM_c_library_new_values"] / ours;
  const double reused = reporter.ns["BM_c_library_reused_values"] / ours;
  std::printf("\nencode + decode of {long, string, 8 doubles, map of 4 longs}\n");
  std::printf("%-52s %8s\n", "throughput ratio (ours / Avro C library)", "ratio");
  std::printf("%-52s %8.2f  (target >= 1.00)\n", "round trip, new values per iteration", fresh);
  std::printf("%-52s %8.2f  (for information)\n", "vs the C library reusing its values", reused);
  return 0;
}

// Binary formats: how a store turns a value into a byte string and reads it back.
//
// JsonBinaryFormat writes UTF-8 JSON (compact or pretty); SerdeBinaryFormat writes the compact
// binary layout in either byte order; AnyBinaryFormat names one of the two and is itself a
// serialisable configuration value (a store's description says which format it uses).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vando/error/result.h"
#include "vando/serde/de.h"
#include "vando/serde/function_ref.h"
#include "vando/serde/ser.h"
#include "vando/serde/shape.h"

namespace vando::format {

using Bytes = std::vector<std::uint8_t>;
using DeserializeAction = serde::FunctionRef<Result<void>(serde::Deserializer&)>;

namespace detail {
// Runs `run(action)` where `action` returns Result<T>, and hands back that result.
template <class F, class Run>
auto with_result(F&& f, Run&& run) -> std::invoke_result_t<F&, serde::Deserializer&> {
  using R = std::invoke_result_t<F&, serde::Deserializer&>;
  std::optional<R> out;
  Result<void> ran = run([&](serde::Deserializer& d) -> Result<void> {
    R r = f(d);
    // The action's own error is the reader's result, so that the reader does not go on to
    // judge an input the action stopped reading half-way.
    if (!r) return std::unexpected(std::move(r).error());
    out.emplace(std::move(r));
    return {};
  });
  if (!ran) return std::unexpected(std::move(ran).error());
  return std::move(*out);
}
}  // namespace detail

// Each format offers serialise(value) and with_deserialiser(bytes, action): the action receives
// a reader over `bytes` and what it returns is returned, or the format's error when the input
// is not one whole, well-formed value.
#define VANDO_FORMAT_WITH_DESERIALISER                                                           \
  template <class F>                                                                             \
  auto with_deserialiser(std::span<const std::uint8_t> bytes, F&& action) const {                \
    return detail::with_result(action,                                                           \
                               [&](DeserializeAction a) { return run_deserialiser(bytes, a); }); \
  }

struct JsonBinaryFormat {
  bool pretty = false;

  VANDO_FORMAT_WITH_DESERIALISER

  Result<Bytes> serialise(serde::SerRef value) const;
  Result<void> run_deserialiser(std::span<const std::uint8_t> bytes,
                                DeserializeAction action) const;
  friend bool operator==(const JsonBinaryFormat& a, const JsonBinaryFormat& b) {
    return a.pretty == b.pretty;
  }
};

struct SerdeBinaryFormat {
  bool little_endian = true;

  VANDO_FORMAT_WITH_DESERIALISER

  Result<Bytes> serialise(serde::SerRef value) const;
  Result<void> run_deserialiser(std::span<const std::uint8_t> bytes,
                                DeserializeAction action) const;
  friend bool operator==(const SerdeBinaryFormat& a, const SerdeBinaryFormat& b) {
    return a.little_endian == b.little_endian;
  }
};

struct AnyBinaryFormat {
  std::variant<JsonBinaryFormat, SerdeBinaryFormat> format;

  VANDO_FORMAT_WITH_DESERIALISER

  static AnyBinaryFormat json(bool pretty) { return {JsonBinaryFormat{pretty}}; }
  static AnyBinaryFormat serde(bool little_endian) { return {SerdeBinaryFormat{little_endian}}; }

  Result<Bytes> serialise(serde::SerRef value) const {
    return std::visit([&](const auto& f) { return f.serialise(value); }, format);
  }
  Result<void> run_deserialiser(std::span<const std::uint8_t> bytes,
                                DeserializeAction action) const {
    return std::visit([&](const auto& f) { return f.run_deserialiser(bytes, action); }, format);
  }
  friend bool operator==(const AnyBinaryFormat& a, const AnyBinaryFormat& b) {
    return a.format == b.format;
  }
};

constexpr auto serde_shape(serde::ShapeOf<JsonBinaryFormat>) {
  return serde::struct_shape("JsonBinaryFormat", serde::field("pretty", &JsonBinaryFormat::pretty));
}
constexpr auto serde_shape(serde::ShapeOf<SerdeBinaryFormat>) {
  return serde::struct_shape("SerdeBinaryFormat",
                             serde::field("little_endian", &SerdeBinaryFormat::little_endian));
}
constexpr auto serde_shape(serde::ShapeOf<AnyBinaryFormat>) {
  return serde::enum_shape("AnyBinaryFormat", &AnyBinaryFormat::format,
                           serde::newtype_variant("Json"), serde::newtype_variant("Serde"));
}

#undef VANDO_FORMAT_WITH_DESERIALISER

}  // namespace vando::format

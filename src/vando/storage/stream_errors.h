// The errors of the stream and provider interfaces: seeking out of range, a provider failing to
// hand out a stream, and a stored record that cannot be decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vando/error/error.h"
#include "vando/error/kind_error.h"

namespace vando::storage {

struct StreamSeekErrorAlternatives {
  // The position lies beyond the end; carries the stream's length when the stream knows it.
  struct IndexOutOfRange {
    std::optional<std::uint64_t> length;
  };
  // The stream's own access failed.
  struct Inner {
    VANDOError error;
  };
  using Kind = std::variant<IndexOutOfRange, Inner>;
};

// A seek that the stream refused.
class StreamSeekError final : public KindError<StreamSeekError, StreamSeekErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName =
      "vando_storage::impls::stream::stream_seek_error::StreamSeekError<vando_error::VANDOError>";

  using KindError::KindError;

  // "index out-of-range: must be in [0, <n>]", "index out-of-range", or the inner error's text.
  void display(std::string& out) const override;
  // IndexOutOfRange(Some(3)) / IndexOutOfRange(None) / Inner(<inner debug>)
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

namespace detail {
// A provider's error while handing out a stream: "provider error: <cause>", debug
// ProviderError(<cause debug>).
template <class Self>
class ProviderErrorBase : public ErrorType<Self> {
 public:
  explicit ProviderErrorBase(VANDOError provider_error) : error_(std::move(provider_error)) {}
  // The only way of failing: the provider's own error.
  const VANDOError& provider_error() const noexcept { return error_; }
  void display(std::string& out) const override { display_cause(out, "provider error: ", error_); }
  void debug(std::string& out) const override {
    out.append("ProviderError(");
    error_.debug(out);
    out.push_back(')');
  }
  const StdError* source() const noexcept override { return &error_.get(); }

 private:
  VANDOError error_;
};
}  // namespace detail

class TryProvideStreamError final : public detail::ProviderErrorBase<TryProvideStreamError> {
 public:
  static constexpr std::string_view kTypeName =
      "vando_storage::provider::error::try_provide_stream_error::TryProvideStreamError"
      "<vando_error::VANDOError>";
  using ProviderErrorBase::ProviderErrorBase;
};

class TryProvideOwnedStreamError final
    : public detail::ProviderErrorBase<TryProvideOwnedStreamError> {
 public:
  static constexpr std::string_view kTypeName =
      "vando_storage::provider::error::try_provide_owned_stream_error::"
      "TryProvideOwnedStreamError<vando_error::VANDOError>";
  using ProviderErrorBase::ProviderErrorBase;
};

struct ValueDeserialiseErrorAlternatives {
  // The stored schema could not be read.
  struct DeserialiseSchema {
    VANDOError error;
  };
  // The stored value could not be decoded with the schema.
  struct DeserialiseValue {
    VANDOError error;
  };
  // The stored schema is of another kind than the decoder reads.
  struct UnexpectedSchemaType {
    std::string_view expected;
    std::string found;
  };
  using Kind = std::variant<DeserialiseSchema, DeserialiseValue, UnexpectedSchemaType>;
};

// A stored record (value and schema) that could not be decoded.
class ValueDeserialiseError final
    : public KindError<ValueDeserialiseError, ValueDeserialiseErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName =
      "vando_storage::record::value_deserialise_error::ValueDeserialiseError";

  using KindError::KindError;

  // "failed to deserialise schema: <cause>", "failed to deserialise value: <cause>",
  // "schema type '<found>' does not match expected type '<expected>'".
  void display(std::string& out) const override;
  // DeserialiseSchema(..), DeserialiseValue(..), UnexpectedSchemaType { expected: "..", found: ".."
  // }
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

}  // namespace vando::storage

// KindError: the base of an error whose ways of failing are the alternatives of a variant.
//
// `Alternatives` declares one struct per way of failing and lists them in `Kind` (a
// std::variant); the error derives from it, so that the alternatives are named as the error's
// own members (EnvVarError::NotPresent, SeqAccessError::VisitorError). The error is made from one
// alternative (or a Kind) and gives it back with kind(); the concrete error adds its kTypeName
// and writes its texts (display, debug, source) from the alternative it holds.
//
// The other shape of error is an enum kind and a message (SqliteError, JsonError, BsonError,
// SchemaError, ...): for errors whose ways of failing carry nothing but a text (and a code), where
// a variant of empty structs would add nothing.
#pragma once

#include <type_traits>
#include <utility>

#include "vando/error/error.h"

namespace vando {

template <class Self, class Alternatives>
class KindError : public ErrorType<Self>, public Alternatives {
 public:
  using Kind = typename Alternatives::Kind;

  template <class A>
    requires std::is_constructible_v<Kind, A&&>
  explicit KindError(A&& alternative) noexcept(std::is_nothrow_constructible_v<Kind, A&&>)
      : kind_(std::forward<A>(alternative)) {}

  // Declared here and defined below, not implicitly at the class: an alternative may box an
  // error that is not complete yet where the class is first used (see ir::SerialisationError),
  // and the destructor is only defined where it is needed.
  KindError(const KindError&) = default;
  KindError(KindError&&) noexcept = default;
  KindError& operator=(const KindError&) = default;
  KindError& operator=(KindError&&) noexcept = default;
  ~KindError() override;

  const Kind& kind() const noexcept { return kind_; }

 protected:
  Kind kind_;
};

template <class Self, class Alternatives>
KindError<Self, Alternatives>::~KindError() = default;

}  // namespace vando

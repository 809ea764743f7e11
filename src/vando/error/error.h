// The error convention shared by every layer.
//
// A component's own error is a small concrete type deriving from ErrorType<Self>: it names its
// qualified type name once (kTypeName), writes its display and debug texts, and may expose a
// cause as its source. VANDOError is the owned, type-erased form that crosses every interface
// chosen at run time; boxing keeps all four of display, debug, source and type name.
//
// Display texts are one line of lower-case prose without a trailing full stop; a wrapping
// error writes its own words, ": ", then its cause's display text.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace vando {

// The standard error interface: what every error, concrete or boxed, can tell about itself.
class StdError {
 public:
  virtual ~StdError() = default;

  // Appends the one-line display text to `out`.
  virtual void display(std::string& out) const = 0;
  // Appends the debug text (type or variant name and fields) to `out`.
  virtual void debug(std::string& out) const = 0;
  // The cause, or null. The pointer lives as long as this error.
  virtual const StdError* source() const noexcept { return nullptr; }
  // The qualified name of the concrete type, e.g. "vando_types::name::NameError".
  virtual std::string_view type_name() const noexcept = 0;
  // Run-time identity of the concrete type, used to recover it.
  virtual const std::type_info& type() const noexcept = 0;

  std::string to_string() const {
    std::string out;
    display(out);
    return out;
  }
  std::string debug_string() const {
    std::string out;
    debug(out);
    return out;
  }

 protected:
  StdError() = default;
  StdError(const StdError&) = default;
  StdError(StdError&&) = default;
  StdError& operator=(const StdError&) = default;
  StdError& operator=(StdError&&) = default;
};

// Base of every concrete error: supplies the type identity from Self::kTypeName.
template <class Self>
class ErrorType : public StdError {
 public:
  std::string_view type_name() const noexcept final { return Self::kTypeName; }
  const std::type_info& type() const noexcept final { return typeid(Self); }
};

template <class E>
concept ConcreteError = std::derived_from<std::remove_cvref_t<E>, StdError> &&
                        requires { std::remove_cvref_t<E>::kTypeName; };

// Owned, type-erased error. Never empty except after being moved from.
class VANDOError final {
 public:
  // Boxes any concrete error; this is the one generic boxing of the convention.
  template <ConcreteError E>
  VANDOError(E&& error)  // NOLINT(google-explicit-constructor): boxing is the point
      : inner_(std::make_unique<std::remove_cvref_t<E>>(std::forward<E>(error))) {}
  explicit VANDOError(std::unique_ptr<StdError> inner) : inner_(std::move(inner)) {}

  VANDOError(VANDOError&&) noexcept = default;
  VANDOError& operator=(VANDOError&&) noexcept = default;

  const StdError& get() const noexcept { return *inner_; }
  void display(std::string& out) const { inner_->display(out); }
  void debug(std::string& out) const { inner_->debug(out); }
  std::string to_string() const { return inner_->to_string(); }
  std::string debug_string() const { return inner_->debug_string(); }
  const StdError* source() const noexcept { return inner_->source(); }
  std::string_view type_name() const noexcept { return inner_->type_name(); }
  const std::type_info& type() const noexcept { return inner_->type(); }

  template <class E>
  bool is() const noexcept {
    return inner_->type() == typeid(E);
  }
  // The concrete error, or null when it is of another type.
  template <class E>
  const E* downcast() const noexcept {
    return is<E>() ? static_cast<const E*>(inner_.get()) : nullptr;
  }
  template <class E>
  E* downcast() noexcept {
    return is<E>() ? static_cast<E*>(inner_.get()) : nullptr;
  }

 private:
  std::unique_ptr<StdError> inner_;
};

// Consumes a concrete error and returns it boxed.
template <ConcreteError E>
VANDOError boxed_dyn(E&& error) {
  return VANDOError(std::forward<E>(error));
}

// Appends `s` in the debug quoting of texts: double quotes, with backslash escapes for quotes,
// backslashes and control characters.
void debug_quoted(std::string& out, std::string_view s);

// Appends the display text of `cause`, for a wrapping error's ": " segment.
inline void display_cause(std::string& out, std::string_view own_words, const StdError& cause) {
  out.append(own_words);
  cause.display(out);
}
inline void display_cause(std::string& out, std::string_view own_words, const VANDOError& cause) {
  out.append(own_words);
  cause.display(out);
}

}  // namespace vando

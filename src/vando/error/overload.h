// The overload set for std::visit over a Kind variant: one lambda per alternative.
#pragma once

namespace vando {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace vando

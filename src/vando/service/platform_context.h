// PlatformContext: how a running service learns which storage provider serves the stream of a
// service (its own, or another service's it reads), and DynPlatformContext, the owning,
// type-erased holder of one platform context of any kind.
#pragma once

#include <asio/awaitable.hpp>
#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

#include "vando/error/result.h"
#include "vando/storage/dynamic_provider.h"
#include "vando/types/fully_qualified_name.h"

namespace vando::service {

class PlatformContext {
 public:
  virtual ~PlatformContext() = default;

  // The storage provider that serves the stream of `service`, or the context's error. Lazy:
  // nothing happens until the operation is awaited; it may complete on another thread. The
  // context must outlive the awaiting.
  virtual asio::awaitable<Result<storage::DynamicStorageProvider>> get_storage_provider(
      types::FullyQualifiedName service) const = 0;

 protected:
  PlatformContext() = default;
  PlatformContext(const PlatformContext&) = default;
  PlatformContext(PlatformContext&&) = default;
  PlatformContext& operator=(const PlatformContext&) = default;
  PlatformContext& operator=(PlatformContext&&) = default;
};

// Owns exactly one platform context and forwards to it, unchanged: no caching, no retries.
// Being a platform context itself, it can be wrapped in another DynPlatformContext. Movable, not
// copyable; a moved-from holder may only be destroyed or assigned to.
class DynPlatformContext final : public PlatformContext {
 public:
  // Takes ownership of `context`, a concrete platform context value.
  template <class P>
    requires std::derived_from<P, PlatformContext> && std::move_constructible<P>
  static DynPlatformContext of(P context) {
    return DynPlatformContext(std::make_unique<P>(std::move(context)));
  }

  DynPlatformContext(DynPlatformContext&&) noexcept = default;
  DynPlatformContext& operator=(DynPlatformContext&&) noexcept = default;
  DynPlatformContext(const DynPlatformContext&) = delete;
  DynPlatformContext& operator=(const DynPlatformContext&) = delete;

  // The held context's operation as it is.
  asio::awaitable<Result<storage::DynamicStorageProvider>> get_storage_provider(
      types::FullyQualifiedName service) const override {
    return inner_->get_storage_provider(std::move(service));
  }

  // The held context.
  const PlatformContext& get() const noexcept { return *inner_; }

 private:
  explicit DynPlatformContext(std::unique_ptr<PlatformContext> inner) noexcept
      : inner_(std::move(inner)) {}

  std::unique_ptr<PlatformContext> inner_;
};

}  // namespace vando::service

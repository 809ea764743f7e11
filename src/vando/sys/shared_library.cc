/*
 * Wraps dlopen and dlsym: open obtains the handle that symbol later searches.
 */
#include "vando/sys/shared_library.h"

#include <dlfcn.h>

namespace vando::sys {

Result<SharedLibrary, std::string> SharedLibrary::open(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return std::unexpected(reason != nullptr ? std::string(reason)
                                             : std::string("couldn't load ") + soname);
  }
  // The object keeps the soname pointer itself, so the caller's string must outlive it.
  return SharedLibrary(handle, soname);
}

void* SharedLibrary::symbol(const char* name) const noexcept { return dlsym(handle_, name); }

}  // namespace vando::sys

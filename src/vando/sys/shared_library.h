// A shared library loaded at run time rather than linked: for libraries that pull in many
// others of their own and are needed only by some of a program's work, so that loading the
// program (or the Python module) does not pay for them. Loaded libraries are never unloaded.
#pragma once

#include <string>

#include "vando/error/result.h"

namespace vando::sys {

class SharedLibrary {
 public:
  // Loads the library `soname` (its functions resolved at once). Fails with the loader's
  // reason.
  static Result<SharedLibrary, std::string> open(const char* soname);

  // Sets `function` to the library's function `name`. Returns false, and sets `why` (unless
  // already set) to "<soname> has no <name>", when there is none.
  template <class F>
  bool look_up(const char* name, F& function, std::string& why) const {
    function = reinterpret_cast<F>(symbol(name));
    if (function == nullptr && why.empty()) why = std::string(soname_) + " has no " + name;
    return function != nullptr;
  }

 private:
  SharedLibrary(void* handle, const char* soname) noexcept : handle_(handle), soname_(soname) {}
  void* symbol(const char* name) const noexcept;

  void* handle_;
  const char* soname_;
};

}  // namespace vando::sys

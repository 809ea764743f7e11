#include "vando/platform/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace vando::platform {

namespace {

// The soname of libcurl 7.x and 8.x, whose functions and options this program uses.
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  CurlLibrary library{};
  std::string why;  // empty when loaded
};

template <class F>
bool look_up(void* handle, const char* name, F& function, std::string& why) {
  function = reinterpret_cast<F>(dlsym(handle, name));
  if (function == nullptr && why.empty()) why = std::string(kSoname) + " has no " + name;
  return function != nullptr;
}

Loaded load() {
  Loaded loaded;
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    loaded.why = reason != nullptr ? reason : std::string("couldn't load ") + kSoname;
    return loaded;
  }
  CurlLibrary& l = loaded.library;
  std::string& why = loaded.why;
  look_up(handle, "curl_global_init", l.global_init, why);
  look_up(handle, "curl_easy_init", l.easy_init, why);
  look_up(handle, "curl_easy_cleanup", l.easy_cleanup, why);
  look_up(handle, "curl_easy_setopt", l.easy_setopt, why);
  look_up(handle, "curl_easy_getinfo", l.easy_getinfo, why);
  look_up(handle, "curl_easy_strerror", l.easy_strerror, why);
  look_up(handle, "curl_multi_init", l.multi_init, why);
  look_up(handle, "curl_multi_cleanup", l.multi_cleanup, why);
  look_up(handle, "curl_multi_add_handle", l.multi_add_handle, why);
  look_up(handle, "curl_multi_remove_handle", l.multi_remove_handle, why);
  look_up(handle, "curl_multi_perform", l.multi_perform, why);
  look_up(handle, "curl_multi_poll", l.multi_poll, why);
  look_up(handle, "curl_multi_wakeup", l.multi_wakeup, why);
  look_up(handle, "curl_multi_info_read", l.multi_info_read, why);
  look_up(handle, "curl_multi_strerror", l.multi_strerror, why);
  look_up(handle, "curl_slist_append", l.slist_append, why);
  look_up(handle, "curl_slist_free_all", l.slist_free_all, why);
  if (!why.empty()) return loaded;
  // Once, before any other call into the library, as it requires.
  const CURLcode init = l.global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) {
    const char* text = l.easy_strerror(init);
    why = std::string("curl_global_init failed: ") + (text != nullptr ? text : "");
  }
  return loaded;
}

}  // namespace

const CurlLibrary* curl_library(std::string& why) {
  static const Loaded loaded = load();
  if (!loaded.why.empty()) {
    why = loaded.why;
    return nullptr;
  }
  return &loaded.library;
}

}  // namespace vando::platform

/*
 * Loads libcurl with dlopen and fills the function table by resolving each name in
 * KELVANE_CURL_FUNCTIONS with dlsym. The handle closes itself on any failure and is released only
 * once every function resolves. curl_library caches its first outcome, the table after
 * curl_global_init or the error, in a function-local static.
 */
#include "platform/curl_library.h"

#include <dlfcn.h>

#include <memory>
#include <string>

namespace kelvane {
namespace {

// The system's libcurl, by the name its binary compatibility is promised under.
#if defined(__APPLE__)
constexpr char kLibcurl[] = "/usr/lib/libcurl.4.dylib";
#else
constexpr char kLibcurl[] = "libcurl.so.4";
#endif

constexpr char kCannotLoad[] = "Cannot load libcurl";

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// The loader's description of its last failure.
std::string loader_error() {
  // dlerror returns null when no failure is recorded.
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

template <typename Function>
Status resolve(void* handle, const char* library, const char* name, Function& slot) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    return std::unexpected(Error(kCannotLoad, Error(std::string(library) + " has no function " + name)));
  }
  slot = reinterpret_cast<Function>(symbol);
  return {};
}

}  // namespace

Result<CurlFunctions> load_curl_functions(const char* library) {
  // RTLD_NOW binds every symbol at load, so an unresolvable dependency fails here instead of at
  // some later call.
  LibraryHandle handle(dlopen(library, RTLD_NOW | RTLD_LOCAL));
  if (!handle) return std::unexpected(Error(kCannotLoad, Error(loader_error())));
  CurlFunctions table;
  Status resolved;
// Once a name fails, the remaining ones are skipped, so the error names the first missing
// function.
#define KELVANE_CURL_RESOLVE(name) \
  if (resolved) resolved = resolve(handle.get(), library, "curl_" #name, table.name);
  KELVANE_CURL_FUNCTIONS(KELVANE_CURL_RESOLVE)
#undef KELVANE_CURL_RESOLVE
  if (!resolved) return std::unexpected(resolved.error());
  // Kept loaded for good: the table points into it.
  static_cast<void>(handle.release());
  return table;
}

Result<const CurlFunctions*> curl_library() {
  // The static is initialised once per process, which also makes curl_global_init run once.
  static const Result<CurlFunctions> loaded = []() -> Result<CurlFunctions> {
    auto table = load_curl_functions(kLibcurl);
    if (!table) return table;
    if (const CURLcode code = table->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return std::unexpected(Error("Cannot initialise libcurl", Error(table->easy_strerror(code))));
    }
    return table;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace kelvane

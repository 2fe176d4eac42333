#pragma once
// libcurl, loaded when a run first needs it rather than linked into the program. Linking it costs every
// start of the program the loading of libcurl and its thirty-odd dependencies (directory, Kerberos, TLS,
// SSH libraries), which most runs (starting the game, the key and feed signing commands) never use.
//
// curl_library() loads the system's libcurl with dlopen the first time it is called, resolves every
// function this program calls into one table and runs curl_global_init once. The table's pointer types
// are taken from curl's own header (decltype of each function), so the compiler still checks every call
// against curl's declarations. Code calls libcurl only through the table.
//
// The library stays loaded for the rest of the process, as a linked one would: the table's pointers stay
// valid, and libcurl's global state is never torn down under a transfer.
//
// Threads: any thread; the first call loads, concurrent first calls wait for it, and every call returns
// the same table or the same error.

#include <curl/curl.h>

#include "platform/error.h"

namespace kelvane {

// Every libcurl function the program calls, by name without its "curl_" prefix.
#define KELVANE_CURL_FUNCTIONS(X) \
  X(global_init)                  \
  X(easy_init)                    \
  X(easy_cleanup)                 \
  X(easy_setopt)                  \
  X(easy_getinfo)                 \
  X(easy_header)                  \
  X(easy_pause)                   \
  X(easy_strerror)                \
  X(multi_init)                   \
  X(multi_cleanup)                \
  X(multi_add_handle)             \
  X(multi_remove_handle)          \
  X(multi_perform)                \
  X(multi_poll)                   \
  X(multi_info_read)              \
  X(multi_strerror)               \
  X(slist_append)                 \
  X(slist_free_all)               \
  X(url)                          \
  X(url_cleanup)                  \
  X(url_get)                      \
  X(url_set)                      \
  X(url_strerror)                 \
  X(free)

// The table: `easy_init` is curl_easy_init, and so on.
struct CurlFunctions {
#define KELVANE_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  KELVANE_CURL_FUNCTIONS(KELVANE_CURL_MEMBER)
#undef KELVANE_CURL_MEMBER
};

// The loaded table. Errors: "Cannot load libcurl: " with the loader's text when the library cannot be
// loaded, "Cannot load libcurl: <library> has no function <name>" when a function is missing, and
// "Cannot initialise libcurl: " with libcurl's text when curl_global_init fails.
Result<const CurlFunctions*> curl_library();

// Loads `library` (a name or path for dlopen) and resolves the table from it, without curl_global_init.
// On success the library stays loaded for the rest of the process; on failure nothing stays loaded.
// Errors as curl_library's. curl_library() calls it once with the system's libcurl.
Result<CurlFunctions> load_curl_functions(const char* library);

}  // namespace kelvane

#include "platform/curl_library.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

#if defined(__APPLE__)
constexpr char kLibraryWithoutCurl[] = "libz.1.dylib";
#else
constexpr char kLibraryWithoutCurl[] = "libz.so.1";
#endif

TEST(LoadCurlFunctions, NamesTheLibraryOrTheFunctionThatIsMissing) {
  const auto absent = load_curl_functions("libkelvane-absent.so.4");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().render(),
            "Cannot load libcurl: libkelvane-absent.so.4: cannot open shared object file: No such file or directory");

  // A library that loads but is not libcurl: the first function looked up is the one reported.
  const auto other = load_curl_functions(kLibraryWithoutCurl);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().render(),
            std::string("Cannot load libcurl: ") + kLibraryWithoutCurl + " has no function curl_global_init");
}

}  // namespace
}  // namespace kelvane

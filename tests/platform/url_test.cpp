#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/curl_url.h"
#include "platform/utf8.h"

namespace kelvane {
namespace {

struct UrlCase {
  std::string input;
  std::string expected;  // the serialised URL, or "error: <message>"
};

std::string outcome(const std::string& input) {
  const auto url = parse_url(input);
  return url ? url->href() : "error: " + url.error().render();
}

TEST(ParseUrl, SerialisesLikeTheStandard) {
  const UrlCase cases[] = {
      // Scheme, stripping, tab and newline removal.
      {"https://example.com/", "https://example.com/"},
      {"HTTPS://EXAMPLE.COM/A", "https://example.com/A"},
      {" \t\x01https://example.com/ \x1f\n", "https://example.com/"},
      {"ht\ttp://exa\nmple.com/p\ra", "http://example.com/pa"},
      {"http://example.com", "http://example.com/"},
      // Special schemes: any run of slashes and backslashes before the authority, backslash separators.
      {"http:example.com/", "http://example.com/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"https:/\\/\\example.com?x", "https://example.com/?x"},
      {"http://127.0.0.1\\@evil.example/", "http://127.0.0.1/@evil.example/"},
      // Userinfo: only the last "@" ends it, the first ":" splits it.
      {"http://user:pass@example.com:8080/p?q#f", "http://user:pass@example.com:8080/p?q#f"},
      {"http://::@c@d:2", "http://:%3A%40c@d:2/"},
      {"http::@c:29", "http://c:29/"},
      {"http://@example.com/", "http://example.com/"},
      {"http://us er@example.com/", "http://us%20er@example.com/"},
      {"http://user@/", "error: empty host"},
      {"http://user@:80/", "error: empty host"},
      // Ports.
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:00080/", "http://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"ws://example.com:443/", "ws://example.com:443/"},
      {"http://example.com:/", "http://example.com/"},
      {"http://example.com:0/", "http://example.com:0/"},
      {"http://example.com:65535/", "http://example.com:65535/"},
      {"http://example.com:65536/", "error: invalid port number"},
      {"http://example.com:8a/", "error: invalid port number"},
      {"http://example.com:-1/", "error: invalid port number"},
      {"http://:80/", "error: empty host"},
      // IPv4 number forms.
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0x7F000001/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://%30%78%63%30%2e%30%32%35%30.01", "http://192.168.0.1/"},
      {"http://4294967296/", "error: invalid IPv4 address"},
      {"http://256.0.0.1/", "error: invalid IPv4 address"},
      {"http://1.2.3.4.5/", "error: invalid IPv4 address"},
      {"http://1.2.3.09/", "error: invalid IPv4 address"},
      {"http://foo.09/", "error: invalid IPv4 address"},
      {"http://foo.0x/", "error: invalid IPv4 address"},
      {"http://1.2..3/", "error: invalid IPv4 address"},
      {"http://09.foo/", "http://09.foo/"},
      {"http://1.2.3.4x/", "http://1.2.3.4x/"},
      // IPv6: parsed and serialised compressed, lower case, first longest zero run.
      {"http://[::1]/", "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[ABCD::]/", "http://[abcd::]/"},
      {"http://[0::0]/", "http://[::]/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[::127.0.0.1]/", "http://[::7f00:1]/"},
      {"http://[1::2::3]/", "error: invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "error: invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "error: invalid IPv6 address"},
      {"http://[::1.2.3.]/", "error: invalid IPv6 address"},
      {"http://[::1.2.3.4.5]/", "error: invalid IPv6 address"},
      {"http://[::01.2.3.4]/", "error: invalid IPv6 address"},
      {"http://[:1]/", "error: invalid IPv6 address"},
      {"http://[1:]/", "error: invalid IPv6 address"},
      {"http://[12345::]/", "error: invalid IPv6 address"},
      {"http://[::1/", "error: invalid IPv6 address"},
      // Domains: percent-decoded, lower-cased, forbidden characters refused.
      {"http://EXAMPLE.com/", "http://example.com/"},
      {"http://exa%41mple.com/", "http://exaample.com/"},
      {"http://a b/", "error: invalid domain character"},
      {"http://a<b/", "error: invalid domain character"},
      {"http://a^b/", "error: invalid domain character"},
      {"http://ex%25ample/", "error: invalid domain character"},
      {"http://ex%00ample/", "error: invalid domain character"},
      {"http://ex%2Fample/", "error: invalid domain character"},
      // Domain to ASCII: non-transitional mapping, Punycode checked, Bidi and joiner rules applied.
      {"http://ex\xC3\xA4mple.com/", "http://xn--exmple-cua.com/"},
      {"http://EX%C3%84MPLE.com/", "http://xn--exmple-cua.com/"},
      {"http://Fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},
      {"http://XN--NXASMQ6B.com/", "http://xn--nxasmq6b.com/"},
      {"http://xn--zca.de./", "http://xn--zca.de./"},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "http://127.0.0.1/"},
      {"https://xn--/", "error: invalid domain name: string contains invalid punycode data"},
      {"https://xn--ab-.example/", "error: invalid domain name: string contains invalid punycode data"},
      {"https://a.xn--a/",
       "error: invalid domain name: domain label has character forbidden in non-transitional "
       "mode (TR46)"},
      {"http://a\xE2\x80\x8D"
       "b.de/",
       "error: invalid domain name: string contains a forbidden context-j character"},
      {"http://a\xD7\x90.de/", "error: invalid domain name: string has forbidden bi-directional properties"},
      {"http://%FF\xC3\xA4.de/", "error: invalid domain name: string encoding error"},
      {"http://a\xEF\xBC\x8F\xC3\xA4.de/", "error: invalid domain name: A-label roundtrip failed"},
      // A name that the mapping erases (U+034F and U+00AD map to nothing) is no host at all; read as an
      // empty host it would serialise as "http:///y", which names the host "y".
      {"http:\xCD\x8F/y", "error: invalid domain name: the name maps to nothing"},
      {"https://%C2%AD/updates", "error: invalid domain name: the name maps to nothing"},
      // Paths, queries, fragments.
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
      {"http://h/..", "http://h/"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/a b/\xC3\xA4{}", "http://h/a%20b/%C3%A4%7B%7D"},
      {"http://h/a?b c'#d e`", "http://h/a?b%20c%27#d%20e%60"},
      {"http://h?#", "http://h/?#"},
      // Non-special schemes: opaque hosts, opaque paths, no backslash separators.
      {"foo://bar/baz", "foo://bar/baz"},
      {"foo://EXAMPLE/a\\b?'", "foo://EXAMPLE/a\\b?'"},
      {"foo://\xC3\xA4/", "foo://%C3%A4/"},
      {"foo://ex ample/", "error: invalid host character"},
      {"foo://", "foo://"},
      {"foo://:1/", "error: empty host"},
      {"foo://[::1]/", "foo://[::1]/"},
      {"foo:bar baz?q#f", "foo:bar baz?q#f"},
      {"mailto:User@Example.com", "mailto:User@Example.com"},
      {"foo:/a/b", "foo:/a/b"},
      {"foo:/.//p", "foo:/.//p"},
      // File URLs.
      {"file:///C:/x", "file:///C:/x"},
      {"file://localhost/etc", "file:///etc"},
      {"file://LOCALHOST/etc", "file:///etc"},
      {"file://host/share", "file://host/share"},
      {"file:c:\\foo", "file:///c:/foo"},
      {"file://C|/x", "file:///C:/x"},
      {"file:///C:/..", "file:///C:/"},
      {"file:/x", "file:///x"},
      {"file:x", "file:///x"},
      {"file:", "file:///"},
      // Not absolute URLs.
      {"", "error: relative URL without a base"},
      {"  ", "error: relative URL without a base"},
      {"/path", "error: relative URL without a base"},
      {"example.com", "error: relative URL without a base"},
      {"1http://x", "error: relative URL without a base"},
      {"ht tp://x", "error: relative URL without a base"},
      {"http:", "error: empty host"},
      {"https://", "error: empty host"},
      {"http://h/\xFF", "error: URL is not valid UTF-8"},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(ParseUrl, FillsEveryComponent) {
  const auto url = parse_url("HTTP://us%20er:p:w@[::1]:8080/a/b?q=1#frag");
  ASSERT_TRUE(url) << url.error().render();
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "us%20er");
  EXPECT_EQ(url->password, "p%3Aw");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_FALSE(url->opaque_path);

  const auto opaque = parse_url("mailto:x@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->host, std::nullopt);
  EXPECT_EQ(opaque->path, "x@example.com");
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_EQ(opaque->query, std::nullopt);
  EXPECT_EQ(opaque->fragment, std::nullopt);
}

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"));
  const char* invalid[] = {
      "\xFF",              // never a UTF-8 byte
      "\x80",              // continuation without lead
      "\xC3",              // truncated
      "\xE2\x82",          // truncated
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong
      "\xF0\x80\x80\xAF",  // overlong
      "\xED\xA0\x80",      // surrogate U+D800
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "a\xC3(",            // bad continuation
  };
  for (const char* text : invalid) EXPECT_FALSE(is_valid_utf8(text)) << text;
}

TEST(CurlUrlParts, ReportsLibcurlsOwnReading) {
  struct Case {
    std::string input;
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/updates/mac", "http", "127.0.0.1", 8080},
      {"HTTP://127.0.0.1/", "http", "127.0.0.1", 80},
      {"https://updates.example/", "https", "updates.example", 443},
      {"foo://host/", "foo", "host", std::nullopt},
      // Where libcurl and the browser rules disagree: libcurl takes the backslash as userinfo.
      {"http://127.0.0.1\\@evil.example/", "http", "evil.example", 80},
  };
  for (const Case& c : cases) {
    const auto parts = curl_url_parts(c.input);
    ASSERT_TRUE(parts) << c.input << ": " << parts.error().render();
    EXPECT_EQ(parts->scheme, c.scheme) << c.input;
    EXPECT_EQ(parts->host, c.host) << c.input;
    EXPECT_EQ(parts->port, c.port) << c.input;
  }
  EXPECT_EQ(curl_url_parts("http://").error().render(), "libcurl cannot parse the URL: No host part in the URL");
  EXPECT_EQ(curl_url_parts(std::string("http://127.0.0.1\0.evil/", 24)).error().render(),
            "libcurl cannot parse the URL: the URL contains a NUL byte");
}

// libcurl is handed the serialisation, so it reads the host the URL rules read.
TEST(UrlForLibcurl, HandsOverTheSerialisationThatLibcurlReadsAlike) {
  struct Case {
    std::string input;
    std::string expected;  // the text for libcurl, or "error: <message>"
  };
  const Case cases[] = {
      {"https://updates.example\\@evil.example/updates", "https://updates.example/@evil.example/updates"},
      {"http://127.0.0.1\\@evil.example/", "http://127.0.0.1/@evil.example/"},
      {"http://127.0.0.1./x", "http://127.0.0.1/x"},
      {" HTTPS://Upd\tates.Example:443/a b ", "https://updates.example/a%20b"},
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      // A host the URL rules accept and libcurl's parser does not.
      {"https://a!b.example/", "error: libcurl cannot parse the URL: Bad hostname"},
      {"https://xn--/", "error: invalid domain name: string contains invalid punycode data"},
      {"/relative", "error: relative URL without a base"},
  };
  for (const Case& c : cases) {
    const auto text = url_for_libcurl(c.input);
    EXPECT_EQ(text ? *text : "error: " + text.error().render(), c.expected) << c.input;
  }

  // A URL whose serialisation libcurl reads with another host, port or scheme is refused.
  const std::string refused = "libcurl reads another scheme, host or port in the URL";
  Url other_host{"http", "", "", "127.0.0.1@evil.example", std::nullopt, "/", std::nullopt, std::nullopt, false};
  EXPECT_EQ(check_libcurl_reading(other_host).error().render(), refused);
  Url other_port{"https", "", "", "h.example:1", std::nullopt, "/", std::nullopt, std::nullopt, false};
  EXPECT_EQ(check_libcurl_reading(other_port).error().render(), refused);
  Url same{"https", "", "", "h.example", 8443, "/", std::nullopt, std::nullopt, false};
  EXPECT_TRUE(check_libcurl_reading(same));
}

}  // namespace
}  // namespace kelvane

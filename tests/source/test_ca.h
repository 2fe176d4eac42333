#pragma once
// A certificate authority made for one test with the openssl command: a self-signed root and a server
// certificate for 127.0.0.1 issued by it, all as PEM files in a folder the test owns.

#include <filesystem>
#include <string>

#include "test_server.h"

namespace kelvane::test {

class TestCertificateAuthority {
 public:
  // Creates the root ("CN=<name>") and a server certificate for IP 127.0.0.1 in `folder`.
  TestCertificateAuthority(const std::filesystem::path& folder, const std::string& name);

  const std::filesystem::path& root_file() const { return root_; }
  std::string root_pem() const;
  TlsFiles server_files() const { return {server_cert_, server_key_}; }

 private:
  std::filesystem::path root_;
  std::filesystem::path server_cert_;
  std::filesystem::path server_key_;
};

}  // namespace kelvane::test

#pragma once
// A certificate authority made for one test with the openssl command: a self-signed root and server
// certificates issued by it, all as PEM files in a folder the test owns.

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
  TlsFiles server_files() const { return server_; }

  // Issues another server certificate, named `label` in the folder, whose only names are
  // `subject_alt_names` in openssl's syntax (for example "IP:127.0.0.2,DNS:other.example").
  TlsFiles issue(const std::string& label, const std::string& subject_alt_names) const;

 private:
  std::filesystem::path folder_;
  std::string name_;
  std::filesystem::path root_;
  std::filesystem::path root_key_;
  TlsFiles server_;
};

}  // namespace kelvane::test

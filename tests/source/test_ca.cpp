#include "test_ca.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvane::test {
namespace {

void openssl(const std::vector<std::string>& args) {
  RunResult run = run_program("/usr/bin/openssl", args);
  ASSERT_EQ(run.exit_status, 0) << "openssl " << args.front() << ": " << run.err;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::filesystem::path& folder, const std::string& name)
    : root_(folder / (name + "-root.pem")),
      server_cert_(folder / (name + "-server.pem")),
      server_key_(folder / (name + "-server.key")) {
  const auto root_key = folder / (name + "-root.key");
  const auto request = folder / (name + "-server.csr");
  const auto extensions = folder / (name + "-server.ext");
  write_file(extensions, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  const std::vector<std::string> ec_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

  std::vector<std::string> root_args{"req",         "-x509",   "-days",           "2",    "-subj",
                                     "/CN=" + name, "-keyout", root_key.string(), "-out", root_.string()};
  root_args.insert(root_args.begin() + 2, ec_key.begin(), ec_key.end());
  openssl(root_args);

  std::vector<std::string> request_args{
      "req", "-new", "-subj", "/CN=127.0.0.1", "-keyout", server_key_.string(), "-out", request.string()};
  request_args.insert(request_args.begin() + 2, ec_key.begin(), ec_key.end());
  openssl(request_args);

  openssl({"x509", "-req", "-in", request.string(), "-CA", root_.string(), "-CAkey", root_key.string(),
           "-CAcreateserial", "-days", "2", "-extfile", extensions.string(), "-out", server_cert_.string()});
}

std::string TestCertificateAuthority::root_pem() const { return read_file(root_); }

}  // namespace kelvane::test

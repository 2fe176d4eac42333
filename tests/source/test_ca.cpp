/*
 * Runs the openssl command line to build a throwaway certificate authority: the constructor makes
 * a self-signed EC root valid for two days, then issues a server certificate for 127.0.0.1.
 * issue() signs further leaf certificates with chosen subject alternative names, and root_pem
 * hands the root to clients. Every file is written into folder, named from the authority name and
 * the label.
 */
#include "test_ca.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvane::test {
namespace {

// Fails the current test with openssl's subcommand and stderr when it exits with a nonzero status.
void openssl(std::vector<std::string> args) {
  RunResult run = run_program("/usr/bin/openssl", args);
  ASSERT_EQ(run.exit_status, 0) << "openssl " << args.front() << ": " << run.err;
}

// Inserted right after the first two arguments of a req command, these make a new P-256 key and
// write it without a passphrase.
const std::vector<std::string> kEcKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::filesystem::path& folder, const std::string& name)
    : folder_(folder), name_(name), root_(folder / (name + "-root.pem")), root_key_(folder / (name + "-root.key")) {
  std::vector<std::string> root_args{
      "req", "-x509", "-days", "2", "-subj", "/CN=" + name, "-keyout", root_key_.string(), "-out", root_.string()};
  root_args.insert(root_args.begin() + 2, kEcKey.begin(), kEcKey.end());
  openssl(root_args);
  server_ = issue("server", "IP:127.0.0.1");
}

TlsFiles TestCertificateAuthority::issue(const std::string& label, const std::string& subject_alt_names) const {
  const std::string stem = name_ + "-" + label;
  const TlsFiles files{folder_ / (stem + ".pem"), folder_ / (stem + ".key")};
  const auto request = folder_ / (stem + ".csr");
  const auto extensions = folder_ / (stem + ".ext");
  // Marks the issued certificate as a non-CA leaf for server authentication and gives it the
  // requested subject alternative names.
  write_file(extensions,
             "subjectAltName=" + subject_alt_names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");

  std::vector<std::string> request_args{"req",  "-new",          "-subj", "/CN=" + label, "-keyout", files.key.string(),
                                        "-out", request.string()};
  request_args.insert(request_args.begin() + 2, kEcKey.begin(), kEcKey.end());
  openssl(request_args);

  // Signs the request with the root key. -CAcreateserial makes the serial file when it does not
  // exist yet, so the first issue does not fail.
  openssl({"x509", "-req", "-in", request.string(), "-CA", root_.string(), "-CAkey", root_key_.string(),
           "-CAcreateserial", "-days", "2", "-extfile", extensions.string(), "-out", files.certificate.string()});
  return files;
}

std::string TestCertificateAuthority::root_pem() const { return read_file(root_); }

}  // namespace kelvane::test

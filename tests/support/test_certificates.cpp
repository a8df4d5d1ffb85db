/*
 * Builds a throwaway certificate authority and the server certificates for TLS tests by running
 * the openssl tool step by step in a scratch folder. The constructor makes the authority first,
 * because both signed certificates need its certificate and key, and the self-signed one last,
 * independent of it. The accessors only join file names and do not check that the files exist.
 */
#include "support/test_certificates.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "support/program_run.h"
#include "update/release.h"

namespace brimvale::testing {

namespace {

constexpr std::string_view kServerNames = "subjectAltName=DNS:localhost,DNS:sub.example,IP:127.0.0.1,IP:::1";

// ASSERT_EQ returns from this helper alone, so after a failed command the constructor still runs
// its remaining steps. The assertion sits in a void function because gtest's fatal assertions
// cannot be used in a constructor.
void openssl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "openssl");
  const ProgramRun run = run_program({.path = "/usr/bin/openssl", .argv = arguments});
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

// An EC P-256 key and a certificate request or self-signed certificate for it.
std::vector<std::string> new_key(const std::string& key) {
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key};
}

}  // namespace

TestCertificates::TestCertificates() {
  const auto at = [this](std::string_view name) { return (folder_ / name).string(); };

  std::vector<std::string> authority = {"req", "-x509", "-days", "2", "-subj", "/CN=Brimvale Test CA",
                                        "-addext", "basicConstraints=critical,CA:TRUE",
                                        "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", at("ca.pem")};
  const auto authority_key = new_key(at("ca.key"));
  // Inserted after "req" and "-x509", so the subcommand stays the first argument; the plain
  // requests below insert after "req" alone.
  authority.insert(authority.begin() + 2, authority_key.begin(), authority_key.end());
  openssl(authority);

  std::vector<std::string> request = {"req", "-subj", "/CN=127.0.0.1", "-out", at("server.csr")};
  const auto server_key = new_key(at("server.key"));
  request.insert(request.begin() + 1, server_key.begin(), server_key.end());
  openssl(request);
  // The names go in through an extension file at signing, since the request itself carries none.
  test::write_bytes(folder_ / "server.ext",
                    std::string(kServerNames) + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial",
           "-days", "2", "-extfile", at("server.ext"), "-out", at("server.pem")});

  // The comma is added only once the list no longer ends in '=', so hosts a and b give
  // "subjectAltName=DNS:a,DNS:b".
  std::string release_names = "subjectAltName=";
  for (const std::string_view host : update::kReleaseHosts) {
    if (release_names.back() != '=') release_names += ',';
    release_names += "DNS:" + std::string(host);
  }
  std::vector<std::string> release_request = {"req", "-subj", "/CN=release hosts", "-out", at("release.csr")};
  const auto release_key = new_key(at("release.key"));
  release_request.insert(release_request.begin() + 1, release_key.begin(), release_key.end());
  openssl(release_request);
  test::write_bytes(folder_ / "release.ext", release_names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-in", at("release.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"), "-CAcreateserial",
           "-days", "2", "-extfile", at("release.ext"), "-out", at("release.pem")});

  // Carries the same names as the server certificate, so a client that trusts only the authority
  // refuses it for its signer and not for a name mismatch.
  std::vector<std::string> own = {"req", "-x509", "-days", "2", "-subj", "/CN=127.0.0.1",
                                  "-addext", std::string(kServerNames), "-out", at("self.pem")};
  const auto own_key = new_key(at("self.key"));
  own.insert(own.begin() + 2, own_key.begin(), own_key.end());
  openssl(own);
}

const TestCertificates& TestCertificates::shared() {
  // Built once even when several threads ask first; a failing openssl run is reported in whichever
  // test made that first call.
  static const TestCertificates certificates;
  return certificates;
}

TlsFiles TestCertificates::server() const {
  return {(folder_ / "server.pem").string(), (folder_ / "server.key").string()};
}

TlsFiles TestCertificates::release_server() const {
  return {(folder_ / "release.pem").string(), (folder_ / "release.key").string()};
}

TlsFiles TestCertificates::self_signed() const {
  return {(folder_ / "self.pem").string(), (folder_ / "self.key").string()};
}

}  // namespace brimvale::testing

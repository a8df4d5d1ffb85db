#pragma once
// A certificate authority of the test's own, made with the openssl tool when the object is built, with
// a server certificate it signed for localhost, sub.example, 127.0.0.1 and ::1, a second one it signed
// for the release hosts, and a self-signed one for the first names that it did not sign. Everything lives in a scratch folder removed at the end.

#include <string>

#include "support/loopback_server.h"
#include "support/scratch_folder.h"

namespace brimvale::testing {

class TestCertificates {
 public:
  // Fails the test (and leaves the files missing) when openssl does not make them.
  TestCertificates();
  // One set for the whole test program, made on first use and removed when the program ends.
  static const TestCertificates& shared();

  // The authority's certificate: what a client given it as its trust trusts.
  [[nodiscard]] std::string ca_file() const { return (folder_ / "ca.pem").string(); }
  // Signed by the authority.
  [[nodiscard]] TlsFiles server() const;
  // Signed by the authority for every host a release transfer names.
  [[nodiscard]] TlsFiles release_server() const;
  // Signed by its own key alone.
  [[nodiscard]] TlsFiles self_signed() const;

 private:
  test::ScratchFolder folder_;
};

}  // namespace brimvale::testing

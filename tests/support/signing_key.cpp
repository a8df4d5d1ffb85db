/*
 * Drives the minisign command-line tool to make a key pair in a scratch folder and to sign content
 * with it, reading the results back from the files the tool writes.
 */
#include "support/signing_key.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/program_run.h"

namespace brimvale::testing {

namespace {
constexpr const char* kTool = "/usr/bin/minisign";
}

SigningKey::SigningKey() {
  // -W makes a key without a password, so the tool does not stop to ask for one, here or when
  // signing.
  const auto run = run_program({.path = kTool,
                                .argv = {"minisign", "-G", "-W", "-p", public_key_path().string(), "-s",
                                         (folder_ / "key.sec").string()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

std::string SigningKey::public_key_file() const { return test::read_bytes(public_key_path()); }

std::filesystem::path SigningKey::public_key_path() const { return folder_ / "key.pub"; }

std::string SigningKey::sign(std::string_view content, bool legacy) const {
  // Both file names are reused by later calls, so calls on one key must not overlap.
  const auto file = folder_ / "package";
  test::write_bytes(file, content);
  std::vector<std::string> argv = {"minisign", "-S", "-s", (folder_ / "key.sec").string(), "-m", file.string(),
                                   "-x", (folder_ / "package.minisig").string(), "-t", "release 0.7.55"};
  if (legacy) argv.emplace_back("-l");
  const auto run = run_program({.path = kTool, .argv = argv});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return test::read_bytes(folder_ / "package.minisig");
}

}  // namespace brimvale::testing

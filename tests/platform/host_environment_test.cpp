/*
 * Compares the host environment's answers with what the standard library says about the same
 * process.
 */
#include "platform/host_environment.h"
#include "support/build_paths.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace brimvale::platform {
namespace {

TEST(SystemHostEnvironment, ReadsThisProcessAndItsExecutable) {
  const HostEnvironment& host = system_host_environment();
  EXPECT_EQ(host.executable_folder(), std::filesystem::canonical(brimvale::test::build_dir()));
  const char* path = std::getenv("PATH");
  // Checked first, because comparing with a null char pointer below would be undefined.
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(host.variable("PATH"), path);
  EXPECT_EQ(host.variable("BRIMVALE_VARIABLE_THAT_IS_NEVER_SET"), std::nullopt);
}

}  // namespace
}  // namespace brimvale::platform

/*
 * Plants folders holding symbolic links that lead elsewhere, runs remove_tree on the real file
 * system, then reads the link targets to show that the links go and what they point at stays.
 * Further tests put a link at the root itself, or pass paths that must fail with an errno code.
 */
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/linux_file_system.h"
#include "support/scratch_folder.h"

namespace brimvale::platform {
namespace {

using test::read_bytes;
using test::write_bytes;

namespace fs = std::filesystem;

// A tree whose links all point at `outside`: a link to a folder, a link to a file, a dangling link.
void plant_tree(const fs::path& root, const fs::path& outside) {
  fs::create_directories(root / "a" / "b");
  write_bytes(root / "a" / "b" / "file", "x");
  fs::create_directory_symlink(outside, root / "a" / "to-folder");
  fs::create_symlink(outside / "kept", root / "a" / "b" / "to-file");
  // Its target does not exist, so removal has to work on the link without looking through it.
  fs::create_symlink(root / "nowhere", root / "dangling");
}

TEST(RemoveTreeTest, RemovesEverythingAndNoLinkTarget) {
  test::ScratchFolder scratch;
  const auto outside = scratch / "outside";
  fs::create_directories(outside / "deep");
  write_bytes(outside / "kept", "keep");
  write_bytes(outside / "deep" / "kept", "keep");
  plant_tree(scratch / "tree", outside);

  LinuxFileSystem real;
  ASSERT_TRUE(remove_tree(real, scratch / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "tree")));
  EXPECT_EQ(read_bytes(outside / "kept"), "keep");
  EXPECT_EQ(read_bytes(outside / "deep" / "kept"), "keep");
}

TEST(RemoveTreeTest, LinkAtTheRootIsRemovedItself) {
  test::ScratchFolder scratch;
  fs::create_directories(scratch / "target");
  write_bytes(scratch / "target" / "kept", "keep");
  fs::create_directory_symlink(scratch / "target", scratch / "root-link");

  LinuxFileSystem real;
  ASSERT_TRUE(remove_tree(real, scratch / "root-link"));
  // Plain exists on the path would follow the link; symlink_status asks about the link itself, so
  // even a dangling leftover would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "root-link")));
  EXPECT_EQ(read_bytes(scratch / "target" / "kept"), "keep");
}

TEST(RemoveTreeTest, MissingPathAndNamelessPathsFail) {
  test::ScratchFolder scratch;
  LinuxFileSystem real;
  EXPECT_EQ(remove_tree(real, scratch / "missing").error().code, ENOENT);
  // "." and ".." name no entry in a parent folder, so they are refused and the scratch folder
  // survives.
  EXPECT_EQ(remove_tree(real, scratch / ".").error().code, EINVAL);
  EXPECT_EQ(remove_tree(real, scratch / "..").error().code, EINVAL);
  EXPECT_TRUE(fs::exists(scratch.path()));
}

}  // namespace
}  // namespace brimvale::platform

/*
 * Checks the last tests a package must pass before installation: that it is still the accepted,
 * newer release with the right size and digest, and that the disks have room for it. The package
 * checks work on candidates and bytes held in memory. The space checks take their disks, program
 * path and temporary folder from a host object, so tests can describe any machine while using real
 * folders in a scratch directory. The last test reads the mounts of the machine itself.
 */
#include "update/install_preflight.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/release_server.h"
#include "support/scratch_folder.h"
#include "util/hex.h"
#include "util/json_read.h"
#include "util/sha256.h"

namespace brimvale::update {
namespace {

constexpr std::string_view kNoRoom = "安装预留空间不足；请清理磁盘后重试，尚未停止代理";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

UpdateCandidate candidate_for(std::string_view bytes, std::string_view version = "0.7.55",
                              std::string_view signature = "c2lnbmF0dXJl") {
  return testing::accepted_candidate(bytes, version, signature);
}

// Success becomes an empty text, so a table row can name either result in one column.
std::string error_of(const Result<void>& result) { return result ? "" : result.error().text; }

TEST(InstallPreflight, TheHeldPackageMustBeNewerUnchangedAndIntact) {
  const std::string bytes = "package bytes";
  const UpdateCandidate held = candidate_for(bytes);
  UpdateCandidate other_signature = candidate_for(bytes, "0.7.55", "b3RoZXI=");
  UpdateCandidate other_key = held;
  other_key.platform_key = "windows-x86_64";
  std::string one_byte_changed = bytes;
  one_byte_changed[0] = 'P';
  struct Case {
    std::string_view name;
    UpdateCandidate held;
    UpdateCandidate claimed;
    std::string bytes;
    std::string_view error;
  };
  // The version rows pass the same candidate twice, so nothing but the version can refuse them.
  // 0.7.9 is older than 0.7.54 because the parts compare as numbers; compared as text it would
  // come out newer. Dropping a byte leaves 12 of 13 and fails on size, while the changed byte
  // keeps the length and is caught only by the digest.
  const Case cases[] = {
      {"accepted", held, held, bytes, ""},
      {"the running version itself", candidate_for(bytes, "0.7.54"), candidate_for(bytes, "0.7.54"), bytes,
       "此安装包不是更新版本，请重新检查更新；未执行安装"},
      {"an older one", candidate_for(bytes, "0.7.9"), candidate_for(bytes, "0.7.9"), bytes,
       "此安装包不是更新版本，请重新检查更新；未执行安装"},
      {"another signature claimed", held, other_signature, bytes, "待安装版本或平台信息已变化，请重新检查更新；未执行安装"},
      {"another platform key claimed", held, other_key, bytes, "待安装版本或平台信息已变化，请重新检查更新；未执行安装"},
      {"one byte short", held, held, bytes.substr(1), "更新包大小与清单不符，请重新下载；未执行安装"},
      {"one byte changed", held, held, one_byte_changed, "更新包 SHA-256 校验失败，请重新下载；未执行安装"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(recheck_verified_package(c.held, c.claimed, c.bytes, "0.7.54", "windows-x86_64", "nsis")),
              c.error);
  }
}

TEST(InstallPreflight, AnUpperCaseDigestInTheManifestStillMatches) {
  const std::string bytes = "abc";
  UpdateCandidate candidate = candidate_for(bytes);
  std::string upper = sha256_hex(bytes);
  // The cast matters because toupper is undefined for negative values, which a plain char may
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The doubled braces are literal braces to fmt. The size of 3 is the length of "abc" and has to
  // agree with the bytes verified below.
  const std::string manifest = fmt::format(
      R"({{"version":"0.7.55","platforms":{{"windows-x86_64-nsis":{{"url":"{}","signature":"c2lnbmF0dXJl","sha256":"{}","size":3}}}}}})",
      candidate.answer.package_url, upper);
  candidate.answer.manifest = *json::parse_value_tree(manifest);
  // The candidate is accepted anew from the changed manifest, so the upper-case digest goes
  // through the same reading as a served one.
  auto accepted = accept_release_manifest(candidate.answer, UpdateSource::Github, "windows-x86_64", "nsis");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(error_of(verify_package_bytes(*accepted, bytes)), "");
}

TEST(InstallDiskReserve, TwiceTheProgramEightTimesThePackageAnd128MiBSaturating) {
  // With small numbers nothing saturates: 2 × 10 + 8 × 3 = 44 bytes on top of the fixed base.
  EXPECT_EQ(install_disk_reserve(10, 3), 20U + 24U + kInstallReserveBase);
  // Half the maximum plus one is 2^63, and doubling it gives 2^64, one past the range. The next
  // line does the same with 2^61 times eight.
  EXPECT_EQ(install_disk_reserve(kMax / 2 + 1, 0), kMax);
  EXPECT_EQ(install_disk_reserve(0, kMax / 8 + 1), kMax);
  EXPECT_EQ(install_disk_reserve(kMax / 2, 0), kMax);  // 2 × (max/2) + 128 MiB overflows
}

TEST(InstallDiskReserve, EachPathIsCheckedOnTheLongestMountPointThatLeadsIt) {
  using platform::MountedDisk;
  // /home/usr begins with the bytes of /home/us but does not lie under it, so it falls back to
  // /home. Of the two equal /home entries the later one counts, which gives 5. A trailing slash,
  // as in /opt/app/, does not prevent a match.
  const std::vector<MountedDisk> disks = {
      {"/", 1},
      {"/home", 2},
      {"/home/user/data", 3},
      {"/home/us", 4},  // a leading part in bytes, not in components
      {"/home", 5},     // a later equal wins
      {"/opt/app/", 6},
  };
  struct Case {
    std::string path;
    std::uint64_t available;  // 0: none
  };
  const Case cases[] = {
      {"/home/user/data/brimvale", 3}, {"/home/user/x", 5}, {"/home/usr", 5},
      {"/var/tmp", 1},                 {"/opt/app/bin", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const MountedDisk* disk = disk_of(disks, c.path);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->available_bytes, c.available);
  }
  // With no root entry a path may lie under no listed disk, and callers must expect a null
  // pointer.
  EXPECT_EQ(disk_of(std::vector<MountedDisk>{{"/srv", 1}}, "/home/x"), nullptr);
}

TEST(InstallDiskReserve, MountPointsAreReadWithTheirEscapes) {
  // The mount point is the fifth field, and a space inside it is written as the octal escape \040.
  // The line with too few fields is skipped without spoiling the others.
  const std::string_view mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 8:2 / /mnt/my\\040disk rw - ext4 /dev/sda2 rw\n"
      "broken\n";
  EXPECT_EQ(platform::mount_points_of(mountinfo),
            (std::vector<std::filesystem::path>{"/", "/mnt/my disk"}));
}

class InstallDiskSpace : public ::testing::Test {
 protected:
  // The disk list is copied into its function, but the two paths are read through the fixture, so
  // the host must not outlive the test.
  InstallDiskHost host_with(std::vector<platform::MountedDisk> disks) {
    return InstallDiskHost{
        .mounted_disks = [disks] { return Result<std::vector<platform::MountedDisk>>(disks); },
        .running_executable = [this] { return Result<std::filesystem::path>(program_); },
        .temporary_folder = [this] { return temp_; },
    };
  }
  // Shows whether the check removed the file it used to try out the folder.
  [[nodiscard]] std::vector<std::string> left_in_data() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_)) names.push_back(entry.path().filename());
    return names;
  }

  // Must be declared first, as the paths below are built from it.
  test::ScratchFolder scratch_;
  std::filesystem::path data_ = scratch_ / "data";
  std::filesystem::path program_ = scratch_ / "bin" / "brimvale";
  std::filesystem::path temp_ = scratch_ / "tmp";

  void SetUp() override {
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(temp_);
    std::filesystem::create_directories(program_.parent_path());
    // The program's size enters the reserve, so these 1000 bytes must match the 1000 given to
    // install_disk_reserve in the space test.
    test::write_bytes(program_, std::string(1000, 'x'));
  }
};

TEST_F(InstallDiskSpace, EveryCheckedDiskMustHoldTheReserve) {
  // That is 2 × 1000 + 8 × 50 = 2400 bytes plus the base.
  const std::uint64_t reserve = install_disk_reserve(1000, 50);
  const std::string root = scratch_.path().string();
  struct Case {
    std::string_view name;
    std::vector<platform::MountedDisk> disks;
    std::string_view error;
  };
  // The root entry covers all the paths, and a longer mount point takes over just one of them, so
  // each row starves a single location. Exactly the reserve is enough; one byte less is refused.
  const Case cases[] = {
      {"room everywhere", {{"/", reserve}}, ""},
      {"the data folder's disk is short", {{"/", reserve}, {data_, reserve - 1}}, kNoRoom},
      {"the program's second disk is full", {{"/", reserve}, {program_.parent_path(), 0}}, kNoRoom},
      {"the temporary folder's disk is short", {{"/", reserve}, {temp_, 10}}, kNoRoom},
      {"a path on no listed disk is not checked", {{"/nowhere", 0}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(check_install_disk_space(host_with(c.disks), data_, 50)), c.error);
    EXPECT_TRUE(left_in_data().empty());
  }
}

TEST_F(InstallDiskSpace, ADataFolderThatTakesNoFileIsRefusedAndLeavesNothingBehind) {
  // The disks in this test report the maximum free space, so a refusal can only come from the
  // folder.
  constexpr std::string_view kNotWritable = "更新目录不可写；尚未停止代理，请检查磁盘权限";
  // A folder that is gone stands for one without the right to write (root writes anywhere).
  EXPECT_EQ(error_of(check_install_disk_space(host_with({{"/", kMax}}), data_ / "gone", 50)), kNotWritable);
  // Root is not held back by permission bits, so the read-only case would not fail for it.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(data_.c_str(), 0500), 0);
    EXPECT_EQ(error_of(check_install_disk_space(host_with({{"/", kMax}}), data_, 50)), kNotWritable);
    ASSERT_EQ(::chmod(data_.c_str(), 0700), 0);
  }
  EXPECT_TRUE(left_in_data().empty());
}

TEST(InstallDiskSpaceOnThisMachine, TheMountsOfThisProcessIncludeTheRoot) {
  const auto disks = platform::list_mounted_disks();
  ASSERT_TRUE(disks);
  EXPECT_NE(disk_of(*disks, "/"), nullptr);
}

}  // namespace
}  // namespace brimvale::update

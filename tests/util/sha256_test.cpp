#include "util/sha256.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "util/hex.h"
#include "util/uuid.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;

struct Vector {
  std::string input;
  std::string digest;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, MatchesKnownDigests) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(sha256_hex(v.input), v.digest) << v.input.substr(0, 10);
    EXPECT_EQ(to_hex(sha256(v.input)), v.digest);
  }
}

TEST(Sha256, DigestsPiecesAsOneAndStartsOverAfterFinish) {
  const std::string text = kVectors[2].input;
  Sha256 hasher;
  for (std::size_t at = 0, step = 1; at < text.size(); at += step, step += 2)
    hasher.update(std::string_view(text).substr(at, step));
  EXPECT_EQ(to_hex(hasher.finish()), kVectors[2].digest);
  EXPECT_EQ(to_hex(hasher.finish()), kVectors[0].digest);
  hasher.update("abc");
  EXPECT_EQ(to_hex(hasher.finish()), kVectors[1].digest);
}

class Sha256File : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_); }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  const fs::path folder_ = fs::temp_directory_path() / ("brimvale-sha256-" + Uuid::generate_v4().to_string());
};

TEST_F(Sha256File, DigestsFilesLargerThanOneReadChunk) {
  std::string mebibyte(1 << 20, '\0');
  for (std::size_t i = 0; i < mebibyte.size(); ++i) mebibyte[i] = static_cast<char>(i % 251);
  EXPECT_EQ(sha256_file_hex(write("mebibyte.bin", mebibyte)),
            "631b84027d6b9e52b539c4e8373622d23032dfadc64d60af87339c9037e4f769");
  EXPECT_EQ(sha256_file_hex(write("million-a.txt", kVectors[3].input)), kVectors[3].digest);
  EXPECT_EQ(sha256_file_hex(write("empty", "")), kVectors[0].digest);
}

TEST_F(Sha256File, ReportsUnreadableFilesWithTheSystemText) {
  struct Case {
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {folder_ / "missing.bin", "No such file or directory (os error 2)"},
      {folder_, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    const auto digest = sha256_file_hex(c.path);
    ASSERT_FALSE(digest.has_value()) << c.path;
    EXPECT_EQ(digest.error(), AppError::io(c.text));
  }
}

TEST(Hex, WritesLowerCaseAndReadsEitherCase) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(to_hex({}), "");
  const std::pair<char, std::optional<std::uint8_t>> digits[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'f', 15}, {'g', std::nullopt}, {'G', std::nullopt},
      {'/', std::nullopt}, {':', std::nullopt}, {'@', std::nullopt}, {'`', std::nullopt}, {'\0', std::nullopt},
  };
  for (const auto& [c, value] : digits) EXPECT_EQ(hex_digit_value(c), value) << c;
}

}  // namespace
}  // namespace brimvale

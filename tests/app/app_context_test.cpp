// The configuration the shell starts with: the window `main`, the page's policy with the hash of the
// script that is actually embedded, and the context thread's failure.

#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/app_context.h"
#include "util/sha256.h"

namespace brimvale::app {
namespace {

// Checks the configuration the shell is built from, the embedded page's files, and the thread that
// builds the context. The script hash is computed afresh from the inflated bytes and compared with
// the one the page carries, so a changed script with a stale hash fails here. This helper supplies
// the encoding: EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the resize
// drops; 32 hash bytes need 45 and leave 44 characters.
std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(AppContext, TheMainWindowIsCreatedHiddenAtItsSizeWithItsMinimum) {
  const AppContext context = build_app_context(embedded_page());
  ASSERT_EQ(context.config.windows.size(), 1u);
  const WindowConfig& window = context.main_window();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Brimvale");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.width, 1180);
  EXPECT_EQ(window.height, 780);
  EXPECT_EQ(window.min_width, 900);
  EXPECT_EQ(window.min_height, 640);
  EXPECT_FALSE(window.max_width);
  EXPECT_FALSE(window.visible);
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 7, 54}));
  // 32 by 32 pixels at four bytes each, 4096 bytes in all.
  EXPECT_EQ(context.window_icon_rgba.size(), 32u * 32u * 4u);
}

TEST(AppContext, ThePolicyNamesTheHashOfTheEmbeddedScriptByteForByte) {
  const AppContext context = build_app_context(embedded_page());
  // 132 is the length of the policy up to the 'self' of script-src, without the hash;
  // served_policy() adds a space and the hash source after it.
  EXPECT_EQ(context.config.content_security_policy.size(), 132u);

  const EmbeddedAsset* script = page_script(*context.page);
  ASSERT_NE(script, nullptr);
  const auto bytes = asset_bytes(*script);
  ASSERT_TRUE(bytes.has_value());
  const std::string hash = "'sha256-" + base64(sha256(*bytes)) + "'";
  EXPECT_EQ(context.page->script_hash_source, hash);
  EXPECT_EQ(context.served_policy(),
            "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' " + hash);
  EXPECT_EQ(context.served_policy("ws://127.0.0.1:9"),
            "default-src 'self'; connect-src ipc: ws://127.0.0.1:9; img-src 'self' data:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' " + hash);
}

TEST(AppContext, EveryEmbeddedFileInflatesToItsSize) {
  const EmbeddedPage& page = embedded_page();
  ASSERT_EQ(page.assets.size(), 4u);
  for (const EmbeddedAsset& asset : page.assets) {
    SCOPED_TRACE(std::string(asset.path));
    const auto bytes = asset_bytes(asset);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), asset.size);
  }
  EXPECT_EQ(find_page_asset(page, "/"), find_page_asset(page, "/index.html"));
  EXPECT_EQ(find_page_asset(page, "/../index.html"), nullptr);
  // The damage is done to a copy without its first compressed byte, so the shared page stays
  // intact. Inflating must report failure, not return partial bytes.
  EmbeddedAsset damaged = page.assets.front();
  damaged.compressed = damaged.compressed.substr(1);
  EXPECT_FALSE(asset_bytes(damaged).has_value());
}

TEST(AppContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  const auto context = build_on_context_thread([&stack] {
    pthread_attr_t attributes;
    // The size is read inside the callback because only there is the current thread the one under
    // test. If the query fails, stack stays 0 and the last check fails.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
    return build_app_context(embedded_page());
  });
  ASSERT_TRUE(context.has_value());
  EXPECT_GE(stack, kContextThreadStack);
}

TEST(AppContextThread, AThreadThatEndsAbnormallyLeavesOneLineAndNoContext) {
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(::pipe(pipe_fds.data()), 0);
  // The callback only throws, so without its stated return type it would be deduced as void. The
  // pipe's write end receives the failure line in place of stderr.
  const auto context = load_app_context([]() -> AppContext { throw std::runtime_error("boom"); }, pipe_fds[1]);
  ::close(pipe_fds[1]);
  EXPECT_FALSE(context.has_value());
  std::string written(4096, '\0');
  // The write end is closed by now, so if nothing was written this read returns 0 instead of
  // blocking forever.
  const ssize_t n = ::read(pipe_fds[0], written.data(), written.size());
  ::close(pipe_fds[0]);
  // A failed read gives -1, which as an unsigned size would be enormous; it is taken as empty
  // text.
  written.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(written, "brimvale: " + std::string(kContextThreadFailure) + "\n");
}

}  // namespace
}  // namespace brimvale::app

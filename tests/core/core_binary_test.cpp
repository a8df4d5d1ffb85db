/*
 * Runs the search for the core and the reading of its version against real shell scripts in a
 * temporary folder, with a fake host supplying the environment. The search yields a path, the
 * probe runs that file and takes a line of its output, and the cache in front of the probe keeps
 * the answer for as long as the file stays the same. The cache tests count script runs through a
 * file the scripts append to, so they can tell a kept answer from a new one. The last test joins
 * search, cache and probe into the one result a caller sees.
 */
#include "core/core_binary.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "support/manual_clock.h"
#include "support/script_folder.h"

namespace brimvale::core {
namespace {

using std::chrono::milliseconds;
using ::brimvale::testing::ScriptFolder;
using ::testing::Contains;
using ::testing::Pair;

namespace fs = std::filesystem;

using test::FakeHost;

// The folders a search can look at, each empty until a case puts binaries into it.
class CoreBinarySearchTest : public ::testing::Test {
 protected:
  // Creates the folder if needed, so asking again for one that already holds binaries leaves them
  // in place.
  fs::path folder(const std::string& name) {
    const fs::path path = folder_ / name;
    fs::create_directories(path);
    return path;
  }
  fs::path binary(const std::string& folder_name, const std::string& file) {
    return folder_.write_script(folder_name + "/" + file, "echo v1");
  }

  ScriptFolder folder_;
};

TEST_F(CoreBinarySearchTest, FollowsTheSearchOrder) {
  // `arrange` sets up a fresh host and the optional resource folder; `expected` gives the path the
  // search must return, or nothing.
  struct Case {
    std::string name;
    std::function<void(FakeHost&, std::optional<fs::path>&)> arrange;
    std::function<std::optional<fs::path>()> expected;
  };
  const fs::path named = binary("named", "core-build");
  // This file exists, so its name, which is not valid UTF-8, is the one reason to pass it over.
  const fs::path invalid_name = binary("named", "\xff-core");
  // Each place gets its own binary, so the returned path tells which step of the search found it.
  const fs::path resource_exe = binary("resource", "mihomo.exe");
  const fs::path exe_plain = binary("exe", "mihomo");
  const fs::path first_path_plain = binary("path-b", "mihomo");
  const fs::path relative_hit = binary("path-relative", "mihomo");
  fs::create_directories(folder_ / "path-a" / "mihomo");  // a folder by the candidate's name
  // The relative entry leads to a real binary. Were relative entries followed, that file would win
  // in the cases below.
  const std::string relative_entry = fs::relative(relative_hit.parent_path(), fs::current_path()).string();
  // Splits into an empty entry, the relative one, an empty one, path-a, path-b and an empty one.
  // The first three are skipped, path-a holds just a folder called mihomo, and so path-b/mihomo is
  // the answer.
  const std::string path_value = ":" + relative_entry + "::" + folder("path-a").string() + ":" +
                                 folder("path-b").string() + ":";
  const fs::path empty = folder("empty");
  const fs::path exe = folder("exe");
  const fs::path resource = folder("resource");

  const std::vector<Case> cases = {
      {"named binary first",
       [&](FakeHost& host, auto& res) {
         host.variables["MIHOMO_BIN"] = named.string();
         res = resource;
       },
       [&] { return named; }},
      {"named binary missing",
       [&](FakeHost& host, auto& res) {
         // A variable that leads to no usable file does not end the search; it goes on with the
         // resource folder. The next cases say the same of a folder and of an unusable name.
         host.variables["MIHOMO_BIN"] = (folder_ / "gone").string();
         res = resource;
       },
       [&] { return resource_exe; }},
      {"named folder",
       [&](FakeHost& host, auto& res) {
         host.variables["MIHOMO_BIN"] = exe.string();
         res = resource;
       },
       [&] { return resource_exe; }},
      {"named by a path that is not UTF-8",
       [&](FakeHost& host, auto& res) {
         host.variables["MIHOMO_BIN"] = invalid_name.string();
         res = resource;
       },
       [&] { return resource_exe; }},
      {"named empty",
       [&](FakeHost& host, auto& res) {
         host.variables["MIHOMO_BIN"] = "";
         res = resource;
       },
       [&] { return resource_exe; }},
      {"no resource folder", [&](FakeHost& host, auto&) { host.executable = exe; }, [&] { return exe_plain; }},
      {"empty resource folder",
       [&](FakeHost& host, auto& res) {
         // A resource folder is given but holds no core, so the search moves on to the folder of
         // the executable.
         host.executable = exe;
         res = empty;
       },
       [&] { return exe_plain; }},
      {"path skips empty, relative and folder entries",
       [&](FakeHost& host, auto& res) {
         // Both earlier places exist and are empty, which leaves PATH to decide.
         host.executable = empty;
         res = empty;
         host.variables["PATH"] = path_value;
       },
       [&] { return first_path_plain; }},
      {"no executable folder known",
       [&](FakeHost& host, auto&) { host.variables["PATH"] = folder("path-b").string(); },
       [&] { return first_path_plain; }},
      {"nothing anywhere",
       [&](FakeHost& host, auto& res) {
         // The one binary within reach is behind the relative entry, so finding nothing proves
         // that the entry is skipped and not merely tried later.
         host.executable = empty;
         res = empty;
         host.variables["PATH"] = ":" + relative_entry + ":" + empty.string();
       },
       [] { return std::optional<fs::path>(); }},
      {"no PATH", [&](FakeHost& host, auto&) { host.executable = empty; }, [] { return std::optional<fs::path>(); }},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so a variable set by one cannot reach the next.
    FakeHost host;
    std::optional<fs::path> resource_folder;
    c.arrange(host, resource_folder);
    EXPECT_EQ(find_core_binary(host, resource_folder), c.expected()) << c.name;
  }
}

TEST_F(CoreBinarySearchTest, WindowsNameComesFirstInEachFolder) {
  // Both names are in one folder, so the order of the candidates decides, not the order of the
  // folders. The `.exe` name wins although the test runs on a POSIX system.
  const fs::path exe = binary("both", "mihomo.exe");
  binary("both", "mihomo");
  FakeHost host;
  host.variables["PATH"] = folder("both").string();
  EXPECT_EQ(find_core_binary(host, std::nullopt), exe);
  EXPECT_EQ(core_binary_candidates("/opt/core"),
            (std::array<fs::path, 2>{"/opt/core/mihomo.exe", "/opt/core/mihomo"}));
}

// A runner whose lifecycle word and log the test holds, and scripts that count their own runs.
class CoreVersionTest : public ::testing::Test {
 protected:
  CoreVersionTest()
      : runner_({.lifecycle_word = [this] { return word_.load(); },
                 .log = [this](platform::RunnerLogLevel level, std::string_view text) { record(level, text); }}) {}

  // A core whose every run appends a line to "runs" before doing `body`.
  fs::path counting_core(const std::string& body, const std::string& name = "mihomo") {
    // The line is written before the body runs, so a run that fails counts too. Scripts of
    // different names share the one "runs" file.
    return folder_.write_script(name, "echo run >> '" + (folder_ / "runs").string() + "'\n" + body);
  }
  int runs() const {
    // The count of newlines is the count of runs; tests also expect 0 from it before any script
    // has run.
    const std::string text = folder_.read("runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // A copy made under the lock, since the runner may log from another thread.
  std::vector<std::pair<platform::RunnerLogLevel, std::string>> log_lines() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // The runner reads this on demand, so a test can change it in the middle of a probe. The tests
  // below get an answer with 0 and 16 and a refusal with 2.
  std::atomic<std::uint64_t> word_{0};
  ScriptFolder folder_;
  platform::ProcessRunner runner_;

 private:
  void record(platform::RunnerLogLevel level, std::string_view text) {
    std::lock_guard lock(log_mutex_);
    log_.emplace_back(level, text);
  }

  std::mutex log_mutex_;
  std::vector<std::pair<platform::RunnerLogLevel, std::string>> log_;
};

TEST_F(CoreVersionTest, VersionIsTheFirstNonBlankLine) {
  struct Case {
    std::string script;
    Result<std::string> expected;
  };
  // Output lines are trimmed and blank ones skipped: from an empty line, three spaces and "\t
  // v1.18 \r" comes "v1.18". Standard error is used when standard output has nothing but blanks. A
  // byte that is not UTF-8 turns into the replacement character, and echoing `$1` shows that the
  // core is called with `-v`. A failed exit outweighs the text, so "v1" with exit code 2 is an
  // error.
  const std::vector<Case> cases = {
      {"echo 'Mihomo Meta v1.19.2 linux amd64 with go1.23.6 Sat Feb  8 15:50:00 UTC 2025'; echo 'Use tags: with_gvisor'",
       "Mihomo Meta v1.19.2 linux amd64 with go1.23.6 Sat Feb  8 15:50:00 UTC 2025"},
      {"printf '\\n   \\n\\t v1.18 \\r\\nlater\\n'", "v1.18"},
      {"echo; echo '  '; echo 'Mihomo on stderr' >&2", "Mihomo on stderr"},
      {"printf '\\377v2\\n'", "\xEF\xBF\xBDv2"},
      {"echo \"$1\"", "-v"},
      {"echo; echo ' ' >&2", fail(AppError::runtime("Mihomo 未返回版本信息"))},
      {"echo v1; exit 2", fail(AppError::runtime("核心版本检查未完成（exit code: 2）"))},
      {"kill -SEGV $$", fail(AppError::runtime("核心版本检查未完成（signal: 11 (SIGSEGV)）"))},
  };
  for (const auto& c : cases) {
    // The same path is rewritten for each case, which is fine here because this function is called
    // without the cache.
    const fs::path core = folder_.write_script("mihomo", c.script);
    EXPECT_EQ(probe_core_version(runner_, core), c.expected) << c.script;
  }
  // The log holds the lines of all the cases above. The exit code sets the level: Info for 0, Warn
  // for 2.
  const auto lines = log_lines();
  EXPECT_THAT(lines, Contains(Pair(platform::RunnerLogLevel::Info, "core_process purpose=version action=exit status=exit code: 0")));
  EXPECT_THAT(lines, Contains(Pair(platform::RunnerLogLevel::Warn, "core_process purpose=version action=exit status=exit code: 2")));
}

TEST_F(CoreVersionTest, RunnerFailureBecomesAnIoErrorWithItsText) {
  // With `exec` the sleep takes the place of the shell, so the process that runs into the 200 ms
  // limit is the probed one itself.
  const fs::path core = folder_.write_script("mihomo", "exec sleep 30");
  EXPECT_EQ(probe_core_version(runner_, core, milliseconds{200}), fail(AppError::io("Mihomo version probe timed out")));
  // This variant gives plain text instead of an error value, with the category written in front. A
  // file that cannot be started ends here too.
  EXPECT_EQ(core_version_or_error(runner_, folder_ / "absent"), "文件操作失败: No such file or directory (os error 2)");
}

TEST_F(CoreVersionTest, FileIdentityRefusesWhatIsNotAFile) {
  const fs::path core = folder_.write_script("mihomo", "echo v1");
  fs::create_symlink(core, folder_ / "link");
  EXPECT_EQ(core_file_identity(folder_.path()), std::unexpected(std::string(kNotAFile)));
  EXPECT_EQ(core_file_identity(folder_ / "absent"), std::unexpected(std::string("No such file or directory (os error 2)")));
  const auto direct = core_file_identity(core);
  const auto linked = core_file_identity(folder_ / "link");
  ASSERT_TRUE(direct && linked);
  // The link is followed to the same file, yet each identity keeps the path it was asked for, so
  // the two do not compare as the same core.
  EXPECT_EQ(direct->inode, linked->inode);
  EXPECT_NE(direct->path, linked->path);
}

TEST_F(CoreVersionTest, ParallelCallersRunOneProbe) {
  // The pause keeps the first run going long enough for the second caller to arrive during it.
  const fs::path core = counting_core("sleep 0.3; echo v1");
  CoreVersionCache cache(runner_);
  // `cached_version` just looks; had it started a probe, the run count at the end would be higher.
  EXPECT_EQ(cache.cached_version(core), std::nullopt);
  auto first = std::async(std::launch::async, [&] { return cache.version_with_cache(core); });
  auto second = std::async(std::launch::async, [&] { return cache.version_with_cache(core); });
  EXPECT_EQ(first.get(), "v1");
  EXPECT_EQ(second.get(), "v1");
  EXPECT_EQ(cache.cached_version(core), "v1");
  EXPECT_EQ(cache.version_with_cache(core), "v1");
  // Three calls of `version_with_cache`, two of them at once, cost a single run.
  EXPECT_EQ(runs(), 1);
}

TEST_F(CoreVersionTest, ReplacedBinaryIsProbedAgain) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> replace;
  };
  // The first case writes new content to the same path, the second puts another file in its place.
  // The longer answer makes the scripts differ in size too, so the change does not hang on the
  // file time alone.
  const std::vector<Case> cases = {
      {"rewritten in place",
       [&](const fs::path&) { counting_core("echo v2-with-a-longer-name"); }},
      {"renamed over",
       [&](const fs::path& core) {
         // Written under another name first, so the rename swaps in a complete file in one step.
         const fs::path fresh = counting_core("echo v2-with-a-longer-name", "fresh");
         fs::rename(fresh, core);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lasts for both cases, so the count has to start from zero again.
    fs::remove(folder_ / "runs");
    const fs::path core = counting_core("echo v1");
    CoreVersionCache cache(runner_);
    EXPECT_EQ(cache.version_with_cache(core), "v1");
    c.replace(core);
    // The old answer is already refused here, before the new probe has run.
    EXPECT_EQ(cache.cached_version(core), std::nullopt);
    EXPECT_EQ(cache.version_with_cache(core), "v2-with-a-longer-name");
    EXPECT_EQ(cache.cached_version(core), "v2-with-a-longer-name");
    EXPECT_EQ(runs(), 2);
  }
}

TEST_F(CoreVersionTest, FailureIsKeptForTwoSecondsThenRetried) {
  const fs::path core = counting_core("exit 2");
  // Time stands still unless the test advances it, so the limit can be checked to the millisecond
  // however slow the machine is.
  test_support::ManualClock clock;
  CoreVersionCache cache(runner_, clock);
  const std::string failure = "Mihomo 运行失败: 核心版本检查未完成（exit code: 2）";
  EXPECT_EQ(cache.version_with_cache(core), std::unexpected(failure));
  // One millisecond short of the limit: the failure is answered from memory, and the run count
  // stays at 1.
  clock.advance(kFailureRetention - milliseconds{1});
  EXPECT_EQ(cache.version_with_cache(core), std::unexpected(failure));
  // A remembered failure is not a version, so the plain lookup shows nothing.
  EXPECT_EQ(cache.cached_version(core), std::nullopt);
  EXPECT_EQ(runs(), 1);
  // Now exactly `kFailureRetention` has passed, and that already counts as expired: the core runs
  // a second time.
  clock.advance(milliseconds{1});
  EXPECT_EQ(cache.version_with_cache(core), std::unexpected(failure));
  EXPECT_EQ(runs(), 2);
}

TEST_F(CoreVersionTest, NothingIsProbedOrStoredOutsideTheOpenPhase) {
  const fs::path core = counting_core("echo v1");
  CoreVersionCache cache(runner_);
  // The refusal comes before the core is started, as the count of 0 shows.
  word_ = 2;
  EXPECT_EQ(cache.version_with_cache(core), std::unexpected(std::string(kCacheSessionChanged)));
  EXPECT_EQ(runs(), 0);

  // The word moves on while the probe runs: the answer is not kept.
  word_ = 8;
  const fs::path slow = counting_core("sleep 0.3; echo v1", "slow");
  auto probing = std::async(std::launch::async, [&] { return cache.version_with_cache(slow); });
  // Falls within the 300 ms pause of the script, so the word changes after the probe has begun and
  // before it answers.
  std::this_thread::sleep_for(milliseconds{100});
  word_ = 16;
  EXPECT_EQ(probing.get(), std::unexpected(std::string(kCacheSessionChanged)));
  EXPECT_EQ(cache.cached_version(slow), std::nullopt);
  // The word is now steady at 16, so the next call probes again and its answer is accepted.
  EXPECT_EQ(cache.version_with_cache(slow), "v1");
  // One run for the dropped answer and one for the kept one; the first core did not run at all.
  EXPECT_EQ(runs(), 2);
}

TEST_F(CoreVersionTest, FileChangedDuringTheProbeIsNotKept) {
  // The script appends a line to its own file and then answers correctly. The file seen after the
  // run is no longer the one seen before it, so the answer cannot be assigned to either.
  const fs::path core = counting_core("echo '# touched' >> \"$0\"; echo v1");
  CoreVersionCache cache(runner_);
  EXPECT_EQ(cache.version_with_cache(core), std::unexpected(std::string(kCacheFileChanged)));
  EXPECT_EQ(cache.cached_version(core), std::nullopt);
}

TEST_F(CoreVersionTest, CallerGivesUpWhileAnotherProbeRunsTooLong) {
  const fs::path core = counting_core("sleep 1; echo v1");
  // The limit of 200 ms is well below the script's one second, so a waiting caller gives up first.
  CoreVersionCache cache(runner_, system_clock(), {.busy_limit = milliseconds{200}});
  auto first = std::async(std::launch::async, [&] { return cache.version_with_cache(core); });
  // Gives the first caller time to start its probe, so the call below is the one that has to wait.
  std::this_thread::sleep_for(milliseconds{100});
  EXPECT_EQ(cache.version_with_cache(core), std::unexpected(std::string(kCacheBusy)));
  // The caller that gave up does not disturb the running probe.
  EXPECT_EQ(first.get(), "v1");
}

TEST_F(CoreVersionTest, UnusableLocksAreReported) {
  const fs::path core = counting_core("echo v1");
  CoreVersionCache probe_broken(runner_);
  // Each lock is damaged in a cache of its own, so the two error texts can be told apart.
  probe_broken.damage_probe_lock_for_test();
  EXPECT_EQ(probe_broken.version_with_cache(core), std::unexpected(std::string(kCacheProbeLockUnusable)));

  CoreVersionCache data_broken(runner_);
  data_broken.damage_data_lock_for_test();
  EXPECT_EQ(data_broken.version_with_cache(core), std::unexpected(std::string(kCacheDataLockUnusable)));
  // The plain lookup has no way to return an error, so a broken lock looks the same as no answer.
  EXPECT_EQ(data_broken.cached_version(core), std::nullopt);
  // In both caches the broken lock is noticed before the core would have been run.
  EXPECT_EQ(runs(), 0);
}

TEST_F(CoreVersionTest, ProbeResultTellsWhereTheCoreIsAndWhatItReports) {
  CoreVersionCache cache(runner_);
  FakeHost host;
  // The folder does not exist yet, so the first search finds nothing; the script written below
  // makes the same PATH succeed.
  host.variables["PATH"] = (folder_ / "bin").string();
  EXPECT_EQ(probe_core_binary(host, std::nullopt, cache),
            (CoreProbeResult{false, std::nullopt, std::nullopt, "未找到 Mihomo sidecar"}));

  const fs::path good = folder_.write_script("bin/mihomo", "echo 'Mihomo Meta v1.19.2'");
  EXPECT_EQ(probe_core_binary(host, std::nullopt, cache),
            (CoreProbeResult{true, good.string(), "Mihomo Meta v1.19.2", "已找到 Mihomo 内核"}));

  // The good core is still on PATH, but the resource folder comes first in the search. The result
  // reports the path of the failing core and does not go on to the next one.
  const fs::path broken = folder_.write_script("other/mihomo", "exit 2");
  EXPECT_EQ(probe_core_binary(host, folder_ / "other", cache),
            (CoreProbeResult{false, broken.string(), std::nullopt,
                             "Mihomo 运行失败: Mihomo 运行失败: 核心版本检查未完成（exit code: 2）"}));
}

}  // namespace
}  // namespace brimvale::core

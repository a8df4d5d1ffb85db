/*
 * Tests the two stages that the core's output passes through: bytes from a pipe are split into
 * lines with a level, and such lines are then kept, redacted and partly turned into application
 * log entries. The pump tests send bytes through a real pipe, written by a second thread, and
 * collect what the callback receives. The log tests skip the pump and push finished lines, with a
 * callback recording what goes on to the application log. The controller secret set in one test
 * applies beyond it, so that test has to clear it at the end.
 */
#include "core/output_pump.h"
#include "core/runtime.h"

#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime_support.h"
#include "text/hidden_secrets.h"
#include "text/redaction.h"

namespace brimvale::core {
namespace {

using testing::AppLogLine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Line = std::pair<std::string, std::string>;

// Sends the bytes through a pipe and returns the level and text of each line the pump reports.
// Writing needs its own thread because a pipe holds a limited amount: with one thread, a long
// input would block before the pump began to read. The writer closes its end when done, and that
// end of input is what lets the pump return.
std::vector<Line> pump_bytes(const std::string& bytes, std::size_t limit = kCoreLineLimit) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  std::thread writer([&] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // A write may take only part of the data, so the rest is offered again until nothing is
      // left.
      const ssize_t n = ::write(ends[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(ends[1]);
  });
  std::vector<Line> lines;
  // The read end is handed over to UniqueFd, which closes it; the test must not close it again.
  pump_core_output(platform::UniqueFd(ends[0]), [&](std::string_view level, std::string_view line) {
    // The callback gets views, so both are copied into strings that outlive the call.
    lines.emplace_back(level, line);
  }, limit);
  writer.join();
  return lines;
}

TEST(CoreOutputPumpTest, SplitsAndClassifiesLines) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<Line> lines;
  };
  // A line loses its LF and at most one CR before it, so "a\r\r\n" keeps a CR. An error marker
  // wins wherever it stands, "fatal" counts as error, and a line without a known marker is info.
  // An invalid byte becomes U+FFFD, the three bytes EF BF BD.
  const std::vector<Case> cases = {
      {"warning is warn", "time=x level=warning msg=a\n", {{"warn", "time=x level=warning msg=a"}}},
      {"markers are case-sensitive", "LEVEL=ERROR\n", {{"info", "LEVEL=ERROR"}}},
      {"error beats warn", "level=warn level=fatal\n", {{"error", "level=warn level=fatal"}}},
      {"error", "level=error x\n", {{"error", "level=error x"}}},
      {"crlf", "a\r\n", {{"info", "a"}}},
      {"cr cr lf keeps one cr", "a\r\r\n", {{"info", "a\r"}}},
      {"inner cr stays", "a\rb\n", {{"info", "a\rb"}}},
      {"empty line stays", "\nb\n", {{"info", ""}, {"info", "b"}}},
      {"last line without lf", "a\nlast", {{"info", "a"}, {"info", "last"}}},
      {"invalid utf-8 replaced, reading goes on", "a\xff\nlevel=error b\n",
       {{"info", "a\xEF\xBF\xBD"}, {"error", "level=error b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pump_bytes(c.bytes), c.lines);
  }
}

TEST(CoreOutputPumpTest, CutsOverlongLinesAndKeepsDraining) {
  // Far more than a pipe holds: a pump that stopped reading would leave the writer blocked for good.
  const std::string long_line = std::string(10, 'x') + "\xE4\xB8\xAD" + std::string(300000, 'y') + "\n";
  // The limit of 12 bytes falls inside the three-byte character that starts after ten x, so the
  // cut moves back to 10. Each long line still counts as one line, giving four in all.
  const auto lines = pump_bytes(long_line + "\xff\xfe\n" + long_line + "tail\n", 12);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0].second, std::string(10, 'x'));  // the cut does not split the character
  EXPECT_EQ(lines[1].second, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lines[3].second, "tail");
}

// A line cut at the limit loses the rest of a secret the cut went through; the start it keeps is
// hidden, at every offset, and so is every whole secret before the cut.
TEST(CoreOutputPumpTest, ACutThroughASecretLeavesNoStartOfIt) {
  const std::string secret = "Zq81secretValueW";
  const std::string mark(kCredentialMark);
  set_current_controller_secret(secret);
  constexpr std::size_t kLimit = 64;
  // The secret has 16 bytes, so 1 to 15 of them can stand before the cut.
  for (std::size_t kept = 1; kept < secret.size(); ++kept) {
    SCOPED_TRACE(kept);
    // The padding places the cut exactly: for kept = 1 it is 64 - 16 - 1 = 47 letters, so the head
    // has 63 bytes and just the "Z" of the second secret fits. The whole secret in front and that
    // single letter must both turn into the mark.
    const std::string head = secret + std::string(kLimit - secret.size() - kept, 'a');
    const auto lines = pump_bytes(head + secret + "rest\n", kLimit);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].second, mark + std::string(kLimit - secret.size() - kept, 'a') + mark);
  }
  // An uncut line is left to the redaction after the pump.
  EXPECT_EQ(pump_bytes("ends with Zq8\n", kLimit), (std::vector<Line>{{"info", "ends with Zq8"}}));
  // The secret is not tied to this test, so it is cleared to keep later tests from having their
  // text hidden.
  set_current_controller_secret("");
}

class CoreOutputLogTest : public ::testing::Test {
 protected:
  void push(std::string_view level, std::string_view source, std::string_view text) { log_.push(level, source, text); }

  // Declared before log_, whose callback appends here, so the list exists before the log does and
  // is destroyed after it.
  std::vector<AppLogLine> app_lines_;
  CoreOutputLog log_{[this](AppLogLevel l, AppLogSource s, std::string_view t) { app_lines_.push_back({l, s, std::string(t)}); },
                     system_clock()};
};

TEST_F(CoreOutputLogTest, KeepsTheNewest2000Lines) {
  // One line more than the log keeps, so "0" drops out and "1" becomes the oldest.
  for (int i = 0; i < 2001; ++i) push("info", "stdout", std::to_string(i));
  const auto all = log_.recent(5000);
  ASSERT_EQ(all.size(), 2000U);
  EXPECT_EQ(all.front().message, "1");
  EXPECT_EQ(all.back().message, "2000");
  // Asking for zero lines still returns one, the newest. Larger requests return the newest lines
  // with the oldest of them first.
  const auto one = log_.recent(0);
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].message, "2000");
  const auto three = log_.recent(3);
  EXPECT_EQ(three[0].message, "1998");
  EXPECT_THAT(app_lines_, IsEmpty());
  log_.clear();
  EXPECT_EQ(log_.recent(10).size(), 0U);
}

TEST_F(CoreOutputLogTest, NetworkFailuresLeaveAHint) {
  struct Case {
    std::string level;
    std::string text;
    std::vector<AppLogLine> expected;
  };
  using L = AppLogLevel;
  const AppLogSource net = AppLogSource::CoreNetwork;
  // The text is matched without regard to case, and "warning" is treated like "warn". An info line
  // gives no hint even when its text matches. Text that matches nothing gives a general hint for
  // an error and none for a warning. The hints are fixed sentences and do not carry the core's
  // line.
  const std::vector<Case> cases = {
      {"warn", "dial tcp: i/o Timeout", {{L::Warn, net, "核心网络连接或读取超时；不等同于模型流中断"}}},
      {"info", "dial tcp: i/o timeout", {}},
      {"warning", "x509: certificate expired", {{L::Warn, net, "核心 TLS/证书校验失败；请核对时间、节点证书或网络检查软件"}}},
      {"error", "lookup a: no such host", {{L::Error, net, "核心 DNS 解析失败；请检查节点域名和订阅 DNS 配置"}}},
      {"error", "connection reset by peer", {{L::Error, net, "核心连接被重置或提前关闭；不等同于模型流中断"}}},
      {"warn", "connect: connection refused", {{L::Warn, net, "核心连接被拒绝；请核对节点服务、端口及本机防火墙"}}},
      {"error", "something else",
       {{L::Error, net, "核心报告错误；请结合当前会话的 Mihomo 日志检查（应用日志不持久化原始流量明细）"}}},
      {"warn", "something else", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + " " + c.text);
    app_lines_.clear();
    push(c.level, "stderr", c.text);
    EXPECT_EQ(app_lines_, c.expected);
  }
  app_lines_.clear();
  // Lines from the "runtime" source go on word for word and at info level too, unlike the core's
  // own output.
  push("error", "runtime", "Mihomo exited with exit code: 1");
  push("info", "runtime", "Mihomo started with pid 7");
  EXPECT_THAT(app_lines_, ElementsAre(AppLogLine{L::Error, AppLogSource::Runtime, "Mihomo exited with exit code: 1"},
                                      AppLogLine{L::Info, AppLogSource::Runtime, "Mihomo started with pid 7"}));
}

TEST_F(CoreOutputLogTest, RedactsAndSerialisesInOrder) {
  push("info", "stdout", "GET https://example.com/sub?token=abc");
  const auto lines = log_.recent(1);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].message.find("token=abc"), std::string::npos);
  // The ordered type keeps members as they were inserted, which is what makes the key order below
  // worth checking.
  const nlohmann::ordered_json value = serialize_runtime_log_entries(lines);
  ASSERT_EQ(value.size(), 1U);
  std::vector<std::string> keys;
  for (const auto& [key, unused] : value[0].items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("timestamp", "level", "source", "message"));
  EXPECT_TRUE(value[0]["timestamp"].get<std::string>().ends_with("Z"));
}

TEST_F(CoreOutputLogTest, DamagedRingDropsQuietly) {
  // With the ring damaged, neither pushing nor reading may throw: the line is lost and the list
  // comes back empty.
  log_.damage_for_test();
  push("info", "runtime", "x");
  EXPECT_THAT(log_.recent(10), IsEmpty());
}

}  // namespace
}  // namespace brimvale::core

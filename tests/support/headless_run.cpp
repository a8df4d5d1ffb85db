#include "support/headless_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fd_write.h"
#include "support/scratch_folder.h"
#include "util/app_identity.h"

namespace brimvale::testing {

namespace {

constexpr const char* kHeadlessProgram = "brimvale-headless";

std::vector<std::string> argv_of(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{build_path(kHeadlessProgram)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// Appends what `fd` has to `text`; false at its end (or on an error, which ends it too).
bool drain(int fd, std::string& text) {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  text.append(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::filesystem::path app_data_folder(const std::filesystem::path& home) { return home / "data" / kAppIdentifier; }

std::string record_shell_calls_option(const std::filesystem::path& journal) {
  return "--record-shell-calls=" + journal.string();
}

Environment headless_environment(const std::filesystem::path& home, const Environment& overrides) {
  Environment environment = isolated_app_environment(home.string());
  for (const auto& [name, value] : overrides) {
    std::erase_if(environment, [&name](const auto& variable) { return variable.first == name; });
    environment.emplace_back(name, value);
  }
  return environment;
}

ProgramRun run_headless(const std::filesystem::path& home, const std::string& input,
                        const std::vector<std::string>& arguments, const Environment& overrides) {
  return run_program({.path = build_path(kHeadlessProgram),
                      .argv = argv_of(arguments),
                      .input = input,
                      .environment = headless_environment(home, overrides)});
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream stream{std::string(text)};
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::vector<app::ShellCall> read_shell_journal(const std::filesystem::path& journal) {
  std::vector<app::ShellCall> calls;
  if (!std::filesystem::exists(journal)) return calls;
  for (const std::string& line : text_lines(test::read_bytes(journal))) {
    const auto value = nlohmann::json::parse(line);
    calls.push_back({value.at("call").get<std::string>(), value.at("args").get<std::vector<std::string>>()});
  }
  return calls;
}

std::vector<StoredLogEntry> read_app_log_file(const std::filesystem::path& file) {
  std::vector<StoredLogEntry> entries;
  const auto document = nlohmann::json::parse(test::read_bytes(file));
  for (const auto& entry : document) {
    entries.push_back({entry.at(0).get<std::int64_t>(), entry.at(1).get<int>(), entry.at(2).get<int>(),
                       entry.at(3).get<std::string>(), entry.at(4).get<std::uint32_t>()});
  }
  return entries;
}

HeadlessChild::HeadlessChild(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                             const Environment& overrides) {
  std::array<int, 2> input{};
  std::array<int, 2> output{};
  std::array<int, 2> errors{};
  EXPECT_EQ(::pipe2(input.data(), O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(output.data(), O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errors.data(), O_CLOEXEC), 0);
  const std::string path = build_path(kHeadlessProgram);
  std::vector<std::string> argv = argv_of(arguments);
  std::vector<char*> argv_pointers;
  for (std::string& argument : argv) argv_pointers.push_back(argument.data());
  argv_pointers.push_back(nullptr);
  std::vector<std::string> environment = merged_environment(headless_environment(home, overrides));
  std::vector<char*> environment_pointers;
  for (std::string& variable : environment) environment_pointers.push_back(variable.data());
  environment_pointers.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(errors[1], STDERR_FILENO);
    ::execve(path.c_str(), argv_pointers.data(), environment_pointers.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  ::close(errors[1]);
  input_.reset(input[1]);
  output_.reset(output[0]);
  errors_.reset(errors[0]);
}

HeadlessChild::~HeadlessChild() {
  if (pid_ > 0) (void)stop(SIGKILL);
}

void HeadlessChild::send(std::string_view line) {
  // The child may already have ended; the test then sees that in what it answers.
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_TRUE(platform::write_all(input_.get(), std::string(line) + "\n")) << line;
}

bool HeadlessChild::read_some(std::chrono::milliseconds limit) {
  std::array<pollfd, 2> watched{pollfd{output_.get(), POLLIN, 0}, pollfd{errors_.get(), POLLIN, 0}};
  if (!output_.valid() && !errors_.valid()) return false;
  if (::poll(watched.data(), watched.size(), static_cast<int>(limit.count())) < 0) return errno == EINTR;
  if (watched[0].revents != 0 && !drain(output_.get(), out_)) output_.reset();
  if (watched[1].revents != 0 && !drain(errors_.get(), err_)) errors_.reset();
  return true;
}

std::optional<std::string> HeadlessChild::wait_for_line(std::string_view prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    for (std::size_t end = out_.find('\n', returned_until_); end != std::string::npos;
         end = out_.find('\n', returned_until_)) {
      std::string line = out_.substr(returned_until_, end - returned_until_);
      returned_until_ = end + 1;
      if (line.starts_with(prefix)) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(left)) return std::nullopt;
  }
}

HeadlessChild::Ended HeadlessChild::stop(int signal) {
  if (signal != 0) ::kill(pid_, signal);
  input_.reset();
  while (read_some(std::chrono::milliseconds(1000))) {
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out_, err_};
}

}  // namespace brimvale::testing

/*
 * Starts the headless driver for tests, talks to it and parses the files it leaves. run_headless
 * and HeadlessChild build their arguments and environment through the same helpers, so both kinds
 * of run see the same isolated home. HeadlessConversation numbers its requests and finds each
 * answer by its id through wait_for_line. The lines read on the way gather in seen_, which stop
 * puts before the remaining output.
 */
#include "support/headless_run.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux_file_system.h"
#include "platform/registry_store.h"
#include "storage/settings_store.h"
#include "support/fake_core_harness.h"
#include "support/scratch_folder.h"
#include "util/app_identity.h"

namespace brimvale::testing {

namespace {

constexpr const char* kHeadlessProgram = "brimvale-headless";

std::vector<std::string> argv_of(const std::vector<std::string>& arguments) {
  // By convention the first argument is the program's own path, so the caller's arguments start at
  // index 1.
  std::vector<std::string> argv{build_path(kHeadlessProgram)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// The wrapper {"w", "-x"} before {"driver", "--a"} gives {"w", "-x", "driver", "--a"}, so the
// wrapper finds the driver's whole command line after its own arguments.
std::vector<std::string> wrapped(const std::vector<std::string>& wrapper, std::vector<std::string> argv) {
  if (wrapper.empty()) return argv;
  argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
  return argv;
}

}  // namespace

std::filesystem::path app_registry_store(const std::filesystem::path& home) {
  HomeFolders folders(home);
  auto path = platform::default_registry_store_path(folders);
  // The streamed text is evaluated only when the check fails, so error() is not called on a result
  // that holds a value. The check does not stop the test, hence the empty path as a fallback.
  EXPECT_TRUE(path.has_value()) << path.error().text;
  return path.value_or(std::filesystem::path{});
}

std::filesystem::path app_data_folder(const std::filesystem::path& home) { return home / "data" / kAppIdentifier; }

// Works on its own copy of the settings, so the caller learns the chosen ports only from the
// returned value.
AppSettings store_settings_on_free_ports(const std::filesystem::path& home, AppSettings settings) {
  const std::filesystem::path data = app_data_folder(home);
  // The folder must exist before the store below, as the driver has not yet run in a new home.
  std::filesystem::create_directories(data);
  settings.mixed_port = static_cast<std::uint16_t>(fake_core::free_port());
  settings.controller_port = static_cast<std::uint16_t>(fake_core::free_port());
  platform::LinuxFileSystem fs;
  EXPECT_TRUE(storage::store_app_settings(fs, data, settings));
  return settings;
}

std::string record_shell_calls_option(const std::filesystem::path& journal) {
  return "--record-shell-calls=" + journal.string();
}

Environment headless_environment(const std::filesystem::path& home, const Environment& overrides) {
  Environment environment = isolated_app_environment(home.string());
  for (const auto& [name, value] : overrides) {
    // Removed before the new value is added, so the name appears once; with duplicates, which
    // value a program sees would depend on how it looks them up. If overrides repeat a name, the
    // last one stays.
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

std::string without_traffic_samples(std::string_view out) {
  std::string kept;
  for (const std::string& line : text_lines(out)) {
    // Matches the serialized text itself, so it relies on "event" being the first key and on there
    // being no spaces.
    if (line.starts_with(R"({"event":"global-traffic",)")) continue;
    kept += line;
    kept += '\n';
  }
  return kept;
}

// A final line feed adds no extra line: "a\nb" and "a\nb\n" both give two lines. An empty line in
// the middle is kept as an empty string.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream stream{std::string(text)};
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::vector<app::ShellCall> read_shell_journal(const std::filesystem::path& journal) {
  std::vector<app::ShellCall> calls;
  if (!std::filesystem::exists(journal)) return calls;
  // Each line must be one complete JSON object with both keys; parse and at throw otherwise, which
  // fails the test.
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
    // Entries are arrays read by position, in the field order of StoredLogEntry: [5, 1, 2, "x", 3]
    // becomes timestamp 5, level 1, source 2, message "x", count 3.
    entries.push_back({entry.at(0).get<std::int64_t>(), entry.at(1).get<int>(), entry.at(2).get<int>(),
                       entry.at(3).get<std::string>(), entry.at(4).get<std::uint32_t>()});
  }
  return entries;
}

HeadlessChild::HeadlessChild(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                             const Environment& overrides, const std::vector<std::string>& wrapper)
    : program_(ProgramLaunch{.path = wrapper.empty() ? build_path(kHeadlessProgram) : wrapper.front(),
                             .argv = wrapped(wrapper, argv_of(arguments)),
                             .environment = headless_environment(home, overrides)}) {}

// One deadline covers all the lines read, so a stream of other lines cannot extend the wait: with
// a limit of 100 ms and 30 ms used, the next read gets at most 70. Lines that do not match are
// consumed, and a later call cannot find them.
std::optional<std::string> HeadlessChild::wait_for_line(std::string_view prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = program_.read_line(left);
    if (!line) return std::nullopt;
    seen_ += *line + "\n";
    if (line->starts_with(prefix)) return line;
  }
}

void HeadlessConversation::send(std::string_view command, const nlohmann::json& args) {
  nlohmann::json line = {{"id", ++last_id_}, {"command", command}};
  // Null leaves the key out altogether instead of sending "args":null.
  if (!args.is_null()) line["args"] = args;
  child_.send(line.dump());
}

nlohmann::json HeadlessConversation::ask(std::string_view command, const nlohmann::json& args) {
  send(command, args);
  // The comma ends the number, so the answer to request 7 is not confused with that to request 71.
  // Events and answers to earlier send calls are read past.
  const auto answer = child_.wait_for_line(R"({"id":)" + std::to_string(last_id_) + ",", answer_limit_);
  EXPECT_TRUE(answer) << command;
  return answer ? nlohmann::json::parse(*answer) : nlohmann::json::object();
}

ProgramRun HeadlessChild::stop(int signal) {
  // Zero is this method's mark for ending without a signal, so kill is skipped.
  if (signal != 0) ::kill(program_.pid(), signal);
  ProgramRun ended = program_.finish();
  ended.out = seen_ + ended.out;
  return ended;
}

}  // namespace brimvale::testing

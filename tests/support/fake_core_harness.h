#pragma once
// Runs build/fake-mihomo as a child and talks to it over loopback: temporary folders, the child
// process with its output captured in files, a raw HTTP/1.1 client, the journal reader.
// A test folder that uses it adds `add_dependencies(brimvale_<folder>_tests fake-mihomo)` to its
// depends.cmake so the fake is built first.

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace brimvale::fake_core {

using namespace std::chrono_literals;

std::string fake_core_path();

// A profile source whose one node serves the group "AI", where a domain route sends example.net; the
// rest goes direct.
inline constexpr std::string_view kAiGroupSource = R"(mode: rule
proxies:
  - {name: "HK 1", type: socks5, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: "AI", type: select, proxies: ["HK 1"]}
rules:
  - DOMAIN-SUFFIX,example.net,AI
  - MATCH,DIRECT
)";

// The body of a /bin/sh program that runs the fake core with the control file at `control_path`: for
// code that is given nothing but the core's path, so no variable of its own can name the control file.
std::string fake_core_launcher(const std::string& control_path);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);

struct Exit {
  int code = -1;    // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it
};

struct SpawnOptions {
  std::map<std::string, std::string> env;
  bool own_group = false;  // put the child in a new process group
  bool stdin_pipe = false; // give it a pipe whose write end is closed at once (stdin at EOF)
};

class Child {
 public:
  Child(std::vector<std::string> args, const std::string& output_dir, SpawnOptions options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Waits for the exit, at most `limit`.
  std::optional<Exit> wait(std::chrono::milliseconds limit);
  [[nodiscard]] bool running();
  // SIGTERM, then SIGKILL if it lingers; gives the exit.
  std::optional<Exit> stop();
  [[nodiscard]] std::string out() const { return read_file(out_path_); }
  [[nodiscard]] std::string err() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  std::optional<Exit> exit_;
  std::string out_path_;
  std::string err_path_;
};

// Runs to completion (bounded) and returns the exit with the captured output.
struct Finished {
  Exit exit;
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};
Finished run_fake(const std::vector<std::string>& args, const std::string& dir, SpawnOptions options = {});

struct Reply {
  int status = 0;  // 0 when the connection ended without an answer
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Sends one request with "Connection: close" and reads the whole answer (bounded by a receive time-out).
Reply raw_http(int port, const std::string& method, const std::string& target, const std::string& body = "",
           const std::vector<std::pair<std::string, std::string>>& headers = {});

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);
// A port that was free a moment ago, below the system's ephemeral range (where no outgoing connection
// can take it first), that no earlier call of this process gave (so the two ports of one settings file
// never come out the same) and that no other living test program was given.
int free_port();

std::vector<nlohmann::json> read_journal(const std::string& path);
// How many entries of `kind` the journal holds now.
std::size_t count_journal(const std::string& path, std::string_view kind);

// The controller port from the journal's "listening" entry, waiting up to `limit`; 0 when none came.
int wait_for_controller_port(const std::string& journal_path, std::chrono::milliseconds limit = 10000ms);

// True once the journal holds `count` entries of `kind`, waiting up to `limit`.
bool wait_for_journal(const std::string& journal_path, const std::string& kind, std::size_t count = 1,
                      std::chrono::milliseconds limit = 10000ms);

// Polls `probe` every 20 ms until it is true or the limit passes. The limit only counts when the
// probe never holds, so it is generous: the whole checked suite may be running beside the test.
template <typename Probe>
bool eventually(Probe probe, std::chrono::milliseconds limit = 15000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    struct timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return probe();
}

// How far a RunningCore's start is waited for: until the controller listens, or until the start-up
// is over (the first configuration applied and the signal handlers in place; the core answers
// before it applies).
enum class Readiness { Listening, Applied };

// A running fake core on ephemeral loopback ports: the YAML gets its controller ("127.0.0.1:0") and,
// when `{mixed}` appears in it, a free mixed port. The control file and journal live in the folder.
class RunningCore {
 public:
  RunningCore(const TempDir& dir, std::string yaml, nlohmann::json control = nlohmann::json::object(),
              SpawnOptions options = {}, Readiness readiness = Readiness::Applied);

  [[nodiscard]] int controller_port() const { return controller_port_; }
  [[nodiscard]] int mixed_port() const { return mixed_port_; }
  [[nodiscard]] Child& child() { return *child_; }
  [[nodiscard]] const std::string& config_path() const { return config_path_; }
  [[nodiscard]] std::vector<nlohmann::json> journal() const { return read_journal(journal_path_); }
  // Replaces the control file while the core runs (the journal entry is kept).
  void set_control(nlohmann::json control) const;

  // Controller requests carrying the configured bearer.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "") const;
  [[nodiscard]] nlohmann::json get_json(const std::string& target) const;

  static constexpr const char* kSecret = "test-secret";

 private:
  const TempDir& dir_;
  std::string config_path_;
  std::string control_path_;
  std::string journal_path_;
  int controller_port_ = 0;
  int mixed_port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace brimvale::fake_core

/*
 * Starts the fake core as a child process and gives tests the means to steer and observe it. A
 * RunningCore writes the configuration and control files into a TempDir, spawns a Child on them,
 * and learns from the journal which port the controller took. Requests then go over a raw socket,
 * with no HTTP library between the test and the bytes. The waits poll the journal or the process
 * under a time limit, so a core that hangs or dies does not block a test forever.
 */
#include "fake_core_harness.h"
#include "support/build_paths.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace brimvale::fake_core {

std::string fake_core_path() { return std::string(brimvale::test::build_dir()) + "/fake-mihomo"; }

// Gives a shell line without an interpreter line. `exec` replaces the shell, so the launcher's
// process id becomes the fake's and signals reach it directly. Both paths must be free of single
// quotes, which would end the quoting.
std::string fake_core_launcher(const std::string& control_path) {
  return "FAKE_MIHOMO_CONTROL='" + control_path + "' exec '" + fake_core_path() + "' \"$@\"\n";
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-core-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
  const std::string target = file(name);
  const std::string temporary = target + ".writing";
  {
    // The block closes the stream, and so flushes it, before the rename makes the file visible
    // under its final name.
    std::ofstream out(temporary, std::ios::binary);
    out << bytes;
  }
  std::filesystem::rename(temporary, target);  // a running fake never reads half a file
  return target;
}

// A file that cannot be opened gives an empty string, so a journal not yet created reads as having
// no entries.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

namespace {

// The first value is the exit code and the second the signal: exit code 3 gives {3, 0}, death by
// SIGKILL gives {-1, 9}.
Exit exit_of(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  return {-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

int output_counter = 0;

}  // namespace

Child::Child(std::vector<std::string> args, const std::string& output_dir, SpawnOptions options) {
  // The counter is shared by the whole process, so children that use the same folder still get
  // separate output files.
  const int serial = output_counter++;
  out_path_ = output_dir + "/child-" + std::to_string(serial) + ".out";
  err_path_ = output_dir + "/child-" + std::to_string(serial) + ".err";
  int stdin_fds[2] = {-1, -1};
  if (options.stdin_pipe && ::pipe(stdin_fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_storage;
  // An inherited variable that the options also set is left out here, so the child sees one entry
  // for that name, with the options' value.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!options.env.contains(name)) env_storage.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env_storage.push_back(name + "=" + value);
  // argv and envp hold pointers into args and env_storage, which must stay unchanged until the
  // exec. Building them before the fork leaves the child with no allocation to do, which could
  // deadlock if another thread held the heap's lock.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // In a group of its own the child is not hit by signals sent to the test's group, such as an
    // interrupt from the terminal.
    if (options.own_group) ::setpgid(0, 0);
    const int in = options.stdin_pipe ? stdin_fds[0] : ::open("/dev/null", O_RDONLY);
    if (options.stdin_pipe) ::close(stdin_fds[1]);
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (options.stdin_pipe) {
    ::close(stdin_fds[0]);
    ::close(stdin_fds[1]);
  }
}

Child::~Child() { (void)stop(); }

std::optional<Exit> Child::wait(std::chrono::milliseconds limit) {
  // waitpid reports a child's end once, so the result is kept and later calls answer from it.
  if (exit_) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG makes this a poll. It comes before the deadline check, so a limit of zero still
    // looks once, which running() relies on.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_ = exit_of(status);
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(10 * 1000);
  }
}

bool Child::running() { return !wait(0ms).has_value(); }

std::optional<Exit> Child::stop() {
  if (exit_ || pid_ <= 0) return exit_;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets five seconds to work before SIGKILL, which a process cannot catch or ignore.
  if (auto done = wait(5000ms)) return done;
  ::kill(pid_, SIGKILL);
  return wait(5000ms);
}

Finished run_fake(const std::vector<std::string>& args, const std::string& dir, SpawnOptions options) {
  std::vector<std::string> full{fake_core_path()};
  full.insert(full.end(), args.begin(), args.end());
  const auto started = std::chrono::steady_clock::now();
  Child child(full, dir, std::move(options));
  auto exit = child.wait(20000ms);
  // A run that passes 20 seconds is stopped, and the result then holds the status that the stop
  // brought about.
  if (!exit) exit = child.stop();
  return {exit.value_or(Exit{}), child.out(), child.err(),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each later receive at 15 seconds, so a server that never answers cannot hang the test.
  timeval limit{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

namespace {

// Ports from here up to the system's ephemeral range; below it no outgoing connection takes one.
constexpr int kLowestPickedPort = 10000;

int first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // Falls back to 32768 when the range is unreadable or starts at or below the lowest picked port,
  // so free_port's range is never empty. With 32768, picks lie in 10000 to 32767.
  return range >> low && low > kLowestPickedPort ? low : 32768;
}

bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// One byte a port of a file every test process shares, locked for the life of the process that
// picked it: two test programs never hand out the same port, however close together they ask.
bool claimed_for_this_process(int port) {
  // The descriptor is static and stays open on purpose: closing any descriptor of the file would
  // drop all record locks this process holds on it.
  static const int fd = ::open((std::filesystem::temp_directory_path() / "brimvale-test-ports.lock").c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Without the lock file, only the bind test and this process's own list keep ports apart.
  if (fd < 0) return true;
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

int free_port() {
  // A port the system hands out for port 0 lies in its ephemeral range, where any process's next
  // outgoing connection may take it before the test's server binds it; so the pick is made below
  // that range, at random, and never twice (in this process, or while another test program lives).
  static std::mutex mutex;
  static std::set<int> given;
  static std::mt19937 random{std::random_device{}()};
  const std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> pick(kLowestPickedPort, first_ephemeral_port() - 1);
  for (;;) {
    const int port = pick(random);
    // The claim comes last because it is kept until the process ends; a port already given or in
    // use is skipped without being locked.
    if (given.contains(port) || !bindable(port) || !claimed_for_this_process(port)) continue;
    given.insert(port);
    return port;
  }
}

Reply raw_http(int port, const std::string& method, const std::string& target, const std::string& body,
           const std::vector<std::pair<std::string, std::string>>& headers) {
  Reply reply;
  const int fd = connect_loopback(port);
  if (fd < 0) return reply;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // PUT and PATCH state a length even for an empty body, so the server sees "Content-Length: 0"
  // and not a missing length.
  if (!body.empty() || method == "PUT" || method == "PATCH") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // The request asks for "Connection: close", so the end of the stream marks the end of the
    // reply. A timeout or an error ends the loop too, and whatever arrived is parsed.
    if (got <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the status code starts at offset 9 and is three characters long.
  reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at the line feed only, so the carriage return is still at the end of the
    // line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case, so callers must look headers up that way. If a name repeats,
    // its last value stays.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto value = line.find_first_not_of(' ', colon + 1);
    reply.headers[name] = value == std::string::npos ? "" : line.substr(value);
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

std::vector<nlohmann::json> read_journal(const std::string& path) {
  std::vector<nlohmann::json> entries;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
  return entries;
}

int wait_for_controller_port(const std::string& journal_path, std::chrono::milliseconds limit) {
  int port = 0;
  eventually([&] {
    for (const auto& entry : read_journal(journal_path))
      if (entry.value("kind", "") == "listening" && entry.contains("controller")) {
        const std::string address = entry["controller"];
        port = std::stoi(address.substr(address.rfind(':') + 1));
      }
    return port > 0;
  }, limit);
  return port;
}

std::size_t count_journal(const std::string& path, std::string_view kind) {
  std::size_t count = 0;
  for (const auto& entry : read_journal(path)) count += entry["kind"] == kind ? 1 : 0;
  return count;
}

bool wait_for_journal(const std::string& journal_path, const std::string& kind, std::size_t count,
                      std::chrono::milliseconds limit) {
  return eventually([&] {
    std::size_t seen = 0;
    for (const auto& entry : read_journal(journal_path)) seen += entry.value("kind", "") == kind;
    return seen >= count;
  }, limit);
}

}  // namespace brimvale::fake_core

namespace brimvale::fake_core {

RunningCore::RunningCore(const TempDir& dir, std::string yaml, nlohmann::json control, SpawnOptions options,
                         Readiness readiness)
    : dir_(dir) {
  // Only the first "{mixed}" is replaced, by a port picked here; without the placeholder no port
  // is picked.
  const auto placeholder = yaml.find("{mixed}");
  if (placeholder != std::string::npos) {
    mixed_port_ = free_port();
    yaml.replace(placeholder, 7, std::to_string(mixed_port_));
  }
  // Port 0 lets the system choose the controller's port, which is why it has to be read from the
  // journal below.
  yaml = "external-controller: 127.0.0.1:0\nsecret: " + std::string(kSecret) + "\n" + yaml;
  config_path_ = dir.write("config.yaml", yaml);
  journal_path_ = dir.file("journal.jsonl");
  control_path_ = dir.file("control.json");
  // The control file must exist before the child starts, since the child is pointed at it through
  // its environment.
  set_control(std::move(control));
  options.env["FAKE_MIHOMO_CONTROL"] = control_path_;
  child_ = std::make_unique<Child>(std::vector<std::string>{fake_core_path(), "-d", dir.path(), "-f", config_path_}, dir.path(),
                                   std::move(options));
  // The inner wait gets no time of its own, so that each round also checks the child and a core
  // that exits early ends the wait at once.
  eventually([&] {
    controller_port_ = wait_for_controller_port(journal_path_, 0ms);
    return controller_port_ > 0 || !child_->running();
  }, 10000ms);
  // A listening controller does not yet mean the configuration runs, so Applied also waits for the
  // first "running" entry.
  if (readiness == Readiness::Applied && controller_port_ > 0)
    (void)eventually([&] { return wait_for_journal(journal_path_, "running", 1, 0ms) || !child_->running(); }, 10000ms);
}

void RunningCore::set_control(nlohmann::json control) const {
  // A journal path the test chose itself is kept, but this object's own waits read journal_path_.
  if (!control.contains("journal")) control["journal"] = journal_path_;
  dir_.write("control.json", control.dump());
}

Reply RunningCore::call(const std::string& method, const std::string& target, const std::string& body) const {
  return raw_http(controller_port_, method, target, body, {{"Authorization", std::string("Bearer ") + kSecret}});
}

nlohmann::json RunningCore::get_json(const std::string& target) const {
  const Reply reply = call("GET", target);
  // With exceptions off, a body that is not JSON gives a discarded value, which the caller can
  // test with is_discarded().
  return nlohmann::json::parse(reply.body, nullptr, false);
}

}  // namespace brimvale::fake_core

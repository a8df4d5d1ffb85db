#include "platform/single_instance.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/sha256.h"

namespace brimvale::platform {

namespace {

// A start message is the arguments, each ended by a NUL byte; a real command line is far shorter.
constexpr std::size_t kMessageLimit = 64 * 1024;
// A peer that connects and says nothing must not hold the listener.
constexpr int kReadTimeoutMs = 2000;
// The running instance takes its lock a moment before its socket listens.
constexpr int kConnectAttempts = 40;
constexpr auto kConnectRetryStep = std::chrono::milliseconds(50);

SystemError last_error() { return SystemError{errno}; }

// An address in the abstract namespace: no file stands for it, so its length does not grow with the
// data folder's path, and it goes with the process that holds it.
struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

SocketAddress socket_address(std::string_view name) {
  SocketAddress result;
  result.address.sun_family = AF_UNIX;
  // The leading NUL byte puts the name in the abstract namespace; the name has a fixed short length.
  std::memcpy(result.address.sun_path + 1, name.data(), name.size());
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return result;
}

SysResult<UniqueFd> new_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(last_error());
  return fd;
}

SysResult<UniqueFd> listen_at(std::string_view name) {
  const SocketAddress address = socket_address(name);
  auto fd = new_socket();
  if (!fd) return fd;
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
      ::listen(fd->get(), 8) != 0) {
    return std::unexpected(last_error());
  }
  return fd;
}

std::string encode(const std::vector<std::string>& arguments) {
  std::string message;
  for (const auto& argument : arguments) message.append(argument).push_back('\0');
  return message;
}

std::vector<std::string> decode(std::string_view message) {
  std::vector<std::string> arguments;
  while (!message.empty()) {
    const auto end = message.find('\0');
    arguments.emplace_back(message.substr(0, end));
    message.remove_prefix(end + 1);
  }
  return arguments;
}

SysResult<void> send_to_running(std::string_view name, const std::vector<std::string>& arguments) {
  const SocketAddress address = socket_address(name);
  SystemError error{ECONNREFUSED};
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    auto fd = new_socket();
    if (!fd) return std::unexpected(fd.error());
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
      // Any user may bind a name in the abstract namespace: the arguments go to our own user only.
      const auto listener_uid = KernelPeerCredentials().peer_uid(fd->get());
      if (!listener_uid) return std::unexpected(listener_uid.error());
      if (*listener_uid != ::geteuid()) return std::unexpected(SystemError{EPERM});
      const std::string message = encode(arguments);
      std::size_t sent = 0;
      while (sent < message.size()) {
        const ssize_t n = ::send(fd->get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        sent += static_cast<std::size_t>(n);
      }
      return {};
    }
    error = last_error();
    std::this_thread::sleep_for(kConnectRetryStep);
  }
  return std::unexpected(error);
}

// The whole message, or empty when the peer stalls, overruns the limit or fails.
std::optional<std::string> read_message(int fd) {
  std::string message;
  std::array<char, 4096> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return message;
    message.append(buffer.data(), static_cast<std::size_t>(n));
    if (message.size() > kMessageLimit) return std::nullopt;
  }
}

// The failure of the lock file (errno): its name stands before the system's text, since a start shows
// the text alone.
AppError lock_file_error() {
  AppError error = io_error(last_error());
  error.text = std::string(kInstanceLockFile) + ": " + error.text;
  error.document = std::string(kInstanceLockFile);
  return error;
}

}  // namespace

std::string instance_socket_name(const std::filesystem::path& folder) {
  constexpr std::size_t kFolderDigits = 32;  // 128 bits of the folder's digest
  return fmt::format("brimvale-instance-{}-{}", ::geteuid(), sha256_hex(folder.native()).substr(0, kFolderDigits));
}

SysResult<uid_t> KernelPeerCredentials::peer_uid(int connection) const {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::unexpected(last_error());
  }
  return credentials.uid;
}

bool serve_instance_connection(UniqueFd connection, const PeerCredentials& credentials, uid_t own_uid,
                               const SecondStartCallback& on_second_start) {
  const auto uid = credentials.peer_uid(connection.get());
  if (!uid || *uid != own_uid) return false;
  auto message = read_message(connection.get());
  if (!message) return false;
  on_second_start(decode(*message));
  return true;
}

Result<std::optional<SingleInstance>> SingleInstance::claim(const std::filesystem::path& folder,
                                                            const std::vector<std::string>& arguments) {
  const std::filesystem::path lock_path = folder / kInstanceLockFile;
  const std::string socket_name = instance_socket_name(folder);
  // A link planted at the lock's name is refused (ELOOP), never followed to create a file elsewhere.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return fail(lock_file_error());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(lock_file_error());
    TRY(io_result(send_to_running(socket_name, arguments)));
    return std::optional<SingleInstance>();
  }
  auto listener = TRY(io_result(listen_at(socket_name)));
  return std::optional<SingleInstance>(SingleInstance(std::move(lock), std::move(listener)));
}

SingleInstance::SingleInstance(UniqueFd lock, UniqueFd listener)
    : lock_(std::move(lock)), listener_(std::move(listener)) {}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : lock_(std::move(other.lock_)),
      listener_(std::move(other.listener_)),
      stop_(std::move(other.stop_)),
      thread_(std::move(other.thread_)) {}

SingleInstance::~SingleInstance() {
  if (stop_) stop_->raise();
  if (thread_.joinable()) thread_.join();
}

Result<void> SingleInstance::listen(const PeerCredentials& credentials, SecondStartCallback on_second_start) {
  stop_ = TRY(io_result(StopSignal::create()));
  thread_ = std::thread([this, &credentials, callback = std::move(on_second_start)] {
    accept_loop(credentials, callback);
  });
  return {};
}

void SingleInstance::accept_loop(const PeerCredentials& credentials, const SecondStartCallback& on_second_start) {
  const uid_t own_uid = ::geteuid();
  while (stop_->wait_readable(listener_.get()) == WaitOutcome::Readable) {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    (void)serve_instance_connection(std::move(connection), credentials, own_uid, on_second_start);
  }
}

}  // namespace brimvale::platform

#pragma once
// One running application per user and data folder. The first start holds a lock file in the 0700
// data folder and listens on a UNIX socket in the abstract namespace, named after the user and the
// folder (instance_socket_name); a later start finds the lock taken, hands its arguments to the
// running one over the socket and ends. Each end talks only to a peer running as our own user.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_error.h"
#include "platform/stop_signal.h"
#include "platform/unique_fd.h"
#include "util/result.h"

namespace brimvale::platform {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";

// The abstract socket name of the instance of `folder` for the effective user: of fixed length
// whatever the folder's path, the same for every start on that folder.
[[nodiscard]] std::string instance_socket_name(const std::filesystem::path& folder);

// Who is at the other end of a connected UNIX socket.
class PeerCredentials {
 public:
  virtual ~PeerCredentials() = default;
  [[nodiscard]] virtual SysResult<uid_t> peer_uid(int connection) const = 0;
};

// SO_PEERCRED, as the kernel recorded it at connect time.
class KernelPeerCredentials final : public PeerCredentials {
 public:
  [[nodiscard]] SysResult<uid_t> peer_uid(int connection) const override;
};

// The arguments of a later start, program path left out.
using SecondStartCallback = std::function<void(std::vector<std::string> arguments)>;

// Reads one later start's message from `connection` and calls `on_second_start` with it. A peer of
// another user, one that cannot be identified, or a message that is too long or not finished in time
// is refused: nothing is called. True when the callback ran.
bool serve_instance_connection(UniqueFd connection, const PeerCredentials& credentials, uid_t own_uid,
                               const SecondStartCallback& on_second_start);

class SingleInstance {
 public:
  // The first start gets the instance; a later one sends `arguments` to the running instance and gets
  // nothing. An error when the lock or the socket cannot be made.
  [[nodiscard]] static Result<std::optional<SingleInstance>> claim(const std::filesystem::path& folder,
                                                                   const std::vector<std::string>& arguments);

  // Only before `listen`: the listener thread keeps the address of this object.
  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();  // stops listening; the lock goes with the process or this object

  // Starts the listener thread; `on_second_start` is called on it. `credentials` must outlive this object.
  [[nodiscard]] Result<void> listen(const PeerCredentials& credentials, SecondStartCallback on_second_start);

 private:
  SingleInstance(UniqueFd lock, UniqueFd listener);
  void accept_loop(const PeerCredentials& credentials, const SecondStartCallback& on_second_start);

  UniqueFd lock_;
  UniqueFd listener_;
  std::optional<StopSignal> stop_;  // made when listening starts
  std::thread thread_;
};

}  // namespace brimvale::platform

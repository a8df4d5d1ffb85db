#pragma once
// The running processes of the system with the file each one runs, and the package identity of a
// process. Linux processes belong to no package, so no identity is ever found here; the queries keep
// the form of the system the entries are written for (an empty buffer first, then the length asked
// for), so the search above reads the same on both.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform {

// The answer "the buffer is too small": the length needed is given with it.
inline constexpr std::uint32_t kInsufficientBufferError = 122;
// The answer for a process that has no such identity.
inline constexpr std::uint32_t kNoPackageIdentityError = 15700;

struct RunningProcess {
  std::uint32_t pid = 0;
  std::filesystem::path executable;  // empty when it cannot be read
};

struct ProcessIdentityReply {
  std::uint32_t error = 0;  // 0: `text` holds the identity
  std::size_t length = 0;   // with kInsufficientBufferError: the characters needed
  std::string text;
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // A fresh snapshot of the running processes.
  [[nodiscard]] virtual std::vector<RunningProcess> snapshot() const = 0;
  // Whether the process can be opened for a limited query.
  [[nodiscard]] virtual bool can_query(std::uint32_t pid) const = 0;
  // The process's application user model id, or its package family, into a buffer of `capacity`.
  [[nodiscard]] virtual ProcessIdentityReply application_user_model_id(std::uint32_t pid, std::size_t capacity) const = 0;
  [[nodiscard]] virtual ProcessIdentityReply package_family_name(std::uint32_t pid, std::size_t capacity) const = 0;
};

// /proc: each process's executable from its "exe" link; a process whose link cannot be read (another
// user's, or a kernel thread) has an empty one.
class LinuxProcessList final : public ProcessList {
 public:
  [[nodiscard]] std::vector<RunningProcess> snapshot() const override;
  [[nodiscard]] bool can_query(std::uint32_t pid) const override;
  [[nodiscard]] ProcessIdentityReply application_user_model_id(std::uint32_t pid, std::size_t capacity) const override;
  [[nodiscard]] ProcessIdentityReply package_family_name(std::uint32_t pid, std::size_t capacity) const override;
};

}  // namespace brimvale::platform

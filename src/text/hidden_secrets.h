#pragma once
// The controller secrets whose values both redaction rule sets (redaction.h) hide wherever they
// stand, each occurrence replaced by kCredentialMark as a literal string: a core that reads a file
// holding one (the settings, through a certificate path in a fetched provider) prints it among other
// text, where no pattern finds it. The current controller secret is set with every load and store of
// the settings; a benchmark core's own is hidden while the core runs.

#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale {

// Replaces the current controller secret; an empty one hides nothing.
void set_current_controller_secret(std::string_view secret);

// Hides another secret while the handle lives.
class HiddenSecret {
 public:
  HiddenSecret() = default;
  explicit HiddenSecret(std::string secret);
  HiddenSecret(HiddenSecret&& other) noexcept;
  HiddenSecret& operator=(HiddenSecret&& other) noexcept;
  HiddenSecret(const HiddenSecret&) = delete;
  HiddenSecret& operator=(const HiddenSecret&) = delete;
  ~HiddenSecret();

 private:
  std::uint64_t id_ = 0;
};

// `text` with every hidden secret replaced.
[[nodiscard]] std::string hide_secret_values(std::string text);

// `text`, the first part of a longer text whose rest was dropped, with every hidden secret replaced and
// also the start of one that the cut left at its end: no later step can tell that part from text.
[[nodiscard]] std::string hide_secret_values_cut_at_end(std::string text);

}  // namespace brimvale

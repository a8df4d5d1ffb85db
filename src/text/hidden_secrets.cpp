/*
 * Keeps one process-wide table of secret values behind a mutex and replaces them in texts. The
 * current controller secret has the fixed id 0; each HiddenSecret handle owns an id from 1 upwards
 * and takes its entry out when it is destroyed or assigned over. Texts are searched for the
 * literal values, so a secret is hidden only while its entry is in the table.
 */
#include "text/hidden_secrets.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "text/redaction.h"

namespace brimvale {
namespace {

// The secrets to hide: the current controller secret under id 0, the others under their handles' ids.
class HiddenSecrets {
 public:
  void set(std::uint64_t id, std::string_view secret) {
    const std::lock_guard hold(mutex_);
    // Empty values are never stored, here or in `add`. The searches rely on that: `hide` would
    // find an empty string at every position, and `secret.size() - 1` below would wrap around.
    if (secret.empty()) {
      values_.erase(id);
    } else {
      values_[id] = std::string(secret);
    }
  }
  std::uint64_t add(std::string secret) {
    const std::lock_guard hold(mutex_);
    // Incremented before use, so 0 is never given out and stays free for the controller secret.
    const std::uint64_t id = ++last_id_;
    if (!secret.empty()) values_[id] = std::move(secret);
    return id;
  }
  void remove(std::uint64_t id) {
    const std::lock_guard hold(mutex_);
    values_.erase(id);
  }

  [[nodiscard]] std::string hide(std::string text) const {
    const std::lock_guard hold(mutex_);
    for (const auto& [id, secret] : values_) {
      // The search goes on behind the inserted mark, so replaced text is not searched again for
      // the same secret and the loop ends.
      for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kCredentialMark.size()))
        text.replace(at, secret.size(), kCredentialMark);
    }
    return text;
  }

  // The longest start of a secret that `text` ends with, replaced by the mark.
  [[nodiscard]] std::string hide_start_at_end(std::string text) const {
    const std::lock_guard hold(mutex_);
    std::size_t longest = 0;
    for (const auto& [id, secret] : values_) {
      // Starts one short of the whole secret, which `hide` has already replaced, and stops at the
      // longest match so far. With the secret "abcd" and a text ending in "xab", lengths 3 and 2
      // are tried and "ab" is hidden.
      for (std::size_t length = std::min(secret.size() - 1, text.size()); length > longest; --length) {
        if (std::string_view(text).ends_with(std::string_view(secret).substr(0, length))) {
          longest = length;
          break;
        }
      }
    }
    if (longest > 0) text.replace(text.size() - longest, longest, kCredentialMark);
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::string> values_;
  std::uint64_t last_id_ = 0;
};

HiddenSecrets& hidden_secrets() {
  static HiddenSecrets secrets;
  return secrets;
}

}  // namespace

void set_current_controller_secret(std::string_view secret) { hidden_secrets().set(0, secret); }

HiddenSecret::HiddenSecret(std::string secret) : id_(hidden_secrets().add(std::move(secret))) {}
// The source is left with id 0, which the destructor and the assignment skip; otherwise it would
// remove the entry that now belongs to the new handle.
HiddenSecret::HiddenSecret(HiddenSecret&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
HiddenSecret& HiddenSecret::operator=(HiddenSecret&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) hidden_secrets().remove(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}
HiddenSecret::~HiddenSecret() {
  if (id_ != 0) hidden_secrets().remove(id_);
}

std::string hide_secret_values(std::string text) { return hidden_secrets().hide(std::move(text)); }

std::string hide_secret_values_cut_at_end(std::string text) {
  return hidden_secrets().hide_start_at_end(hidden_secrets().hide(std::move(text)));
}

}  // namespace brimvale

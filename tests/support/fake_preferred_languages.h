#pragma once
// The operating system's preferred UI languages as a test decides them.

#include <string>
#include <utility>
#include <vector>

#include "platform/preferred_languages.h"

namespace brimvale::testing {

class FakePreferredLanguages final : public platform::PreferredLanguages {
 public:
  explicit FakePreferredLanguages(Result<std::vector<std::string>> languages) : languages_(std::move(languages)) {}

  [[nodiscard]] Result<std::vector<std::string>> preferred_ui_languages() const override { return languages_; }

 private:
  Result<std::vector<std::string>> languages_;
};

}  // namespace brimvale::testing

#pragma once
// A stand-in for the rule grammar's normaliser, enough to judge the stores by: a rule is trimmed of
// spaces and its type (the text before the first comma) upper-cased; a rule without a comma is refused
// the way the grammar refuses a rule it cannot read.

#include <string>
#include <vector>

#include "records/user_rules.h"
#include "storage/user_rules_store.h"

namespace brimvale::test {

inline Result<std::vector<UserRule>> normalize_test_rules(const std::vector<UserRule>& rules) {
  std::vector<UserRule> normal = rules;
  for (std::size_t i = 0; i < normal.size(); ++i) {
    auto& text = normal[i].rule;
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    const auto comma = text.find(',');
    if (comma == std::string::npos) {
      return fail(AppError::invalid_input("第 " + std::to_string(i + 1) + " 条：规则缺少逗号"));
    }
    for (std::size_t c = 0; c < comma; ++c) {
      if (text[c] >= 'a' && text[c] <= 'z') text[c] = static_cast<char>(text[c] - 'a' + 'A');
    }
  }
  return normal;
}

inline const storage::UserRulesNormalizer kTestRuleNormalizer = normalize_test_rules;

}  // namespace brimvale::test

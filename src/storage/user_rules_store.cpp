/*
 * Loads, checks and stores the user's rule document. Loading runs from bytes to parsed document to
 * check; storing runs from check to rendered text to size test to atomic write. Both directions
 * share one check, so a document that fails it is neither handed out nor written. The normaliser
 * comes from the caller and serves here purely as a judge: its output is compared with the given
 * rules and then dropped.
 */
#include "storage/user_rules_store.h"

#include <charconv>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "records/stored_document.h"
#include "storage/atomic_writer.h"
#include "storage/data_folder.h"
#include "storage/document_reader.h"

namespace brimvale::storage {
namespace {

AppError io_text(std::string_view text) { return AppError::io(std::string(text)); }

std::filesystem::path user_rules_path(const std::filesystem::path& data_dir) { return data_dir / kUserRulesFile; }

// A history id: an optional "+" and one or more ASCII digits whose value fits 64 bits.
std::optional<std::uint64_t> history_number(std::string_view id) {
  // `from_chars` accepts no plus sign, so one is taken off first: "+007" gives 7, while "+" alone
  // and "++7" are refused.
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), number);
  // The end test refuses trailing characters such as "12a", which `from_chars` would otherwise
  // read as 12; the error test covers values above 64 bits.
  if (error != std::errc{} || end != id.data() + id.size()) return std::nullopt;
  return number;
}

// The normaliser's own error passes through; a list it would change is stored in a form the store
// never writes, so the file is refused rather than repaired.
Result<void> require_normal_form(const std::vector<UserRule>& rules, const UserRulesNormalizer& normalize,
                                 std::string_view differs_text) {
  const auto normal = TRY(normalize(rules));
  if (!user_rule_lists_equal(normal, rules)) return fail(io_text(differs_text));
  return {};
}

}  // namespace

Result<void> check_user_rules_document(const UserRulesDocument& document, const UserRulesNormalizer& normalize) {
  // Runs before the normaliser, so an unknown schema or an overlong history is refused without
  // judging a single rule. Exactly kMaxUserRulesHistory entries still pass.
  if (document.schema_version != kUserRulesSchemaVersion || document.history.size() > kMaxUserRulesHistory) {
    return fail(io_text(kUserRulesVersionText));
  }
  TRY(require_normal_form(document.rules, normalize, kUserRulesFormatText));
  // Holds numbers, not the id texts, so "7" and "+07" count as the same entry.
  std::set<std::uint64_t> seen;
  for (const auto& entry : document.history) {
    const auto number = history_number(entry.id);
    if (!number) return fail(io_text(kUserRulesHistoryIdText));
    // Ids must lie below the current revision: at revision 5 the ids 0 to 4 pass and 5 is a
    // conflict. At revision 0 no history entry can pass.
    if (*number >= document.revision || !seen.insert(*number).second) {
      return fail(io_text(kUserRulesHistoryConflictText));
    }
    TRY(require_normal_form(entry.rules, normalize, kUserRulesHistoryFormatText));
  }
  return {};
}

namespace {

// A failure to read the file or its JSON names the file by its path in the data folder; the checks of
// what it holds speak of the rules themselves.
Result<UserRulesDocument> read_user_rules_document(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& path,
                                                   const UserRulesNormalizer& normalize, const Clock& clock) {
  const auto bytes = TRY(naming_document_in(
      data_dir, path, read_document(fs, path, SizeLimit{kUserRulesFileLimit, kUserRulesFileTooLargeText})));
  if (!bytes) {
    // Returned without being written, so until the first store every load gives a new document
    // with the time of that load.
    return UserRulesDocument{
        .schema_version = kUserRulesSchemaVersion,
        .revision = 0,
        .updated_at = Timestamp::from_sys_time(clock.now()),
        .rules = {},
        .history = {},
    };
  }
  auto document = deserialize_user_rules_document(*bytes);
  if (!document) {
    // Keeps the parser's text but turns the failure into an I/O error, then adds the file's name
    // to it.
    AppError unread = AppError::io(std::move(document.error().text));
    name_document_in(data_dir, path, unread);
    return fail(std::move(unread));
  }
  TRY(check_user_rules_document(*document, normalize));
  return std::move(*document);
}

}  // namespace

Result<UserRulesDocument> load_user_rules_document(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                                   const UserRulesNormalizer& normalize, const Clock& clock) {
  const auto path = user_rules_path(data_dir);
  return naming_document(path, read_user_rules_document(fs, data_dir, path, normalize, clock));
}

Result<void> store_user_rules_document(platform::FileSystem& fs, const std::filesystem::path& data_dir,
                                       const UserRulesDocument& document, const UserRulesNormalizer& normalize) {
  // All checks, and the size test below, come before the write, so a refused document never
  // touches the file.
  TRY(check_user_rules_document(document, normalize));
  const auto text = TRY(render_stored_document(to_json_value(document)));
  // Counts the bytes of the rendered text against the limit used for reading, so a stored file is
  // never too large to load again: 16777216 bytes pass, one more fails.
  if (text.size() > kUserRulesFileLimit) return fail(io_text(kUserRulesTooLargeText));
  return write_document_atomically(fs, data_dir, user_rules_path(data_dir), text);
}

}  // namespace brimvale::storage

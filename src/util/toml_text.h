#pragma once
// A TOML text read for its values and edited in place. The parse gives every key and value its
// region in the text; an edit replaces or cuts those bytes, so comments, order and layout of
// everything it does not touch stay byte for byte. Leading U+FEFF marks are skipped for parsing and
// kept in the text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

// Replaces the bytes [begin, end) of a text.
struct TextEdit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string replacement;
};

// `text` with `edits` made; edits are ordered by their start, and a cut that overlaps an earlier one
// joins it.
[[nodiscard]] std::string apply_text_edits(std::string_view text, std::vector<TextEdit> edits);

// A dotted path of keys from the top-level table.
using TomlPath = std::vector<std::string_view>;

enum class TomlKind : std::uint8_t { Missing, String, Section, InlineTable, Other };

class TomlText {
 public:
  // None when the text after its leading byte-order marks is not TOML.
  [[nodiscard]] static std::optional<TomlText> parse(std::string text);
  ~TomlText();
  TomlText(TomlText&&) noexcept;
  TomlText& operator=(TomlText&&) noexcept;

  [[nodiscard]] const std::string& text() const;
  // Section: a table written with a header, through dotted keys or implied by deeper headers; an
  // inline table (`{ … }`) is InlineTable.
  [[nodiscard]] TomlKind kind(const TomlPath& path) const;
  [[nodiscard]] std::optional<std::string> string_value(const TomlPath& path) const;
  // The value as the library's formatter prints it; none when missing.
  [[nodiscard]] std::optional<std::string> formatted(const TomlPath& path) const;
  // The number of entries of the table at `path`; 0 when it is no table.
  [[nodiscard]] std::size_t entry_count(const TomlPath& path) const;
  // The text of a key-value from the first byte of its key to the last byte of its value.
  [[nodiscard]] std::optional<std::string> item_text(const TomlPath& path) const;
  // Puts `text` in place of the key-value at `path` (key to value, the rest of its line kept).
  [[nodiscard]] std::optional<TextEdit> replace_item(const TomlPath& path, std::string text) const;
  // Cuts the entry at `path` whole: the lines of a key-value, and of a table its sections (header to
  // the next header, leaving the comments that lead that header) and the lines of its keys.
  [[nodiscard]] std::vector<TextEdit> remove_entry(const TomlPath& path) const;

 private:
  struct Parsed;
  explicit TomlText(std::unique_ptr<Parsed> parsed);
  std::unique_ptr<Parsed> parsed_;
};

}  // namespace brimvale

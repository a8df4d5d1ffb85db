/*
 * Parses a TOML text once and notes, beside the parsed tree, where each line starts, which lines
 * hold table headers and which belong to key-values. Lookups walk that tree by path, while edits
 * turn the source positions of keys and values into byte ranges of the raw text. Making an edit
 * changes nothing by itself: the returned ranges are spliced into the text by apply_text_edits.
 * The ranges count bytes of the text that was parsed, so an edited text has to be parsed again
 * before more edits are derived from it.
 */
#include "util/toml_text.h"

#include <algorithm>
#include <sstream>

#include <toml++/toml.h>

namespace brimvale {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Reads the byte length of a UTF-8 sequence from its first byte, so 0xE2 gives 3. A byte that
// cannot lead a sequence counts as 1, which keeps a walk moving forward.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Passes null through, so a path walk can run on after a missing key or a value that is no table
// and still end in null.
const toml::node* child(const toml::node* node, std::string_view key) {
  const auto* table = node != nullptr ? node->as_table() : nullptr;
  return table != nullptr ? table->get(key) : nullptr;
}

// True only for elements written under `[[name]]` headers. An empty array and an array of inline
// tables are ordinary values with one region, so they are handled as key-values.
bool is_table_array(const toml::array& array) {
  if (array.empty()) return false;
  return std::all_of(array.begin(), array.end(), [](const toml::node& element) {
    const auto* table = element.as_table();
    return table != nullptr && !table->is_inline();
  });
}

}  // namespace

// The sort is stable, so insertions at the same offset go in in the order given. Cuts [0, 10) and
// [5, 20) become the single cut [0, 20); where one of two overlapping edits has a replacement, the
// earlier one stands and the later one is dropped.
std::string apply_text_edits(std::string_view text, std::vector<TextEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.begin < b.begin; });
  std::vector<TextEdit> joined;
  for (auto& edit : edits) {
    if (!joined.empty() && edit.begin < joined.back().end) {
      // Two cuts over the same lines are one cut; a replacement never overlaps another edit.
      if (edit.replacement.empty() && joined.back().replacement.empty()) {
        joined.back().end = std::max(joined.back().end, edit.end);
      }
      continue;
    }
    joined.push_back(std::move(edit));
  }
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& edit : joined) {
    out.append(text.substr(at, edit.begin - at));
    out.append(edit.replacement);
    at = edit.end;
  }
  // substr throws when its start lies past the end, so the clamp lets a last edit reach beyond the
  // text.
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// The tree and the line tables describe `raw`, so `raw` must not change once they are filled. Line
// numbers count from 1 throughout, as the library's do.
struct TomlText::Parsed {
  std::string raw;
  std::size_t marks = 0;  // bytes of the leading byte-order marks
  toml::table root;
  std::vector<std::size_t> line_starts;  // byte offset in `raw` of every line, line 1 first
  std::vector<std::uint32_t> header_lines;  // sorted
  std::vector<bool> value_lines;  // by line number: inside a key-value (a multi-line string may hold "#" lines)

  std::size_t line_count() const { return line_starts.size(); }

  // Columns count characters, not bytes, so the line is walked one UTF-8 sequence at a time. In
  // `"é" = 1` the value stands at column 7 but 7 bytes into the line, since é takes two. A line
  // number of 0 or past the last line gives the end of the text.
  std::size_t offset(const toml::source_position& position) const {
    if (position.line == 0 || position.line > line_count()) return raw.size();
    std::size_t at = line_starts[position.line - 1];
    for (std::uint32_t column = 1; column < position.column && at < raw.size(); ++column) {
      at += sequence_length(static_cast<unsigned char>(raw[at]));
    }
    return std::min(at, raw.size());
  }

  // The bytes of the whole lines `first` to `last`, line feeds included.
  TextEdit cut_lines(std::size_t first, std::size_t last) const {
    const std::size_t begin = line_starts[first - 1];
    // The last line has no following start to stop at, so its cut runs to the end of the text.
    const std::size_t end = last < line_count() ? line_starts[last] : raw.size();
    return TextEdit{.begin = begin, .end = end, .replacement = {}};
  }

  // A table made through dotted keys or implied by a deeper header has no '[' at its source start,
  // and so no section of its own to cut.
  bool is_header(const toml::table& table) const {
    const std::size_t at = offset(table.source().begin);
    return at < raw.size() && raw[at] == '[';
  }

  bool is_comment_line(std::size_t line) const {
    // Must come before the look at the text, because a line of a multi-line string can begin with
    // '#'.
    if (line < value_lines.size() && value_lines[line]) return false;
    const std::size_t begin = line_starts[line - 1];
    const std::size_t end = line < line_count() ? line_starts[line] : raw.size();
    const std::string_view text = std::string_view(raw).substr(begin, end - begin);
    const std::size_t first = text.find_first_not_of(" \t");
    // A blank line finds no character here and is not a comment, so it ends a run of comment
    // lines.
    return first != std::string_view::npos && text[first] == '#';
  }

  void note_table(const toml::table& table) {
    if (is_header(table)) header_lines.push_back(table.source().begin.line);
    note_entries(table);
  }

  // Calls itself through note_table for nested tables, so the keys of each section and the parts
  // of dotted keys are reached too. What is neither a headed or dotted table nor an array of such
  // tables is a key-value, and its lines are marked.
  void note_entries(const toml::table& table) {
    for (auto&& [key, node] : table) {
      if (const auto* inner = node.as_table(); inner != nullptr && !inner->is_inline()) {
        note_table(*inner);
      } else if (const auto* array = node.as_array(); array != nullptr && is_table_array(*array)) {
        for (const auto& element : *array) note_table(*element.as_table());
      } else {
        const std::size_t last = node.source().end.line;
        if (value_lines.size() <= last) value_lines.resize(last + 1, false);
        for (std::size_t line = key.source().begin.line; line <= last; ++line) value_lines[line] = true;
      }
    }
  }

  // A header's lines up to the next header, without the comments written right above that header.
  TextEdit cut_section(const toml::table& table) const {
    const std::uint32_t first = table.source().begin.line;
    const auto next = std::upper_bound(header_lines.begin(), header_lines.end(), first);
    std::size_t last = next != header_lines.end() ? *next - 1 : line_count();
    while (last > first && is_comment_line(last)) --last;
    return cut_lines(first, last);
  }

  void collect_cuts(const toml::key& key, const toml::node& node, std::vector<TextEdit>& cuts) const {
    const auto* table = node.as_table();
    const auto* array = node.as_array();
    if (table != nullptr && !table->is_inline()) {
      if (is_header(*table)) cuts.push_back(cut_section(*table));
      // Goes down even after cutting the section, since a subtable such as `[a.c]` may stand far
      // from `[a]`. Cuts for keys inside the section overlap it and are joined by
      // apply_text_edits.
      for (auto&& [inner_key, inner] : *table) collect_cuts(inner_key, inner, cuts);
      return;
    }
    if (array != nullptr && is_table_array(*array)) {
      for (const auto& element : *array) collect_cuts(key, element, cuts);
      return;
    }
    // Whole lines go, so a comment behind the value is cut with it.
    cuts.push_back(cut_lines(key.source().begin.line, node.source().end.line));
  }

  const toml::node* find(const TomlPath& path) const {
    const toml::node* node = &root;
    for (const auto key : path) node = child(node, key);
    return node;
  }

  // The key and value at `path`; none when it is missing or is the top level itself.
  std::optional<std::pair<const toml::key*, const toml::node*>> entry(const TomlPath& path) const {
    if (path.empty()) return std::nullopt;
    // Looks up the parent because the key, with its own source position, is held by the table
    // around the value and not by the value.
    const toml::node* parent = find(TomlPath(path.begin(), path.end() - 1));
    const auto* table = parent != nullptr ? parent->as_table() : nullptr;
    if (table == nullptr) return std::nullopt;
    const auto found = table->find(path.back());
    if (found == table->end()) return std::nullopt;
    // Both pointers lead into `root` and last no longer than this object.
    return std::pair{&found->first, &found->second};
  }
};

// The order matters: the tree needs the text without its marks, note_entries needs line_starts to
// tell headers apart, and cut_section needs the header lines sorted.
std::optional<TomlText> TomlText::parse(std::string text) {
  auto parsed = std::make_unique<Parsed>();
  parsed->raw = std::move(text);
  std::string_view body = parsed->raw;
  while (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  parsed->marks = parsed->raw.size() - body.size();
  try {
    parsed->root = toml::parse(body);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  parsed->line_starts.push_back(parsed->marks);
  for (std::size_t at = parsed->marks; at < parsed->raw.size(); ++at) {
    if (parsed->raw[at] == '\n') parsed->line_starts.push_back(at + 1);
  }
  // One more than the number of lines, as the index is the line number itself and 0 stays unused.
  parsed->value_lines.assign(parsed->line_count() + 1, false);
  parsed->note_entries(parsed->root);
  std::sort(parsed->header_lines.begin(), parsed->header_lines.end());
  return TomlText(std::move(parsed));
}

TomlText::TomlText(std::unique_ptr<Parsed> parsed) : parsed_(std::move(parsed)) {}
// Defined here, where Parsed is complete, as unique_ptr needs that to delete it. A moved-from
// object holds no Parsed and may only be assigned to or destroyed.
TomlText::~TomlText() = default;
TomlText::TomlText(TomlText&&) noexcept = default;
TomlText& TomlText::operator=(TomlText&&) noexcept = default;

const std::string& TomlText::text() const { return parsed_->raw; }

// An empty path names the top-level table. Arrays, also those written with `[[ ]]`, are Other.
TomlKind TomlText::kind(const TomlPath& path) const {
  const toml::node* node = parsed_->find(path);
  if (node == nullptr) return TomlKind::Missing;
  if (node->is_string()) return TomlKind::String;
  if (const auto* table = node->as_table()) return table->is_inline() ? TomlKind::InlineTable : TomlKind::Section;
  return TomlKind::Other;
}

std::optional<std::string> TomlText::string_value(const TomlPath& path) const {
  const toml::node* node = parsed_->find(path);
  if (node == nullptr) return std::nullopt;
  const auto* text = node->as_string();
  if (text == nullptr) return std::nullopt;
  return text->get();
}

std::optional<std::string> TomlText::formatted(const TomlPath& path) const {
  const toml::node* node = parsed_->find(path);
  if (node == nullptr) return std::nullopt;
  std::ostringstream out;
  out << toml::node_view<const toml::node>(node);
  return out.str();
}

std::size_t TomlText::entry_count(const TomlPath& path) const {
  const toml::node* node = parsed_->find(path);
  const auto* table = node != nullptr ? node->as_table() : nullptr;
  return table != nullptr ? table->size() : 0;
}

std::optional<std::string> TomlText::item_text(const TomlPath& path) const {
  // Borrows only the range of the edit; the empty replacement is not used.
  const auto edit = replace_item(path, {});
  if (!edit) return std::nullopt;
  return parsed_->raw.substr(edit->begin, edit->end - edit->begin);
}

std::optional<TextEdit> TomlText::replace_item(const TomlPath& path, std::string text) const {
  const auto found = parsed_->entry(path);
  if (!found) return std::nullopt;
  const auto [key, node] = *found;
  return TextEdit{.begin = parsed_->offset(key->source().begin),
                  .end = parsed_->offset(node->source().end),
                  .replacement = std::move(text)};
}

// The cuts may overlap and come in tree order, which apply_text_edits sorts out. A missing entry
// and an empty path both give no cuts.
std::vector<TextEdit> TomlText::remove_entry(const TomlPath& path) const {
  std::vector<TextEdit> cuts;
  const auto found = parsed_->entry(path);
  if (!found) return cuts;
  parsed_->collect_cuts(*found->first, *found->second, cuts);
  return cuts;
}

}  // namespace brimvale

#pragma once
// An application package's manifest as an XML document, loaded so that it reaches nothing outside
// its own text: no network, no external entity or DTD loaded, no entity substituted, and a document
// with a DOCTYPE refused. Queries are XPath 1.0 expressions.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {

// An element of a loaded document; valid while the document lives.
struct XmlElement {
  const void* node = nullptr;
};

class XmlDocument {
 public:
  // The loaded document, or the parser's failure text.
  [[nodiscard]] static std::expected<XmlDocument, std::string> load(std::string_view text);

  XmlDocument(XmlDocument&&) noexcept;
  XmlDocument& operator=(XmlDocument&&) noexcept;
  ~XmlDocument();

  // The element nodes `xpath` selects from the document, in document order; the failure text when
  // the expression fails or selects anything other than elements.
  [[nodiscard]] std::expected<std::vector<XmlElement>, std::string> select_elements(std::string_view xpath) const;
  // The inner text of the first node `xpath` selects relative to `element`; none selected or a
  // failure gives the empty text.
  [[nodiscard]] std::string select_text(XmlElement element, std::string_view xpath) const;

 private:
  struct State;
  explicit XmlDocument(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brimvale::platform

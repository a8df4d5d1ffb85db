/*
 * Parses a manifest with libxml2 and answers XPath queries on the resulting tree. load returns a
 * document that owns the tree; select_elements hands out pointers into it, and select_text takes
 * such a pointer as the starting point of a further query. Each query builds its own XPath context
 * and frees it on return, and strings are copied out of the library's memory.
 */
#include "platform/manifest_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <mutex>

namespace brimvale::platform {
namespace {

constexpr std::string_view kDoctypeRefusedText = "DTD is prohibited in this document";

// No network, no DTD loaded, no entity substituted, and the parser's own messages kept off stderr.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;

void initialise_library() {
  // Several threads may load their first document at once; call_once lets one run the
  // initialisation while the others wait.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

std::string last_error_text(const char* fallback) {
  // The error record belongs to libxml2 and a later call may overwrite it, so the message is
  // copied. Its trailing newline is cut off below.
  const xmlError* error = xmlGetLastError();
  if (error == nullptr || error->message == nullptr) return fallback;
  std::string text(error->message);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct XPathResult {
  xmlXPathContextPtr context = nullptr;
  xmlXPathObjectPtr object = nullptr;
  ~XPathResult() {
    if (object != nullptr) xmlXPathFreeObject(object);
    if (context != nullptr) xmlXPathFreeContext(context);
  }
};

}  // namespace

// Owns the parsed tree. XmlElement pointers lead into it, so they dangle once it is freed.
struct XmlDocument::State {
  xmlDocPtr document = nullptr;
  ~State() {
    if (document != nullptr) xmlFreeDoc(document);
  }
};

// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it.
XmlDocument::XmlDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;
XmlDocument::~XmlDocument() = default;

std::expected<XmlDocument, std::string> XmlDocument::load(std::string_view text) {
  initialise_library();
  // Clears any earlier error, so the text returned on failure belongs to this parse.
  xmlResetLastError();
  auto state = std::make_unique<State>();
  state->document = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kParseOptions);
  if (state->document == nullptr) return std::unexpected(last_error_text("the document is not well-formed XML"));
  // A document with a DOCTYPE can still parse successfully, so the check looks at the finished
  // tree; returning here frees it through state.
  if (state->document->intSubset != nullptr || state->document->extSubset != nullptr) {
    return std::unexpected(std::string(kDoctypeRefusedText));
  }
  return XmlDocument(std::move(state));
}

// No namespace prefixes are registered, and in XPath 1.0 a bare name matches only elements in no
// namespace. Namespaced elements need a test such as *[local-name()='Identity'].
std::expected<std::vector<XmlElement>, std::string> XmlDocument::select_elements(std::string_view xpath) const {
  XPathResult result;
  result.context = xmlXPathNewContext(state_->document);
  if (result.context == nullptr) return std::unexpected(std::string("the XPath context could not be made"));
  // The view need not end in a null character, which the library's C string does.
  const std::string expression(xpath);
  result.object = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), result.context);
  // An expression that yields a number, string or boolean, such as count(//a), is refused as well
  // as one that does not evaluate.
  if (result.object == nullptr || result.object->type != XPATH_NODESET) {
    return std::unexpected(last_error_text("the XPath expression failed"));
  }
  std::vector<XmlElement> elements;
  // The node set may be null when nothing matched; the result is then an empty list, not an error.
  const xmlNodeSetPtr nodes = result.object->nodesetval;
  for (int i = 0; nodes != nullptr && i < nodes->nodeNr; ++i) {
    if (nodes->nodeTab[i]->type != XML_ELEMENT_NODE) return std::unexpected(std::string("a selected node is not an element"));
    elements.push_back({nodes->nodeTab[i]});
  }
  return elements;
}

std::string XmlDocument::select_text(XmlElement element, std::string_view xpath) const {
  XPathResult result;
  result.context = xmlXPathNewContext(state_->document);
  if (result.context == nullptr) return {};
  // Relative expressions start at this node, while one beginning with "/" still starts at the
  // document root. The element must come from this document.
  result.context->node = static_cast<xmlNodePtr>(const_cast<void*>(element.node));
  const std::string expression(xpath);
  result.object = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), result.context);
  // string(@Name) gives a string rather than a node set and so yields empty text; @Name selects
  // the attribute itself.
  if (result.object == nullptr || result.object->type != XPATH_NODESET || result.object->nodesetval == nullptr ||
      result.object->nodesetval->nodeNr == 0) {
    return {};
  }
  // Gathers the text of the node and its descendants into a new buffer, which must be released
  // with xmlFree.
  xmlChar* content = xmlNodeGetContent(result.object->nodesetval->nodeTab[0]);
  if (content == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return text;
}

}  // namespace brimvale::platform

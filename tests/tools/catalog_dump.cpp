// Prints what the native reader makes of every embedded message catalog, as one JSON document, so the
// page's Fluent runtime can be checked against it: the catalog bytes, the reading errors and each
// message with its variables and its value formatted with every variable set to "<name>".

#include <nlohmann/json.hpp>

#include <iostream>

#include "i18n/fluent.h"
#include "i18n/i18n.h"

namespace {

using brimvale::fluent::Arguments;

nlohmann::ordered_json dump_message(const brimvale::fluent::Message& message) {
  const auto variables = brimvale::fluent::variable_names(message.value);
  Arguments arguments;
  for (const auto& name : variables) arguments[name] = "<" + name + ">";
  const auto formatted = brimvale::fluent::format_pattern(message.value, arguments);
  return {{"id", message.id}, {"variables", variables}, {"value", formatted.text}, {"errors", formatted.errors}};
}

nlohmann::ordered_json dump_catalog(const brimvale::i18n::Catalog& catalog) {
  const auto resource = brimvale::fluent::parse_resource(catalog.text);
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  for (const auto& error : resource.errors) errors.push_back(brimvale::fluent::describe(error));
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const auto& message : resource.messages) messages.push_back(dump_message(message));
  return {{"language", catalog.language}, {"text", catalog.text}, {"errors", errors}, {"messages", messages}};
}

}  // namespace

int main() {
  nlohmann::ordered_json catalogs = nlohmann::ordered_json::array();
  for (const auto& catalog : brimvale::i18n::embedded_catalogs()) catalogs.push_back(dump_catalog(catalog));
  std::cout << catalogs.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  return 0;
}

#pragma once
// Where the native side sends its events to the page. The window's bridge and the headless driver
// each implement it; code that emits events takes one and never learns which.

#include <string_view>

#include <nlohmann/json.hpp>

namespace brimvale::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // A failed delivery is dropped without a report: an event is a notice, never a reply anyone awaits.
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace brimvale::app

#pragma once
// The journal: one JSON object a line, appended with one write per line so that several fake
// processes and concurrent requests can share one file without tearing lines.

#include <nlohmann/json.hpp>

#include <string>

namespace fake_mihomo {

// Opens (creating) the journal; an empty path leaves journaling off.
void open_journal(const std::string& path);

// Adds "time" and "pid" and appends the entry; does nothing when no journal is open.
void journal(nlohmann::ordered_json entry);

}  // namespace fake_mihomo

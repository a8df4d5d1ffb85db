/*
 * Parses the region rules text through the field table Record<RegionRules>.
 */
#include "records/region_rules.h"

namespace brimvale {

Result<RegionRules> deserialize_region_rules(std::string_view text) { return json::read_document<RegionRules>(text); }

}  // namespace brimvale

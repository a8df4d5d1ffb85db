#pragma once
// What the installed-application reader answers: the startable entries of the packages it read,
// one record per package (kept native, never sent to the page) and the warnings of the read.

#include <string>
#include <vector>

#include "records/program_proxy.h"

namespace brimvale::program_proxy {

struct PackageRegistration {
  std::string package_family_name;
  std::string package_full_name;  // empty for the placeholder of an update in progress
  std::string detail;             // empty when ready
  ApplicationAvailability availability = ApplicationAvailability::Ready;
  bool operator==(const PackageRegistration&) const = default;
};

struct InstalledApplicationListing {
  std::vector<InstalledApplication> applications;  // sorted by name, then by binding key
  std::vector<PackageRegistration> packages;       // in enumeration order
  std::vector<std::string> warnings;
  bool operator==(const InstalledApplicationListing&) const = default;
};

}  // namespace brimvale::program_proxy

/*
 * Lists the current user's Windows packages and the applications their manifests declare, with one
 * detached thread making the calls into the package catalog. A caller puts a request into a
 * one-place queue; run_reader takes it out, ReaderThread::serve answers it from a cache or by
 * walking the packages, and the answer returns through the request's own reply slot. A package's
 * identity is read first, then its deployment state, status and manifest, which
 * parse_application_manifest turns into entries. Catalog events raise a shared counter that makes
 * older cached listings stale. start must run before serve, and finish only after a start that
 * succeeded.
 */
#include "program_proxy/installed_app_reader.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "program_proxy/app_binding.h"
#include "util/ascii_case.h"

namespace brimvale::program_proxy {
namespace {

using Steady = std::chrono::steady_clock;

// Matching on local-name() ignores namespaces, so an element is found whatever prefix or schema
// namespace the manifest gives it.
constexpr std::string_view kApplicationsXPath =
    "/*[local-name()='Package']/*[local-name()='Applications']/*[local-name()='Application']";
// The name is placed between the quotes unescaped, giving for example @*[local-name()='Id'], so it
// must not contain a quote itself.
constexpr std::string_view kAttributeXPath = "@*[local-name()='{}']";
constexpr std::string_view kFullTrustEntryPoint = "windows.fullTrustApplication";
constexpr std::string_view kManifestFileName = "AppxManifest.xml";

// One answer travels back on it; a caller that stopped waiting leaves it to be dropped.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<ReaderAnswer> answer;
};

struct Request {
  std::optional<std::string> family;
  bool refresh = false;
  std::shared_ptr<ReplySlot> reply;
};

// What the catalog's events change: shared with the handler, which may run on any thread.
struct EventState {
  // Raised by each event of whatever kind; a cached listing is served only while this still equals
  // the number stored with it.
  std::atomic<std::uint64_t> generation{0};
  std::mutex mutex;
  std::map<std::string, Steady::time_point> updating;  // lower-cased family → last updating event
};

struct CachedListing {
  Steady::time_point stored;
  std::uint64_t generation = 0;
  InstalledApplicationListing listing;
};

std::string read_attribute(const platform::XmlDocument& document, platform::XmlElement element, std::string_view name) {
  return document.select_text(element, fmt::format(fmt::runtime(kAttributeXPath), name));
}

// With a classic or win32 behavior, "mediumIL" is enough alone, and an empty trust level needs the
// full-trust entry point. With no behavior given, the entry point is required and only
// "appContainer" rules it out. So an empty behavior with "Windows.FullTrustApplication" and no
// trust level passes, since the entry point is compared without case; the other values must match
// exactly.
bool is_full_trust(std::string_view runtime_behavior, std::string_view entry_point, std::string_view trust_level) {
  const bool full_trust_entry = equal_folding_ascii(entry_point, kFullTrustEntryPoint);
  if (runtime_behavior == "packagedClassicApp" || runtime_behavior == "win32App") {
    return trust_level == "mediumIL" || (trust_level.empty() && full_trust_entry);
  }
  if (runtime_behavior.empty()) return full_trust_entry && trust_level != "appContainer";
  return false;
}

// The error_code overload turns a failed lookup into false instead of an exception, which would
// end the process if it escaped the detached reader thread.
bool is_existing_file(const std::filesystem::path& path) {
  std::error_code failure;
  return std::filesystem::is_regular_file(path, failure);
}

std::string binding_key_of(const InstalledApplication& application) {
  const auto* windows = std::get_if<WindowsBinding>(&application.binding.shape);
  return windows == nullptr ? std::string() : application_user_model_id(*windows);
}

// The keys are computed once per application rather than in each comparison. The binding key
// settles equal names, so "Notes" and "notes" from two packages keep a fixed order between reads.
void sort_applications(std::vector<InstalledApplication>& applications) {
  std::vector<std::pair<std::pair<std::string, std::string>, InstalledApplication>> keyed;
  keyed.reserve(applications.size());
  for (auto& application : applications) {
    keyed.push_back({{lower_case_text(application.name), binding_key_of(application)}, std::move(application)});
  }
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) { return a.first < b.first; });
  applications.clear();
  for (auto& [key, application] : keyed) applications.push_back(std::move(application));
}

std::expected<std::string, std::string> read_manifest_file(const std::filesystem::path& path) {
  std::error_code failure;
  const auto size = std::filesystem::file_size(path, failure);
  if (failure) return std::unexpected(failure.message());
  // The size is tested before any byte is loaded: 2,097,152 bytes pass and one more is refused.
  if (size > kMaxManifestBytes) return std::unexpected(std::string(kManifestTooLargeText));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("the manifest could not be read"));
  return bytes.str();
}

class ReaderThread {
 public:
  ReaderThread(std::shared_ptr<platform::PackageCatalog> catalog, std::shared_ptr<const Clock> clock)
      : catalog_(std::move(catalog)), clock_(std::move(clock)), events_(std::make_shared<EventState>()) {}

  // The start: an initialisation failure makes every answer that failure.
  std::optional<std::string> start() {
    if (auto initialised = catalog_->initialize(); !initialised) {
      return std::string(kReaderInitFailedPrefix) + initialised.error();
    }
    // The handler holds its own shares of the event state and the clock and captures no pointer to
    // this object, which is moved into the thread and may be gone when an event arrives.
    auto handler = [events = events_, clock = clock_](const platform::CatalogEvent& event) {
      // Comes before the filter below, so events that are not updates make cached listings stale
      // too.
      events->generation.fetch_add(1);
      if (event.kind != platform::CatalogEventKind::Updating || !event.target_family) return;
      const std::string family = lower_ascii(*event.target_family);
      const std::lock_guard lock(events->mutex);
      if (event.completed) {
        events->updating.erase(family);
      } else {
        // A repeated event moves the time forward, so the updating window runs from the latest
        // one.
        events->updating[family] = clock->steady_now();
      }
    };
    // A failed subscription does not fail the start. Listings then go stale by age alone, and no
    // family is ever reported as updating. The clean-up is done here because finish skips it when
    // subscribed_ is false.
    subscribed_ = catalog_->subscribe(std::move(handler)).has_value();
    if (!subscribed_) catalog_->unsubscribe();
    return std::nullopt;
  }

  void finish() {
    if (subscribed_) catalog_->unsubscribe();
  }

  // Runs on the reader thread alone, so cache_ needs no lock. Errors return before the cache is
  // written, so the next request tries the catalog again.
  ReaderAnswer serve(const Request& request) {
    // Taken before the packages are read: if it is 7 here and an event raises it to 8 during the
    // walk, the listing is stored with 7 and the next request reads afresh.
    const std::uint64_t generation = events_->generation.load();
    // The prefix keeps a family that happens to be named "all" apart from the full listing, and
    // lower-casing lets different spellings of one family share an entry.
    const std::string key = request.family ? "family:" + lower_ascii(*request.family) : std::string("all");
    if (!request.refresh && !cache_.empty()) {
      const auto cached = cache_.find(key);
      // The age is cut to whole seconds: at 29.9 s it counts as 29 and the listing is served, at
      // 30.0 s it is not.
      if (cached != cache_.end() && cached->second.generation == generation &&
          std::chrono::duration_cast<std::chrono::seconds>(clock_->steady_now() - cached->second.stored) <
              kListingCacheLifetime) {
        return cached->second.listing;
      }
    }
    auto manager = catalog_->create_package_manager();
    if (!manager) return std::unexpected(std::string(kPackageManagerFailedPrefix) + manager.error());
    auto walk = (*manager)->find_packages(request.family);
    if (!walk) return std::unexpected(std::string(kPackageSearchFailedPrefix) + walk.error());

    InstalledApplicationListing listing;
    while (true) {
      auto next = (*walk)->next();
      if (!next) return std::unexpected(std::move(next).error());
      if (*next == nullptr) break;
      // Tested only when a further package has arrived, so exactly 4096 records pass and one more
      // fails the whole request instead of shortening the list.
      if (listing.packages.size() >= kMaxPackagesPerRequest) return std::unexpected(std::string(kTooManyPackagesText));
      read_package(**next, !request.family.has_value(), listing);
    }
    // A family can be absent from the enumeration while its update runs. The placeholder lets the
    // caller tell that from an application that is not installed.
    if (request.family && listing.packages.empty() && recently_updating(*request.family)) {
      listing.packages.push_back({.package_family_name = *request.family,
                                  .package_full_name = {},
                                  .detail = std::string(kUpdatingText),
                                  .availability = ApplicationAvailability::Updating});
    }
    sort_applications(listing.applications);
    // The cache is emptied as a whole, with no search for the oldest entry; the listing just read
    // is then stored into it.
    if (cache_.size() > kMaxCachedListings) cache_.clear();
    cache_[key] = CachedListing{.stored = clock_->steady_now(), .generation = generation, .listing = listing};
    return listing;
  }

 private:
  // A family whose completed event never came stops counting once its last event is 600 s old,
  // though its map entry stays.
  bool recently_updating(std::string_view family) {
    const std::lock_guard lock(events_->mutex);
    const auto found = events_->updating.find(lower_ascii(family));
    return found != events_->updating.end() && clock_->steady_now() - found->second < kUpdatingWindow;
  }

  void read_package(const platform::InstalledPackage& package, bool full_listing, InstalledApplicationListing& listing) {
    auto family = package.family_name();
    auto full_name = package.full_name();
    auto version = package.version();
    // Without an identity there is nothing to file the package under: it leaves a warning but no
    // record, and does not count toward the package limit.
    if (!family || !full_name || !version) {
      const std::string& failure = !family ? family.error() : !full_name ? full_name.error() : version.error();
      listing.warnings.push_back(std::string(kIdentityUnreadablePrefix) + failure);
      return;
    }
    PackageRegistration record{.package_family_name = *family, .package_full_name = *full_name, .detail = {},
                               .availability = ApplicationAvailability::Ready};
    // A failure in one package is kept in its own record, so the walk goes on and the other
    // packages are still listed.
    if (auto failure = read_package_contents(package, record, *version, full_listing, listing.applications)) {
      record.availability = ApplicationAvailability::ReadError;
      record.detail = std::string(kPackageReadFailedPrefix) + *failure;
    }
    // Covers both ways to ReadError: a step that failed, and a status that was read but not ok.
    // Updating and maintenance give no warning.
    if (record.availability == ApplicationAvailability::ReadError) {
      listing.warnings.push_back(fmt::format(fmt::runtime(kPackageUnreadableWarning), record.package_family_name));
    }
    listing.packages.push_back(std::move(record));
  }

  // Steps past the identity; the failure text of a step that failed.
  std::optional<std::string> read_package_contents(const platform::InstalledPackage& package, PackageRegistration& record,
                                                   const platform::PackageVersion& version, bool full_listing,
                                                   std::vector<InstalledApplication>& applications) {
    // Asked before the status and the files, so a package in the middle of a deployment is
    // reported as such and its manifest is left unread.
    const auto in_progress = package.deployment_in_progress();
    if (!in_progress) return in_progress.error();
    if (*in_progress) {
      const bool updating = recently_updating(record.package_family_name);
      record.availability = updating ? ApplicationAvailability::Updating : ApplicationAvailability::Maintenance;
      record.detail = std::string(updating ? kUpdatingText : kMaintenanceText);
      return std::nullopt;
    }
    const auto ok = package.status_ok();
    if (!ok) return ok.error();
    if (!*ok) {
      record.availability = ApplicationAvailability::ReadError;
      record.detail = std::string(kStatusNotOkText);
      return std::nullopt;
    }
    const auto location = package.installed_location();
    if (!location) return location.error();
    // The manifest is read from the installed location, while executables are resolved under the
    // effective path when there is one.
    const auto effective = package.effective_path();
    const std::filesystem::path root = effective ? *effective : *location;
    auto manifest = read_manifest_file(*location / kManifestFileName);
    if (!manifest) return manifest.error();

    // Stays empty for a single family or when the entries cannot be read; names then fall back to
    // the display name and the application id.
    std::map<std::string, std::string> start_menu_names;
    if (full_listing) {
      if (auto entries = package.start_menu_entries()) {
        for (const auto& entry : *entries) {
          if (entry.app_user_model_id && entry.display_name) start_menu_names[*entry.app_user_model_id] = *entry.display_name;
        }
      }
    }
    const auto display = package.display_name();
    const std::string display_name = display ? *display : record.package_family_name;
    const std::string version_text = fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.revision);
    auto parsed = parse_application_manifest(*manifest, record.package_family_name, record.package_full_name,
                                             version_text, root, start_menu_names, display_name);
    if (!parsed) return parsed.error();
    // Reached only after the whole manifest was parsed, so a package that fails adds no entries.
    applications.insert(applications.end(), std::make_move_iterator(parsed->begin()), std::make_move_iterator(parsed->end()));
    return std::nullopt;
  }

  std::shared_ptr<platform::PackageCatalog> catalog_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<EventState> events_;
  bool subscribed_ = false;
  std::map<std::string, CachedListing> cache_;
};

}  // namespace

std::expected<std::vector<InstalledApplication>, std::string> parse_application_manifest(
    std::string_view manifest, std::string_view family, std::string_view full_name, std::string_view version,
    const std::filesystem::path& package_root, const std::map<std::string, std::string>& start_menu_names,
    std::string_view display_name) {
  auto document = platform::XmlDocument::load(manifest);
  if (!document) return std::unexpected(std::move(document).error());
  auto elements = document->select_elements(kApplicationsXPath);
  if (!elements) return std::unexpected(std::move(elements).error());

  std::vector<InstalledApplication> applications;
  for (const auto element : *elements) {
    const std::string id = read_attribute(*document, element, "Id");
    const WindowsBinding binding{std::string(family), id};
    // An entry whose id forms no valid binding is left out silently; it could not be addressed
    // later.
    if (!is_valid_windows_binding(binding)) continue;
    const std::string executable_attribute = read_attribute(*document, element, "Executable");
    const std::string runtime_behavior = read_attribute(*document, element, "RuntimeBehavior");
    const std::string entry_point = read_attribute(*document, element, "EntryPoint");
    const std::string trust_level = read_attribute(*document, element, "TrustLevel");
    const bool full_trust = is_full_trust(runtime_behavior, entry_point, trust_level);

    std::string executable;
    // The length test must come before substr: for a three-byte name, size() - 4 would wrap around
    // and substr would throw.
    if (is_safe_relative_path(executable_attribute) && executable_attribute.size() >= 4 &&
        equal_folding_ascii(executable_attribute.substr(executable_attribute.size() - 4), ".exe")) {
      executable = (package_root / executable_attribute).string();
    }
    // Each further attribute is read only while the ones before it were empty.
    bool plain_start = read_attribute(*document, element, "Parameters").empty();
    plain_start = plain_start && read_attribute(*document, element, "CurrentDirectoryPath").empty();
    plain_start = plain_start && read_attribute(*document, element, "HostId").empty();

    // Entries that cannot be started this way are still listed, with the reason. The disk is asked
    // about the file only when the executable, trust and start attributes all fit.
    ApplicationAvailability availability = ApplicationAvailability::UnsupportedLaunch;
    std::string_view detail = kUnsupportedLaunchText;
    if (!executable.empty() && full_trust && plain_start) {
      const bool present = is_existing_file(executable);
      availability = present ? ApplicationAvailability::Ready : ApplicationAvailability::MissingFile;
      detail = present ? kReadyEntryText : kEntryFileMissingText;
    }
    const auto named = start_menu_names.find(application_user_model_id(binding));
    std::string name = named != start_menu_names.end() ? named->second : fmt::format("{} · {}", display_name, id);
    applications.push_back({.binding = AppBinding{binding},
                            .name = std::move(name),
                            .version = std::string(version),
                            .package_full_name = std::string(full_name),
                            .package_root = package_root.string(),
                            .executable = std::move(executable),
                            .availability = availability,
                            .detail = std::string(detail)});
  }
  return applications;
}

// Shared by the reader object and its thread, so the thread can still use it after the object is
// destroyed.
struct detail::ReaderQueue {
  std::mutex mutex;
  std::condition_variable changed;
  // Holds the next request, not the one being served: the reader empties it before it starts
  // reading.
  std::optional<Request> waiting;
  bool closed = false;
  bool started = false;
};

namespace {

void run_reader(std::shared_ptr<detail::ReaderQueue> queue, ReaderThread reader);

}  // namespace

InstalledApplicationReader::InstalledApplicationReader(std::shared_ptr<platform::PackageCatalog> catalog,
                                                       ReaderOptions options)
    : queue_(std::make_shared<detail::ReaderQueue>()), answer_wait_(options.answer_wait) {
  std::shared_ptr<const Clock> clock = options.clock;
  // The thread is never joined and may outlive every static object: it owns its clock.
  if (!clock) clock = std::make_shared<const SystemClock>();
  // The thread starts here and initialises the catalog before it first looks at the queue, so
  // construction does not wait for either.
  std::thread(run_reader, queue_, ReaderThread(std::move(catalog), std::move(clock))).detach();
}

// Does not wait for the thread. A read in progress runs to its end, and the thread leaves its loop
// when it next finds the queue closed and empty.
InstalledApplicationReader::~InstalledApplicationReader() {
  const std::lock_guard lock(queue_->mutex);
  queue_->closed = true;
  queue_->changed.notify_all();
}

ReaderAnswer InstalledApplicationReader::request(const std::optional<std::string>& family, bool refresh) {
  auto reply = std::make_shared<ReplySlot>();
  {
    const std::lock_guard lock(queue_->mutex);
    // One request can be in service while a second waits here; a third is refused at once, as is
    // any after closing.
    if (queue_->closed || queue_->waiting) return std::unexpected(std::string(kReaderBusyText));
    queue_->waiting = Request{.family = family, .refresh = refresh, .reply = reply};
    queue_->changed.notify_all();
  }
  std::unique_lock lock(reply->mutex);
  // The predicate is tested before sleeping, so an answer stored earlier is not missed. The time
  // covers the stay in the queue as well as the read. After a timeout the reader still finishes,
  // and a successful listing goes into the cache for the next request.
  if (!reply->ready.wait_for(lock, answer_wait_, [&] { return reply->answer.has_value(); })) {
    return std::unexpected(std::string(kReaderTimedOutText));
  }
  return std::move(*reply->answer);
}

namespace {

void run_reader(std::shared_ptr<detail::ReaderQueue> queue, ReaderThread reader) {
  const std::optional<std::string> init_failure = reader.start();
  while (true) {
    Request request;
    {
      // The lock covers only the taking of the request. Held during the read, it would block
      // callers that should get the busy text at once.
      std::unique_lock lock(queue->mutex);
      queue->changed.wait(lock, [&] { return queue->closed || queue->waiting.has_value(); });
      // Nothing waiting here means the queue was closed. A request accepted before the closing is
      // still answered first.
      if (!queue->waiting) break;
      request = std::move(*queue->waiting);
      queue->waiting.reset();
    }
    // After a failed initialisation the thread keeps running, so each request gets that failure
    // text instead of timing out.
    ReaderAnswer answer = init_failure ? ReaderAnswer(std::unexpected(*init_failure)) : reader.serve(request);
    const std::lock_guard lock(request.reply->mutex);
    request.reply->answer = std::move(answer);
    request.reply->ready.notify_all();
  }
  if (!init_failure) reader.finish();
}

}  // namespace

}  // namespace brimvale::program_proxy

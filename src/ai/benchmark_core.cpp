/*
 * Cuts a profile's text down to a probing configuration, runs a separate core process on it and
 * polls that core until it can be used. In start_benchmark_core two reserved ports go into the
 * settings, settings and candidates into build_benchmark_config, and the resulting text into a new
 * folder, where the core binary tests it before it is run. The folder belongs to PreparedFolder
 * until BenchmarkCore takes it over, so either one removes it when dropped. The marker group ties
 * start and wait together: the configuration puts it in, and wait_for_benchmark_core takes its
 * appearance as proof that this configuration is live.
 */
#include "ai/benchmark_core.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "config/effective.h"
#include "config/entry_keys.h"
#include "core/config_test.h"
#include "platform/loopback_port.h"
#include "storage/settings_store.h"
#include "util/ascii_case.h"
#include "util/utf8.h"
#include "util/uuid.h"
#include "util/yaml_value.h"

namespace brimvale::ai {
namespace {

using yaml::Value;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kGeodataFiles = {"GeoSite.dat", "geoip.metadb", "GeoIP.dat", "Country.mmdb"};
constexpr auto kControllerRequestLimit = std::chrono::seconds(10);

// Passes on the bare number without its category, which fits the system codes that the filesystem
// calls below report.
AppError system_error(const std::error_code& code) { return AppError::io(platform::SystemError{code.value()}.text()); }

// The benchmark folder, made owner-only with its parent; removed again unless released.
class PreparedFolder {
 public:
  // Takes the path before the folder exists, so a folder whose setup fails halfway is removed too;
  // removing a path that does not exist is no error.
  explicit PreparedFolder(fs::path path) : path_(std::move(path)) {}
  PreparedFolder(const PreparedFolder&) = delete;
  PreparedFolder& operator=(const PreparedFolder&) = delete;
  ~PreparedFolder() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  // The exchange leaves an empty path, which the destructor reads as released. A plain move would
  // leave the old path in an unspecified state.
  fs::path release() { return std::exchange(path_, {}); }

 private:
  fs::path path_;
};

// Accepts a folder that already exists, as `benchmarks` does after the first run. Parents created
// on the way keep default permissions, so the caller runs this for `benchmarks` first and then for
// the folder inside it.
Result<void> make_private_folder(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return fail(system_error(error));
  // `replace` sets exactly 0700, whatever the umask or an earlier run left on the folder.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return fail(system_error(error));
  return {};
}

Result<void> copy_geodata(const fs::path& runtime_folder, const fs::path& folder) {
  for (const std::string_view name : kGeodataFiles) {
    const fs::path from = runtime_folder / name;
    std::error_code error;
    // A geodata file that is absent, or whose status cannot be read, is passed over; a failed copy
    // of one that is there ends the setup.
    if (!fs::is_regular_file(from, error)) continue;
    fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing, error);
    if (error) return fail(system_error(error));
  }
  return {};
}

// An answer of any other shape counts as "not there yet", so the caller polls again instead of
// failing.
bool lists_marker_group(const core::CoreJson& answer) {
  if (!answer.is_object()) return false;
  const auto proxies = answer.find("proxies");
  return proxies != answer.end() && proxies->is_object() && proxies->contains(std::string(profiles::kBenchmarkMarkerName));
}

// Whether an element of the sequence under `key` is a mapping named `name`, its `name` found as the
// core finds it (a proxy's under any spelling, a group's only as written).
bool names_entry(const Value& root, std::string_view key, profiles::KeyMatching matching, std::string_view name) {
  const Value* list = root.find(key);
  if (list == nullptr || !list->is_sequence()) return false;
  return std::ranges::any_of(list->items(), [&](const Value& entry) {
    // Folded matching can find several `name` fields in one entry; a single one equal to `name` is
    // enough.
    return std::ranges::any_of(profiles::field_entries(entry, "name", matching), [&](const yaml::Entry* found) {
      return found->value.is_string() && found->value.text() == name;
    });
  });
}

bool names_rule_set(const Value& entry) {
  return entry.is_string() && starts_with_folding_ascii(entry.text(), "rule-set:");
}

// With `fake-ip-filter-mode: rule` a `fake-ip-filter` entry is a rule line, and a RULE-SET one names a
// rule provider: the first comma field, trimmed, in any case.
bool is_rule_set_line(const Value& entry) {
  if (!entry.is_string()) return false;
  // `rule-set,ads` gives the field `rule-set` and matches; `DOMAIN,rule-set` gives `DOMAIN` and
  // does not. Without a comma the whole text is the field.
  const std::string_view text = entry.text();
  return equal_folding_ascii(utf8::trim_white_space(text.substr(0, text.find(','))), "RULE-SET");
}

// The core resolves every `rule-set:` name of `dns` and of the sniffer, and every RULE-SET line of a
// rule-mode `fake-ip-filter`, against the rule providers and refuses a name it cannot find; without
// its rule providers, the benchmark core keeps none of them. A policy key names only rule providers
// (`rule-set:a,b`), so it goes; a list may be left empty.
void drop_rule_set_names(Value& root) {
  // A missing section, or a section or list of another type, is left as it stands.
  const auto drop_from_list = [](Value* section, std::string_view key) {
    if (section == nullptr || !section->is_mapping()) return;
    if (Value* list = section->find(key); list != nullptr && list->is_sequence()) std::erase_if(list->items(), names_rule_set);
  };
  Value* dns = root.find("dns");
  if (dns != nullptr && dns->is_mapping()) {
    if (Value* policy = dns->find("nameserver-policy"); policy != nullptr && policy->is_mapping()) {
      // The keys are copied out first, because removing entries while walking them would upset the
      // loop.
      std::vector<std::string> keys;
      for (const auto& entry : policy->entries())
        if (starts_with_folding_ascii(entry.key, "rule-set:")) keys.push_back(entry.key);
      for (const auto& key : keys) policy->remove(key);
    }
  }
  // Two passes over the same list, neither looking at `fake-ip-filter-mode`: this one drops
  // `rule-set:ads`, the next one `RULE-SET,ads`.
  drop_from_list(dns, "fake-ip-filter");
  if (dns != nullptr && dns->is_mapping())
    if (Value* filter = dns->find("fake-ip-filter"); filter != nullptr && filter->is_sequence())
      std::erase_if(filter->items(), is_rule_set_line);
  Value* sniffer = root.find("sniffer");
  drop_from_list(sniffer, "force-domain");
  drop_from_list(sniffer, "skip-domain");
}

}  // namespace

// Works on the profile's source alone and needs no port, folder or process, so it can run before
// any of them exist. Source that does not parse, or whose root is not a mapping, is refused here
// as well.
Result<void> refuse_reserved_names(std::string_view source) {
  auto parsed = yaml::parse(source);
  if (!parsed) return fail(AppError::config(parsed.error()));
  if (!parsed->is_mapping()) return fail(AppError::config(std::string(kCandidateRootNotMappingText)));
  const auto conflict = [](std::string_view name) {
    return fail(AppError::config(std::string(kReservedNameConflictText) + std::string(name)));
  };
  const std::string_view marker = profiles::kBenchmarkMarkerName;
  constexpr auto proxy_names = profiles::KeyMatching::FoldedDashes;
  if (names_entry(*parsed, "proxies", proxy_names, marker) ||
      names_entry(*parsed, "proxy-groups", profiles::KeyMatching::Exact, marker))
    return conflict(marker);
  if (names_entry(*parsed, "proxies", proxy_names, profiles::kOpenAiGroupName)) return conflict(profiles::kOpenAiGroupName);
  return {};
}

AppSettings benchmark_settings(std::uint16_t mixed_port, std::uint16_t controller_port) {
  AppSettings settings = storage::default_app_settings();
  settings.network_mode = NetworkMode::Manual;
  settings.mixed_port = mixed_port;
  settings.controller_port = controller_port;
  return settings;
}

Result<std::string> build_benchmark_config(std::string_view source, const AppSettings& settings,
                                           const std::vector<BenchmarkCandidate>& candidates,
                                           const profiles::CoreHome& home) {
  // User rules would not survive anyway, since `rules` is replaced below. Rule mode is needed
  // because the probes reach the marker group through that one MATCH rule.
  AppSettings plain = settings;
  plain.user_rules.clear();
  const profiles::EffectiveConfig built =
      TRY(profiles::build_effective_config(source, plain, RoutingMode::Rule, nullptr, {}, home));
  // The built text is parsed again so that the remaining changes are made on the tree, not on
  // strings.
  auto parsed = yaml::parse(built.text);
  if (!parsed) return fail(AppError::config(parsed.error()));
  Value root = std::move(*parsed);
  if (!root.is_mapping()) return fail(AppError::config(std::string(kCandidateRootNotMappingText)));
  root.set("log-level", Value::string("warning"));
  // A private core beside the user's own opens no DNS server: even on loopback its port would clash.
  if (Value* dns = root.find("dns"); dns != nullptr && dns->is_mapping() && dns->contains("listen"))
    dns->set("listen", Value::string(""));
  // Both can go because the single MATCH rule set below refers to neither; what still names a rule
  // provider elsewhere is dropped next.
  root.remove("rule-providers");
  root.remove("sub-rules");
  drop_rule_set_names(root);
  // Returns the profile's own value when there is one, and that may be something other than a
  // list, hence the check.
  Value& groups = root.set_if_missing("proxy-groups", Value::sequence());
  if (!groups.is_sequence()) return fail(AppError::config(std::string(kProxyGroupsNotListText)));
  std::vector<Value> names;
  names.reserve(candidates.size());
  for (const BenchmarkCandidate& candidate : candidates) names.push_back(Value::string(candidate.core_name));
  Value marker = Value::mapping();
  marker.set("name", Value::string(std::string(profiles::kBenchmarkMarkerName)));
  marker.set("type", Value::string("select"));
  marker.set("proxies", Value::sequence(std::move(names)));
  // `groups` refers into `root`, so it is finished with before `root` gets its new rules.
  groups.items().insert(groups.items().begin(), std::move(marker));
  root.set("rules", Value::sequence({Value::string("MATCH," + std::string(profiles::kBenchmarkMarkerName))}));
  return yaml::emit(root, built.text.size());
}

void BenchmarkProcess::end() {
  // The lock is held through the kill, so a second caller arriving meanwhile returns only once the
  // first is done, and then finds no child.
  const std::lock_guard hold(mutex_);
  if (!child_) return;
  (void)platform::kill_and_wait(*child_);
  child_.reset();
}

BenchmarkCore::BenchmarkCore(platform::JobChild child, fs::path folder, core::ControllerClient client, HiddenSecret secret)
    : process_(std::make_shared<BenchmarkProcess>(std::move(child))),
      folder_(std::move(folder)),
      client_(std::move(client)),
      secret_(std::move(secret)) {}

// Leaves `other` with a null process and an empty folder path, so its destructor neither kills the
// process nor deletes the folder that now belong here.
BenchmarkCore::BenchmarkCore(BenchmarkCore&& other) noexcept
    : process_(std::move(other.process_)),
      folder_(std::exchange(other.folder_, {})),
      client_(other.client_),
      secret_(std::move(other.secret_)) {}

BenchmarkCore::~BenchmarkCore() { stop(); }

// The process ends before its folder is removed, since it works in there. Resetting the pointer
// drops just this reference: another holder may still call end(), which then finds no child.
void BenchmarkCore::stop() {
  if (process_) {
    process_->end();
    process_.reset();
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    folder_.clear();
  }
}

Result<BenchmarkCore> start_benchmark_core(const BenchmarkCoreServices& services, std::string_view source,
                                           const std::vector<BenchmarkCandidate>& candidates) {
  // Both listeners stay open together, so the two ports differ and no other program can take them
  // during the configuration test.
  auto mixed = platform::io_result(platform::reserve_loopback_port());
  if (!mixed) return fail(std::move(mixed).error());
  auto controller = platform::io_result(platform::reserve_loopback_port());
  if (!controller) return fail(std::move(controller).error());
  // One settings object serves both the configuration and the controller client; a second call
  // would bring another secret, and the client would be turned away.
  const AppSettings settings = benchmark_settings(mixed->port, controller->port);
  // From its configuration test on, what the core prints may carry its secret.
  HiddenSecret secret(settings.controller_secret);
  const fs::path benchmarks = services.data_dir / kBenchmarksFolder;
  const fs::path folder_path = benchmarks / (std::string(kBenchmarkFolderPrefix) + Uuid::generate_v4().to_string());
  // Built before anything is written, so a profile that cannot be used leaves no trace on disk.
  const std::string config =
      TRY(build_benchmark_config(source, settings, candidates, profiles::CoreHome{services.data_dir, folder_path}));

  TRY(make_private_folder(benchmarks));
  // From here on each early return, those inside TRY included, removes the folder through this
  // object.
  PreparedFolder folder(folder_path);
  TRY(make_private_folder(folder.path()));
  TRY(copy_geodata(services.data_dir / "runtime", folder.path()));
  const fs::path config_file = folder.path() / kBenchmarkConfigFile;
  TRY(core::write_runtime_file(services.core.fs, config_file, config));
  const std::optional<fs::path> binary = core::find_core_binary(services.core.host, services.core.resource_folder);
  if (!binary) return fail(AppError::runtime(std::string(core::kNoCoreBinary)));
  TRY(core::test_core_config(services.core.runner, *binary, folder.path(), config_file, nullptr));

  // The core has to bind these ports itself, so they are given up as late as possible, after the
  // slow test.
  mixed->listener.reset();
  controller->listener.reset();
  const auto output = platform::io_result(platform::open_null_output());
  if (!output) return fail(output.error());
  const platform::ProcessCommand command{
      .program = *binary,
      .arguments = {"-d", folder.path().string(), "-f", config_file.string()},
      .working_folder = folder.path(),
  };
  auto child = services.core.runner.spawn_in_job(command, output->get(), platform::ProcessPurpose::Runtime);
  if (!child) return fail(AppError::runtime(child.error().text));
  auto client =
      core::new_controller_client(services.runtime, controller->port, settings.controller_secret, kControllerRequestLimit, false);
  // No BenchmarkCore owns the child yet, so it is killed by hand, before the return lets
  // PreparedFolder delete the folder under it.
  if (!client) {
    (void)platform::kill_and_wait(*child);
    return fail(std::move(client).error());
  }
  return BenchmarkCore(std::move(*child), folder.release(), std::move(*client), std::move(secret));
}

// `core` is held by reference across every suspension: the caller must keep it alive and in place
// until this finishes.
asio::awaitable<Result<void>> wait_for_benchmark_core(const BenchmarkCore& core,
                                                      std::chrono::steady_clock::duration limit) {
  // Taken before the first wait, so both phases share one limit instead of getting one each.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const AppError timed_out = AppError::runtime(std::string(core::kControllerStartTimeoutText));
  auto waiting = core::wait_for_controller(core.client(), limit);
  const Result<core::CoreJson> answered = co_await std::move(waiting);
  if (!answered) co_return fail(timed_out);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    auto reading = core::controller_get_json(core.client(), "proxies");
    const Result<core::CoreJson> proxies = co_await std::move(reading);
    // A failed reading is no error, just a reason to try again. The deadline is looked at after
    // the reading, so at least one takes place even if the controller used up the whole limit.
    if (proxies && lists_marker_group(*proxies)) co_return Result<void>{};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The pause is cut to the time left: with 50 ms to go and a longer poll interval it lasts 50
    // ms, then one last reading follows.
    pause.expires_after(std::min<std::chrono::steady_clock::duration>(core::kControllerPollInterval, deadline - now));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return fail(timed_out);
}

// Goes by the folder's name alone and would also take the folder of a running instance, so call it
// while none runs. Without a `benchmarks` folder there is nothing to do.
void remove_leftover_benchmark_folders(const fs::path& data_dir) {
  std::error_code error;
  fs::directory_iterator entries(data_dir / kBenchmarksFolder, error);
  if (error) return;
  for (const fs::directory_entry& entry : entries) {
    if (!entry.path().filename().string().starts_with(kBenchmarkFolderPrefix)) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace brimvale::ai

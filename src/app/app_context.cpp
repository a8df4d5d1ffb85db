/*
 * Assembles the program's built-in settings into an AppContext on a thread with a fixed stack
 * size, and answers permission and policy questions from the result. load_app_context hands the
 * builder to build_on_context_thread, which turns a thread that cannot be made or an exception
 * into an error, and writes that error as one line. The context keeps a pointer to the
 * EmbeddedPage and a view of its icon, so the page must outlive it.
 */
#include "app/app_context.h"

#include <fnmatch.h>
#include <pthread.h>

#include <charconv>
#include <exception>

#include "platform/fd_write.h"
#include "util/app_identity.h"

namespace brimvale::app {

namespace {

// The label must match the window pattern in default_capability_grant, or the page's event calls
// are refused.
WindowConfig main_window_config() {
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 1180;
  window.height = 780;
  window.min_width = 900;
  window.min_height = 640;
  // Created hidden: the setup step shows it unless the start is a silent one.
  window.visible = false;
  return window;
}

BuiltInConfig built_in_config() {
  return BuiltInConfig{
      .product_name = std::string(kProductName),
      .executable_name = "brimvale",
      .version = std::string(kAppVersion),
      .identifier = std::string(kAppIdentifier),
      .windows = {main_window_config()},
      .content_security_policy = std::string(kContentSecurityPolicy),
      .capabilities = {std::string(kCapabilityDefault)},
      .page_build_folder = "../dist",
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"},
      .external_binaries = {"binaries/mihomo"},
  };
}

// Takes exactly three unsigned decimal numbers joined by dots: "1.2", "1.2.3-beta" and "+1.2.3"
// all give nullopt.
std::optional<SemanticVersion> parse_version(std::string_view text) {
  SemanticVersion version;
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    // The error covers both a missing digit and a number too large for unsigned.
    const auto [next, error] = std::from_chars(at, end, *parts[i]);
    if (error != std::errc{}) return std::nullopt;
    at = next;
  }
  if (at != end) return std::nullopt;
  return version;
}

// The one capability in force, resolved: of the shell's operations the page uses only the two that
// let it hear the native events, and only those are granted, to the window `main`.
PermissionGrant default_capability_grant() {
  std::map<std::string, PermissionEntry, std::less<>> entries;
  for (const std::string_view name : {kEventListen, kEventUnlisten})
    entries.emplace(std::string(name), PermissionEntry{.window_patterns = {"main"}});
  return PermissionGrant(std::move(entries));
}

// Replaces the first occurrence only; text without a match stays unchanged and nothing reports it.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
  if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

// Shared by the waiting and the building thread without a lock, since the waiting one reads
// `built` only after the join. An empty `built` means the build failed.
struct ThreadJob {
  std::function<AppContext()> build;
  std::optional<AppContext> built;
};

void* run_context_job(void* argument) {
  auto* job = static_cast<ThreadJob*>(argument);
  // An exception leaving a thread's start function would end the process, so it stops here and
  // becomes an empty result. Calling an empty `build` throws too and ends the same way.
  try {
    job->built = job->build();
  } catch (...) {
    job->built.reset();
  }
  return nullptr;
}

}  // namespace

// Refuses by default: a page that is not local, an operation without an entry and a label that
// fits no pattern all give false.
bool PermissionGrant::allows(std::string_view name, const BridgeCaller& caller) const {
  if (!caller.local_page) return false;
  const auto entry = entries_.find(name);
  if (entry == entries_.end()) return false;
  // Patterns are shell wildcards, so "main" fits only that label while "main*" would also fit
  // "main-2".
  for (const std::string& pattern : entry->second.window_patterns)
    if (::fnmatch(pattern.c_str(), caller.window_label.c_str(), 0) == 0) return true;
  return false;
}

std::string shell_operation_refusal(std::string_view name) {
  return std::string(name) + " not allowed: the page's permissions do not grant it";
}

// The window list must not be empty; the reference lives only as long as this context.
const WindowConfig& AppContext::main_window() const { return config.windows.front(); }

// Edits a copy, so the stored policy keeps its original text and each call starts from it.
std::string AppContext::served_policy(std::optional<std::string_view> channel_origin) const {
  std::string policy = config.content_security_policy;
  if (channel_origin) replace_once(policy, kCommandChannelOrigin, *channel_origin);
  // The searched text must stay identical to the directive in kContentSecurityPolicy, quotes
  // included; otherwise the hash is left out and the browser engine blocks the inline script it
  // covers.
  if (page != nullptr && !page->script_hash_source.empty())
    replace_once(policy, "script-src 'self'", "script-src 'self' " + std::string(page->script_hash_source));
  return policy;
}

AppContext build_app_context(const EmbeddedPage& page) {
  BuiltInConfig config = built_in_config();
  PackageInfo package{
      .name = std::string(kProductName),
      .version = parse_version(config.version).value_or(SemanticVersion{}),
      .authors = "Talqo",
      .description = "Brimvale: lightweight cross-platform Mihomo desktop client",
      .package_name = "brimvale",
  };
  return AppContext{
      .config = std::move(config),
      .page = &page,
      .window_icon_rgba = page.window_icon_rgba,
      .package = std::move(package),
      .grant = default_capability_grant(),
  };
}

Result<AppContext> build_on_context_thread(std::function<AppContext()> build) {
  // The job lives in this frame while the other thread uses it, so once the thread runs there must
  // be no return before the join.
  ThreadJob job{.build = std::move(build), .built = std::nullopt};
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return fail(AppError::runtime("unable to create thread with 8MiB stack"));
  pthread_t thread;
  // The thread is started only if the stack size was accepted; it never runs on a default stack
  // instead.
  const bool made = ::pthread_attr_setstacksize(&attributes, kContextThreadStack) == 0 &&
                    ::pthread_create(&thread, &attributes, run_context_job, &job) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!made) return fail(AppError::runtime("unable to create thread with 8MiB stack"));
  ::pthread_join(thread, nullptr);
  if (!job.built) return fail(AppError::runtime(std::string(kContextThreadFailure)));
  return std::move(*job.built);
}

// The result of the write is ignored: even if the line cannot be written, the caller gets nullopt.
std::optional<AppContext> load_app_context(std::function<AppContext()> build, int error_fd) {
  auto context = build_on_context_thread(std::move(build));
  if (context) return std::move(*context);
  (void)platform::write_all(error_fd, "brimvale: " + context.error().text + "\n");
  return std::nullopt;
}

}  // namespace brimvale::app

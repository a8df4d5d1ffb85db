// fake-mihomo: a stand-in for the mihomo core for tests. Same command line and controller as the
// real core as far as the client uses them; scripted by the control file named in FAKE_MIHOMO_CONTROL.

#include "config.h"
#include "control.h"
#include "controller.h"
#include "health_check.h"
#include "journal.h"
#include "logger.h"
#include "mixed_proxy.h"
#include "provider_refresh.h"
#include "net.h"
#include "state.h"
#include "support.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace fake_mihomo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBuildTime = "Fri Nov 21 10:24:17 UTC 2025";
constexpr const char* kGoVersion = "go1.25.4";
constexpr const char* kInitialConfig = "mixed-port: 7890\n";
constexpr const char* kLoopback = "127.0.0.1";
constexpr long kGrandchildDefaultMs = 600000;
// How long the first apply takes after the controller listens, unless the control says otherwise.
constexpr long kApplyDelayDefaultMs = 300;

// The core installs its signal handlers once it has started: until then SIGTERM, SIGINT and SIGHUP
// kill it at once. Afterwards each one is handed to the main loop through a pipe.
std::atomic<bool> handling_signals = false;
int signal_pipe[2] = {-1, -1};

void on_signal(int number) {
  if (!handling_signals.load()) {
    ::signal(number, SIG_DFL);
    ::raise(number);  // delivered once the handler returns
    return;
  }
  const char byte = static_cast<char>(number);
  [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
}

// SIGPIPE keeps its default, so a write to a closed stdout or stderr kills the fake as it kills the
// core; sockets are written with MSG_NOSIGNAL. `ignoreSigterm` makes a core that will not stop.
void install_signal_handlers(const nlohmann::json& control) {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) std::_Exit(3);
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
  if (control.value("ignoreSigterm", false)) ::signal(SIGTERM, SIG_IGN);
}

struct Options {
  std::map<std::string, std::string> strings;
  bool test = false;
  bool version = false;
};

// Go's flag package: -name value, --name value, -name=value; booleans take no value.
int parse_flags(int argc, char** argv, Options& options) {
  static const std::map<std::string, const char*> string_flags = {
      {"d", "CLASH_HOME_DIR"},       {"f", "CLASH_CONFIG_FILE"},
      {"config", "CLASH_CONFIG_STRING"}, {"ext-ui", "CLASH_OVERRIDE_EXTERNAL_UI_DIR"},
      {"ext-ctl", "CLASH_OVERRIDE_EXTERNAL_CONTROLLER"}, {"ext-ctl-unix", "CLASH_OVERRIDE_EXTERNAL_CONTROLLER_UNIX"},
      {"ext-ctl-pipe", "CLASH_OVERRIDE_EXTERNAL_CONTROLLER_PIPE"}, {"secret", "CLASH_OVERRIDE_SECRET"}};
  for (const auto& [name, env] : string_flags)
    if (const char* value = std::getenv(env)) options.strings[name] = value;
  bool geodata = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "h" || name == "help") {
      std::cerr << "Usage of " << argv[0] << ":\n";
      return 0;
    }
    bool* flag = name == "t" ? &options.test : name == "v" ? &options.version : name == "m" ? &geodata : nullptr;
    if (flag != nullptr) {
      *flag = !value || *value == "true" || *value == "1" || *value == "t" || *value == "T" || *value == "TRUE" || *value == "True";
      continue;
    }
    if (!string_flags.contains(name)) {
      std::cerr << "flag provided but not defined: -" << name << "\nUsage of " << argv[0] << ":\n";
      return 2;
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::cerr << "flag needs an argument: -" << name << "\nUsage of " << argv[0] << ":\n";
        return 2;
      }
      value = argv[++i];
    }
    options.strings[name] = *value;
  }
  return -1;
}

std::string option(const Options& options, const char* name) {
  auto it = options.strings.find(name);
  return it == options.strings.end() ? std::string() : it->second;
}

std::string default_home() {
  const char* home = std::getenv("HOME");
  const fs::path standard = fs::path(home ? home : "/") / ".config" / "mihomo";
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (!fs::exists(standard) && xdg != nullptr && *xdg != '\0') return (fs::path(xdg) / "mihomo").string();
  return standard.string();
}

struct Source {
  std::string home;
  std::string path;       // absolute config path ("config.yaml" when the text came from stdin or -config)
  bool from_file = true;
  std::string inline_text;
};

Source resolve_source(const Options& options) {
  Source source;
  std::string home = option(options, "d");
  source.home = home.empty() ? default_home() : fs::absolute(home).lexically_normal().string();
  const std::string file = option(options, "f");
  const std::string b64 = option(options, "config");
  if (!b64.empty()) {
    source.from_file = false;
    source.path = "config.yaml";
    source.inline_text = base64_decode(b64).value_or("");
  } else if (file == "-") {
    source.from_file = false;
    source.path = "config.yaml";
    std::stringstream in;
    in << std::cin.rdbuf();
    source.inline_text = in.str();
  } else {
    source.path = file.empty() ? (fs::path(source.home) / "config.yaml").string() : fs::absolute(file).lexically_normal().string();
  }
  return source;
}

// config.Init: a missing home is created, a missing file gets the initial configuration.
std::expected<void, std::string> prepare_home(const Source& source) {
  std::error_code error;
  fs::create_directories(source.home, error);
  if (error) return std::unexpected("Initial configuration directory error: mkdir " + source.home + ": " + error.message());
  if (!source.from_file || fs::exists(source.path)) return {};
  core_log("info", "Can't find config, create a initial config file");
  std::ofstream out(source.path, std::ios::binary);
  if (!out) return std::unexpected("Initial configuration directory error: open " + source.path + ": no such file or directory");
  out << kInitialConfig;
  return {};
}

std::expected<CoreConfig, std::string> load_source(const Source& source) {
  std::string text = source.inline_text;
  if (source.from_file) {
    auto read = read_config_file(source.path);
    if (!read) return std::unexpected(read.error());
    text = std::move(*read);
  } else if (text.empty()) {
    return std::unexpected("configuration file config.yaml is empty");
  }
  return parse_core_config(text, source.home);
}

[[noreturn]] void finish(int code, const std::string& reason) {
  journal({{"kind", "exit"}, {"code", code}, {"reason", reason}});
  std::_Exit(code);
}

// Where the configuration came from, as the core takes it: the -config text (its flag or
// CLASH_CONFIG_STRING) over the -f file, stdin for "-f -"; so a test sees which file a run read.
void journal_config_source(const Options& options, const Source& source) {
  const char* from = !option(options, "config").empty() ? "config-string" : source.from_file ? "file" : "stdin";
  journal({{"kind", "config-source"}, {"from", from}, {"path", source.path}});
}

// Every controller the core was asked to open once the flags and variables are applied: a real core
// opens each, a unix socket without a secret. The fake serves the TCP address alone.
void journal_controller_asked(const Options& options, const std::string& address) {
  nlohmann::ordered_json asked = {{"kind", "controller-asked"}, {"address", address}};
  if (auto socket = option(options, "ext-ctl-unix"); !socket.empty()) asked["unix"] = socket;
  if (auto pipe = option(options, "ext-ctl-pipe"); !pipe.empty()) asked["pipe"] = pipe;
  journal(std::move(asked));
}

// Scripted output: stdout text, stderr text, a pause, then the exit code. With `untilFile` the pause
// ends as soon as that file exists, so a test can hold the process for as long as it needs.
[[noreturn]] void scripted_exit(const nlohmann::json& script, const std::string& reason) {
  raw_output(1, control_bytes(script, "stdout"));
  raw_output(2, control_bytes(script, "stderr"));
  const auto pause = std::chrono::milliseconds(control_ms(script, "delayMs", 0));
  const std::string until = script.value("untilFile", "");
  if (until.empty()) {
    std::this_thread::sleep_for(pause);
  } else {
    const auto deadline = std::chrono::steady_clock::now() + pause;
    while (!fs::exists(until) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  finish(static_cast<int>(script.value("exitCode", 0)), reason);
}

void spawn_grandchild(const nlohmann::json& spec);

// The control's `grandchild`, honoured by `-v` and by the run mode alike.
void spawn_grandchild_if_asked(const nlohmann::json& control) {
  const auto spec = control.find("grandchild");
  if (spec == control.end()) return;
  if (spec->is_object()) spawn_grandchild(*spec);
  if (spec->is_boolean() && spec->get<bool>()) spawn_grandchild(nlohmann::json::object());
}

[[noreturn]] void print_version(const nlohmann::json& control) {
  spawn_grandchild_if_asked(control);
  if (auto script = control.find("versionOutput"); script != control.end() && script->is_object()) scripted_exit(*script, "version");
  raw_output(1, fmt::format("Mihomo Meta {} linux amd64 with {} {}\nUse tags: with_gvisor\n", current_version(), kGoVersion, kBuildTime));
  finish(0, "version");
}

[[noreturn]] void test_config(const nlohmann::json& control, const Options& options) {
  if (auto script = control.find("test"); script != control.end() && script->is_object()) scripted_exit(*script, "test");
  // The core's order: the home and the initial file, then the parse with its own lines.
  const Source source = resolve_source(options);
  journal_config_source(options, source);
  if (auto prepared = prepare_home(source); !prepared) {
    core_log("fatal", prepared.error());
    finish(1, "test");
  }
  auto loaded = load_source(source);
  if (!loaded) {
    core_log("error", loaded.error());
    raw_output(1, source.from_file ? fmt::format("configuration file {} test failed\n", source.path) : "configuration test failed\n");
    finish(1, "test");
  }
  raw_output(1, fmt::format("configuration file {} test is successful\n", source.path));
  finish(0, "test");
}

// Keeps running until killed: the "sleep-like helper" some tests need to see die with the group.
void spawn_grandchild(const nlohmann::json& spec) {
  const pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    if (spec.value("setsid", false)) ::setsid();  // leaves the core's process group and session
    const long limit_ms = control_ms(spec, "sleepMs", kGrandchildDefaultMs);
    for (long waited = 0; waited < limit_ms; waited += 100) ::usleep(100 * 1000);
    std::_Exit(0);
  }
  journal({{"kind", "grandchild"}, {"pid", static_cast<long>(pid)}});
  const std::string pid_file = spec.value("pidFile", "");
  if (pid_file.empty()) return;
  const std::string temporary = pid_file + ".tmp";
  {
    std::ofstream out(temporary);
    out << pid << "\n";
  }
  std::rename(temporary.c_str(), pid_file.c_str());
}

void schedule_exit(const nlohmann::json& spec) {
  const long after = control_ms(spec, "afterMs", -1);
  if (after < 0) return;
  std::thread([spec, after] {
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    if (auto signal_name = spec.value("signal", ""); !signal_name.empty()) {
      static const std::map<std::string, int> signals = {{"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}, {"SIGSEGV", SIGSEGV},
                                                         {"SIGABRT", SIGABRT}, {"SIGINT", SIGINT}};
      const auto it = signals.find(signal_name);
      const int number = it == signals.end() ? SIGKILL : it->second;
      journal({{"kind", "exit"}, {"signal", signal_name}, {"reason", "scripted"}});
      // raise() delivers to this thread before it returns, so the default action ends the process here.
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      sigemptyset(&action.sa_mask);
      ::sigaction(number, &action, nullptr);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, number);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      ::raise(number);
      std::_Exit(128 + number);
    }
    finish(static_cast<int>(spec.value("code", 0)), "scripted");
  }).detach();
}

// The controller address, moved to loopback when it names every interface; nothing when it names
// another host, so the fake never listens outside loopback.
std::optional<std::pair<std::string, int>> controller_address(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  const std::string port_text = address.substr(colon + 1);
  if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  port = std::stoi(port_text);
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "*" || host == kLoopback || host == "localhost")
    return std::pair{std::string(kLoopback), port};
  return std::nullopt;
}

// The apply's iptables step on Linux, where the core would rewrite the machine's rules: the fake
// never touches them, but exits as the core does where it cannot set them.
void set_iptables(const CoreConfig& config) {
  if (!config.iptables.enable) return;
  std::string failure;
  if (config.general.tun.value("enable", false)) {
    failure = "when tun is enabled, iptables cannot be set automatically";
  } else if (config.general.tproxy_port <= 0) {
    failure = "tproxy-port must be greater than zero";
  } else if (config.iptables.dns_redirect && !config.iptables.dns_enabled) {
    failure = "DNS server must be enable";
  } else {
    return;
  }
  core_log("error", "[IPTABLES] setting iptables failed: " + failure);
  finish(2, "iptables");
}

class Runner {
 public:
  Runner(Options options, nlohmann::json control) : options_(std::move(options)), control_(std::move(control)) {}

  [[noreturn]] void run() {
    spawn_grandchild_if_asked(control_);
    schedule_exit(control_.value("exit", nlohmann::json::object()));
    const nlohmann::json startup = control_.value("startup", nlohmann::json::object());
    raw_output(1, control_bytes(startup, "stdout"));
    raw_output(2, control_bytes(startup, "stderr"));
    std::this_thread::sleep_for(std::chrono::milliseconds(control_ms(startup, "delayMs", 0)));

    source_ = resolve_source(options_);
    journal_config_source(options_, source_);
    if (auto prepared = prepare_home(source_); !prepared) fatal(prepared.error());
    auto loaded = load_source(source_);
    if (!loaded) fatal("Parse config error: " + loaded.error());
    apply_overrides(*loaded);
    journal_controller_asked(options_, loaded->external_controller);
    state_.set_config_path(source_.from_file ? source_.path : "");
    state_.open_cache(source_.home);
    const std::string controller = loaded->external_controller;
    const std::string secret = loaded->secret;
    // The core's controller listens before the configuration is applied, at every delay: until then
    // it shows the built-ins alone and no mixed port, and a slow provider never holds it.
    start_controller(controller, secret);
    std::this_thread::sleep_for(std::chrono::milliseconds(control_ms(control_, "applyDelayMs", kApplyDelayDefaultMs)));
    apply(std::move(*loaded), true);
    handling_signals = true;
    journal({{"kind", "running"}});
    wait_for_signals();
  }

 private:
  [[noreturn]] static void fatal(const std::string& text) {
    core_log("fatal", text);
    finish(1, "fatal");
  }

  void apply_overrides(CoreConfig& config) const {
    if (auto controller = option(options_, "ext-ctl"); !controller.empty()) config.external_controller = controller;
    if (auto secret = option(options_, "secret"); !secret.empty()) config.secret = secret;
  }

  void start_controller(const std::string& controller, const std::string& secret) {
    if (controller.empty()) return;
    const auto address = controller_address(controller);
    if (!address) {
      core_log("error", fmt::format("External controller listen error: listen tcp {}: the fake core listens on loopback only", controller));
      return;
    }
    auto fd = listen_tcp(address->first, address->second);
    if (!fd) {
      core_log("error", "External controller listen error: " + fd.error());
      return;
    }
    const std::string bound = fmt::format("{}:{}", address->first, bound_port(*fd));
    core_log("info", "RESTful API listening at: " + bound);
    journal({{"kind", "listening"}, {"controller", bound}});
    ControllerContext context;
    context.state = &state_;
    context.home = source_.home;
    context.secret = secret;
    context.apply = [this](CoreConfig next, bool force) { apply(std::move(next), force); };
    context.rebind_mixed = [this](long port) { bind_mixed(port); };
    serve_http(*fd, make_controller(std::move(context)));
  }

  void bind_mixed(long port) {
    std::lock_guard lock(apply_mutex_);
    bind_mixed_locked(port);
  }

  void bind_mixed_locked(long port) {
    if (port == mixed_port_) return;
    stop_mixed_proxy();
    mixed_port_ = 0;
    state_.set_listening_mixed_port(0);
    if (port <= 0) return;
    auto bound = start_mixed_proxy(state_, static_cast<int>(port));
    if (!bound) {
      core_log("error", "Start Mixed(http+socks) server error: " + bound.error());
      return;
    }
    mixed_port_ = port;
    state_.set_listening_mixed_port(*bound);
    core_log("info", fmt::format("Mixed(http+socks) proxy listening at: {}:{}", kLoopback, *bound));
    journal({{"kind", "listening"}, {"mixed", fmt::format("{}:{}", kLoopback, *bound)}});
  }

  // The core's order: the tunnel suspended; proxies, groups and rules; the listeners (from here the
  // mixed port accepts and `/configs` shows it); the providers, while the tunnel closes every
  // connection it receives; then running. A slow provider holds the apply, never the controller.
  void apply(CoreConfig config, bool force) {
    std::lock_guard lock(apply_mutex_);
    state_.set_suspended(true);
    set_log_level(config.general.log_level);
    const long mixed = config.general.mixed_port;
    const bool tun_wanted = config.general.tun.value("enable", false);
    state_.load(config);
    const nlohmann::json tun_script = current_control().value("tun", nlohmann::json::object());
    const bool tun_fails = tun_wanted && tun_script.is_object() && tun_script.value("fail", false);
    state_.set_tun_failed(tun_fails);
    if (tun_fails) core_log("error", "Start TUN listening error: " + tun_script.value("error", std::string("operation not permitted")));
    if (force) bind_mixed_locked(mixed);
    set_iptables(config);
    std::vector<ProviderLoad> loaded;
    if (!config.loads.empty()) {
      load_providers(config, source_.home);
      loaded = config.loads;
      state_.load(std::move(config));
    }
    state_.set_suspended(false);
    journal({{"kind", "applied"}});
    start_health_checks(state_);
    start_provider_refreshes(state_, loaded, source_.home);
  }

  [[noreturn]] void wait_for_signals() {
    for (;;) {
      char byte = 0;
      const ssize_t got = ::read(signal_pipe[0], &byte, 1);
      if (got != 1) continue;
      const int received = byte;
      if (received == SIGHUP) {
        journal({{"kind", "signal"}, {"signal", "SIGHUP"}});
        reload_from_source();
        continue;
      }
      journal({{"kind", "signal"}, {"signal", received == SIGTERM ? "SIGTERM" : "SIGINT"}});
      core_log("warning", "Mihomo shutting down");
      finish(0, "signal");
    }
  }

  void reload_from_source() {
    auto loaded = load_source(source_);
    if (!loaded) {
      core_log("error", "Parse config error: " + loaded.error());
      return;
    }
    apply_overrides(*loaded);
    apply(std::move(*loaded), true);
  }

  Options options_;
  nlohmann::json control_;
  Source source_;
  CoreState state_;
  std::mutex apply_mutex_;
  long mixed_port_ = 0;
};

std::string journal_path(const nlohmann::json& control) {
  if (auto it = control.find("journal"); it != control.end() && it->is_string()) return it->get<std::string>();
  const char* env = std::getenv(kJournalEnv);
  return env == nullptr ? std::string() : env;
}

}  // namespace
}  // namespace fake_mihomo

int main(int argc, char** argv) {
  using namespace fake_mihomo;
  auto control = load_control();
  if (!control) {
    std::cerr << "fake-mihomo: " << control.error() << "\n";
    return 3;
  }
  install_signal_handlers(*control);
  open_journal(journal_path(*control));
  nlohmann::ordered_json argv_list = nlohmann::ordered_json::array();
  for (int i = 0; i < argc; ++i) argv_list.push_back(argv[i]);
  std::error_code cwd_error;
  journal({{"kind", "invocation"}, {"argv", argv_list}, {"cwd", std::filesystem::current_path(cwd_error).string()}});

  if (argc > 1 && (std::string(argv[1]) == "convert-ruleset" || std::string(argv[1]) == "generate")) {
    std::cerr << "fake-mihomo: the " << argv[1] << " utility is not part of the fake\n";
    finish(2, "unsupported");
  }
  Options options;
  if (const int code = parse_flags(argc, argv, options); code >= 0) finish(code, "usage");
  if (options.version) print_version(*control);
  if (options.test) test_config(*control, options);
  Runner runner(std::move(options), std::move(*control));
  runner.run();
}

// The proxy-control service's two reads against stored documents of a scratch data folder.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/proxy_control_reads.h"
#include "storage/settings_store.h"
#include "support/test_application.h"
#include "util/task_runtime.h"

namespace brimvale::app {
namespace {

// Checks the two reads that proxy control rests on: one gathers settings, persistent state, the
// core's run state and a system-proxy probe into a single record, the other reads again and tells
// whether an earlier expectation still holds. The fixture writes documents straight into the
// application's data folder, and the reads pick them up through the application. A difference is
// an ordinary answer of false, while a document that cannot be parsed is an error.
const SystemProxyActiveRead kProxyActive = [] { return Result<bool>(true); };
const SystemProxyActiveRead kProxyUnreadable = [] { return Result<bool>(fail(AppError::platform("no proxy here"))); };

class ProxyControlReads : public ::testing::Test {
 protected:
  AppSettings settings() {
    auto loaded = fixture_.app().load_settings(fixture_.data_folder());
    EXPECT_TRUE(loaded.has_value());
    return *loaded;
  }
  // ASSERT_TRUE leaves only this helper when the store fails; the calling test carries on with its
  // next line.
  void store(const AppSettings& settings) { ASSERT_TRUE(storage::store_app_settings(fs_, fixture_.data_folder(), settings)); }
  void store(const PersistentAppState& state) {
    ASSERT_TRUE(storage::store_persistent_state(fs_, fixture_.data_folder(), state));
  }
  // The probe is passed in, so a test chooses the system proxy's answer without touching a real
  // setting.
  ProxyControlInputs read(const SystemProxyActiveRead& proxy = kProxyActive) {
    auto inputs = read_proxy_control_inputs(fixture_.app(), proxy);
    EXPECT_TRUE(inputs.has_value()) << (inputs ? "" : inputs.error().text);
    return *inputs;
  }

  test::TestApplication fixture_;
  platform::LinuxFileSystem fs_;
};

TEST_F(ProxyControlReads, InputsGatherTheStoredIntentTheCoreAndTheSystemProxy) {
  PersistentAppState state;
  state.schema_version = 3;
  state.active_profile_id = Uuid::generate_v4();
  state.desired_running = true;
  store(state);
  const ProxyControlInputs inputs = read();
  // The test stores no settings of its own, so this 48-character secret comes from what the
  // application set up.
  EXPECT_EQ(inputs.settings.controller_secret.size(), 48U);
  EXPECT_EQ(inputs.active_profile_id, state.active_profile_id);
  EXPECT_FALSE(inputs.active_revision_id.has_value());
  EXPECT_TRUE(inputs.desired_running);
  EXPECT_EQ(inputs.runtime.phase, CoreRunState::Stopped);
  EXPECT_EQ(inputs.system_proxy_active, std::optional<bool>(true));
  EXPECT_TRUE(inputs.lifecycle_open);
  EXPECT_EQ(inputs.resume_phase, ResumePhase::Idle);
  // An unreadable system proxy is no failure of the read: the flag is only left out.
  EXPECT_FALSE(read(kProxyUnreadable).system_proxy_active.has_value());
}

TEST_F(ProxyControlReads, RecheckAnswersFalseForEachChangeAndTrueForNone) {
  const ProxyControlExpectation expected = expectation_of(read());
  struct Case {
    const char* name;
    std::function<void(AppSettings&, PersistentAppState&)> change;
  };
  // The two secret rows cover a change that keeps the length, by flipping the lowest bit of the
  // last byte, and one that keeps the whole old secret as a prefix.
  const Case cases[] = {
      {"nothing", [](AppSettings&, PersistentAppState&) {}},
      {"network mode", [](AppSettings& s, PersistentAppState&) { s.network_mode = NetworkMode::SystemProxy; }},
      {"mixed port", [](AppSettings& s, PersistentAppState&) { s.mixed_port = 7891; }},
      {"controller port", [](AppSettings& s, PersistentAppState&) { s.controller_port = 9091; }},
      {"secret, one byte", [](AppSettings& s, PersistentAppState&) { s.controller_secret.back() ^= 1; }},
      {"secret, longer", [](AppSettings& s, PersistentAppState&) { s.controller_secret += "x"; }},
      {"active profile", [](AppSettings&, PersistentAppState& st) { st.active_profile_id = Uuid::generate_v4(); }},
      {"active revision", [](AppSettings&, PersistentAppState& st) { st.active_revision_id = Uuid::generate_v4(); }},
      {"run intent", [](AppSettings&, PersistentAppState& st) { st.desired_running = true; }},
  };
  const AppSettings original = settings();
  for (const Case& c : cases) {
    // Every pass starts from the original settings and a new state and stores both, so the mixed
    // port row runs with the first network mode again and just one difference is on disk.
    AppSettings changed = original;
    PersistentAppState state;
    state.schema_version = 3;
    c.change(changed, state);
    store(changed);
    store(state);
    const auto same = recheck_proxy_control_inputs(fixture_.app(), expected);
    ASSERT_TRUE(same.has_value()) << c.name;
    // The name is wrapped in a string_view because comparing two const char pointers would compare
    // addresses, not text.
    EXPECT_EQ(*same, std::string_view(c.name) == "nothing") << c.name;
  }
  // The last row left the run intent set on disk; without this reset the checks below would answer
  // false for that reason alone.
  store(original);
  PersistentAppState fresh;
  fresh.schema_version = 3;
  store(fresh);
  // Resumption moving on and another run of the core are differences too.
  ProxyControlExpectation other_phase = expected;
  other_phase.resume_phase = ResumePhase::Pending;
  EXPECT_EQ(recheck_proxy_control_inputs(fixture_.app(), other_phase), Result<bool>(false));
  ProxyControlExpectation other_run = expected;
  other_run.run_identity = core::CoreRunIdentity{.pid = 42, .started_at = {}};
  EXPECT_EQ(recheck_proxy_control_inputs(fixture_.app(), other_run), Result<bool>(false));
}

TEST_F(ProxyControlReads, ADamagedSettingsDocumentFailsBothReadsGuardedOrNot) {
  test::write_bytes(fixture_.data_folder() / "settings.json", "{");
  EXPECT_FALSE(read_proxy_control_inputs(fixture_.app(), kProxyActive).has_value());
  EXPECT_FALSE(recheck_proxy_control_inputs(fixture_.app(), ProxyControlExpectation{}).has_value());
  // The outer result belongs to the guard and the inner one to the read, so a damaged document
  // shows as a successful guard holding an error.
  auto guarded = fixture_.runtime().block_on(guarded_proxy_control_inputs(fixture_.app(), kProxyActive));
  ASSERT_TRUE(guarded.has_value());
  ASSERT_FALSE(guarded->has_value());
  EXPECT_EQ(guarded->error().code, ErrorCode::IoError);
}

}  // namespace
}  // namespace brimvale::app

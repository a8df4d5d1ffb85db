// The commit of a generated AI policy on a whole application whose core is the fake: the active
// profile's new revision reaches the core and every document that names the active revision, an
// inactive profile moves only its own record, and a generation whose inputs changed writes nothing.

#include "app/policy_commit_services.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core_backed_app.h"
#include "nodes/node_metadata.h"
#include "storage/profile_store.h"

namespace brimvale::app {
namespace {

using nlohmann::json;
using testing_support::CoreBackedApp;
using testing_support::file_bytes;

// The node's name must stay equal to the one input_for scores, since the policy refers to nodes by
// name. One test also compares the stored source.yaml with this text byte for byte.
const std::string kCommitSource =
    "mode: rule\nproxies:\n  - {name: \"🇺🇸 美国 01\", type: socks5, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n  - {name: Out, type: select, proxies: [\"🇺🇸 美国 01\"]}\nrules:\n  - MATCH,Out\n";

// Directory iteration has no defined order, so the names are sorted; two listings taken at
// different times can then be compared with a plain equality. A profile without a revisions folder
// makes the iterator throw.
std::vector<std::string> revision_folders(const std::filesystem::path& data, const Uuid& profile_id) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(storage::profile_directory(data, profile_id) / "revisions")) {
    names.push_back(entry.path().filename());
  }
  std::ranges::sort(names);
  return names;
}

class PolicyCommit : public ::testing::Test {
 protected:
  // The commit as the generation calls it, with node rules whose costs are all unknown.
  Result<ai::GroupSyncOutcome> commit(const ai::PolicyCommitInput& input) {
    ai::PolicyCommitServices services = policy_commit_services(core_.app());
    services.staged.node_rules.resolve_node_costs = [](const CostPreferences&, std::string_view) {
      return Result<profiles::ResolvedNodeCosts>(profiles::ResolvedNodeCosts{});
    };
    auto committing = ai::apply_openai_failover_group(std::move(services), input);
    // There are two layers of failure. An empty block_on result means the operation did not finish
    // and becomes a runtime error, while the inner Result, with the commit's own refusal, is
    // passed on unchanged.
    auto committed = core_.fixture().runtime().block_on(std::move(committing));
    if (!committed) return fail(AppError::runtime("the commit did not end"));
    return std::move(*committed);
  }

  // Takes a snapshot of the profile, the settings and the core run at the moment of the call, so
  // call it after the mode is set and the core started. The profile needs an active revision,
  // because the optional is dereferenced.
  ai::PolicyCommitInput input_for(const Uuid& profile_id) {
    const ProfileRecord record = core_.app().profile_store().load_profile_record(core_.data(), profile_id).value();
    OpenAiPolicy policy;
    policy.enabled = true;
    policy.benchmark_version = 2;
    OpenAiNodeScore score;
    score.name = "🇺🇸 美国 01";
    score.latency_ms = 80;
    policy.selected_nodes = {score};
    return ai::PolicyCommitInput{
        .profile_id = profile_id,
        .policy = policy,
        .check =
            ai::PolicyGenerationCheck{
                .expected_revision = *record.active_revision_id,
                .mode_revision = core_.settings().proxy_mode_revision,
                .cost_revision = 0,
                .run_identity = core::core_run_identity(core_.app().core_runtime()),
            },
    };
  }

  // Loads the settings, changes one field and stores them, which leaves the others as they were.
  // Without this step the commit is refused because manual selection is in effect, as the last
  // test shows.
  void use_ai_mode() {
    AppSettings settings = core_.settings();
    settings.proxy_mode = ProxyMode::Ai;
    core_.store_settings(settings);
  }

  CoreBackedApp core_;
};

TEST_F(PolicyCommit, TheActiveProfilesNewRevisionReachesTheCoreAndEveryDocument) {
  const auto [profile_id, first_revision] = core_.paste(kCommitSource);
  use_ai_mode();
  core_.start_core();
  // The journal already holds what the core's start caused. Remembering its length lets the loop
  // below count only the loads that the commit makes.
  const std::size_t skip = core_.journal().size();

  const auto committed = commit(input_for(profile_id));
  ASSERT_TRUE(committed) << committed.error().text;
  // The group was synchronised on the run the generation began on.
  EXPECT_NE(*committed, ai::GroupSyncOutcome::NotApplicable);

  const PersistentAppState state = core_.state();
  ASSERT_TRUE(state.active_revision_id.has_value());
  const Uuid revision_id = *state.active_revision_id;
  EXPECT_NE(revision_id, first_revision);
  // The active revision is named both in state.json and in the profile's metadata.json, and the
  // two must agree after the commit.
  const auto metadata = json::parse(*file_bytes(storage::profile_directory(core_.data(), profile_id) / "metadata.json"));
  EXPECT_EQ(metadata["activeRevisionId"], revision_id.to_string());
  const auto folder = storage::revision_directory(core_.data(), profile_id, revision_id);
  const auto validation = json::parse(*file_bytes(folder / "validation.json"));
  EXPECT_EQ(validation["validation"]["valid"], true);
  EXPECT_EQ(validation["validation"]["nativeCoreValidated"], true);
  EXPECT_EQ(validation["validation"]["errors"], json::array());
  EXPECT_EQ(validation["openaiPolicy"]["enabled"], true);
  const auto active = file_bytes(core_.data() / "runtime" / "active.yaml");
  // Both sides are optionals, so two missing files would also compare equal. The assertion on
  // active further down rules that out before its text is searched.
  EXPECT_EQ(active, file_bytes(folder / "effective.yaml"));
  EXPECT_EQ(file_bytes(folder / "source.yaml"), kCommitSource);
  ASSERT_TRUE(active);
  EXPECT_NE(active->find("🤖 OpenAI 自动灾备"), std::string::npos);

  std::vector<std::string> loads;
  const auto entries = core_.journal();
  for (std::size_t i = skip; i < entries.size(); ++i) {
    if (entries[i]["kind"] == "request" && entries[i]["method"] == "PUT") {
      loads.push_back(json::parse(entries[i]["body"].get<std::string>())["payload"].get<std::string>());
    }
  }
  // Comparing with a one-element vector demands exactly one load, and one whose payload equals
  // active.yaml byte for byte.
  EXPECT_EQ(loads, std::vector<std::string>{*active});
}

TEST_F(PolicyCommit, AnInactiveProfileOnlyMovesItsOwnRecord) {
  // Both profiles get the same source, so a difference in outcome comes from being active and not
  // from the content. The test relies on the later paste being the active one.
  const auto [inactive_id, inactive_revision] = core_.paste(kCommitSource, "Inactive");
  (void)core_.paste(kCommitSource, "Active");
  use_ai_mode();
  core_.start_core();
  // These bytes are read after the mode change and the core's start, so a later difference could
  // only come from the commit.
  const auto state = file_bytes(core_.data() / "state.json");
  const auto active = file_bytes(core_.data() / "runtime" / "active.yaml");
  const std::size_t skip = core_.journal().size();

  const auto committed = commit(input_for(inactive_id));
  ASSERT_TRUE(committed) << committed.error().text;
  EXPECT_EQ(*committed, ai::GroupSyncOutcome::NotApplicable);
  const ProfileRecord record = core_.app().profile_store().load_profile_record(core_.data(), inactive_id).value();
  EXPECT_NE(record.active_revision_id, inactive_revision);
  // Two folders are the pasted revision and the committed one: the old revision is kept beside the
  // new.
  EXPECT_EQ(revision_folders(core_.data(), inactive_id).size(), 2U);
  EXPECT_EQ(file_bytes(core_.data() / "state.json"), state);
  EXPECT_EQ(file_bytes(core_.data() / "runtime" / "active.yaml"), active);
  for (std::size_t i = skip; i < core_.journal().size(); ++i) {
    EXPECT_NE(core_.journal()[i]["method"], "PUT") << "the core is left alone";
  }
}

TEST_F(PolicyCommit, AGenerationWhoseInputsChangedWritesNothing) {
  const auto [profile_id, revision_id] = core_.paste(kCommitSource);
  // The core is started without use_ai_mode, so the first commit below meets the manual selection
  // refusal although its revisions are current.
  core_.start_core();
  const auto folders = revision_folders(core_.data(), profile_id);
  const auto state = file_bytes(core_.data() / "state.json");

  const auto manual = commit(input_for(profile_id));
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().text, "自选节点正在生效；请先在 AI 代理页确认切换，再生成或调整 AI 策略。");

  use_ai_mode();
  // The input is built again after the mode change, so the cost revision, 3 against the stored 0,
  // is the one value that does not match.
  ai::PolicyCommitInput costs_moved = input_for(profile_id);
  costs_moved.check->cost_revision = 3;
  const auto costs = commit(costs_moved);
  ASSERT_FALSE(costs);
  EXPECT_EQ(costs.error().text, "筛选期间配置或成本策略已变化，请重新生成");
  EXPECT_EQ(costs.error().kind, AppError::Kind::Conflict);

  ai::PolicyCommitInput refreshed = input_for(profile_id);
  // A fresh random id stands for a profile that was refreshed after the generation began; the
  // other values stay current.
  refreshed.check->expected_revision = Uuid::generate_v4();
  const auto revision = commit(refreshed);
  ASSERT_FALSE(revision);
  EXPECT_EQ(revision.error().text, "筛选期间配置或成本策略已变化，请重新生成");

  // Checked once after the three refusals, so a folder left behind by one of them would show here.
  EXPECT_EQ(revision_folders(core_.data(), profile_id), folders);
  EXPECT_EQ(file_bytes(core_.data() / "state.json"), state);
  // try_lease gives nullopt while the guard is held, so a value here means that the refused
  // commits gave their lease back.
  EXPECT_FALSE(core_.app().configuration_mutation_guard().try_lease() == std::nullopt) << "the lock is free again";
}

}  // namespace
}  // namespace brimvale::app

#include "records/profile.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reading.h"
#include "records/stored_document.h"
#include "util/sha256.h"

namespace brimvale {
namespace {

using testing::at;
using testing::read_fault;
using testing::uuid;
using testing::value_fault;

constexpr std::string_view kProfileId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr std::string_view kRevisionId = "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9";

ProfileRecord remote_profile() {
  return ProfileRecord{
      .schema_version = 1,
      .id = uuid(kProfileId),
      .display_name = "机场 A",
      .source = {ProfileSource::RemoteSubscription{"https://User:tok@Sub.Example.COM:8443/api/v1?token=abc#x",
                                                   "brimvale/0.1"}},
      .subscription_source_updated_at = at("2026-01-31T00:15:30.120Z"),
      .routing_mode = RoutingMode::Global,
      .openai_policy = OpenAiPolicy{},
      .active_revision_id = uuid(kRevisionId),
      .last_known_good_revision_id = std::nullopt,
      .created_at = at("2026-01-30T08:00:00Z"),
      .updated_at = at("2026-01-31T00:15:30.000001Z"),
  };
}

constexpr std::string_view kRemoteProfileCompact =
    R"({"schemaVersion":1,"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","displayName":"机场 A",)"
    R"("source":{"type":"remote_subscription","url":"https://User:tok@Sub.Example.COM:8443/api/v1?token=abc#x",)"
    R"("user_agent":"brimvale/0.1"},"subscriptionSourceUpdatedAt":"2026-01-31T00:15:30.120Z","routingMode":"global",)"
    R"("openaiPolicy":{"stabilityEnabled":false,"enabled":false,"autoMaintain":false,"maxNodes":10,"selectedNodes":[],"candidateCount":0,"healthyCount":0,"lastBenchmarkedAt":null,"benchmarkVersion":1,"independentBackup":false},"activeRevisionId":"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9","lastKnownGoodRevisionId":null,)"
    R"("createdAt":"2026-01-30T08:00:00Z","updatedAt":"2026-01-31T00:15:30.000001Z"})";

constexpr std::string_view kRemoteProfilePretty = R"({
  "schemaVersion": 1,
  "id": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
  "displayName": "机场 A",
  "source": {
    "type": "remote_subscription",
    "url": "https://User:tok@Sub.Example.COM:8443/api/v1?token=abc#x",
    "user_agent": "brimvale/0.1"
  },
  "subscriptionSourceUpdatedAt": "2026-01-31T00:15:30.120Z",
  "routingMode": "global",
  "openaiPolicy": {
    "stabilityEnabled": false,
    "enabled": false,
    "autoMaintain": false,
    "maxNodes": 10,
    "selectedNodes": [],
    "candidateCount": 0,
    "healthyCount": 0,
    "lastBenchmarkedAt": null,
    "benchmarkVersion": 1,
    "independentBackup": false
  },
  "activeRevisionId": "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9",
  "lastKnownGoodRevisionId": null,
  "createdAt": "2026-01-30T08:00:00Z",
  "updatedAt": "2026-01-31T00:15:30.000001Z"
})";

// The smallest profile document: the six required keys.
constexpr std::string_view kMinimalProfile =
    R"({"schemaVersion":7,"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","displayName":"n",)"
    R"("source":{"type":"inline","label":"l"},"createdAt":"2026-01-30T08:00:00Z","updatedAt":"2026-01-30T08:00:00Z"})";

ConfigRevision fetched_revision() {
  return ConfigRevision{
      .schema_version = 1,
      .id = uuid(kRevisionId),
      .profile_id = uuid(kProfileId),
      .source_sha256 = std::string(64, 'a'),
      .effective_sha256 = std::string(64, 'b'),
      .fetched_at = at("2026-01-31T00:15:30Z"),
      .subscription = SubscriptionMetadata{"text/yaml", "\"e1\"", std::nullopt, 2048,
                                           SubscriptionUsage{1, 2, 1099511627776, std::nullopt}},
      .validation = ValidationReport{true, {"规则较多"}, {}, false},
      .openai_policy = OpenAiPolicy{},
  };
}

constexpr std::string_view kRevisionCompact =
    R"({"schemaVersion":1,"id":"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9","profileId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
    R"("sourceSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("effectiveSha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","fetchedAt":"2026-01-31T00:15:30Z",)"
    R"("subscription":{"contentType":"text/yaml","etag":"\"e1\"","lastModified":null,"bytes":2048,)"
    R"("usage":{"uploadBytes":1,"downloadBytes":2,"totalBytes":1099511627776,"expiresAt":null}},)"
    R"("validation":{"valid":true,"warnings":["规则较多"],"errors":[],"nativeCoreValidated":false},"openaiPolicy":{"stabilityEnabled":false,"enabled":false,"autoMaintain":false,"maxNodes":10,"selectedNodes":[],"candidateCount":0,"healthyCount":0,"lastBenchmarkedAt":null,"benchmarkVersion":1,"independentBackup":false}})";

constexpr std::string_view kRevisionPretty = R"({
  "schemaVersion": 1,
  "id": "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9",
  "profileId": "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
  "sourceSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "effectiveSha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "fetchedAt": "2026-01-31T00:15:30Z",
  "subscription": {
    "contentType": "text/yaml",
    "etag": "\"e1\"",
    "lastModified": null,
    "bytes": 2048,
    "usage": {
      "uploadBytes": 1,
      "downloadBytes": 2,
      "totalBytes": 1099511627776,
      "expiresAt": null
    }
  },
  "validation": {
    "valid": true,
    "warnings": [
      "规则较多"
    ],
    "errors": [],
    "nativeCoreValidated": false
  },
  "openaiPolicy": {
    "stabilityEnabled": false,
    "enabled": false,
    "autoMaintain": false,
    "maxNodes": 10,
    "selectedNodes": [],
    "candidateCount": 0,
    "healthyCount": 0,
    "lastBenchmarkedAt": null,
    "benchmarkVersion": 1,
    "independentBackup": false
  }
})";

constexpr std::string_view kMinimalRevision =
    R"({"schemaVersion":1,"id":"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9","profileId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
    R"("sourceSha256":"x","effectiveSha256":"y","fetchedAt":"2026-01-31T00:15:30+08:00",)"
    R"("validation":{"valid":false,"warnings":[],"errors":["e"],"nativeCoreValidated":true}})";

// The minimal revision with `key` set to `value` (or added).
std::string revision_with(std::string_view key, std::string_view value) {
  std::string text(kMinimalRevision);
  text.insert(text.size() - 1, fmt::format(R"(,"{}":{})", key, value));
  return text;
}

std::string profile_with(std::string_view members) {
  std::string text(kMinimalProfile);
  text.insert(text.size() - 1, std::string(",") + std::string(members));
  return text;
}

// ---- Writers -------------------------------------------------------------------------------------

TEST(ProfileRecords, WritersKeepKeyOrderInBothForms) {
  EXPECT_EQ(to_compact_json(to_json_value(remote_profile())), kRemoteProfileCompact);
  EXPECT_EQ(render_document(remote_profile()).value(), kRemoteProfilePretty);
  EXPECT_EQ(to_compact_json(to_json_value(fetched_revision())), kRevisionCompact);
  EXPECT_EQ(render_document(fetched_revision()).value(), kRevisionPretty);
  EXPECT_EQ(render_document(ProfileDeletion{uuid(kProfileId), true}).value(),
            "{\n  \"profile_id\": \"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\n  \"was_active\": true\n}");
  const Edit edit{uuid(kProfileId), "rev", "名", "https://a.example/s", "ua"};
  EXPECT_EQ(to_compact_json(to_json_value(edit)),
            R"({"profileId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","expectedRevision":"rev","displayName":"名",)"
            R"("url":"https://a.example/s","userAgent":"ua"})");
}

TEST(ProfileRecords, SourcesAreWrittenWithTheirTypeFirst) {
  const std::pair<ProfileSource, std::string_view> cases[] = {
      {{ProfileSource::RemoteSubscription{"u", "a"}}, R"({"type":"remote_subscription","url":"u","user_agent":"a"})"},
      {{ProfileSource::LocalFile{"C:\\cfg.yaml"}}, R"({"type":"local_file","source_path":"C:\\cfg.yaml"})"},
      {{ProfileSource::Inline{"粘贴"}}, R"({"type":"inline","label":"粘贴"})"},
  };
  for (const auto& [source, text] : cases) {
    EXPECT_EQ(to_compact_json(to_json_value(source)), text);
    EXPECT_EQ(json::read_document<ProfileSource>(text).value(), source) << text;
  }
}

TEST(ProfileRecords, EveryStoredRecordReadsBackEqual) {
  testing::expect_reads_back(remote_profile());
  ProfileRecord local = remote_profile();
  local.source = {ProfileSource::LocalFile{"/home/u/x.yaml"}};
  local.subscription_source_updated_at.reset();
  local.active_revision_id.reset();
  local.last_known_good_revision_id = uuid(kRevisionId);
  local.openai_policy.enabled = true;
  local.openai_policy.max_nodes = 3;
  testing::expect_reads_back(local);
  testing::expect_reads_back(fetched_revision());
  ConfigRevision bare = fetched_revision();
  bare.subscription.reset();
  testing::expect_reads_back(bare);
  testing::expect_reads_back(ProfileDeletion{uuid(kProfileId), false});
  testing::expect_reads_back(Edit{uuid(kProfileId), "r", "d", "u", "a"});
}

TEST(ProfileRecords, ADocumentNeedingANonFiniteNumberIsRefused) {
  ProfileRecord record = remote_profile();
  OpenAiNodeScore node;
  node.name = "JP";
  node.score = std::numeric_limits<double>::infinity();
  record.openai_policy.selected_nodes.push_back(node);
  const auto text = render_document(record);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), AppError::io(std::string(kNonFiniteNumberText)));
  ConfigRevision revision = fetched_revision();
  node.score = std::nan("");
  revision.openai_policy.selected_nodes.push_back(node);
  EXPECT_FALSE(render_document(revision).has_value());
  revision.openai_policy.selected_nodes.front().score = 2.5;
  EXPECT_EQ(render_document(revision).value(), to_pretty_json(to_json_value(revision)));
}

// ---- Readers -------------------------------------------------------------------------------------

TEST(ProfileRecords, AbsentKeysTakeTheirFixedValues) {
  const ProfileRecord read = testing::read_or_fail<ProfileRecord>(kMinimalProfile);
  EXPECT_EQ(read.schema_version, 7u);
  EXPECT_EQ(read.source, ProfileSource{ProfileSource::Inline{"l"}});
  EXPECT_EQ(read.subscription_source_updated_at, std::nullopt);
  EXPECT_EQ(read.routing_mode, RoutingMode::Rule);
  EXPECT_EQ(read.openai_policy, OpenAiPolicy{});
  EXPECT_EQ(read.active_revision_id, std::nullopt);
  EXPECT_EQ(read.last_known_good_revision_id, std::nullopt);

  const ConfigRevision revision = testing::read_or_fail<ConfigRevision>(kMinimalRevision);
  EXPECT_EQ(revision.subscription, std::nullopt);
  EXPECT_EQ(revision.openai_policy, OpenAiPolicy{});
  EXPECT_EQ(revision.fetched_at, at("2026-01-31T00:15:30+08:00"));
  EXPECT_EQ(revision.validation, (ValidationReport{false, {}, {"e"}, true}));
}

TEST(ProfileRecords, UuidsInEveryAcceptedFormReadAsTheSameId) {
  for (std::string_view id : {"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}",
                              "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b", "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}) {
    std::string text(kMinimalProfile);
    text.replace(text.find(kProfileId), kProfileId.size(), id);
    EXPECT_EQ(testing::read_or_fail<ProfileRecord>(text).id, uuid(kProfileId)) << id;
  }
}

TEST(ProfileRecords, ProfileRecordVerdicts) {
  const std::pair<std::string, std::string_view> cases[] = {
      {std::string(kMinimalProfile), ""},
      {profile_with(R"("activeRevisionId":null,"subscriptionSourceUpdatedAt":null)"), ""},
      {profile_with(R"("x":[{"a":[1,{}]}],"x":{"b":null})"), ""},
      {profile_with(R"("id":"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B")"), "duplicate field `id`"},
      {profile_with(R"("routingMode":null)"), "expected value"},
      {profile_with(R"("routingMode":"Rule")"), "unknown variant `Rule`, expected one of `rule`, `global`, `direct`"},
      {profile_with(R"("openaiPolicy":null)"), "invalid type: null, expected struct OpenAiPolicy"},
      {profile_with(R"("lastKnownGoodRevisionId":"nope")"),
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4"},
      {R"({"schemaVersion":1})", "missing field `id`"},
      {R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"schemaVersion":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"("profile")", R"(invalid type: string "profile", expected struct ProfileRecord)"},
      {R"([1,"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","n",{"type":"inline","label":"l"}])",
       "invalid length 7, expected struct ProfileRecord with 11 elements"},
      {R"([1,"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","n",{"type":"inline","label":"l"},null,"rule",{},null,null,)"
       R"("2026-01-30T08:00:00Z"])",
       "invalid length 10, expected struct ProfileRecord with 11 elements"},
      {R"([1,"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","n",{"type":"inline","label":"l"},null,"rule",{},null,null,)"
       R"("2026-01-30T08:00:00Z","2026-01-30T08:00:00Z"])",
       ""},
  };
  for (const auto& [text, fault] : cases) EXPECT_EQ(read_fault<ProfileRecord>(text), fault) << text;
  std::string without_created(kMinimalProfile);
  without_created.replace(without_created.find(R"("createdAt")"), 35, "");
  EXPECT_EQ(read_fault<ProfileRecord>(without_created), "missing field `createdAt`") << without_created;
}

TEST(ProfileRecords, AnExtraKeyIsGoneWhenTheRecordIsWrittenBack) {
  const ProfileRecord read = testing::read_or_fail<ProfileRecord>(profile_with(R"("legacy":{"keep":false})"));
  EXPECT_EQ(to_compact_json(to_json_value(read)).find("legacy"), std::string::npos);
}

TEST(ProfileRecords, SourceVerdicts) {
  using Remote = ProfileSource::RemoteSubscription;
  struct Case {
    std::string_view text;
    std::string_view fault;
    std::optional<ProfileSource> read = std::nullopt;
  };
  const Case cases[] = {
      {R"({"url":"u","user_agent":"a","type":"remote_subscription"})", "", ProfileSource{Remote{"u", "a"}}},
      {R"({"url":"u","type":"remote_subscription","user_agent":"a"})", "", ProfileSource{Remote{"u", "a"}}},
      {R"({"type":"local_file","source_path":"p","label":"x"})", "", ProfileSource{ProfileSource::LocalFile{"p"}}},
      {R"(["remote_subscription","u","a"])", "", ProfileSource{Remote{"u", "a"}}},
      {R"({"type":"inline","label":"x","type":"inline"})", "duplicate field `type`"},
      {R"({"label":"x"})", "missing field `type`"},
      {R"({"type":"Inline","label":"x"})",
       "unknown variant `Inline`, expected one of `remote_subscription`, `local_file`, `inline`"},
      {R"({"type":"remote_subscription","url":"u"})", "missing field `user_agent`"},
      {R"({"user_agent":"a","type":"remote_subscription","url":"u","url":"v"})", "duplicate field `url`"},
      {R"({"type":"inline","label":null})", "invalid type: null, expected a string"},
      {R"({"type":1,"label":"x"})", "invalid type: integer `1`, expected variant identifier"},
      {R"(["remote_subscription","u"])",
       "invalid length 1, expected struct variant ProfileSource::RemoteSubscription with 2 elements"},
      {R"(["local_file"])", "invalid length 0, expected struct variant ProfileSource::LocalFile with 1 element"},
      {R"(["inline"])", "invalid length 0, expected struct variant ProfileSource::Inline with 1 element"},
      {R"("inline")", R"(invalid type: string "inline", expected internally tagged enum ProfileSource)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_fault<ProfileSource>(c.text), c.fault) << c.text;
    if (c.read) {
      EXPECT_EQ(json::read_document<ProfileSource>(c.text).value(), *c.read) << c.text;
    }
  }
}

TEST(ProfileRecords, RevisionVerdicts) {
  const std::pair<std::string, std::string_view> cases[] = {
      {revision_with("subscription", "null"), ""},
      {revision_with("subscription", R"({"bytes":0})"), ""},
      {revision_with("subscription", R"({"bytes":1,"usage":{}})"), ""},
      {revision_with("subscription", "[null,null,null,5]"), ""},
      {revision_with("subscription", "{}"), "missing field `bytes`"},
      {revision_with("subscription", R"({"bytes":-1})"), "invalid value: integer `-1`, expected u64"},
      {revision_with("subscription", "[null,null,null]"),
       "invalid length 3, expected struct SubscriptionMetadata with 5 elements"},
      {revision_with("subscription", R"({"bytes":1,"usage":[1,2,3,4,5]})"),
       "trailing characters"},
      {revision_with("openaiPolicy", "null"), "invalid type: null, expected struct OpenAiPolicy"},
      {revision_with("validation", R"({"valid":true,"warnings":[],"errors":[]})"),
       "duplicate field `validation`"},
      {R"({"schemaVersion":1,"id":"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9","profileId":"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9",)"
       R"("sourceSha256":"x","effectiveSha256":"y","fetchedAt":"2026-01-31T00:15:30Z"})",
       "missing field `validation`"},
      {R"({"schemaVersion":1,"id":"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9","profileId":"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9",)"
       R"("sourceSha256":"x","effectiveSha256":"y","fetchedAt":"2026-01-31T00:15:30Z",)"
       R"("validation":{"valid":true,"warnings":[],"errors":[]}})",
       "missing field `nativeCoreValidated`"},
      {R"({"schemaVersion":1,"id":"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9","profileId":"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9",)"
       R"("sourceSha256":"x","effectiveSha256":"y","fetchedAt":"2026-01-31T00:15:30Z",)"
       R"("validation":[true,[],[]]})",
       "invalid length 3, expected struct ValidationReport with 4 elements"},
      {R"([1,"{0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9}","0a1b2c3d4e5f406182738495a6b7c8d9","x","y",)"
       R"("2026-01-31T00:15:30Z",null,[true,[],[],true]])",
       ""},
      {R"([1,"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9","0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9","x","y",)"
       R"("2026-01-31T00:15:30Z",null])",
       "invalid length 7, expected struct ConfigRevision with 9 elements"},
      {"true", "invalid type: boolean `true`, expected struct ConfigRevision"},
  };
  for (const auto& [text, fault] : cases) EXPECT_EQ(read_fault<ConfigRevision>(text), fault) << text;
  const auto usage = testing::read_or_fail<ConfigRevision>(revision_with("subscription", R"({"bytes":1,"usage":{}})"));
  EXPECT_EQ(usage.subscription, (SubscriptionMetadata{std::nullopt, std::nullopt, std::nullopt, 1, SubscriptionUsage{}}));
}

TEST(ProfileRecords, DeletionJournalVerdicts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"was_active":true,"profile_id":"urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","extra":1})", ""},
      {R"({"profileId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","was_active":true})", "missing field `profile_id`"},
      {R"({"profile_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"})", "missing field `was_active`"},
      {R"(["6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"])", "invalid length 1, expected struct ProfileDeletion with 2 elements"},
      {R"({"profile_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","was_active":1})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& [text, fault] : cases) EXPECT_EQ(read_fault<ProfileDeletion>(text), fault) << text;
}

TEST(ProfileRecords, EditArgumentVerdicts) {
  constexpr std::string_view kKeys = "expected one of `profileId`, `expectedRevision`, `displayName`, `url`, `userAgent`";
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"profileId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","expectedRevision":"r","displayName":"d","url":"u","userAgent":"a"})",
       ""},
      {R"(["6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","r","d","u","a"])", ""},
      {R"({"profileId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","expectedRevision":"r","displayName":"d","url":"u","userAgent":"a","note":1})",
       fmt::format("unknown field `note`, {}", kKeys)},
      {R"({"profileId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","expectedRevision":"r","displayName":"d","url":"u"})",
       "missing field `userAgent`"},
      {R"({"profileId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","expectedRevision":"r","displayName":"d","url":"u","userAgent":null})",
       "invalid type: null, expected a string"},
      {R"({"profileId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","expectedRevision":5,"displayName":"d","url":"u","userAgent":"a"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"profileId":7,"expectedRevision":"r","displayName":"d","url":"u","userAgent":"a"})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {R"(["6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","r","d","u"])", "invalid length 4, expected struct Edit with 5 elements"},
      {R"("edit")", R"(invalid type: string "edit", expected struct Edit)"},
  };
  for (const auto& [text, fault] : cases) {
    const auto tree = json::parse_value_tree(text).value();
    const auto read = deserialize_edit(tree);
    EXPECT_EQ(read ? std::string() : read.error().text, fault) << text;
  }
  EXPECT_NE(value_fault<Edit>(R"({"profileId":"not-a-uuid","expectedRevision":"r","displayName":"d","url":"u","userAgent":"a"})"),
            "");
}

// ---- The page's view and the edit fingerprint ------------------------------------------------------

TEST(ProfileRecords, PublicRecordNamesOnlyTheSubscriptionHost) {
  const PublicProfileRecord shown = public_profile_from_record(remote_profile());
  EXPECT_EQ(shown.source, PublicProfileSource{(PublicProfileSource::RemoteSubscription{"sub.example.com", "brimvale/0.1"})});
  const std::string text = to_compact_json(to_json_value(shown));
  EXPECT_EQ(text,
            R"({"schemaVersion":1,"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","displayName":"机场 A",)"
            R"("source":{"type":"remote_subscription","host":"sub.example.com","user_agent":"brimvale/0.1"},)"
            R"("routingMode":"global","openaiPolicy":{"stabilityEnabled":false,"enabled":false,"autoMaintain":false,"maxNodes":10,"selectedNodes":[],"candidateCount":0,"healthyCount":0,"lastBenchmarkedAt":null,"benchmarkVersion":1,"independentBackup":false},"activeRevisionId":"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9",)"
            R"("lastKnownGoodRevisionId":null,"createdAt":"2026-01-30T08:00:00Z","updatedAt":"2026-01-31T00:15:30.000001Z"})");
  for (std::string_view secret : {"tok", "token", "8443", "api", "User"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(ProfileRecords, PublicHostFallsBackWhenTheUrlNamesNone) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:pass@Sub.Example.COM:8443/path?token=abc#f", "sub.example.com"},
      {"not a url", "remote-subscription"},
      {"https://", "remote-subscription"},
      {"mailto:ops@example.com", "remote-subscription"},
      {"https://exa mple.com/", "remote-subscription"},
      {"", "remote-subscription"},
  };
  for (const auto& [url, host] : cases) {
    ProfileRecord record = remote_profile();
    record.source = {ProfileSource::RemoteSubscription{std::string(url), "ua"}};
    EXPECT_EQ(public_profile_from_record(record).source,
              PublicProfileSource{(PublicProfileSource::RemoteSubscription{std::string(host), "ua"})})
        << url;
  }
}

TEST(ProfileRecords, LocalAndInlineSourcesAreShownUnchanged) {
  for (const ProfileSource& source : {ProfileSource{ProfileSource::LocalFile{"D:\\a.yaml"}},
                                      ProfileSource{ProfileSource::Inline{"粘贴"}}}) {
    ProfileRecord record = remote_profile();
    record.source = source;
    EXPECT_EQ(to_compact_json(to_json_value(public_profile_from_record(record).source)),
              to_compact_json(to_json_value(source)));
  }
}

TEST(ProfileRecords, EditRevisionIsTheDigestOfTheCompactRecord) {
  EXPECT_EQ(subscription_edit_revision(remote_profile()), sha256_hex(kRemoteProfileCompact));
  ProfileRecord renamed = remote_profile();
  renamed.display_name = "机场 B";
  EXPECT_NE(subscription_edit_revision(renamed), subscription_edit_revision(remote_profile()));
}

TEST(ProfileRecords, CommandResultsEmbedTheirRecords) {
  const PublicProfileRecord shown = public_profile_from_record(remote_profile());
  const std::string profile = to_compact_json(to_json_value(shown));
  const std::string revision(kRevisionCompact);
  const nlohmann::ordered_json summary = {{"format", "mihomo"}, {"nodeCount", 3}};

  EXPECT_EQ(to_compact_json(to_json_value(ProfileDetails{shown, {fetched_revision()}, std::nullopt})),
            fmt::format(R"({{"profile":{},"revisions":[{}],"summary":null}})", profile, revision));
  EXPECT_EQ(to_compact_json(to_json_value(ProfileDetails{shown, {}, summary})),
            fmt::format(R"({{"profile":{},"revisions":[],"summary":{{"format":"mihomo","nodeCount":3}}}})", profile));
  EXPECT_EQ(to_compact_json(to_json_value(ProfileUpdateResult{shown, fetched_revision(), summary, true})),
            fmt::format(R"({{"profile":{},"revision":{},"summary":{{"format":"mihomo","nodeCount":3}},"updated":true}})",
                        profile, revision));
  const SubscriptionImportResult imported{shown,  fetched_revision(),           summary, false, true, false,
                                          OpenAiGenerationState::Failed, "没有可用节点", std::nullopt};
  EXPECT_EQ(to_compact_json(to_json_value(imported)),
            fmt::format(R"({{"profile":{},"revision":{},"summary":{{"format":"mihomo","nodeCount":3}},"updated":false,)"
                        R"("created":true,"activated":false,"openAiGeneration":"failed","openAiError":"没有可用节点",)"
                        R"("observationError":null}})",
                        profile, revision));
}

TEST(ProfileRecords, RoutingModeArgumentWords) {
  EXPECT_EQ(value_fault<RoutingMode>(R"("direct")"), "");
  EXPECT_EQ(value_fault<RoutingMode>(R"("Direct")"), "unknown variant `Direct`, expected one of `rule`, `global`, `direct`");
}

}  // namespace
}  // namespace brimvale

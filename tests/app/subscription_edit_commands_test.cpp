// Editing a subscription's name, address and client identifier through the commands: the token that
// guards against overwriting a change made meanwhile, the values as stored, the refusals (none of
// which changes metadata.json), and that neither command leaves a line in the application log or lets
// the address's token out anywhere but in the read it belongs to.

#include "app/commands/subscription_edit.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/profile.h"
#include "storage/data_folder.h"
#include "storage/profile_store.h"
#include "support/installed_app_log.h"
#include "support/test_application.h"
#include "util/json_write.h"
#include "util/sha256.h"

namespace brimvale::app {
namespace {

// Runs the commands that read and save a subscription edit on a whole test application and
// compares their answers with what the store then holds. Profiles are created straight through the
// store; a read yields the current values with a revision token, and a save hands that token back
// with the new values. The token is derived from the stored record, so a save needs a token read
// after the record's last change. The fixture's helpers share one application and its data folder,
// which lets a refusal be checked against the bytes of metadata.json.
constexpr std::string_view kSubscriptionSecret = "SECRET123";
const std::string kUrl = "https://sub.example/s?token=SECRET123";
const std::string kOtherUrl = "https://other.example/feed?token=SECRET123";

// Reads the raw bytes, so that a rewrite with equal values but another layout would still show as
// a change. A file that cannot be opened reads as an empty string.
std::string file_contents(const std::filesystem::path& path) {
  std::string bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
  }
  return bytes;
}

class SubscriptionEditCommands : public ::testing::Test {
 protected:
  // data_ is initialised from fixture_, which works because fixture_ is declared before it;
  // swapping the two members would ask an application that does not exist yet.
  SubscriptionEditCommands() : data_(fixture_.data_folder()) {}

  const storage::ProfileStore& store() { return fixture_.app().profile_store(); }

  // A subscription profile as an import leaves it, written straight through the store.
  ProfileRecord subscription(std::string_view name, const std::string& url, std::string user_agent = "clash.meta") {
    auto created = store().create_profile_record(
        data_, name, ProfileSource{ProfileSource::RemoteSubscription{.url = url, .user_agent = std::move(user_agent)}});
    EXPECT_TRUE(created) << created.error().text;
    // A failed creation has already been reported above; the empty record lets the helper return
    // without reading a value that is not there.
    return created.value_or(ProfileRecord{});
  }
  ProfileRecord pasted(std::string_view name) {
    return *store().create_profile_record(data_, name, ProfileSource{ProfileSource::Inline{.label = std::string(name)}});
  }
  ProfileRecord stored(const Uuid& id) { return store().load_profile_record(data_, id).value(); }
  std::string metadata(const Uuid& id) {
    return file_contents(storage::profile_directory(data_, id) / storage::kProfileMetadataFile);
  }

  CommandReply read(const Uuid& id) {
    // The command takes its arguments as JSON text, hence the dump() of the object built here.
    return fixture_.call("read_subscription_edit", nlohmann::json{{"profileId", id.to_string()}}.dump());
  }
  IpcValue read_ok(const Uuid& id) {
    CommandReply reply = read(id);
    EXPECT_TRUE(reply) << reply.error().dump();
    return reply.value_or(IpcValue());
  }
  CommandReply save(const IpcValue& input, bool confirmed = true) {
    // The confirmation travels beside the edit, not inside it, so a test can withhold it while the
    // edit itself stays acceptable.
    return fixture_.call("save_subscription_edit", IpcValue{{"input", input}, {"confirmed", confirmed}}.dump());
  }
  IpcValue save_ok(const IpcValue& input) {
    CommandReply reply = save(input);
    EXPECT_TRUE(reply) << reply.error().dump();
    return reply.value_or(IpcValue());
  }

  // Every error and answer must keep the address's token to itself.
  void expect_no_secret(const IpcValue& value) {
    // Searches the whole serialised value, so a token nested in any field or message is found. It
    // does not suit the answers of the two edit commands, which carry the address by design.
    EXPECT_EQ(value.dump().find(kSubscriptionSecret), std::string::npos) << value.dump();
  }

  test::InstalledAppLog log_;
  test::TestApplication fixture_;
  std::filesystem::path data_;
};

TEST_F(SubscriptionEditCommands, ReadAnswersTheStoredValuesAndATokenThatAnyStoreOfTheRecordChanges) {
  const ProfileRecord profile = subscription("Feed", kUrl, "my-agent");
  const IpcValue edit = read_ok(profile.id);
  // The token is the SHA-256 of the record's compact JSON, computed here independently of the
  // command. Hashing the whole record means that a change to a field outside the edit, such as the
  // active revision, also makes the token stale.
  EXPECT_EQ(edit, (IpcValue{{"profileId", profile.id.to_string()},
                            {"expectedRevision", sha256_hex(to_compact_json(to_json_value(stored(profile.id))))},
                            {"displayName", "Feed"},
                            {"url", kUrl},
                            {"userAgent", "my-agent"}}));
  ASSERT_EQ(edit["expectedRevision"].get<std::string>().size(), 64u);

  // An activation stores the record with a new active revision: the token read before is stale now.
  const auto revision = store().create_config_revision(data_, profile.id, "proxies: []\n", "proxies: []\n",
                                                       std::nullopt, {}, OpenAiPolicy{});
  ASSERT_TRUE(revision);
  ASSERT_TRUE(store().activate_config_revision(data_, profile.id, revision->id, false, std::nullopt, {}));
  EXPECT_NE(read_ok(profile.id)["expectedRevision"], edit["expectedRevision"]);

  // The edit keeps the token from the first read and changes only the name, which is valid, so the
  // refusal below can come from the stale token alone.
  IpcValue changed = edit;
  changed["displayName"] = "Renamed";
  // Taken after the activation, which itself rewrites the record; an earlier reading would differ
  // even if the save wrote nothing.
  const std::string before = metadata(profile.id);
  const CommandReply refused = save(changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["code"], "STATE_CONFLICT");
  EXPECT_TRUE(refused.error()["message"].get<std::string>().ends_with("订阅已变化，请重新读取；未覆盖更改"))
      << refused.error().dump();
  EXPECT_EQ(metadata(profile.id), before);
}

TEST_F(SubscriptionEditCommands, SaveStoresTheTrimmedNormalisedValuesAndKeepsEverythingElse) {
  const ProfileRecord profile = subscription("Feed", kUrl, "my-agent");
  // The active revision gives the save something to lose: without it the later comparison of
  // active_revision_id would hold between two empty values.
  const auto revision = store().create_config_revision(data_, profile.id, "proxies: []\n", "proxies: []\n",
                                                       std::nullopt, {}, OpenAiPolicy{});
  ASSERT_TRUE(revision);
  ASSERT_TRUE(store().activate_config_revision(data_, profile.id, revision->id, false, std::nullopt, {}));
  const ProfileRecord before = stored(profile.id);

  IpcValue input = read_ok(profile.id);
  // U+3000 is the ideographic space, so trimming has to reach beyond ASCII blanks. The single
  // space inside "New name" must survive.
  input["displayName"] = " \u3000 New name\t";
  // Scheme and host are lower-cased, the default port 443 is dropped and the surrounding blanks
  // go, while path and query stay as typed; the result is exactly kUrl.
  input["url"] = "  HTTPS://Sub.EXAMPLE:443/s?token=SECRET123 ";
  // A blank identifier is not stored as blank: it becomes the default "clash.meta", as the
  // comparison of the source below shows.
  input["userAgent"] = "   ";
  const IpcValue saved = save_ok(input);

  const ProfileRecord after = stored(profile.id);
  EXPECT_EQ(after.display_name, "New name");
  EXPECT_EQ(after.source, (ProfileSource{ProfileSource::RemoteSubscription{.url = kUrl, .user_agent = "clash.meta"}}));
  ASSERT_TRUE(after.subscription_source_updated_at.has_value());
  // The address normalises to the one already stored, so it is the identifier's change from
  // "my-agent" to "clash.meta" that moves the source time here.
  EXPECT_EQ(after.subscription_source_updated_at, after.updated_at);
  EXPECT_GT(after.updated_at, before.updated_at);
  EXPECT_EQ(after.active_revision_id, before.active_revision_id);
  EXPECT_EQ(after.routing_mode, before.routing_mode);
  EXPECT_EQ(after.created_at, before.created_at);
  // An edit changes the record only; the single revision created above is still the only one.
  EXPECT_EQ(store().list_config_revisions(data_, profile.id)->size(), 1u);

  // The answer is the edit as stored, with the token a following save must bring.
  EXPECT_EQ(saved, read_ok(profile.id));
  EXPECT_NE(saved["expectedRevision"], input["expectedRevision"]);
  // The first profile of the listings is the one just edited.
  (void)subscription("Newer", kOtherUrl);
  // Uses the token from the save's own answer, with no read in between, to show that edits can be
  // chained. "Newer" was created meanwhile, so only this second save can bring the profile back to
  // the top of the list.
  IpcValue again = saved;
  again["displayName"] = "Newest";
  (void)save_ok(again);
  CommandReply listed = fixture_.call("list_profiles");
  ASSERT_TRUE(listed) << listed.error().dump();
  EXPECT_EQ((*listed)[0]["id"], profile.id.to_string());
  expect_no_secret(*listed);
}

TEST_F(SubscriptionEditCommands, OnlyAChangedAddressOrIdentifierMovesTheSourceTime) {
  struct Case {
    const char* name;
    const char* display_name;
    const char* path;  // of the saved address; each case's profile is on a server of its own
    const char* user_agent;
    bool source_moves;
  };
  // Each row is compared with the stored "Feed", "/s" and "my-agent". The last one counts as a
  // change because an empty identifier is stored as the default, which differs from "my-agent".
  const std::vector<Case> cases = {
      {"same values", "Feed", "/s", "my-agent", false},
      {"name only", "Other name", "/s", "my-agent", false},
      {"address", "Feed", "/t", "my-agent", true},
      {"identifier", "Feed", "/s", "other-agent", true},
      {"identifier emptied", "Feed", "/s", "", true},
  };
  int server = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An address that another subscription already has is refused, and several rows save the same
    // path. Counting up gives sub1, sub2 and so on, so no row collides with the profile of an
    // earlier one.
    const std::string origin = "https://sub" + std::to_string(++server) + ".example";
    const ProfileRecord profile = subscription("Feed", origin + "/s?token=SECRET123", "my-agent");
    IpcValue input = read_ok(profile.id);
    input["displayName"] = c.display_name;
    input["url"] = origin + c.path + "?token=SECRET123";
    input["userAgent"] = c.user_agent;
    const IpcValue saved = save_ok(input);
    const ProfileRecord after = stored(profile.id);
    // Even a save of identical values stores the record anew: its update time moves on, and with
    // it the token.
    EXPECT_GT(after.updated_at, profile.updated_at);
    EXPECT_NE(saved["expectedRevision"], input["expectedRevision"]);
    if (c.source_moves) {
      EXPECT_EQ(after.subscription_source_updated_at, after.updated_at);
    } else {
      // A profile created through the store has no source time, and a save that leaves address and
      // identifier alone must not invent one.
      EXPECT_EQ(after.subscription_source_updated_at, std::nullopt);
    }
  }
}

TEST_F(SubscriptionEditCommands, RefusalsLeaveTheRecordAsItWas) {
  const ProfileRecord profile = subscription("Feed", kUrl, "my-agent");
  (void)subscription("Other", kOtherUrl);
  // A stored address that the check refuses is passed over, and does not stop the search.
  (void)subscription("Broken", "http://remote.example/s?token=SECRET123");
  // Holds a valid token and acceptable values. Each case below replaces one key of it, so only
  // that key can be the cause of the refusal.
  const IpcValue current = read_ok(profile.id);

  struct Case {
    const char* name;
    const char* key;
    IpcValue value;
    const char* code;
    std::string text;
  };
  const std::string name_text = "订阅名称需为 1～200 字节且不含控制字符";
  const std::string source_text = "订阅地址或客户端标识过长或包含无效字符";
  // The name limit counts bytes: 201 is one past the 200 allowed. U+0085 is a control character
  // outside ASCII, two bytes in UTF-8, so a check of single bytes below 0x20 would miss it. The
  // token cut to 63 characters shows that a matching prefix is not enough. The last address
  // normalises to kOtherUrl and so meets the subscription "Other".
  const std::vector<Case> cases = {
      {"stale token", "expectedRevision", std::string(64, '0'), "STATE_CONFLICT", "订阅已变化，请重新读取；未覆盖更改"},
      {"token cut short", "expectedRevision", current["expectedRevision"].get<std::string>().substr(0, 63),
       "STATE_CONFLICT", "订阅已变化，请重新读取；未覆盖更改"},
      {"blank name", "displayName", " \t ", "INVALID_INPUT", name_text},
      {"name of 201 bytes", "displayName", std::string(201, 'n'), "INVALID_INPUT", name_text},
      {"name with a control character", "displayName", "a\u0085b", "INVALID_INPUT", name_text},
      {"address too long", "url", kUrl + "&pad=" + std::string(8192, 'p'), "INVALID_INPUT", source_text},
      {"identifier too long", "userAgent", std::string(513, 'u'), "INVALID_INPUT", source_text},
      {"identifier with a control character", "userAgent", "agent\x7f", "INVALID_INPUT", source_text},
      {"plain http elsewhere", "url", "http://sub.example/s?token=SECRET123", "INVALID_INPUT",
       "远程订阅必须使用 HTTPS；HTTP 仅允许本机地址"},
      {"another scheme", "url", "ftp://sub.example/s?token=SECRET123", "INVALID_INPUT", "订阅地址只支持 HTTPS，或本机 HTTP"},
      {"another subscription's address, spelt otherwise", "url", "HTTPS://OTHER.example:443/feed?token=SECRET123",
       "STATE_CONFLICT", "此订阅地址已存在，请编辑对应订阅；未合并或删除条目"},
  };
  const std::string before = metadata(profile.id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh copy, so that changes do not pile up from case to case. The token stays
    // valid throughout because a refused save leaves the record alone.
    IpcValue input = current;
    input[c.key] = c.value;
    const CommandReply refused = save(input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error()["code"], c.code);
    EXPECT_TRUE(refused.error()["message"].get<std::string>().ends_with(c.text)) << refused.error().dump();
    expect_no_secret(refused.error());
    EXPECT_EQ(metadata(profile.id), before);
  }

  // The edit is unchanged and its token current, so the missing confirmation is all there is to
  // refuse.
  const CommandReply unconfirmed = save(current, false);
  ASSERT_FALSE(unconfirmed);
  EXPECT_TRUE(unconfirmed.error()["message"].get<std::string>().ends_with("修改订阅信息需要确认"));

  // Another change of configuration under way: the save gives way at once.
  {
    // The guard is held only to the end of this block. It has to be free again for the save
    // further down, which must succeed.
    auto held = fixture_.app().configuration_mutation_guard().try_acquire();
    ASSERT_TRUE(held);
    const CommandReply busy = save(current);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error()["code"], "STATE_CONFLICT");
    EXPECT_TRUE(busy.error()["message"].get<std::string>().ends_with("配置正在保存或切换，请完成后重试"));
  }
  EXPECT_EQ(metadata(profile.id), before);

  // Two saves with one token: only the first goes through.
  IpcValue input = current;
  input["displayName"] = "First";
  (void)save_ok(input);
  // The input still carries the token from before the first save, which has changed the record
  // since. The valid new name must therefore not get through.
  input["displayName"] = "Second";
  const CommandReply second = save(input);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error()["message"].get<std::string>().ends_with("订阅已变化，请重新读取；未覆盖更改"));
  EXPECT_EQ(stored(profile.id).display_name, "First");

  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(log_.lines().empty()) << log_.lines().front().message;
  // Covers the events sent to the page over the whole test, those of the successful save included.
  for (const auto& [name, payload] : fixture_.page().events()) expect_no_secret(payload);
}

TEST_F(SubscriptionEditCommands, OnlyRemoteSubscriptionsCanBeEdited) {
  const ProfileRecord profile = pasted("Pasted");
  const CommandReply read_refused = read(profile.id);
  ASSERT_FALSE(read_refused);
  EXPECT_EQ(read_refused.error()["code"], "INVALID_INPUT");
  EXPECT_TRUE(read_refused.error()["message"].get<std::string>().ends_with("仅远程订阅支持此编辑入口"));

  // The values are acceptable and only the token is made up, so the two saves that follow show the
  // order of the checks: first the token, then the kind of the profile.
  IpcValue input{{"profileId", profile.id.to_string()},
                 {"expectedRevision", std::string(64, 'a')},
                 {"displayName", "x"},
                 {"url", kUrl},
                 {"userAgent", ""}};
  const std::string before = metadata(profile.id);
  const CommandReply stale = save(input);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error()["message"].get<std::string>().ends_with("订阅已变化，请重新读取；未覆盖更改"));
  // The read command refuses this profile and gives out no token, so it is computed from the
  // stored record. With it the save passes the token check and reaches the refusal for the source
  // kind.
  input["expectedRevision"] = subscription_edit_revision(stored(profile.id));
  const CommandReply not_remote = save(input);
  ASSERT_FALSE(not_remote);
  EXPECT_EQ(not_remote.error()["code"], "INVALID_INPUT");
  EXPECT_TRUE(not_remote.error()["message"].get<std::string>().ends_with("仅远程订阅支持编辑"));
  EXPECT_EQ(metadata(profile.id), before);

  const Uuid missing = Uuid::generate_v4();
  input["profileId"] = missing.to_string();
  // The input still has the pasted profile's token, yet the answer is NOT_FOUND and not a
  // conflict: the record has to be found before a token can be compared. Both commands name the
  // missing id.
  for (const CommandReply& reply : {read(missing), save(input)}) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error()["code"], "NOT_FOUND");
    EXPECT_TRUE(reply.error()["message"].get<std::string>().ends_with("profile " + missing.to_string()));
  }
  EXPECT_TRUE(log_.lines().empty()) << log_.lines().front().message;
}

TEST_F(SubscriptionEditCommands, TheInputIsTheWholeEditAndNothingElse) {
  const ProfileRecord profile = subscription("Feed", kUrl);
  IpcValue input = read_ok(profile.id);
  // An unknown field is refused while the arguments are being parsed, before the command's own
  // checks. That is why the error is a plain string here and not an object with a code.
  input["extra"] = 1;
  const CommandReply extra = save(input);
  ASSERT_FALSE(extra);
  ASSERT_TRUE(extra.error().is_string()) << extra.error().dump();
  const std::string text = extra.error().get<std::string>();
  EXPECT_TRUE(text.starts_with("invalid args `input` for command `save_subscription_edit`: unknown field `extra`"))
      << text;
  // The message also lists the accepted fields, so a caller can see what an edit consists of.
  for (const char* key : {"profileId", "expectedRevision", "displayName", "url", "userAgent"}) {
    EXPECT_NE(text.find(key), std::string::npos) << text;
  }
  const CommandReply text_input = save(IpcValue("not an edit"));
  ASSERT_FALSE(text_input);
  EXPECT_NE(text_input.error().dump().find("expected struct Edit"), std::string::npos) << text_input.error().dump();
  input.erase("extra");
  // With the unknown field gone, one required field is missing. An empty identifier is allowed,
  // but leaving it out is not.
  input.erase("userAgent");
  EXPECT_FALSE(save(input));
  EXPECT_EQ(stored(profile.id).display_name, "Feed");
}

}  // namespace
}  // namespace brimvale::app

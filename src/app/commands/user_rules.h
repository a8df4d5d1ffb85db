#pragma once
// The five commands of the page's rules editor: read the stored user rules, check a draft, save it,
// roll back to an earlier version and read pasted rule text. Saving and rolling back try the
// configuration-change lock once and hold it for their whole run.

#include <asio/awaitable.hpp>

#include "app/command.h"

namespace brimvale::app::commands {

// No arguments: the `UserRulesView` of `user-rules.json` under the current routing context.
[[nodiscard]] asio::awaitable<CommandReply> get_user_rules(CommandCall call);
// `rules`: their `UserRulesValidation`, the core's test of the configuration included when they pass
// the checks of their own. Nothing is stored.
[[nodiscard]] asio::awaitable<CommandReply> validate_user_rules(CommandCall call);
// `rules`, `expectedRevision`: the `UserRulesView` of the new version.
[[nodiscard]] asio::awaitable<CommandReply> save_user_rules(CommandCall call);
// `revisionId`, `expectedRevision`: saves the rules of that history entry as the new version.
[[nodiscard]] asio::awaitable<CommandReply> rollback_user_rules(CommandCall call);
// `text`: the rules it holds, in normal form. Nothing is stored.
[[nodiscard]] CommandReply parse_user_rules_text(const CommandCall& call);

}  // namespace brimvale::app::commands

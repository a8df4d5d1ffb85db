#include "app/staged_changes.h"

#include "app/profile_apply_services.h"

namespace brimvale::app {

routing::StagedChangeServices staged_change_services(Application& app) {
  return routing::StagedChangeServices{
      .runtime = app.runtime(),
      .fs = app.platform().fs,
      .store = app.profile_store(),
      .core = app.core_runtime(),
      .core_services = app.core_services(),
      .data_folder = [&app] { return app.data_folder(); },
      .load_settings = [&app](const std::filesystem::path& data_dir) { return app.load_settings(data_dir); },
      // A profile whose AI policy is on builds its failover group in every change.
      .node_rules = failover_node_rules(),
      .invalidate_node_test_run = [&app] { app.node_tests().invalidate(); },
  };
}

}  // namespace brimvale::app

/*
 * Fills the registry with the facilities that a start page can call, leaving out those whose
 * directory cannot be determined. File system and notification commands are registered in every
 * case, while the store, the secret vault and the updater depend on what is found at run time.
 */
#include "facilities/facility_set.h"

#include "facilities/facilities.h"
#include "facilities/fs.h"
#include "facilities/notification.h"
#include "facilities/secret_vault.h"
#include "facilities/store.h"
#include "facilities/updater.h"
#include "platform/paths.h"
#include "util/log.h"

namespace quorvik {

void register_start_page_facilities(FacilityRegistry& registry, const AppContext& context,
                                    Runtime& runtime, AppControl* app) {
  auto data_dir = app_data_dir();
  if (!data_dir) {
    get_logger("quorvik_desktop_lib::app")->warn("The store and the secret vault are not available: {}",
                                                 data_dir.error());
  }
  register_fs_facility(registry);
  register_notification_facility(registry, std::make_shared<NotificationFacility>(make_desktop_notifier()));
  // Without a data directory these identifiers stay unregistered, so a registry lookup for them
  // finds nothing; start-up itself goes on.
  if (data_dir) {
    register_store_facility(registry, std::make_shared<StoreFacility>(*data_dir), runtime.blocking_pool());
    register_secret_vault_facility(registry, std::make_shared<SecretVaultFacility>(*data_dir),
                                   runtime.blocking_pool());
  }
  // The updater needs an install root to work on, and its calls run on the network pool, apart
  // from the blocking pool used above.
  if (auto root = default_install_root()) {
    UpdaterSettings settings;
    settings.endpoints = context.updater.endpoints;
    settings.pubkey = context.updater.pubkey;
    settings.current_version = context.package.version;
    settings.install_root = *root;
    auto updater = std::make_shared<const Updater>(std::move(settings));
    register_updater_facility(registry, std::make_shared<UpdaterFacility>(updater, app),
                              runtime.network_pool());
  }
}

}  // namespace quorvik

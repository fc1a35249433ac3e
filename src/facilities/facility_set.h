#pragma once
// The facilities the start page reaches through the command bridge, registered once at
// start in this order: deep links and dialogs (served by the window layer itself), the
// file system, notifications, the key-value store, the secret vault, the updater.

#include "config/app_config.h"
#include "platform/runtime.h"
#include "platform/ui.h"

namespace quorvik {

class FacilityRegistry;

// The store and the vault work on the runtime's blocking pool, the updater (a network
// client) on its network pool. `app` (the updater's way to stop the program) is not owned
// and must outlive the registry. The facilities that keep files need the application data folder and the
// updater its install folder; one that has none is left out, and its calls are then
// "not available".
void register_start_page_facilities(FacilityRegistry& registry, const AppContext& context,
                                    Runtime& runtime, AppControl* app);

}  // namespace quorvik

#pragma once
// The start page's files and the tray image, compiled into the program at build time.

#include "config/app_config.h"

namespace quorvik {

AssetSet embedded_start_page();
EmbeddedAsset embedded_tray_image();

}  // namespace quorvik

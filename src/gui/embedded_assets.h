#pragma once
// The start page's files, the tray image and the web page process's extension, compiled
// into the program at build time.

#include "config/app_config.h"

namespace quorvik {

AssetSet embedded_start_page();
EmbeddedAsset embedded_tray_image();
EmbeddedAsset embedded_web_extension();

}  // namespace quorvik

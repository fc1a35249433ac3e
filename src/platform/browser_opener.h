#pragma once
// The real BrowserOpener: hands the URL to the desktop's opener program (xdg-open),
// started directly with the URL as its one argument (no shell), without waiting for the
// browser. The program is reaped in the background.

#include "platform/ui.h"

#include <memory>
#include <string>

namespace quorvik {

class SpawnBrowserOpener final : public BrowserOpener {
 public:
  // `program` is looked up in PATH; tests pass a script of their own.
  explicit SpawnBrowserOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  // Fails with the operating system's text when the program cannot be started.
  Result<void> open(const std::string& url) override;

 private:
  std::string program_;
};

std::shared_ptr<BrowserOpener> make_spawn_browser_opener();

}  // namespace quorvik

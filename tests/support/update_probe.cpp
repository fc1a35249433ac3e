// Plays the agent's part in an update, as the start page drives it: asks the updater
// facility for an offer and installs it. Quitting ends this process at once with the
// code, so a test can watch this version end and the installed one start.
//
//   update_probe <feed URL> <public key setting> <install folder> <running version>
//
// Exit codes: the one quit() is given after an install; 3 when nothing is offered; 2 on
// a failure, with its text on stderr.

#include "facilities/updater.h"

#include <cstdio>
#include <cstdlib>

using namespace quorvik;

namespace {

class QuitAtOnce : public AppControl {
 public:
  void quit(int code) override {
    std::fflush(stdout);
    std::_Exit(code);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: update_probe <feed URL> <public key> <install folder> <running version>\n", stderr);
    return 2;
  }
  UpdaterSettings settings;
  settings.endpoints = {argv[1]};
  settings.pubkey = argv[2];
  settings.install_root = argv[3];
  settings.current_version = argv[4];
  auto updater = std::make_shared<Updater>(std::move(settings));
  updater->allow_plain_http_for_tests();
  QuitAtOnce control;
  UpdaterFacility facility(updater, &control);
  auto offer = facility.call("check", Json::object());
  if (!offer) {
    std::fprintf(stderr, "%s\n", offer.error().full_text().c_str());
    return 2;
  }
  if (offer->is_null()) return 3;
  auto done = facility.call("download_and_install", Json{{"rid", (*offer)["rid"].get<std::int64_t>()}});
  std::fprintf(stderr, "%s\n", done ? "installed, but the program did not quit" : done.error().full_text().c_str());
  return 2;
}

#pragma once
// Self-update: the feed on the service's origin, minisign signatures (Ed25519 through
// libsodium) and a per-user install with an atomic switch of the "current" link.
//
// Nothing downloaded is written where it could run before its signature has been checked
// against the configured public key, the key id included, and the trusted comment's global
// signature as well. The feed itself is not signed: its version is only a proposal. What
// counts is the version the signed program reports of itself, so old signed bytes offered
// under a higher version are refused, at the install and again at every hand-over. The
// signature is kept beside the installed program, and an installed program whose bytes no
// longer match it (or that has none) is never run, not even to ask its version.

#include "platform/runtime.h"
#include "platform/ui.h"
#include "util/json.h"
#include "util/result.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvik {

class FacilityRegistry;

// A semantic version (major.minor.patch[-pre][+build]); build metadata does not order.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  std::string build;

  static std::optional<SemVer> parse(std::string_view text);
};
// Negative, zero or positive as a is lower than, equal to or higher than b.
int compare_versions(const SemVer& a, const SemVer& b);

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};

  // From the Base64 of a whole public-key file (comment line and key line), as the
  // updater setting carries it; padding optional.
  static Result<MinisignPublicKey> from_setting(std::string_view base64_of_file);
  // From the text of a public-key file, or its key line alone.
  static Result<MinisignPublicKey> from_file_text(std::string_view text);
  // The id as minisign prints it: 16 upper-case hex digits.
  std::string key_id_text() const;
};

// Checks the text of a minisign signature file over `message`, accepting the prehashed
// (BLAKE2b-512) and the legacy form. Answers the trusted comment.
Result<std::string> minisign_verify(const MinisignPublicKey& key, std::string_view signature_file,
                                    std::string_view message);

// How long a program may take to answer --version before it is taken for broken.
inline constexpr std::chrono::milliseconds PROGRAM_VERSION_TIMEOUT{10'000};
// The largest update package fetched, and so the largest installed program read.
inline constexpr std::size_t MAX_PACKAGE_BYTES = 512u << 20;

// The file a signature's trusted comment names ("file:<name>", as minisign writes it among
// fields separated by tabs or spaces); nullopt when it names none.
std::optional<std::string> trusted_comment_file(std::string_view trusted_comment);

// The version `program --version` reports ("Quorvik Desktop <version>", exit code 0). It
// runs in a scratch environment: an empty home of its own and no display or session bus,
// so it can reach neither this user's data, nor the running agent, nor an installed update
// to hand over to; it is killed, with anything it started, once `timeout` has passed.
Result<std::string> program_version(const std::filesystem::path& program, std::chrono::milliseconds timeout);

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // feed URLs, tried in order
  std::string pubkey;                  // Base64 of the minisign public-key file
  std::string current_version;         // the running version
  std::filesystem::path install_root;  // per-user folder: versions/ and the "current" link
  std::string target = "linux-x86_64"; // the feed's platform key for this build
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds feed_timeout{30'000};
  std::chrono::milliseconds download_timeout{15 * 60'000};
  std::chrono::milliseconds version_timeout = PROGRAM_VERSION_TIMEOUT;
  std::size_t max_feed_bytes = 1 << 20;
  std::size_t max_package_bytes = MAX_PACKAGE_BYTES;
};

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string url;        // the package
  std::string signature;  // minisign signature file text
  std::string notes;
  std::string pub_date;
};

// GET of one URL with the settings' limits; answers the body of a 2xx reply.
using UpdateFetch = std::function<Result<std::string>(const std::string& url,
                                                      std::chrono::milliseconds timeout,
                                                      std::size_t max_bytes)>;

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);
  Updater(UpdaterSettings settings, UpdateFetch fetch);

  // Blocking (network): call on the network pool. nullopt when nothing newer than both
  // the running and the installed version is offered.
  Result<std::optional<UpdateOffer>> check() const;
  // The version of the update installed in the install folder (see
  // installed_update_version); nullopt when none is installed there.
  std::optional<std::string> installed_version() const;
  // Blocking: downloads, verifies the signature and that the trusted comment names the
  // package's file, writes the program into a private staging folder, asks it its version
  // (it must be the offered one), moves it with its signature file to
  // versions/<version>-<digest>/ (quorvik_desktop, quorvik_desktop.minisig) and switches
  // "current" to it. Answers the installed program.
  Result<std::filesystem::path> download_and_install(const UpdateOffer& offer) const;

  // Feeds and packages must come over https. Tests serve them from 127.0.0.1 over plain
  // http and call this; nothing else does.
  void allow_plain_http_for_tests() { plain_http_ok_ = true; }

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Result<void> check_url(const std::string& url) const;
  Result<UpdateOffer> read_feed(const std::string& body, const SemVer& newest_here) const;
  // The newer of the running and the installed version: an offer must exceed it.
  Result<std::pair<SemVer, std::string>> newest_here() const;
  UpdaterSettings settings_;
  UpdateFetch fetch_;
  bool plain_http_ok_ = false;
};

// Starts `program` once this process has ended, with this process's environment and
// no arguments: a child waits for the end of a pipe that only this process holds open,
// then for this process itself to have ended, and runs the program in its place. The new
// version never meets the old one (its single-instance name, its database, its watchers).
Result<void> start_after_this_process(const std::filesystem::path& program);

using ProgramStarter = std::function<Result<void>(const std::filesystem::path& program)>;

// The updater commands a page calls: "check" answers null or an update record with a
// handle ("rid"); "download_and_install" takes the handle, installs, has the installed
// program started once this one has ended, answers null and stops the application in
// order, exit code 0. Blocking (network): call on the network pool. `app` is not owned and must
// outlive the facility (it lives as long as the program).
class UpdaterFacility {
 public:
  UpdaterFacility(std::shared_ptr<const Updater> updater, AppControl* app,
                  ProgramStarter start = start_after_this_process);
  Result<OrderedJson> call(std::string_view command, const Json& args);

 private:
  std::shared_ptr<const Updater> updater_;
  AppControl* app_;
  ProgramStarter start_;
  std::mutex mutex_;
  std::map<std::int64_t, UpdateOffer> offers_;
  std::int64_t next_rid_ = 1;
};

// The per-user install folder: $XDG_DATA_HOME/quorvik-desktop, else
// ~/.local/share/quorvik-desktop. The program to start is <root>/current/quorvik_desktop.
Result<std::filesystem::path> default_install_root();

// The version of the update installed under `install_root`: the one the "current" link's
// folder names, when the program there matches the signature kept beside it under
// `pubkey` (the updater setting's Base64 of the public-key file) and reports that same
// version. nullopt when none is installed, or when the program there is not signed so or
// says otherwise (bytes put there by another hand, or of another version under a higher
// name): it then counts as nothing installed.
std::optional<std::string> installed_update_version(const std::filesystem::path& install_root, std::string_view pubkey,
                                                    std::chrono::milliseconds timeout = PROGRAM_VERSION_TIMEOUT);

// The program to run in place of this one, `running_version` at `this_program`: the update
// installed under `install_root` when its folder names a version newer than the running
// one, it is not this very program, its bytes match the signature kept beside it under
// `pubkey`, and it reports that version. Every way of starting the program (the menu
// entry, ~/.local/bin) thereby runs the newest installed version, and only signed bytes.
// nullopt when there is nothing to hand over to; an error, saying why, when an installed
// update is refused (this version then runs).
Result<std::optional<std::filesystem::path>> newer_installed_program(
    const std::filesystem::path& install_root, std::string_view pubkey, std::string_view running_version,
    const std::filesystem::path& this_program, std::chrono::milliseconds timeout = PROGRAM_VERSION_TIMEOUT);

// Serves "plugin:updater|check" and "plugin:updater|download_and_install" from the
// facility, each call on `pool` (the network pool: they wait on the update feed).
void register_updater_facility(FacilityRegistry& registry, std::shared_ptr<UpdaterFacility> facility,
                               NetworkPool& pool);

}  // namespace quorvik

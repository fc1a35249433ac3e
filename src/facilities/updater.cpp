/*
 * Finds, verifies and installs newer versions of the desktop program, and hands over to them. A
 * feed fetched from the configured endpoints is read into an offer; the offer's package is
 * downloaded, checked against the minisign public key, run once to ask its version, and placed in
 * a folder of its own, to which the link "current" is then switched. An installed copy passes the
 * same signature and version checks again before it counts as installed. The facility at the end
 * keeps offers under numeric handles, so a page has to call "check" before "download_and_install".
 * What is installed is read from the disk each time and not remembered.
 */
#include "facilities/updater.h"

#include "config/app_config.h"
#include "facilities/facilities.h"
#include "facilities/store.h"
#include "platform/fd.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "util/encoding.h"
#include "util/log.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace quorvik {
namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("quorvik_desktop_lib::updater"); }

// The name of the program inside every version folder; the install writes it and the later checks
// look for it, so both sides depend on this one value.
constexpr const char* PROGRAM_FILE = "quorvik_desktop";
// The signature the program was installed with, beside it.
constexpr const char* SIGNATURE_FILE = "quorvik_desktop.minisig";
// A minisign signature file is a few hundred bytes.
constexpr std::size_t MAX_SIGNATURE_BYTES = 64 << 10;

// The static runs sodium_init() once, on first use, also with several threads. It answers 0 on
// success and 1 when already initialised, so both count as ready; a failure is remembered until
// the process ends.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// ---- semantic versions ----

bool is_identifier(std::string_view s) {
  // An empty identifier is refused, which is what rejects "1.0.0-" and "1.0.0-a..b": split()
  // yields an empty piece for each of them.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}
bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Refuses leading zeros ("0" passes, "01" does not) and numbers that do not fit 64 bits, so two
// different texts never give the same number.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
// Yields at least one piece, and keeps empty ones: "1..2" gives "1", "" and "2". The pieces are
// views into `s`, so they must not outlive the text they were cut from.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// ---- Base64 and minisign ----

std::optional<std::string> base64_decode_lenient_padding(std::string_view text) {
  // Padding that was left off is put back before decoding: "QUI" has three characters and becomes
  // "QUI=". Text whose length is already a multiple of four goes through unchanged.
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  return base64_decode(padded);
}

std::string_view trim_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Empty lines are dropped, so an index into the result counts non-empty lines, and files with CRLF
// or LF endings give the same result. The views point into `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto line : split(text, '\n')) {
    line = trim_cr(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The space at the end belongs to the prefix: what follows it is the comment exactly as it was
// signed, and one character more or less would fail the check.
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

}  // namespace

// The parts are cut from the back: first the build after "+", then the pre-release after the first
// "-", then the three numbers. The build has to go first because it may hold hyphens itself:
// "1.2.3-rc.1+a-b" gives build "a-b" and pre-release "rc", "1".
std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    for (auto id : split(v.build, '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // A numeric identifier must also pass parse_number(), so "01" or one beyond 64 bits fails
      // here. compare_versions() relies on this when it takes the number without testing for it.
      if (!is_identifier(id) || (is_numeric(id) && !parse_number(id))) return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Answers -1, 0 or 1. The build part takes no part in the order, so "1.2.0+a" and "1.2.0+b"
// compare as equal and neither counts as newer than the other.
int compare_versions(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // For 1.0.0 against 1.0.0-rc.1 this compares 1 with 0 and answers 1; two releases with the
    // same numbers give 0.
    return cmp(a.pre_release.empty() ? 1 : 0, b.pre_release.empty() ? 1 : 0);
  }
  for (size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const auto &x = a.pre_release[i], &y = b.pre_release[i];
    bool xn = is_numeric(x), yn = is_numeric(y);
    if (xn && yn) {
      // Compared as numbers, not as text: "rc.2" ranks below "rc.10", while a text comparison
      // would put "10" before "2".
      if (int c = cmp(*parse_number(x), *parse_number(y))) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list ranks higher: "alpha" is below "alpha.1".
  return cmp(a.pre_release.size(), b.pre_release.size());
}

// Takes the first line that is not an untrusted comment, so the bare key line works without its
// comment too. Text without such a line leaves the key empty, and the length check refuses it.
Result<MinisignPublicKey> MinisignPublicKey::from_file_text(std::string_view text) {
  std::string_view key_line;
  for (auto line : lines_of(text)) {
    if (line.starts_with(UNTRUSTED_PREFIX)) continue;
    key_line = line;
    break;
  }
  auto raw = base64_decode_lenient_padding(key_line);
  // The 42 bytes are the two letters "Ed", the 8-byte key id and the 32-byte Ed25519 key; the
  // offsets 2 and 10 below follow from that.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return Error("The update public key is not a minisign Ed25519 key");
  }
  MinisignPublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

// The setting is Base64 of the whole key file, and the key line in that file is Base64 again, so
// two layers are decoded on the way to the raw key.
Result<MinisignPublicKey> MinisignPublicKey::from_setting(std::string_view base64_of_file) {
  auto file = base64_decode_lenient_padding(base64_of_file);
  if (!file) return Error("The update public key is not valid Base64");
  return from_file_text(*file);
}

std::string MinisignPublicKey::key_id_text() const {
  // minisign prints the id as a little-endian 64-bit number.
  std::string out;
  // Walks from the last byte to the first, two digits for each, so the result is 16 upper-case hex
  // digits.
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", key_id[static_cast<size_t>(i)]);
  return out;
}

// Checks two signatures with the same key: one over the message, one over the first signature
// together with the trusted comment. Only when both hold does it return the trusted comment, so a
// caller may rely on that text as much as on the message.
Result<std::string> minisign_verify(const MinisignPublicKey& key, std::string_view signature_file,
                                    std::string_view message) {
  if (!sodium_ready()) return Error("The signature library could not be initialised");
  auto lines = lines_of(signature_file);
  // The expected order is untrusted comment, signature, trusted comment, signature over the
  // comment. Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX)) {
    return Error("The update signature is not a minisign signature");
  }
  auto sig = base64_decode_lenient_padding(lines[1]);
  auto global = base64_decode_lenient_padding(lines[3]);
  // The 74 bytes of the first signature are a two-letter algorithm, the 8-byte key id and the
  // 64-byte Ed25519 signature; the second one is a bare 64-byte signature.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return Error("The update signature is not a minisign signature");
  }
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return Error("The update signature uses an unknown algorithm");
  // The key id only selects the key and proves nothing by itself. Comparing it first gives a
  // clearer error than the failed signature check that would follow with another key.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return Error("The update was signed with another key");
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::array<unsigned char, crypto_generichash_BYTES_MAX> prehash{};
  const unsigned char* signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
  unsigned long long signed_len = message.size();
  // With "ED" the signature covers the 64-byte BLAKE2b hash of the message, with "Ed" the message
  // itself. The pointer and length are switched together so that one verify call serves both.
  if (algorithm == "ED") {
    crypto_generichash(prehash.data(), prehash.size(), signed_bytes, signed_len, nullptr, 0);
    signed_bytes = prehash.data();
    signed_len = prehash.size();
  }
  if (crypto_sign_verify_detached(sig_bytes, signed_bytes, signed_len, key.key.data()) != 0) {
    return Error("The update's signature does not match");
  }

  std::string_view trusted = lines[2].substr(TRUSTED_PREFIX.size());
  // The second signature covers the 64 raw bytes of the first one followed by the comment text
  // without its prefix. That ties the comment to this very message: a comment taken from another
  // signature fails here.
  std::string global_message(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
  global_message.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0) {
    return Error("The update's trusted comment signature does not match");
  }
  return std::string(trusted);
}

namespace {

// A status outside 200 to 299 becomes an error, so the body of a 404 page is never taken for a
// feed or a package. `max_bytes` is handed to the HTTP client as the limit on the response.
Result<std::string> default_fetch(const std::string& url, std::chrono::milliseconds connect_timeout,
                                  std::chrono::milliseconds timeout, std::size_t max_bytes) {
  HttpRequest request;
  request.url = url;
  request.connect_timeout = connect_timeout;
  request.timeout = timeout;
  request.max_response_bytes = max_bytes;
  auto reply = http_request(request);
  if (!reply) return Error(reply.error().message);
  if (reply->status < 200 || reply->status > 299) {
    return Error(fmt::format("{} answered HTTP {}", url, reply->status));
  }
  return std::move(reply->body);
}

// The scheme of a URL in lower case, or nullopt when it does not parse.
std::optional<std::string> url_scheme(const std::string& url) {
  // libcurl parses the URL, and with no flags given it does not guess a scheme: text without one
  // yields nullopt. `scheme` starts as null, so the single curl_free() below serves the failed
  // paths as well.
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<std::string> out;
  char* scheme = nullptr;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    out = scheme;
    std::transform(out->begin(), out->end(), out->begin(), [](unsigned char c) { return std::tolower(c); });
  }
  curl_free(scheme);
  curl_url_cleanup(h);
  return out;
}

// The last segment of a URL's path, decoded; empty when it has none.
std::string url_file_name(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return {};
  std::string out;
  char* path = nullptr;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK && path) {
    std::string_view p(path);
    // "/dl/app.bin" gives "app.bin" and "/dl/" gives an empty name. The path is decoded before it
    // is cut, so an encoded slash separates segments too and the name never holds a slash.
    out = std::string(p.substr(p.rfind('/') + 1));
  }
  curl_free(path);
  curl_url_cleanup(h);
  return out;
}

// Must run before another call can change errno; that is why the error paths below build their
// Error first and clean up afterwards.
std::string errno_text() { return std::strerror(errno); }

// The folder "current" names and the version in that name (versions/<version>-<digest>;
// the digest holds no hyphen); nullopt when nothing is installed.
std::optional<std::pair<SemVer, std::string>> named_install(const fs::path& install_root) {
  std::error_code ec;
  const fs::path link = install_root / "current";
  // Reads where the link points without following it further. An absent "current" sets `ec`, and a
  // link whose folder lacks the program counts as nothing installed.
  const std::string name = fs::read_symlink(link, ec).filename().string();
  if (ec || !fs::exists(link / PROGRAM_FILE, ec)) return std::nullopt;
  // Cut at the last hyphen because a pre-release holds hyphens of its own:
  // "1.2.0-rc.1-0123456789ab" gives "1.2.0-rc.1", while a cut at the first hyphen would give
  // "1.2.0".
  auto dash = name.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  auto version = SemVer::parse(name.substr(0, dash));
  if (!version) return std::nullopt;
  return std::pair{*version, name.substr(0, dash)};
}

// Whether the program in `dir` is still the bytes that were signed with `pubkey`, by the
// signature file the install kept beside it.
Result<void> matches_kept_signature(const fs::path& dir, std::string_view pubkey) {
  // Both files are read with a size limit, then go through the same minisign_verify() as a fresh
  // download. The trusted comment it returns is not needed here: the file name was compared at
  // install time.
  auto key = MinisignPublicKey::from_setting(pubkey);
  if (!key) return std::move(key).error();
  auto signature = read_file_capped(dir / SIGNATURE_FILE, MAX_SIGNATURE_BYTES);
  if (!signature) return std::move(signature).error();
  // This message and "it is gone" are worded to follow "the installed update ... is refused",
  // which verified_install() puts before them.
  if (!*signature) return Error("it has no signature beside it");
  auto bytes = read_file_capped(dir / PROGRAM_FILE, MAX_PACKAGE_BYTES);
  if (!bytes) return std::move(bytes).error();
  if (!*bytes) return Error("it is gone");
  auto verified = minisign_verify(*key, **signature, **bytes);
  if (!verified) return std::move(verified).error();
  return {};
}

// The installed update when its program matches the signature kept beside it and reports
// the version its folder names. The signature comes first: bytes that are not ours are
// never run, not even to ask their version.
Result<std::pair<SemVer, std::string>> verified_install(const fs::path& install_root, std::string_view pubkey,
                                                        std::chrono::milliseconds timeout) {
  // The name is read first because it is cheap and runs nothing; without a usable one, neither the
  // signature check nor the program is started.
  auto named = named_install(install_root);
  if (!named) return Error("no update is installed");
  const fs::path program = install_root / "current" / PROGRAM_FILE;
  auto refused = [&](Error why) {
    return Error(fmt::format("the installed update {} is refused", program.string()), std::move(why));
  };
  if (auto signed_bytes = matches_kept_signature(install_root / "current", pubkey); !signed_bytes) {
    return refused(std::move(signed_bytes).error());
  }
  auto reported = program_version(program, timeout);
  if (!reported) return refused(std::move(reported).error());
  // Compared as text, not by rank, so the build part counts: a program reporting "1.2.0+b" does
  // not match a folder named for "1.2.0".
  if (*reported != named->second) {
    return refused(Error(fmt::format("it reports version {}, not {}", *reported, named->second)));
  }
  return std::move(*named);
}

// At most this much of a --version answer is read.
constexpr std::size_t MAX_VERSION_ANSWER = 4096;

// How the program started after this one waits for this one's end: 5 ms at a time, for
// up to 10 s.
constexpr long PARENT_END_POLL_NS = 5'000'000;
constexpr int PARENT_END_POLLS = 2'000;

}  // namespace

// Returns the value of the first "file:" field among those separated by tabs or spaces:
// "timestamp:1\tfile:app.bin\thashed" gives "app.bin". Since a space ends a field, a file name
// with a space in it comes back cut at that space.
std::optional<std::string> trusted_comment_file(std::string_view trusted_comment) {
  constexpr std::string_view FIELD = "file:";
  size_t start = 0;
  while (start <= trusted_comment.size()) {
    size_t end = trusted_comment.find_first_of("\t ", start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    std::string_view field = trusted_comment.substr(start, end - start);
    if (field.starts_with(FIELD)) return std::string(field.substr(FIELD.size()));
    // The last field ends at the text's size, so this sets `start` one past it and ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

// Runs the program with "--version" in a scratch folder, reads its output through a pipe, waits
// for its end and returns the version text without the program's name. One deadline covers reading
// and waiting. The program is executed here, so callers check its signature first.
Result<std::string> program_version(const fs::path& program, std::chrono::milliseconds timeout) {
  const std::string file = program.string();
  auto failed = [&](std::string why) { return Error(fmt::format("{} --version {}", file, why)); };
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string scratch = (tmp / "quorvik-version-XXXXXX").string();
  // mkdtemp() replaces the X's in the string itself, so `scratch` holds the real folder name from
  // here on.
  if (!::mkdtemp(scratch.data())) return failed("has no scratch folder: " + errno_text());
  // Removes the scratch folder on every way out of the function, with whatever the program left in
  // it.
  struct RemoveScratch {
    std::string dir;
    ~RemoveScratch() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } remove_scratch{scratch};

  // This is the child's whole environment: nothing is inherited, and its home, data, configuration
  // and temporary folders all lead into the scratch folder, so asking for a version does not touch
  // the user's own data.
  std::vector<std::string> env_text = {"HOME=" + scratch,
                                       "XDG_DATA_HOME=" + scratch + "/data",
                                       "XDG_CONFIG_HOME=" + scratch + "/config",
                                       "XDG_CACHE_HOME=" + scratch + "/cache",
                                       "XDG_STATE_HOME=" + scratch + "/state",
                                       "XDG_RUNTIME_DIR=" + scratch,
                                       "TMPDIR=" + scratch,
                                       "PATH=/usr/local/bin:/usr/bin:/bin",
                                       "LANG=C.UTF-8"};
  std::vector<char*> envp;
  // The pointers lead into the strings of `env_text`, which must neither grow nor change until the
  // spawn is done.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = file, arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  int out[2];
  // Close-on-exec keeps both ends out of other programs that this process may start meanwhile. The
  // copy made as the child's descriptor 1 does not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return failed("cannot run: " + errno_text());
  Fd reader(out[0]), writer(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writer.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added: closing everything from 3 up must come after
  // the pipe was copied to 1, or the output would have nowhere to go.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, scratch.c_str());
  // A process group of its own, so whatever it starts goes with it; the signal mask and
  // handlers of this process's threads are not inherited.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's own pid, which is what the kill of -pid
  // below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn() returns its error code and does not report it through errno, hence strerror(rc)
  // in place of errno_text().
  if (rc != 0) return failed("cannot run: " + std::string(std::strerror(rc)));
  // This process has to give up its own write end: while it stayed open, the reader would never
  // see the end of the output.
  writer.close();

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Never negative, because poll() takes a negative time as a wait without end; once the
    // deadline has passed this is 0.
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  };
  std::string answer;
  bool too_long = false, timed_out = false;
  // Its answer, up to the end of its output (or enough of it to refuse).
  for (;;) {
    pollfd p{reader.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    // A result of 0 means the time ran out. Another poll error only ends the reading, and the exit
    // status and the answer's form decide below.
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buf[1024];
    const ssize_t n = reader.read(buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    // Stops a program that prints without end. The test follows the append, so the answer holds at
    // most 4096 + 1024 = 5120 bytes.
    if (answer.size() > MAX_VERSION_ANSWER) {
      too_long = true;
      break;
    }
  }
  // Its end, seen without reaping it: its group is killed while its id is still taken.
  siginfo_t info{};
  bool ended = false;
  // The end of the output is not yet the end of the program, which may close its output and run
  // on. So its exit is awaited separately, under the same deadline.
  while (!timed_out && !too_long) {
    // Cleared each time because waitid() with WNOHANG also returns 0 when nothing has ended; only
    // a filled-in pid tells the two cases apart.
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      ended = true;
      break;
    }
    if (left_ms() == 0) {
      timed_out = true;
      break;
    }
    ::poll(nullptr, 0, std::min(left_ms(), 20));
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  // Reaps the child. If it had already ended, the kill above did not alter its status, so the exit
  // code read here is the program's own.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the exit status: in these two cases the child may have died of the SIGKILL sent
  // above, and the reader would be told of a signal and not of the real cause.
  if (timed_out) return failed(fmt::format("gave no answer within {} ms", timeout.count()));
  if (too_long) return failed("answered with more than a version line");
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return failed(WIFEXITED(status) ? fmt::format("ended with exit code {}", WEXITSTATUS(status))
                                    : fmt::format("was ended by signal {}", WTERMSIG(status)));
  }
  // The answer has to be one line, the application name, a space and a semantic version, with at
  // most one line break at its end. Anything before, after or between is refused.
  std::string_view line(answer);
  if (line.ends_with('\n')) line.remove_suffix(1);
  const std::string prefix = std::string(APP_NAME) + " ";
  if (!line.starts_with(prefix) || line.find('\n') != std::string_view::npos ||
      !SemVer::parse(line.substr(prefix.size()))) {
    return failed("did not answer with its version");
  }
  return std::string(line.substr(prefix.size()));
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {
  auto connect = settings_.connect_timeout;
  // Captures a copy of the connect timeout and not the Updater, so the stored function holds no
  // pointer back into the object.
  fetch_ = [connect](const std::string& url, std::chrono::milliseconds timeout, std::size_t max_bytes) {
    return default_fetch(url, connect, timeout, max_bytes);
  };
}

// Takes the place of the HTTP client; the connect timeout from the settings is not passed to a
// fetch given here.
Updater::Updater(UpdaterSettings settings, UpdateFetch fetch)
    : settings_(std::move(settings)), fetch_(std::move(fetch)) {}

// Applied to each feed endpoint and to the package URL named by a feed, so an https feed cannot
// lead to a plain http download unless plain http was allowed.
Result<void> Updater::check_url(const std::string& url) const {
  auto scheme = url_scheme(url);
  if (!scheme) return Error(fmt::format("{} is not a valid URL", url));
  if (*scheme == "https" || (plain_http_ok_ && *scheme == "http")) return {};
  return Error(fmt::format("Updates are only fetched over https, not from {}", url));
}

// Turns a feed into an offer. An offer with an empty version means nothing newer than
// `newest_here`; check() tests for that, and an error stands for a feed that cannot be used.
Result<UpdateOffer> Updater::read_feed(const std::string& body, const SemVer& newest_here) const {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return Error("The update feed is not a JSON object");
  const Json& feed = *parsed;
  // A missing key and a value that is not text both give an empty string, so a "version" written
  // as a number fails the version parse below.
  auto text = [&](const Json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  UpdateOffer offer;
  offer.version = text(feed, "version");
  offer.current_version = settings_.current_version;
  offer.notes = text(feed, "notes");
  offer.pub_date = text(feed, "pub_date");
  auto version = SemVer::parse(offer.version);
  if (!version) return Error(fmt::format("The update feed's version {} is not a semantic version", offer.version));
  // Decided before the packages are looked at: a feed that offers nothing newer is no error even
  // when it has no package for this platform.
  if (compare_versions(*version, newest_here) <= 0) {
    offer.version.clear();  // nothing newer
    return offer;
  }
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(settings_.target) ||
      !(*platforms)[settings_.target].is_object()) {
    return Error(fmt::format("The update feed has no package for {}", settings_.target));
  }
  const Json& entry = (*platforms)[settings_.target];
  offer.url = text(entry, "url");
  std::string signature = text(entry, "signature");
  if (offer.url.empty() || signature.empty()) return Error("The update feed's package has no URL or signature");
  // The signature is the signature file, either as it is or in Base64.
  if (signature.find(UNTRUSTED_PREFIX) == std::string::npos) {
    auto decoded = base64_decode_lenient_padding(signature);
    if (!decoded) return Error("The update feed's signature is not valid Base64");
    signature = std::move(*decoded);
  }
  // From here on the signature is the plain text of the file, whichever form the feed used. It has
  // not been verified yet; download_and_install() does that once it has the bytes.
  offer.signature = std::move(signature);
  return offer;
}

std::optional<std::string> installed_update_version(const fs::path& install_root, std::string_view pubkey,
                                                    std::chrono::milliseconds timeout) {
  auto installed = verified_install(install_root, pubkey, timeout);
  if (!installed) {
    // Warns only when the folder does name an update that was then refused; having no update
    // installed is normal and stays silent.
    if (named_install(install_root)) logger()->warn("Counting no update as installed: {}", installed.error().full_text());
    return std::nullopt;
  }
  return installed->second;
}

// Has three outcomes: a path when a verified newer version is installed, an empty optional when
// this program should carry on, and an error when an apparently newer install failed its checks.
Result<std::optional<fs::path>> newer_installed_program(const fs::path& install_root, std::string_view pubkey,
                                                        std::string_view running_version, const fs::path& this_program,
                                                        std::chrono::milliseconds timeout) {
  auto running = SemVer::parse(running_version);
  const fs::path program = install_root / "current" / PROGRAM_FILE;
  std::error_code ec;
  // The installed program itself, whatever version its folder's name claims, never
  // hands over again.
  if (!running || fs::equivalent(program, this_program, ec)) return std::optional<fs::path>();
  // Its folder's name first: where that is not newer, nothing is run to ask.
  auto named = named_install(install_root);
  // An equal version is not newer either, so two copies of the same version do not hand over to
  // each other.
  if (!named || compare_versions(named->first, *running) <= 0) return std::optional<fs::path>();
  if (::access(program.c_str(), X_OK) != 0) return std::optional<fs::path>();
  auto installed = verified_install(install_root, pubkey, timeout);
  if (!installed) return std::move(installed).error();
  return std::optional<fs::path>(program);
}

std::optional<std::string> Updater::installed_version() const {
  // Nothing is cached: with an update installed, each call repeats the signature check and, when
  // that passes, runs the program, so it can block for a while.
  return installed_update_version(settings_.install_root, settings_.pubkey, settings_.version_timeout);
}

// The version an update has to beat: the higher of the running one and the verified installed one,
// as a parsed version together with its text.
Result<std::pair<SemVer, std::string>> Updater::newest_here() const {
  auto running = SemVer::parse(settings_.current_version);
  if (!running) return Error(fmt::format("The running version {} is not a semantic version", settings_.current_version));
  std::pair<SemVer, std::string> newest{*running, settings_.current_version};
  // A program not started from the install folder may be older than what is installed.
  if (auto installed = installed_version()) {
    auto v = SemVer::parse(*installed);
    // The version can be used without a test because named_install() already parsed the same text.
    if (compare_versions(*v, newest.first) > 0) newest = {*v, *installed};
  }
  return newest;
}

// Tries the endpoints in order. The first feed that can be read decides, also when it offers
// nothing newer; later endpoints are asked only after a failure. An empty optional means up to
// date, an error that no endpoint gave a usable feed.
Result<std::optional<UpdateOffer>> Updater::check() const {
  auto newest = newest_here();
  if (!newest) return std::move(newest).error();
  const SemVer& current = newest->first;
  if (settings_.endpoints.empty()) return Error("No update endpoint is configured");
  // Holds the latest failure, so after the loop the error returned is that of the last endpoint
  // tried.
  Error last("No update endpoint answered");
  for (const auto& endpoint : settings_.endpoints) {
    if (auto allowed = check_url(endpoint); !allowed) {
      last = std::move(allowed).error();
      logger()->warn("Update check skipped: {}", last.message);
      continue;
    }
    auto body = fetch_(endpoint, settings_.feed_timeout, settings_.max_feed_bytes);
    if (!body) {
      last = Error("Update check failed", std::move(body).error());
      logger()->warn("Update check at {} failed: {}", endpoint, last.cause->message);
      continue;
    }
    auto offer = read_feed(*body, current);
    if (!offer) {
      last = std::move(offer).error();
      logger()->warn("Update feed at {} refused: {}", endpoint, last.message);
      continue;
    }
    if (offer->version.empty()) {
      logger()->info("No update: the feed offers nothing newer than {}", newest->second);
      return std::optional<UpdateOffer>();
    }
    logger()->info("Update {} offered (running {})", offer->version, settings_.current_version);
    return std::optional<UpdateOffer>(std::move(*offer));
  }
  return last;
}

// Returns the path of the program through "current" once everything is in place. Until the final
// rename of the link, a failure leaves "current" as it was, so the version installed before stays
// in use.
Result<fs::path> Updater::download_and_install(const UpdateOffer& offer) const {
  auto key = MinisignPublicKey::from_setting(settings_.pubkey);
  if (!key) return std::move(key).error();
  auto version = SemVer::parse(offer.version);
  auto newest = newest_here();
  if (!newest) return std::move(newest).error();
  // Asked again although check() already compared: an offer may have waited under its handle while
  // another update was installed.
  if (!version || compare_versions(*version, newest->first) <= 0) {
    return Error(fmt::format("Version {} is not newer than {}", offer.version, newest->second));
  }
  if (auto allowed = check_url(offer.url); !allowed) return std::move(allowed).error();
  // The name in the URL is what the signed file name is compared with below; a URL that ends in a
  // slash has none and is refused before the download.
  const std::string package_name = url_file_name(offer.url);
  if (package_name.empty()) return Error(fmt::format("The update's URL {} names no file", offer.url));
  auto package = fetch_(offer.url, settings_.download_timeout, settings_.max_package_bytes);
  if (!package) return Error("Update download failed", std::move(package).error());

  auto refused = [&](Error why) {
    logger()->error("Update {} refused: {}", offer.version, why.full_text());
    return Error("Update refused", std::move(why));
  };
  auto verified = minisign_verify(*key, offer.signature, *package);
  if (!verified) return refused(std::move(verified).error());
  // The trusted comment is signed: it ties the bytes to the file they were released as,
  // so the signed build of another file (another platform's, say) is not taken for this one.
  auto signed_name = trusted_comment_file(*verified);
  if (!signed_name) return refused(Error("The update's trusted comment names no file"));
  if (*signed_name != package_name) {
    return refused(Error(fmt::format("The update was signed as {}, not {}", *signed_name, package_name)));
  }

  // Only verified bytes reach the disk. They go into a private staging folder first, and
  // the folder is renamed into place whole, so a half-written version never exists.
  const fs::path versions = settings_.install_root / "versions";
  if (auto made = create_private_dir(settings_.install_root); !made) {
    return Error("Update install failed", Error(fmt::format("cannot create {}: {}", settings_.install_root.string(), made.error().message)));
  }
  if (auto made = create_private_dir(versions); !made) {
    return Error("Update install failed", Error(fmt::format("cannot create {}: {}", versions.string(), made.error().message)));
  }
  // The staging folder lies inside "versions" so that the later rename stays within one file
  // system; rename() cannot move a folder across two.
  std::string staging = (versions / ".staging-XXXXXX").string();
  if (!::mkdtemp(staging.data())) return Error("Update install failed", Error(errno_text()));
  std::error_code ec;
  // Every failure between here and the rename of the staging folder has to call this, or the
  // folder would stay behind.
  auto cleanup = [&] { fs::remove_all(staging, ec); };
  const fs::path staged = fs::path(staging) / PROGRAM_FILE;
  auto written = write_file_atomic(staged, *package);
  if (!written) {
    cleanup();
    return Error("Update install failed", std::move(written).error());
  }
  // write_file_atomic() creates the file with mode 0600, so it has to be made executable before it
  // can be asked for its version.
  if (::chmod(staged.c_str(), 0755) != 0) {
    Error e(errno_text());
    cleanup();
    return Error("Update install failed", std::move(e));
  }
  // The feed's version is not signed; the program's own answer is. It must be the version
  // offered, which is newer than everything here, or these are other bytes than the feed
  // says (an older release offered as a newer one).
  auto reported = program_version(staged, settings_.version_timeout);
  // Compared as text like in verified_install(): a mismatch let through here would make every
  // later check refuse the installed copy.
  if (!reported || *reported != offer.version) {
    cleanup();
    return refused(reported ? Error(fmt::format("The update offered as version {} reports version {}", offer.version,
                                                *reported))
                            : Error("The update does not report its version", std::move(reported).error()));
  }
  // Kept beside the program, so that every start can tell these bytes from any others.
  if (auto kept = write_file_atomic(fs::path(staging) / SIGNATURE_FILE, offer.signature); !kept) {
    cleanup();
    return Error("Update install failed", std::move(kept).error());
  }
  // The version, a hyphen and the first 12 hex digits of the package's SHA-256. Hex digits hold no
  // hyphen, which is what lets named_install() cut the version off at the last one.
  const std::string name = offer.version + "-" + sha256_hex(*package).substr(0, 12);
  const fs::path target = versions / name;
  // mkdtemp() makes the folder with mode 0700; this gives the finished version folder its ordinary
  // permissions.
  if (::chmod(staging.c_str(), 0755) != 0) {
    Error e(errno_text());
    cleanup();
    return Error("Update install failed", std::move(e));
  }
  // Whatever holds this name (an interrupted earlier attempt, or bytes put there without
  // this check) makes way for what was just checked.
  fs::remove_all(target, ec);
  // rename() does not replace a folder that has files in it, which is why the target was removed
  // first.
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    Error e(errno_text());
    cleanup();
    return Error("Update install failed", std::move(e));
  }

  // The switch: a new link beside "current", renamed over it in one step.
  const fs::path current_link = settings_.install_root / "current";
  const fs::path new_link = settings_.install_root / (".current-" + name);
  ::unlink(new_link.c_str());
  // The link's text is relative ("versions/<name>"), so it still holds when the whole install
  // folder is moved. symlink() does not overwrite, so a leftover link of this name is removed
  // first; rename() does replace "current".
  if (::symlink((fs::path("versions") / name).c_str(), new_link.c_str()) != 0 ||
      ::rename(new_link.c_str(), current_link.c_str()) != 0) {
    Error e(errno_text());
    ::unlink(new_link.c_str());
    return Error("Update install failed", std::move(e));
  }
  // Puts the switched link on the disk. The update is already in effect by now, so a folder that
  // cannot be opened here is not treated as a failed install.
  if (int dfd = ::open(settings_.install_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  logger()->info("Update {} installed in {}", offer.version, target.string());
  // The path goes through the link and not to the version folder, so it follows "current" when a
  // later update switches it.
  return current_link / PROGRAM_FILE;
}

// Forks a child that waits until this process is gone and then becomes `program`. Success means
// that the child was forked: if the exec fails later, the child ends with code 127 and nobody here
// is told.
Result<void> start_after_this_process(const fs::path& program) {
  // Everything the child needs is made before the fork: from then on it may only make
  // async-signal-safe calls, this process having other threads.
  std::string file = program.string();
  char* argv[] = {file.data(), nullptr};
  // Taken before the fork because the child compares its parent's pid with it; reading the
  // parent's pid only in the child would miss an end that came before.
  const pid_t self = ::getpid();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error(fmt::format("cannot start {}: {}", file, errno_text()));
  const pid_t pid = ::fork();
  if (pid < 0) {
    Error e(fmt::format("cannot start {}: {}", file, errno_text()));
    ::close(ends[0]);
    ::close(ends[1]);
    return e;
  }
  if (pid == 0) {
    ::close(ends[1]);
    // The child has closed its own write end, without which its read would never end. The read end
    // moves to 3 so that everything from 4 up can be closed in one sweep.
    if (ends[0] != 3 && ::dup2(ends[0], 3) < 0) ::_exit(127);
    // None of this process's files (its bus connection, its database) stays open in
    // the new version, whose own start needs them free.
    if (::close_range(4, ~0U, 0) != 0) {
      // For kernels without close_range(): closes the descriptors one by one, up to a fixed bound.
      for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    }
    ::setsid();
    // The signal mask survives an exec, so signals blocked in the forking thread would stay
    // blocked in the new version.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    // An exec resets handlers by itself but keeps ignored signals ignored; these are set back to
    // their default so the new version does not inherit that.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(sig, &dfl, nullptr);
    char byte;
    // Nothing is ever written to the pipe: the read returns 0 once the last write end is closed,
    // and it is repeated only when a signal interrupts it.
    while (::read(3, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(3);
    // The pipe ends while this process closes its files on its way out, a moment before
    // it has ended; under load that moment is long enough for the new version to start
    // beside it. Its end shows as the child's new parent. Bounded: with its files closed,
    // an end that hangs holds nothing the new version needs.
    const timespec poll_interval{0, PARENT_END_POLL_NS};
    for (int i = 0; i < PARENT_END_POLLS && ::getppid() == self; ++i) ::nanosleep(&poll_interval, nullptr);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  // The write end stays open (and is closed on exec) until this process ends.
  ::close(ends[0]);
  return {};
}

// `app` is not owned and may be null, and `start` may be empty; call() then leaves out the quit or
// the start.
UpdaterFacility::UpdaterFacility(std::shared_ptr<const Updater> updater, AppControl* app, ProgramStarter start)
    : updater_(std::move(updater)), app_(app), start_(std::move(start)) {}

// "check" answers null or an offer with a handle, and "download_and_install" takes that handle
// back. The lock guards only the handles and their counter, so it is not held during network or
// disk work.
Result<OrderedJson> UpdaterFacility::call(std::string_view command, const Json& args) {
  if (command == "check") {
    auto offer = updater_->check();
    if (!offer) return std::move(offer).error();
    if (!*offer) return OrderedJson(nullptr);
    std::lock_guard lock(mutex_);
    std::int64_t rid = next_rid_++;
    OrderedJson answer = {{"rid", rid},
                          {"version", (*offer)->version},
                          {"currentVersion", (*offer)->current_version},
                          {"date", (*offer)->pub_date},
                          {"body", (*offer)->notes}};
    // The answer was built from the offer's fields first, because this move empties them.
    offers_[rid] = std::move(**offer);
    return answer;
  }
  if (command == "download_and_install") {
    auto rid = args.is_object() ? args.find("rid") : args.end();
    // The handle must be an integer: 1.5 or the text "1" is refused. The object test comes first,
    // since find() is only meant for objects.
    if (!args.is_object() || rid == args.end() || !rid->is_number_integer()) {
      return Error("missing update handle \"rid\"");
    }
    UpdateOffer offer;
    {
      std::lock_guard lock(mutex_);
      auto found = offers_.find(rid->get<std::int64_t>());
      if (found == offers_.end()) return Error("unknown update handle");
      // A copy, so the lock can be released before the long download. The offer stays in the map,
      // and the same handle can be used again after a failure.
      offer = found->second;
    }
    auto installed = updater_->download_and_install(offer);
    if (!installed) return std::move(installed).error();
    // The new version starts once this one has stopped, as Quit stops it.
    if (start_) {
      // Called before the quit: when the start fails, this version keeps running and the page gets
      // the error, although the new version is already installed.
      if (auto started = start_(*installed); !started) {
        logger()->error("Update {} installed, but it cannot be started: {}", offer.version, started.error().message);
        return Error("Update installed, but the new version could not be started", std::move(started).error());
      }
      logger()->info("Update {} installed; starting it once this version has stopped", offer.version);
    }
    if (app_) app_->quit(0);
    return OrderedJson(nullptr);
  }
  return Error(fmt::format("updater command {} is not available", command));
}

Result<fs::path> default_install_root() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only an absolute XDG_DATA_HOME counts; an empty or relative one is passed over for the folder
  // under the home directory.
  if (xdg && *xdg == '/') return fs::path(xdg) / "quorvik-desktop";
  auto home = home_dir();
  if (!home) return Error("neither XDG_DATA_HOME nor HOME is set");
  return *home / ".local" / "share" / "quorvik-desktop";
}

void register_updater_facility(FacilityRegistry& registry, std::shared_ptr<UpdaterFacility> facility,
                               NetworkPool& pool) {
  // Both commands wait on the network, the disk or a child process, so they run on the pool. The
  // handler holds a share of the facility and keeps it alive as long as it is registered.
  add_blocking_facility(registry, "updater", {"check", "download_and_install"},
                        [facility](std::string_view command, const Json& args) { return facility->call(command, args); },
                        pool);
}

}  // namespace quorvik

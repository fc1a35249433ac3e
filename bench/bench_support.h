#pragma once
// Set-up the benchmarks share: the per-file pipeline (a real encrypted database with a
// profile, its key, an entity and a folder, and a SyncEngine over a given service
// client), blocking on tasks, and timing.

#include "api/api_client.h"
#include "api/auth.h"
#include "api/circuit_breaker.h"
#include "db/schema.h"
#include "fakes/recording_emitter.h"
#include "pipeline/offline_queue.h"
#include "support/test_support.h"
#include "pipeline/sync_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvik::bench {

using Clk = std::chrono::steady_clock;

// Blocks on a task whose value need not have a default (a Result).
template <class T>
T wait(Runtime& rt, Task<T> t) {
  return std::move(*rt.block_on(test::optional_task(std::move(t))));
}

inline double seconds_since(Clk::time_point t0) { return std::chrono::duration<double>(Clk::now() - t0).count(); }

// The figure of a bench: the median of its rounds, each round measuring the figure and its
// anchor one after the other, so both see the same load; one slow or lucky round moves it
// little. Negative rounds (a run that did not finish) count as the slowest.
inline double median(std::vector<double> rounds) {
  if (rounds.empty()) return -1;
  for (auto& r : rounds)
    if (r < 0) r = std::numeric_limits<double>::infinity();
  std::sort(rounds.begin(), rounds.end());
  const size_t n = rounds.size();
  const double m = n % 2 ? rounds[n / 2] : (rounds[n / 2 - 1] + rounds[n / 2]) / 2;
  return std::isinf(m) ? -1 : m;
}

// The machine and how busy it is, printed beside the figures: they compare only under a
// like load.
inline std::string machine_load() {
  double one = 0, five = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf", &one, &five) != 2) one = five = 0;
    std::fclose(f);
  }
  char line[128];
  std::snprintf(line, sizeof line, "%u cores, load average %.2f (1 min), %.2f (5 min)",
                std::thread::hardware_concurrency(), one, five);
  return line;
}

inline void exec(const DatabasePtr& db, const std::string& sql) {
  auto lock = db->try_lock();
  if (!lock || !(*lock)->execute_batch(sql)) {
    std::fprintf(stderr, "setup statement failed\n");
    std::exit(1);
  }
}

struct Pipeline {
  DatabasePtr db;
  std::shared_ptr<SyncEngine> engine;
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();
};

// Profile "p1" (default, its key stored), entity "e1", folder "f1" at `dir`, and a known
// vendor, over `api` reached at `url`. With `data_dir` set the engine unpacks archives
// there, reading files on `pool`.
inline Pipeline make_pipeline(Runtime& rt, const std::filesystem::path& dir, std::shared_ptr<ApiClient> api,
                              const std::string& url, asio::thread_pool* pool = nullptr,
                              const std::filesystem::path& data_dir = {}) {
  Pipeline p;
  p.db = test::make_test_database(dir);
  exec(p.db, "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, is_active, is_default) VALUES "
             "('p1', 'Bench', '" + url + "', 'ref-p1', 1, 1);"
             "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e1', 'p1', 'q1', 'E');"
             "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name) VALUES "
             "('f1', 'p1', 'e1', '" + dir.string() + "', 'Bench');"
             "INSERT INTO vendor_averages (id, profile_id, entity_id, vendor_name_normalized, invoice_count, "
             "total_amount, average_amount, updated_at) VALUES ('v1', 'p1', 'e1', 'acme supplies', 1, 1000, 1000, 'x');");
  auto auth = std::make_shared<SecureDbAuthProvider>(p.db);
  (void)wait(rt, auth->store_credentials("ref-p1", "qk_bench"));
  auto queue = std::make_shared<OfflineQueue>(p.db);
  p.engine = std::make_shared<SyncEngine>(p.db, std::move(api), auth, queue, std::make_shared<CircuitBreaker>(),
                                          system_clock(), pool, data_dir);
  return p;
}

// Removes `dir` once this program has ended, however it ends: at its own end, stopped by
// Ctrl+C or SIGTERM part-way, or crashed. A small process forked here waits for this one
// to end (the pipe between them closes) and then removes the folder. Call it before any
// thread starts, so that the fork copies no lock another thread holds.
inline void remove_when_ended(const std::filesystem::path& dir) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ends[0]);
    if (pid < 0) ::close(ends[1]);
    return;  // the write end stays open as long as this program runs
  }
  // Ctrl+C reaches the whole process group; this one stays to clean up after it.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::close(ends[1]);
  char byte;
  while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(0);
}

}  // namespace quorvik::bench

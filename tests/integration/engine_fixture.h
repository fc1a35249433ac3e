#pragma once
// A sync engine over a real encrypted database with a scripted service, a hand-moved
// clock and a recording emitter: profile "p1" with its key, entity "e-p1" and folder "f1"
// at the fixture's own temporary folder.

#include "api/auth.h"
#include "api/circuit_breaker.h"
#include "fakes/recording_emitter.h"
#include "fakes/scripted_api_client.h"
#include "pipeline/offline_queue.h"
#include "pipeline_fixture.h"
#include "pipeline/sync_engine.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorvik::test {

struct EngineParts {
  TempDir dir;
  DatabasePtr db = make_test_database(dir.path());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(fixed_time());
  std::shared_ptr<OfflineQueue> queue = std::make_shared<OfflineQueue>(db, clock, dir.path() / "spool");
  std::shared_ptr<CircuitBreaker> breaker = std::make_shared<CircuitBreaker>();
  std::shared_ptr<ScriptedApiClient> api = std::make_shared<ScriptedApiClient>();
  std::shared_ptr<SecureDbAuthProvider> auth = std::make_shared<SecureDbAuthProvider>(db);
  // Its data folder, where archives are unpacked, is the test's own folder.
  std::shared_ptr<SyncEngine> engine = std::make_shared<SyncEngine>(db, api, auth, queue, breaker, clock, nullptr, dir.path());
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();

  // The profile, entity and folder rows, and the profile's key in the credential store.
  void seed() {
    seed_profile_and_folder(db, dir.path().string());
    ASSERT_TRUE(run(auth->store_credentials("ref-p1", "qk_test_key")).ok());
  }
};

}  // namespace quorvik::test

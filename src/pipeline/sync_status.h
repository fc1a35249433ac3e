#pragma once
// What get_sync_status reports. Every tracked sync run (the sync_folder command,
// sync_all, a scheduled folder) is counted while it runs, so that the end of one run
// does not read as idle while another still works.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvik {

class SyncStatusBoard {
 public:
  struct Snapshot {
    bool is_syncing = false;
    // The folder of the latest started run that is working on one.
    std::optional<std::string> current_folder_id;
  };

  // One run, counted from construction to destruction: a failed or abandoned run is
  // never left behind as running.
  class Run {
   public:
    explicit Run(SyncStatusBoard& board);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // The folder this run works on now; nullopt between folders.
    void working_on(std::optional<std::string> folder_id);

   private:
    SyncStatusBoard& board_;
    std::uint64_t id_;
  };

  // Both values in one reading.
  Snapshot snapshot() const;

 private:
  // Held only while the list is read or changed, never across a suspension.
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  // The runs in the order they started, each with the folder it works on.
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> runs_;
};

}  // namespace quorvik

#pragma once
// Documents taken out of archives, kept while their history rows wait for review: the
// archive step removes its extraction folder, yet the page still previews the document
// and the start-up can still finish it. Each document is moved out of the extraction
// folder into a slot of its own, <app data dir>/archived/<uuid>/<name>, in the spool's
// layout (spool.h), and is processed there, so its history row names the copy. A copy
// goes once its row no longer waits (decided, cleared, its folder removed), at the latest
// at the next start.

#include "db/history_repository.h"
#include "db/schema.h"
#include "platform/runtime.h"
#include "util/result.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

inline constexpr const char* ARCHIVED_DIR_NAME = "archived";
static_assert(ARCHIVED_PATH_GLOB.substr(1, std::string_view(ARCHIVED_DIR_NAME).size() + 1) ==
                  std::string_view("archived/"),
              "the history finds the copies by the folder's name");

std::filesystem::path archived_documents_dir(const std::filesystem::path& data_dir);

// The documents one archive unpacked, moved into slots of their own together and made
// durable with one flush of the file system for all of them, not one for each: each one's
// new path, or nullopt for one that could not be moved (it is processed where it lies).
std::vector<std::optional<std::filesystem::path>> keep_archived_documents(
    const std::filesystem::path& data_dir, const std::vector<std::filesystem::path>& unpacked);

// After a document of `file_hash` was processed (or retried): removes the copies of that
// fingerprint's rows that no longer wait for review, and `kept`, the copy it was processed
// under, unless a waiting row names it (processing may have failed before any row).
Task<void> release_archived_documents(HistoryRepository history, std::filesystem::path data_dir, std::string file_hash,
                                      std::optional<std::filesystem::path> kept = std::nullopt);

// Removes the copies among `file_paths` (history rows' paths); any other path is left alone.
void remove_archived_documents(const std::filesystem::path& data_dir, const std::vector<std::string>& file_paths);

// Start-up, before anything is unpacked: removes every copy that no path of `waiting`
// (the rows that wait for review) names, and gives how many went.
size_t remove_unkept_archived_documents(const std::filesystem::path& data_dir, const std::set<std::string>& waiting);

}  // namespace quorvik

#pragma once
// A share that can stop answering: an empty folder served over FUSE by a thread of this
// process, speaking the kernel's protocol on /dev/fuse directly. While it does not answer,
// every look at the folder (stat, listing, a watch's path lookup) blocks in the kernel as
// it does on a network share whose server went away. Mount it only in a mount namespace
// of the test's own (see in_private_mount_namespace): a hung mount seen by the whole
// machine would hang whatever else walks past it.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvik::test {

// Gives this process (single-threaded still: call it first in main) mounts of its own.
// False where that is not allowed; the reason goes to `why`.
bool enter_private_mount_namespace(std::string& why);
bool in_private_mount_namespace();

class FuseShare {
 public:
  // Mounts the share on `dir` (made when missing). Null where FUSE cannot be mounted
  // here; the reason goes to `why`.
  static std::unique_ptr<FuseShare> mount(const std::filesystem::path& dir, std::string& why);
  ~FuseShare();  // answers what waits, then unmounts
  FuseShare(const FuseShare&) = delete;
  FuseShare& operator=(const FuseShare&) = delete;

  // From now on requests are kept unanswered, until answer_again.
  void stop_answering();
  void answer_again();
  // Requests that came in while the share did not answer and still wait.
  size_t held() const;

 private:
  FuseShare(std::filesystem::path dir, int fd, int wake);
  void serve();
  void answer(const std::vector<char>& request);

  std::filesystem::path dir_;
  int fd_;
  int wake_;
  mutable std::mutex m_;
  bool answering_ = true;
  std::vector<std::vector<char>> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvik::test

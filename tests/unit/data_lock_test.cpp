/*
 * Checks the lock that keeps a data folder to one holder, using real files and a real second
 * process. Three outcomes are told apart: a held lock, a null pointer in a successful result when
 * someone else holds it, and an error when the lock file cannot be opened. The lock lives as long
 * as the returned handle or its process.
 */
#include "platform/data_lock.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvik {
namespace {

TEST(DataLock, OneHolderAtATimeAndNotInherited) {
  test::TempDir dir;
  auto first = try_lock_data_folder(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  ASSERT_NE(*first, nullptr);
  // Another open of the same file (as a second copy would make) is refused.
  auto second = try_lock_data_folder(dir.path());
  ASSERT_TRUE(second.ok());
  // Success with a null pointer means "already held"; callers must test both the result and the
  // pointer.
  EXPECT_EQ(*second, nullptr);
  // Close-on-exec keeps a program started by the holder from inheriting the descriptor and with it
  // the lock.
  EXPECT_NE(::fcntl((*first)->get(), F_GETFD) & FD_CLOEXEC, 0);
  struct stat st{};
  ASSERT_EQ(::stat((dir / DATA_LOCK_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Closed, the lock is free again.
  first->reset();
  auto third = try_lock_data_folder(dir.path());
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, nullptr);
}

TEST(DataLock, KilledHolderReleasesIt) {
  test::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = try_lock_data_folder(dir.path());
    char ok = held.ok() && *held ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    // The child must not return into the test runner, and staying in this block keeps `held`
    // alive.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the child has tried the lock, so the next attempt cannot come too early.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');
  auto refused = try_lock_data_folder(dir.path());
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused, nullptr);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid has returned, so the killed child's descriptors are closed by now.
  auto taken = try_lock_data_folder(dir.path());
  ASSERT_TRUE(taken.ok());
  EXPECT_NE(*taken, nullptr);
}

TEST(DataLock, MissingFolderIsAnError) {
  test::TempDir dir;
  auto r = try_lock_data_folder(dir / "absent");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("Cannot open"), std::string::npos);
}

}  // namespace
}  // namespace quorvik

// Peak memory of the upload path: one upload_and_extract of a file of each size, each in a
// process of its own, against a local service that reads and drops the body. Prints the
// peak resident size of each uploading process and its growth over the same process
// uploading 1 KiB (the baseline measured in this run).
//
//   build/bench/bench_upload_memory [folder for the test files, default: the temp folder]

#include "api/api_client.h"
#include "platform/runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace quorvik;

namespace {

const std::string EXTRACTED =
    R"({"status":"draft_created","documentId":"d1","fields":[],"overall_confidence":0.9})";

// Answers every request on 127.0.0.1:port after reading and dropping its body; never returns.
[[noreturn]] void sink(int listen_fd) {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(EXTRACTED.size()) + "\r\n\r\n" + EXTRACTED;
  static char buf[1 << 16];
  for (;;) {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    ssize_t n = 0;
    size_t end = std::string::npos;
    while (end == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      head.append(buf, static_cast<size_t>(n));
      end = head.find("\r\n\r\n");
    }
    unsigned long long length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoull(head.substr(at + 16));
    unsigned long long got = head.size() - (end == std::string::npos ? head.size() : end + 4);
    while (got < length && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<unsigned long long>(n);
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

// Uploads `file` once in a new process; its peak resident size in KiB, or -1.
long upload_peak_kib(const std::string& base_url, const std::filesystem::path& file, double* seconds) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    Runtime runtime(2, 2);
    auto client = HttpApiClient::create(runtime.network_pool());
    if (!client) std::_Exit(2);
    auto r = runtime.block_on((*client)->upload_and_extract(base_url, "Bearer bench", file, "ap_invoice", {}));
    std::_Exit(r.ok() ? 0 : 3);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  folder /= "quorvik-upload-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);

  int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 8) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  const std::string base_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  pid_t server = ::fork();
  if (server == 0) sink(listen_fd);
  ::close(listen_fd);

  struct Size {
    const char* name;
    off_t bytes;
  };
  const Size sizes[] = {{"1 KiB", 1 << 10}, {"16 MiB", off_t{16} << 20}, {"256 MiB", off_t{256} << 20},
                        {"1 GiB", off_t{1} << 30}};
  long baseline = -1;
  int rc = 0;
  std::printf("%-8s %14s %16s %10s\n", "file", "peak RSS MiB", "over 1 KiB MiB", "seconds");
  for (const auto& s : sizes) {
    auto file = folder / (std::string("upload-") + std::to_string(s.bytes) + ".pdf");
    // Real blocks, not a sparse file, so the read path is the one a user's file takes.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block(1 << 20, 'x');
    for (off_t done = 0; done < s.bytes;) {
      size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(block.size()), s.bytes - done));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
        std::perror("write");
        return 1;
      }
      done += static_cast<off_t>(n);
    }
    ::close(fd);
    double seconds = 0;
    long peak = upload_peak_kib(base_url, file, &seconds);
    std::filesystem::remove(file);
    if (peak < 0) {
      std::printf("%-8s upload failed\n", s.name);
      rc = 1;
      continue;
    }
    if (baseline < 0) baseline = peak;
    std::printf("%-8s %14.1f %16.1f %10.2f\n", s.name, peak / 1024.0, (peak - baseline) / 1024.0, seconds);
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(folder);
  return rc;
}

// Unpacking speed of archives as folder sync meets them: a stored, a Deflate and a
// Deflate64 archive of document-like files, unpacked by extract_zip and by the reference
// archiver installed here (7-Zip's `7z x`, else libarchive's `bsdtar -x`) into the same
// folder, in turns, in this run. Prints MB/s of unpacked bytes on the clock and per CPU
// second (the figure the machine's load leaves alone), and ours ÷ the reference's, each the
// median of alternated rounds; the goal is 0.8 or more per CPU second for every method.
//
//   build/bench/bench_extraction_speed [MiB per archive, default 128] [rounds, default 5]

#include "intake/zip_extract.h"

#include "bench_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace quorvik;
namespace fs = std::filesystem;

namespace {

constexpr double MB = 1e6;

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

int run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

bool have(const char* tool) { return run_quiet(std::string("command -v ") + tool) == 0; }

// Ours, on this thread: its CPU time from the thread's own usage.
Timing time_ours(const fs::path& archive, const fs::path& out) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  auto t0 = bench::Clk::now();
  auto r = extract_zip(archive, out);
  Timing t{bench::seconds_since(t0), 0};
  ::getrusage(RUSAGE_THREAD, &after);
  t.cpu = cpu_seconds(after) - cpu_seconds(before);
  if (!r) {
    std::fprintf(stderr, "extract_zip failed: %s\n", r.error().full_text().c_str());
    std::exit(1);
  }
  return t;
}

// The reference, as a child process: its CPU time from what wait4 reports for it.
Timing time_reference(const std::vector<std::string>& argv) {
  auto t0 = bench::Clk::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (std::FILE* null = std::fopen("/dev/null", "w")) {
      ::dup2(fileno(null), 1);
      ::dup2(fileno(null), 2);
    }
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return {bench::seconds_since(t0), cpu_seconds(usage)};
}

// Files a folder of documents holds: text that compresses as statements do, and scans
// that hardly compress at all. `total` bytes in files of 8 MiB.
void make_documents(const fs::path& dir, uint64_t total) {
  fs::create_directories(dir);
  uint32_t x = 2024;
  constexpr uint64_t FILE_BYTES = 8 << 20;
  for (int i = 0; uint64_t(i) * FILE_BYTES < total; ++i) {
    std::string data;
    data.reserve(FILE_BYTES);
    while (data.size() < FILE_BYTES) {
      if ((data.size() / (256 << 10)) % 2 == 0) {
        data += "2026-03-" + std::to_string(x % 28 + 1) + ",INV-" + std::to_string(x % 100000) +
                ",Acme Supplies Pvt Ltd,GST 18%," + std::to_string(x % 99999) + ".00\n";
        x = x * 1103515245u + 12345u;
      } else {
        for (int k = 0; k < 4096; ++k) {
          x = x * 1103515245u + 12345u;
          data.push_back(static_cast<char>(x >> 24));
        }
      }
    }
    data.resize(FILE_BYTES);
    std::ofstream(dir / ("doc" + std::to_string(i) + ".pdf"), std::ios::binary) << data;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const bool seven = have("7z");
  if (!seven && !have("bsdtar")) {
    std::fprintf(stderr, "neither 7z nor bsdtar is installed: no reference to measure against\n");
    return 1;
  }
  if (!have("7z")) {
    std::fprintf(stderr, "7z is needed to write the archives\n");
    return 1;
  }
  test::TempDir work;
  bench::remove_when_ended(work.path());
  const uint64_t total = mib << 20;
  make_documents(work / "docs", total);

  struct Kind {
    const char* name;
    const char* method;
  };
  const std::vector<Kind> kinds = {{"stored", "Copy"}, {"Deflate", "Deflate"}, {"Deflate64", "Deflate64"}};
  std::printf("%s\n", bench::machine_load().c_str());
  std::printf("%llu MiB per archive in 8 MiB files, medians of %d alternated rounds; reference: %s\n",
              static_cast<unsigned long long>(mib), rounds, seven ? "7z x" : "bsdtar -x");
  std::printf("%-10s %12s %12s %8s %14s %14s %8s\n", "archive", "ours MB/s", "ref MB/s", "ratio", "ours MB/cpu-s",
              "ref MB/cpu-s", "ratio");
  int below_goal = 0;
  for (const auto& k : kinds) {
    const fs::path archive = work / (std::string(k.name) + ".zip");
    if (run_quiet("cd '" + (work / "docs").string() + "' && 7z a -tzip -mmt=1 -mm=" + k.method + " '" +
                  archive.string() + "' .") != 0) {
      std::fprintf(stderr, "7z could not write the %s archive\n", k.name);
      return 1;
    }
    std::vector<double> ours_wall, ours_cpu, ref_wall, ref_cpu, wall_ratios, cpu_ratios;
    const fs::path out = work / "out";
    for (int r = 0; r < rounds; ++r) {
      // In turns, so both see the same load and the same page cache.
      fs::remove_all(out);
      fs::create_directories(out);
      const Timing a = time_ours(archive, out);
      fs::remove_all(out);
      fs::create_directories(out);
      const Timing b = seven ? time_reference({"7z", "x", "-y", "-mmt=1", "-o" + out.string(), archive.string()})
                             : time_reference({"bsdtar", "-x", "-f", archive.string(), "-C", out.string()});
      ours_wall.push_back(a.wall);
      ours_cpu.push_back(a.cpu);
      ref_wall.push_back(b.wall);
      ref_cpu.push_back(b.cpu);
      wall_ratios.push_back(b.wall / a.wall);
      cpu_ratios.push_back(b.cpu / a.cpu);
    }
    fs::remove_all(out);
    const double bytes = static_cast<double>(total);
    const double cpu_ratio = bench::median(cpu_ratios);
    std::printf("%-10s %12.0f %12.0f %8.2f %14.0f %14.0f %8.2f%s\n", k.name, bytes / MB / bench::median(ours_wall),
                bytes / MB / bench::median(ref_wall), bench::median(wall_ratios), bytes / MB / bench::median(ours_cpu),
                bytes / MB / bench::median(ref_cpu), cpu_ratio, cpu_ratio < 0.8 ? "  BELOW GOAL" : "");
    below_goal += cpu_ratio < 0.8;
  }
  std::printf("goal: every method at 0.8 or more of the reference per CPU second\n");
  return below_goal == 0 ? 0 : 2;
}

// Packs a generated log file (lines in the service's own format, XML bodies, varied ids and
// times) the way the writer thread does, and compares it with two anchors from the same run:
// Debian's `zip -6` on the same file, and a bare zlib level-6 raw deflate of the same bytes in
// memory. Prints time, archive size and peak memory, each as ours / anchor / ratio. Then packs
// many small finished files in one step (each into its own archive, flushed to disk before the
// files are deleted) against `zip -6` packing the same files into one archive.
// Usage: archive_bench [MiB (default 100)] [repetitions (default 3)] [small files (default 2000)]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/archive.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// CPU time of the calling thread: far less disturbed by other load on the machine than the
// wall clock, so both are printed.
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

double TimevalSeconds(const timeval& value) {
  return static_cast<double>(value.tv_sec) + value.tv_usec / 1e6;
}

// Best (smallest) wall and CPU time over the repetitions.
struct Timing {
  double wall = 1e9;
  double cpu = 1e9;
  void Keep(double new_wall, double new_cpu) {
    wall = std::min(wall, new_wall);
    cpu = std::min(cpu, new_cpu);
  }
};

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes `bytes` of log lines, streamed (the generator itself stays small in memory).
void GenerateLog(const std::string& path, std::size_t bytes) {
  static const char* const kCommands[] = {"AUTHINIT", "AUTHDONE", "AUTHTX", "STATUS", "CANCEL"};
  std::ofstream out(path, std::ios::binary);
  out << "\xEF\xBB\xBF";
  std::mt19937_64 random(20240315);
  std::size_t written = 3;
  long ms = 0;
  std::string line;
  char head[128];
  while (written < bytes) {
    ms += 1 + random() % 900;
    const long s = ms / 1000;
    const int port = 49152 + static_cast<int>(random() % 16000);
    const char* command = kCommands[random() % 5];
    std::snprintf(head, sizeof head, "2024.03.15 %02ld:%02ld:%02ld.%03ld [SER]    [127.0.0.1:%d ",
                  (s / 3600) % 24, (s / 60) % 60, s % 60, ms % 1000, port);
    line = head;
    char id[64];
    std::snprintf(id, sizeof id, "{%08X-%04X-4%03X-A%03X-%012llX}",
                  static_cast<unsigned>(random()), static_cast<unsigned>(random() & 0xFFFF),
                  static_cast<unsigned>(random() & 0xFFF), static_cast<unsigned>(random() & 0xFFF),
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    switch (random() % 3) {
      case 0:
        line += "/TerminalXMLCall] enter  <?xml version=\"1.0\" encoding=\"utf-8\"?><";
        line += command;
        line += "><Amount>" + std::to_string(random() % 100000) + "</Amount><Currency>EUR</Currency>"
                "<TerminalID>T" + std::to_string(1000 + random() % 50) + "</TerminalID><Receipt>" +
                std::to_string(random() % 1000000) + "</Receipt></" + command + ">\r\n";
        break;
      case 1:
        line += "/getjob] leave  <cmd id=\"";
        line += id;
        line += "\">\r\n\t<";
        line += command;
        line += " Amount=\"" + std::to_string(random() % 100000) + "\"/>\r\n</cmd>\r\n";
        break;
      default:
        line += "/putresult] enter  <result id=\"";
        line += id;
        line += "\"><AuthResult Code=\"" + std::to_string(random() % 100) +
                "\" Card=\"****" + std::to_string(1000 + random() % 9000) +
                "\" Text=\"Approved\"/></result>\r\n";
        break;
    }
    out << line;
    written += line.size();
  }
}

struct ChildRun {
  double seconds = 0;
  double cpu_seconds = 0;
  long peak_rss_kib = 0;
};

ChildRun RunChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[0] + " failed");
  }
  return {Seconds(start), TimevalSeconds(usage.ru_utime) + TimevalSeconds(usage.ru_stime),
          usage.ru_maxrss};
}

// Bare zlib: raw deflate (no container), level 6, default window and memory level.
Timing DeflateInMemory(const std::vector<unsigned char>& data, std::size_t* compressed) {
  std::vector<unsigned char> out(1 << 18);
  z_stream stream{};
  const auto start = Clock::now();
  const double cpu_start = CpuSeconds();
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  stream.next_in = const_cast<unsigned char*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  *compressed = 0;
  int result;
  do {
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    result = deflate(&stream, Z_FINISH);
    *compressed += out.size() - stream.avail_out;
  } while (result == Z_OK);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate");
  Timing timing;
  timing.Keep(Seconds(start), CpuSeconds() - cpu_start);
  return timing;
}

void Print(const char* what, double ours, double anchor, const char* anchor_name,
           const char* unit) {
  std::printf("%-28s ours %10.3f %s | %-14s %10.3f %s | ratio %.3f\n", what, ours, unit,
              anchor_name, anchor, unit, ours / anchor);
}

// Packs `count` small finished files of the family in one step, against one `zip -6` run over
// the same files; best wall time of `repetitions`.
void SmallFiles(const std::string& folder, int count, int repetitions) {
  quillet::log::ArchiveFamily family;
  family.log_folder = folder + "/small";
  family.name_prefix = "quillet_1220_";
  family.extension = ".log";
  family.current_file_name = family.log_folder + "/quillet_1220_2024-03-16.log";
  family.archive_folder = folder + "/small.archive";
  family.rotate_count = 999;
  family.indexed = true;
  const std::string anchor_zip = folder + "/small_anchor.zip";
  Timing ours, zip;
  for (int r = 0; r < repetitions; ++r) {
    fs::remove_all(family.log_folder);
    fs::remove_all(family.archive_folder);
    fs::create_directories(family.log_folder);
    std::vector<std::string> zip_command = {"zip", "-6", "-q", "-X", "-j", anchor_zip};
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/quillet_1220_2019-01-01_%06d.log", i);
      const std::string path = family.log_folder + name;
      std::ofstream(path, std::ios::binary) << "2019.01.01 00:00:00.000 [SER]    line " << i
                                            << "\r\n";
      zip_command.push_back(path);
    }
    // Old files have long been on the disk: neither side pays for writing them out.
    {
      const int folder_fd = open(family.log_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder_fd < 0 || syncfs(folder_fd) != 0) throw std::runtime_error("syncfs");
      close(folder_fd);
    }
    fs::remove(anchor_zip);
    const ChildRun child = RunChild(zip_command);
    zip.Keep(child.seconds, child.cpu_seconds);

    const auto start = Clock::now();
    const double cpu_start = CpuSeconds();
    quillet::log::ArchiveOldFiles(family);
    ours.Keep(Seconds(start), CpuSeconds() - cpu_start);
  }
  std::printf("%d small files, each into its own archive (target: under 3 s)\n", count);
  Print("wall time vs zip -6 (one zip)", ours.wall, zip.wall, "zip -6", "s");
  Print("cpu time vs zip -6 (one zip)", ours.cpu, zip.cpu, "zip -6", "s");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
  const int small_files = argc > 3 ? std::atoi(argv[3]) : 2000;
  std::string folder = (fs::temp_directory_path() / "archive_bench.XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return 1;

  quillet::log::ArchiveFamily family;
  family.log_folder = folder;
  family.name_prefix = "quillet_1220_";
  family.extension = ".log";
  family.current_file_name = folder + "/quillet_1220_2024-03-16.log";
  family.archive_folder = folder + "/quillet.logs.archive";
  family.indexed = true;
  const std::string master = folder + "/master.data";
  const std::string log_file = folder + "/quillet_1220_2024-03-15.log";
  const std::string ours_zip = quillet::log::ArchiveName(family.archive_folder, log_file);
  const std::string anchor_zip = folder + "/anchor.zip";
  const std::vector<std::string> zip_command = {"zip", "-6", "-q", "-X", "-j", anchor_zip, master};

  GenerateLog(master, mib << 20);
  const auto file_size = fs::file_size(master);
  std::printf("log file: %.1f MiB, %d repetitions (best of)\n", file_size / 1048576.0,
              repetitions);

  // The step deletes the packed file: each run gets a second name of the same bytes.
  auto run_ours = [&](Timing* timing) {
    if (link(master.c_str(), log_file.c_str()) != 0) throw std::runtime_error("link");
    const auto start = Clock::now();
    const double cpu_start = CpuSeconds();
    quillet::log::ArchiveOldFiles(family);
    timing->Keep(Seconds(start), CpuSeconds() - cpu_start);
  };

  // Memory first, before this process holds the file in memory for the zlib anchor.
  Timing ours, zip, zlib;
  const long rss_before = PeakRssKib();
  run_ours(&ours);
  const long rss_delta = PeakRssKib() - rss_before;
  fs::remove(ours_zip);
  const long zip_rss = RunChild(zip_command).peak_rss_kib;

  std::vector<unsigned char> bytes(file_size);
  {
    std::ifstream in(master, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Interleaved, so that a change of load on the machine meets all three alike.
  std::uintmax_t ours_size = 0, zip_size = 0;
  std::size_t zlib_size = 0;
  for (int i = 0; i < repetitions; ++i) {
    run_ours(&ours);
    ours_size = fs::file_size(ours_zip);
    fs::remove(ours_zip);

    fs::remove(anchor_zip);
    const ChildRun child = RunChild(zip_command);
    zip.Keep(child.seconds, child.cpu_seconds);
    zip_size = fs::file_size(anchor_zip);

    const Timing in_memory = DeflateInMemory(bytes, &zlib_size);
    zlib.Keep(in_memory.wall, in_memory.cpu);
  }

  Print("wall time vs zip -6", ours.wall, zip.wall, "zip -6", "s");
  Print("wall time vs bare zlib 6", ours.wall, zlib.wall, "zlib", "s");
  Print("cpu time vs zip -6", ours.cpu, zip.cpu, "zip -6", "s");
  Print("cpu time vs bare zlib 6", ours.cpu, zlib.cpu, "zlib", "s");
  Print("archive size vs zip -6", ours_size / 1048576.0, zip_size / 1048576.0, "zip -6", "MiB");
  Print("size vs raw deflate", ours_size / 1048576.0, zlib_size / 1048576.0, "zlib", "MiB");
  Print("peak RSS growth vs zip -6", rss_delta / 1024.0, zip_rss / 1024.0, "zip -6 peak", "MiB");
  SmallFiles(folder, small_files, repetitions);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}

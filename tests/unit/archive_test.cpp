/*
 * Tests the log archiving functions of log/archive.h against real files in a fresh temporary
 * folder. The fixture makes a logs folder and an indexed family with prefix "quillet_1220_", whose
 * current file is the 2024-03-16 log and whose archives go to quillet.logs.archive inside the logs
 * folder. Each test writes log, archive or work files with chosen contents and modification times,
 * runs ArchiveOldFiles, PruneArchives or ArchiveStep, and compares folder listings and archive
 * contents. ReadArchive checks archives through libzip and through the raw bytes of the first
 * local header; RunTool and RunUnprivileged check them with external tools and as a non-root user.
 */
#include "log/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/local_time.h"
#include "tests/support/temp_dir.h"

namespace quillet::log {
namespace {

namespace fs = std::filesystem;

// Local time -> time_t, for stamps whose DOS form the tests know.
time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  // MakeLocalTm leaves tm_isdst at -1, so mktime decides whether daylight saving applies on that
  // date, and the stamp matches the local time the archiver reads back.
  std::tm local = quillet::testing::MakeLocalTm(year, month, day, hour, minute, second);
  return mktime(&local);
}

using ::quillet::testing::ReadFile;

// Writes `content` to `path`; with `mtime` set, the file gets that modification time.
void WriteFile(const std::string& path, const std::string& content, time_t mtime = 0) {
  ::quillet::testing::WriteFile(path, content);
  // Zero means keep the time the write just gave the file.
  if (mtime != 0) {
    // utimbuf holds the access time and then the modification time; both are set to the stamp.
    utimbuf times{mtime, mtime};
    ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
  }
}

// A set, so tests compare listings without regard to order and can read the smallest name with
// begin().
std::set<std::string> Names(const std::string& folder) {
  const std::vector<std::string> names = ::quillet::testing::ListDir(folder);
  return {names.begin(), names.end()};
}

// What a test needs to know about an archive: read back with libzip, and the raw local header.
struct ArchiveInfo {
  // False when libzip refused the file; the header fields below may still be filled from the raw
  // bytes.
  bool opened = false;
  zip_int64_t entries = 0;
  std::string name;
  zip_uint64_t size = 0;
  // The method as libzip reports it, checked next to the local header's own method.
  uint16_t method = 0;
  std::string content;
  uint16_t local_flags = 0;   // general-purpose bits of the first local header
  uint16_t local_method = 0;  // compression method of the first local header
  // The DOS time and date words of the first local header, as stored, not converted.
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
};

// Reads a little-endian 16-bit value at `at`. Each byte goes through unsigned char first so that
// bytes above 0x7F are not sign-extended; for the bytes 0x14 0x00 the result is 20.
uint16_t Le16(const std::string& bytes, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

ArchiveInfo ReadArchive(const std::string& path) {
  ArchiveInfo info;
  const std::string bytes = ReadFile(path);
  // 30 bytes is the fixed part of a local header; the flags, method, time and date sit at offsets
  // 6, 8, 10 and 12 from its start.
  if (bytes.size() >= 30 && bytes.compare(0, 4, "PK\x03\x04") == 0) {
    info.local_flags = Le16(bytes, 6);
    info.local_method = Le16(bytes, 8);
    info.dos_time = Le16(bytes, 10);
    info.dos_date = Le16(bytes, 12);
  }
  int error = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency, so a truncated or damaged archive
  // does not open and opened stays false.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) return info;
  info.opened = true;
  info.entries = zip_get_num_entries(archive, 0);
  zip_stat_t st;
  zip_stat_init(&st);
  // ZIP_FL_ENC_RAW gives the entry name's bytes as stored, so the encoding tests compare exactly
  // the bytes written.
  if (info.entries >= 1 && zip_stat_index(archive, 0, ZIP_FL_ENC_RAW, &st) == 0) {
    info.name = st.name;
    info.size = st.size;
    info.method = st.comp_method;
    if (zip_file_t* file = zip_fopen_index(archive, 0, 0)) {
      // Sized from the stat; the read may return fewer bytes, and only those are kept.
      std::string data(st.size, '\0');
      const zip_int64_t got = zip_fread(file, data.data(), data.size());
      if (got >= 0) info.content = data.substr(0, static_cast<std::size_t>(got));
      zip_fclose(file);
    }
  }
  // The archive was opened read-only, so discarding only frees the handle.
  zip_discard(archive);
  return info;
}

// Runs a shell command; returns its exit status and fills `output` with stdout and stderr.
int RunTool(const std::string& command, std::string* output) {
  // stderr is folded into the pipe so that a tool's complaint appears in the failure output.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, got);
  // pclose returns the wait status, which is 0 only when the command exited with 0; -1 above means
  // the shell could not be started.
  return pclose(pipe);
}

bool HaveTool(const std::string& name) {
  std::string ignored;
  // command -v exits with 0 only when the shell finds the program.
  return RunTool("command -v " + name, &ignored) == 0;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path().string();
    logs_ = root_ + "/logs";
    // The logs folder sits below the temporary folder, so tests can also put files beside it in
    // root_.
    fs::create_directory(logs_);
    // Every TEST_F starts with this indexed family; a test may change its members before calling
    // the archiver.
    family_ = Family("quillet_1220_", true);
  }
  void TearDown() override {
    // A test may have taken the owner's rights away: the folder must be removable again.
    std::error_code ignored;
    // TearDown runs before dir_ is destroyed, so TempDir's recursive removal can enter the folder
    // again.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
  }

  ArchiveFamily Family(const std::string& prefix, bool indexed) const {
    ArchiveFamily family;
    family.log_folder = logs_;
    family.name_prefix = prefix;
    family.extension = ".log";
    // The 2024-03-16 file is the family's current log, which the tests expect the archiver never
    // to pack.
    family.current_file_name = logs_ + "/" + prefix + "2024-03-16.log";
    family.archive_folder = logs_ + "/quillet.logs.archive";
    family.rotate_count = 30;
    family.indexed = indexed;
    return family;
  }
  std::string Log(const std::string& name) const { return logs_ + "/" + name; }
  // The archive path for a log file name: that name plus .zip in the family's archive folder.
  std::string Zip(const std::string& name) const {
    return family_.archive_folder + "/" + name + ".zip";
  }

  ::quillet::testing::TempDir dir_{"archive_test"};
  std::string root_;
  std::string logs_;
  ArchiveFamily family_;
};

TEST(ArchiveNamesTest, FolderAndArchiveNames) {
  struct Row {
    const char* name;
    std::string got;
    std::string want;
  };
  // Each expected folder is the log file's folder, plus the executable's name without its last
  // extension, plus .logs.archive; for q.v2.bin that gives q.v2.logs.archive.
  const Row rows[] = {
      {"exe without extension", ArchiveFolder("/opt/q/quillet_1220.log", "/opt/q/quillet"),
       "/opt/q/quillet.logs.archive"},
      {"exe extension replaced", ArchiveFolder("/opt/q/app_1220.log", "/opt/q/app.exe"),
       "/opt/q/app.logs.archive"},
      {"only the last extension", ArchiveFolder("/var/l/q.log", "/opt/bin/q.v2.bin"),
       "/var/l/q.v2.logs.archive"},
      {"log folder, not exe folder", ArchiveFolder("/var/log/q/quillet.log", "/usr/bin/quillet"),
       "/var/log/q/quillet.logs.archive"},
      {"archive name drops the folder",
       ArchiveName("/var/a.logs.archive", "/var/log/app_1220_2024-03-15.log"),
       "/var/a.logs.archive/app_1220_2024-03-15.log.zip"},
  };
  for (const Row& row : rows) {
    // Names the failing row, since all rows share one EXPECT_EQ.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

TEST_F(ArchiveTest, PacksFinishedFilesAndSkipsCurrentOthersAndFolders) {
  // An odd second, so the DOS time below must round it down to 12.
  const time_t stamp = LocalTime(2024, 3, 14, 10, 11, 13);
  const std::string old_day = "quillet_1220_2024-03-14.log";
  const std::string part = "quillet_1220_2024-03-15_101112.log";
  const std::string day = "quillet_1220_2024-03-15.log";
  const std::string current = "quillet_1220_2024-03-16.log";
  const std::string other_port = "quillet_1221_2024-03-14.log";
  std::string big;
  // Lines with varying ids, up to about 300000 bytes: large enough to show deflate at work, and
  // repetitive enough to shrink below a quarter of the size.
  for (int i = 0; big.size() < 300000; ++i) {
    big += "2024.03.14 10:11:13.123 [SER]    [127.0.0.1:54321 /TerminalXMLCall] enter  <AUTHINIT "
           "id=\"" + std::to_string(i * 7919 % 100003) + "\"/>\r\n";
  }
  WriteFile(Log(old_day), "\xEF\xBB\xBFold day\r\n", stamp);
  WriteFile(Log(part), big, stamp);
  // An empty finished log must still get an archive, with an empty entry.
  WriteFile(Log(day), "", stamp);
  WriteFile(Log(current), "today\r\n");
  WriteFile(Log(other_port), "other port\r\n");
  WriteFile(Log("unrelated.txt"), "x");
  // A folder and a FIFO named like family logs must be left alone, because the step must not treat
  // them as files to read.
  fs::create_directory(Log("quillet_1220_folder.log"));
  ASSERT_EQ(mkfifo(Log("quillet_1220_fifo.log").c_str(), 0600), 0);
  const std::string contents[] = {"\xEF\xBB\xBFold day\r\n", big, ""};

  ArchiveOldFiles(family_);

  // Only the three finished logs of this family leave the folder; the current log, another
  // family's file and the entries that are not regular files stay.
  EXPECT_EQ(Names(logs_),
            (std::set<std::string>{current, other_port, "unrelated.txt", "quillet_1220_folder.log",
                                   "quillet_1220_fifo.log", "quillet.logs.archive"}));
  EXPECT_EQ(Names(family_.archive_folder),
            (std::set<std::string>{old_day + ".zip", part + ".zip", day + ".zip"}));
  struct stat st;
  ASSERT_EQ(stat(family_.archive_folder.c_str(), &st), 0);
  // The archive folder must have mode 0750, and each archive must have mode 0640 below.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  const std::string names[] = {old_day, part, day};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const ArchiveInfo info = ReadArchive(Zip(names[i]));
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.entries, 1);
    EXPECT_EQ(info.name, names[i]);
    EXPECT_EQ(info.size, contents[i].size());
    EXPECT_EQ(info.content, contents[i]);
    EXPECT_EQ(info.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(info.local_method, ZIP_CM_DEFLATE);
    // Bit 11 of the general-purpose flags is the ZIP UTF-8 name flag; a plain ASCII name must not
    // set it.
    EXPECT_EQ(info.local_flags & (1u << 11), 0u);
    // 2024-03-14 10:11:13 local: DOS keeps even seconds.
    EXPECT_EQ(info.dos_date, ((2024 - 1980) << 9) | (3 << 5) | 14);
    // Worked: the time is (10 << 11) | (11 << 5) | 6 = 20838, and the date is (44 << 9) | (3 << 5)
    // | 14 = 22638.
    EXPECT_EQ(info.dos_time, (10 << 11) | (11 << 5) | (12 / 2));
    ASSERT_EQ(stat(Zip(names[i]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  // Shows that the entry is really compressed and not only labeled deflate.
  EXPECT_LT(fs::file_size(Zip(part)), big.size() / 4) << "deflate did not compress";
}

TEST_F(ArchiveTest, ArchiveFolderIsCreatedOnlyWhenTheFamilyHasFiles) {
  WriteFile(Log("quillet_1221_2024-03-14.log"), "other family");
  // Only a file of another family exists here, so no archive folder may appear.
  ArchiveOldFiles(family_);
  EXPECT_FALSE(fs::exists(family_.archive_folder));

  WriteFile(family_.current_file_name, "today");
  // The parents of the new folder do not exist yet, so creation must make the whole chain.
  family_.archive_folder = root_ + "/deeper/still/quillet.logs.archive";
  // The family now has a file, its current log: that is enough to create the folder, though
  // nothing is packed.
  ArchiveOldFiles(family_);
  EXPECT_TRUE(fs::is_directory(family_.archive_folder));
  EXPECT_TRUE(Names(family_.archive_folder).empty());
  EXPECT_TRUE(fs::exists(family_.current_file_name));
}

TEST_F(ArchiveTest, EntryNameEncodingFlag) {
  struct Row {
    const char* name;
    std::string prefix;
    bool utf8_flag;
  };
  // The flag must be set for valid UTF-8 and for a name holding DEL, and clear for plain ASCII and
  // for bytes that do not form UTF-8.
  const Row rows[] = {
      {"plain ascii", "quillet_", false},
      {"utf-8 name", "quill\xC3\xA9t_", true},
      {"DEL is above 126", "quil\x7Flet_", true},
      {"bytes that are not utf-8", "quill\xE9t_", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Not indexed, so the prefix plus a date is an own name; each row has its own prefix, so no
    // two rows share an archive name.
    ArchiveFamily family = Family(row.prefix, false);
    const std::string name = row.prefix + "2024-03-14.log";
    WriteFile(Log(name), "line\r\n");
    ArchiveOldFiles(family);
    const ArchiveInfo info = ReadArchive(family.archive_folder + "/" + name + ".zip");
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.name, name);
    EXPECT_EQ((info.local_flags & (1u << 11)) != 0, row.utf8_flag);
    EXPECT_FALSE(fs::exists(Log(name)));
  }
}

TEST_F(ArchiveTest, ArchivesPassUnzipAndZipinfo) {
  // Skipped, not failed, where the tools are missing.
  if (!HaveTool("unzip") || !HaveTool("zipinfo")) GTEST_SKIP() << "unzip/zipinfo not installed";
  const std::string names[] = {"quillet_1220_2024-03-13.log", "quillet_1220_2024-03-14.log"};
  std::string lines;
  std::mt19937 random(7);
  // Seeded, so every run packs the same 20000 random ids.
  for (int i = 0; i < 20000; ++i) lines += "id=" + std::to_string(random()) + "\r\n";
  // The empty file checks that the tools accept an archive whose only entry is empty.
  WriteFile(Log(names[0]), "");
  WriteFile(Log(names[1]), lines);
  ArchiveOldFiles(family_);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string output;
    // unzip -t decompresses each entry and checks its CRC without writing anything.
    EXPECT_EQ(RunTool("unzip -t '" + Zip(name) + "'", &output), 0) << output;
    EXPECT_NE(output.find("No errors detected"), std::string::npos) << output;
    output.clear();
    EXPECT_EQ(RunTool("zipinfo -v '" + Zip(name) + "'", &output), 0) << output;
    // zipinfo -v prints the method in this padded form; the spacing is part of the match.
    EXPECT_NE(output.find("compression method:                             deflated"),
              std::string::npos)
        << output;
  }
}

TEST_F(ArchiveTest, PruneKeepsNewestByCaseInsensitiveNameAndOnlyItsFamily) {
  fs::create_directories(family_.archive_folder);
  const std::vector<std::string> own = {
      "quillet_1220_2024-03-14.log.zip",        "quillet_1220_2024-03-15.log.1.zip",
      "quillet_1220_2024-03-15.log.zip",        "quillet_1220_2024-03-15_101112.log.zip",
      "quillet_1220_a.log.zip",                 "quillet_1220_B.log.zip",
      "quillet_1220_c.log.zip",
  };
  const std::vector<std::string> foreign = {
      "quillet_1221_2024-03-01.log.zip", "quillet_2024-03-01.log.zip", "notes.zip",
      "quillet_1220_2024-03-01.log.zip.AbC123",  // a work file is not an archive
  };
  for (const auto& name : own) WriteFile(family_.archive_folder + "/" + name, "x");
  for (const auto& name : foreign) WriteFile(family_.archive_folder + "/" + name, "x");
  // A folder named like an archive is neither counted nor deleted.
  fs::create_directory(family_.archive_folder + "/quillet_1220_2024-03-02.log.zip");

  // Seven own archives and a count of two: five must go.
  family_.rotate_count = 2;
  PruneArchives(family_);

  // Oldest dates first, a day's ".1" before its plain name and both before its parts; then
  // a < B < c without regard to case, so "B" stays (byte order would have kept "a").
  std::set<std::string> want(foreign.begin(), foreign.end());
  want.insert({"quillet_1220_2024-03-02.log.zip", "quillet_1220_B.log.zip",
               "quillet_1220_c.log.zip"});
  EXPECT_EQ(Names(family_.archive_folder), want);

  family_.rotate_count = 30;
  PruneArchives(family_);
  // With no more own archives than the count, pruning deletes nothing.
  EXPECT_EQ(Names(family_.archive_folder), want);
}

TEST_F(ArchiveTest, FamilyWithoutIndexTakesOnlyItsOwnDatedNames) {
  ArchiveFamily plain = Family("quillet_", false);
  const std::string own[] = {"quillet_2024-03-14.log", "quillet_2024-03-14_235959.log"};
  // Own names are the prefix, a date, and optionally an underscore with six digits of time; "_10"
  // has only two digits, and the indexed names do not match the plain family.
  const std::string not_own[] = {"quillet_1220_2024-03-14.log", "quillet_1220_2024-03-14_101112.log",
                                 "quillet_notes.log", "quillet_2024-03-14_10.log"};
  for (const auto& name : own) WriteFile(Log(name), name);
  for (const auto& name : not_own) WriteFile(Log(name), name);
  ArchiveOldFiles(plain);
  for (const auto& name : own) {
    EXPECT_FALSE(fs::exists(Log(name))) << name;
    // Each log holds its own name, so every archive can be traced to the right file.
    EXPECT_EQ(ReadArchive(plain.archive_folder + "/" + name + ".zip").content, name);
  }
  for (const auto& name : not_own) EXPECT_TRUE(fs::exists(Log(name))) << name;

  // Pruning the family without index leaves the indexed family's archives alone.
  for (int day = 1; day <= 5; ++day) {
    const std::string date = "2024-02-0" + std::to_string(day);
    WriteFile(plain.archive_folder + "/quillet_1220_" + date + ".log.zip", "x");
    WriteFile(plain.archive_folder + "/quillet_" + date + ".log.zip", "x");
  }
  // Own archives are now the five February days and the two March files; a count of 1 keeps only
  // the 03-14 time-suffixed file, which sorts after its plain day.
  plain.rotate_count = 1;
  PruneArchives(plain);
  std::set<std::string> want = {"quillet_2024-03-14_235959.log.zip"};
  for (int day = 1; day <= 5; ++day) {
    want.insert("quillet_1220_2024-02-0" + std::to_string(day) + ".log.zip");
  }
  EXPECT_EQ(Names(plain.archive_folder), want);
}

TEST_F(ArchiveTest, LeftoversOfAnInterruptedStepAreReplaced) {
  struct Row {
    const char* name;
    std::string leftover;  // bytes already at the archive's name
  };
  const Row rows[] = {
      {"partial zip", "PK\x03\x04\x14\x00\x00\x00\x08\x00"},
      {"empty file", ""},
      {"not a zip", "garbage garbage garbage"},
  };
  fs::create_directories(family_.archive_folder);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "quillet_1220_2024-03-14.log";
    WriteFile(Log(name), "the log\r\n");
    WriteFile(Zip(name), row.leftover);
    // The suffix .~work~ plus six letters or digits is the form of work file the step removes.
    const std::string temp = Zip(name) + ".~work~Ab12Cd";
    WriteFile(temp, "work file of an interrupted step");
    ArchiveOldFiles(family_);
    // The leftover at the archive name is replaced by a real archive of the log.
    EXPECT_EQ(ReadArchive(Zip(name)).content, "the log\r\n");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(Log(name)));
    // The listing is checked after every row, so nothing from an earlier row may survive.
    EXPECT_EQ(Names(family_.archive_folder), std::set<std::string>{name + ".zip"});
  }
}

TEST_F(ArchiveTest, RecurringNameReplacesOwnArchiveAndKeepsAnotherFiles) {
  const std::string name = "quillet_1220_2024-03-14.log";
  const time_t stamp = LocalTime(2024, 3, 14, 23, 59, 58);
  WriteFile(Log(name), "first\r\n", stamp);
  ArchiveOldFiles(family_);

  // Stopped after the archive was complete, before the delete: the same file is back.
  WriteFile(Log(name), "first\r\n", stamp);
  // Same name, content and time as the archived file, so its own archive is replaced and no
  // numbered one is added.
  ArchiveOldFiles(family_);
  EXPECT_EQ(Names(family_.archive_folder), std::set<std::string>{name + ".zip"});
  EXPECT_FALSE(fs::exists(Log(name)));

  // A different file under the same name (clock set back): both archives stay.
  WriteFile(Log(name), "second\r\n", stamp);
  // Same name and time but other content: the first archive stays and this file gets .1.
  ArchiveOldFiles(family_);
  WriteFile(Log(name), "third!!\r\n", stamp);  // same size as "first", other time below
  utimbuf times{stamp + 60, stamp + 60};
  // A new time makes this file differ from both archives, so it gets .2.
  ASSERT_EQ(utime(Log(name).c_str(), &times), 0);
  ArchiveOldFiles(family_);
  // And the second one again, as if its delete had failed: replaces its own ".1".
  WriteFile(Log(name), "second\r\n", stamp);
  // This file matches the .1 archive, which is rewritten, so no .3 appears.
  ArchiveOldFiles(family_);

  EXPECT_EQ(Names(family_.archive_folder),
            (std::set<std::string>{name + ".zip", name + ".1.zip", name + ".2.zip"}));
  EXPECT_EQ(ReadArchive(Zip(name)).content, "first\r\n");
  EXPECT_EQ(ReadArchive(family_.archive_folder + "/" + name + ".1.zip").content, "second\r\n");
  EXPECT_EQ(ReadArchive(family_.archive_folder + "/" + name + ".2.zip").content, "third!!\r\n");
  EXPECT_FALSE(fs::exists(Log(name)));

  // The numbered archives belong to the family and sort next to their original.
  family_.rotate_count = 2;
  // Count 2 of three archives: .1 sorts first and is removed, while .2 and the plain name stay.
  PruneArchives(family_);
  EXPECT_EQ(Names(family_.archive_folder),
            (std::set<std::string>{name + ".2.zip", name + ".zip"}));
}

TEST_F(ArchiveTest, UncreatableArchiveFolderFailsAndKeepsTheLogFiles) {
  WriteFile(root_ + "/plainfile", "x");
  // No folder can be made below a regular file, so creating the archive folder fails.
  family_.archive_folder = root_ + "/plainfile/quillet.logs.archive";
  WriteFile(Log("quillet_1220_2024-03-14.log"), "keep me");
  try {
    ArchiveOldFiles(family_);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The error text must name the folder that could not be made.
    EXPECT_NE(std::string(e.what()).find(family_.archive_folder), std::string::npos) << e.what();
  }
  // The log stays untouched when there is nowhere to put its archive.
  EXPECT_EQ(ReadFile(Log("quillet_1220_2024-03-14.log")), "keep me");
}

// Runs `body` as an unprivileged user when the tests run as root (permission bits do not stop
// root), else in this process. Returns the text of the error `body` threw, empty if none.
template <typename Body>
std::string RunUnprivileged(const std::string& folder, Body body) {
  // When not root, permission bits already apply, so body runs here and any exception text becomes
  // the result.
  if (geteuid() != 0) {
    try {
      body();
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
  // The recursive iterator does not yield the folder itself, hence the separate chown after the
  // loop; everything is given uid and gid 65534 so the child may write there.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (chown(entry.path().c_str(), 65534, 65534) != 0) return "chown failed";
  }
  if (chown(folder.c_str(), 65534, 65534) != 0) return "chown failed";
  int pipe_fds[2];
  // The child's error text comes back over this pipe, since its exceptions cannot reach this
  // process.
  if (pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    std::string message;
    // Group first: once setuid gives up root, setgid would no longer be allowed.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      message = "setuid failed";
    } else {
      try {
        body();
      } catch (const std::exception& e) {
        message = e.what();
      }
    }
    const ssize_t written = write(pipe_fds[1], message.data(), message.size());
    // _exit skips the atexit handlers and static destructors the forked copy inherited, including
    // the test framework's.
    _exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  // The parent closes its write end so that read sees end-of-file once the child has exited.
  close(pipe_fds[1]);
  std::string message;
  char buffer[512];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) message.append(buffer, got);
  close(pipe_fds[0]);
  int status = 0;
  // Reaps the child; the text read from the pipe is the result.
  waitpid(child, &status, 0);
  return message;
}

// One file that cannot be packed used to end the step: nothing after it was packed, ever.
TEST_F(ArchiveTest, UnreadableLogFileIsSkippedAndTheOthersArePacked) {
  const std::string first = Log("quillet_1220_2024-03-13.log");
  const std::string second = Log("quillet_1220_2024-03-14.log");
  WriteFile(first, "unreadable");
  WriteFile(second, "after it");
  // Mode 0 denies reading to every user but root, which is why the step runs through
  // RunUnprivileged.
  ASSERT_EQ(chmod(first.c_str(), 0), 0);

  const std::string error = RunUnprivileged(root_, [&] { ArchiveOldFiles(family_); });
  // The error names the file and the system's reason.
  EXPECT_NE(error.find(first), std::string::npos) << error;
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  // Exactly one file failed, so the text must be a single line.
  EXPECT_EQ(error.find('\n'), std::string::npos) << "one line per failed file: " << error;
  EXPECT_TRUE(fs::exists(first));
  // The file after the unreadable one is still packed.
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(ReadArchive(Zip("quillet_1220_2024-03-14.log")).content, "after it");

  // A later step packs it once the file can be read.
  ASSERT_EQ(chmod(first.c_str(), 0640), 0);
  // This second step runs in this process, and the file is now readable, so it is packed.
  ArchiveOldFiles(family_);
  EXPECT_EQ(ReadArchive(Zip("quillet_1220_2024-03-13.log")).content, "unreadable");
  EXPECT_FALSE(fs::exists(first));
}

// A file of 4 GiB or more cannot go into a plain ZIP: it is skipped before anything is read,
// and the files after it are packed.
TEST_F(ArchiveTest, FileTooLargeForAnArchiveIsSkippedAtOnce) {
  const std::string big = Log("quillet_1220_2024-03-13.log");
  {
    // The stream closes at the end of the braces, before the file is resized.
    std::ofstream(big, std::ios::binary) << "x";
  }
  fs::resize_file(big, (uint64_t{1} << 32) + 10);  // sparse: costs no disk space
  WriteFile(Log("quillet_1220_2024-03-14.log"), "small");
  std::string error;
  try {
    // The skipped file surfaces as an exception, while the checks below show that the small file
    // was still packed.
    ArchiveOldFiles(family_);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_NE(error.find(big), std::string::npos) << error;
  EXPECT_NE(error.find("4 GiB"), std::string::npos) << error;
  EXPECT_TRUE(fs::exists(big));
  EXPECT_EQ(ReadArchive(Zip("quillet_1220_2024-03-14.log")).content, "small");
  // Only the small file's archive exists: nothing, partial or whole, is left for the big one.
  EXPECT_EQ(Names(family_.archive_folder),
            std::set<std::string>{"quillet_1220_2024-03-14.log.zip"});
}

// Archives grew past the count without bound while one file failed at every step.
TEST_F(ArchiveTest, StepPrunesAlsoWhenAFileCannotBePacked) {
  fs::create_directories(family_.archive_folder);
  for (int day = 1; day <= 12; ++day) {
    char name[64];
    // %02d gives two-digit days, so the byte order of these names is date order.
    std::snprintf(name, sizeof name, "quillet_1220_2024-02-%02d.log.zip", day);
    WriteFile(family_.archive_folder + "/" + name, "old");
  }
  family_.rotate_count = 10;
  const std::string bad = Log("quillet_1220_2024-03-13.log");
  WriteFile(bad, "unreadable");
  ASSERT_EQ(chmod(bad.c_str(), 0), 0);
  // ArchiveStep both packs and prunes; the unreadable file's error still reaches the caller.
  const std::string error = RunUnprivileged(root_, [&] { ArchiveStep(family_); });
  EXPECT_NE(error.find(bad), std::string::npos) << error;
  const std::set<std::string> kept = Names(family_.archive_folder);
  // Twelve archives and a count of 10: days 01 and 02 go, so day 03 is the smallest name left.
  EXPECT_EQ(kept.size(), 10u);
  EXPECT_EQ(*kept.begin(), "quillet_1220_2024-02-03.log.zip");
}

// Any "<archive>.zip." plus six characters used to be taken for a work file and deleted.
TEST_F(ArchiveTest, FilesNamedLikeWorkFilesButNotOursAreKept) {
  fs::create_directories(family_.archive_folder);
  const std::string zip = Zip("quillet_1220_2024-01-01.log");
  const std::string own = zip + ".~work~Qx3z9A";
  // Not ours: another suffix, no ~work~ marker, only five characters after the marker, and a '-'
  // among the six.
  const std::vector<std::string> foreign = {zip + ".backup", zip + ".Ab12Cd",
                                            zip + ".~work~Ab12C", zip + ".~work~Ab-2Cd"};
  WriteFile(own, "left by an interrupted step");
  for (const auto& path : foreign) WriteFile(path, "someone else's");
  // A folder carrying the marker must not be removed either.
  fs::create_directory(zip + ".~work~Folder");
  // A family log to pack, so the step works in this archive folder.
  WriteFile(Log("quillet_1220_2024-03-14.log"), "x");
  ArchiveOldFiles(family_);
  EXPECT_FALSE(fs::exists(own));
  for (const auto& path : foreign) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_directory(zip + ".~work~Folder"));
}

TEST_F(ArchiveTest, StopRequestEndsTheStepBeforeTheNextFile) {
  WriteFile(Log("quillet_1220_2024-03-13.log"), "a");
  WriteFile(Log("quillet_1220_2024-03-14.log"), "b");
  std::atomic<bool> stop{true};
  // The step reads the flag through this pointer; set before the call, it lets no file be packed.
  family_.stop = &stop;
  ArchiveOldFiles(family_);
  EXPECT_TRUE(fs::exists(Log("quillet_1220_2024-03-13.log")));
  EXPECT_TRUE(fs::exists(Log("quillet_1220_2024-03-14.log")));
  stop = false;
  // With the flag cleared, the next step packs both files.
  ArchiveOldFiles(family_);
  EXPECT_FALSE(fs::exists(Log("quillet_1220_2024-03-13.log")));
  EXPECT_FALSE(fs::exists(Log("quillet_1220_2024-03-14.log")));
}

TEST_F(ArchiveTest, FullDiskKeepsTheLogFileAndLeavesNoArchive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string small = root_ + "/small";
  fs::create_directory(small);
  // 64 KiB of space cannot hold an archive of 1 MiB of random bytes, which deflate cannot shrink.
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
  }
  family_.archive_folder = small + "/quillet.logs.archive";
  std::string noise(1 << 20, '\0');
  std::mt19937 random(11);
  // Seeded noise gives the same incompressible content on every run.
  for (char& c : noise) c = static_cast<char>(random());
  const std::string name = "quillet_1220_2024-03-14.log";
  WriteFile(Log(name), noise);

  std::string error;
  try {
    ArchiveOldFiles(family_);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  // Listed before unmounting: afterwards the empty folder under the mount point would show
  // instead, and the check would pass for nothing.
  const std::set<std::string> left = Names(family_.archive_folder);
  EXPECT_EQ(umount(small.c_str()), 0);
  EXPECT_NE(error.find(Log(name)), std::string::npos) << error;
  // The message carries the system's text for ENOSPC.
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(fs::file_size(Log(name)), noise.size());
  // Neither an archive nor a work file may remain in the archive folder.
  EXPECT_TRUE(left.empty()) << *left.begin();
}

TEST_F(ArchiveTest, PacksThousandsOfOldFilesInOneStep) {
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) {
    char name[64];
    // Six-digit time suffixes make 2000 distinct parts of one long-finished day.
    std::snprintf(name, sizeof name, "quillet_1220_2019-01-01_%06d.log", i);
    WriteFile(Log(name), name);
  }
  ArchiveOldFiles(family_);
  const std::set<std::string> archives = Names(family_.archive_folder);
  EXPECT_EQ(archives.size(), static_cast<std::size_t>(kFiles));
  // Only the archive folder remains in the logs folder.
  EXPECT_EQ(Names(logs_), std::set<std::string>{"quillet.logs.archive"});
  EXPECT_EQ(ReadArchive(Zip("quillet_1220_2019-01-01_001999.log")).content,
            "quillet_1220_2019-01-01_001999.log");

  family_.rotate_count = 30;
  PruneArchives(family_);
  const std::set<std::string> kept = Names(family_.archive_folder);
  ASSERT_EQ(kept.size(), 30u);
  // Worked: 2000 archives and a count of 30, so the names 001970 through 001999 stay.
  EXPECT_EQ(*kept.begin(), "quillet_1220_2019-01-01_001970.log.zip");
}

}  // namespace
}  // namespace quillet::log

#include "log/queued_write_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/local_time.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace quillet::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kBound = ::quillet::testing::kWaitBound;  // bound of every wait for a condition

using ::quillet::testing::ListDir;
using ::quillet::testing::ReadFile;
using ::quillet::testing::TempDir;
using ::quillet::testing::WriteFile;

// A settable local time; with `tick` set, every reading advances it by one second.
class FakeClock {
 public:
  void Set(int year, int month, int day, int hour = 10, int minute = 11, int second = 12) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = ::quillet::testing::MakeLocalTm(year, month, day, hour, minute, second);
  }
  void set_tick(bool tick) { tick_ = tick; }
  std::tm Now() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::tm result = now_;
    if (tick_) {
      ++now_.tm_sec;
      timegm(&now_);  // normalise
    }
    return result;
  }

 private:
  std::mutex mutex_;
  std::tm now_{};
  std::atomic<bool> tick_{false};
};

// File operations that record the sizes written and fail or stall on demand.
class FaultyFiles : public LogFileSystem {
 public:
  int CreateNew(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (create_errno_ != 0) {
      errno = create_errno_;
      return -1;
    }
    return LogFileSystem::CreateNew(path);
  }
  int OpenExisting(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_errno_ != 0) {
      errno = open_errno_;
      return -1;
    }
    return LogFileSystem::OpenExisting(path);
  }
  ssize_t Write(int fd, const void* data, size_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const int number = ++writes_started_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hold_; });
    if (write_errno_ != 0 || number == fail_write_number_ ||
        (fail_from_number_ != 0 && number >= fail_from_number_)) {
      errno = write_errno_ != 0 ? write_errno_ : EIO;
      return -1;
    }
    if (short_write_ > 0) {
      size = std::min(size, short_write_);
      short_write_ = 0;
    }
    sizes_.push_back(size);
    return LogFileSystem::Write(fd, data, size);
  }
  int Close(int fd) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closes_;
    cv_.notify_all();
    return LogFileSystem::Close(fd);
  }

  void FailCreate(int error) {
    Locked([&] { create_errno_ = error; });
  }
  void FailOpen(int error) {
    Locked([&] { open_errno_ = error; });
  }
  void FailWrites(int error) {
    Locked([&] { write_errno_ = error; });
  }
  // Fails every write from the `n`th counted from now on (EIO); 0 ends it.
  void FailWritesFrom(int n) {
    Locked([&] { fail_from_number_ = n == 0 ? 0 : writes_started_ + n; });
  }
  // Fails the `n`th write counted from now (EIO), the others go through.
  void FailNthWrite(int n) {
    Locked([&] { fail_write_number_ = writes_started_ + n; });
  }
  void ShortenNextWrite(size_t size) {
    Locked([&] { short_write_ = size; });
  }
  void Hold() {
    Locked([&] { hold_ = true; });
  }
  void Release() {
    Locked([&] { hold_ = false; });
    cv_.notify_all();
  }
  // Waits until `count` writes have started (a held write counts).
  bool WaitForWrites(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] { return writes_started_ >= count; });
  }
  bool WaitForCloses(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] { return closes_ >= count; });
  }
  std::vector<size_t> sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }

 private:
  template <typename F>
  void Locked(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int create_errno_ = 0;
  int open_errno_ = 0;
  int write_errno_ = 0;
  size_t short_write_ = 0;
  bool hold_ = false;
  int writes_started_ = 0;
  int fail_write_number_ = 0;
  int fail_from_number_ = 0;
  int closes_ = 0;
  std::vector<size_t> sizes_;
};

// What the queued file showed and archived; shared with the writer thread (which may outlive
// a test when it is abandoned).
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> shown;
  std::vector<ArchiveFamily> archived;
  std::string archive_error;
  bool hold_step = false;  // the archive step waits while set
};

// A queued file that tells when a producer starts waiting for space.
class ObservedFile : public TQueuedWriteFile {
 public:
  using TQueuedWriteFile::TQueuedWriteFile;
  bool WaitUntilWaiting() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBound, [this] { return waiting_; });
  }

 protected:
  void WaitForSpace() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_ = true;
    }
    cv_.notify_all();
    TQueuedWriteFile::WaitForSpace();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool waiting_ = false;
};

class QueuedWriteFileTest : public ::testing::Test {
 protected:
  QueuedWriteFileTest() {
    clock_->Set(2024, 3, 15);
    base_ = dir_ / "app_1220.log";
    day_ = dir_ / "app_1220_2024-03-15.log";
  }

  TQueuedWriteFileEnv Env() {
    TQueuedWriteFileEnv env;
    env.clock = [clock = clock_] { return clock->Now(); };
    env.files = files_;
    env.exe_path = dir_ / "app";
    env.show_error = [rec = rec_](const std::string& caption, const std::string& text) {
      std::lock_guard<std::mutex> lock(rec->mutex);
      rec->shown.push_back(caption + ": " + text);
    };
    env.archive = [rec = rec_](const ArchiveFamily& family) {
      std::unique_lock<std::mutex> lock(rec->mutex);
      rec->archived.push_back(family);
      rec->cv.notify_all();
      rec->cv.wait(lock, [&rec] { return !rec->hold_step; });
      if (!rec->archive_error.empty()) throw std::runtime_error(rec->archive_error);
    };
    return env;
  }
  std::unique_ptr<TQueuedWriteFile> Make(int32_t buffer_size, int32_t rotate_size,
                                         TQueuedWriteOptions options, int32_t rotate_count = 30) {
    return std::make_unique<TQueuedWriteFile>(base_, rotate_count, buffer_size, rotate_size,
                                              options, Env());
  }
  std::vector<std::string> shown() {
    std::lock_guard<std::mutex> lock(rec_->mutex);
    return rec_->shown;
  }
  std::vector<ArchiveFamily> archived() {
    std::lock_guard<std::mutex> lock(rec_->mutex);
    return rec_->archived;
  }
  // Every byte written and every archive step handed over ended.
  void Settle(TQueuedWriteFile& file) {
    ASSERT_TRUE(file.Drain(10000));
    ASSERT_TRUE(file.WaitForArchiveStepsForTesting(10000));
  }
  void HoldArchiveStep(bool hold) {
    std::lock_guard<std::mutex> lock(rec_->mutex);
    rec_->hold_step = hold;
    rec_->cv.notify_all();
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(rec_->mutex);
    rec_->shown.clear();
    rec_->archived.clear();
  }

  TempDir dir_{"quillet_qwf"};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FaultyFiles> files_ = std::make_shared<FaultyFiles>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::string base_;
  std::string day_;
};

const std::string kBom = "\xEF\xBB\xBF";

TEST_F(QueuedWriteFileTest, NamesFilesOfTheFamily) {
  struct Case {
    const char* name;
    std::string base;
    const char* suffix;
    std::string expected;
  };
  const Case cases[] = {
      {"day file", dir_ / "app_1220.log", "2024-03-15", dir_ / "app_1220_2024-03-15.log"},
      {"rotated part", dir_ / "app_1220.log", "2024-03-15_101112",
       dir_ / "app_1220_2024-03-15_101112.log"},
      {"mask", dir_ / "app.log", "*", dir_ / "app_*.log"},
      {"no extension", dir_ / "app", "x", dir_ / "app_x"},
      {"dot only in folder", dir_ / "d.x/app", "x", dir_ / "d.x/app_x"},
      {"relative parts", dir_ / "sub/../app.log", "x", dir_ / "app_x.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQueuedWriteFile file(c.base, 30, 64, 0, qwoSynchronous, Env());
    EXPECT_EQ(file.MakeFileName(c.suffix), c.expected);
  }
}

TEST_F(QueuedWriteFileTest, CreatesMissingFolders) {
  TQueuedWriteFile file(dir_ / "a/b/c/app.log", 30, 64, 0, qwoSynchronous, Env());
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  EXPECT_EQ(file.FileName(), dir_ / "a/b/c/app.log");
}

TEST_F(QueuedWriteFileTest, NewDayFileGetsHeaderExistingOneIsAppended) {
  struct Case {
    const char* name;
    bool exists;
    std::string expected;
    size_t archive_steps;
  };
  const Case cases[] = {
      {"created", false, "HEADabc", 1},
      {"appended", true, "old\nabc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(day_);
    Forget();
    if (c.exists) WriteFile(day_, "old\n");
    {
      auto file = Make(64, 0, 0);
      file->SetHeader("HEAD");
      EXPECT_EQ(file->Write("abc"), 3);
      Settle(*file);
    }
    EXPECT_EQ(ReadFile(day_), c.expected);
    EXPECT_EQ(archived().size(), c.archive_steps);
  }
}

TEST_F(QueuedWriteFileTest, DefaultHeaderIsTheByteOrderMarkAndFilesAreNotWorldReadable) {
  auto file = Make(64, 0, 0);
  file->Write("x");
  ASSERT_TRUE(file->Drain(10000));
  EXPECT_EQ(ReadFile(day_), kBom + "x");
  struct stat st;
  ASSERT_EQ(stat(day_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0137, 0u) << std::oct << (st.st_mode & 0777);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST_F(QueuedWriteFileTest, ArchiveStepGetsTheFamily) {
  auto file = Make(64, 0, 0, 7);
  file->Write("x");
  Settle(*file);
  auto steps = archived();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].log_folder, dir_.path().string());
  EXPECT_EQ(steps[0].name_prefix, "app_1220_");
  EXPECT_EQ(steps[0].extension, ".log");
  EXPECT_EQ(steps[0].current_file_name, day_);
  EXPECT_EQ(steps[0].archive_folder, dir_ / "app.logs.archive");
  EXPECT_EQ(steps[0].rotate_count, 7);
}

TEST_F(QueuedWriteFileTest, RotateCountIsClamped) {
  const std::pair<int32_t, int> cases[] = {{0, 1},   {-5, 1},    {1, 1},
                                           {30, 30}, {999, 999}, {1000, 999}};
  for (auto [given, kept] : cases) {
    SCOPED_TRACE(given);
    fs::remove(day_);
    Forget();
    auto file = Make(64, 0, qwoSynchronous, given);
    file->Write("x");
    Settle(*file);
    ASSERT_EQ(archived().size(), 1u);
    EXPECT_EQ(archived()[0].rotate_count, kept);
  }
}

// The writer thread writes an entry larger than the buffer straight from the producer's
// memory in one write (one hand-off, not one per buffer's worth: those stalled every other
// producer); without a writer thread it goes through the buffer in pieces.
TEST_F(QueuedWriteFileTest, WriteOfMoreThanTwiceTheBufferCompletes) {
  std::string text;
  for (int i = 0; i < 100; ++i) text.push_back(static_cast<char>('a' + i % 26));
  for (TQueuedWriteOptions options : {TQueuedWriteOptions{0}, TQueuedWriteOptions{qwoSynchronous}}) {
    SCOPED_TRACE(options);
    fs::remove(day_);
    auto file = Make(16, 0, options);
    file->SetHeader("");
    const size_t writes_before = files_->sizes().size();
    file->Write("ab\n");  // before it, in order
    EXPECT_EQ(file->Write(text), 100);
    ASSERT_TRUE(file->Drain(10000));
    EXPECT_EQ(ReadFile(day_), "ab\n" + text);
    const std::vector<size_t> sizes = files_->sizes();
    const std::vector<size_t> mine(sizes.begin() + static_cast<std::ptrdiff_t>(writes_before),
                                   sizes.end());
    if (options & qwoSynchronous) {
      for (size_t size : mine) EXPECT_LE(size, 15u);
    } else {
      EXPECT_THAT(mine, ElementsAre(3u, 100u));
    }
  }
}

TEST_F(QueuedWriteFileTest, PendingBytesThatWrapAreWrittenInTwoPiecesEndOfArrayFirst) {
  auto file = Make(8, 0, qwoSynchronous);
  file->SetHeader("");
  file->Write("abcde");  // ReadPos and WritePos now 5
  file->Write("fghij");  // 3 bytes at the end of the array, 2 at its start
  EXPECT_THAT(files_->sizes(), ElementsAre(5u, 3u, 2u));
  EXPECT_EQ(ReadFile(day_), "abcdefghij");
  EXPECT_EQ(file->PendingCountForTesting(), 0);
  EXPECT_EQ(file->FreeSpaceForTesting(), 7);
}

TEST_F(QueuedWriteFileTest, RotatesOnlyPastRotateSize) {
  struct Case {
    const char* name;
    std::string text;
    bool rotated;
  };
  const Case cases[] = {
      {"exactly RotateSize", std::string(10, 'a'), false},
      {"one byte more", std::string(11, 'b'), true},
  };
  const std::string part = dir_ / "app_1220_2024-03-15_101112.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(day_);
    fs::remove(part);
    Forget();
    auto file = Make(64, 10, qwoSynchronous);
    file->SetHeader("");
    file->Write(c.text);
    Settle(*file);
    EXPECT_EQ(fs::exists(part), c.rotated);
    EXPECT_EQ(fs::exists(day_), !c.rotated);
    EXPECT_EQ(ReadFile(c.rotated ? part : day_), c.text);
    // Created (and rotated) in one pass: one archive step, naming the day file as current.
    ASSERT_EQ(archived().size(), 1u);
    EXPECT_EQ(archived()[0].current_file_name, day_);

    if (c.rotated) {  // the next pass creates the day file again, with the header
      file->SetHeader("H");
      file->Write("next");
      EXPECT_EQ(ReadFile(day_), "Hnext");
    }
  }
}

TEST_F(QueuedWriteFileTest, DayFileAlreadyTooBigIsAppendedOnceThenRotated) {
  WriteFile(day_, std::string(20, 'o'));
  auto file = Make(64, 10, qwoSynchronous);
  file->Write("x");
  Settle(*file);
  const std::string part = dir_ / "app_1220_2024-03-15_101112.log";
  EXPECT_EQ(ReadFile(part), std::string(20, 'o') + "x");
  EXPECT_FALSE(fs::exists(day_));
  EXPECT_EQ(archived().size(), 1u);
}

TEST_F(QueuedWriteFileTest, RotateSizeZeroNeverRotates) {
  auto file = Make(64, 0, qwoSynchronous);
  file->SetHeader("");
  for (int i = 0; i < 50; ++i) file->Write(std::string(40, 'z'));
  EXPECT_THAT(ListDir(dir_.path()), ElementsAre("app_1220_2024-03-15.log"));
  EXPECT_EQ(fs::file_size(day_), 2000u);
}

TEST_F(QueuedWriteFileTest, RotationInTheSameSecondNeverReplacesAnEarlierPart) {
  auto file = Make(64, 4, qwoSynchronous);
  file->SetHeader("");
  file->Write("first");   // rotated to ..._101112.log
  file->Write("second");  // same second: the rename fails, the file keeps its name
  const std::string part = dir_ / "app_1220_2024-03-15_101112.log";
  EXPECT_EQ(ReadFile(part), "first");
  EXPECT_EQ(ReadFile(day_), "second");
  clock_->Set(2024, 3, 15, 10, 11, 13);
  file->Write("+");  // appended, then rotated under the new second
  EXPECT_EQ(ReadFile(dir_ / "app_1220_2024-03-15_101113.log"), "second+");
  EXPECT_EQ(ReadFile(part), "first");
}

TEST_F(QueuedWriteFileTest, DayChangeStartsANewFile) {
  for (TQueuedWriteOptions options : {0u, unsigned{qwoKeepOpen}}) {
    SCOPED_TRACE(options);
    for (const auto& name : ListDir(dir_.path())) fs::remove(dir_ / name);
    Forget();
    clock_->Set(2024, 3, 15, 23, 59, 59);
    auto file = Make(64, 0, options);
    file->SetHeader("H");
    file->Write("day1");
    Settle(*file);
    clock_->Set(2024, 3, 16, 0, 0, 0);
    file->Write("day2");
    Settle(*file);
    EXPECT_EQ(ReadFile(day_), "Hday1");
    EXPECT_EQ(ReadFile(dir_ / "app_1220_2024-03-16.log"), "Hday2");
    ASSERT_EQ(archived().size(), 2u);
    EXPECT_EQ(archived()[1].current_file_name, dir_ / "app_1220_2024-03-16.log");
  }
}

TEST_F(QueuedWriteFileTest, FailedPassKeepsBytesAndErrorTextUntilAPassSucceeds) {
  struct Case {
    const char* name;
    bool exists;
    const char* text;
  };
  const Case cases[] = {
      {"create", false, "Cannot create file \"%s\". Permission denied"},
      {"open", true, "Cannot open file \"%s\". Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(day_);
    if (c.exists) WriteFile(day_, "");
    files_->FailCreate(c.exists ? 0 : EACCES);
    files_->FailOpen(c.exists ? EACCES : 0);
    auto file = Make(64, 0, 0);
    file->SetHeader("");
    file->Write("abc");
    EXPECT_FALSE(file->Drain(10000));
    EXPECT_TRUE(file->WriteFailed());
    char expected[512];
    std::snprintf(expected, sizeof expected, c.text, day_.c_str());
    EXPECT_EQ(file->ErrorText(), expected);
    EXPECT_EQ(file->PendingCountForTesting(), 3);

    files_->FailCreate(0);
    files_->FailOpen(0);
    file->Write("def");
    EXPECT_TRUE(file->Drain(10000));
    EXPECT_FALSE(file->WriteFailed());
    EXPECT_EQ(ReadFile(day_), "abcdef");
  }
}

// A failing archive step used to fail the pass: producers then dropped lines although the
// disk was fine. Now it is its own error, shown and logged once per episode.
TEST_F(QueuedWriteFileTest, ArchiveFailureIsNoWriteFailureAndIsReportedOncePerEpisode) {
  rec_->archive_error = "zip: disk full";
  clock_->Set(2024, 3, 15, 23, 59, 59);
  auto file = Make(64, 0, 0);
  file->SetHeader("");
  file->Write("abc\n");
  Settle(*file);
  EXPECT_FALSE(file->WriteFailed());
  EXPECT_EQ(file->ErrorText(), "");
  EXPECT_EQ(file->ArchiveErrorTextForTesting(), "zip: disk full");
  EXPECT_THAT(shown(), ElementsAre("Error: zip: disk full"));
  Settle(*file);  // the report's line
  EXPECT_EQ(ReadFile(day_), "abc\nzip: disk full\r\n");

  // The next step fails the same way: not news.
  clock_->Set(2024, 3, 16, 0, 0, 0);
  file->Write("def\n");
  Settle(*file);
  Settle(*file);
  EXPECT_EQ(shown().size(), 1u);
  EXPECT_EQ(ReadFile(dir_ / "app_1220_2024-03-16.log"), "def\n");

  // A step that works ends the episode; the failure after it is shown again.
  rec_->archive_error.clear();
  clock_->Set(2024, 3, 17, 0, 0, 0);
  file->Write("ghi\n");
  Settle(*file);
  EXPECT_EQ(file->ArchiveErrorTextForTesting(), "");
  rec_->archive_error = "zip: disk full";
  clock_->Set(2024, 3, 18, 0, 0, 0);
  file->Write("jkl\n");
  Settle(*file);
  EXPECT_EQ(shown().size(), 2u);
}

// 50 of 3000 lines were lost while every archive step failed.
TEST_F(QueuedWriteFileTest, NoLineIsDroppedWhileEveryArchiveStepFails) {
  rec_->archive_error = "zip: cannot read";
  clock_->set_tick(true);  // each rotation gets its own second
  constexpr int kLines = 3000;
  {
    auto file = Make(64, 200, 0);
    file->SetHeader("");
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      EXPECT_EQ(file->Write(line), static_cast<int32_t>(line.size()));
    }
  }
  int count = 0;
  for (const auto& name : ListDir(dir_.path())) {
    if (name.find("app_1220_") != 0) continue;
    std::istringstream in(ReadFile(dir_ / name));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("line ", 0) == 0) ++count;
    }
  }
  EXPECT_EQ(count, kLines);
  const std::vector<std::string> errors = shown();
  EXPECT_FALSE(std::any_of(errors.begin(), errors.end(), [](const std::string& text) {
    return text.find("Cannot") != std::string::npos;
  }));
}

// The archive step ran on the writer thread: while it packed, a producer that met a full
// buffer waited for it (requests stalled for seconds).
TEST_F(QueuedWriteFileTest, ProducersNeverWaitForAnArchiveStep) {
  HoldArchiveStep(true);
  auto file = Make(64, 100, 0);
  file->SetHeader("");
  file->Write("first\n");
  ASSERT_TRUE(file->Drain(10000));  // the day file is made: a step is handed over and held
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 500; ++i) file->Write("a line that fills the small buffer fast\n");
  });
  const auto status = producer.wait_for(kBound);
  HoldArchiveStep(false);
  ASSERT_EQ(status, std::future_status::ready);
  producer.get();
  Settle(*file);
}

TEST_F(QueuedWriteFileTest, SynchronousPassThrowsToTheProducer) {
  files_->FailCreate(EACCES);
  auto file = Make(64, 0, qwoSynchronous);
  EXPECT_THROW(
      {
        try {
          file->Write("abc");
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("Cannot create file"));
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(file->PendingCountForTesting(), 3);
  files_->FailCreate(0);
  file->Write("d");
  EXPECT_EQ(ReadFile(day_), kBom + "abcd");
}

TEST_F(QueuedWriteFileTest, ShortWriteAtTheWrapLeavesTheRestPending) {
  auto file = Make(16, 0, qwoSynchronous);
  file->SetHeader("");
  file->Write("0123456789");  // positions now 10
  files_->ShortenNextWrite(1);
  file->Write("ABCDEFGH");  // 6 bytes to the end of the array, 2 at its start
  EXPECT_EQ(ReadFile(day_), "0123456789A");
  EXPECT_EQ(file->PendingCountForTesting(), 7);
  EXPECT_FALSE(file->WriteFailed());
  file->Write("");  // the next pass writes the rest
  EXPECT_EQ(ReadFile(day_), "0123456789ABCDEFGH");
}

// While the writer fails, a full buffer drops text (counted, the error shown once per failure)
// instead of blocking the producer; the first good pass notes what was dropped.
TEST_F(QueuedWriteFileTest, FullBufferWhileWriterFailsDropsAndCountsThenNotes) {
  for (TQueuedWriteOptions options : {0u, unsigned{qwoDropOnError}}) {
    SCOPED_TRACE(options);
    fs::remove(day_);
    Forget();
    files_->FailCreate(EIO);
    auto file = Make(32, 0, options);
    file->SetHeader("");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(file->Write("line" + std::to_string(i) + "....\n"), 10);
    EXPECT_FALSE(file->Drain(10000));
    ASSERT_TRUE(file->WriteFailed());
    for (int i = 3; i < 6; ++i) EXPECT_EQ(file->Write("line" + std::to_string(i) + "....\n"), 10);
    if (options & qwoDropOnError) {
      EXPECT_TRUE(shown().empty());
    } else {
      std::string error = "Error: " + file->ErrorText();
      EXPECT_THAT(shown(), ElementsAre(error));
    }

    files_->FailCreate(0);
    ASSERT_TRUE(file->Drain(10000));
    EXPECT_FALSE(file->WriteFailed());
    file->Write("line6....\n");
    ASSERT_TRUE(file->Drain(10000));
    EXPECT_EQ(ReadFile(day_),
              "line0....\nline1....\nline2....\n"
              "3 log writes (30 bytes) were dropped while the log file could not be written\r\n"
              "line6....\n");

    // A new failure is a new episode: shown again.
    files_->FailOpen(EIO);
    for (int i = 0; i < 4; ++i) file->Write("more.....\n");
    EXPECT_FALSE(file->Drain(10000));
    file->Write("more.....\n");
    EXPECT_EQ(shown().size(), (options & qwoDropOnError) ? 0u : 2u);
    files_->FailOpen(0);
  }
}

TEST_F(QueuedWriteFileTest, ProducerWaitingForSpaceIsReleasedWhenTheWriterFails) {
  auto file = std::make_unique<ObservedFile>(base_, 30, 32, 0, 0, Env());
  file->SetHeader("");
  files_->Hold();
  file->Write(std::string(20, 'a'));
  ASSERT_TRUE(files_->WaitForWrites(1));  // the writer holds these 20 bytes in a write
  auto producer = std::async(std::launch::async, [&] { return file->Write(std::string(30, 'b')); });
  // The producer fills the free space and waits for more; then the disk fails.
  ASSERT_TRUE(file->WaitUntilWaiting());
  files_->FailWrites(ENOSPC);
  files_->Release();
  ASSERT_EQ(producer.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(producer.get(), 30);
  EXPECT_TRUE(file->WriteFailed());
  EXPECT_THAT(file->ErrorText(), HasSubstr("No space left on device"));
  EXPECT_THAT(file->ErrorText(), HasSubstr("Cannot write file"));
  files_->FailWrites(0);
}

TEST_F(QueuedWriteFileTest, DestructionWritesOutWhatIsQueued) {
  {
    auto file = Make(1024, 0, 0);
    file->SetHeader("");
    files_->Hold();
    file->Write("first;");
    ASSERT_TRUE(files_->WaitForWrites(1));
    for (int i = 0; i < 50; ++i) file->Write("queued;");
    files_->Release();
  }
  std::string expected = "first;";
  for (int i = 0; i < 50; ++i) expected += "queued;";
  EXPECT_EQ(ReadFile(day_), expected);
}

TEST_F(QueuedWriteFileTest, WriterThatDoesNotEndInTimeIsAbandonedSafely) {
  {
    TQueuedWriteFileEnv env = Env();
    env.stop_timeout_ms = 50;
    TQueuedWriteFile file(base_, 30, 64, 0, 0, env);
    file.SetHeader("");
    files_->Hold();
    file.Write("stuck");
    ASSERT_TRUE(files_->WaitForWrites(1));
  }  // returns although the writer is stuck
  EXPECT_THAT(shown(), ElementsAre(HasSubstr("abandoned")));
  files_->Release();
  // The abandoned writer finishes on its own state and closes the file.
  ASSERT_TRUE(files_->WaitForCloses(1));
  EXPECT_EQ(ReadFile(day_), "stuck");
}

// A day file whose header write failed was later appended to without its header.
TEST_F(QueuedWriteFileTest, FailedHeaderWriteStillGivesTheDayFileItsHeader) {
  struct Case {
    const char* name;
    bool short_first;  // the header's first write stores one byte, the second fails
  };
  for (const Case& c : {Case{"first write fails", false}, Case{"header written in part", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(day_);
    auto file = Make(64, 0, 0);
    file->SetHeader("HEADER\n");
    if (c.short_first) files_->ShortenNextWrite(1);
    files_->FailNthWrite(c.short_first ? 2 : 1);
    file->Write("abc\n");
    // Either the failed pass, or already the retry after it that wrote the line.
    file->Drain(10000);
    EXPECT_FALSE(shown().empty());
    file->Write("def\n");
    ASSERT_TRUE(file->Drain(10000));
    EXPECT_EQ(ReadFile(day_), "HEADER\nabc\ndef\n");
  }
}

// A log that could not be written said nothing until the buffer filled.
TEST_F(QueuedWriteFileTest, FirstFailedPassIsShownAtOnce) {
  files_->FailCreate(EACCES);
  auto file = Make(1024, 0, 0);
  file->Write("one small line\n");
  EXPECT_FALSE(file->Drain(10000));
  std::string expected = "Error: ";
  char text[512];
  std::snprintf(text, sizeof text, kCannotCreateFile, day_.c_str(), "Permission denied");
  EXPECT_THAT(shown(), ElementsAre(expected + text));
  file->Write("another\n");
  EXPECT_FALSE(file->Drain(10000));
  EXPECT_EQ(shown().size(), 1u);  // once per failure episode
  files_->FailCreate(0);
}

// A write failing after part of an entry was copied dropped only its tail and glued the next
// entry onto its head; an entry logged just after the disk came back was still dropped.
TEST_F(QueuedWriteFileTest, FailingDiskDropsWholeEntriesAndWritesAgainAtOnce) {
  auto file = Make(32, 0, 0);
  file->SetHeader("");
  files_->FailWrites(EIO);
  // 3 x 10 bytes fit in the 31 free bytes; an entry larger than the buffer is dropped whole.
  for (int i = 0; i < 3; ++i) file->Write("entry " + std::to_string(i) + "..\n");
  file->Write(std::string(40, 'L') + "\n");
  EXPECT_TRUE(file->WriteFailed());
  files_->FailWrites(0);
  file->Write("after...\n");  // the buffer is still full: one fresh pass makes room
  ASSERT_TRUE(file->Drain(10000));
  EXPECT_EQ(ReadFile(day_),
            "entry 0..\nentry 1..\nentry 2..\n"
            "1 log writes (41 bytes) were dropped while the log file could not be written\r\n"
            "after...\n");
}

// Of an entry larger than the buffer whose head is in the file when the disk fails, the head
// is closed with a line end: the next entry starts a line of its own.
TEST_F(QueuedWriteFileTest, LargeEntryCutByAFailingDiskEndsItsLine) {
  auto file = Make(16, 0, 0);
  file->SetHeader("");
  // The entry's first write stores 20 bytes; every write after it fails.
  files_->ShortenNextWrite(20);
  files_->FailWritesFrom(2);
  EXPECT_EQ(file->Write(std::string(60, 'B') + "\n"), 61);
  files_->FailWritesFrom(0);
  file->Write("next\n");
  ASSERT_TRUE(file->Drain(10000));
  // The note comes before or after "next", as the writer's retry meets the disk.
  const std::string head = std::string(20, 'B') + "\r\n";
  const std::string note =
      "1 log writes (41 bytes) were dropped while the log file could not be written\r\n";
  const std::string content = ReadFile(day_);
  EXPECT_TRUE(content == head + note + "next\n" || content == head + "next\n" + note)
      << content;
}

// A producer of a small entry waited behind one larger than the buffer until the disk had
// taken all of it (the large entry held the producers' lock): a stall on every request while
// large bodies were logged. Now it goes into the buffer and is written after the large one.
TEST_F(QueuedWriteFileTest, SmallEntryNeverWaitsBehindALargeOne) {
  auto file = std::make_unique<ObservedFile>(base_, 30, 16, 0, 0, Env());
  file->SetHeader("");
  files_->Hold();
  file->Write("first\n");
  ASSERT_TRUE(files_->WaitForWrites(1));  // the writer is inside the write of "first"
  const std::string large = std::string(40, 'L') + "\n";
  auto producer = std::async(std::launch::async, [&] { return file->Write(large); });
  ASSERT_TRUE(file->WaitUntilWaiting());  // handed to the writer
  auto small = std::async(std::launch::async, [&] { return file->Write("small\n"); });
  EXPECT_EQ(small.wait_for(kBound), std::future_status::ready);  // while the disk is held
  files_->Release();
  ASSERT_EQ(producer.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(producer.get(), 41);
  ASSERT_TRUE(file->Drain(10000));
  EXPECT_EQ(ReadFile(day_), "first\n" + large + "small\n");
}

// A rotation or a new day in the middle of an entry larger than the buffer split it across
// two files, with the new file's header inside it.
TEST_F(QueuedWriteFileTest, FilesChangeOnlyBetweenEntries) {
  struct Case {
    const char* name;
    int32_t rotate_size;
    int hour, minute, second;  // the clock ticks one second per reading
  };
  const Case cases[] = {
      {"rotation", 10, 10, 0, 0},
      {"day change", 0, 23, 59, 58},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : ListDir(dir_.path())) fs::remove_all(dir_ / name);
    clock_->Set(2024, 3, 15, c.hour, c.minute, c.second);
    clock_->set_tick(true);
    auto file = Make(16, c.rotate_size, qwoSynchronous);
    file->SetHeader("H\n");
    const std::string big = std::string(60, 'E') + "\n";  // several passes of 13 bytes
    file->Write(big);
    file->Write("next\n");
    clock_->set_tick(false);
    std::vector<std::string> contents;
    for (const auto& name : ListDir(dir_.path())) contents.push_back(ReadFile(dir_ / name));
    EXPECT_THAT(contents, ::testing::Contains("H\n" + big)) << c.name;
    for (const auto& content : contents) {
      EXPECT_TRUE(content == "H\n" + big || content == "H\nnext\n") << content;
    }
  }
}

// Many producers through a small ring with rotations: every line arrives whole, once, and in
// each producer's order.
TEST_F(QueuedWriteFileTest, ManyProducersNoLineTornOrLost) {
  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  clock_->set_tick(true);  // each pass gets its own second: rotated names never collide
  {
    auto file = Make(256, 4096, 0);
    file->SetHeader("");
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&file, t] {
        char head[32];
        for (int i = 0; i < kLines; ++i) {
          std::string line(head,
                           static_cast<size_t>(std::snprintf(head, sizeof head, "T%d %d ", t, i)));
          line.append(static_cast<size_t>(i % 37), 'x').push_back('\n');
          EXPECT_EQ(file->Write(line), static_cast<int32_t>(line.size()));
        }
      });
    }
    for (auto& p : producers) p.join();
  }
  // Rotated parts sort by time, the day file comes last.
  std::vector<std::string> names = ListDir(dir_.path());
  ASSERT_GT(names.size(), 2u);
  std::string all;
  const size_t day_name_size = fs::path(day_).filename().string().size();
  for (const auto& name : names) {
    if (name.size() > day_name_size) all += ReadFile(dir_ / name);
  }
  all += ReadFile(day_);
  std::map<int, int> next;
  std::istringstream in(all);
  std::string line;
  const std::regex pattern(R"(T(\d+) (\d+) (x*))");
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ASSERT_EQ(m[3].length(), i % 37);
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace quillet::log

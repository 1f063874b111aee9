#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log/queued_write_file.h"
#include "tests/support/files.h"
#include "tests/support/local_time.h"
#include "tests/support/temp_dir.h"

namespace quillet::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::string kEnter =
    "\xEF\xBB\xBF\r\n"
    "++++++++++++ copy of init block enter { ++++++++++++++++++++++++++++++++++++++\r\n\r\n";
const std::string kLeave =
    "\r\n------------ copy of init block leave } --------------------------------------\r\n\r\n";

using ::quillet::testing::ReadFile;
using ::quillet::testing::TempDir;

// A log file: the init block copied at its head, and the lines after it.
struct LogFile {
  std::string block;
  std::string body;
};

LogFile Split(const std::string& content) {
  LogFile file;
  if (content.compare(0, kEnter.size(), kEnter) != 0) {
    // A file made while the init block was empty: the byte-order mark alone.
    if (content.compare(0, 3, "\xEF\xBB\xBF") != 0) throw std::runtime_error("no BOM");
    file.body = content.substr(3);
    return file;
  }
  size_t leave = content.find(kLeave);
  if (leave == std::string::npos) throw std::runtime_error("header without its end");
  file.block = content.substr(kEnter.size(), leave - kEnter.size());
  file.body = content.substr(leave + kLeave.size());
  return file;
}

// The texts of the lines (what follows "[MRK] " and the indent's first blank).
std::vector<std::string> Texts(const std::string& lines) {
  static const std::regex kLine(
      R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[[A-Z]{3}\]  (.*))");
  std::vector<std::string> texts;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find("\r\n", start);
    if (end == std::string::npos) throw std::runtime_error("line without CR LF");
    std::string line = lines.substr(start, end - start);
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) throw std::runtime_error("bad line: " + line);
    std::string text = m[1];
    texts.push_back(text.substr(text.find_first_not_of(' ') == std::string::npos
                                    ? text.size()
                                    : text.find_first_not_of(' ')));
    start = end + 2;
  }
  return texts;
}

std::string Stamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y.%m.%d %H:%M:%S", &local);
  return text;
}

std::time_t RealTimeSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

TEST(FormatLogLineTest, StampMarkIndentAndLineEnd) {
  struct Case {
    int32_t level;
    const char* mark;
    size_t indent;
    const char* text;
  };
  const Case cases[] = {
      {-3, "UNK", 1, "x"},
      {-2, "WRN", 1, "x"},
      {-1, "ALW", 1, "x"},
      {0, "ERR", 1, "x"},
      {1, "EXP", 3, "x"},
      {2, "DEV", 5, "x"},
      {3, "SER", 7, "x"},
      {4, "PHY", 9, "x"},
      {5, "TLK", 11, "x"},
      {6, "OSF", 13, "x"},
      {7, "UNK", 15, "x"},
      {3, "SER", 7, ""},
      {-1, "ALW", 1, "two\r\nlines"},
  };
  std::string line = "left-over content of a longer earlier line";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(LevelMark(c.level), c.mark);
    // The clock the log reads: std::time may read a coarser one that lags a tick behind.
    const std::time_t before = RealTimeSeconds();
    FormatLogLine(c.level, c.text, line);
    const std::time_t after = RealTimeSeconds();
    ASSERT_GE(line.size(), 23u);
    const std::string stamp = line.substr(0, 19);
    EXPECT_TRUE(stamp == Stamp(before) || stamp == Stamp(after)) << stamp;
    EXPECT_TRUE(std::regex_match(line.substr(19, 4), std::regex(R"(\.\d{3})"))) << line;
    EXPECT_EQ(line.substr(23),
              std::string(" [") + c.mark + "] " + std::string(c.indent, ' ') + c.text + "\r\n");
  }
}

TEST(TLogNameTest, BaseNameFromExecutableAndIndex) {
  TempDir dir("quillet_log");
  struct Case {
    const char* name;
    std::string exe;
    int32_t index;
    std::string expected;
  };
  const Case cases[] = {
      {"index", dir / "app.exe", 1220, dir / "app_1220.log"},
      {"no index", dir / "app.exe", -1, dir / "app.log"},
      {"index 0, no extension", dir / "app", 0, dir / "app_0.log"},
      {"dots in name", dir / "my.app.bin", 5, dir / "my.app_5.log"},
      {"dot in folder only", dir / "d.x/app", -1, dir / "d.x/app.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLog log(c.exe, c.index, 3, 104857600, 30);
    EXPECT_EQ(log.BaseFileNameForTesting(), c.expected);
  }
}

class TLogTest : public ::testing::Test {
 protected:
  TLogTest() { Day(15); }

  void Day(int day) {
    std::lock_guard<std::mutex> lock(clock_->mutex);
    clock_->now = ::quillet::testing::MakeLocalTm(2024, 3, day, 10);
  }
  std::string DayFile(int day) {
    char name[64];
    std::snprintf(name, sizeof name, "app_1220_2024-03-%02d.log", day);
    return dir_ / name;
  }
  TQueuedWriteFileEnv Env() {
    TQueuedWriteFileEnv env;
    env.clock = [clock = clock_] {
      std::lock_guard<std::mutex> lock(clock->mutex);
      return clock->now;
    };
    env.files = files_;
    env.archive = [](const ArchiveFamily&) {};
    env.show_error = [shown = shown_](const std::string& caption, const std::string& text) {
      std::lock_guard<std::mutex> lock(shown->mutex);
      shown->texts.push_back(caption + ": " + text);
    };
    return env;
  }
  std::unique_ptr<TLog> Make(int32_t level = 3, int32_t size = 104857600, int32_t count = 30) {
    return std::make_unique<TLog>(dir_ / "app.exe", 1220, level, size, count, Env());
  }

  struct Clock {
    std::mutex mutex;
    std::tm now{};
  };
  struct Shown {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  // File operations whose creates can be made to fail.
  class Files : public LogFileSystem {
   public:
    int CreateNew(const std::string& path) override {
      if (fail_.load()) {
        errno = EIO;
        return -1;
      }
      return LogFileSystem::CreateNew(path);
    }
    std::atomic<bool> fail_{false};
  };

  TempDir dir_{"quillet_log"};
  std::shared_ptr<Clock> clock_ = std::make_shared<Clock>();
  std::shared_ptr<Files> files_ = std::make_shared<Files>();
  std::shared_ptr<Shown> shown_ = std::make_shared<Shown>();
};

TEST_F(TLogTest, SettingsBelowTheirFloorsAreRaisedAndReported) {
  struct Case {
    const char* name;
    int32_t level, size, count;
    int32_t threshold;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"server values", 3, 104857600, 30, 3, {}},
      {"above floors", 7, 200000000, 50, 7, {}},
      {"level 0",
       0,
       104857600,
       30,
       3,
       {"settings parameter LogLevel value 0 increased to minimum value 3"}},
      {"all three",
       -1,
       1000,
       1,
       3,
       {"settings parameter LogLevel value -1 increased to minimum value 3",
        "settings parameter LogRotateSize value 1000 increased to minimum value 104857600",
        "settings parameter LogRotateCount value 1 increased to minimum value 30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(DayFile(15));
    auto log = Make(c.level, c.size, c.count);
    EXPECT_EQ(log->LogLevel(), c.threshold);
    log->Drain();
    if (c.lines.empty()) {
      EXPECT_FALSE(fs::exists(DayFile(15)));  // nothing logged, no file touched
      continue;
    }
    LogFile file = Split(ReadFile(DayFile(15)));
    EXPECT_THAT(Texts(file.body), ElementsAreArray(c.lines));
    EXPECT_THAT(file.body, HasSubstr("[ALW]  settings parameter"));
  }
}

TEST_F(TLogTest, ThresholdIsFiveDuringTheInitBlockThenLogLevel) {
  struct Case {
    int32_t log_level;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {3, {"before4", "before5", "after3"}},
      {7, {"before4", "before5", "after4", "after3", "after7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_level);
    for (int day : {15, 16}) fs::remove(DayFile(day));
    Day(15);
    auto log = Make(c.log_level);
    log->Log(4, "before4");
    log->Log(5, "before5");
    log->Log(6, "before6");
    log->EndInitBlock();
    log->Log(4, "after4");
    log->Log(3, "after3");
    log->Log(7, "after7");
    log->Drain();
    EXPECT_THAT(Texts(Split(ReadFile(DayFile(15))).body), ElementsAreArray(c.written));

    // The level-6 line was captured: the next new file's copy holds all three.
    Day(16);
    log->Log(-1, "next day");
    log->Drain();
    LogFile next = Split(ReadFile(DayFile(16)));
    EXPECT_THAT(Texts(next.block), ElementsAre("before4", "before5", "before6"));
    EXPECT_THAT(Texts(next.body), ElementsAre("next day"));
  }
}

TEST_F(TLogTest, InitBlockHeadsEveryNewFileAndIsWrittenOnceWhenAppending) {
  auto log = Make();
  log->Log(-1, "banner");
  log->Log(-1, "port = 1220");
  log->EndInitBlock();
  log->Log(3, "start");
  log->Drain();

  // The first pass created the day file: its copy holds at least the first line, and the
  // captured lines stand again as ordinary lines.
  const std::string first = ReadFile(DayFile(15));
  ASSERT_EQ(first.compare(0, kEnter.size(), kEnter), 0);
  LogFile day1 = Split(first);
  EXPECT_THAT(Texts(day1.body), ElementsAre("banner", "port = 1220", "start"));
  ASSERT_FALSE(day1.block.empty());
  EXPECT_EQ(day1.body.compare(0, day1.block.size(), day1.block), 0);

  // Every later file starts with the complete copy, byte for byte.
  const size_t captured = day1.body.find("\r\n", day1.body.find("port = 1220")) + 2;
  const std::string block = day1.body.substr(0, captured);
  Day(16);
  log->Log(3, "later");
  log->Drain();
  const std::string second = ReadFile(DayFile(16));
  EXPECT_EQ(second.substr(0, kEnter.size() + block.size() + kLeave.size()),
            kEnter + block + kLeave);
  EXPECT_THAT(Texts(Split(second).body), ElementsAre("later"));

  // A new run on the same day appends: its start lines stand once, no copy.
  log.reset();
  auto rerun = Make();
  rerun->Log(-1, "banner again");
  rerun->EndInitBlock();
  rerun->Drain();
  EXPECT_THAT(Texts(Split(ReadFile(DayFile(16))).body), ElementsAre("later", "banner again"));
}

TEST_F(TLogTest, InitBlockIsCutOffPastItsLimit) {
  auto log = Make();
  const std::string text(100, 'i');
  int logged = 0;
  for (; logged < 1200; ++logged) log->Log(3, text);
  log->Log(4, "not captured, not written");
  log->EndInitBlock();
  log->Drain();
  Day(16);
  log->Log(3, "later");
  log->Drain();

  LogFile file = Split(ReadFile(DayFile(16)));
  const std::string note =
      "\r\n...\r\ncopy of init block abort by size, try to increase RotateSize";
  ASSERT_GT(file.block.size(), note.size());
  ASSERT_EQ(file.block.substr(file.block.size() - note.size()), note);
  // The block holds the line that crossed 102400 characters and no line after it.
  const std::string lines = file.block.substr(0, file.block.size() - note.size());
  const size_t line_size = lines.find("\r\n") + 2;
  ASSERT_EQ(lines.size() % line_size, 0u);
  EXPECT_GT(lines.size(), 102400u);
  EXPECT_LE(lines.size() - line_size, 102400u);
  EXPECT_THAT(Texts(Split(ReadFile(DayFile(15))).body), ::testing::Each(text));
  EXPECT_EQ(Texts(Split(ReadFile(DayFile(15))).body).size(), static_cast<size_t>(logged));
}

// A log call must not hang on a failing disk: lines that find the buffer full are dropped,
// the error is shown once, and the file says how many were lost.
TEST_F(TLogTest, FailingDiskDropsLinesAndNotesTheirCount) {
  files_->fail_ = true;
  auto log = Make();
  log->EndInitBlock();
  constexpr int kLines = 3000;
  char text[32];
  for (int i = 0; i < kLines; ++i) {
    std::snprintf(text, sizeof text, "L%04d", i);
    log->Log(3, std::string(text) + std::string(80, 'x'));
  }
  files_->fail_ = false;
  log->Drain();
  {
    std::lock_guard<std::mutex> lock(shown_->mutex);
    ASSERT_EQ(shown_->texts.size(), 1u);
    EXPECT_THAT(shown_->texts[0], HasSubstr("Error: Cannot create file \""));
  }
  const std::string body = Split(ReadFile(DayFile(15))).body;
  const std::regex line(R"(\[SER\] {8}L(\d{4})x{80}\r\n)");
  int whole = 0;
  int last = -1;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), line); it != std::sregex_iterator();
       ++it) {
    const int number = std::stoi((*it)[1]);
    EXPECT_GT(number, last);
    last = number;
    ++whole;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      body, m,
      std::regex(R"(\[ALW\]  (\d+) log lines \((\d+) bytes\) were dropped while the log file )"
                 R"(could not be written\r\n)")));
  const int dropped = std::stoi(m[1]);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(whole + dropped, kLines);
}

TEST_F(TLogTest, TextWithBodyGivesTheBytesOfOneText) {
  // What follows the time stamp, as one text would give it.
  auto after_stamp = [](int32_t level, const std::string& text) {
    std::string line;
    FormatLogLine(level, text, line);
    return line.substr(23);
  };
  auto log = Make();
  log->Log(-1, "banner ", "with\r\nbody");  // captured into the init block
  log->EndInitBlock();
  log->Log(3, "[tag] enter  ", "<a>\r\n</a>");
  log->Log(3, "[tag] enter ", "");
  log->Log(4, "above the level ", "body");
  log->Drain();
  LogFile file = Split(ReadFile(DayFile(15)));
  EXPECT_THAT(file.block, HasSubstr(after_stamp(-1, "banner with\r\nbody")));
  const std::string expected[] = {after_stamp(-1, "banner with\r\nbody"),
                                  after_stamp(3, "[tag] enter  <a>\r\n</a>"),
                                  after_stamp(3, "[tag] enter ")};
  size_t at = 0;
  for (const std::string& piece : expected) {
    SCOPED_TRACE(piece);
    at = file.body.find(piece, at);
    ASSERT_NE(at, std::string::npos);
    at += piece.size();
  }
  EXPECT_EQ(file.body.find("above the level"), std::string::npos);
  EXPECT_EQ(at, file.body.size());
}

// A line with a body went to the queued file as three entries (head, body, line end): a
// rotation could fall between them, leaving the head in the old file and the body, after the
// new file's header, in the next.
TEST_F(TLogTest, RotationFallingInsideABodyLineKeepsTheLineInOneFile) {
  constexpr int32_t kRotateSize = 104857600;
  // The day file is ten bytes short of its rotation size (sparse: nothing is written).
  ::quillet::testing::WriteFile(DayFile(15), "");
  fs::resize_file(DayFile(15), kRotateSize - 10);
  auto log = Make(3, kRotateSize);
  log->EndInitBlock();
  // A body larger than the log's buffer: the head alone would pass the rotation size.
  const std::string body(200000, 'b');
  log->Log(3, "[tag] enter ", body);
  log->Log(3, "next");
  log->Drain();
  const std::string rotated = dir_ / "app_1220_2024-03-15_100000.log";
  ASSERT_TRUE(fs::exists(rotated));
  std::string tail(body.size() + 100, '\0');
  {
    std::ifstream in(rotated, std::ios::binary);
    in.seekg(-static_cast<std::streamoff>(tail.size()), std::ios::end);
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    ASSERT_TRUE(in);
  }
  EXPECT_TRUE(tail.ends_with("[tag] enter " + body + "\r\n"));
  EXPECT_THAT(Texts(Split(ReadFile(DayFile(15))).body), ElementsAre("next"));
}

// On a failing disk the head of a line with a body was kept while its body was dropped: the
// file showed a request without its body.
TEST_F(TLogTest, FailingDiskDropsABodyLineWholeWithItsHead) {
  files_->fail_ = true;
  auto log = Make();
  log->EndInitBlock();
  // Fills all but about 2 KB of the log's 100 KB buffer while nothing can be written.
  log->Log(3, std::string(100000, 'f'));
  // The head fits what is left, the body does not: the line is dropped whole.
  log->Log(3, "[tag] enter ", std::string(5000, 'b'));
  files_->fail_ = false;
  log->Log(3, "after");
  log->Drain();
  const std::string body = Split(ReadFile(DayFile(15))).body;
  EXPECT_EQ(body.find("[tag] enter"), std::string::npos) << "a head without its body";
  EXPECT_NE(body.find(std::string(100000, 'f') + "\r\n"), std::string::npos);
  EXPECT_THAT(body, HasSubstr("  1 log lines ("));
  EXPECT_THAT(body, HasSubstr(" after\r\n"));
}

TEST_F(TLogTest, ManyThreadsNoLineTornOrLostAndDestructionWritesOut) {
  constexpr int kThreads = 4;
  constexpr int kLines = 20000;
  {
    auto log = Make();
    log->EndInitBlock();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        char text[96];
        for (int i = 0; i < kLines; ++i) {
          int n = std::snprintf(text, sizeof text, "T%d %d ", t, i);
          const std::string head(text, static_cast<size_t>(n));
          const std::string ys(static_cast<size_t>(i % 50), 'y');
          // Half the threads log a text and a body: their pieces must stay together too.
          if (t % 2 == 0) {
            log->Log(3, head + ys);
          } else {
            log->Log(3, head, ys);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }  // no Drain: destruction writes out
  std::map<int, int> next;
  const std::regex pattern(R"(T(\d) (\d+) (y*))");
  int count = 0;
  for (const std::string& text : Texts(Split(ReadFile(DayFile(15))).body)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, pattern)) << text;
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    ASSERT_EQ(i, next[t]);
    ASSERT_EQ(m[3].length(), i % 50);
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace quillet::log

#pragma once
// TLog: the process's log. Turns a level and a text into one time-stamped line
// ("yyyy.mm.dd hh:nn:ss.zzz [MRK] <indent>text\r\n"), filters by level, keeps the init block
// (the lines logged during start-up, repeated at the head of every new log file) and queues
// the bytes on a TQueuedWriteFile whose writer thread does all disk work.
// Log() may be called from any thread; EndInitBlock() only by the owner during start-up.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/mutex.h"

namespace quillet::log {

class TQueuedWriteFile;
struct TQueuedWriteFileEnv;

class TLog {
 public:
  // The log file's base name is the running executable's path with ".log" in place of its
  // extension, "<name>_<index>.log" when index >= 0. Floors: LogLevel 3, LogRotateSize
  // 104857600, LogRotateCount 30.
  TLog(int32_t index, int32_t log_level, int32_t rotate_size, int32_t rotate_count);
  // As above with an explicit executable path in place of the running one (tests).
  TLog(const std::string& exe_path, int32_t index, int32_t log_level, int32_t rotate_size,
       int32_t rotate_count);
  // As above with the queued file's surroundings (clock, file operations, error display)
  // given; its exe_path, archive_indexed and drop_note are the log's own (tests).
  TLog(const std::string& exe_path, int32_t index, int32_t log_level, int32_t rotate_size,
       int32_t rotate_count, TQueuedWriteFileEnv env);
  // Writes out what is queued and stops the writer thread.
  ~TLog();
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  void Log(int32_t level, std::string_view text);
  // The same line with `text` followed directly by `more` (a request body, say): `more` goes
  // from the caller's memory straight into the queued file's buffer, never into a string of
  // its own, so a large body is not held twice while it is logged. The file's bytes are those
  // of Log(level, text + more).
  void Log(int32_t level, std::string_view text, std::string_view more);
  int32_t LogLevel() const { return log_level_; }
  void EndInitBlock();

  // Blocks until every line queued before the call is in the file, or the writer fails
  // (bounded; used on every way out of the process so the last lines are not lost).
  void Drain();

  // The log file's base name (see the constructor).
  const std::string& BaseFileNameForTesting() const;
  // The queued file, for reading its state (file names, failure, dropped entries).
  const TQueuedWriteFile& queued_file() const { return *file_; }

 private:
  // Adds the line made of `head`, `more` and CR LF to the init block and renews the header.
  void Capture(std::string_view head, std::string_view more) REQUIRES(lock_);

  int32_t index_;
  int32_t log_level_;
  std::unique_ptr<TQueuedWriteFile> file_;
  // The log lock: init block, header and queueing as one step while the init block is
  // captured. Afterwards lines go to the queued file without it: each is one entry there.
  Mutex lock_;
  // True until the init block ends; once false it stays false.
  std::atomic<bool> capturing_{true};
  std::string init_block_ GUARDED_BY(lock_);
  int32_t init_block_limit_;
};

// Formats one log line ("yyyy.mm.dd hh:nn:ss.zzz [MRK] <indent>text\r\n") of the current local
// time into `line` (replacing its content). Any thread.
void FormatLogLine(int32_t level, std::string_view text, std::string& line);
// The same without the closing CR LF.
void FormatLogLineHead(int32_t level, std::string_view text, std::string& line);

// "WRN", "ALW", "ERR", "EXP", "DEV", "SER", "PHY", "TLK", "OSF"; "UNK" for any other level.
std::string_view LevelMark(int32_t level);

}  // namespace quillet::log

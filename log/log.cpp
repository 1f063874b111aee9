/*
 * Formats log lines (time stamp, level mark, indent, text, CR LF) and queues each as one entry of
 * a TQueuedWriteFile whose name comes from the executable path and an optional index. TLog's
 * constructor raises settings below their floors, wires callbacks that turn dropped-line counts
 * and archive failures into formatted lines, then logs a note for each raised setting. While the
 * init block is captured, every line also goes, under `lock_`, into `init_block_`, and the whole
 * block wrapped in enter and leave banners is handed to the file as its header. Capture ends on
 * EndInitBlock or once the block outgrows its limit; after that, Log queues without the lock.
 */
#include "log/log.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "common/module_identity.h"
#include "log/queued_write_file.h"

namespace quillet::log {

namespace {

constexpr int32_t kLogLevelFloor = 3;
constexpr int32_t kRotateSizeFloor = 104857600;
constexpr int32_t kRotateCountFloor = 30;
constexpr int32_t kBufferSize = 102400;
constexpr int32_t kInitBlockLimitFloor = 102400;
constexpr int32_t kCaptureThreshold = 5;  // level threshold while the init block is captured
constexpr int32_t kDrainTimeoutMs = 10000;
constexpr int32_t kSettingsLevel = -1;
constexpr int32_t kErrorLevel = 0;  // archive failures

constexpr char kLogExtension[] = ".log";
constexpr char kFloorMessage[] = "settings parameter %s value %d increased to minimum value %d";
constexpr char kInitBlockCutOff[] =
    "\r\n...\r\ncopy of init block abort by size, try to increase RotateSize";
constexpr char kHeaderEnter[] =
    "\xEF\xBB\xBF\r\n"
    "++++++++++++ copy of init block enter { ++++++++++++++++++++++++++++++++++++++\r\n\r\n";
constexpr char kHeaderLeave[] =
    "\r\n"
    "------------ copy of init block leave } --------------------------------------\r\n\r\n";
constexpr char kDroppedLines[] =
    "%llu log lines (%llu bytes) were dropped while the log file could not be written";

constexpr std::string_view kMarks[] = {"WRN", "ALW", "ERR", "EXP", "DEV",
                                       "SER", "PHY", "TLK", "OSF"};
// Marks are indexed from level -2: -2 gives "WRN", kSettingsLevel -1 gives "ALW", kErrorLevel 0
// gives "ERR", 6 gives "OSF", and 7 or more gives "UNK".
constexpr int32_t kFirstMarkedLevel = -2;
constexpr char kUnknownMark[] = "UNK";

// Lines longer than this leave the thread's buffer afterwards (request bodies can be large).
constexpr size_t kKeptLineCapacity = 1 << 20;
// Write takes 32-bit counts: a larger line is queued in pieces.
constexpr size_t kMaxWritePiece = 1 << 30;

// "yyyy.mm.dd hh:nn:ss." of one second, made once per second per thread: the time stamp costs
// a clock read and three digits on every other line.
struct StampCache {
  // -1 matches no real second, so a thread's first line always formats the prefix.
  time_t second = -1;
  char prefix[32];
  size_t length = 0;
};

// Per thread, so the stamp cache and the reused line buffer need no lock.
thread_local StampCache t_stamp;
thread_local std::string t_line;

// "<exe without extension>.log", or "<exe without extension>_<index>.log" for index >= 0.
std::string BaseFileName(const std::string& exe_path, int32_t index) {
  // Only a dot after the last slash ends the stem: "/opt/srv.bin" with index 3 gives
  // "/opt/srv_3.log", while "/opt/a.b/srv" keeps its whole name and gives "/opt/a.b/srv.log".
  size_t slash = exe_path.rfind('/');
  size_t dot = exe_path.rfind('.');
  std::string stem = exe_path;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem.resize(dot);
  }
  if (index >= 0) return stem + "_" + std::to_string(index) + kLogExtension;
  return stem + kLogExtension;
}

std::string FloorMessage(const char* name, int32_t given, int32_t floor) {
  char text[160];
  std::snprintf(text, sizeof text, kFloorMessage, name, given, floor);
  return text;
}

constexpr std::string_view kLineEnd = "\r\n";

// Queues one line, given in pieces, as one entry of the queued file: no other line comes
// between its pieces and a rotation never falls inside it. Only a line of more than 1 GiB
// (beyond what one entry can hold) goes as several entries.
void Queue(TQueuedWriteFile& file, std::span<const std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  if (total <= kMaxWritePiece) {
    file.Write(pieces);
    return;
  }
  // Here each piece goes as separate entries of at most 1 GiB: a 2.5 GiB piece becomes entries of
  // 1, 1 and 0.5 GiB.
  for (std::string_view piece : pieces) {
    for (size_t offset = 0; offset < piece.size(); offset += kMaxWritePiece) {
      const size_t size = std::min(piece.size() - offset, kMaxWritePiece);
      file.Write(piece.data() + offset, static_cast<int32_t>(size));
    }
  }
}

void Queue(TQueuedWriteFile& file, std::string_view line) { Queue(file, {&line, 1}); }

void ReleaseLine(std::string& line) {
  // Swapping with an empty string frees a buffer that grew past 1 MiB; smaller buffers are kept
  // for reuse.
  if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
}

}  // namespace

std::string_view LevelMark(int32_t level) {
  // Computed in 64 bits so that extreme levels such as INT32_MAX cannot overflow.
  const int64_t slot = static_cast<int64_t>(level) - kFirstMarkedLevel;
  if (slot < 0 || slot >= static_cast<int64_t>(std::size(kMarks))) return kUnknownMark;
  return kMarks[slot];
}

void FormatLogLine(int32_t level, std::string_view text, std::string& line) {
  FormatLogLineHead(level, text, line);
  line.append(kLineEnd);
}

void FormatLogLineHead(int32_t level, std::string_view text, std::string& line) {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    // Fallback: whole seconds only, so the milliseconds print as 000.
    now.tv_sec = time(nullptr);
    now.tv_nsec = 0;
  }
  StampCache& stamp = t_stamp;
  if (now.tv_sec != stamp.second) {
    tm local{};
    // On failure the fields stay zero and the prefix reads "1900.01.00 00:00:00.".
    if (localtime_r(&now.tv_sec, &local) == nullptr) local = tm{};
    int n = std::snprintf(stamp.prefix, sizeof stamp.prefix, "%04d.%02d.%02d %02d:%02d:%02d.",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
    // Clamped so a negative or truncated snprintf result never makes the copy run past the 32-byte
    // buffer.
    stamp.length =
        std::clamp<size_t>(n < 0 ? 0 : static_cast<size_t>(n), 0, sizeof stamp.prefix - 1);
    stamp.second = now.tv_sec;
  }
  const int ms = static_cast<int>(now.tv_nsec / 1000000);
  const std::string_view mark = LevelMark(level);
  // Level 3 indents 7 spaces and any negative level 1; with the space after ']' that gives indent
  // + 1 blanks before the text.
  const size_t indent = 2 * static_cast<size_t>(std::max(level, 0)) + 1;

  // stamp, "zzz", " [", mark, "] ", indent, text; room for the CR LF that usually follows
  const size_t size = stamp.length + 3 + 2 + mark.size() + 2 + indent + text.size();
  // Reserving room for CR LF lets FormatLogLine append it without reallocating.
  line.reserve(size + kLineEnd.size());
  // Every byte up to `size` is overwritten below, so the buffer's old content never shows.
  line.resize(size);
  char* out = line.data();
  std::memcpy(out, stamp.prefix, stamp.length);
  out += stamp.length;
  *out++ = static_cast<char>('0' + ms / 100);
  *out++ = static_cast<char>('0' + ms / 10 % 10);
  *out++ = static_cast<char>('0' + ms % 10);
  *out++ = ' ';
  *out++ = '[';
  std::memcpy(out, mark.data(), mark.size());
  out += mark.size();
  *out++ = ']';
  std::memset(out, ' ', indent + 1);
  out += indent + 1;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
}

TLog::TLog(int32_t index, int32_t log_level, int32_t rotate_size, int32_t rotate_count)
    : TLog(ModuleFileName(), index, log_level, rotate_size, rotate_count) {}

TLog::TLog(const std::string& exe_path, int32_t index, int32_t log_level, int32_t rotate_size,
           int32_t rotate_count)
    : TLog(exe_path, index, log_level, rotate_size, rotate_count, TQueuedWriteFileEnv{}) {}

TLog::TLog(const std::string& exe_path, int32_t index, int32_t log_level, int32_t rotate_size,
           int32_t rotate_count, TQueuedWriteFileEnv env)
    : index_(index), log_level_(std::max(log_level, kLogLevelFloor)) {
  const int32_t size = std::max(rotate_size, kRotateSizeFloor);
  const int32_t count = std::max(rotate_count, kRotateCountFloor);

  env.exe_path = exe_path;
  // An index of 0 or more makes the family indexed, matching the "_<index>" in its file name.
  env.archive_indexed = index_ >= 0;
  env.drop_note = [](uint64_t lines, uint64_t bytes) {
    char text[160];
    std::snprintf(text, sizeof text, kDroppedLines, static_cast<unsigned long long>(lines),
                  static_cast<unsigned long long>(bytes));
    std::string line;
    FormatLogLine(kSettingsLevel, text, line);
    return line;
  };
  env.error_line = [](const std::string& text) {
    std::string line;
    FormatLogLine(kErrorLevel, text, line);
    return line;
  };
  file_ = std::make_unique<TQueuedWriteFile>(BaseFileName(exe_path, index_), count, kBufferSize,
                                             size, TQueuedWriteOptions{}, std::move(env));
  // A 100 MiB rotate size gives 102400 bytes (the floor); a 1 GiB size gives 1048576.
  init_block_limit_ = std::max(size / 1024, kInitBlockLimitFloor);

  // Compares the raw arguments, so each note reports the value the caller gave.
  if (log_level < kLogLevelFloor) {
    Log(kSettingsLevel, FloorMessage("LogLevel", log_level, kLogLevelFloor));
  }
  if (rotate_size < kRotateSizeFloor) {
    Log(kSettingsLevel, FloorMessage("LogRotateSize", rotate_size, kRotateSizeFloor));
  }
  if (rotate_count < kRotateCountFloor) {
    Log(kSettingsLevel, FloorMessage("LogRotateCount", rotate_count, kRotateCountFloor));
  }
}

TLog::~TLog() { file_.reset(); }

void TLog::Log(int32_t level, std::string_view text) {
  std::string& line = t_line;
  // Acquire pairs with the release stores in Capture and EndInitBlock.
  if (!capturing_.load(std::memory_order_acquire)) {
    if (level > log_level_) return;
    // After the init block a line is one entry of the queued file, which keeps entries
    // whole and in order: no log lock.
    FormatLogLine(level, text, line);
    Queue(*file_, line);
    ReleaseLine(line);
    return;
  }
  // Head only: Capture appends its own line end, and CR LF is added after the capture.
  FormatLogLineHead(level, text, line);
  {
    MutexLock lock(lock_);
    int32_t threshold = log_level_;
    // Checked again under the lock because another thread may have ended capture after the
    // unlocked load.
    if (capturing_.load(std::memory_order_relaxed)) {
      // Captured before the level test, so the init block holds lines of every level.
      Capture(line, {});
      // During capture, levels up to 5 reach the file even when `log_level_` is lower.
      threshold = kCaptureThreshold;
    }
    line.append(kLineEnd);
    // Queued inside the lock so that file order matches the order of the captured block.
    if (level <= threshold) Queue(*file_, line);
  }
  ReleaseLine(line);
}

void TLog::Log(int32_t level, std::string_view text, std::string_view more) {
  if (more.empty()) return Log(level, text);
  const bool capturing = capturing_.load(std::memory_order_acquire);
  if (!capturing && level > log_level_) return;
  std::string& head = t_line;
  FormatLogLineHead(level, text, head);
  // One entry of three pieces: `more` is copied once, from the caller's memory.
  const std::string_view pieces[] = {head, more, kLineEnd};
  if (!capturing) {
    Queue(*file_, pieces);
  } else {
    MutexLock lock(lock_);
    int32_t threshold = log_level_;
    if (capturing_.load(std::memory_order_relaxed)) {
      Capture(head, more);
      threshold = kCaptureThreshold;
    }
    if (level <= threshold) Queue(*file_, pieces);
  }
  ReleaseLine(head);
}

void TLog::Capture(std::string_view head, std::string_view more) {
  init_block_.append(head).append(more).append(kLineEnd);
  // The line that crosses the limit is still kept; the cut-off note follows it and capture ends.
  if (init_block_.size() > static_cast<size_t>(init_block_limit_)) {
    init_block_.append(kInitBlockCutOff);
    capturing_.store(false, std::memory_order_release);
  }
  std::string header;
  header.reserve(sizeof kHeaderEnter + init_block_.size() + sizeof kHeaderLeave);
  header.append(kHeaderEnter).append(init_block_).append(kHeaderLeave);
  // Each capture replaces the whole header with the block as it now stands.
  file_->SetHeader(std::move(header));
}

void TLog::EndInitBlock() { capturing_.store(false, std::memory_order_release); }

// Waits for the queue to empty for at most 10 seconds.
void TLog::Drain() { file_->Drain(kDrainTimeoutMs); }

const std::string& TLog::BaseFileNameForTesting() const { return file_->FileName(); }

}  // namespace quillet::log

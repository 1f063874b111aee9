#pragma once
// TArchiver: runs the archive step of one log family on a thread of its own, so that packing
// and pruning never hold up the writer thread that empties the ring buffer (and so never a
// producer). The writer hands over the family after each new or rotated file; requests made
// while a step runs collapse into one more step. A failing step is no write failure: its
// failures are kept as their own error text and each is reported once per episode (until a
// step succeeds whole).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "log/archive.h"

namespace quillet::log {

inline constexpr int32_t kArchiverStopTimeoutMs = 10000;

class TArchiver {
 public:
  // The step: packs and prunes; throws std::exception whose text holds one failure per line.
  using Step = std::function<void(const ArchiveFamily&)>;
  // Called on the archiver thread with each failure text new in the current episode.
  using Report = std::function<void(const std::string& text)>;

  TArchiver(Step step, Report report);
  // Stop(kArchiverStopTimeoutMs) unless stopped already.
  ~TArchiver();
  TArchiver(const TArchiver&) = delete;
  TArchiver& operator=(const TArchiver&) = delete;

  // Asks for a step on `family` (the newest request wins). Never waits for a step. Any thread.
  void Request(ArchiveFamily family);
  // True once no step is asked for or running, false when `timeout_ms` passed first.
  bool WaitIdleForTesting(int32_t timeout_ms);
  // The failures of the last step, one per line; empty when it succeeded.
  std::string ErrorTextForTesting() const;
  // Ends the thread after the file it is packing (later requests are ignored); a thread that
  // has not ended within `timeout_ms` is left to end on its own state. Returns whether it ended.
  bool Stop(int32_t timeout_ms);

 private:
  struct State;  // shared with the thread, which may outlive this object
  std::shared_ptr<State> state_;
};

}  // namespace quillet::log

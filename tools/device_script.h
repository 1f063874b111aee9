#pragma once
// What the device simulator (quillet-device) decides and prints, apart from its sockets: the
// script of outcomes (by command root name or by amount), the summary of a job document, the
// result document it posts, and the back-off between failed requests. Pure functions and
// small value types; the tool's loop and the tests both use them.
//
// Script file, one rule a line ('#' starts a comment, blank lines are skipped):
//   command NAME  OUTCOME     rule for jobs whose command root is NAME (case counts)
//   amount VALUE  OUTCOME     rule for jobs whose command root has amount="VALUE"
//   default       OUTCOME     rule for every other job
// OUTCOME is one of
//   approve | decline CODE | never | drop | wrong-id
// optionally followed by "delay MS" (wait MS milliseconds before answering). The first rule
// that matches, in file order, wins; then the default; then the built-in rules below.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::tools {

// The amount that the built-in rules decline (hardErrorCode 05), for testing declines
// without a script.
inline constexpr char kDeclineTestAmount[] = "13.13";
inline constexpr char kDeclineTestCode[] = "05";

enum class Outcome {
  kApprove,  // post the approving result
  kDecline,  // post a result with hardErrorCode = code
  kNever,    // never answer this job
  kDrop,     // start posting the result, then close the connection half-way
  kWrongId,  // post a result with another id first, then the right one
};

struct Action {
  Outcome outcome = Outcome::kApprove;
  std::string code;  // kDecline: the hardErrorCode
  int delay_ms = 0;  // wait before answering
};

// The name of an outcome as the script and the job line write it.
std::string_view OutcomeName(Outcome outcome);

// A script line that cannot be read. what(): "<file>:<line>: <reason>".
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DeviceScript {
 public:
  // The built-in rules: the test amount declines, everything else is approved.
  DeviceScript();
  // Reads a script's text; `source` names it in errors. Throws ScriptError.
  static DeviceScript Parse(std::string_view text, std::string_view source);

  // What to do with a job of command root `command` and amount `amount` (empty: none).
  Action Decide(std::string_view command, std::string_view amount) const;

 private:
  enum class Match { kCommand, kAmount, kDefault };
  struct Rule {
    Match match;
    std::string value;
    Action action;
  };
  std::vector<Rule> rules_;
};

// What the simulator reads from a job document.
struct JobSummary {
  std::string id;       // the "id" of <cmd>; empty when the document carries none
  std::string command;  // name of the command's root element
  std::string amount;   // its "amount" (or "Amount") attribute, entities decoded; may be empty
  std::string task;     // its "task" attribute, entities decoded; may be empty
};
JobSummary SummarizeJob(std::string_view job_document);

// The element the simulator answers with for `action` (approve and decline).
// `approve_reply`: the element used for approvals (the --reply file or the built-in one).
std::string ResultElement(const Action& action, const JobSummary& job,
                          std::string_view approve_reply);
// <result id="ID">ELEMENT</result>, the id escaped for an attribute.
std::string ResultDocument(std::string_view id, std::string_view element);
// An id that differs from `id` (the device's wrong answer).
std::string WrongId(std::string_view id);

// Waits between failed requests: 100 ms, doubling up to 5 s; Reset after a success.
class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kLimit{5000};
  // The wait to do now; the next one is twice as long (up to kLimit).
  std::chrono::milliseconds Next();
  void Reset() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

// The most reposts of a result that /putresult refused, before the job is given up.
inline constexpr int kMaxResultReposts = 3;

// The job line: "TIME COMMAND AMOUNT ID OUTCOME STATUS", "-" for what is missing;
// `status` 0 for no reply.
std::string JobLine(std::string_view time, const JobSummary& job, Outcome outcome, int status);

}  // namespace quillet::tools

/*
 * Turns scripts, job documents and outcomes into text without touching sockets. Parse reads script
 * lines into an ordered rule list that Decide scans for the first match. SummarizeJob pulls id,
 * command root, amount and task out of a job document by scanning tags and decoding attribute
 * entities. ResultElement, ResultDocument and WrongId build the text posted back, escaping values.
 * Backoff and JobLine are separate helpers for the tool's loop.
 */
#include "tools/device_script.h"

#include <algorithm>
#include <charconv>

namespace quillet::tools {
namespace {

// Carriage return counts as a blank so scripts with CRLF line ends read the same.
constexpr std::string_view kBlanks = " \t\r";
constexpr char kApproveElement[] =
    "<AUTHTRANSACTIONRESULT hardErrorCode=\"0\" softErrorCode=\"0\" errorText=\"\"/>";
constexpr char kDeclinedText[] = "Declined";
constexpr std::string_view kCmdStart = "<cmd";
// The longest delay a rule may set: one day, 86,400,000 ms.
constexpr int kMaxDelayMs = 24 * 60 * 60 * 1000;

struct NamedOutcome {
  std::string_view name;
  Outcome outcome;
};
constexpr NamedOutcome kOutcomes[] = {
    {"approve", Outcome::kApprove}, {"decline", Outcome::kDecline},  {"never", Outcome::kNever},
    {"drop", Outcome::kDrop},       {"wrong-id", Outcome::kWrongId},
};

// Splits on runs of blanks: "  amount 1.00\tapprove\r" gives amount, 1.00 and approve.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  for (;;) {
    const size_t start = line.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return words;
    line.remove_prefix(start);
    const size_t end = std::min(line.find_first_of(kBlanks), line.size());
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

std::string Quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

std::string EscapeAttribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Decodes the entities the service writes into attribute values.
std::string DecodeAttribute(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'},   {"&lt;", '<'},  {"&gt;", '>'},   {"&quot;", '"'},
      {"&apos;", '\''}, {"&#9;", '\t'}, {"&#10;", '\n'}, {"&#13;", '\r'},
  };
  std::string out;
  // Entities outside the table are copied byte by byte: "a&amp;b&foo;" becomes "a&b&foo;".
  while (!text.empty()) {
    bool decoded = false;
    if (text.front() == '&') {
      for (const auto& [entity, byte] : kEntities) {
        if (text.starts_with(entity)) {
          out += byte;
          text.remove_prefix(entity.size());
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

bool IsNameEnd(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>';
}

// The attributes of the start tag that begins `tag` (after its name), up to its '>'.
// Values stand in double quotes, as the service writes them.
std::optional<std::string> FindAttribute(std::string_view tag, std::string_view name) {
  // Only text before the first '>' is searched. Each =" starts a value, named by what follows the
  // last whitespace before it: in ` amount="1&amp;2">` the name amount gives "1&2". An unclosed
  // value gives nullopt.
  const size_t end = tag.find('>');
  tag = tag.substr(0, end);
  for (;;) {
    const size_t equals = tag.find("=\"");
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view before = tag.substr(0, equals);
    const size_t name_start = before.find_last_of(" \t\r\n");
    const std::string_view attribute =
        name_start == std::string_view::npos ? before : before.substr(name_start + 1);
    tag.remove_prefix(equals + 2);
    const size_t close = tag.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    if (attribute == name) return DecodeAttribute(tag.substr(0, close));
    tag.remove_prefix(close + 1);
  }
}

}  // namespace

std::string_view OutcomeName(Outcome outcome) {
  for (const NamedOutcome& entry : kOutcomes) {
    if (entry.outcome == outcome) return entry.name;
  }
  return "?";
}

// The one built-in rule declines kDeclineTestAmount with kDeclineTestCode and no delay; jobs it
// misses get Decide's fallback, an immediate approve.
DeviceScript::DeviceScript() {
  Action decline{Outcome::kDecline, kDeclineTestCode, 0};
  rules_.push_back({Match::kAmount, kDeclineTestAmount, decline});
}

// A line is a match, an outcome, a code for decline, then an optional delay; anything left over
// fails. "amount 2.00 decline 51 delay 300" declines amount 2.00 with code 51 after 300 ms.
DeviceScript DeviceScript::Parse(std::string_view text, std::string_view source) {
  DeviceScript script;
  std::vector<Rule> rules;
  int line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t line_end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, line_end);
    text.remove_prefix(std::min(line_end + 1, text.size()));
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) continue;

    // Line numbers count blank and comment lines too, giving e.g. "dev.script:4: no outcome".
    auto fail = [&](const std::string& reason) -> ScriptError {
      return ScriptError(std::string(source) + ":" + std::to_string(line_number) + ": " + reason);
    };
    Rule rule;
    size_t at = 0;
    if (words[0] == "command" || words[0] == "amount") {
      if (words.size() < 2) throw fail(Quoted(words[0]) + " needs a value");
      rule.match = words[0] == "command" ? Match::kCommand : Match::kAmount;
      rule.value = std::string(words[1]);
      at = 2;
    } else if (words[0] == "default") {
      rule.match = Match::kDefault;
      at = 1;
    } else {
      throw fail("unknown match " + Quoted(words[0]) + " (command, amount or default)");
    }
    if (at >= words.size()) throw fail("no outcome");
    const auto named =
        std::find_if(std::begin(kOutcomes), std::end(kOutcomes),
                     [&](const NamedOutcome& entry) { return entry.name == words[at]; });
    if (named == std::end(kOutcomes)) {
      throw fail("unknown outcome " + Quoted(words[at]) +
                 " (approve, decline CODE, never, drop or wrong-id)");
    }
    rule.action.outcome = named->outcome;
    ++at;
    if (rule.action.outcome == Outcome::kDecline) {
      // Checking for "delay" here rejects "decline delay 5" instead of taking "delay" as the code.
      if (at >= words.size() || words[at] == "delay") throw fail("decline needs a code");
      rule.action.code = std::string(words[at++]);
    }
    if (at < words.size() && words[at] == "delay") {
      if (at + 1 >= words.size()) throw fail("delay needs milliseconds");
      const std::string_view ms = words[at + 1];
      int value = 0;
      const auto [end, error] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
      if (error != std::errc() || end != ms.data() + ms.size() || value < 0 ||
          value > kMaxDelayMs) {
        throw fail("bad delay " + Quoted(ms));
      }
      rule.action.delay_ms = value;
      at += 2;
    }
    if (at < words.size()) throw fail("unexpected " + Quoted(words[at]));
    rules.push_back(std::move(rule));
  }
  // The script's rules go before the built-in ones, so a script may approve the test amount.
  rules.insert(rules.end(), script.rules_.begin(), script.rules_.end());
  script.rules_ = std::move(rules);
  return script;
}

// First match in rules_ order wins: a command rule needs an equal root name, an amount rule a
// non-empty equal amount, and default matches every job. Amounts compare as text, so "2.0" misses
// a rule for "2.00".
Action DeviceScript::Decide(std::string_view command, std::string_view amount) const {
  for (const Rule& rule : rules_) {
    if (rule.match == Match::kCommand && rule.value != command) continue;
    if (rule.match == Match::kAmount && (amount.empty() || rule.value != amount)) continue;
    return rule.action;
  }
  return Action{};
}

// Finds the first "<cmd", reads its id, then skips tags starting with '!', '?' or '/' to the first
// start tag. `<cmd id="7"><Sale amount="2.00"/></cmd>` gives id "7", command "Sale", amount
// "2.00"; what is missing stays empty.
JobSummary SummarizeJob(std::string_view job_document) {
  JobSummary summary;
  const size_t cmd = job_document.find(kCmdStart);
  if (cmd == std::string_view::npos) return summary;
  std::string_view rest = job_document.substr(cmd);
  summary.id = FindAttribute(rest, "id").value_or("");
  const size_t cmd_end = rest.find('>');
  if (cmd_end == std::string_view::npos) return summary;
  rest.remove_prefix(cmd_end + 1);
  // The command's root: the first element after <cmd ...>.
  for (;;) {
    const size_t open = rest.find('<');
    if (open == std::string_view::npos || open + 1 >= rest.size()) return summary;
    rest.remove_prefix(open + 1);
    // The open + 1 check above keeps rest non-empty here.
    if (rest.front() != '!' && rest.front() != '?' && rest.front() != '/') break;
  }
  const size_t name_end = std::find_if(rest.begin(), rest.end(), IsNameEnd) - rest.begin();
  summary.command = std::string(rest.substr(0, name_end));
  const std::string_view tag = rest.substr(name_end);
  // Lower-case amount wins when both spellings are present.
  summary.amount = FindAttribute(tag, "amount").value_or(FindAttribute(tag, "Amount").value_or(""));
  summary.task = FindAttribute(tag, "task").value_or("");
  return summary;
}

// Every outcome but decline gets the approval element, approve_reply unless it is empty. A decline
// of code "05" gives hardErrorCode="05" with errorText "Declined".
std::string ResultElement(const Action& action, const JobSummary&, std::string_view approve_reply) {
  if (action.outcome != Outcome::kDecline) {
    return approve_reply.empty() ? std::string(kApproveElement) : std::string(approve_reply);
  }
  return "<AUTHTRANSACTIONRESULT hardErrorCode=\"" + EscapeAttribute(action.code) +
         "\" softErrorCode=\"0\" errorText=\"" + kDeclinedText + "\"/>";
}

// Only the id is escaped; the element goes in as given.
std::string ResultDocument(std::string_view id, std::string_view element) {
  return "<result id=\"" + EscapeAttribute(id) + "\">" + std::string(element) + "</result>";
}

std::string WrongId(std::string_view id) {
  // Letter case counts in the comparison: the same id in lower case is another id. An id
  // without letters gets a mark appended.
  std::string wrong(id);
  bool changed = false;
  for (char& c : wrong) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      changed = true;
    }
  }
  // "AB12" gives "ab12", while "ab12" and "123" give "ab12-wrong" and "123-wrong".
  if (!changed) wrong += "-wrong";
  return wrong;
}

// Returns the stored wait, then doubles it up to kLimit: 100, 200, 400, 800, 1600, 3200, then 5000
// ms until Reset.
std::chrono::milliseconds Backoff::Next() {
  const std::chrono::milliseconds now = next_;
  next_ = std::min(next_ * 2, kLimit);
  return now;
}

// Empty fields and a status of 0 or less print "-": time "t0", command "Sale", id "7", approve,
// status 0 gives "t0 Sale - 7 approve -".
std::string JobLine(std::string_view time, const JobSummary& job, Outcome outcome, int status) {
  auto field = [](std::string_view text) {
    return text.empty() ? std::string("-") : std::string(text);
  };
  return std::string(time) + " " + field(job.command) + " " + field(job.amount) + " " +
         field(job.id) + " " + std::string(OutcomeName(outcome)) + " " +
         (status > 0 ? std::to_string(status) : std::string("-"));
}

}  // namespace quillet::tools

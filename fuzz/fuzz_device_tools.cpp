// The device simulator's readers on arbitrary bytes: a script either loads or throws
// ScriptError naming its line, and a loaded one decides every job; a job summary and the
// error-reply check only ever give parts of what they read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/device_script.h"
#include "tools/tool_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const quillet::tools::JobSummary job = quillet::tools::SummarizeJob(text);
  if (job.id.size() > size || job.command.size() > size || job.amount.size() > size ||
      job.task.size() > size) {
    std::abort();
  }
  std::string error_text;
  if (quillet::tools::IsServiceErrorReply(text, &error_text) && error_text.size() > size) {
    std::abort();
  }

  try {
    const quillet::tools::DeviceScript script = quillet::tools::DeviceScript::Parse(text, "f");
    const quillet::tools::Action action = script.Decide(job.command, job.amount);
    if (action.delay_ms < 0) std::abort();
    if (action.outcome == quillet::tools::Outcome::kDecline && action.code.empty()) std::abort();
    quillet::tools::ResultDocument(job.id, quillet::tools::ResultElement(action, job, ""));
  } catch (const quillet::tools::ScriptError& error) {
    if (std::string_view(error.what()).substr(0, 2) != "f:") std::abort();
  }
  return 0;
}

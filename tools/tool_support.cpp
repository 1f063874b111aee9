/*
 * Implements the helpers the client tools share for command lines, files and replies.
 * ArgumentList::Value walks argv, while NumberArgument and ServiceAddress::TakeOption turn bad
 * values into UsageError. PrintHelpOrVersion writes its text to stdout. IsServiceErrorReply
 * matches the service's error reply by exact prefixes and decodes its errorText with
 * DecodeEntities. Percentile ranks latencies after sorting them.
 */
#include "tools/tool_support.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/client.h"

namespace quillet::tools {
namespace {

// Matched byte for byte, including the CRLF line end, so a reply with other spacing or quoting is
// never taken for the error reply.
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
constexpr std::string_view kErrorRoot = "<AUTHTRANSACTIONRESULT task=\"";
// After the task value (which, escaped, holds no double quote).
constexpr std::string_view kErrorCodes = "\" hardErrorCode=\"0\" softErrorCode=\"2\" errorText=\"";

// Makes a single pass over the fixed table, so '&amp;lt;' becomes '&lt;', not '<'. Any entity not
// listed, such as '&apos;', is copied as it stands.
std::string DecodeEntities(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'},   {"&gt;", '>'},   {"&quot;", '"'},
      {"&#9;", '\t'}, {"&#10;", '\n'}, {"&#13;", '\r'},
  };
  std::string out;
  while (!text.empty()) {
    const auto entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                     [&](const auto& e) { return text.starts_with(e.first); });
    if (entity != std::end(kEntities)) {
      out += entity->second;
      text.remove_prefix(entity->first.size());
    } else {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

std::string VersionLine(std::string_view tool) {
  return std::string(tool) + " " + QUILLET_TOOLS_VERSION + "\n";
}

std::string ArgumentList::Value(std::string_view option) {
  // The next word is taken as the value even when it starts with '-'. For example, '--count
  // --once' makes '--once' the count, which NumberArgument then rejects.
  if (Done()) throw UsageError(std::string(option) + " needs a value");
  return std::string(Next());
}

long long NumberArgument(std::string_view what, const std::string& value, long long min,
                         long long max) {
  const std::optional<long long> number = ParseWholeNumber(value, min, max);
  if (!number) throw UsageError("bad " + std::string(what) + " '" + value + "'");
  return *number;
}

bool ServiceAddress::TakeOption(std::string_view option, ArgumentList& arguments) {
  if (option == "--host") {
    host = arguments.Value(option);
    return true;
  }
  if (option != "--port") return false;
  const std::string value = arguments.Value(option);
  const std::optional<uint16_t> number = ParsePortArgument(value);
  if (!number) throw UsageError("bad port '" + value + "'");
  port = *number;
  return true;
}

bool PrintHelpOrVersion(std::string_view option, std::string_view tool, std::string_view usage) {
  if (option == "--help" || option == "-h") {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return true;
  }
  if (option == "--version") {
    std::fputs(VersionLine(tool).c_str(), stdout);
    return true;
  }
  return false;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return content.str();
}

std::optional<long long> ParseWholeNumber(std::string_view text, long long min, long long max) {
  long long value = 0;
  // from_chars rejects leading spaces and a '+', and end must reach the end of the text, so '12x'
  // and ' 12' fail. A value outside the long long range fails with an error too.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
      value > max) {
    return std::nullopt;
  }
  return value;
}

bool IsServiceErrorReply(std::string_view body, std::string* error_text) {
  if (!body.starts_with(kDeclaration)) return false;
  body.remove_prefix(kDeclaration.size());
  if (!body.starts_with(kErrorRoot)) return false;
  body.remove_prefix(kErrorRoot.size());
  const size_t task_end = body.find('"');
  // The codes must follow the task's closing quote directly; the find != 0 test rejects them when
  // they appear anywhere later.
  if (task_end == std::string_view::npos || body.substr(task_end).find(kErrorCodes) != 0) {
    return false;
  }
  body.remove_prefix(task_end + kErrorCodes.size());
  const size_t text_end = body.find('"');
  if (text_end == std::string_view::npos) return false;
  if (error_text != nullptr) *error_text = DecodeEntities(body.substr(0, text_end));
  return true;
}

std::chrono::microseconds Percentile(std::vector<std::chrono::microseconds>& samples, int p) {
  if (samples.empty()) return std::chrono::microseconds(0);
  std::sort(samples.begin(), samples.end());
  // Nearest rank: the smallest sample with at least p% of the samples at or below it.
  const size_t rank = (static_cast<size_t>(p) * samples.size() + 99) / 100;
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

}  // namespace quillet::tools

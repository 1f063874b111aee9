// quillet-pos [--host H] [--port N] [--timeout MS] FILE|-
//
// Plays the POS host: posts the terminal command in FILE (or on stdin for "-") to
// "/TerminalXMLCall", waits for the answer (without limit unless --timeout) and writes the
// reply body unchanged to stdout. Exit code 0 on HTTP 200; otherwise the status and the body
// go to stderr and the exit code is 1 (2 for a usage error).

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/client.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr char kUsage[] =
    "usage: quillet-pos [--host H] [--port N] [--timeout MS] FILE|-\n"
    "Posts the terminal command in FILE (\"-\": stdin) to /TerminalXMLCall and prints the reply.\n";
constexpr char kTerminalPath[] = "/TerminalXMLCall";
constexpr char kXmlContentType[] = "application/xml";

struct Arguments {
  std::string host = "127.0.0.1";
  uint16_t port = 1220;
  int timeout_ms = quillet::tools::kNoTimeout;
  std::string file;
};

std::optional<int> ParseTimeout(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments arguments;
  bool have_file = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--host" && has_value) {
      arguments.host = argv[++i];
    } else if (option == "--port" && has_value) {
      const std::optional<uint16_t> port = quillet::tools::ParsePortArgument(argv[++i]);
      if (!port) return std::nullopt;
      arguments.port = *port;
    } else if (option == "--timeout" && has_value) {
      const std::optional<int> timeout = ParseTimeout(argv[++i]);
      if (!timeout) return std::nullopt;
      arguments.timeout_ms = *timeout;
    } else if (!have_file && (option == "-" || !option.starts_with("--"))) {
      arguments.file = argv[i];
      have_file = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_file) return std::nullopt;
  return arguments;
}

std::optional<std::string> ReadCommand(const std::string& file) {
  std::ostringstream content;
  if (file == "-") {
    content << std::cin.rdbuf();
    if (std::cin.bad()) return std::nullopt;
    return content.str();
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  content << stream.rdbuf();
  if (stream.bad()) return std::nullopt;
  return content.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> arguments = ParseArguments(argc, argv);
  if (!arguments) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  std::optional<std::string> command = ReadCommand(arguments->file);
  if (!command) {
    std::fprintf(stderr, "quillet-pos: cannot read %s: %s\n", arguments->file.c_str(),
                 std::strerror(errno));
    return kExitFailure;
  }
  try {
    quillet::tools::RequestSpec request;
    request.method = "POST";
    request.target = kTerminalPath;
    request.content_type = kXmlContentType;
    request.body = std::move(*command);
    const quillet::tools::Reply reply =
        quillet::tools::Exchange(arguments->host, arguments->port, request, arguments->timeout_ms);
    if (reply.status != 200) {
      std::fprintf(stderr, "quillet-pos: HTTP %d %s\n", reply.status, reply.reason.c_str());
      std::fwrite(reply.body.data(), 1, reply.body.size(), stderr);
      std::fputc('\n', stderr);
      return kExitFailure;
    }
    if (std::fwrite(reply.body.data(), 1, reply.body.size(), stdout) != reply.body.size() ||
        std::fflush(stdout) != 0) {
      std::fprintf(stderr, "quillet-pos: cannot write the reply: %s\n", std::strerror(errno));
      return kExitFailure;
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quillet-pos: %s\n", error.what());
    return kExitFailure;
  }
}

// exchange_bench [--cycles N] [--warmup N] [--rounds N] [--bin DIR]
//
// Sequential complete command cycles per second through the service, against two relays of the
// same bytes without XML and log, in the same run: bare_relay (the same HTTP layer and thread
// model as the service) and beast_relay (a plain synchronous Boost.Beast server that starts a new
// thread per connection). One cycle: open the device's poll on "/getjob", post the host's command
// to "/TerminalXMLCall", receive the job on the poll, post the result to "/putresult", receive
// the host's reply. Every request has a connection of its own. The service runs from a copy in a
// temporary folder, so its log is written to disk there as in production. The measured cycles
// are split into rounds (a multiple of 3) that take turns between the three servers in rotating
// order, each server first equally often, so that the drift of a shared machine hits all alike.
//
// Prints cycles/s, p50 / p99 latency of one cycle and the server's CPU time per cycle for each
// server, then the ratios of ours against each relay.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "common/protocol.h"
#include "tools/client.h"

namespace {

using quillet::bench::Clock;
using quillet::tools::ClientConnection;
using quillet::tools::RequestSpec;

constexpr char kHost[] = "127.0.0.1";
constexpr int kStepTimeoutMs = 10000;  // bound of every connect / send / read of a cycle
constexpr char kCommand[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<AUTHTRANSACTION amount=\"1250\" currency=\"978\" cardPresent=\"1\" "
    "receiptNumber=\"4711\">\r\n"
    "\t<MERCHANT name=\"Corner Shop\" terminal=\"T-0042\"/>\r\n"
    "</AUTHTRANSACTION>";
constexpr char kReplyElement[] =
    "<AUTHTRANSACTIONRESULT hardErrorCode=\"0\" softErrorCode=\"0\" errorText=\"\"/>";
constexpr std::string_view kJobIdMarker = "<cmd id=\"";
// The relay's jobs carry no id: the device then echoes this one.
constexpr char kRelayJobId[] = "{00000000-0000-0000-0000-000000000000}";

struct Arguments {
  int cycles = 20000;
  int warmup = 2000;
  int rounds = 6;
  std::string bin_dir;
};

struct Figures {
  std::vector<double> cycle_us;
  double seconds = 0;
  double server_cpu_us = 0;  // CPU time the server process used during the measured cycles
};

std::string Request(const char* method, const char* target, const std::string* body,
                    const std::string& host_header) {
  RequestSpec http_request;
  if (body != nullptr) http_request = quillet::tools::XmlPost(target, *body);
  http_request.method = method;
  http_request.target = target;
  return quillet::tools::BuildRequest(http_request, host_header);
}

quillet::tools::Reply ReadReply(ClientConnection& connection, const char* what) {
  quillet::tools::Reply reply = quillet::tools::ParseReply(connection.ReadToEnd(kStepTimeoutMs));
  if (reply.status != 200) {
    throw std::runtime_error(std::string(what) + " answered " + std::to_string(reply.status) +
                             ": " + reply.body);
  }
  return reply;
}

// Drives one server through complete cycles; checks every reply so that a fast wrong answer
// cannot pass for speed.
class Driver {
 public:
  Driver(uint16_t port, pid_t server) : port_(port), server_(server) {
    const std::string host_header = std::string(kHost) + ":" + std::to_string(port);
    const std::string command = kCommand;
    poll_request_ = Request("GET", quillet::protocol::kGetJobPath, nullptr, host_header);
    command_request_ =
        Request("POST", quillet::protocol::kTerminalXMLCallPath, &command, host_header);
    host_header_ = host_header;
  }

  void Cycle() {
    ClientConnection poll(kHost, port_, kStepTimeoutMs);
    poll.SendAll(poll_request_, kStepTimeoutMs);
    ClientConnection host(kHost, port_, kStepTimeoutMs);
    host.SendAll(command_request_, kStepTimeoutMs);

    const quillet::tools::Reply job = ReadReply(poll, quillet::protocol::kGetJobPath);
    std::string id = kRelayJobId;
    if (const size_t at = job.body.find(kJobIdMarker); at != std::string::npos) {
      const size_t begin = at + kJobIdMarker.size();
      const size_t end = job.body.find('"', begin);
      if (end == std::string::npos) throw std::runtime_error("job without id: " + job.body);
      id = job.body.substr(begin, end - begin);
    }
    if (job.body.find("<AUTHTRANSACTION ") == std::string::npos) {
      throw std::runtime_error("job without the command: " + job.body);
    }

    const std::string result = "<result id=\"" + id + "\">" + kReplyElement + "</result>";
    ClientConnection device(kHost, port_, kStepTimeoutMs);
    device.SendAll(Request("POST", quillet::protocol::kPutResultPath, &result, host_header_),
                   kStepTimeoutMs);
    ReadReply(device, quillet::protocol::kPutResultPath);

    const quillet::tools::Reply reply = ReadReply(host, quillet::protocol::kTerminalXMLCallPath);
    if (reply.body.find(kReplyElement) == std::string::npos) {
      throw std::runtime_error("unexpected reply: " + reply.body);
    }
  }

  void Run(int cycles, Figures& figures) {
    figures.cycle_us.reserve(figures.cycle_us.size() + static_cast<size_t>(cycles));
    const double cpu_start = quillet::bench::ProcCpuMicros(server_);
    const auto start = Clock::now();
    for (int i = 0; i < cycles; ++i) {
      const auto cycle_start = Clock::now();
      Cycle();
      figures.cycle_us.push_back(quillet::bench::MicrosSince(cycle_start));
    }
    figures.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    figures.server_cpu_us += quillet::bench::ProcCpuMicros(server_) - cpu_start;
  }

 private:
  uint16_t port_;
  pid_t server_;
  std::string host_header_;
  std::string poll_request_;
  std::string command_request_;
};

bool ParseArguments(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (option == "--cycles") {
      arguments.cycles = std::atoi(value);
    } else if (option == "--warmup") {
      arguments.warmup = std::atoi(value);
    } else if (option == "--rounds") {
      arguments.rounds = std::atoi(value);
    } else if (option == "--bin") {
      arguments.bin_dir = value;
    } else {
      return false;
    }
  }
  return arguments.cycles > 0 && arguments.warmup >= 0 && arguments.rounds > 0;
}

double CyclesPerSecond(const Figures& figures) {
  return static_cast<double>(figures.cycle_us.size()) / figures.seconds;
}

void PrintRow(const char* name, const Figures& figures) {
  const double cycles = static_cast<double>(figures.cycle_us.size());
  std::printf("%-12s %10.0f %10.0f %10.0f %14.1f\n", name, CyclesPerSecond(figures),
              quillet::bench::Percentile(figures.cycle_us, 50),
              quillet::bench::Percentile(figures.cycle_us, 99), figures.server_cpu_us / cycles);
}

// Ours against `anchor`: the rate as ours / anchor, the times as anchor / ours.
void PrintRatio(const char* name, const Figures& ours, const Figures& anchor) {
  std::printf("%-12s %9.2fx %9.2fx %9.2fx %13.2fx\n", name,
              CyclesPerSecond(ours) / CyclesPerSecond(anchor),
              quillet::bench::Percentile(anchor.cycle_us, 50) /
                  quillet::bench::Percentile(ours.cycle_us, 50),
              quillet::bench::Percentile(anchor.cycle_us, 99) /
                  quillet::bench::Percentile(ours.cycle_us, 99),
              anchor.server_cpu_us / ours.server_cpu_us);
}

int Main(const Arguments& arguments) {
  const std::string bin =
      arguments.bin_dir.empty() ? quillet::bench::OwnBinDir() : arguments.bin_dir;
  const quillet::bench::TempDir work_dir("quillet-bench");
  const std::string work = work_dir.path().string();
  const std::string service = quillet::bench::CopyExecutable(bin + "/quillet", work);
  quillet::bench::ChildProcess ours({service, "0"}, work + "/quillet.out");
  quillet::bench::ChildProcess bare({bin + "/bare_relay", "0"}, work + "/bare_relay.out");
  quillet::bench::ChildProcess beast({bin + "/beast_relay", "0"}, work + "/beast_relay.out");
  const uint16_t ours_port = quillet::bench::WaitForLoggedPort(work, 10000);
  const uint16_t bare_port = quillet::bench::WaitForPrintedPort(work + "/bare_relay.out", 10000);
  const uint16_t beast_port = quillet::bench::WaitForPrintedPort(work + "/beast_relay.out", 10000);

  constexpr int kServers = 3;
  Driver drivers[kServers] = {
      {ours_port, ours.pid()}, {bare_port, bare.pid()}, {beast_port, beast.pid()}};
  Figures figures[kServers];
  Figures ignored;
  for (Driver& driver : drivers) driver.Run(arguments.warmup, ignored);
  // Round r starts with server r % 3 and goes on in the same circular order.
  const int rounds = (arguments.rounds + kServers - 1) / kServers * kServers;
  const int per_round = std::max(1, arguments.cycles / rounds);
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < kServers; ++turn) {
      const int server = (round + turn) % kServers;
      drivers[server].Run(per_round, figures[server]);
    }
  }
  const uint64_t log_bytes = quillet::bench::LogBytes(work);
  ours.Stop(5000);
  bare.Stop(5000);
  beast.Stop(5000);

  std::printf(
      "exchange_bench: %d cycles each (+%d warm-up) in %d rotating rounds; "
      "3 connections per cycle\n",
      per_round * rounds, arguments.warmup, rounds);
  std::printf("ours: quillet (log %llu bytes written)\n",
              static_cast<unsigned long long>(log_bytes));
  std::printf(
      "anchors: bare_relay (same HTTP layer, no XML, no log), beast_relay (plain synchronous "
      "Boost.Beast, new thread per connection, no XML, no log)\n");
  std::printf("%-12s %10s %10s %10s %14s\n", "", "cycles/s", "p50 us", "p99 us", "server CPU us");
  PrintRow("ours", figures[0]);
  PrintRow("bare_relay", figures[1]);
  PrintRow("beast_relay", figures[2]);
  PrintRatio("ratio", figures[0], figures[1]);
  PrintRatio("ratio_beast", figures[0], figures[2]);
  std::printf(
      "(ratio: ours against bare_relay, ratio_beast: ours against beast_relay; ours / anchor "
      "for cycles/s and anchor / ours for times: above 1 means quillet does better)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!ParseArguments(argc, argv, arguments)) {
    std::fprintf(stderr,
                 "usage: exchange_bench [--cycles N] [--warmup N] [--rounds N] [--bin DIR]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    return Main(arguments);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "exchange_bench: %s\n", error.what());
    return 1;
  }
}

// bare_relay [PORT]: the anchor of exchange_bench. The same three routes as the service, on the
// same HTTP layer and thread-per-connection model, with nothing else: no XML, no job ids, no
// log. "/TerminalXMLCall" stores its body as the pending job and waits for a result;
// "/getjob" waits for a pending job and returns its bytes (the job stays pending, so every poll
// gets it, as in the service); "/putresult" hands its body to the waiting command, which
// answers with it. Prints "port N" once listening; ends on SIGINT / SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "common/protocol.h"
#include "http/http_server.h"

namespace {

using quillet::http::Connection;
using quillet::http::Request;
using quillet::http::Response;

class Relay {
 public:
  void Handle(const Request& request, Response& response) {
    if (request.document == quillet::protocol::kTerminalXMLCallPath) {
      Command(request, response);
    } else if (request.document == quillet::protocol::kGetJobPath) {
      GetJob(response);
    } else if (request.document == quillet::protocol::kPutResultPath) {
      PutResult(request, response);
    } else {
      response.status = 404;
    }
  }

  // Releases every waiting request (they answer 500) so that the server can stop.
  void Stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }

 private:
  void Command(const Request& request, Response& response) {
    std::unique_lock lock(mutex_);
    job_ = request.body.value_or(std::string());
    result_.reset();
    changed_.notify_all();
    changed_.wait(lock, [this] { return result_.has_value() || stopping_; });
    if (!result_) {
      response.status = 500;
    } else {
      response.content_type = quillet::protocol::kXmlContentType;
      response.body = std::move(*result_);
    }
    result_.reset();
    job_.reset();
  }

  void GetJob(Response& response) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return job_.has_value() || stopping_; });
    if (!job_) {
      response.status = 500;
      return;
    }
    response.content_type = quillet::protocol::kXmlContentType;
    response.body = *job_;
  }

  void PutResult(const Request& request, Response& response) {
    std::lock_guard lock(mutex_);
    result_ = request.body.value_or(std::string());
    changed_.notify_all();
    response.status = 200;
  }

  std::mutex mutex_;
  std::condition_variable changed_;    // any change of the fields below
  std::optional<std::string> job_;     // mutex_
  std::optional<std::string> result_;  // mutex_
  bool stopping_ = false;              // mutex_
};

}  // namespace

int main(int argc, char** argv) {
  quillet::http::Options options;
  options.port = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);

  // The stop signals are taken by sigwait below: blocked before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return 1;
  signal(SIGPIPE, SIG_IGN);

  Relay relay;
  quillet::http::HttpServer server(
      options,
      [&relay](Connection&, const Request& request, Response& response) {
        relay.Handle(request, response);
      },
      {}, {},
      [](std::string_view text) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
      });
  try {
    server.Start();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&signals, &signal_number);
  relay.Stop();
  server.Stop();
  return 0;
}

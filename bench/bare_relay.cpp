// bare_relay [PORT]: the anchor of exchange_bench. The same three routes as the service, on the
// same HTTP layer and thread-per-connection model, with nothing else: no XML, no job ids, no
// log. "/TerminalXMLCall" stores its body as the pending job and waits for a result;
// "/getjob" waits for a pending job and returns its bytes (the job stays pending, so every poll
// gets it, as in the service); "/putresult" hands its body to the waiting command, which
// answers with it. Prints "port N" once listening; ends on SIGINT / SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench/bench_server.h"
#include "common/mutex.h"
#include "common/protocol.h"
#include "common/thread_annotations.h"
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
  void Stop() EXCLUDES(mutex_) {
    quillet::MutexLock lock(mutex_);
    stopping_ = true;
    changed_.NotifyAll();
  }

 private:
  void Command(const Request& request, Response& response) EXCLUDES(mutex_) {
    quillet::MutexLock lock(mutex_);
    job_ = request.body.value_or(std::string());
    result_.reset();
    changed_.NotifyAll();
    while (!result_ && !stopping_) changed_.Wait(mutex_);
    if (!result_) {
      response.status = 500;
    } else {
      response.content_type = quillet::protocol::kXmlContentType;
      response.body = std::move(*result_);
    }
    result_.reset();
    job_.reset();
  }

  void GetJob(Response& response) EXCLUDES(mutex_) {
    quillet::MutexLock lock(mutex_);
    while (!job_ && !stopping_) changed_.Wait(mutex_);
    if (!job_) {
      response.status = 500;
      return;
    }
    response.content_type = quillet::protocol::kXmlContentType;
    response.body = *job_;
  }

  void PutResult(const Request& request, Response& response) EXCLUDES(mutex_) {
    quillet::MutexLock lock(mutex_);
    result_ = request.body.value_or(std::string());
    changed_.NotifyAll();
    response.status = 200;
  }

  quillet::Mutex mutex_;
  quillet::CondVar changed_;  // any change of the fields below
  std::optional<std::string> job_ GUARDED_BY(mutex_);
  std::optional<std::string> result_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace

int main(int argc, char** argv) {
  quillet::http::Options options;
  options.port = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);

  // The stop signals are taken by sigwait: blocked before any thread starts.
  sigset_t signals;
  if (!quillet::bench::BlockStopSignals(signals)) return 1;
  signal(SIGPIPE, SIG_IGN);

  Relay relay;
  quillet::http::HttpServer server(
      options,
      [&relay](Connection&, const Request& request, Response& response) {
        relay.Handle(request, response);
      },
      {}, {}, quillet::bench::LogToStderr);
  return quillet::bench::ServeUntilStopSignal(server, signals, [&relay] { relay.Stop(); });
}

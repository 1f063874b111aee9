// beast_relay [PORT]: the second anchor of exchange_bench, a relay written the plain way with
// Boost.Beast and Boost.Asio: synchronous, one new detached thread per accepted connection, each
// reading one request into a flat_buffer and answering it with `Connection: close`. The same
// three routes and relay as bare_relay: "/TerminalXMLCall" stores its body as the pending job and
// waits for a result; "/getjob" waits for a pending job and returns its bytes (the job stays
// pending); "/putresult" hands its body to the waiting command, which answers with it; any other
// path is 404. Prints "port N" once listening; ends on SIGINT / SIGTERM.

#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "bench/bench_server.h"
#include "common/mutex.h"
#include "common/protocol.h"
#include "common/thread_annotations.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// How long a stop waits for open connections to finish before the process leaves them.
constexpr auto kStopGrace = std::chrono::seconds(3);

class Relay {
 public:
  Response Handle(Request& request) {
    const beast::string_view target = request.target();
    if (target == quillet::protocol::kTerminalXMLCallPath) return Command(request);
    if (target == quillet::protocol::kGetJobPath) return GetJob(request.version());
    if (target == quillet::protocol::kPutResultPath) return PutResult(request);
    return Response(http::status::not_found, request.version());
  }

  // Connection threads are detached: they count themselves so that a stop can wait for them.
  void ConnectionStarted() EXCLUDES(mutex_) {
    quillet::MutexLock lock(mutex_);
    ++connections_;
  }
  void ConnectionEnded() EXCLUDES(mutex_) {
    quillet::MutexLock lock(mutex_);
    if (--connections_ == 0 && stopping_) idle_.NotifyAll();
  }

  // Releases every waiting request (they answer 500).
  void Stop() EXCLUDES(mutex_) {
    quillet::MutexLock lock(mutex_);
    stopping_ = true;
    changed_.NotifyAll();
  }
  bool stopping() EXCLUDES(mutex_) {
    quillet::MutexLock lock(mutex_);
    return stopping_;
  }

  // After Stop: true once every connection thread has ended, false when `grace` passed first.
  bool WaitIdle(std::chrono::steady_clock::duration grace) EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    quillet::MutexLock lock(mutex_);
    while (connections_ != 0) {
      if (!idle_.WaitUntil(mutex_, deadline) && connections_ != 0) return false;
    }
    return true;
  }

 private:
  Response Command(Request& request) EXCLUDES(mutex_) {
    quillet::MutexLock lock(mutex_);
    job_ = std::move(request.body());
    result_.reset();
    changed_.NotifyAll();
    while (!result_ && !stopping_) changed_.Wait(mutex_);
    std::optional<std::string> result = std::move(result_);
    result_.reset();
    job_.reset();
    return Answer(request.version(), std::move(result));
  }

  Response GetJob(unsigned version) EXCLUDES(mutex_) {
    quillet::MutexLock lock(mutex_);
    while (!job_ && !stopping_) changed_.Wait(mutex_);
    return Answer(version, job_);
  }

  Response PutResult(Request& request) EXCLUDES(mutex_) {
    quillet::MutexLock lock(mutex_);
    result_ = std::move(request.body());
    changed_.NotifyAll();
    return Response(http::status::ok, request.version());
  }

  // 200 with the XML `body`, or 500 when there is none (the relay stopped).
  static Response Answer(unsigned version, std::optional<std::string> body) {
    if (!body) return Response(http::status::internal_server_error, version);
    Response response(http::status::ok, version, std::move(*body));
    response.set(http::field::content_type, quillet::protocol::kXmlContentType);
    return response;
  }

  quillet::Mutex mutex_;
  quillet::CondVar changed_;  // any change of job_, result_ or stopping_
  quillet::CondVar idle_;     // connections_ reached 0 after stopping_
  std::optional<std::string> job_ GUARDED_BY(mutex_);
  std::optional<std::string> result_ GUARDED_BY(mutex_);
  int connections_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

// One connection: one request, one answer, then the send side is shut and the socket closed.
void Session(tcp::socket socket, Relay& relay) {
  beast::error_code error;
  beast::flat_buffer buffer;
  Request request;
  http::read(socket, buffer, request, error);
  if (!error) {
    Response response = relay.Handle(request);
    response.keep_alive(false);
    response.prepare_payload();
    http::write(socket, response, error);
  }
  socket.shutdown(tcp::socket::shutdown_send, error);
  socket.close(error);
  relay.ConnectionEnded();
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);

  // The stop signals are taken by sigwait: blocked before any thread starts.
  sigset_t signals;
  if (!quillet::bench::BlockStopSignals(signals)) return 1;
  signal(SIGPIPE, SIG_IGN);

  asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    acceptor.open(tcp::v4());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "beast_relay: %s\n", error.what());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  Relay relay;
  // The signal releases the waiting requests and wakes the accept loop below: a shut listening
  // socket fails its blocked accept.
  const int listen_fd = acceptor.native_handle();
  std::thread stopper([&relay, &signals, listen_fd] {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    relay.Stop();
    if (::shutdown(listen_fd, SHUT_RDWR) != 0) std::perror("beast_relay: shutdown");
  });

  for (;;) {
    beast::error_code error;
    tcp::socket socket(io);
    acceptor.accept(socket, error);
    if (error) {
      if (relay.stopping()) break;
      // A connection aborted before it was taken, or no descriptor for a moment: the next
      // accept goes on.
      std::fprintf(stderr, "beast_relay: accept: %s\n", error.message().c_str());
      continue;
    }
    relay.ConnectionStarted();
    try {
      std::thread(Session, std::move(socket), std::ref(relay)).detach();
    } catch (const std::system_error& failure) {
      // No thread for this connection: its socket closes unanswered.
      std::fprintf(stderr, "beast_relay: thread: %s\n", failure.what());
      relay.ConnectionEnded();
    }
  }
  stopper.join();
  acceptor.close();
  if (!relay.WaitIdle(kStopGrace)) {
    // A peer holds a connection open without sending: its thread still uses the relay, so the
    // process ends without running any destructor.
    std::fprintf(stderr, "beast_relay: connections still open at stop\n");
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}

/*
 * Runs the bridge's HTTP server and routes each request by its path: device polls and posted
 * results go through the Exchange, a POS host's terminal command becomes a job that is published
 * to the device and waits for the device's result, and the status pages are built from memory. The
 * constructor creates the log, an optional host mutex and the HTTP server; Run starts listening
 * and blocks until the stop event or the host mutex ends it; Teardown stops the listener before it
 * closes the log. Time-outs and counters are atomics shared by the connection threads. Every
 * dispatched request logs an enter line and a leave line under a tag that names its peer and path.
 */
#include "bridge/quillet_server.h"

#include <strings.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "bridge/replies.h"
#include "common/hex.h"
#include "common/module_identity.h"
#include "common/protocol.h"
#include "log/queued_write_file.h"

namespace quillet::bridge {
namespace {

// Start and done banners carry the file description and version text, logged at level -1 by the
// constructor and by Teardown.
constexpr char kStartBanner[] =
    "========================Start %s Version %s ===============================";
constexpr char kDoneBanner[] =
    "========================Done %s Version %s ===============================";
// The three host-gone texts: withdrawn when no poll can hold the job, outcome unknown when one may
// hold it, and before its reply when the result was written after the host had closed its side.
constexpr char kHostGoneWithdrawn[] = "%s host gone, job %s withdrawn";
constexpr char kHostGoneOutcomeUnknown[] =
    "%s host gone after the device took job %s: outcome unknown, logged when the device posts "
    "its result";
constexpr char kHostGoneBeforeReply[] = "%s host gone before its reply: job %s result %s";
// Logged at level 0 by LogNotDelivered, followed by the result's reply text.
constexpr char kNotDelivered[] = "%s result %s not delivered";
constexpr char kStatusCharset[] = "utf-8";
// A log line's text up to this size is formatted on the stack.
constexpr size_t kLocalEntryBytes = 1024;

// kNone covers every path that is not in kRoutes; DispatchRequest answers it with 404.
enum class Route {
  kGetJob,
  kPutResult,
  kTerminalXMLCall,
  kStatusPage,
  kLiveStatus,
  kLiveStatusJson,
  kNone
};

struct RouteEntry {
  std::string_view path;
  Route route;
};
// The empty path is the status page: FindRoute strips one trailing "/", so a request for "/"
// becomes "" and matches this entry.
constexpr RouteEntry kRoutes[] = {
    {protocol::kGetJobPath, Route::kGetJob},
    {protocol::kPutResultPath, Route::kPutResult},
    {protocol::kTerminalXMLCallPath, Route::kTerminalXMLCall},
    {"", Route::kStatusPage},
    {"/status", Route::kLiveStatus},
    {"/status.json", Route::kLiveStatusJson},
};

// The route of a document: one trailing "/" removed, letter case ignored.
Route FindRoute(std::string_view document) {
  // Only one slash is removed: "/status//" becomes "/status/", which matches no entry and gets
  // kNone.
  if (document.ends_with('/')) document.remove_suffix(1);
  for (const RouteEntry& entry : kRoutes) {
    // The sizes are compared first, so strncasecmp covers both strings whole; "/STATUS/" therefore
    // matches "/status".
    if (entry.path.size() == document.size() &&
        strncasecmp(entry.path.data(), document.data(), document.size()) == 0) {
      return entry.route;
    }
  }
  return Route::kNone;
}

// The document as the request tag shows it: control bytes (below 0x20, and 0x7F) as "%XX",
// so that a path cannot break or forge a log line. A document without them is shown as it is;
// otherwise the shown text is made in `shown`.
std::string_view TagDocument(std::string_view document, std::string& shown) {
  auto is_control = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  };
  // Counting the control bytes first means a clean document is returned without building anything.
  size_t controls = 0;
  for (char c : document) controls += is_control(c) ? 1 : 0;
  if (controls == 0) return document;
  shown.clear();
  // Each control byte grows from one byte to three ("%" and two hex digits); for example, byte
  // 0x0A is shown as "%0A".
  shown.reserve(document.size() + 2 * controls);
  for (char c : document) {
    if (!is_control(c)) {
      shown.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    shown.push_back('%');
    shown.push_back(kUpperHexDigits[byte >> 4]);
    shown.push_back(kUpperHexDigits[byte & 0x0F]);
  }
  // The returned view may point into `shown`, so the caller has to keep `shown` alive for as long
  // as it uses the view.
  return shown;
}

}  // namespace

TQuilletServer::TQuilletServer(int32_t port, const std::string& mutex_name, ServerOptions options) {
  const std::string& exe = options.exe_path;
  // The log is named after the executable; in another folder, after its name in that folder.
  const std::string log_exe =
      options.log_dir.empty()
          ? exe
          : options.log_dir + "/" +
                std::filesystem::path(exe.empty() ? ModuleFileName() : exe).filename().string();
  // Without an executable name the log is made from the port alone; otherwise it is named after
  // `log_exe`.
  Logger = log_exe.empty() ? std::make_unique<log::TLog>(port, 3, 104857600, 30)
                           : std::make_unique<log::TLog>(log_exe, port, 3, 104857600, 30);
  // Any throw after the log exists runs Teardown, which stops the listener and writes the done
  // banner, and is then rethrown.
  try {
    description_ = FileDescription("", exe);
    version_text_ = FileVersionText(exe);
    Logger->Log(-1, Format(kStartBanner, {description_, version_text_}));
    Logger->Log(-1, Format("port = %d", {port}));
    Logger->EndInitBlock();
    // The host mutex is made only when a name is given; Run then also ends when that mutex is
    // signalled.
    if (!mutex_name.empty()) HostMutex = std::make_unique<platform::HostMutex>(mutex_name);

    // The port is narrowed before the range check below, so 70000 becomes 4464 here, but the check
    // then throws before Run can start the server.
    options.http.port = static_cast<uint16_t>(port);
    // The status pages and unknown documents are answered from memory at once: a connection
    // thread would only add a hand-over.
    options.http.answers_at_once = [](const http::Request& request) {
      const Route route = FindRoute(request.document);
      return route == Route::kStatusPage || route == Route::kLiveStatus ||
             route == Route::kLiveStatusJson || route == Route::kNone;
    };
    // The callbacks capture `this`; Teardown stops the server before the members they use are
    // gone.
    HttpServer = std::make_unique<http::HttpServer>(
        options.http,
        [this](http::Connection& connection, const http::Request& request,
               http::Response& response) { DispatchRequest(connection, request, response); },
        [this](const http::Request& request, http::Response&, std::string_view message) {
          HandleCommandError(request, message);
        },
        [this](const http::Request& request, int status, std::string_view reason) {
          HandleRejected(request, status, reason);
        },
        [this](std::string_view text) { DoLogLevel(0, "http: %s", {text}); });
    // Negative ports fail this check too, since -1 cast to uint32_t is far above 65535.
    if (static_cast<uint32_t>(port) > 65535) throw std::out_of_range(kRangeCheckError);
  } catch (...) {
    Teardown();
    throw;
  }
}

TQuilletServer::~TQuilletServer() { Teardown(); }

void TQuilletServer::Teardown() {
  // The listener stops first so that no request logs into a log that is gone.
  if (HttpServer) {
    // Waits in the exchange end on this event; without it, Stop could wait for polls that block
    // without limit.
    StopEvent.Set();  // releases requests waiting in the exchange
    HttpServer->Stop();
  }
  if (Logger) {
    Logger->Log(-1, Format(kDoneBanner, {description_, version_text_}));
    // The log is reset before HttpServer, after the server has already been stopped, so no request
    // thread can log into it afterwards.
    Logger.reset();  // writes out what is queued
  }
  HttpServer.reset();
}

void TQuilletServer::Run() {
  DoLog("start");
  HttpServer->Start();
  DoLog("started");
  // The level is tested first so the line is not formatted when it would be dropped.
  if (Logger->LogLevel() >= 3) Logger->Log(3, Format("listening on port %d", {HttpServer->port()}));
  for (;;) {
    int32_t result = HostMutex
                         ? platform::WaitForAny({&StopEvent.waitable(), &HostMutex->waitable()},
                                                platform::kInfinite)
                         : platform::WaitForAny({&StopEvent.waitable()}, platform::kInfinite);
    // A failed wait is thrown rather than retried, since looping on it would spin.
    if (result == platform::kWaitFailed) throw std::out_of_range(kRangeCheckError);
    DoLog("RunForDone = %d", {result});
    // Index 0 is the stop event and 1 the host mutex; any other result is logged and the wait
    // repeats after a one-second pause.
    if (result == 0 || result == 1) return;
    platform::Pause(1000);
  }
}

// Unlike Teardown, this gives requests `grace_ms` to finish and drains the log without closing it;
// Logger must still exist.
void TQuilletServer::Shutdown(int grace_ms) {
  StopEvent.Set();
  if (HttpServer) HttpServer->Stop(grace_ms);
  Logger->Drain();
}

void TQuilletServer::DoLogLevel(int32_t level, std::string_view format,
                                std::initializer_list<FormatArg> args, const std::string* stream) {
  // Lines above the log's level return here, before any formatting.
  if (level > Logger->LogLevel()) return;
  // A line's text is formatted on the stack unless it is long: no allocation per line. A body
  // goes from the request straight into the log's buffer after a space: it is not copied.
  const bool with_body = stream != nullptr && !stream->empty();
  // The trailing space separates the text from the body, and is added only when there is a body to
  // follow.
  const FormattedText<kLocalEntryBytes> text(format, args, with_body ? " " : "");
  if (with_body) {
    Logger->Log(level, text.view(), *stream);
  } else {
    Logger->Log(level, text.view());
  }
}

// ---- HTTP front ----

TQuilletServer::Tag TQuilletServer::RequestTag(const http::Request& request) const {
  // `shown` stays alive until Tag has formatted the text it points into.
  std::string shown;
  return Tag("[%s:%d %s]",
             {request.peer_address, request.peer_port, TagDocument(request.document, shown)});
}

void TQuilletServer::DispatchRequest(http::Connection& connection, const http::Request& request,
                                     http::Response& response) {
  const Tag request_tag = RequestTag(request);
  const std::string_view tag = request_tag.view();
  // The request body, if any, follows the enter line.
  DoLog("%s enter ", {tag}, request.body ? &*request.body : nullptr);
  try {
    switch (FindRoute(request.document)) {
      case Route::kGetJob:
        HandleGetJob(connection, request, response, tag);
        break;
      case Route::kPutResult:
        HandlePutResult(request, response, tag);
        break;
      case Route::kTerminalXMLCall:
        HandleTerminalXMLCall(connection, request, response, tag);
        break;
      case Route::kStatusPage:
        HandleStatusPage(request, response, tag);
        break;
      case Route::kLiveStatus:
        HandleLiveStatus(false, response);
        break;
      case Route::kLiveStatusJson:
        HandleLiveStatus(true, response);
        break;
      case Route::kNone:
        response.status = 404;
        DoLog("%s not handled", {tag});
        break;
    }
  } catch (const std::exception& error) {
    // An empty what() gives the plain "exception." line instead.
    if (*error.what() != '\0') {
      DoLog("%s exception: %s", {tag, error.what()});
    } else {
      DoLog("%s exception.", {tag});
    }
    LogLeave(tag, response);
    throw;
  } catch (...) {
    DoLog("%s exception.", {tag});
    LogLeave(tag, response);
    throw;
  }
  LogLeave(tag, response);
}

void TQuilletServer::LogLeave(std::string_view tag, const http::Response& response) {
  // Only a streamed (XML) body is logged with the leave line; the status pages are not.
  if (response.body_is_stream) {
    DoLog("%s leave xml", {tag}, &response.body);
  } else {
    DoLog("%s leave", {tag});
  }
}

void TQuilletServer::HandleCommandError(const http::Request& request, std::string_view message) {
  DoLogLevel(0, "%s except: %s", {RequestTag(request).view(), message});
}

void TQuilletServer::HandleRejected(const http::Request& request, int status,
                                    std::string_view reason) {
  DoLog("%s refused with %d: %s", {RequestTag(request).view(), status, reason});
}

void TQuilletServer::HandleStatusPage(const http::Request&, http::Response& response,
                                      std::string_view) {
  // PeekJobId gives an empty id while no unanswered job is published.
  const std::string job_id = PeekJobId();
  response.status = 200;
  response.content_type = kStatusHtmlContentType;
  response.charset = kStatusCharset;
  response.body_is_stream = false;
  std::string& page = response.body;
  page.clear();
  page.reserve(256);
  page.append("<html>");
  page.append("  <head>");
  page.append("    <meta charset=\"UTF-8\">");
  page.append("  </head>");
  page.append("  <body>");
  page.append("    <h3>Quillet driver</h3>");
  FormatTo(page, "      <p>version: %s</p>", {version_text_});
  FormatTo(page, "      <p>jobid: %s</p>", {job_id});
  page.append("  </body>");
  page.append("</html>");
}

// The exchange fields come from one snapshot and agree with each other; the counters are loaded
// one by one and may be from slightly different moments.
StatusSnapshot TQuilletServer::Status() {
  const auto now = std::chrono::system_clock::now();
  const auto steady_now = std::chrono::steady_clock::now();
  const Exchange::Snapshot exchange = exchange_.TakeSnapshot();

  StatusSnapshot status;
  status.version = version_text_;
  status.port = HttpServer ? HttpServer->port() : 0;
  status.now = LocalStamp(now);
  status.started_at = LocalStamp(started_at_);
  // Uptime uses the steady clock, so changes to the wall clock do not alter it.
  status.uptime_s =
      std::chrono::duration_cast<std::chrono::seconds>(steady_now - started_steady_).count();
  status.polls_waiting = exchange.polls_in_progress;
  if (exchange.last_poll_at) status.last_poll_at = LocalStamp(*exchange.last_poll_at);
  status.last_poll_from = exchange.last_poll_from;
  if (exchange.job) {
    status.job = StatusSnapshot::Job{exchange.job->id, LocalStamp(exchange.job->published_at),
                                     exchange.job->taken};
  }
  status.host_waiting = commands_waiting_.load() > 0;
  status.conn_timeout_ms = Timeouts.ConnTimeoutMs.load();
  status.auth_timeout_ms = Timeouts.AuthTimeoutMs.load();
  status.init_timeout_ms = Timeouts.InitTimeoutMs.load();

  StatusSnapshot::Counters& c = status.counters;
  c.commands = counters_.commands.load();
  c.device_replies = counters_.device_replies.load();
  c.local_replies = counters_.local_replies.load();
  c.error_replies = counters_.error_replies.load();
  c.results_not_delivered = counters_.results_not_delivered.load();
  c.hosts_gone = counters_.hosts_gone.load();
  c.polls_given_up = counters_.polls_given_up.load();

  const log::TQueuedWriteFile& file = Logger->queued_file();
  // Today's file: the one the writer fills (a rotated part gets a time-stamped name).
  std::tm local{};
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  char day[48] = "";
  // If localtime_r fails, `day` stays empty and MakeFileName receives an empty day.
  if (localtime_r(&seconds, &local) != nullptr) {
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
  }
  status.log.file = file.MakeFileName(day);
  status.log.write_failed = file.WriteFailed();
  status.log.error_text = file.ErrorText();
  status.log.dropped_lines = file.DroppedWrites();
  return status;
}

void TQuilletServer::HandleLiveStatus(bool json, http::Response& response) {
  const StatusSnapshot status = Status();
  response.status = 200;
  response.body_is_stream = false;
  if (json) {
    response.content_type = kStatusJsonContentType;
    response.charset.clear();
    response.body = RenderStatusJson(status);
  } else {
    response.content_type = kStatusHtmlContentType;
    response.charset = kStatusCharset;
    response.body = RenderStatusHtml(status);
  }
}

// ---- Job exchange ----

void TQuilletServer::LogNotDelivered(std::string_view tag, const std::shared_ptr<iResult>& result) {
  // The result's reply text is logged with its id, so an answer that reached no host can still be
  // read in the log.
  counters_.results_not_delivered.fetch_add(1);
  std::string reply;
  result->SaveToStream(reply);
  DoLogLevel(0, kNotDelivered, {tag, result->GetId()}, &reply);
}

void TQuilletServer::ErrorReply(http::Response& response, const xml::Document& command,
                                std::string_view error_text) {
  counters_.error_replies.fetch_add(1);
  SendErrorReply(response, command, error_text);
}

void TQuilletServer::HandleGetJob(http::Connection& connection, const http::Request& request,
                                  http::Response& response, std::string_view tag) {
  // The poll's peer as "address:port" becomes the latest poll's source on the status page.
  exchange_.BeginPoll(FormattedText<64>("%s:%d", {request.peer_address, request.peer_port}).view());
  // EndPoll runs on every exit, including an exception, which keeps the count of polls in progress
  // correct.
  struct PollScope {
    Exchange& exchange;
    ~PollScope() { exchange.EndPoll(); }
  } poll_scope{exchange_};

  // A device that gives up its poll closes the connection: the poll then ends at once and
  // frees its thread instead of waiting for the next job.
  platform::Event peer_closed(platform::Event::Mode::kManualReset);
  // `peer_closed` is declared before `watch`, so the watch is destroyed first and its callback
  // never sets a destroyed event.
  http::PeerWatch watch = connection.WatchPeerClose([&peer_closed] { peer_closed.Set(); });

  std::shared_ptr<iJob> job = exchange_.WaitForJob(peer_closed);
  // Without a job the poll gets 500; it is counted as given up only when the device closed its
  // connection, not when the wait ended on stop.
  if (!job) {
    if (peer_closed.IsSet()) {
      counters_.polls_given_up.fetch_add(1);
      DoLog("%s poll given up", {tag});
    }
    response.status = 500;
    response.reason = kNoJobReason;
    response.body.clear();
    return;
  }
  DoLog("%s have job %s", {tag, job->GetId()});
  SetXmlBody(response);
  job->SaveToStream(response.body);
}

void TQuilletServer::HandlePutResult(const http::Request& request, http::Response& response,
                                     std::string_view tag) {
  auto result = std::make_shared<tResult>();
  // A bad result throws here before anything is posted; DispatchRequest logs the error and
  // rethrows it.
  result->LoadFromStream(request.body);
  const std::shared_ptr<iResult> not_delivered = exchange_.PostResult(result);
  DoLog("%s have result %s", {tag, result->GetId()});
  // The device's answer stays 200 without body whatever became of the result.
  if (not_delivered) LogNotDelivered(tag, not_delivered);
  response.status = 200;
}

void TQuilletServer::HandleTerminalXMLCall(http::Connection& connection,
                                           const http::Request& request, http::Response& response,
                                           std::string_view tag) {
  counters_.commands.fetch_add(1);
  // Each command gets a new job with a fresh GUID id, which the device's result must carry to
  // answer it.
  auto job = std::make_shared<tJob>();
  // The clean-up runs on every way out; a result it discards is logged as not delivered.
  auto clean_up = [&] {
    const Exchange::CommandEnd end = exchange_.EndCommand(job);
    if (end.discarded) LogNotDelivered(tag, end.discarded);
  };
  try {
    job->LoadFromStream(request.body);
    // By default the device must poll within ConnTimeout and answer within AuthTimeout; AUTHINIT
    // replaces both.
    int32_t connection_wait = Timeouts.ConnTimeoutMs.load();
    int32_t result_wait = Timeouts.AuthTimeoutMs.load();
    const std::shared_ptr<xml::Document> command = job->GetDocument();
    const std::string_view command_name = command->root()->name();
    if (command_name == "AUTHINIT") {
      // The configuration is applied first, so the InitTimeout read next is the one this command
      // just posted.
      ApplyDeviceConfig(*command, Timeouts);
      const int32_t init_timeout = Timeouts.InitTimeoutMs.load();
      // An InitTimeout of 0 means AUTHINIT is answered locally without involving the device.
      if (init_timeout == 0) {
        SendInitReply(response);
        counters_.local_replies.fetch_add(1);
        clean_up();
        return;
      }
      connection_wait = init_timeout;
      result_wait = kInitResultTimeoutMs;
    }
    // AUTHDONE is always answered locally; the device never sees it.
    if (command_name == "AUTHDONE") {
      SendDoneReply(response);
      counters_.local_replies.fetch_add(1);
      clean_up();
      return;
    }

    // The command ends as soon as its host leaves (a half-closed connection counts as left).
    platform::Event host_gone(platform::Event::Mode::kManualReset);
    // `host_gone` is declared before the watch, so it outlives the callback that sets it.
    http::PeerWatch watch = connection.WatchPeerClose([&host_gone] { host_gone.Set(); });
    RunCommand(job, *command, connection_wait, result_wait, host_gone, response, tag);
  } catch (...) {
    // The clean-up also runs on exceptions; running EndCommand again after host_left has run it is
    // harmless.
    clean_up();
    throw;
  }
  clean_up();
}

void TQuilletServer::RunCommand(const std::shared_ptr<tJob>& job, const xml::Document& command,
                                int32_t connection_wait, int32_t result_wait,
                                platform::Event& host_gone, http::Response& response,
                                std::string_view tag) {
  // Before publication, EndCommand reports that the device may hold the job simply because the job
  // is not in the slot, so host_left only trusts that flag once `published` is true.
  bool published = false;
  // The count feeds the status page's host_waiting; WaitingScope decrements it on every exit.
  commands_waiting_.fetch_add(1);
  struct WaitingScope {
    std::atomic<int>& count;
    ~WaitingScope() { count.fetch_sub(1); }
  } waiting_scope{commands_waiting_};
  // The host left: the job is withdrawn (or, when the device may hold it, given up with its
  // outcome unknown) and the command ends now. The reply reaches a host that only closed its
  // sending side.
  auto host_left = [&] {
    const Exchange::CommandEnd end = exchange_.EndCommand(job);
    counters_.hosts_gone.fetch_add(1);
    const bool device_may_hold_job = published && end.device_may_hold_job;
    if (device_may_hold_job) {
      DoLogLevel(0, kHostGoneOutcomeUnknown, {tag, job->GetId()});
    } else {
      DoLog(kHostGoneWithdrawn, {tag, job->GetId()});
    }
    if (end.discarded) LogNotDelivered(tag, end.discarded);
    ErrorReply(response, command,
               device_may_hold_job ? kUnknownAuthorisationResult : kCommandWithdrawn);
  };
  try {
    // A result left from an earlier command is logged as not delivered, and any overlapping
    // earlier command still waiting is woken.
    if (auto discarded = exchange_.ClearResult()) LogNotDelivered(tag, discarded);
    const Exchange::WaitEnd device = exchange_.WaitForDevice(connection_wait, host_gone);
    // Time-out or stop is thrown and caught below, which turns it into an error reply with the
    // time-out text.
    if (device == Exchange::WaitEnd::kEnded) {
      throw std::runtime_error(kTimeoutForTerminalConnection);
    }
    // The event is checked even after kReady, so a host that left at the same moment never has its
    // job published.
    if (device == Exchange::WaitEnd::kHostGone || host_gone.IsSet()) {
      host_left();
      return;
    }
    exchange_.PublishJob(job);
    published = true;
    std::shared_ptr<iResult> result;
    for (;;) {
      DoLog("%s wait result %s", {tag, job->GetId()});
      // A result_wait of 0 waits without limit.
      Exchange::Taken taken = exchange_.TakeResult(job, result_wait, host_gone);
      if (taken.end == Exchange::WaitEnd::kHostGone) {
        host_left();
        return;
      }
      // kEnded leaves no result: time-out, stop, or a newer command that replaced this job all end
      // in the unknown-result error reply.
      if (!taken.result) throw std::runtime_error(kUnknownAuthorisationResult);
      result = std::move(taken.result);
      DoLog("%s give result %s for %s", {tag, result->GetId(), job->GetId()});
      // A result for another job is logged as not delivered and the loop waits again; for job A, a
      // result with id B is discarded and the wait continues for A.
      if (result->GetId() == job->GetId()) break;
      LogNotDelivered(tag, result);
    }
    SetXmlBody(response);
    result->SaveToStream(response.body);
    counters_.device_replies.fetch_add(1);
    // The reply is still written; the late close is only counted and logged at level 0.
    if (host_gone.IsSet()) {
      counters_.hosts_gone.fetch_add(1);
      DoLogLevel(0, kHostGoneBeforeReply, {tag, job->GetId(), result->GetId()});
    }
  } catch (const std::exception& error) {
    if (*error.what() != '\0') {
      DoLog("%s ex %s", {tag, error.what()});
      ErrorReply(response, command, error.what());
    } else {
      DoLog("%s except.", {tag});
      ErrorReply(response, command, kExcept);
    }
  } catch (...) {
    DoLog("%s except.", {tag});
    ErrorReply(response, command, kExcept);
  }
}

}  // namespace quillet::bridge

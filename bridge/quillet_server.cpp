#include "bridge/quillet_server.h"

#include <filesystem>
#include <stdexcept>
#include <strings.h>

#include "bridge/replies.h"
#include "common/module_identity.h"

namespace quillet::bridge {
namespace {

constexpr char kStartBanner[] =
    "========================Start %s Version %s ===============================";
constexpr char kDoneBanner[] =
    "========================Done %s Version %s ===============================";
constexpr char kStatusContentType[] = "text/html";
constexpr char kStatusCharset[] = "utf-8";

enum class Route { kGetJob, kPutResult, kTerminalXMLCall, kStatusPage, kNone };

struct RouteEntry {
  std::string_view path;
  Route route;
};
constexpr RouteEntry kRoutes[] = {
    {"/getjob", Route::kGetJob},
    {"/putresult", Route::kPutResult},
    {"/TerminalXMLCall", Route::kTerminalXMLCall},
    {"", Route::kStatusPage},
};

// The route of a document: one trailing "/" removed, letter case ignored.
Route FindRoute(std::string_view document) {
  if (document.ends_with('/')) document.remove_suffix(1);
  for (const RouteEntry& entry : kRoutes) {
    if (entry.path.size() == document.size() &&
        strncasecmp(entry.path.data(), document.data(), document.size()) == 0) {
      return entry.route;
    }
  }
  return Route::kNone;
}

}  // namespace

TQuilletServer::TQuilletServer(int32_t port, const std::string& mutex_name,
                               ServerOptions options) {
  const std::string& exe = options.exe_path;
  // The log is named after the executable; in another folder, after its name in that folder.
  const std::string log_exe =
      options.log_dir.empty()
          ? exe
          : options.log_dir + "/" +
                std::filesystem::path(exe.empty() ? ModuleFileName() : exe).filename().string();
  Logger = log_exe.empty() ? std::make_unique<log::TLog>(port, 3, 104857600, 30)
                           : std::make_unique<log::TLog>(log_exe, port, 3, 104857600, 30);
  try {
    description_ = FileDescription("", exe);
    version_text_ = FileVersionText(exe);
    Logger->Log(-1, Format(kStartBanner, {description_, version_text_}));
    Logger->Log(-1, Format("port = %d", {port}));
    Logger->EndInitBlock();
    if (!mutex_name.empty()) HostMutex = std::make_unique<platform::HostMutex>(mutex_name);

    options.http.port = static_cast<uint16_t>(port);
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
    StopEvent.Set();  // releases requests waiting in the exchange
    HttpServer->Stop();
  }
  if (Logger) {
    Logger->Log(-1, Format(kDoneBanner, {description_, version_text_}));
    Logger.reset();  // writes out what is queued
  }
  HttpServer.reset();
}

void TQuilletServer::Run() {
  DoLog("start");
  HttpServer->Start();
  DoLog("started");
  if (Logger->LogLevel() >= 3) Logger->Log(3, Format("listening on port %d", {HttpServer->port()}));
  for (;;) {
    int32_t result = HostMutex ? platform::WaitForAny({&StopEvent.waitable(), &HostMutex->waitable()},
                                                      platform::kInfinite)
                               : platform::WaitForAny({&StopEvent.waitable()}, platform::kInfinite);
    if (result == platform::kWaitFailed) throw std::out_of_range(kRangeCheckError);
    DoLog("RunForDone = %d", {result});
    if (result == 0 || result == 1) return;
    platform::Pause(1000);
  }
}

void TQuilletServer::Shutdown(int grace_ms) {
  StopEvent.Set();
  if (HttpServer) HttpServer->Stop(grace_ms);
  Logger->Drain();
}

uint16_t TQuilletServer::bound_port() const { return HttpServer->port(); }

void TQuilletServer::DoLogLevel(int32_t level, std::string_view format,
                                std::initializer_list<FormatArg> args, const std::string* stream) {
  if (level > Logger->LogLevel()) return;
  std::string entry = Format(format, args);
  if (stream != nullptr && !stream->empty()) {
    // The body goes from the request straight into the log's buffer: it is not copied.
    entry.push_back(' ');
    Logger->Log(level, entry, *stream);
    return;
  }
  Logger->Log(level, entry);
}

// ---- HTTP front ----

std::string TQuilletServer::RequestTag(const http::Request& request) const {
  return Format("[%s:%d %s]", {request.peer_address, request.peer_port, request.document});
}

void TQuilletServer::DispatchRequest(http::Connection& connection, const http::Request& request,
                                     http::Response& response) {
  const std::string tag = RequestTag(request);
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
      case Route::kNone:
        response.status = 404;
        DoLog("%s not handled", {tag});
        break;
    }
  } catch (const std::exception& error) {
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

void TQuilletServer::LogLeave(const std::string& tag, const http::Response& response) {
  if (response.body_is_stream) {
    DoLog("%s leave xml", {tag}, &response.body);
  } else {
    DoLog("%s leave", {tag});
  }
}

void TQuilletServer::HandleCommandError(const http::Request& request, std::string_view message) {
  DoLogLevel(0, "%s except: %s", {RequestTag(request), message});
}

void TQuilletServer::HandleRejected(const http::Request& request, int status,
                                    std::string_view reason) {
  DoLog("%s refused with %d: %s", {RequestTag(request), status, reason});
}

std::string TQuilletServer::PeekJobId() {
  std::lock_guard lock(slots_mutex_);
  if (JobEvent.IsSet() && CurrentJob) return CurrentJob->GetId();
  return {};
}

void TQuilletServer::HandleStatusPage(const http::Request&, http::Response& response,
                                      const std::string&) {
  const std::string job_id = PeekJobId();
  response.status = 200;
  response.content_type = kStatusContentType;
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
  page.append(Format("      <p>version: %s</p>", {version_text_}));
  page.append(Format("      <p>jobid: %s</p>", {job_id}));
  page.append("  </body>");
  page.append("</html>");
}

// ---- Job exchange ----

int TQuilletServer::PollsInProgress() {
  std::lock_guard lock(slots_mutex_);
  return polls_in_progress_;
}

void TQuilletServer::BeginPoll() {
  std::lock_guard lock(slots_mutex_);
  ++polls_in_progress_;
  PollEvent.Set();
}

void TQuilletServer::EndPoll() {
  std::lock_guard lock(slots_mutex_);
  if (--polls_in_progress_ == 0) PollEvent.Reset();
}

bool TQuilletServer::WaitForDevice(int32_t timeout_ms) {
  return platform::WaitForAny({&PollEvent.waitable(), &StopEvent.waitable()}, timeout_ms) == 0;
}

void TQuilletServer::PublishJob(const std::shared_ptr<iJob>& job) {
  std::lock_guard lock(slots_mutex_);
  CurrentJob = job;
  JobEvent.Set();
}

void TQuilletServer::PublishResult(const std::shared_ptr<iResult>& result) {
  std::lock_guard lock(slots_mutex_);
  CurrentResult = result;
  ResultEvent.Set();
}

void TQuilletServer::ClearResult() {
  std::lock_guard lock(slots_mutex_);
  ResultEvent.Reset();
  CurrentResult.reset();
  ResultEvent.Pulse();  // wakes every command waiting for a result at this instant
}

std::shared_ptr<iJob> TQuilletServer::WaitForJob(platform::Event& peer_closed) {
  int32_t got = platform::WaitForAny(
      {&JobEvent.waitable(), &StopEvent.waitable(), &peer_closed.waitable()}, platform::kInfinite);
  if (got != 0) return nullptr;
  std::lock_guard lock(slots_mutex_);
  return CurrentJob;
}

std::shared_ptr<iResult> TQuilletServer::TakeResult(const std::shared_ptr<iJob>& own_job,
                                                    int32_t timeout_ms) {
  if (timeout_ms == 0) timeout_ms = platform::kInfinite;
  int32_t got =
      platform::WaitForAny({&ResultEvent.waitable(), &StopEvent.waitable()}, timeout_ms);
  if (got != 0) return nullptr;
  std::lock_guard lock(slots_mutex_);
  // A newer command has published its job: this command was woken to end, and the result in
  // the slot (if any) is the newer command's.
  if (CurrentJob != own_job) return nullptr;
  std::shared_ptr<iResult> result = CurrentResult;
  if (result) {
    // Taking it out of the slot is one step with reading it: a result posted meanwhile is
    // never discarded unseen.
    ResultEvent.Reset();
    CurrentResult.reset();
    ResultEvent.Pulse();
  }
  return result;
}

void TQuilletServer::CleanUpCommand(const std::shared_ptr<iJob>& own_job) {
  std::lock_guard lock(slots_mutex_);
  const bool newer_job_published = CurrentJob && CurrentJob != own_job;
  if (!newer_job_published) {
    ResultEvent.Reset();
    CurrentResult.reset();
    ResultEvent.Pulse();
  }
  if (CurrentJob && CurrentJob == own_job) {
    JobEvent.Reset();
    CurrentJob.reset();
  }
}

void TQuilletServer::HandleGetJob(http::Connection& connection, const http::Request&,
                                  http::Response& response, const std::string& tag) {
  BeginPoll();
  struct PollScope {
    TQuilletServer* server;
    ~PollScope() { server->EndPoll(); }
  } poll_scope{this};

  // A device that gives up its poll closes the connection: the poll then ends at once and
  // frees its thread instead of waiting for the next job.
  platform::Event peer_closed(platform::Event::Mode::kManualReset);
  http::PeerWatch watch = connection.WatchPeerClose([&peer_closed] { peer_closed.Set(); });

  std::shared_ptr<iJob> job = WaitForJob(peer_closed);
  if (!job) {
    if (peer_closed.IsSet()) DoLog("%s poll given up", {tag});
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
                                     const std::string& tag) {
  auto result = std::make_shared<tResult>();
  result->LoadFromStream(request.body);
  PublishResult(result);
  DoLog("%s have result %s", {tag, result->GetId()});
  response.status = 200;
}

void TQuilletServer::HandleTerminalXMLCall(http::Connection& connection,
                                           const http::Request& request,
                                           http::Response& response, const std::string& tag) {
  auto job = std::make_shared<tJob>();
  struct CleanUpScope {
    TQuilletServer* server;
    const std::shared_ptr<tJob>& job;
    ~CleanUpScope() { server->CleanUpCommand(job); }
  } clean_up{this, job};

  job->LoadFromStream(request.body);
  int32_t connection_wait = Timeouts.ConnTimeoutMs.load();
  int32_t result_wait = Timeouts.AuthTimeoutMs.load();
  const std::shared_ptr<xml::Document> command = job->GetDocument();
  const std::string_view command_name = command->root()->name();
  if (command_name == "AUTHINIT") {
    ApplyDeviceConfig(*command, Timeouts);
    const int32_t init_timeout = Timeouts.InitTimeoutMs.load();
    if (init_timeout == 0) {
      SendInitReply(response);
      return;
    }
    connection_wait = init_timeout;
    result_wait = kInitResultTimeoutMs;
  }
  if (command_name == "AUTHDONE") {
    SendDoneReply(response);
    return;
  }

  // The host's connection is watched only to report a reply that cannot be delivered.
  std::atomic<bool> host_gone{false};
  http::PeerWatch watch = connection.WatchPeerClose([&host_gone] { host_gone = true; });
  try {
    ClearResult();
    if (!WaitForDevice(connection_wait)) throw std::runtime_error(kTimeoutForTerminalConnection);
    PublishJob(job);
    std::shared_ptr<iResult> result;
    for (;;) {
      DoLog("%s wait result %s", {tag, job->GetId()});
      result = TakeResult(job, result_wait);
      if (!result) throw std::runtime_error(kUnknownAuthorisationResult);
      DoLog("%s give result %s for %s", {tag, result->GetId(), job->GetId()});
      if (result->GetId() == job->GetId()) break;
    }
    SetXmlBody(response);
    result->SaveToStream(response.body);
    if (host_gone) {
      DoLogLevel(0, "%s host gone before its reply: job %s result %s",
                 {tag, job->GetId(), result->GetId()});
    }
  } catch (const std::exception& error) {
    if (*error.what() != '\0') {
      DoLog("%s ex %s", {tag, error.what()});
      SendErrorReply(response, *command, error.what());
    } else {
      DoLog("%s except.", {tag});
      SendErrorReply(response, *command, kExcept);
    }
  } catch (...) {
    DoLog("%s except.", {tag});
    SendErrorReply(response, *command, kExcept);
  }
}

}  // namespace quillet::bridge

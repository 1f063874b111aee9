#include "bridge/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillet::bridge {
namespace {

using platform::Event;
using WaitEnd = Exchange::WaitEnd;

class FakeJob final : public iJob {
 public:
  explicit FakeJob(std::string id) : id_(std::move(id)) {}
  const std::string& GetId() const override { return id_; }
  void LoadFromStream(const Body&) override {}
  std::shared_ptr<xml::Document> GetDocument() const override { return nullptr; }
  void SaveToStream(std::string& stream) const override { stream += id_; }

 private:
  std::string id_;
};

class FakeResult final : public iResult {
 public:
  explicit FakeResult(std::string id) : id_(std::move(id)) {}
  const std::string& GetId() const override { return id_; }
  void LoadFromStream(const Body&) override {}
  void SaveToStream(std::string& stream) const override { stream += id_; }

 private:
  std::string id_;
};

std::shared_ptr<iJob> Job(const std::string& id) { return std::make_shared<FakeJob>(id); }
std::shared_ptr<iResult> Result(const std::string& id) {
  return std::make_shared<FakeResult>(id);
}

constexpr int32_t kNoWait = 0;       // for WaitForDevice: look once, do not wait
constexpr int32_t kLongWait = 30000;  // bounds waits that must end by an event

class ExchangeRulesTest : public ::testing::Test {
 protected:
  // What a poll beginning now would receive, without blocking: the stop event (second in the
  // poll's wait list) ends the wait unless a job is published.
  std::shared_ptr<iJob> ProbePoll() {
    Event gone(Event::Mode::kManualReset);
    stop_.Set();
    std::shared_ptr<iJob> job = exchange_.WaitForJob(gone);
    stop_.Reset();
    return job;
  }
  // What a poll that begins and waits receives; the poll ends afterwards.
  std::shared_ptr<iJob> Poll() {
    exchange_.BeginPoll();
    Event gone(Event::Mode::kManualReset);
    std::shared_ptr<iJob> job = exchange_.WaitForJob(gone);
    exchange_.EndPoll();
    return job;
  }
  // A command up to its publication (a poll is in progress meanwhile).
  std::shared_ptr<iJob> Publish(const std::string& id) {
    std::shared_ptr<iJob> job = Job(id);
    exchange_.BeginPoll();
    EXPECT_EQ(exchange_.WaitForDevice(kNoWait, host_gone_), WaitEnd::kReady);
    exchange_.EndPoll();
    exchange_.PublishJob(job);
    return job;
  }
  Exchange::Taken Take(const std::shared_ptr<iJob>& job, int32_t timeout_ms = kLongWait) {
    return exchange_.TakeResult(job, timeout_ms, host_gone_);
  }

  Event stop_{Event::Mode::kManualReset};
  Event host_gone_{Event::Mode::kManualReset};
  Exchange exchange_{stop_};
};

TEST_F(ExchangeRulesTest, ADeviceCountsAsWaitingWhileAnyPollIsInProgress) {
  EXPECT_EQ(exchange_.WaitForDevice(kNoWait, host_gone_), WaitEnd::kEnded);
  exchange_.BeginPoll();
  exchange_.BeginPoll();
  exchange_.EndPoll();
  EXPECT_EQ(exchange_.PollsInProgressForTesting(), 1);
  EXPECT_EQ(exchange_.WaitForDevice(kNoWait, host_gone_), WaitEnd::kReady);
  // A polling device wins over a host that left at the same time and over stop.
  host_gone_.Set();
  stop_.Set();
  EXPECT_EQ(exchange_.WaitForDevice(kNoWait, host_gone_), WaitEnd::kReady);
  exchange_.EndPoll();
  EXPECT_EQ(exchange_.WaitForDevice(kNoWait, host_gone_), WaitEnd::kEnded);  // stop before host
  stop_.Reset();
  EXPECT_EQ(exchange_.WaitForDevice(kLongWait, host_gone_), WaitEnd::kHostGone);
}

TEST_F(ExchangeRulesTest, EveryWaitingPollReceivesThePublishedJob) {
  std::vector<std::future<std::shared_ptr<iJob>>> polls;
  for (int i = 0; i < 3; ++i) {
    exchange_.BeginPoll();
    polls.push_back(std::async(std::launch::async, [this] {
      Event gone(Event::Mode::kManualReset);
      return exchange_.WaitForJob(gone);
    }));
  }
  std::shared_ptr<iJob> job = Job("J");
  exchange_.PublishJob(job);
  for (auto& poll : polls) EXPECT_EQ(poll.get(), job);
  EXPECT_EQ(exchange_.PeekJobId(), "J");
  EXPECT_TRUE(exchange_.EndCommand(job).device_may_hold_job);
}

TEST_F(ExchangeRulesTest, AnsweredJobIsNotHandedToLaterPolls) {
  std::shared_ptr<iJob> job = Publish("J");
  EXPECT_EQ(Poll(), job);
  EXPECT_EQ(Poll(), job) << "a job not yet answered goes to every poll";
  EXPECT_EQ(exchange_.PostResult(Result("J")), nullptr);
  EXPECT_EQ(ProbePoll(), nullptr) << "the answered job went to a poll that began later";
  EXPECT_EQ(exchange_.PeekJobId(), "");
  const Exchange::Taken taken = Take(job);
  EXPECT_EQ(taken.end, WaitEnd::kReady);
  ASSERT_NE(taken.result, nullptr);
  EXPECT_EQ(taken.result->GetId(), "J");
  EXPECT_EQ(ProbePoll(), nullptr);
  EXPECT_EQ(exchange_.EndCommand(job).discarded, nullptr);

  // The next command's job goes out as usual.
  std::shared_ptr<iJob> next = Publish("K");
  EXPECT_EQ(ProbePoll(), next);
}

TEST_F(ExchangeRulesTest, WhatBecomesOfEachPostedResult) {
  // No job out: nobody can take it.
  std::shared_ptr<iResult> early = Result("J");
  EXPECT_EQ(exchange_.PostResult(early), early);

  std::shared_ptr<iJob> job = Publish("J");
  std::shared_ptr<iResult> wrong = Result("j");
  std::shared_ptr<iResult> other = Result("X");
  std::shared_ptr<iResult> right = Result("J");
  std::shared_ptr<iResult> again = Result("J");
  std::shared_ptr<iResult> late_wrong = Result("Y");
  EXPECT_EQ(exchange_.PostResult(wrong), nullptr);  // waits for the command to drop it
  EXPECT_EQ(exchange_.PostResult(other), wrong);    // displaces an untaken one
  EXPECT_EQ(exchange_.PostResult(right), other);
  // The answer cannot be displaced, by a repeat or by anything else.
  EXPECT_EQ(exchange_.PostResult(again), again);
  EXPECT_EQ(exchange_.PostResult(late_wrong), late_wrong);
  EXPECT_EQ(Take(job).result, right);
  std::shared_ptr<iResult> after_take = Result("J");
  EXPECT_EQ(exchange_.PostResult(after_take), after_take);
  EXPECT_EQ(exchange_.EndCommand(job).discarded, nullptr);
  std::shared_ptr<iResult> after_end = Result("J");
  EXPECT_EQ(exchange_.PostResult(after_end), after_end);
}

TEST_F(ExchangeRulesTest, ResultsLeftInTheSlotAreHandedBackByTheClearingStep) {
  std::shared_ptr<iJob> job = Publish("J");
  std::shared_ptr<iResult> wrong = Result("X");
  ASSERT_EQ(exchange_.PostResult(wrong), nullptr);
  EXPECT_EQ(exchange_.ClearResult(), wrong);
  EXPECT_EQ(exchange_.ClearResult(), nullptr);

  std::shared_ptr<iResult> right = Result("J");
  ASSERT_EQ(exchange_.PostResult(right), nullptr);
  const Exchange::CommandEnd end = exchange_.EndCommand(job);
  EXPECT_EQ(end.discarded, right);
  EXPECT_FALSE(end.device_may_hold_job);
  EXPECT_EQ(exchange_.EndCommand(job).discarded, nullptr) << "cleaned up twice";
}

TEST_F(ExchangeRulesTest, EndedCommandsJobReachesNoPoll) {
  struct Case {
    const char* name;
    bool polled_before_end;
  };
  for (const Case& row : {Case{"published, not taken", false}, Case{"taken", true}}) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<iJob> job = Publish("J");
    if (row.polled_before_end) {
      ASSERT_EQ(Poll(), job);
    }
    const Exchange::CommandEnd end = exchange_.EndCommand(job);
    EXPECT_EQ(end.device_may_hold_job, row.polled_before_end);
    EXPECT_EQ(ProbePoll(), nullptr);
    EXPECT_EQ(exchange_.PeekJobId(), "");
    std::shared_ptr<iResult> late = Result("J");
    EXPECT_EQ(exchange_.PostResult(late), late);
  }
}

TEST_F(ExchangeRulesTest, PollOfADeviceThatLeftTakesNothing) {
  std::shared_ptr<iJob> job = Publish("J");
  exchange_.BeginPoll();
  Event gone(Event::Mode::kManualReset);
  gone.Set();
  EXPECT_EQ(exchange_.WaitForJob(gone), nullptr);
  exchange_.EndPoll();
  EXPECT_EQ(exchange_.PeekJobId(), "J");
  EXPECT_FALSE(exchange_.EndCommand(job).device_may_hold_job);
}

TEST_F(ExchangeRulesTest, ResultWaitEndings) {
  std::shared_ptr<iJob> job = Publish("J");
  EXPECT_EQ(Take(job, 1).end, WaitEnd::kEnded) << "time-out";

  host_gone_.Set();
  EXPECT_EQ(Take(job).end, WaitEnd::kHostGone);
  std::shared_ptr<iResult> right = Result("J");
  ASSERT_EQ(exchange_.PostResult(right), nullptr);
  EXPECT_EQ(Take(job).result, right) << "a result in the slot wins over a host that left";
  host_gone_.Reset();

  // A newer command's job in the slot: the older command gets nothing, and its clean-up
  // leaves the newer job and its result alone.
  std::shared_ptr<iJob> newer = Publish("K");
  std::shared_ptr<iResult> for_newer = Result("K");
  ASSERT_EQ(exchange_.PostResult(for_newer), nullptr);
  EXPECT_EQ(Take(job).end, WaitEnd::kEnded);
  const Exchange::CommandEnd old_end = exchange_.EndCommand(job);
  EXPECT_TRUE(old_end.device_may_hold_job);
  EXPECT_EQ(old_end.discarded, nullptr);
  EXPECT_EQ(Take(newer).result, for_newer);

  stop_.Set();
  EXPECT_EQ(Take(newer).end, WaitEnd::kEnded);
}

TEST_F(ExchangeRulesTest, ClearingWakesACommandWaitingForItsResult) {
  std::shared_ptr<iJob> job = Publish("J");
  auto waiting = std::async(std::launch::async, [&] { return Take(job); });
  // The clearing step wakes only waits already in progress: repeat it until this one ended
  // (bounded; the stop event releases the wait if it never does).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waiting.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up) {
      stop_.Set();
      FAIL() << "the clearing step never woke the waiting command";
    }
    exchange_.ClearResult();
  }
  const Exchange::Taken taken = waiting.get();
  EXPECT_EQ(taken.end, WaitEnd::kEnded);
  EXPECT_EQ(taken.result, nullptr);
}

// A device that answers each job with a wrong result, the right one and a repeat, and polls
// again at once; commands one after the other. Every posted result ends exactly once (taken or
// handed back), and no job reaches the device twice.
TEST_F(ExchangeRulesTest, EveryResultEndsOnceAndNoJobIsReceivedTwice) {
  constexpr int kRounds = 200;
  std::mutex mutex;  // guards the four collections below
  std::vector<std::shared_ptr<iResult>> posted;  // keeps every result (and its address) alive
  std::set<const iResult*> taken, not_delivered;
  std::vector<std::string> received;
  auto hand_back = [&](const std::shared_ptr<iResult>& result) {
    if (!result) return;
    std::lock_guard lock(mutex);
    EXPECT_TRUE(not_delivered.insert(result.get()).second) << "handed back twice";
  };

  std::thread device([&] {
    for (int round = 0; round < kRounds; ++round) {
      std::shared_ptr<iJob> job = Poll();
      if (!job) return;  // stopped
      {
        std::lock_guard lock(mutex);
        received.push_back(job->GetId());
      }
      for (const std::string& id : {std::string("wrong"), job->GetId(), job->GetId()}) {
        std::shared_ptr<iResult> result = Result(id);
        {
          std::lock_guard lock(mutex);
          posted.push_back(result);
        }
        hand_back(exchange_.PostResult(result));
      }
    }
  });

  auto run_commands = [&] {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      std::shared_ptr<iJob> job = Job(std::to_string(round));
      hand_back(exchange_.ClearResult());
      if (exchange_.WaitForDevice(kLongWait, host_gone_) != WaitEnd::kReady) return false;
      exchange_.PublishJob(job);
      for (;;) {
        Exchange::Taken got = Take(job);
        if (got.end != WaitEnd::kReady) return false;
        std::lock_guard lock(mutex);
        EXPECT_TRUE(taken.insert(got.result.get()).second) << "taken twice";
        if (got.result->GetId() == job->GetId()) break;
      }
      hand_back(exchange_.EndCommand(job).discarded);
    }
    return true;
  };
  const bool completed = run_commands();
  if (!completed) stop_.Set();
  device.join();
  ASSERT_TRUE(completed) << "a command found no device or got no result";

  EXPECT_EQ(received.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), received.size())
      << "a job reached the device twice";
  for (const iResult* result : taken) EXPECT_EQ(not_delivered.count(result), 0u);
  EXPECT_EQ(taken.size() + not_delivered.size(), posted.size());
}

TEST_F(ExchangeRulesTest, SnapshotShowsTheLatestPollAndTheJobUntilItIsAnswered) {
  Exchange::Snapshot snapshot = exchange_.TakeSnapshot();
  EXPECT_EQ(snapshot.polls_in_progress, 0);
  EXPECT_FALSE(snapshot.last_poll_at);
  EXPECT_FALSE(snapshot.job);

  std::shared_ptr<iJob> job = Publish("J");
  exchange_.BeginPoll("192.0.2.1:1000");
  exchange_.BeginPoll("192.0.2.2:2000");
  snapshot = exchange_.TakeSnapshot();
  EXPECT_EQ(snapshot.polls_in_progress, 2);
  EXPECT_TRUE(snapshot.last_poll_at);
  EXPECT_EQ(snapshot.last_poll_from, "192.0.2.2:2000");
  ASSERT_TRUE(snapshot.job);
  EXPECT_EQ(snapshot.job->id, "J");
  EXPECT_FALSE(snapshot.job->taken);

  EXPECT_EQ(ProbePoll(), job);
  exchange_.EndPoll();
  exchange_.EndPoll();
  snapshot = exchange_.TakeSnapshot();
  EXPECT_EQ(snapshot.polls_in_progress, 0);
  EXPECT_EQ(snapshot.last_poll_from, "192.0.2.2:2000");
  ASSERT_TRUE(snapshot.job);
  EXPECT_TRUE(snapshot.job->taken);

  // Answered: no longer shown, though it stays in its slot until the command's clean-up.
  EXPECT_EQ(exchange_.PostResult(Result("J")), nullptr);
  EXPECT_FALSE(exchange_.TakeSnapshot().job);
  EXPECT_EQ(exchange_.PeekJobId(), "");
  EXPECT_EQ(Take(job).end, WaitEnd::kReady);
  exchange_.EndCommand(job);
}

}  // namespace
}  // namespace quillet::bridge

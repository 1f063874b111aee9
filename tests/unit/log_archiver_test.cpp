/*
 * Drives TArchiver with a scripted step and report callback, and checks three expected behaviours.
 * A failure text is reported line by line, and only lines that are new within an episode of
 * failures. Requests that arrive while a step runs collapse into one further step for the newest
 * family, and the caller never waits. Stop waits for the running step and then drops later
 * requests. ScriptedStep keeps all its fields under one mutex, and its single condition variable
 * wakes both the test thread waiting for a step to enter and a held step waiting to be released.
 */
#include "log/archiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Upper bound on every wait, so a hung archiver fails the test instead of stalling it.
constexpr int32_t kBoundMs = 30000;

// A step whose outcome the test sets, and that can be held inside until released.
struct ScriptedStep {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> folders;  // the archive_folder of each step run
  std::vector<std::string> reported;
  std::string failure;  // thrown when not empty
  bool hold = false;
  bool inside = false;

  // The returned step records the folder, sets inside and wakes WaitInside, then blocks until
  // Hold(false); it throws only after clearing inside, so a failure set before or during the hold
  // is what that run throws.
  TArchiver::Step Step() {
    return [this](const ArchiveFamily& family) {
      std::unique_lock<std::mutex> lock(mutex);
      folders.push_back(family.archive_folder);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [this] { return !hold; });
      inside = false;
      if (!failure.empty()) throw std::runtime_error(failure);
    };
  }
  TArchiver::Report Report() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      reported.push_back(text);
    };
  }
  void Set(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    failure = std::move(text);
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    hold = on;
    cv.notify_all();
  }
  // Returns false if no step is inside within kBoundMs.
  bool WaitInside() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(kBoundMs), [this] { return inside; });
  }
  std::vector<std::string> Reported() {
    std::lock_guard<std::mutex> lock(mutex);
    return reported;
  }
  std::vector<std::string> Folders() {
    std::lock_guard<std::mutex> lock(mutex);
    return folders;
  }
};

ArchiveFamily Family(const std::string& folder) {
  ArchiveFamily family;
  family.archive_folder = folder;
  return family;
}

TEST(ArchiverTest, EachFailureIsReportedOncePerEpisode) {
  ScriptedStep script;
  TArchiver archiver(script.Step(), script.Report());
  auto step = [&] {
    archiver.Request(Family("a"));
    ASSERT_TRUE(archiver.WaitIdleForTesting(kBoundMs));
  };

  script.Set("Cannot open file \"x\". Permission denied");
  step();
  step();  // the same failure again: not news
  EXPECT_THAT(script.Reported(), ElementsAre("Cannot open file \"x\". Permission denied"));
  EXPECT_EQ(archiver.ErrorTextForTesting(), "Cannot open file \"x\". Permission denied");

  // A second file fails too: only that one is news.
  script.Set("Cannot open file \"x\". Permission denied\nfile too large \"y\"");
  // The text now holds two lines; only the line absent from the previous failure is expected as a
  // new report.
  step();
  EXPECT_THAT(script.Reported(),
              ElementsAre("Cannot open file \"x\". Permission denied", "file too large \"y\""));

  // A step that succeeds ends the episode; the same failure later is reported again.
  script.Set("");
  step();
  EXPECT_THAT(archiver.ErrorTextForTesting(), IsEmpty());
  script.Set("file too large \"y\"");
  // The success restarted the episode, so this line counts as news again, giving three reports in
  // all: the first two lines plus this one.
  step();
  EXPECT_EQ(script.Reported().size(), 3u);
  EXPECT_EQ(script.Reported().back(), "file too large \"y\"");
}

TEST(ArchiverTest, RequestsDuringAStepCollapseIntoOneMoreAndNeverWait) {
  ScriptedStep script;
  TArchiver archiver(script.Step(), script.Report());
  script.Hold(true);
  archiver.Request(Family("first"));
  ASSERT_TRUE(script.WaitInside());
  // The step is held: requests return at once; the newest one wins.
  auto requests = std::async(std::launch::async, [&] {
    archiver.Request(Family("second"));
    archiver.Request(Family("third"));
  });
  ASSERT_EQ(requests.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
  script.Hold(false);
  ASSERT_TRUE(archiver.WaitIdleForTesting(kBoundMs));
  // second never runs: third replaced it before the held step ended.
  EXPECT_THAT(script.Folders(), ElementsAre("first", "third"));
}

TEST(ArchiverTest, StopEndsAfterTheStepUnderWayAndIgnoresLaterRequests) {
  ScriptedStep script;
  TArchiver archiver(script.Step(), script.Report());
  script.Hold(true);
  archiver.Request(Family("first"));
  ASSERT_TRUE(script.WaitInside());
  // Stop starts while the step is held, so it must wait for that step to finish.
  auto stop = std::async(std::launch::async, [&] { return archiver.Stop(kBoundMs); });
  script.Hold(false);
  ASSERT_EQ(stop.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
  EXPECT_TRUE(stop.get());
  archiver.Request(Family("late"));
  EXPECT_THAT(script.Folders(), ElementsAre("first"));
}

}  // namespace
}  // namespace quillet::log

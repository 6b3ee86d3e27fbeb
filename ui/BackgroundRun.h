// An analysis run on a thread of its own: the engine's calls to its sink are
// recorded in batches there and replayed onto the window's sink here, so the
// window keeps painting and can stop a long run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kovrel/ResultSink.h"

namespace kovrel::ui {

/// One run of AnalyzeFile on a worker thread. The engine keeps nothing
/// between runs and touches nothing but its sink, so it may run anywhere.
class BackgroundRun final {
 public:
  /// Batches waiting to be replayed at most: the worker waits for the window
  /// beyond this, so a slow window bounds what the run holds.
  static constexpr std::size_t kMostWaiting = 64;
  /// A batch is handed over once it holds this many bytes of calls, or once
  /// this long has passed since the last one.
  static constexpr std::size_t kBatchBytes = std::size_t{64} << 10;
  static constexpr std::chrono::milliseconds kBatchTime{15};

  /// Starts the run.
  explicit BackgroundRun(std::string path);
  /// Stops the run and waits for the thread.
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  /// Asks the run to stop before the next node it makes.
  void Stop();
  /// Waits until a batch is ready or the run has ended, at most `most`.
  void Wait(std::chrono::milliseconds most);
  /// The next batch, oldest first; none when none is ready.
  std::optional<std::vector<char>> Take();
  /// Whether the run has returned and every batch has been taken.
  bool Ended();
  /// Whether the run ended because it was asked to stop.
  bool Stopped() const { return stopped_.load(); }

 private:
  class Recorder;
  void Hand(std::vector<char>&& batch);
  void Finish();

  std::atomic<bool> stop_{false};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> waiting_;
  bool finished_ = false;
  std::thread thread_;
};

/// Plays recorded batches onto a sink in order. The k-th node the run made
/// is the node the sink made for the k-th AddRootNode / AddChildNode.
class Replayer final {
 public:
  explicit Replayer(ResultSink& sink) : sink_(sink) {}

  /// Plays every call of the batch; an exception from the sink leaves at
  /// the call that threw, and the rest of the batch is not played.
  void Replay(const std::vector<char>& batch);
  /// Whether the run's announcement (its first line with text) has been
  /// played: failures after it are the run's own, reported in the log.
  bool Announced() const { return announced_; }
  std::size_t Nodes() const { return nodes_.size(); }

 private:
  ResultSink& sink_;
  std::vector<ResultNode> nodes_;
  bool announced_ = false;
};

}  // namespace kovrel::ui

#include "BackgroundRun.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "kovrel/Engine.h"

namespace kovrel::ui {
namespace {

enum class Call : std::uint8_t {
  kLogLine,
  kClearResults,
  kClearPropertyView,
  kAddRootNode,
  kAddChildNode,
  kSetNodeImage,
  kAttachPropertyList,
  kAddProperty,
  kExpandNode,
};

/// Thrown through the engine to end a run that was asked to stop; the run
/// takes it as any failure of its sink.
struct StopRequested {};

void Put32(std::vector<char>& out, std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.insert(out.end(), bytes, bytes + 4);
}

std::uint32_t Get32(const char*& p) {
  std::uint32_t value;
  std::memcpy(&value, p, 4);
  p += 4;
  return value;
}

}  // namespace

// Records the engine's calls on the worker thread. Node handles count from 1
// in the order the nodes were made.
class BackgroundRun::Recorder final : public ResultSink {
 public:
  explicit Recorder(BackgroundRun& run) : run_(run) { batch_.reserve(kBatchBytes + 1024); }

  void Flush() {
    if (!batch_.empty()) Hand();
  }

  void LogLine(std::string_view text) override {
    // After a stop the run's own ending line is not the window's.
    if (run_.stopped_.load()) return;
    Record(Call::kLogLine, 0, 0, text);
  }
  void ClearResults() override { Record(Call::kClearResults, 0, 0, {}); }
  void ClearPropertyView() override { Record(Call::kClearPropertyView, 0, 0, {}); }
  ResultNode AddRootNode(std::string_view caption) override {
    CheckStop();
    Record(Call::kAddRootNode, 0, 0, caption);
    return static_cast<ResultNode>(++nodes_);
  }
  ResultNode AddChildNode(ResultNode parent, std::string_view caption) override {
    CheckStop();
    Record(Call::kAddChildNode, Id(parent), 0, caption);
    return static_cast<ResultNode>(++nodes_);
  }
  void SetNodeImage(ResultNode node, int index) override {
    Record(Call::kSetNodeImage, Id(node), static_cast<std::uint32_t>(index), {});
  }
  void AttachPropertyList(ResultNode node) override {
    Record(Call::kAttachPropertyList, Id(node), 0, {});
  }
  void AddProperty(ResultNode node, std::string_view line) override {
    Record(Call::kAddProperty, Id(node), 0, line);
  }
  void ExpandNode(ResultNode node) override {
    CheckStop();
    Record(Call::kExpandNode, Id(node), 0, {});
  }

 private:
  static std::uint32_t Id(ResultNode node) { return static_cast<std::uint32_t>(node); }

  // Checked before each new node (and the final expand) only: a node once
  // made gets its picture, its list and its lines, which the engine writes
  // right after it, so a stopped run leaves no node half built.
  void CheckStop() {
    if (!run_.stop_.load(std::memory_order_relaxed)) return;
    run_.stopped_.store(true);
    throw StopRequested{};
  }

  void Record(Call call, std::uint32_t a, std::uint32_t b, std::string_view text) {
    batch_.push_back(static_cast<char>(call));
    Put32(batch_, a);
    Put32(batch_, b);
    Put32(batch_, static_cast<std::uint32_t>(text.size()));
    batch_.insert(batch_.end(), text.begin(), text.end());
    // The clock is asked now and then: a slow run still shows itself.
    if (batch_.size() >= kBatchBytes ||
        (++calls_ % 256 == 0 && std::chrono::steady_clock::now() - since_ >= kBatchTime))
      Hand();
  }

  void Hand() {
    std::vector<char> full;
    full.reserve(kBatchBytes + 1024);
    full.swap(batch_);
    run_.Hand(std::move(full));
    since_ = std::chrono::steady_clock::now();
  }

  BackgroundRun& run_;
  std::vector<char> batch_;
  std::uint32_t nodes_ = 0;
  std::uint32_t calls_ = 0;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

BackgroundRun::BackgroundRun(std::string path) {
  thread_ = std::thread([this, path = std::move(path)] {
    Recorder recorder(*this);
    try {
      AnalyzeFile(path, recorder);
    } catch (...) {
      // Only the recorder could throw out of the run, and it does not.
    }
    try {
      recorder.Flush();
    } catch (...) {
    }
    Finish();
  });
}

BackgroundRun::~BackgroundRun() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void BackgroundRun::Stop() {
  stop_.store(true);
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void BackgroundRun::Hand(std::vector<char>&& batch) {
  {
    std::unique_lock lock(mutex_);
    // What was built before a stop is still handed over.
    changed_.wait(lock, [this] { return waiting_.size() < kMostWaiting || stop_.load(); });
    waiting_.push_back(std::move(batch));
    changed_.notify_all();
  }
}

void BackgroundRun::Finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

void BackgroundRun::Wait(std::chrono::milliseconds most) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, most, [this] { return !waiting_.empty() || finished_; });
}

std::optional<std::vector<char>> BackgroundRun::Take() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) return std::nullopt;
  std::vector<char> batch = std::move(waiting_.front());
  waiting_.pop_front();
  changed_.notify_all();
  return batch;
}

bool BackgroundRun::Ended() {
  std::lock_guard lock(mutex_);
  return finished_ && waiting_.empty();
}

void Replayer::Replay(const std::vector<char>& batch) {
  const char* p = batch.data();
  const char* const end = p + batch.size();
  const auto node = [this](std::uint32_t id) {
    if (id == 0 || id > nodes_.size()) throw std::logic_error("a call for a node not made");
    return nodes_[id - 1];
  };
  while (p < end) {
    const auto call = static_cast<Call>(*p++);
    const std::uint32_t a = Get32(p);
    const std::uint32_t b = Get32(p);
    const std::uint32_t length = Get32(p);
    const std::string_view text(p, length);
    p += length;
    switch (call) {
      case Call::kLogLine:
        sink_.LogLine(text);
        if (!text.empty()) announced_ = true;
        break;
      case Call::kClearResults: sink_.ClearResults(); break;
      case Call::kClearPropertyView: sink_.ClearPropertyView(); break;
      case Call::kAddRootNode: nodes_.push_back(sink_.AddRootNode(text)); break;
      case Call::kAddChildNode: {
        const ResultNode parent = node(a);
        nodes_.push_back(sink_.AddChildNode(parent, text));
        break;
      }
      case Call::kSetNodeImage: sink_.SetNodeImage(node(a), static_cast<int>(b)); break;
      case Call::kAttachPropertyList: sink_.AttachPropertyList(node(a)); break;
      case Call::kAddProperty: sink_.AddProperty(node(a), text); break;
      case Call::kExpandNode: sink_.ExpandNode(node(a)); break;
    }
  }
}

}  // namespace kovrel::ui

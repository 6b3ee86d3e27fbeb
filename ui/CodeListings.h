// Listings of one program's procedures, decoded on a thread of their own so
// that a window asking for a long one keeps answering, and kept for a while
// once decoded.
#pragma once

#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CodeIndex.h"
#include "kovrel/Code.h"

namespace kovrel::ui {

/// Where listings come from.
class ListingSource {
 public:
  virtual ~ListingSource() = default;
  /// The procedure's listing. Called on the decoding thread, one call at a
  /// time.
  virtual Listing List(const ProcedureCode& procedure) = 0;
};

/// The engine's lister on the file the code was read from.
std::unique_ptr<ListingSource> EngineListings(std::string path, AnalyzeOptions options,
                                              std::shared_ptr<const ProgramDescription> program,
                                              std::shared_ptr<const ProgramCode> code);

/// The lines a P-code procedure's listing ends with: its module's constant
/// pool, entry by entry.
std::vector<ListingLine> PoolLines(const PoolFacts& pool);

class CodeListings final : public QObject {
  Q_OBJECT
 public:
  /// Listings decoded and kept at most, besides those windows hold.
  static constexpr std::size_t kKept = 16;

  CodeListings(std::shared_ptr<const CodeIndex> index, std::unique_ptr<ListingSource> source,
               QObject* parent = nullptr);
  /// Waits for the listing being decoded, if any.
  ~CodeListings() override;

  const std::shared_ptr<const CodeIndex>& Index() const { return index_; }
  /// The procedure's listing when it is decoded already. Otherwise null,
  /// and it is decoded: listed() tells when.
  std::shared_ptr<const Listing> Request(std::int32_t procedure);

 signals:
  void listed(std::int32_t procedure);

 private:
  void Work();
  void Deliver(std::int32_t procedure, std::shared_ptr<const Listing> listing);

  std::shared_ptr<const CodeIndex> index_;
  std::unique_ptr<ListingSource> source_;
  // Window thread only.
  std::deque<std::pair<std::int32_t, std::shared_ptr<const Listing>>> kept_;
  std::vector<std::int32_t> asked_;
  // Shared with the decoding thread.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::int32_t> waiting_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kovrel::ui

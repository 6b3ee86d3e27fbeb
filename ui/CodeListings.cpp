#include "CodeListings.h"

#include <algorithm>

namespace kovrel::ui {
namespace {

class EngineSource final : public ListingSource {
 public:
  EngineSource(std::string path, AnalyzeOptions options,
               std::shared_ptr<const ProgramDescription> program,
               std::shared_ptr<const ProgramCode> code)
      : path_(std::move(path)),
        options_(options),
        program_(std::move(program)),
        code_(std::move(code)) {}

  Listing List(const ProcedureCode& procedure) override {
    // Opened on the decoding thread at the first listing, and kept open.
    if (lister_ == nullptr)
      lister_ = std::make_unique<CodeLister>(path_, options_, *program_, *code_);
    return lister_->List(procedure);
  }

 private:
  std::string path_;
  AnalyzeOptions options_;
  std::shared_ptr<const ProgramDescription> program_;
  std::shared_ptr<const ProgramCode> code_;
  std::unique_ptr<CodeLister> lister_;
};

ListingLine Note(std::uint32_t address, std::string text, std::string annotation = {}) {
  ListingLine line;
  line.kind = ListingLine::Kind::kNote;
  line.address = address;
  line.text = std::move(text);
  line.annotation = std::move(annotation);
  return line;
}

}  // namespace

std::unique_ptr<ListingSource> EngineListings(std::string path, AnalyzeOptions options,
                                              std::shared_ptr<const ProgramDescription> program,
                                              std::shared_ptr<const ProgramCode> code) {
  return std::make_unique<EngineSource>(std::move(path), options, std::move(program),
                                        std::move(code));
}

std::vector<ListingLine> PoolLines(const PoolFacts& pool) {
  std::vector<ListingLine> lines;
  lines.push_back(Note(0, "constant pool of the module, " + std::to_string(pool.entries) +
                              " entries (which procedure uses an entry is not known)"));
  for (const StringFacts& s : pool.strings)
    lines.push_back(Note(s.address, "string", EscapedText(s.text).toStdString()));
  for (const DeclareFacts& d : pool.declares)
    lines.push_back(Note(0, "declare", d.library + '!' + d.function));
  for (const CallFacts& c : pool.imports)
    lines.push_back(Note(c.address, "import", CallTargetName(c).toStdString()));
  return lines;
}

CodeListings::CodeListings(std::shared_ptr<const CodeIndex> index,
                           std::unique_ptr<ListingSource> source, QObject* parent)
    : QObject(parent), index_(std::move(index)), source_(std::move(source)) {
  thread_ = std::thread([this] { Work(); });
}

CodeListings::~CodeListings() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::shared_ptr<const Listing> CodeListings::Request(std::int32_t procedure) {
  for (const auto& [kept, listing] : kept_) {
    if (kept == procedure) return listing;
  }
  if (std::find(asked_.begin(), asked_.end(), procedure) != asked_.end()) return nullptr;
  asked_.push_back(procedure);
  {
    const std::lock_guard lock(mutex_);
    waiting_.push_back(procedure);
  }
  wake_.notify_one();
  return nullptr;
}

void CodeListings::Work() {
  for (;;) {
    std::int32_t procedure = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
      if (stop_) return;
      procedure = waiting_.front();
      waiting_.pop_front();
    }
    auto listing = std::make_shared<Listing>();
    const auto& procedures = index_->Procedures();
    if (procedure >= 0 && static_cast<std::size_t>(procedure) < procedures.size()) {
      try {
        *listing = source_->List(*procedures[static_cast<std::size_t>(procedure)].code);
      } catch (const std::exception& e) {
        listing->lines.push_back(Note(0, std::string("cannot list: ") + e.what()));
      }
      if (const PoolFacts* pool = index_->PoolOf(procedure)) {
        std::vector<ListingLine> more = PoolLines(*pool);
        listing->lines.insert(listing->lines.end(), std::make_move_iterator(more.begin()),
                              std::make_move_iterator(more.end()));
      }
    }
    // Posted to the window's thread; this object outlives the thread, and
    // what is still posted when it goes goes with it.
    QMetaObject::invokeMethod(
        this,
        [this, procedure, done = std::shared_ptr<const Listing>(std::move(listing))] {
          Deliver(procedure, done);
        },
        Qt::QueuedConnection);
  }
}

void CodeListings::Deliver(std::int32_t procedure, std::shared_ptr<const Listing> listing) {
  asked_.erase(std::remove(asked_.begin(), asked_.end(), procedure), asked_.end());
  kept_.emplace_back(procedure, std::move(listing));
  if (kept_.size() > kKept) kept_.pop_front();
  emit listed(procedure);
}

}  // namespace kovrel::ui

#include <algorithm>
#include <optional>
#include <string>

#include "OpenSource.h"
#include "Stages.h"
#include "kovrel/Engine.h"

namespace kovrel {
namespace {

// The guarded part of a run. A stage's stop is a normal return.
void RunStages(InputFile& file, ResultSink& sink, std::string_view path,
               const AnalyzeOptions& options) {
  RunContext ctx{file, sink, options.literal};
  const auto mainStruct = ValidateImage(ctx);
  if (!mainStruct) return;
  const auto moduleList = ReadProjectRecords(ctx, path, *mainStruct);
  if (!moduleList) return;
  // The root is built by now.
  WalkModuleList(ctx, *moduleList, std::max<std::size_t>(options.maxNodes, 1) - 1);
}

}  // namespace

void AnalyzeFile(std::string_view path, ResultSink& sink) {
  AnalyzeFile(path, sink, AnalyzeOptions{});
}

void AnalyzeFile(std::string_view path, ResultSink& sink, const AnalyzeOptions& options) {
  AnalyzeFile(Source::Path(path), sink, options);
}

void AnalyzeFile(const Source& source, ResultSink& sink, const AnalyzeOptions& options) {
  const std::string_view path = source.name();
  sink.LogLine("");
  sink.ClearResults();
  sink.ClearPropertyView();
  sink.LogLine("Analyzing " + ShownFileName(path) + " ...");

  // Whether the open succeeded alone decides how a failure is reported.
  bool fileOpened = false;
  std::optional<OpenedSource> file;
  std::string_view errorLine;
  try {
    file.emplace(source, InputFile::kBlockSize);
    fileOpened = true;
    if (file->Unpack(options)) {
      if (const auto& packing = file->packing()) {
        sink.LogLine(PackedLine(*packing));
        sink.FilePacked(*packing);
      }
      RunStages(file->file(), sink, path, options);
    } else {
      sink.LogLine(std::string(kErrorPrefix) + file->refusal());
    }
    file->Close();
  } catch (...) {
    errorLine = fileOpened ? kReadFailureLine : kOpenFailureLine;
  }
  if (!errorLine.empty()) sink.LogLine(errorLine);
  // Still open only after a failure: closed here, after the error line, and
  // a failing close then adds nothing.
}

}  // namespace kovrel

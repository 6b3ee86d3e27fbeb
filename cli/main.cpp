// kovrel-dump [OPTION]... [--] FILE...: prints what the analysis finds in each file.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <string_view>
#include <vector>

#include "kovrel/TypeLibraries.h"
#include "kovrel/cli/DumpCommand.h"
#include "kovrel/cli/RunMemory.h"

namespace {

// Buffered output straight to a descriptor, remembering the first write
// error so it can be reported by name.
class FdOutBuf final : public std::streambuf {
 public:
  explicit FdOutBuf(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
  FdOutBuf(const FdOutBuf&) = delete;
  FdOutBuf& operator=(const FdOutBuf&) = delete;
  ~FdOutBuf() override { Drain(); }

  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  int sync() override { return Drain() ? 0 : -1; }

  // A piece of half the buffer or more goes out after what is buffered,
  // without being copied into the buffer first.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n < static_cast<std::streamsize>(buffer_.size() / 2)) return std::streambuf::xsputn(s, n);
    if (!Drain() || !WriteAll(s, static_cast<std::size_t>(n))) return 0;
    return n;
  }

 private:
  bool Drain() {
    WriteAll(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0;
  }

  bool WriteAll(const char* p, std::size_t size) {
    const char* end = p + size;
    while (error_ == 0 && p < end) {
      const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(end - p));
      if (n >= 0) {
        p += n;
      } else if (errno != EINTR) {
        error_ = errno;
      }
    }
    return error_ == 0;
  }

  int fd_;
  int error_ = 0;
  // Left uninitialised: zeroing it touched 16 pages at every start.
  std::array<char, 1 << 16> buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  using kovrel::cli::DumpOptions;
  // A closed pipe then shows up as a write error we can report.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  DumpOptions options = kovrel::cli::ParseDumpArguments(args);
  // Folders the environment names come after the command line's; one that
  // is gone names nothing.
  if (const char* list = std::getenv("KOVREL_TYPELIBS"))
    for (std::string& folder : kovrel::TypeLibraryFolders::SplitList(list))
      options.typeLibraries.push_back(std::move(folder));

  if (options.action == DumpOptions::Action::kDump) {
    // Whether the command line names a large file; a list's files and
    // standard input are not known yet.
    const bool large = std::ranges::any_of(options.files, [](const std::string& file) {
      if (file == kovrel::cli::kStandardInputName) return false;
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(file, ec);
      return !ec && size >= kovrel::cli::kLargeInput;
    });
    kovrel::cli::PrepareRunMemory(large);
  }

  FdOutBuf outBuf(STDOUT_FILENO);
  std::ostream out(&outBuf);
  int status = kovrel::cli::kExitCompleted;
  switch (options.action) {
    case DumpOptions::Action::kUsageError:
      std::cerr << "kovrel-dump: " << options.error << '\n' << kovrel::cli::DumpUsage();
      return kovrel::cli::kExitUsage;
    case DumpOptions::Action::kHelp: out << kovrel::cli::DumpUsage(); break;
    case DumpOptions::Action::kVersion: out << kovrel::cli::DumpVersionLine(); break;
    case DumpOptions::Action::kDump: status = kovrel::cli::RunDump(options, out, std::cerr); break;
  }
  out.flush();
  if (outBuf.error() != 0 || !out) {
    std::cerr << "kovrel-dump: cannot write output: "
              << std::strerror(outBuf.error() != 0 ? outBuf.error() : EIO) << '\n';
    return kovrel::cli::kExitOutput;
  }
  return status;
}

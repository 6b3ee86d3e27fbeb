// A small program's code built by hand, as the code reading would give it,
// and listings made to order, for the window's code views without a file.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CodeIndex.h"
#include "CodeListings.h"
#include "kovrel/Code.h"
#include "kovrel/Program.h"

namespace kovrel::uitest {

/// frmMain (cmdOK_Click, Helper), modMain (a discovered procedure), a group
/// of two modules with one procedure, one procedure no module holds, and
/// clsPcode with a P-code procedure and its pool:
///   cmdOK_Click 00401000: user32!mouse_event twice, MSVBVM60!rtcShell once,
///     Helper once; the strings "notepad.exe" and a long one;
///   Helper 00401100: called by cmdOK_Click, uses "notepad.exe";
///   Long 00410000: 100,000 instructions;
///   proc_00401200 (modMain, discovered), proc_00401300 (group),
///   proc_00401400 (unplaced; calls itself), Run 00402000 (P-code).
struct HandBuiltProgram {
  ProgramDescription program;
  std::shared_ptr<const ProgramCode> code;
  std::shared_ptr<const ui::CodeIndex> index;
};
HandBuiltProgram HandBuilt();

/// The long literal cmdOK_Click uses.
inline const std::string kLongText =
    "The quick brown fox jumps over the lazy dog, and then again over the lazy cat\t!";

/// One instruction line.
ListingLine Instruction(std::uint32_t address, std::vector<std::uint8_t> bytes, std::string text,
                        std::string annotation = {},
                        std::optional<std::uint32_t> target = std::nullopt);
/// A note line.
ListingLine Note(std::uint32_t address, std::string text);

/// Listings by procedure start, handed out as the engine's lister would;
/// a listing it has none of is one note. While held, List waits.
class MadeListings final : public ui::ListingSource {
 public:
  explicit MadeListings(std::map<std::uint32_t, Listing> listings,
                        std::shared_ptr<std::atomic<bool>> hold = nullptr)
      : listings_(std::move(listings)), hold_(std::move(hold)) {}
  Listing List(const ProcedureCode& procedure) override;

 private:
  std::map<std::uint32_t, Listing> listings_;
  std::shared_ptr<std::atomic<bool>> hold_;
};

/// The hand-built program's listings: cmdOK_Click's calls and strings with
/// Helper's call as a link, Helper's call back, proc_00401400's jump to
/// itself.
std::map<std::uint32_t, Listing> HandBuiltListings();

/// A listing of `count` instructions from address, every 1000th a call to
/// target.
Listing LongListing(std::uint32_t address, std::size_t count, std::uint32_t target);

}  // namespace kovrel::uitest

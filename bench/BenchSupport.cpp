#include "BenchSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "CountingSink.h"
#include "IoTrace.h"
#include "kovrel/Engine.h"

extern char** environ;

namespace kovrel::bench {
namespace {

using fixture::kBase;

// The replay's buffer; no read of a run is larger.
constexpr std::size_t kLargestRead = std::size_t{64} << 10;

// Control kinds as a form designer mixes them, unknown ones included.
constexpr std::array<std::uint32_t, 8> kControlTypes = {
    fixture::kCommandButton, fixture::kLabel,   fixture::kTextBox, fixture::kOptionComboBox,
    fixture::kListBox,       fixture::kTextBox, 0x170040,          0x200040};
// Name stems, index for index with kControlTypes; the text box stands at 2 and 5 in both.
constexpr std::array<const char*, 8> kControlNames = {"Command", "Label", "Text",    "Combo",
                                                      "List",    "Text",  "Picture", "Timer"};
// Their classes, as the program description reads them from the GUIDs.
constexpr std::array<std::uint32_t, 8> kControlGuids = {
    fixture::kGuidCommandButton, fixture::kGuidLabel, fixture::kGuidTextBox, 0x33AD4F02, 0x33AD4F12,
    fixture::kGuidTextBox,       0x33AD4ED2,          fixture::kGuidTimer};

// Their type bytes in a form's layout.
constexpr std::array<std::uint8_t, 8> kLayoutTypes = {0x04, 0x01, 0x02, 0x07,
                                                      0x08, 0x02, 0x00, 0x0B};

}  // namespace

// m % 50 picks 20 code modules, 20 classes and 960 forms, which makes 48,000 controls. Program
// facts only add to the project: names, types and handler addresses are the same with or without
// them.
fixture::ProjectDesc LargeProject(bool programFacts) {
  fixture::ProjectDesc p;
  p.name = "LargeProject";
  if (programFacts) {
    p.programFacts = true;
    p.code = true;
    p.anchor = 0x20;
    p.exeName = "Large";
    for (int d = 0; d < 20; ++d)
      p.externals.push_back({7, d % 2 ? "user32" : "kernel32", "Function" + std::to_string(d)});
  }
  // Runs on across modules without a reset, so no two handlers share an address. It is raised
  // before use, so the first is kBase + 0x10040.
  std::uint32_t handler = 0x10000;
  for (int m = 0; m < 1000; ++m) {
    fixture::ModuleDesc module;
    const std::string n = std::to_string(m);
    if (m % 50 == 10) {
      module.kind = fixture::kKindModule;
      module.name = "modShared" + n;
    } else if (m % 50 == 20) {
      module.kind = fixture::kKindClass;
      module.name = "clsRecord" + n;
    } else {
      module.kind = fixture::kKindForm;
      module.name = "frmScreen" + n;
      for (int c = 0; c < 50; ++c) {
        const auto k = static_cast<std::size_t>(c) % kControlTypes.size();
        fixture::ControlDesc control;
        control.type = kControlTypes[k];
        control.name = kControlNames[k] + std::to_string(c + 1);
        // Leaves 16 of the 50 controls without a click handler; the next line gives 13 an onOver
        // handler. Control 0 has both, control 2 neither and control 8 only onOver.
        control.onClick = c % 3 == 2 ? 0 : kBase + (handler += 0x40);
        control.onOver = c % 4 == 0 ? kBase + (handler += 0x40) : 0;
        if (programFacts) control.guid = fixture::IntrinsicGuid(kControlGuids[k]);
        module.controls.push_back(std::move(control));
      }
    }
    if (programFacts && module.kind != fixture::kKindModule) {
      // A procedure behind each handler (each with its code and link
      // entry), then ten more, the last three Public and named.
      for (std::size_t c = 0; c < module.controls.size(); ++c) {
        // Pairs the control's index with 0 for onClick and 9 for onOver. A form gets 34 + 13 = 47
        // procedures here; a class has no controls and gets none.
        if (module.controls[c].onClick != 0) module.procedures.push_back({{{c, 0}}});
        if (module.controls[c].onOver != 0) module.procedures.push_back({{{c, 9}}});
      }
      // Where the ten unattached procedures begin: 47 in a form, 0 in a class. A name must sit at
      // its procedure's index, so a form's Proc7 to Proc9 go to 54 to 56.
      const std::size_t first = module.procedures.size();
      for (std::size_t i = 0; i < 10; ++i) module.procedures.push_back({std::nullopt, i >= 7});
      // Taken after the last push_back, so the count, the name table and the procedure list agree
      // in length.
      module.methodCount = static_cast<std::uint32_t>(module.procedures.size());
      module.methodNames.resize(module.procedures.size());
      for (std::size_t i = 7; i < 10; ++i)
        module.methodNames[first + i] = "Proc" + std::to_string(i);
    }
    p.modules.push_back(std::move(module));
  }
  return p;
}

fixture::ProjectDesc LargeFormsProject() {
  namespace l = fixture::layout;
  fixture::ProjectDesc p = LargeProject(true);
  for (fixture::ModuleDesc& m : p.modules) {
    if (m.kind != fixture::kKindForm) continue;
    fixture::FormLayoutDesc layout;
    layout.root = {m.name,
                   0x0D,
                   std::nullopt,
                   {{0x01, l::Ansi("Screen " + m.name)},
                    {0x24, l::Ansi("Form1")},
                    {0x35, l::Client(60, 345, 9000, 7000)}}};
    for (std::size_t c = 0; c < m.controls.size(); ++c) {
      // Must use the same index rule as LargeProject, or a block's type would not match the
      // control it is named after.
      const std::uint8_t type = kLayoutTypes[c % kLayoutTypes.size()];
      // Each control sits 60 further along than the one before; the last, c = 49, is at 3060,
      // which fits std::int16_t.
      const auto at = static_cast<std::int16_t>(120 + 60 * c);
      fixture::LayoutBlock block{m.controls[c].name, type};
      // Property numbers depend on the type: the tab index c goes under 0x11 for a button or list
      // box, 0x12 for a label, text box or picture box, and 0x13 for a combo box. A type without a
      // case of its own gets the picture box's properties.
      switch (type) {
        case 0x04:  // CommandButton
          block.props = {{0x01, l::Ansi("&Go " + std::to_string(c))},
                         {0x04, l::Rect(at, at, 1215, 495)},
                         {0x11, l::Word(static_cast<std::int16_t>(c))}};
          break;
        case 0x01:  // Label
          block.props = {{0x01, l::Ansi("Caption " + std::to_string(c))},
                         {0x05, l::Rect(at, at, 1815, 255)},
                         {0x12, l::Word(static_cast<std::int16_t>(c))}};
          break;
        case 0x02:  // TextBox
          block.props = {{0x04, l::Rect(at, at, 2415, 375)},
                         {0x0B, l::Ansi("Text")},
                         {0x12, l::Word(static_cast<std::int16_t>(c))}};
          break;
        case 0x08:  // ListBox
          block.props = {{0x04, l::Rect(at, at, 2415, 375)},
                         {0x11, l::Word(static_cast<std::int16_t>(c))}};
          break;
        case 0x07:  // ComboBox
          block.props = {{0x05, l::Rect(at, at, 1815, 315)},
                         {0x13, l::Word(static_cast<std::int16_t>(c))}};
          break;
        case 0x0B:  // Timer
          // A timer gets no rectangle and no tab index; its position is two separate Dwords.
          block.props = {{0x03, l::Dword(1000)}, {0x07, l::Dword(at)}, {0x08, l::Dword(at)}};
          break;
        default:  // PictureBox
          block.props = {{0x05, l::Rect(at, at, 1815, 315)},
                         {0x12, l::Word(static_cast<std::int16_t>(c))}};
          break;
      }
      layout.controls.push_back(std::move(block));
    }
    m.layout = std::move(layout);
  }
  return p;
}

fixture::ProjectDesc MillionControlProject() {
  fixture::ProjectDesc p;
  p.name = "MillionControls";
  p.poolIdentical = true;
  fixture::ModuleDesc form;
  form.kind = fixture::kKindForm;
  form.name = "frmGrid";
  // Sized once, so the vector does not regrow and move its elements on the way to a million.
  form.controls.reserve(1'000'000);
  for (std::size_t c = 0; c < 1'000'000; ++c) {
    const std::size_t k = c % kControlTypes.size();
    // Name and address depend on k alone, so the million controls share 7 names (TextCell comes
    // from k = 2 and 5) and 8 addresses, kBase + 0x1A2C to kBase + 0x1BEC. A running number in the
    // name, as LargeProject has, would leave no equal names to pool.
    form.controls.push_back({kControlTypes[k], std::string(kControlNames[k]) + "Cell",
                             kBase + 0x1A2C + static_cast<std::uint32_t>(0x40 * k), 0});
  }
  p.modules.push_back(std::move(form));
  return p;
}

BenchImage PrepareImage(const std::string& name, const fixture::Image& image,
                        const std::filesystem::path& dir) {
  BenchImage out;
  out.name = name;
  out.path = (dir / (name + ".exe")).string();
  out.fileBytes = image.bytes.size();
  image.WriteTo(out.path);

  test::CountingSink sink;
  // Started after WriteTo, so the calls that write the image stay out of the trace.
  iotrace::Start();
  AnalyzeFile(out.path, sink);
  const std::vector<iotrace::Event> events = iotrace::Stop();
  if (!sink.rootExpanded)
    throw std::runtime_error(name + ": the run did not complete: " +
                             (sink.log.empty() ? std::string() : sink.log.back()));
  out.nodes = sink.nodes;

  // The replay mirrors this shape, so anything else would make it unfair.
  if (events.size() < 3 || events.front().call != iotrace::Call::kOpen ||
      events[1].call != iotrace::Call::kFstat || events.back().call != iotrace::Call::kClose)
    throw std::runtime_error(name + ": a run is not open, fstat, reads, close");
  // Open, fstat and close are not reads. The size check above keeps this subtraction from wrapping
  // round.
  out.reads.reserve(events.size() - 3);
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    const iotrace::Event& e = events[i];
    // A block at the end of the file comes back short.
    if (e.call != iotrace::Call::kPread || e.result < 0 ||
        e.result > static_cast<std::int64_t>(e.size) || e.size > kLargestRead)
      throw std::runtime_error(name + ": unexpected call " + iotrace::Describe(e));
    // Asked and received sizes are kept apart: a 65,536-byte request with 1,000 bytes left in the
    // file is stored as size 65536, got 1000.
    out.reads.push_back(
        {e.offset, static_cast<std::uint32_t>(e.size), static_cast<std::uint32_t>(e.result)});
    out.bytesRead += static_cast<std::size_t>(e.result);
  }
  return out;
}

std::size_t ReplayReads(const BenchImage& image) {
  // The engine's open flags and its one fstat, so the floor pays for them too.
  const int fd = ::open(image.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw std::runtime_error("cannot open " + image.path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("not a file");
  // Static, so the 64 KiB stay off the stack, but calls must not overlap on several threads.
  // PrepareImage refuses reads above kLargestRead, so r.size fits.
  static std::uint8_t buffer[kLargestRead];
  std::size_t total = 0;
  for (const ReadCall& r : image.reads) {
    const ssize_t n = ::pread(fd, buffer, r.size, static_cast<off_t>(r.offset));
    // Compared with got, not size, so the short block at the end of the file passes; an error (-1)
    // or a changed file length does not.
    if (n != static_cast<ssize_t>(r.got)) throw std::runtime_error("short read in replay");
    // Adding the block's first byte ties the result to the data read, so the total can be above
    // the plain byte count.
    total += buffer[0] + static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

std::string Fixed(double v, int digits) {
  // Holds 63 characters and the closing zero; snprintf cuts longer text.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string Grouped(double v) {
  const std::string digits = Fixed(v, 0);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one at i = 1
    // (six left) and one at i = 4 (three left), giving 1,234,567. The i > 0 test keeps 123456 from
    // starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

Child RunChild(const std::vector<std::string>& argv, bool keep) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (keep) {
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Child c;
  pid_t pid = 0;
  const auto t0 = std::chrono::steady_clock::now();
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot run " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  if (keep) {
    ::close(pipeFds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0)
      c.output.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
  }
  rusage usage{};
  if (::wait4(pid, &c.status, 0, &usage) != pid) throw std::runtime_error("wait4");
  c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  c.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return c;
}

}  // namespace kovrel::bench

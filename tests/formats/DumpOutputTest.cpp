#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kovrel/formats/DumpOutput.h"

namespace kovrel::formats {
namespace {

using ordered_json = nlohmann::ordered_json;

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.name;
}

class TerminalSafeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(TerminalSafeTest, Escapes) {
  EXPECT_EQ(TerminalSafe(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalSafeTest,
    ::testing::Values(
        EscapeCase{"plain", "cmdOK Type=Other (170040)", "cmdOK Type=Other (170040)"},
        EscapeCase{"empty", "", ""}, EscapeCase{"esc_sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
        EscapeCase{"c0_controls", std::string("\0\x01\t\n\r\x1f", 6),
                   "\\x00\\x01\\x09\\x0a\\x0d\\x1f"},
        EscapeCase{"del", "x\x7fy", "x\\x7fy"}, EscapeCase{"backslash", "a\\x1b", "a\\\\x1b"},
        EscapeCase{"c1_controls", "\xc2\x80\xc2\x9b\xc2\x9f", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},
        EscapeCase{"printable_multibyte", "\xc2\xa0\xc3\xbf\xe2\x82\xac\xf0\x9f\x98\x80",
                   "\xc2\xa0\xc3\xbf\xe2\x82\xac\xf0\x9f\x98\x80"},
        EscapeCase{"lone_high_bytes", "a\x80\x9b\xff", "a\\x80\\x9b\\xff"},
        EscapeCase{"truncated_sequence_then_ascii", "\xe2\x82z", "\\xe2\\x82z"},
        EscapeCase{"truncated_at_end", "ok\xf0\x9f\x98", "ok\\xf0\\x9f\\x98"},
        EscapeCase{"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        EscapeCase{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"beyond_unicode", "\xf4\x90\x80\x80\xf5", "\\xf4\\x90\\x80\\x80\\xf5"},
        EscapeCase{"c2_at_end", "\xc2", "\\xc2"}),
    [](const auto& p) { return std::string(p.param.name); });

// A small run built by hand: a root with a property-less module, a form with
// one control, and a node whose image was never set.
void FillSmallRun(CollectingSink& sink) {
  sink.LogLine("Analyzing a.exe ...");
  sink.LogLine("Module List start address at 13D0");
  const ResultNode root = sink.AddRootNode("a.exe");
  sink.SetNodeImage(root, 0);
  sink.AttachPropertyList(root);
  sink.AddProperty(root, "Name=P\x1b");
  const ResultNode form = sink.AddChildNode(root, "Form1");
  sink.SetNodeImage(form, 1);
  sink.AttachPropertyList(form);
  sink.AddProperty(form, "Name=Form1");
  sink.AddProperty(form, "Type=Form");
  const ResultNode button = sink.AddChildNode(form, "Command\n1");
  sink.SetNodeImage(button, 4);
  sink.AttachPropertyList(button);
  sink.AddProperty(button, "OnClickEvent=none");
  sink.AddChildNode(root, "bare");
  sink.ExpandNode(root);
}

TEST(WriteText, IndentsNodesByLevelAndLinesBeneathTheirNode) {
  CollectingSink sink;
  FillSmallRun(sink);
  std::ostringstream out;
  WriteText(out, sink);
  EXPECT_EQ(out.str(),
            "Analyzing a.exe ...\n"
            "Module List start address at 13D0\n"
            "a.exe  [icon 0]\n"
            "    Name=P\\x1b\n"
            "  Form1  [icon 1]\n"
            "      Name=Form1\n"
            "      Type=Form\n"
            "    Command\\x0a1  [icon 4]\n"
            "        OnClickEvent=none\n"
            "  bare  [no icon]\n");
}

TEST(WriteText, RunWithoutTreeIsJustTheLog) {
  CollectingSink sink;
  sink.LogLine("Analyzing  ...");
  sink.LogLine("ERROR: Cannot open file.");
  std::ostringstream out;
  WriteText(out, sink);
  EXPECT_EQ(out.str(), "Analyzing  ...\nERROR: Cannot open file.\n");
}

void ExpectNodeShape(const ordered_json& node, bool isRoot) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : node.items()) keys.push_back(key);
  ASSERT_EQ(keys,
            (std::vector<std::string>{"caption", "image", "expanded", "properties", "children"}));
  EXPECT_TRUE(node["caption"].is_string());
  EXPECT_TRUE(node["image"].is_number_integer());
  EXPECT_EQ(node["expanded"], isRoot);
  for (const auto& line : node["properties"]) EXPECT_TRUE(line.is_string());
  for (const auto& child : node["children"]) ExpectNodeShape(child, false);
}

TEST(WriteJsonLine, OneLineInFieldOrderThatRoundTrips) {
  CollectingSink sink;
  FillSmallRun(sink);
  std::ostringstream out;
  WriteJsonLine(out, "dir/a.exe", sink);
  const std::string line = out.str();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);

  const ordered_json doc = ordered_json::parse(line);
  // What nlohmann writes for the same document is what we streamed.
  EXPECT_EQ(doc.dump() + "\n", line);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "log", "tree", "format"}));
  EXPECT_EQ(doc["format"], kJsonFormat);
  EXPECT_EQ(doc["path"], "dir/a.exe");
  EXPECT_EQ(doc["log"], ordered_json({"Analyzing a.exe ...", "Module List start address at 13D0"}));
  ASSERT_EQ(doc["tree"].size(), 1u);
  ExpectNodeShape(doc["tree"][0], true);
  const ordered_json& root = doc["tree"][0];
  EXPECT_EQ(root["properties"], ordered_json({"Name=P\x1b"}));
  EXPECT_EQ(root["children"][0]["children"][0]["caption"], "Command\n1");
  EXPECT_EQ(root["children"][1]["image"], -1);
  EXPECT_EQ(root["children"][1]["properties"], ordered_json::array());
}

TEST(WriteJsonLine, EmptyTreeAndHostileStrings) {
  CollectingSink sink;
  const std::string hostile = "q\"b\\s/\x01\x7f\xc2\x85\xe2\x80\xa8\xf0\x9f\x98\x80";
  sink.LogLine("Analyzing " + hostile + " ...");
  std::ostringstream out;
  WriteJsonLine(out, hostile, sink);
  const ordered_json doc = ordered_json::parse(out.str());
  EXPECT_EQ(doc["path"], hostile);
  EXPECT_EQ(doc["log"][0], "Analyzing " + hostile + " ...");
  EXPECT_EQ(doc["tree"], ordered_json::array());
}

TEST(WriteJsonLine, InvalidUtf8InThePathBecomesReplacementCharacters) {
  CollectingSink sink;
  sink.LogLine("Analyzing bad\xff\xfe.exe ...");
  std::ostringstream out;
  WriteJsonLine(out, "d/bad\xff\xfe.exe", sink);
  const std::string line = out.str();
  // Strict serialisation throws on invalid UTF-8: the line must pass it.
  EXPECT_NO_THROW((void)nlohmann::json(line).dump());
  const ordered_json doc = ordered_json::parse(line);
  const std::string path = doc["path"];
  EXPECT_TRUE(path.starts_with("d/bad\xef\xbf\xbd")) << path;
  EXPECT_TRUE(path.ends_with("\xef\xbf\xbd.exe")) << path;
  EXPECT_NE(doc["log"][0].get<std::string>().find("\xef\xbf\xbd"), std::string::npos);
}

// Strings are checked eight bytes at a time, and those shorter than eight
// as one word of their own: whatever byte sits wherever in a text of any
// length up to two words and a tail, it comes out as the JSON library
// writes it.
TEST(WriteJsonLine, EveryByteAtEveryPositionIsWrittenAsTheLibraryWritesIt) {
  const CollectingSink sink;
  const std::string plain = "Name=cmdOK_Click";
  for (std::size_t length = 0; length <= plain.size(); ++length) {
    for (int byte = 0; byte < 256; ++byte) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string path = plain.substr(0, length);
        path.insert(at, 1, static_cast<char>(byte));
        std::ostringstream out;
        WriteJsonLine(out, path, sink);
        const std::string expected =
            "{\"path\":" +
            nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
            ",\"log\":[],\"tree\":[],\"format\":1}\n";
        ASSERT_EQ(out.str(), expected) << "byte " << byte << " at " << at << " of " << length + 1;
      }
    }
  }
}

// Whether a line with nothing but the path writes the path as the JSON
// library does.
bool PathWrittenAsTheLibraryWritesIt(const std::string& path) {
  std::ostringstream out;
  WriteJsonLine(out, path, CollectingSink());
  return out.str() ==
         "{\"path\":" +
             nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
             ",\"log\":[],\"tree\":[],\"format\":1}\n";
}

// Longer texts are checked as they are copied, a word at a time, and one
// longer than the writer's buffer goes out apart: the bytes that need an
// escape, at every place of texts of many words, and texts about the
// buffer's size (64 KiB), come out as the JSON library writes them.
TEST(WriteJsonLine, LongTextsAreWrittenAsTheLibraryWritesThem) {
  const auto expect = PathWrittenAsTheLibraryWritesIt;
  for (std::size_t length = 17; length <= 70; ++length) {
    for (const char byte : {'\0', '\x1F', '"', '\\', '\x7F', '\x80', '\xC3', '\xFF'}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string path(length, 'p');
        path[at] = byte;
        ASSERT_TRUE(expect(path)) << "byte " << int{byte} << " at " << at << " of " << length;
      }
    }
  }
  for (std::size_t length = (std::size_t{64} << 10) - 12; length <= (std::size_t{64} << 10) + 2;
       ++length) {
    std::string path(length, 'p');
    EXPECT_TRUE(expect(path)) << length;
    path.back() = '"';
    EXPECT_TRUE(expect(path)) << length << " ending in a quote";
  }
}

// A text with escapes or characters beyond ASCII is written by the writer
// itself where it is well-formed UTF-8, else by the JSON library: either
// way as the library writes it. Every lead byte with every byte after it,
// the three- and four-byte forms' limits, cut-short forms and every
// control character, among other text.
TEST(WriteJsonLine, TextsBeyondAsciiAreWrittenAsTheLibraryWritesThem) {
  const auto same = PathWrittenAsTheLibraryWritesIt;
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int next = 0; next <= 0xFF; ++next) {
      const std::string pair = {static_cast<char>(lead), static_cast<char>(next)};
      ASSERT_TRUE(same("\xE6\x9B\xB4 a\n" + pair)) << lead << " " << next;
      for (const char* tail : {"\x80", "\xBF", "\x80\x80", "\xBF\xBF", "\x80z", "\xC0\x80"})
        ASSERT_TRUE(same(pair + tail + "\t\"")) << lead << " " << next << " " << tail;
    }
  }
  for (int c = 0; c < 0x80; ++c)
    ASSERT_TRUE(same("\xE5\xAF\x86" + std::string(1, static_cast<char>(c)) + "x")) << c;
  for (const char* text :
       {"\xF0\x9F\x98\x80\\pwd.txt", "\xEF\xBF\xBD\r\n", "\xED\x9F\xBF", "\xED\xA0\x80",
        "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xE0\xA0", "\xF0\x90\x80", "\xC3"})
    EXPECT_TRUE(same(text)) << text;
}

}  // namespace
}  // namespace kovrel::formats

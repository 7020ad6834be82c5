// Decoding config.json contents and loading the process-wide record from a file.
#include "service/read_config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/line_writer.hpp"

namespace {

// Rows of file contents go through decodeConfig and are compared by their textForm, a one-line
// print of folder, blocked list, allowed list, width and height. An undecodable text gives no
// error, only an empty record, so this constant stands both for a refused text and for one that
// sets nothing. The later fixture tests call readConfig on real files in a temporary working
// directory, capture what it prints and then look at the process-wide config, which keeps its
// value from one load to the next. They therefore load a good record first wherever emptying has
// to be seen.
constexpr const char* kEmpty = "{ [] [] 0 0}";
// The key "folder" is matched without regard to case, and "imgHeigh" is the spelling the decoder
// knows; with a final t the key is ignored, as the row HeightWithTIsUnknown shows.
constexpr const char* kExample =
    R"({"folder": "images", "blockedIPs": ["10.0.0.7", "10.0.0.8"], "allowedIPs": [],)"
    R"( "imgWidth": 640, "imgHeigh": 480})";
constexpr const char* kExampleText = "{images [10.0.0.7 10.0.0.8] [] 640 480}";

// The contents are a std::string rather than a C string because some rows hold NUL bytes. The name
// becomes part of the test's name, so it must be letters and digits and unique within its suite.
struct DecodeRow {
  const char* name;
  std::string contents;
  std::string text;
};

// GoogleTest finds this by argument lookup and prints the short name in place of the raw contents,
// which may hold control bytes.
void PrintTo(const DecodeRow& row, std::ostream* os) { *os << row.name; }

class DecodeConfigTest : public testing::TestWithParam<DecodeRow> {};

// One comparison covers all fields at once, so a row also fails when a field it does not mention
// was changed by mistake.
TEST_P(DecodeConfigTest, TextForm) {
  EXPECT_EQ(textForm(decodeConfig(GetParam().contents)), GetParam().text);
}

std::string rowName(const testing::TestParamInfo<DecodeRow>& info) { return info.param.name; }

// Takes the length from the literal, so bytes after a NUL are kept: "\0"_s is one byte long, while
// a std::string built from the bare pointer would be empty.
std::string operator""_s(const char* s, std::size_t n) { return std::string(s, n); }

// Many broken rows carry a good "Folder" or the whole example, so the empty result proves that
// nothing of a bad text is applied. In LeadingZeroSpoilsAll, "a" and 5 come before the faulty 0640
// and are still dropped, so fields read early must not survive a later syntax error. Top-level
// arrays, strings, numbers, true and null are valid JSON but also leave the record empty.
INSTANTIATE_TEST_SUITE_P(
    Validation, DecodeConfigTest,
    testing::Values(
        DecodeRow{"Empty", "", kEmpty}, DecodeRow{"WhiteSpaceOnly", " \t\r\n ", kEmpty},
        DecodeRow{"WorkedExample", kExample, kExampleText},
        DecodeRow{"SurroundingWhiteSpace", std::string(" \r\n\t") + kExample + "\n\n",
                  kExampleText},
        DecodeRow{"SecondValue", std::string(kExample) + "{}", kEmpty},
        DecodeRow{"SecondScalar", std::string(kExample) + " 1", kEmpty},
        DecodeRow{"StrayComma", std::string(kExample) + ",", kEmpty},
        DecodeRow{"TrailingCommaInObject", R"({"Folder": "a",})", kEmpty},
        DecodeRow{"TrailingCommaInArray", R"({"Folder": "a", "blockedIPs": ["x",]})", kEmpty},
        DecodeRow{"LineCommentAfter", std::string(kExample) + " // note", kEmpty},
        DecodeRow{"BlockCommentInside", R"({"Folder": /* here */ "a"})", kEmpty},
        DecodeRow{"ByteOrderMark", std::string("\xEF\xBB\xBF") + kExample, kEmpty},
        DecodeRow{"HalfByteOrderMark", std::string("\xEF\xBB") + kExample, kEmpty},
        DecodeRow{"FormFeedIsNotWhiteSpace", std::string("\x0c") + kExample, kEmpty},
        DecodeRow{"NulAfterValue", std::string(kExample) + "\0"_s, kEmpty},
        DecodeRow{"NulInString", "{\"Folder\": \"a\0z\"}"_s, kEmpty},
        DecodeRow{"LeadingZeroSpoilsAll", R"({"Folder": "a", "imgHeigh": 5, "imgWidth": 0640})",
                  kEmpty},
        DecodeRow{"NegativeLeadingZero", R"({"Folder": "a", "imgWidth": -01})", kEmpty},
        DecodeRow{"LeadingPlus", R"({"Folder": "a", "imgWidth": +5})", kEmpty},
        DecodeRow{"BarePoint", R"({"Folder": "a", "imgWidth": 1.})", kEmpty},
        DecodeRow{"LeadingPoint", R"({"Folder": "a", "imgWidth": .5})", kEmpty},
        DecodeRow{"BareMinus", R"({"Folder": "a", "imgWidth": -})", kEmpty},
        DecodeRow{"EmptyExponent", R"({"Folder": "a", "imgWidth": 1.5e})", kEmpty},
        DecodeRow{"TwoExponents", R"({"Folder": "a", "imgWidth": 1e5e5})", kEmpty},
        DecodeRow{"TwoPoints", R"({"Folder": "a", "imgWidth": 1.5.3})", kEmpty},
        DecodeRow{"HugeIntegerThenPoint",
                  R"({"Folder": "a", "imgWidth": 99999999999999999999999.})", kEmpty},
        DecodeRow{"SingleQuotes", R"({'Folder': 'a'})", kEmpty},
        DecodeRow{"SingleQuotedValue", R"({"Folder": 'a'})", kEmpty},
        DecodeRow{"UnquotedKey", R"({Folder: "a"})", kEmpty},
        DecodeRow{"ControlByteInString", "{\"Folder\": \"a\x01z\"}", kEmpty},
        DecodeRow{"RawTabInString", "{\"Folder\": \"a\tz\"}", kEmpty},
        DecodeRow{"RawLineEndInString", "{\"Folder\": \"a\nz\"}", kEmpty},
        DecodeRow{"BadEscape", R"({"Folder": "a\qz"})", kEmpty},
        DecodeRow{"ShortUnicodeEscape", R"({"Folder": "\u12"})", kEmpty},
        DecodeRow{"Unterminated", R"({"Folder": "a")", kEmpty},
        DecodeRow{"UnterminatedString", R"({"Folder": "a})", kEmpty},
        DecodeRow{"MissingColon", R"({"Folder" "a"})", kEmpty},
        DecodeRow{"CapitalTrue", R"({"Folder": "a", "x": True})", kEmpty},
        DecodeRow{"TopLevelArray", R"([{"Folder": "a"}])", kEmpty},
        DecodeRow{"TopLevelString", R"("Folder")", kEmpty},
        DecodeRow{"TopLevelNumber", "640", kEmpty}, DecodeRow{"TopLevelTrue", "true", kEmpty},
        DecodeRow{"TopLevelNull", "null", kEmpty}, DecodeRow{"EmptyObject", "{}", kEmpty}),
    rowName);

INSTANTIATE_TEST_SUITE_P(
    Keys, DecodeConfigTest,
    testing::Values(
        DecodeRow{"ExactKeys",
                  R"({"Folder": "f", "blockedIPs": ["b"], "allowedIPs": ["a"], "imgWidth": 1,)"
                  R"( "imgHeigh": 2})",
                  "{f [b] [a] 1 2}"},
        DecodeRow{"OtherCase",
                  R"({"FOLDER": "f", "BlockedIps": ["b"], "ALLOWEDIPS": ["a"], "IMGWIDTH": 1,)"
                  R"( "imgheigh": 2})",
                  "{f [b] [a] 1 2}"},
        DecodeRow{"EscapedKey", R"({"F\u006flder": "f", "\u0069mgWidth": 3})", "{f [] [] 3 0}"},
        // Unicode folding maps the Kelvin sign onto k and the long s onto s.
        DecodeRow{"KelvinAndLongS", R"({"bloc\u212AedIP\u017F": ["b"]})", "{ [b] [] 0 0}"},
        DecodeRow{"AccentDoesNotFold", R"({"F\u00f6lder": "f"})", kEmpty},
        DecodeRow{"HeightWithTIsUnknown", R"({"imgHeight": 5, "imgHeigh": 6})", "{ [] [] 0 6}"},
        DecodeRow{"PrefixIsUnknown", R"({"Fold": "x", "Folders": "y"})", kEmpty},
        DecodeRow{"UnknownKeysAnyDepth",
                  R"({"x": {"Folder": "no", "y": [1, [2, {"imgWidth": 9}]]}, "Folder": "yes",)"
                  R"( "z": [{"blockedIPs": ["q"]}], "w": null, "v": "s", "u": 1e999})",
                  "{yes [] [] 0 0}"},
        DecodeRow{"DuplicateLaterWins", R"({"imgWidth": 100, "imgWidth": 200})", "{ [] [] 200 0}"},
        DecodeRow{"DuplicateWrongKindKeeps", R"({"imgWidth": 100, "imgWidth": "200"})",
                  "{ [] [] 100 0}"},
        DecodeRow{"DuplicateAcrossCase", R"({"folder": "a", "FOLDER": "b"})", "{b [] [] 0 0}"},
        DecodeRow{"DuplicateList", R"({"allowedIPs": ["a", "b"], "allowedIPs": ["c"]})",
                  "{ [] [c] 0 0}"}),
    rowName);

// A list element that is no string becomes an empty string and keeps its place: x, five others and
// y print as x, six spaces, y. Null empties a list but leaves a folder or width as it was. Widths
// must be written as plain integers within 64 signed bits, so 64e1 and 9223372036854775808 both
// leave the earlier 7, while -0 replaces it with 0. In LoneSurrogatesReplaced the expected literal
// is split before "A", since a hex escape would otherwise take that letter as a further digit.
INSTANTIATE_TEST_SUITE_P(
    Values, DecodeConfigTest,
    testing::Values(
        DecodeRow{"FolderOnlyFromString",
                  R"({"Folder": "a", "Folder": 1, "Folder": null, "Folder": [], "Folder": {},)"
                  R"( "Folder": true, "Folder": ["b"]})",
                  "{a [] [] 0 0}"},
        DecodeRow{"FolderEmptyString", R"({"Folder": "a", "Folder": ""})", kEmpty},
        DecodeRow{"Escapes", R"({"Folder": "a\"b\\c\/d\u0041\u00e9\ud83d\ude00\b\f"})",
                  "{a\"b\\c/dA\xC3\xA9\xF0\x9F\x98\x80\b\f [] [] 0 0}"},
        DecodeRow{"EscapedLineEnd", R"({"Folder": "a\nb\tc\r"})", "{a\nb\tc\r [] [] 0 0}"},
        DecodeRow{"RawUtf8", "{\"Folder\": \"caf\xC3\xA9\"}", "{caf\xC3\xA9 [] [] 0 0}"},
        DecodeRow{"InvalidUtf8Replaced", "{\"Folder\": \"a\xFFz\xC3\"}",
                  "{a\xEF\xBF\xBDz\xEF\xBF\xBD [] [] 0 0}"},
        DecodeRow{"LoneSurrogatesReplaced", R"({"Folder": "\ud800x\udc00\ud800\u0041"})",
                  "{\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"
                  "A [] [] 0 0}"},
        DecodeRow{"ListOfMixedKinds", R"({"blockedIPs": ["10.0.0.7", 5, null]})",
                  "{ [10.0.0.7  ] [] 0 0}"},
        DecodeRow{"ListNestedContainers",
                  R"({"blockedIPs": ["x", true, false, {"a": ["b"]}, [["c"]], 1.5, "y"]})",
                  "{ [x      y] [] 0 0}"},
        DecodeRow{"ListVerbatimStrings", R"({"allowedIPs": [" a b ", ""]})", "{ [] [ a b  ] 0 0}"},
        DecodeRow{"ListNull", R"({"allowedIPs": ["a"], "allowedIPs": null})", kEmpty},
        DecodeRow{"ListEmptyArray", R"({"allowedIPs": ["a"], "allowedIPs": []})", kEmpty},
        DecodeRow{"ListOtherKindsKeep",
                  R"({"blockedIPs": ["a"], "blockedIPs": "b", "blockedIPs": 1,)"
                  R"( "blockedIPs": {"c": ["d"]}, "blockedIPs": true})",
                  "{ [a] [] 0 0}"},
        DecodeRow{"WidthFloat", R"({"Folder": "a", "imgWidth": 640.0, "imgHeigh": 3})",
                  "{a [] [] 0 3}"},
        DecodeRow{"WidthString", R"({"Folder": "a", "imgWidth": "640", "imgHeigh": 3})",
                  "{a [] [] 0 3}"},
        DecodeRow{"WidthExponent", R"({"imgWidth": 7, "imgWidth": 64e1, "imgWidth": 1E2})",
                  "{ [] [] 7 0}"},
        DecodeRow{"WidthOtherKinds",
                  R"({"imgWidth": 7, "imgWidth": null, "imgWidth": true, "imgWidth": [1],)"
                  R"( "imgWidth": {"a": 1}})",
                  "{ [] [] 7 0}"},
        DecodeRow{"NegativeZero", R"({"imgWidth": 7, "imgWidth": -0})", kEmpty},
        DecodeRow{"Negative", R"({"imgWidth": -5, "imgHeigh": 0})", "{ [] [] -5 0}"},
        DecodeRow{"Int64Max", R"({"imgWidth": 9223372036854775807})",
                  "{ [] [] 9223372036854775807 0}"},
        DecodeRow{"Int64Min", R"({"imgWidth": -9223372036854775808})",
                  "{ [] [] -9223372036854775808 0}"},
        DecodeRow{"AboveInt64Max", R"({"imgWidth": 7, "imgWidth": 9223372036854775808})",
                  "{ [] [] 7 0}"},
        DecodeRow{"BelowInt64Min", R"({"imgWidth": 7, "imgWidth": -9223372036854775809})",
                  "{ [] [] 7 0}"},
        DecodeRow{"AboveUint64Max", R"({"imgWidth": 7, "imgWidth": 18446744073709551616})",
                  "{ [] [] 7 0}"},
        DecodeRow{"BeyondDoubleRange",
                  std::string(R"({"Folder": "a", "imgWidth": )") + std::string(400, '9') +
                      R"(, "imgHeigh": 1e400, "x": [-1e999, 0.5E+999]})",
                  "{a [] [] 0 0}"}),
    rowName);

// The optional proxy list: a list field like the others; the text form gains a sixth field only
// when it holds something, so every file without it prints as before.
INSTANTIATE_TEST_SUITE_P(
    TrustedProxies, DecodeConfigTest,
    testing::Values(
        DecodeRow{"Absent", kExample, kExampleText},
        DecodeRow{"Empty",
                  std::string(kExample, std::strlen(kExample) - 1) + R"(, "trustedProxies": []})",
                  kExampleText},
        DecodeRow{"Null", R"({"trustedProxies": ["10.0.0.2"], "trustedProxies": null})", kEmpty},
        DecodeRow{"Listed", R"({"trustedProxies": ["10.0.0.2", "::1"], "imgWidth": 5})",
                  "{ [] [] 5 0 [10.0.0.2 ::1]}"},
        DecodeRow{"OtherCase", R"({"TRUSTEDPROXIES": ["p"], "trustedproxie\u017F": ["q"]})",
                  "{ [] [] 0 0 [q]}"},
        DecodeRow{"WrongKinds", R"({"trustedProxies": ["a", 1, null], "trustedProxies": "b"})",
                  "{ [] [] 0 0 [a  ]}"},
        DecodeRow{"InvalidFileAppliesNothing", R"({"trustedProxies": ["a"],})", kEmpty}),
    rowName);

// Reads the field itself, because an empty list does not show in the text form. The parentheses
// around the vector keep the comma in its braces from splitting the macro's arguments.
TEST(DecodeConfig, TrustedProxiesAbsentIsEmpty) {
  EXPECT_TRUE(decodeConfig(kExample).TrustedProxies.empty());
  EXPECT_EQ(decodeConfig(R"({"trustedProxies": ["a", "b"]})").TrustedProxies,
            (std::vector<std::string>{"a", "b"}));
}

TEST(DecodeConfig, MixedListKeepsThreeElements) {
  const Config c = decodeConfig(R"({"blockedIPs": ["10.0.0.7", 5, null]})");
  // Stops the test on a wrong size, since the indexing below would read past the end of a shorter
  // vector.
  ASSERT_EQ(c.BlockedIPs.size(), 3u);
  EXPECT_EQ(c.BlockedIPs[0], "10.0.0.7");
  EXPECT_EQ(c.BlockedIPs[1], "");
  EXPECT_EQ(c.BlockedIPs[2], "");
  EXPECT_TRUE(c.AllowedIPs.empty());
}

// Checks the members without textForm: if decoding and printing both swapped the two address
// lists, the rows above would still pass.
TEST(DecodeConfig, FieldsOfWorkedExample) {
  const Config c = decodeConfig(kExample);
  EXPECT_EQ(c.Folder, "images");
  EXPECT_EQ(c.BlockedIPs, (std::vector<std::string>{"10.0.0.7", "10.0.0.8"}));
  EXPECT_TRUE(c.AllowedIPs.empty());
  EXPECT_EQ(c.ImgWidth, 640);
  EXPECT_EQ(c.ImgHeigh, 480);
}

// Runs readConfig with standard output sent into a pipe and returns what it printed.
std::string readConfigOutput(const std::string& path) {
  int fds[2];
  // An EXPECT, because the ASSERT macros return without a value and so cannot be used in a
  // function that returns a string.
  EXPECT_EQ(::pipe(fds), 0);
  // Keeps the real standard output reachable while descriptor 1 points at the pipe; it is put back
  // from this copy below.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  // Nothing reads the pipe until the call is over, so the output has to fit in the pipe's buffer;
  // the single error line expected here does.
  readConfig(path);
  // Must happen before standard output is put back, or a line still queued would go to the real
  // output and be missing from the result.
  flushLines();  // printed lines are written by the line writer thread
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // Reading starts only now because putting standard output back closed the pipe's last write end.
  // With a write end still open, the loop would wait forever instead of getting 0 at the end.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

// Each test runs inside its own new directory, so it can pass short relative paths, which the
// error messages repeat exactly. The working directory belongs to the whole process and so has to
// be restored afterwards.
class ReadConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array rather than a pointer to the literal, since mkdtemp replaces the X
    // characters in place.
    char tmpl[] = "/tmp/readConfigTest.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  // Leaves the temporary directory before deleting it, so the process is not left in a directory
  // that no longer exists.
  void TearDown() override {
    EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // The mode counts only when the file is created, and the umask can clear bits of it. Mode 0000
  // still lets this call write, because permission is checked on opening an existing file, not on
  // each write. A failed ASSERT returns from this helper but not from the test that called it.
  void writeFile(const std::string& name, const std::string& contents, mode_t mode = 0644) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
  }
  // Leaves config loaded with something, so that a failing load visibly empties it.
  void loadExample() {
    // Uses a name other than config.json, so that file is still absent for MissingFile and its
    // name still free for Directory.
    writeFile("loaded.json", kExample);
    EXPECT_EQ(readConfigOutput("loaded.json"), "");
    ASSERT_EQ(textForm(config), kExampleText);
  }

  std::string dir_, oldCwd_;
};

TEST_F(ReadConfigTest, LoadsFileSilently) {
  writeFile("config.json", kExample);
  EXPECT_EQ(readConfigOutput("config.json"), "");
  EXPECT_EQ(textForm(config), kExampleText);
}

// A syntax error prints nothing, unlike a failed open or read, yet it clears the loaded record
// just the same.
TEST_F(ReadConfigTest, InvalidFileIsSilentAndEmpty) {
  loadExample();
  writeFile("config.json", std::string(kExample) + ",");
  EXPECT_EQ(readConfigOutput("config.json"), "");
  EXPECT_EQ(textForm(config), kEmpty);
}

// The two spaces after "error:" belong to the expected text.
TEST_F(ReadConfigTest, MissingFile) {
  loadExample();
  EXPECT_EQ(readConfigOutput("config.json"),
            "error:  open config.json: no such file or directory\n");
  EXPECT_EQ(textForm(config), kEmpty);
}

// The path must not be normalised for the message, so "./sub/.." stays in it.
TEST_F(ReadConfigTest, PathIsShownAsPassed) {
  EXPECT_EQ(readConfigOutput("./sub/../config.json"),
            "error:  open ./sub/../config.json: no such file or directory\n");
}

// Opening a directory for reading succeeds and only the read fails, so the message says "read"
// where the other failures say "open".
TEST_F(ReadConfigTest, Directory) {
  loadExample();
  ASSERT_EQ(::mkdir("config.json", 0755), 0);
  EXPECT_EQ(readConfigOutput("config.json"), "error:  read config.json: is a directory\n");
  EXPECT_EQ(textForm(config), kEmpty);
}

TEST_F(ReadConfigTest, Unreadable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  loadExample();
  // The contents are valid, so the empty record can come only from the refused open.
  writeFile("config.json", kExample, 0000);
  EXPECT_EQ(readConfigOutput("config.json"), "error:  open config.json: permission denied\n");
  EXPECT_EQ(textForm(config), kEmpty);
}

TEST(TextForm, EmptyValue) { EXPECT_EQ(textForm(Config{}), kEmpty); }

// Strings go in unquoted with one space between elements, so the list "", "x", "" prints as "[ x
// ]". The height is the largest 64-bit signed value.
TEST(TextForm, RawTexts) {
  Config c;
  c.Folder = "a b";
  c.BlockedIPs = {"", "x", ""};
  c.AllowedIPs = {"1"};
  c.ImgWidth = -3;
  c.ImgHeigh = 9223372036854775807;
  EXPECT_EQ(textForm(c), "{a b [ x ] [1] -3 9223372036854775807}");
}

}  // namespace

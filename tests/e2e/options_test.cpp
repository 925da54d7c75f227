// The command line end to end: whole argument lists through the real binary,
// every line it prints, its exit status, and the directories and files it
// leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/images.h"
#include "support/run.h"

namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;

// The left side is taken by value, so it can be extended and returned without changing the
// caller's copy. This lets a row spell out its output as a sum in printing order, such as
// kDefaultSize + kNoFiles. At least one operand must already be a Lines, which is why the banner
// is wrapped as Lines{kBanner}.
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kBanner = "Quillmark version 2.3.";
// Expected whenever no size request took effect, including after "-ratio -1" or a "-width" with no
// value. The empty strings at both ends are blank lines the program prints, and they count in the
// exact comparison. The block comes after any message about the destination and before the first
// file's lines.
const Lines kDefaultSize = {"", "No ratio, width or height was specified.",
                            "Will use target width=800 pixels as resizing to keep aspect ratio.", ""};
// Adjacent string literals join, so a description split over two source lines is still one printed
// line; only the commas separate elements. No count and no "Done." follow, because help ends the
// run at once.
const Lines kHelp = {
    "This program resizes JPEG images in the current directory and saves them with a new file name.",
    "The original JPEG files remain unchanged.",
    "",
    "Command line parameters are:",
    "",
    "-ratio  nn     resize image to nn% of the original. For example -ratio 50 means a new image whose height and "
    "width is 50% of the original image.",
    "",
    "-height nn     resize image to make its height nn pixels. Width will be automatically adjusted to keep aspect "
    "ratio.",
    "",
    "-width  nn     resize image to make its width nn pixels. Height will be automatically adjusted to keep aspect "
    "ratio.",
    "",
    "-srcdir  adirectory     directory of the original image files. By default, this is the current directory.",
    "",
    "-destdir adirectory     destination directory to save modified files. By default, this is the current "
    "directory. Destination files have '_s.jpg' appended to their names.",
    "",
};
// It also holds a space, so it checks that one argument stays one name. The invalid byte must come
// back unchanged in the printed lines and still open the directory.
const std::string kOddName = "caf\xC3\xA9 \xFF";  // UTF-8 and a byte that is not

// The one JPEG of a source directory handled: its two lines, the count, "Done.".
Lines OneFile(const std::string& source, const std::string& output) {
  // The count line says "files" even for one. Both names carry their directory just as the program
  // prints it, with the slash it adds: "photos" gives "photos/x.jpg".
  return {"Processing File " + source, "Saving file : " + output, "1 files processed.", "Done."};
}
// The one JPEG of a source directory, whose output cannot be written.
Lines Unwritable(const std::string& source, const std::string& output, const std::string& reason) {
  // The "Saving file" line is announced before the write is tried, so it appears even though
  // nothing is saved. The failed file is left out of the count, which is therefore 0.
  return {"Processing File " + source, "Saving file : " + output,
          "Skipped " + source + ": cannot write " + output + ": " + reason, "0 files processed.", "Done."};
}
// The top of the fixture holds only directories, links and a text file, so a run that names no
// source there finds nothing to do.
const Lines kNoFiles = {"0 files processed.", "Done."};
Lines Missing(const std::string& dir) {
  // This message is the last line of the run: no count and no "Done.". Callers pass the name with
  // its added slash, so "-srcdir nothere" expects Missing("nothere/").
  return {"Source Directory " + dir + " does not exist. Please provide a valid directory of source image files."};
}
Lines Creating(const std::string& dir) {
  // A destination is made when its option is met, so these lines come before the size notice, and
  // a run that stops earlier in the line leaves no directory behind.
  return {"Destination Directory " + dir + " does not exist.", "Created Destination Directory " + dir};
}
Lines NotCreated(const std::string& dir, const std::string& reason) {
  // The reason is the system's own error text. Unlike a missing source this does not end the run,
  // so callers add the lines that follow.
  return {"Destination Directory " + dir + " does not exist.",
          "Cannot create destination directory " + dir + ": " + reason};
}
// A bad number ends the run with "Done." but without a count, since no file has been looked at.
// The text is quoted as given, so the spaces of " 12 " stay visible.
Lines NotAnInteger(const std::string& text) { return {"'" + text + "' is not a valid integer value", "Done."}; }
Lines NotAFloat(const std::string& text) { return {"'" + text + "' is not a valid floating point value", "Done."}; }

// Every run starts in a fresh directory holding:
//   photos/x.jpg   40 x 30
//   wide/w.jpg    200 x 40 (12.5% gives 25 x 5, 12% would give 24 x 5)
//   out/           an empty directory
//   notes.txt      a plain file
//   link -> photos, broken -> a name that does not exist
//   <kOddName>/x.jpg
void MakeFixture(const TempDir& dir) {
  // The elements are spelled as std::string because a braced list in a range-for needs one type,
  // and kOddName is already a string. ASSERT_EQ may only be used in a function returning void,
  // which fixes this one's return type.
  for (const std::string& sub : {std::string("photos"), std::string("wide"), std::string("out"), kOddName})
    ASSERT_EQ(::mkdir((dir / sub).c_str(), 0755), 0) << sub;
  // The 4:3 shape makes the results easy to derive: the default width of 800 gives 800x600, a
  // width of 20 gives 20x15, and a height of 600 gives 800x600 again.
  WriteJpeg(dir / "photos/x.jpg", Quadrants(40, 30));
  WriteJpeg(dir / (kOddName + "/x.jpg"), Quadrants(40, 30));
  WriteJpeg(dir / "wide/w.jpg", Quadrants(200, 40));
  // A name that exists but is no directory: as a source it counts as missing, and as a destination
  // it fails with "File exists".
  WriteFile(dir / "notes.txt", "not a directory\n");
  // The target is relative, so it resolves beside the link itself, wherever the temporary
  // directory lies.
  ASSERT_EQ(::symlink("photos", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "broken").c_str()), 0);
}

// What a path holds after the run: "dir", "none", or a JPEG's "WxH".
std::string Holds(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a directory gives "dir", while a link leading nowhere fails
  // here and is told apart from a name that is absent.
  if (::stat(path.c_str(), &st) != 0) return Exists(path) ? "dangling" : "none";
  if (S_ISDIR(st.st_mode)) return "dir";
  // Anything that is not a directory is read as a JPEG, so rows should only ask about directories,
  // outputs and absent names.
  JpegInfo info = ReadJpegInfo(path);
  return std::to_string(info.width) + "x" + std::to_string(info.height);
}

using Env = std::vector<std::pair<std::string, std::string>>;  // empty value: unset
// LANG has the lowest rank of the three locale variables. It decides here only because the test
// clears LC_ALL and LC_NUMERIC first.
const Env kGerman = {{"LANG", "de_DE.UTF-8"}};

// Rows fill this by position, so the order of the fields matters. Those with defaults may be left
// off at the end, but a row that sets a later one must give placeholders for those between, as the
// read-only row does with {} and "".
struct CommandLine {
  // Becomes the last part of the test's name, so it must be unique among the rows and made of
  // letters and digits.
  const char* name;
  // Read from left to right, and a value is looked at again as an option. With "-destdir -ratio
  // 50" the directory "-ratio/" is made, then the same word sets 50%, and 40x30 becomes 20x15.
  Lines args;
  Lines out;                                                    // everything after the banner
  std::vector<std::pair<std::string, std::string>> files = {};  // path in the run's directory, Holds()
  Env env = {};
  // Relative arguments resolve from here, but the paths in files still start at the top of the
  // fixture: from "photos", "../out" is checked as "out".
  std::string cwd = "";  // inside the run's directory
  // A directory of the fixture seen read-only for the run (a read-only bind
  // mount, which root cannot write through either; the row is skipped where
  // mounting is not allowed).
  std::string read_only = "";
};

// GoogleTest finds this by the argument's type and uses it to describe a row; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const CommandLine& c, std::ostream* os) { *os << c.name; }

class CommandLines : public ::testing::TestWithParam<CommandLine> {};

TEST_P(CommandLines, PrintExitAndLeave) {
  const CommandLine& c = GetParam();
  TempDir dir;
  MakeFixture(dir);
  RunOptions options = InDir(c.cwd.empty() ? dir.path() : dir / c.cwd);
  // A known locale unless the row says otherwise.
  options.Env("LC_ALL", "").Env("LC_NUMERIC", "").Env("LANG", "C.UTF-8");
  // Applied after the defaults, so that a row naming LANG replaces C.UTF-8 and one naming LC_ALL
  // replaces the cleared value.
  for (const auto& [name, value] : c.env) options.Env(name, value);
  // Declared after dir, so it is destroyed before it, and still in place while the results are
  // checked.
  std::optional<Mount> read_only;
  if (!c.read_only.empty()) {
    // Must follow MakeFixture, which could not write into the directory once it is read-only.
    read_only.emplace(dir / c.read_only);
    if (!read_only->error().empty())
      GTEST_SKIP() << "cannot mount a read-only view (needs root): " << read_only->error();
  }

  RunResult run = RunPixtrim(c.args, options);

  // Holds for every row: bad numbers, missing sources and failed writes are told on standard
  // output only, with status 0 and nothing on standard error.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.lines, Lines{kBanner} + c.out);
  // A list of lines cannot show whether the last one was ended, so the raw output is checked for
  // its final newline.
  EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n');
  // Rows that expect "none" prove that nothing was made, or that the output did not land in
  // another likely place.
  for (const auto& [path, holds] : c.files) EXPECT_EQ(Holds(dir / path), holds) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLines,
    ::testing::Values(
        CommandLine{"NoArguments", {}, kDefaultSize + kNoFiles},
        CommandLine{"RatioMinusOneIsNotARequest",
                    {"-srcdir", "photos", "-destdir", "out", "-ratio", "-1"},
                    kDefaultSize + OneFile("photos/x.jpg", "out/x.jpg_s.jpg"),
                    {{"out/x.jpg_s.jpg", "800x600"}}},
        CommandLine{"ValueMissingAtTheEndDoesNothing", {"-width"}, kDefaultSize + kNoFiles},
        CommandLine{"LastSizeWinsAndATrailingOptionDoesNothing",
                    {"-srcdir", "photos", "-destdir", "out", "-width", "10", "-width", "20", "-height"},
                    OneFile("photos/x.jpg", "out/x.jpg_s.jpg"),
                    {{"out/x.jpg_s.jpg", "20x15"}}},
        CommandLine{"QualityPrintsItsNoticeAndItsValueIsIgnored",
                    {"-quality", "90"},
                    Lines{"-quality is ignored on MacOS."} + kDefaultSize + kNoFiles},
        CommandLine{"NamesAreExactAndCaseSensitive",
                    {"-srcdir", "photos", "-destdir", "out", "-height", "600", "-Width", "400", "--width", "10",
                     "-WIDTH", "10", "-help=", "-h", "ratio", "50"},
                    OneFile("photos/x.jpg", "out/x.jpg_s.jpg"),
                    {{"out/x.jpg_s.jpg", "800x600"}}},
        CommandLine{"MissingSourceEndsTheRunBeforeALaterHelp", {"-srcdir", "/no/such", "-help"}, Missing("/no/such/")},
        CommandLine{"EverySourceIsCheckedWhenMet",
                    {"-srcdir", "photos", "-srcdir", "nothere", "-destdir", "made"},
                    Missing("nothere/"),
                    {{"made", "none"}}},
        CommandLine{"HelpEndsTheRunBeforeLaterArguments",
                    {"-help", "-srcdir", "/no/such", "-destdir", "made"},
                    kHelp,
                    {{"made", "none"}}},
        CommandLine{"QuestionMarkIsHelpToo", {"-width", "20", "-?"}, kHelp},
        CommandLine{"SourceGetsASlash",
                    {"-srcdir", "photos"},
                    kDefaultSize + OneFile("photos/x.jpg", "x.jpg_s.jpg"),
                    {{"x.jpg_s.jpg", "800x600"}, {"photos/x.jpg_s.jpg", "none"}}},
        CommandLine{"SlashesAlreadyThereAreKept",
                    {"-srcdir", "photos/", "-destdir", "out/"},
                    kDefaultSize + OneFile("photos/x.jpg", "out/x.jpg_s.jpg"),
                    {{"out/x.jpg_s.jpg", "800x600"}}},
        CommandLine{"LastSourceWins",
                    {"-srcdir", "wide", "-srcdir", "photos", "-destdir", "out"},
                    kDefaultSize + OneFile("photos/x.jpg", "out/x.jpg_s.jpg"),
                    {{"out/x.jpg_s.jpg", "800x600"}, {"out/w.jpg_s.jpg", "none"}}},
        CommandLine{"BackslashIsKeptAndIsPartOfTheName",
                    {"-srcdir", "photos", "-destdir", "out\\"},
                    Creating("out\\") + kDefaultSize + OneFile("photos/x.jpg", "out\\x.jpg_s.jpg"),
                    // The directory out\ is made, and the output lands beside it.
                    {{"out\\", "dir"}, {"out\\x.jpg_s.jpg", "800x600"}, {"out/x.jpg_s.jpg", "none"}}},
        CommandLine{"ValueIsExaminedAgainAsAnArgument",
                    {"-srcdir", "photos", "-destdir", "-ratio", "50"},
                    Creating("-ratio/") + OneFile("photos/x.jpg", "-ratio/x.jpg_s.jpg"),
                    {{"-ratio", "dir"}, {"-ratio/x.jpg_s.jpg", "20x15"}}},
        // A destination that cannot be made says why, once; every file is
        // still reported.
        CommandLine{"MissingParentSaysWhyAndTheRunGoesOn",
                    {"-srcdir", "photos", "-destdir", "no/out"},
                    NotCreated("no/out/", "No such file or directory") + kDefaultSize +
                        Unwritable("photos/x.jpg", "no/out/x.jpg_s.jpg", "No such file or directory"),
                    {{"no", "none"}}},
        CommandLine{"ReadOnlyParentSaysWhyAndTheRunGoesOn",
                    {"-srcdir", "photos", "-destdir", "out/new", "-width", "20"},
                    NotCreated("out/new/", "Read-only file system") +
                        Unwritable("photos/x.jpg", "out/new/x.jpg_s.jpg", "No such file or directory"),
                    {{"out/new", "none"}},
                    {},
                    "",
                    "out"},
        CommandLine{"PlainFileIsNoDestination",
                    {"-srcdir", "photos", "-destdir", "notes.txt", "-width", "20"},
                    NotCreated("notes.txt/", "File exists") +
                        Unwritable("photos/x.jpg", "notes.txt/x.jpg_s.jpg", "Not a directory")},
        CommandLine{"EmptySourceIsTheCurrentDirectory",
                    {"-srcdir", "", "-destdir", "../out"},
                    kDefaultSize + OneFile("x.jpg", "../out/x.jpg_s.jpg"),
                    {{"out/x.jpg_s.jpg", "800x600"}},
                    {},
                    "photos"},
        CommandLine{"EmptyDestinationIsTheCurrentDirectory",
                    {"-srcdir", "photos", "-destdir", ""},
                    kDefaultSize + OneFile("photos/x.jpg", "x.jpg_s.jpg"),
                    {{"x.jpg_s.jpg", "800x600"}}},
        CommandLine{"LinkToADirectoryIsADirectory",
                    {"-srcdir", "link", "-destdir", "link"},
                    kDefaultSize + OneFile("link/x.jpg", "link/x.jpg_s.jpg"),
                    {{"photos/x.jpg_s.jpg", "800x600"}}},
        CommandLine{"BrokenLinkIsNoSource", {"-srcdir", "broken"}, Missing("broken/")},
        CommandLine{"PlainFileIsNoSource", {"-srcdir", "notes.txt"}, Missing("notes.txt/")},
        CommandLine{"NamesAreTakenAsBytes",
                    {"-srcdir", kOddName, "-destdir", "out"},
                    kDefaultSize + OneFile(kOddName + "/x.jpg", "out/x.jpg_s.jpg"),
                    {{"out/x.jpg_s.jpg", "800x600"}}},
        CommandLine{
            "MissingNonAsciiSourceIsNamedAsGiven", {"-srcdir", "\xC3\xA9t\xC3\xA9"}, Missing("\xC3\xA9t\xC3\xA9/")},
        CommandLine{"WidthNotANumber", {"-width", "abc"}, NotAnInteger("abc")},
        CommandLine{"BadValueStopsTheRestOfTheLine",
                    {"-srcdir", "photos", "-height", " 12 ", "-destdir", "made", "-help"},
                    NotAnInteger(" 12 "),
                    {{"made", "none"}, {"x.jpg_s.jpg", "none"}}},
        CommandLine{"HexadecimalWidth",
                    {"-srcdir", "photos", "-destdir", "out", "-width", "$14"},
                    OneFile("photos/x.jpg", "out/x.jpg_s.jpg"),
                    {{"out/x.jpg_s.jpg", "20x15"}}},
        CommandLine{"WidthZeroKeepsTheSize",
                    {"-srcdir", "photos", "-destdir", "out", "-width", "0"},
                    OneFile("photos/x.jpg", "out/x.jpg_s.jpg"),
                    {{"out/x.jpg_s.jpg", "40x30"}}},
        CommandLine{"HeightOutOfRange", {"-height", "2147483648"}, NotAnInteger("2147483648")},
        // The decimal separator of -ratio follows the user's locale.
        CommandLine{"PointUnderTheCLocale",
                    {"-srcdir", "wide", "-destdir", "out", "-ratio", "12.5"},
                    OneFile("wide/w.jpg", "out/w.jpg_s.jpg"),
                    {{"out/w.jpg_s.jpg", "25x5"}}},
        CommandLine{"CommaRefusedUnderTheCLocale",
                    {"-srcdir", "wide", "-destdir", "out", "-ratio", "12,5"},
                    NotAFloat("12,5"),
                    {{"out/w.jpg_s.jpg", "none"}}},
        CommandLine{"CommaUnderGerman",
                    {"-srcdir", "wide", "-destdir", "out", "-ratio", "12,5"},
                    OneFile("wide/w.jpg", "out/w.jpg_s.jpg"),
                    {{"out/w.jpg_s.jpg", "25x5"}},
                    kGerman},
        CommandLine{"PointRefusedUnderGerman",
                    {"-srcdir", "wide", "-destdir", "out", "-ratio", "12.5"},
                    NotAFloat("12.5"),
                    {{"out/w.jpg_s.jpg", "none"}},
                    kGerman},
        CommandLine{"LcAllOverridesGermanLang",
                    {"-srcdir", "wide", "-destdir", "out", "-ratio", "12.5"},
                    OneFile("wide/w.jpg", "out/w.jpg_s.jpg"),
                    {{"out/w.jpg_s.jpg", "25x5"}},
                    {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}}},
        CommandLine{"GermanLcAllOverridesLang",
                    {"-srcdir", "wide", "-destdir", "out", "-ratio", "12,5"},
                    OneFile("wide/w.jpg", "out/w.jpg_s.jpg"),
                    {{"out/w.jpg_s.jpg", "25x5"}},
                    {{"LANG", "C.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}}},
        CommandLine{"GermanNumbersOnly",
                    {"-srcdir", "wide", "-destdir", "out", "-ratio", "1,25E1"},
                    OneFile("wide/w.jpg", "out/w.jpg_s.jpg"),
                    {{"out/w.jpg_s.jpg", "25x5"}},
                    {{"LANG", "C.UTF-8"}, {"LC_NUMERIC", "de_DE.UTF-8"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A created destination gets every permission bit the file-creation mask
// lets through.
TEST(Options, DestinationIsCreatedOneLevelUnderTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    // Printed in decimal, so a failure under 022 shows 18 and one under 027 shows 23.
    SCOPED_TRACE(mask);
    TempDir dir;
    // The mask belongs to the whole process and is inherited by the program it starts. It is
    // changed after the temporary directory is made and put back right after the run, before any
    // check can leave the test.
    mode_t previous = ::umask(mask);
    // Both destinations are handled as they are met: the first is created, while the second fails
    // because its parent "a" is missing and only one level is ever made.
    RunResult run = RunPixtrim({"-destdir", "made", "-destdir", "a/b"}, InDir(dir.path()));
    ::umask(previous);
    EXPECT_EQ(run.lines, Lines{kBanner} + Creating("made/") + NotCreated("a/b/", "No such file or directory") +
                             kDefaultSize + kNoFiles);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "made").c_str(), &st), 0);
    // The mask 07777 keeps the set-user, set-group and sticky bits in the comparison, so a stray
    // one would fail. Under 022 the expected mode is 0755, under 027 it is 0750, and under 0 it is
    // 0777.
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
    EXPECT_FALSE(Exists(dir / "a"));
  }
}

}  // namespace

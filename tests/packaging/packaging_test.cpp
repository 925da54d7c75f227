// pixtrim as a Debian user meets it: the manual page, `cmake --install`, the
// .deb that `make package` builds, and the README's GNU parallel recipe.
// These drive the system's own tools (groff, lexgrog, cmake, cpack,
// dpkg-deb, parallel) through the shell.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/run.h"

namespace {

using testing_support::Exists;
using testing_support::PixtrimBinary;
using testing_support::ReadFile;
using testing_support::TempDir;

const std::string kSource = PIXTRIM_SOURCE_DIR;
const std::string kBuild = PIXTRIM_BUILD_DIR;
const std::string kVersion = PIXTRIM_VERSION;

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct Shell {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a command line under /bin/sh, standard error merged into the output.
Shell Sh(const std::string& command) {
  Shell result;
  FILE* pipe = ::popen(("exec 2>&1; " + command).c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// The binary at `binary` runs on its own: a 200 x 100 photo at -width 50.
void ExpectRunsFrom(const std::string& binary) {
  TempDir work;
  testing_support::WriteJpeg(work / "a.jpg", testing_support::Quadrants(200, 100));
  Shell run = Sh("cd " + Quote(work.path()) + " && " + Quote(binary) + " -width 50");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Lines(run.output),
            (std::vector<std::string>{"Quillmark version 2.3.", "Processing File a.jpg",
                                      "Saving file : a.jpg_s.jpg", "1 files processed.", "Done."}));
  testing_support::JpegInfo info = testing_support::ReadJpegInfo(work / "a.jpg_s.jpg");
  EXPECT_EQ(info.width, 50);
  EXPECT_EQ(info.height, 25);
}

TEST(ManualPage, RendersWithoutWarnings) {
  const std::string page = Quote(kSource + "/docs/pixtrim.1");
  Shell groff = Sh("groff -man -ww -z " + page);
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.output, "") << "groff warnings";

  // What `man -l` shows, with every warning the formatter knows turned on.
  Shell man = Sh("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " + page + " >/dev/null");
  EXPECT_EQ(man.status, 0);
  EXPECT_EQ(man.output, "") << "man -l warnings";

  // lexgrog reads the NAME line the way mandb and apropos will.
  Shell lexgrog = Sh("lexgrog " + page);
  EXPECT_EQ(lexgrog.status, 0) << lexgrog.output;
  EXPECT_NE(lexgrog.output.find("\"pixtrim - "), std::string::npos) << lexgrog.output;

  const std::string source = ReadFile(kSource + "/docs/pixtrim.1");
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                              "ENVIRONMENT", "FILES", "EXAMPLES"})
    EXPECT_NE(source.find(std::string("\n.SH ") + section + "\n"), std::string::npos) << section;
}

// Every option the program answers to is documented in the README and in
// the manual page; the list comes from the help text, so a new option that
// reaches the help text and not the documents fails here.
TEST(Documents, NameEveryOption) {
  Shell help = Sh(Quote(PixtrimBinary()) + " -help");
  ASSERT_EQ(help.status, 0);
  std::set<std::string> options = {"-quality", "-help", "-?"};
  for (const std::string& line : Lines(help.output))
    if (line.size() > 1 && line[0] == '-') options.insert(line.substr(0, line.find(' ')));
  ASSERT_GE(options.size(), 8u) << help.output;

  struct Document {
    std::string path, dash;
  };
  for (const Document& doc : {Document{"/README.md", "-"}, Document{"/docs/pixtrim.1", "\\-"}}) {
    const std::string text = ReadFile(kSource + doc.path);
    for (const std::string& option : options)
      EXPECT_NE(text.find(doc.dash + option.substr(1)), std::string::npos) << doc.path << " lacks " << option;
  }
}

TEST(Install, PutsBinaryAndManualPageInPlace) {
  TempDir prefix;
  Shell install = Sh("cmake --install " + Quote(kBuild) + " --prefix " + Quote(prefix.path()));
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_TRUE(IsExecutable(prefix / "bin/pixtrim"));
  EXPECT_EQ(ReadFile(prefix / "share/man/man1/pixtrim.1"), ReadFile(kSource + "/docs/pixtrim.1"));
  ExpectRunsFrom(prefix / "bin/pixtrim");
}

// The Debian package: its name, its control fields, and the binary it holds
// running from a scratch root.
TEST(DebianPackage, InstallsARunningBinaryWithItsLibrariesAsDependencies) {
  TempDir out, root;
  // A Makefile tree makes cpack build the "preinstall" target first, which
  // could rebuild the binary under the other tests' feet; a generator
  // without that target packages what is built, as `cmake --install` does.
  Shell cpack = Sh("cd " + Quote(kBuild) + " && cpack -G DEB -B " + Quote(out.path()) +
                   " -D CPACK_CMAKE_GENERATOR=Ninja");
  ASSERT_EQ(cpack.status, 0) << cpack.output;

  const std::string arch = Trimmed(Sh("dpkg --print-architecture").output);
  const std::string deb = out / ("pixtrim_" + kVersion + "_" + arch + ".deb");
  ASSERT_TRUE(Exists(deb)) << cpack.output;

  auto field = [&](const std::string& name) {
    return Trimmed(Sh("dpkg-deb -f " + Quote(deb) + " " + name).output);
  };
  EXPECT_EQ(field("Package"), "pixtrim");
  EXPECT_EQ(field("Version"), kVersion);
  EXPECT_EQ(field("Architecture"), arch);
  EXPECT_NE(field("Maintainer"), "");
  EXPECT_NE(field("Description"), "");

  ASSERT_EQ(Sh("dpkg-deb -x " + Quote(deb) + " " + Quote(root.path())).status, 0);
  const std::string binary = root / "usr/bin/pixtrim";
  ASSERT_TRUE(IsExecutable(binary));
  EXPECT_EQ(ReadFile(root / "usr/share/man/man1/pixtrim.1"), ReadFile(kSource + "/docs/pixtrim.1"));
  ExpectRunsFrom(binary);

  // Depends names the package of every shared library the binary loads.
  std::set<std::string> depends;
  std::istringstream list(field("Depends"));
  for (std::string item; std::getline(list, item, ',');) {
    item.erase(0, item.find_first_not_of(' '));
    depends.insert(item.substr(0, item.find_first_of(" (")));
  }
  // The package of every shared library the binary needs, by its path in
  // this machine's multiarch directory (dpkg -S prints "package:arch: path").
  Shell needed = Sh("readelf -d " + Quote(binary) + " | sed -n 's/.*Shared library: \\[\\(.*\\)\\]/\\1/p'");
  ASSERT_EQ(needed.status, 0);
  const std::string multiarch = Trimmed(Sh("dpkg-architecture -qDEB_HOST_MULTIARCH").output);
  std::string patterns;
  for (const std::string& soname : Lines(needed.output)) patterns += " " + Quote("*/" + multiarch + "/" + soname);
  Shell owners = Sh("dpkg -S" + patterns);
  ASSERT_EQ(owners.status, 0) << owners.output;
  std::set<std::string> needed_packages;
  for (const std::string& line : Lines(owners.output)) needed_packages.insert(line.substr(0, line.find(':')));
  for (const char* codec : {"libjpeg62-turbo", "libpng16-16"})
    EXPECT_TRUE(needed_packages.count(codec)) << codec << " not among " << owners.output;
  for (const std::string& package : needed_packages)
    EXPECT_TRUE(depends.count(package)) << package << " missing from Depends: " << field("Depends");
}

// The recipe of the README's "Many folders, many machines" section, run as
// written (~ is a scratch home), twice: every directory gets its own small/
// of 800-wide copies, and neither run takes a small/ for a source.
TEST(ParallelRecipe, ResizesEveryDirectoryOfATreeOnce) {
  const std::string readme = ReadFile(kSource + "/README.md");
  size_t section = readme.find("\n## Many folders, many machines");
  ASSERT_NE(section, std::string::npos);
  size_t open = readme.find("```sh\n", section);
  ASSERT_NE(open, std::string::npos);
  open += 6;
  const std::string recipe = readme.substr(open, readme.find("```", open) - open);
  ASSERT_NE(recipe.find("parallel"), std::string::npos) << recipe;

  TempDir home;
  const std::string pictures = home / "Pictures";
  for (const char* dir : {"Pictures", "Pictures/trip", "Pictures/trip/beach", "Pictures/day two"})
    std::filesystem::create_directory(home / dir);
  for (const char* photo : {"Pictures/trip/a.jpg", "Pictures/trip/beach/b.jpg", "Pictures/day two/c.jpg"})
    testing_support::WriteJpeg(home / photo, testing_support::Quadrants(1000, 500));
  std::filesystem::create_directory(home / "bin");
  std::filesystem::create_symlink(PixtrimBinary(), home / "bin/pixtrim");

  for (int run = 0; run < 2; ++run) {
    Shell result = Sh("cd " + Quote(home.path()) + " && env HOME=" + Quote(home.path()) +
                      " PATH=" + Quote(home / "bin") + ":\"$PATH\" sh -c " + Quote(recipe));
    ASSERT_EQ(result.status, 0) << recipe << result.output;
  }

  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(pictures))
    if (entry.is_regular_file()) files.insert(entry.path().string().substr(pictures.size() + 1));
  EXPECT_EQ(files, (std::set<std::string>{"trip/a.jpg", "trip/small/a.jpg_s.jpg", "trip/beach/b.jpg",
                                          "trip/beach/small/b.jpg_s.jpg", "day two/c.jpg",
                                          "day two/small/c.jpg_s.jpg"}));
  EXPECT_TRUE(std::filesystem::is_directory(pictures + "/small"));
  EXPECT_FALSE(Exists(pictures + "/trip/small/small"));
  for (const char* output : {"trip/small/a.jpg_s.jpg", "day two/small/c.jpg_s.jpg"}) {
    testing_support::JpegInfo info = testing_support::ReadJpegInfo(pictures + "/" + output);
    EXPECT_EQ(info.width, 800) << output;
    EXPECT_EQ(info.height, 400) << output;
  }
}

}  // namespace

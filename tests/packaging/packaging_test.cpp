// pixtrim as a Debian user meets it: the manual page, `cmake --install` and
// `make install`, what scripts/install-deps leaves, what `make test` says of
// skipped tests, the .deb that `make package` builds, and the README's GNU
// parallel recipe.
// These drive the system's own tools (groff, lexgrog, cmake, cpack,
// dpkg-deb, parallel, OpenSSH) through the shell.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

// Every regular file under `root`, as paths relative to it.
std::set<std::string> FilesUnder(const std::string& root) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.insert(entry.path().string().substr(root.size() + 1));
  return files;
}

// The binary at `binary` runs on its own: a 200 x 100 photo at -width 50.
void ExpectRunsFrom(const std::string& binary) {
  TempDir work;
  testing_support::WriteJpeg(work / "a.jpg", testing_support::Quadrants(200, 100));
  Shell run = Sh("cd " + Quote(work.path()) + " && " + Quote(binary) + " -width 50");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Lines(run.output), (std::vector<std::string>{"Quillmark version 2.3.", "Processing File a.jpg",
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
  for (const char* section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"})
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

// The bytes a gzip file holds.
std::string Gunzipped(const std::string& path) {
  Shell gunzip = Sh("gzip -dc " + Quote(path));
  EXPECT_EQ(gunzip.status, 0) << path << ": " << gunzip.output;
  return gunzip.output;
}

// The documents an install puts under `root` (a prefix, or the root of the
// unpacked package): the manual page and changelog, compressed, and the
// copyright file.
void ExpectDocumentsUnder(const std::string& root) {
  EXPECT_EQ(Gunzipped(root + "/share/man/man1/pixtrim.1.gz"), ReadFile(kSource + "/docs/pixtrim.1"));
  EXPECT_EQ(Gunzipped(root + "/share/doc/pixtrim/changelog.gz"), ReadFile(kSource + "/docs/changelog"));
  EXPECT_TRUE(Exists(root + "/share/doc/pixtrim/copyright"));
}

TEST(Install, PutsBinaryAndDocumentsInPlace) {
  TempDir prefix;
  Shell install = Sh("cmake --install " + Quote(kBuild) + " --prefix " + Quote(prefix.path()));
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_TRUE(IsExecutable(prefix / "bin/pixtrim"));
  ExpectDocumentsUnder(prefix.path());
  ExpectRunsFrom(prefix / "bin/pixtrim");
}

// Every entry under `root`, relative to it, a directory's with a '/' after.
std::set<std::string> TreeUnder(const std::string& root) {
  std::set<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    entries.insert(entry.path().string().substr(root.size() + 1) + (entry.is_directory() ? "/" : ""));
  return entries;
}

// Makes each entry of `entries` under `root`: a directory for a path ending
// in '/', else a small file, with the directories above it.
void MakeEntries(const std::string& root, const std::set<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::filesystem::path path = root + "/" + entry;
    if (entry.back() == '/') {
      std::filesystem::create_directories(path);
    } else {
      std::filesystem::create_directories(path.parent_path());
      testing_support::WriteFile(path.string(), "someone else's\n");
    }
  }
}

// The README's `make install` and `make uninstall` over a scratch root (the
// build itself left out: the tree is built). Uninstall removes the files
// install put there, all of them, then the directories install made that
// are left empty; whatever was there before stays, and so does a file put
// into one of those directories since. Between the two, other installs of
// the same tree (a cmake --install elsewhere, cpack's staging) rewrite
// cmake's install_manifest.txt, which must not matter.
TEST(Install, MakeUninstallRemovesWhatMakeInstallPutInPlace) {
  const std::set<std::string> kInstalled = {"bin/pixtrim", "share/doc/pixtrim/changelog.gz",
                                            "share/doc/pixtrim/copyright", "share/man/man1/pixtrim.1.gz"};
  struct Case {
    std::string name;
    std::string prefix;            // under the scratch root
    std::set<std::string> before;  // there before make install
    std::set<std::string> added;   // put there after it
    int installs;                  // make install run this many times
    std::set<std::string> left;    // all there is after make uninstall
  };
  const std::vector<Case> cases = {
      {"an empty prefix", "p", {"p/"}, {}, 1, {"p/"}},
      {"a prefix install makes, and its parents", "a/b/p", {}, {}, 1, {}},
      {"bin and man1 there before, holding another program's files",
       "p",
       {"p/bin/other", "p/share/man/man1/other.1.gz"},
       {},
       1,
       {"p/", "p/bin/", "p/bin/other", "p/share/", "p/share/man/", "p/share/man/man1/", "p/share/man/man1/other.1.gz"}},
      {"an empty directory there before", "p", {"p/share/doc/"}, {}, 1, {"p/", "p/share/", "p/share/doc/"}},
      {"a file put beside after the install",
       "p",
       {"p/"},
       {"p/share/doc/notes"},
       1,
       {"p/", "p/share/", "p/share/doc/", "p/share/doc/notes"}},
      {"installed twice", "p", {"p/"}, {}, 2, {"p/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, elsewhere;
    MakeEntries(root.path(), c.before);
    const std::string prefix = root / c.prefix;
    const std::string make = "make --no-print-directory -C " + Quote(kSource) + " -o build BUILD=" + Quote(kBuild) +
                             " PREFIX=" + Quote(prefix) + " ";
    std::string manifest_name = prefix;
    std::replace(manifest_name.begin(), manifest_name.end(), '/', '-');
    const std::string manifest = kBuild + "/installed" + manifest_name + ".txt";
    Shell install;
    for (int i = 0; i < c.installs; ++i) {
      install = Sh(make + "install");
      ASSERT_EQ(install.status, 0) << install.output;
    }
    // One line of what was done (install-deps before it only when it installs).
    ASSERT_FALSE(Lines(install.output).empty());
    EXPECT_EQ(Lines(install.output).back(),
              "install-prefix: installed 4 files under " + prefix + " (listed in " + manifest + ")");
    for (const std::string& file : kInstalled)
      EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/" + file)) << file;
    MakeEntries(root.path(), c.added);
    const std::set<std::string> installed = TreeUnder(root.path());
    Shell other = Sh("cmake --install " + Quote(kBuild) + " --prefix " + Quote(elsewhere.path()));
    ASSERT_EQ(other.status, 0) << other.output;

    Shell uninstall = Sh(make + "uninstall");
    ASSERT_EQ(uninstall.status, 0) << uninstall.output;
    EXPECT_EQ(TreeUnder(root.path()), c.left);
    size_t directories = 0;
    for (const std::string& entry : installed) directories += entry.back() == '/' && !c.left.count(entry);
    EXPECT_EQ(uninstall.output, "install-prefix: removed 4 files and " + std::to_string(directories) +
                                    " directories from " + prefix + "\n");
    EXPECT_EQ(FilesUnder(elsewhere.path()), kInstalled) << "another install was touched";
    // Nothing left to remove: a second uninstall says so and fails.
    Shell again = Sh(make + "uninstall");
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.output.find("install-prefix: nothing installed under " + prefix), std::string::npos)
        << again.output;
  }
}

// scripts/install-deps asking apt for a package that is missing, apt being
// a stand-in that does what a package's maintainer scripts do to
// /etc/systemd/system (`makes`, a shell line run there) and prints hundreds
// of lines. It runs as root in a mount namespace of its own, a scratch
// directory over /etc/systemd/system and an empty /usr/sbin for its
// policy-rc.d, so the machine is not touched. Returns what it printed,
// and leaves in `units` what it left of the directory.
Shell InstallDepsWithFakeApt(const TempDir& work, const std::string& units, const std::string& makes, int apt_status) {
  std::filesystem::create_directories(work / "scripts/packages");
  std::filesystem::create_directories(work / "bin");
  std::filesystem::create_directories(work / "tmp");
  std::filesystem::copy_file(kSource + "/scripts/install-deps", work / "scripts/install-deps");
  testing_support::WriteFile(work / "scripts/packages/absent.txt", "pixtrim-test-absent\n");
  testing_support::WriteFile(work / "bin/apt-get",
                             "#!/bin/sh\n"
                             "for i in $(seq 300); do echo \"apt line $i\"; done\n"
                             "case \"$*\" in *install*)\n"
                             "  cd /etc/systemd/system && " +
                                 makes +
                                 "\n"
                                 "  [ " +
                                 std::to_string(apt_status) +
                                 " -eq 0 ] || echo 'E: Sub-process /usr/bin/dpkg returned an error code (1)'\n"
                                 "  exit " +
                                 std::to_string(apt_status) +
                                 ";;\n"
                                 "esac\n");
  std::filesystem::permissions(work / "bin/apt-get", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
  return Sh("unshare -m sh -c " +
            Quote("mount --make-rprivate / && mount --bind " + Quote(units) + " /etc/systemd/system && " +
                  "mount -t tmpfs tmpfs /usr/sbin && TMPDIR=" + Quote(work / "tmp") + " PATH=" + Quote(work / "bin") +
                  ":\"$PATH\" " + Quote(work / "scripts/install-deps") + " absent"));
}

// The units a package enabled are disabled again, and the directories made
// for them go with them (sysstat.service.wants/), but only those: what was
// there before stays, and so does a new directory that holds something
// else. One line a step; apt's lines go to a log that is removed.
TEST(InstallDeps, LeavesNoUnitEnabledNorDirectoryMadeForOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace";
  if (!std::filesystem::is_directory("/etc/systemd/system")) GTEST_SKIP() << "no /etc/systemd/system here";
  struct Case {
    std::string name;
    std::string before;          // a shell line run in the scratch directory first
    std::string makes;           // what installing the package does there
    std::string units;           // the units named as left disabled
    std::set<std::string> left;  // the scratch directory afterwards
  };
  const std::string link = "ln -s /lib/systemd/system/";
  const std::vector<Case> cases = {
      {"a unit in a directory of its own, beside one enabled before",
       "mkdir m.wants && " + link + "keep.service m.wants/",
       "mkdir sysstat.service.wants && " + link + "sysstat-collect.timer sysstat.service.wants/",
       " sysstat-collect.timer",
       {"m.wants/", "m.wants/keep.service"}},
      {"a unit in a directory there before",
       "mkdir timers.target.wants",
       link + "man-db.timer timers.target.wants/",
       " man-db.timer",
       {"timers.target.wants/"}},
      {"an empty directory there before",
       "mkdir sysstat.service.wants",
       link + "sysstat-collect.timer sysstat.service.wants/",
       " sysstat-collect.timer",
       {"sysstat.service.wants/"}},
      {"directories within directories, two units",
       "true",
       "mkdir -p a/b.wants && " + link + "x.service a/b.wants/ && " + link + "y.service a/",
       " x.service y.service",
       {}},
      {"a new directory holding more than the unit",
       "true",
       "mkdir c.d && " + link + "x.service c.d/ && echo '[Service]' > c.d/override.conf",
       " x.service",
       {"c.d/", "c.d/override.conf"}},
      {"nothing enabled", "true", "true", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work, units;
    ASSERT_EQ(Sh("cd " + Quote(units.path()) + " && " + c.before).status, 0);
    Shell run = InstallDepsWithFakeApt(work, units.path(), c.makes, 0);
    if (run.output.find("unshare") == 0) GTEST_SKIP() << "no mount namespace here: " << run.output;
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<std::string> lines = {"install-deps: updating apt's package lists",
                                      "install-deps: installing pixtrim-test-absent"};
    if (!c.units.empty()) lines.push_back("install-deps: leaving disabled what these packages enabled:" + c.units);
    EXPECT_EQ(Lines(run.output), lines);
    EXPECT_EQ(TreeUnder(units.path()), c.left);
    EXPECT_EQ(TreeUnder(work / "tmp"), std::set<std::string>{}) << "apt's log left behind";
  }
}

// When apt fails, its last lines are shown, and where the whole log is.
TEST(InstallDeps, ShowsAptsLastLinesWhenItFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace";
  if (!std::filesystem::is_directory("/etc/systemd/system")) GTEST_SKIP() << "no /etc/systemd/system here";
  TempDir work, units;
  Shell run = InstallDepsWithFakeApt(work, units.path(), "true", 100);
  if (run.output.find("unshare") == 0) GTEST_SKIP() << "no mount namespace here: " << run.output;
  EXPECT_EQ(run.status, 1) << run.output;
  const std::set<std::string> logs = TreeUnder(work / "tmp");
  ASSERT_EQ(logs.size(), 1u) << run.output;
  const std::string log = work / ("tmp/" + *logs.begin());
  std::vector<std::string> expected = {"install-deps: updating apt's package lists",
                                       "install-deps: installing pixtrim-test-absent",
                                       "install-deps: apt-get install failed; its last lines:"};
  for (int i = 277; i <= 300; ++i) expected.push_back("apt line " + std::to_string(i));
  expected.push_back("E: Sub-process /usr/bin/dpkg returned an error code (1)");
  expected.push_back("install-deps: apt's whole output is in " + log);
  EXPECT_EQ(Lines(run.output), expected);
  // Both of apt's runs, update and install, whole.
  EXPECT_EQ(Lines(ReadFile(log)).size(), 601u);
}

// What `make test` prints after ctest: each skipped test with the message
// its GTEST_SKIP gave, which ctest itself keeps in its log only. A scratch
// CTest project, its tests printing what a GoogleTest test prints, marked
// skipped the way gtest_discover_tests marks them.
TEST(MakeTest, EndsWithEachSkippedTestsReason) {
  struct Test {
    std::string name, output;
    int status;
  };
  std::string many_lines;
  for (int i = 1; i <= 12; ++i) many_lines += "line " + std::to_string(i) + "\n";
  const std::vector<Test> tests = {
      {"A.Passes", "[ RUN      ] A.Passes\n[       OK ] A.Passes (0 ms)\n", 0},
      {"B.SkipsWithTwoLines",
       "[ RUN      ] B.SkipsWithTwoLines\n/src/b.cpp:12: Skipped\nsshd did not start on 127.0.0.1:\n"
       "no private mounts for sshd: /: Invalid argument\n\n[  SKIPPED ] B.SkipsWithTwoLines (1 ms)\n",
       0},
      {"C.SkipsSayingNothing", "/src/c.cpp:3: Skipped\n\n[  SKIPPED ] C.SkipsSayingNothing (0 ms)\n", 0},
      {"D.Fails", "/src/d.cpp:4: Failure\nValue of: ok\n[  FAILED  ] D.Fails (0 ms)\n", 1},
      {"E.SkipsWithTwelveLines",
       "/src/e.cpp:5: Skipped\n" + many_lines + "\n[  SKIPPED ] E.SkipsWithTwelveLines (0 ms)\n", 0},
  };
  TempDir project;
  std::string lists = "cmake_minimum_required(VERSION 3.20)\nproject(skips NONE)\nenable_testing()\n";
  for (const Test& test : tests) {
    testing_support::WriteFile(project / (test.name + ".out"), test.output);
    lists += "add_test(NAME " + test.name + " COMMAND sh -c \"cat " + test.name + ".out; exit " +
             std::to_string(test.status) + "\" WORKING_DIRECTORY " + project.path() + ")\n";
    lists += "set_tests_properties(" + test.name + " PROPERTIES SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\")\n";
  }
  testing_support::WriteFile(project / "CMakeLists.txt", lists);
  const std::string build = project / "build";
  Shell configure = Sh("cmake -S " + Quote(project.path()) + " -B " + Quote(build));
  ASSERT_EQ(configure.status, 0) << configure.output;
  const std::string summary = Quote(kSource + "/scripts/skipped-tests") + " " + Quote(build);

  EXPECT_NE(Sh("ctest --test-dir " + Quote(build)).status, 0) << "D.Fails";
  Shell all = Sh(summary);
  EXPECT_EQ(all.status, 0);
  std::string expected =
      "Skipped tests, and why:\n"
      "  B.SkipsWithTwoLines: sshd did not start on 127.0.0.1:\n"
      "    no private mounts for sshd: /: Invalid argument\n"
      "  C.SkipsSayingNothing: (no reason given)\n"
      "  E.SkipsWithTwelveLines: line 1\n";
  for (int i = 2; i <= 10; ++i) expected += "    line " + std::to_string(i) + "\n";
  EXPECT_EQ(all.output, expected);

  // A run that skipped nothing: not a line.
  ASSERT_EQ(Sh("ctest --test-dir " + Quote(build) + " -R A.Passes").status, 0);
  EXPECT_EQ(Sh(summary).output, "");
}

// The .deb of the built tree, made in `out`; empty (and a failure
// recorded) when cpack fails.
std::string BuildDeb(const TempDir& out) {
  // A Makefile tree makes cpack build the "preinstall" target first, which
  // could rebuild the binary under the other tests' feet; a generator
  // without that target packages what is built, as `cmake --install` does.
  Shell cpack =
      Sh("cd " + Quote(kBuild) + " && cpack -G DEB -B " + Quote(out.path()) + " -D CPACK_CMAKE_GENERATOR=Ninja");
  EXPECT_EQ(cpack.status, 0) << cpack.output;
  const std::string arch = Trimmed(Sh("dpkg --print-architecture").output);
  const std::string deb = out / ("pixtrim_" + kVersion + "_" + arch + ".deb");
  EXPECT_TRUE(Exists(deb)) << cpack.output;
  return Exists(deb) ? deb : "";
}

// The Debian package: its name, its control fields, and the binary it holds
// running from a scratch root.
TEST(DebianPackage, InstallsARunningBinaryWithItsLibrariesAsDependencies) {
  TempDir out, root;
  const std::string deb = BuildDeb(out);
  ASSERT_NE(deb, "");
  const std::string arch = Trimmed(Sh("dpkg --print-architecture").output);

  auto field = [&](const std::string& name) { return Trimmed(Sh("dpkg-deb -f " + Quote(deb) + " " + name).output); };
  EXPECT_EQ(field("Package"), "pixtrim");
  EXPECT_EQ(field("Version"), kVersion);
  EXPECT_EQ(field("Architecture"), arch);
  EXPECT_NE(field("Maintainer"), "");
  EXPECT_NE(field("Description"), "");

  ASSERT_EQ(Sh("dpkg-deb -x " + Quote(deb) + " " + Quote(root.path())).status, 0);
  const std::string binary = root / "usr/bin/pixtrim";
  ASSERT_TRUE(IsExecutable(binary));
  ExpectDocumentsUnder(root / "usr");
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
  for (const char* codec : {"libjpeg62-turbo", "libpng16-16", "libgif7"})
    EXPECT_TRUE(needed_packages.count(codec)) << codec << " not among " << owners.output;
  for (const std::string& package : needed_packages)
    EXPECT_TRUE(depends.count(package)) << package << " missing from Depends: " << field("Depends");
  // And of those it opens on the first file of their format, which no
  // readelf sees.
  for (const char* loaded : {"libheif1", "libopenjp2-7", "libtiff6", "libwebp7"})
    EXPECT_TRUE(depends.count(loaded)) << loaded << " missing from Depends: " << field("Depends");
}

// What Debian's own checker says of the package: no error. Its copyright
// file is in Debian's machine-readable format and holds LICENSE's notice
// and text, and nothing else; the changelog's newest entry is this version.
TEST(DebianPackage, PassesLintianWithTheLicenceAndChangelog) {
  TempDir out, root, lintian_temporary;
  const std::string deb = BuildDeb(out);
  ASSERT_NE(deb, "");
  // Info and warning tags shown too, so that a failure shows everything.
  // lintian leaves its ELF cache (mldbm-elf-*) in the temporary directory:
  // one of the test's own, which goes with it.
  Shell lintian =
      Sh("TMPDIR=" + Quote(lintian_temporary.path()) + " lintian --fail-on error --display-info " + Quote(deb));
  EXPECT_EQ(lintian.status, 0) << lintian.output;
  for (const std::string& line : Lines(lintian.output)) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;

  ASSERT_EQ(Sh("dpkg-deb -x " + Quote(deb) + " " + Quote(root.path())).status, 0);
  const std::vector<std::string> copyright = Lines(ReadFile(root / "usr/share/doc/pixtrim/copyright"));
  const std::vector<std::string> licence = Lines(ReadFile(kSource + "/LICENSE"));
  ASSERT_GE(licence.size(), 4u);
  ASSERT_EQ(licence[2].rfind("Copyright (c) ", 0), 0u) << licence[2];
  std::vector<std::string> expected = {"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
                                       "Upstream-Name: pixtrim",
                                       "",
                                       "Files: *",
                                       "Copyright: " + licence[2].substr(14),
                                       "License: Expat"};
  // The text after the notice: every line indented by one blank, an empty
  // one written " .".
  for (size_t i = 4; i < licence.size(); ++i) expected.push_back(licence[i].empty() ? " ." : " " + licence[i]);
  EXPECT_EQ(copyright, expected);
  EXPECT_EQ(licence[2], "Copyright (c) 2026 the pixtrim authors");

  Shell version = Sh("dpkg-parsechangelog -l " + Quote(kSource + "/docs/changelog") + " -S Version");
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_EQ(Trimmed(version.output), kVersion) << "docs/changelog has no entry for this version";
}

// The fenced block of the README's "Many folders, many machines" section
// that contains `word` (the first block when `word` is empty).
std::string ReadmeRecipe(const std::string& word) {
  const std::string readme = ReadFile(kSource + "/README.md");
  const size_t section = readme.find("\n## Many folders, many machines");
  if (section == std::string::npos) return "";
  const size_t end = readme.find("\n## ", section + 1);
  for (size_t open = readme.find("\n```", section); open < end; open = readme.find("\n```", open + 1)) {
    const size_t body = readme.find('\n', open + 1) + 1;
    const size_t close = readme.find("\n```", body);
    const std::string block = readme.substr(body, close + 1 - body);
    if (word.empty() || block.find(word) != std::string::npos) return block;
    open = close;
  }
  return "";
}

// Every directory under `root` (relative; not root itself).
std::set<std::string> DirectoriesUnder(const std::string& root) {
  std::set<std::string> dirs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_directory()) dirs.insert(entry.path().string().substr(root.size() + 1));
  return dirs;
}

// A tree of photo directories under root/`top`: `photos` maps each directory
// (relative to root, `top` itself included) to the names of the photos it
// holds, all of them `jpeg`. Returns the files the recipe must leave: every
// photo, and its 800-wide copy in the directory's small/.
std::set<std::string> MakeTree(const std::string& root, const std::map<std::string, std::vector<std::string>>& photos,
                               const std::string& jpeg) {
  std::set<std::string> expected;
  for (const auto& [dir, names] : photos) {
    std::filesystem::create_directories(root + "/" + dir);
    for (const std::string& name : names) {
      testing_support::WriteFile(root + "/" + dir + "/" + name, jpeg);
      expected.insert(dir + "/" + name);
      expected.insert(dir + "/small/" + name + "_s.jpg");
    }
  }
  return expected;
}

// The recipe of the README's "Many folders, many machines" section, run as
// written (~ is a scratch home), twice: every directory gets its own small/
// of 800-wide copies, and neither run takes a small/ for a source.
TEST(ParallelRecipe, ResizesEveryDirectoryOfATreeOnce) {
  const std::string recipe = ReadmeRecipe("");
  ASSERT_NE(recipe.find("parallel"), std::string::npos) << recipe;
  ASSERT_EQ(recipe.find("--sshlogin"), std::string::npos) << recipe;

  TempDir home;
  const std::string pictures = home / "Pictures";
  const std::set<std::string> expected =
      MakeTree(home.path(),
               {{"Pictures", {}},
                {"Pictures/trip", {"a.jpg"}},
                {"Pictures/trip/beach", {"b.jpg"}},
                {"Pictures/day two", {"c.jpg"}}},
               testing_support::EncodeJpeg(testing_support::FromImage(testing_support::Quadrants(1000, 500))));
  std::filesystem::create_directory(home / "bin");
  std::filesystem::create_symlink(PixtrimBinary(), home / "bin/pixtrim");

  for (int run = 0; run < 2; ++run) {
    Shell result = Sh("cd " + Quote(home.path()) + " && env HOME=" + Quote(home.path()) +
                      " PATH=" + Quote(home / "bin") + ":\"$PATH\" sh -c " + Quote(recipe));
    ASSERT_EQ(result.status, 0) << recipe << result.output;
  }

  std::set<std::string> files;
  for (const std::string& file : FilesUnder(pictures)) files.insert("Pictures/" + file);
  EXPECT_EQ(files, expected);
  EXPECT_TRUE(std::filesystem::is_directory(pictures + "/small"));
  EXPECT_FALSE(Exists(pictures + "/trip/small/small"));
  for (const char* output : {"trip/small/a.jpg_s.jpg", "day two/small/c.jpg_s.jpg"}) {
    testing_support::JpegInfo info = testing_support::ReadJpegInfo(pictures + "/" + output);
    EXPECT_EQ(info.width, 800) << output;
    EXPECT_EQ(info.height, 400) << output;
  }
}

// A process of this test's, in a process group of its own, with its
// standard output and error in `log`; `in_child` runs in it just before the
// exec, its output in the log too.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
            const std::function<void()>& in_child = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0), ::dup2(out, 1), ::dup2(out, 2);
    if (in_child) in_child();
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status of `pid` once it has ended, -1 for a signal; nothing while
// it runs.
std::optional<int> Ended(pid_t pid, bool wait) {
  int raw = 0;
  if (::waitpid(pid, &raw, wait ? 0 : WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// What systemd would start at the next boot: the links under
// /etc/systemd/system (and /run/systemd/system, for this boot only), each
// with its target. These are what enabling a unit makes, and they are there
// to read where systemd does not run (a container, a chroot), where
// systemctl may not even be installed.
std::set<std::string> EnabledUnits() {
  std::set<std::string> links;
  for (const char* root : {"/etc/systemd/system", "/run/systemd/system"}) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
      if (it->is_symlink())
        links.insert(it->path().string() + " -> " + std::filesystem::read_symlink(it->path()).string());
  }
  return links;
}

// The password database with the user that OpenSSH's privilege separation
// needs (Debian's openssh-server makes "sshd" when installed; this server
// is unpacked, not installed), with nobody's unprivileged ids.
std::string PasswdWithSshd() {
  return ReadFile("/etc/passwd") + "sshd:x:65534:65534:sshd privilege separation:/run/sshd:/usr/sbin/nologin\n";
}

// The README's many-machines recipe against a second machine that is this
// one over ssh: an OpenSSH server of the test's own, on a free loopback
// port, with a host key and a client key made for it in a scratch
// directory. The server is Debian's, unpacked into the build tree by
// scripts/test-setup and never installed, so no ssh service is enabled or
// started; its configuration is its own file (nothing of /etc/ssh is read).
// Run as root, sshd wants a user "sshd" and an empty root-owned /run/sshd:
// it gets both in a mount namespace of its own (a password file with that
// user bound over /etc/passwd, a fresh tmpfs on /run), so the system gets
// neither. After each test the enabled units are those before it. The README's
// host names alpha and beta both lead to it through an ssh configuration
// that parallel is given with PARALLEL_SSH, as a user's ~/.ssh/config would.
// That "machine" has pixtrim installed: its sshd puts a directory holding
// the binary first on the PATH of every login.
class RemoteRecipe : public ::testing::Test {
 protected:
  void SetUp() override {
    units_before_ = EnabledUnits();
    // sshd re-executes itself, so by its full path.
    const std::string sshd = std::filesystem::absolute(kBuild + "/test-tools/usr/sbin/sshd").string();
    if (!IsExecutable(sshd))
      GTEST_SKIP() << "no OpenSSH server in " << sshd << " (scripts/test-setup unpacks it there)";
    if (Sh("command -v ssh && command -v ssh-keygen").status != 0)
      GTEST_SKIP() << "no OpenSSH client here (Debian's openssh-client, in scripts/packages/test.txt)";
    const passwd* user = ::getpwuid(::geteuid());
    if (!user) GTEST_SKIP() << "this process's user has no name to log in as";
    user_ = user->pw_name;
    std::function<void()> private_mounts;
    if (::geteuid() == 0) {
      testing_support::WriteFile(keys_ / "passwd", PasswdWithSshd());
      private_mounts = [passwd = keys_ / "passwd"] {
        auto fail = [](const char* what) {
          std::fprintf(stderr, "no private mounts for sshd: %s: %s\n", what, std::strerror(errno));
          ::_exit(127);
        };
        if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
        // Private first, so that nothing below reaches the system's mounts.
        // Refused where / is no mount point: in a chroot whose directory
        // was not bind-mounted onto itself.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          fail(errno == EINVAL ? "/ is not a mount point (a chroot? bind-mount its directory onto itself)" : "/");
        if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) fail("/etc/passwd");
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/sshd", 0755) != 0) fail("/run");
      };
    }

    std::filesystem::create_directory(keys_ / "bin");
    std::filesystem::create_symlink(PixtrimBinary(), keys_ / "bin/pixtrim");
    for (const char* key : {"host_key", "client_key"}) {
      Shell keygen = Sh("ssh-keygen -q -t ed25519 -N '' -C pixtrim-test -f " + Quote(keys_ / key));
      ASSERT_EQ(keygen.status, 0) << keygen.output;
    }
    testing_support::WriteFile(keys_ / "authorized_keys", ReadFile(keys_ / "client_key.pub"));

    // A free port can be taken between the look and sshd's bind: a few tries.
    std::string log;
    for (int attempt = 0; attempt < 3 && sshd_ < 0; ++attempt) {
      port_ = FreeLoopbackPort();
      WriteConfigs();
      sshd_ = Spawn({sshd, "-D", "-e", "-f", keys_ / "sshd_config", "-o", "LogLevel=VERBOSE"}, keys_ / "sshd.log",
                    private_mounts);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!Accepts(port_)) {
        if (Ended(sshd_, false) || std::chrono::steady_clock::now() > deadline) {
          ::kill(sshd_, SIGKILL);
          Ended(sshd_, true);
          sshd_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      log = ReadFile(keys_ / "sshd.log");
    }
    if (sshd_ < 0) GTEST_SKIP() << "sshd did not start on 127.0.0.1:\n" << log;

    Shell login = Sh(Ssh() + " alpha 'command -v pixtrim'");
    ASSERT_EQ(login.status, 0) << login.output << ReadFile(keys_ / "sshd.log");
    ASSERT_EQ(Trimmed(login.output), keys_ / "bin/pixtrim") << "the remote PATH";
  }

  void TearDown() override {
    if (sshd_ > 0) {
      ::kill(sshd_, SIGTERM);
      Ended(sshd_, true);
    }
    EXPECT_EQ(EnabledUnits(), units_before_) << "the recipe's test left the units enabled at boot changed";
  }

  // A sanitizer build's options, passed on to the jobs on the ssh side too,
  // so that their reports land where scripts/sanitize looks for them.
  static std::string SanitizerOptions() {
    std::string words;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) words += std::string(" ") + name + "=" + value;
    return words;
  }

  void WriteConfigs() {
    const std::string dir = keys_.path();
    testing_support::WriteFile(dir + "/sshd_config",
                               "ListenAddress 127.0.0.1:" + std::to_string(port_) +
                                   "\n"
                                   "HostKey " +
                                   dir +
                                   "/host_key\n"
                                   "PidFile " +
                                   dir +
                                   "/sshd.pid\n"
                                   "AuthorizedKeysFile " +
                                   dir +
                                   "/authorized_keys\n"
                                   "AllowUsers " +
                                   user_ +
                                   "\n"
                                   "PubkeyAuthentication yes\n"
                                   "PasswordAuthentication no\n"
                                   "KbdInteractiveAuthentication no\n"
                                   "PermitRootLogin prohibit-password\n"
                                   "UsePAM no\n"
                                   // The scratch directory is under /tmp, which is world-writable.
                                   "StrictModes no\n"
                                   // parallel opens a connection for every job, several at once.
                                   "MaxStartups 100\n"
                                   "SetEnv PATH=" +
                                   dir + "/bin:/usr/local/bin:/usr/bin:/bin" + SanitizerOptions() + "\n");
    // The host key is known in advance, so the client checks it strictly.
    testing_support::WriteFile(dir + "/known_hosts",
                               "[127.0.0.1]:" + std::to_string(port_) + " " + ReadFile(dir + "/host_key.pub"));
    testing_support::WriteFile(dir + "/ssh_config",
                               "Host alpha beta\n"
                               "  HostName 127.0.0.1\n"
                               "  Port " +
                                   std::to_string(port_) +
                                   "\n"
                                   "  User " +
                                   user_ +
                                   "\n"
                                   "  IdentityFile " +
                                   dir +
                                   "/client_key\n"
                                   "  IdentitiesOnly yes\n"
                                   "  UserKnownHostsFile " +
                                   dir +
                                   "/known_hosts\n"
                                   "  GlobalKnownHostsFile /dev/null\n"
                                   "  StrictHostKeyChecking yes\n"
                                   "  BatchMode yes\n"
                                   "  ControlPath none\n");
  }

  std::string Ssh() const { return "ssh -F " + Quote(keys_ / "ssh_config"); }

  // The README's recipe over the tree at `photos` (for its /srv/photos),
  // with this machine's PATH finding pixtrim too: the shell line to run.
  std::string Recipe(const std::string& photos) const {
    std::string recipe = ReadmeRecipe("--sshlogin");
    const size_t at = recipe.find("/srv/photos");
    if (at != std::string::npos) recipe.replace(at, 11, photos);
    // parallel keeps its state (what it learnt of each --sshlogin) under
    // PARALLEL_HOME, else ~/.parallel: here, in the scratch directory.
    return "env PATH=" + Quote(keys_ / "bin") + ":\"$PATH\" PARALLEL_SSH=" + Quote(Ssh()) +
           " PARALLEL_HOME=" + Quote(keys_ / "parallel") + " sh -c " + Quote(recipe);
  }

  // Whether process `pid` descends from the test's sshd: a job that runs on
  // the "remote machine".
  bool ViaSsh(pid_t pid) const {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
      if (pid == sshd_) return true;
      const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      const size_t paren = stat.rfind(')');
      if (paren == std::string::npos) return false;
      std::istringstream fields(stat.substr(paren + 2));
      char state;
      fields >> state >> pid;
    }
    return false;
  }

  TempDir keys_;  // keys, configurations, the server's log and the remote PATH
  std::set<std::string> units_before_;
  std::string user_;
  int port_ = 0;
  pid_t sshd_ = -1;
};

// The recipe runs as written across this machine and the two ssh "machines"
// over a nested tree, names with spaces included; every directory gets its
// small/ of 800-wide copies, and nothing else appears.
TEST_F(RemoteRecipe, ResizesEveryDirectoryOfATreeOnceAcrossMachines) {
  ASSERT_NE(ReadmeRecipe("--sshlogin").find("/srv/photos"), std::string::npos) << ReadmeRecipe("--sshlogin");
  TempDir root;
  const std::set<std::string> expected =
      MakeTree(root.path(),
               {{"photos", {}},
                {"photos/trip", {"a.jpg", "IMG 2.JPG"}},
                {"photos/trip/beach", {"b.jpg"}},
                {"photos/day two", {"c.jpg"}},
                {"photos/2026/01", {"d.jpg"}},
                {"photos/2026/02", {"e.jpeg"}},
                {"photos/2026/03", {"f.jpg"}}},
               testing_support::EncodeJpeg(testing_support::FromImage(testing_support::Quadrants(1000, 500))));

  Shell run = Sh(Recipe(root / "photos"));
  ASSERT_EQ(run.status, 0) << run.output << ReadFile(keys_ / "sshd.log");
  // Every job's lines, kept together by parallel, wherever it ran.
  EXPECT_NE(run.output.find("Saving file : " + root / "photos/day two/small/c.jpg_s.jpg"), std::string::npos)
      << run.output;
  EXPECT_NE(ReadFile(keys_ / "sshd.log").find("Accepted publickey for " + user_), std::string::npos)
      << "no job went over ssh";

  std::set<std::string> files;
  for (const std::string& file : FilesUnder(root / "photos")) files.insert("photos/" + file);
  EXPECT_EQ(files, expected);
  for (const std::string& dir : DirectoriesUnder(root / "photos")) {
    if (dir != "small" && (dir.size() < 6 || dir.compare(dir.size() - 6, 6, "/small") != 0)) {
      EXPECT_TRUE(std::filesystem::is_directory(root / ("photos/" + dir + "/small"))) << dir;
    }
  }
  EXPECT_FALSE(Exists(root / "photos/trip/small/small"));
  testing_support::JpegInfo info = testing_support::ReadJpegInfo(root / "photos/2026/02/small/e.jpeg_s.jpg");
  EXPECT_EQ(info.width, 800);
  EXPECT_EQ(info.height, 400);
}

// A noisy photo, slow enough to decode that a job of a few of them can be
// caught half done.
std::string NoisyPhoto(int width, int height) {
  testing_support::Image image(width, height);
  uint32_t state = 12345;
  for (uint8_t& value : image.rgb) {
    state = state * 1664525u + 1013904223u;
    value = static_cast<uint8_t>(state >> 24);
  }
  testing_support::JpegCoding coding;
  coding.quality = 80;
  return testing_support::EncodeJpeg(testing_support::FromImage(image), coding);
}

// One job of the recipe killed outright on the ssh "machine" while its
// directory is half done: that run fails and leaves the directory short,
// and running the recipe again completes the tree. SIGKILL leaves no time
// to clean up, so the hidden .pixtrim-*.tmp files of the outputs the killed
// job was writing stay; no output is ever short.
TEST_F(RemoteRecipe, ARunAfterAKilledJobCompletesTheTree) {
  const std::string photo = NoisyPhoto(1200, 900);
  const std::vector<std::string> names = {"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg", "6.jpg"};
  // A job is known by the file it runs, not by that file's path: the path
  // a process in sshd's mount namespace shows may differ (in a chroot it
  // is the path from the file system's root).
  struct stat binary {};
  ASSERT_EQ(::stat(PixtrimBinary().c_str(), &binary), 0);

  // Caught only when a job is seen between its first output and its last,
  // which the scheduler decides: a few tries, each on a fresh tree.
  for (int attempt = 0; attempt < 4; ++attempt) {
    TempDir root;
    std::map<std::string, std::vector<std::string>> tree = {{"photos", {}}};
    for (const char* dir : {"a", "b", "c", "d", "e", "f", "g", "h"}) tree[std::string("photos/") + dir] = names;
    const std::set<std::string> expected = MakeTree(root.path(), tree, photo);

    const pid_t run = Spawn({"/bin/sh", "-c", Recipe(root / "photos")}, root / "run.log");
    std::string killed;  // the killed job's destination
    std::optional<int> status;
    while (!(status = Ended(run, false)) && killed.empty()) {
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        struct stat exe {};
        if (::stat((entry.path() / "exe").c_str(), &exe) != 0 || exe.st_dev != binary.st_dev ||
            exe.st_ino != binary.st_ino)
          continue;
        const pid_t pid = std::stoi(name);
        if (!ViaSsh(pid)) continue;
        // The job's -destdir, from its command line.
        std::vector<std::string> args;
        std::istringstream cmdline(ReadFile(entry.path() / "cmdline"));
        for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
        std::string destination;
        for (size_t i = 0; i + 1 < args.size(); ++i)
          if (args[i] == "-destdir") destination = args[i + 1];
        if (destination.empty() || !std::filesystem::is_directory(destination, error)) continue;
        size_t outputs = 0;
        for (const std::string& file : testing_support::Entries(destination))
          outputs += file.find("_s.jpg") != std::string::npos;
        if (outputs >= 1 && outputs < names.size() && ::kill(pid, SIGKILL) == 0) {
          killed = destination;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!status) status = Ended(run, true);
    if (killed.empty()) continue;

    // parallel counts the failed job in its exit status; the killed job's
    // directory lacks outputs, and those there are whole.
    EXPECT_EQ(*status, 1) << ReadFile(root / "run.log");
    size_t outputs = 0;
    for (const std::string& file : testing_support::Entries(killed))
      if (file.find("_s.jpg") != std::string::npos) {
        ++outputs;
        EXPECT_EQ(testing_support::ReadJpegInfo(killed + "/" + file).width, 800) << file;
      }
    EXPECT_LT(outputs, names.size()) << killed;

    Shell again = Sh(Recipe(root / "photos"));
    ASSERT_EQ(again.status, 0) << again.output;
    std::set<std::string> files, leftovers;
    const std::string killed_relative = killed.substr(root.path().size() + 1);
    for (const std::string& file : FilesUnder(root / "photos")) {
      const std::string path = "photos/" + file;
      const std::string base = path.substr(path.rfind('/') + 1);
      if (path.rfind(killed_relative + "/.pixtrim-", 0) == 0 && base.size() > 4 &&
          base.compare(base.size() - 4, 4, ".tmp") == 0)
        leftovers.insert(path);
      else
        files.insert(path);
    }
    // Besides what the recipe makes, only the killed job's hidden temporary
    // files (pixtrim writes one output while it decodes the next).
    EXPECT_EQ(files, expected);
    EXPECT_LT(leftovers.size(), names.size());
    for (const char* dir : {"a", "h"}) {
      testing_support::JpegInfo info =
          testing_support::ReadJpegInfo(root / (std::string("photos/") + dir + "/small/6.jpg_s.jpg"));
      EXPECT_EQ(info.width, 800);
      EXPECT_EQ(info.height, 600);
    }
    return;
  }
  FAIL() << "no job on the ssh machine was seen half done in four runs";
}

}  // namespace

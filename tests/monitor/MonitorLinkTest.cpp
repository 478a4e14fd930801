/*
 * Tests the parsing of the background switch and the monitor link's start of the crawler program.
 * IsBackgroundSwitch is checked against a table of single parameters, and HasBackgroundSwitch
 * against whole argument lists. CrawlerStartTest works in a scratch folder that has a fake
 * Tovfetch on PATH and records message boxes instead of showing them. Its Start installs a
 * launcher that runs LaunchCrawler on a chosen folder and keeps the process id, then calls
 * TMonitorLink::StartCrawler. The tests then read the error log for the lines about how a crawler
 * ended or why it could not run.
 */
#include "monitor/MonitorLink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "tests/support/TestSupport.h"

namespace tov {
namespace {

// The accepted cases are exactly two characters: an introducer of '-', '/' or '|' and then a
// lower-case 'b'. A trailing space, a doubled letter or a doubled introducer makes the parameter
// fail.
TEST(BackgroundSwitch, OnlyAnIntroducerAndALowerCaseBCount) {
  struct Case {
    const char* param;
    bool counts;
  };
  const Case cases[] = {
      {"-b", true},  {"/b", true},   {"|b", true},  {"-B", false}, {"/B", false}, {"b", false},  {"--b", false},
      {"-bb", false}, {"-b ", false}, {"-", false},  {"", false},   {"+b", false}, {"\\b", false}, {"//b", false},
  };
  // The parameter is printed in quotes so that a failing empty or blank case can still be read.
  for (const Case& c : cases) EXPECT_EQ(IsBackgroundSwitch(c.param), c.counts) << '"' << c.param << '"';
}

TEST(BackgroundSwitch, AnyParameterButTheProgramNameCounts) {
  // The count starts after argv[0], so a program name of "-b" is never taken as the switch.
  const char* only_program[] = {"-b"};
  EXPECT_FALSE(HasBackgroundSwitch(1, only_program));
  // The switch need not come first: "-x" is passed over and "/b" still counts.
  const char* later[] = {"Tovwatch", "-x", "/b"};
  EXPECT_TRUE(HasBackgroundSwitch(3, later));
  const char* none[] = {"Tovwatch", "-B", "b"};
  EXPECT_FALSE(HasBackgroundSwitch(3, none));
}

// The crawler's start from a folder of the test's own, with a crawler on
// PATH that notes when it runs.
class CrawlerStartTest : public ::testing::Test {
 protected:
  CrawlerStartTest() {
    // Every box is kept and answered with mbOK at once, so no test waits on a dialog.
    SetMessageBoxHandler([this](const TMessageBoxRequest& r) {
      boxes_.push_back(r);
      return mbOK;
    });
    ::mkdir(Dir("path").c_str(), 0755);
    // The PATH copy appends to started.txt in the working directory, so that file exists only if
    // the PATH copy ran.
    Script(Dir("path"), "Tovfetch", "echo path >> started.txt");
  }
  // Both handlers capture this fixture, so they are cleared before it goes away.
  ~CrawlerStartTest() override {
    SetCrawlerLauncher(nullptr);
    SetMessageBoxHandler(nullptr);
  }
  std::string Dir(const std::string& name) const { return PathJoin(work_.Path(), name); }
  static void Script(const std::string& dir, const std::string& name, const std::string& body) {
    test::WriteShellScript(PathJoin(dir, name), body);
  }
  // Starts the crawler from dir through the monitor; its id, or -1.
  int32_t Start(const std::string& dir) {
    int32_t pid = -1;
    // pid stays -1 unless the launcher runs and LaunchCrawler gives back an id.
    SetCrawlerLauncher([&] {
      TCrawlerStart start = LaunchCrawler(dir);
      pid = start.Pid;
      return start;
    });
    TMonitorLink link(TMonitorWindowPosts{});
    const bool started = link.StartCrawler();
    // StartCrawler must report success exactly when a positive id came back.
    EXPECT_EQ(started, pid > 0);
    return pid;
  }
  static int Logged(const std::string& message) {
    const std::vector<std::string> log = test::ErrorLogMessages();
    return static_cast<int>(std::count(log.begin(), log.end(), message));
  }

  test::ScopedWorkDir work_;
  // work_ is declared before path_, so its folder exists when PATH is built from it.
  test::ScopedEnv path_{"PATH", (work_.Path() + "/path:/usr/bin:/bin").c_str()};
  std::vector<TMessageBoxRequest> boxes_;
};

// A crawler that ends at once is named in the log then, once, with how it
// ended, instead of only as a silent one minutes later.
TEST_F(CrawlerStartTest, ACrawlerThatEndsGetsOneLineWithItsExitCodeOrSignal) {
  struct Case {
    const char* script;
    const char* ending;
  };
  const Case cases[] = {
      {"exit 127", "ended with exit code 127"},
      {"exit 0", "ended with exit code 0"},
      {"kill -KILL $$", "was ended by signal 9 (Killed)"},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    // The folders are named bin0, bin1 and bin2, one for each case, by the number of lines
    // gathered so far.
    const std::string dir = Dir("bin" + std::to_string(lines.size()));
    ::mkdir(dir.c_str(), 0755);
    Script(dir, "Tovfetch", c.script);
    const int32_t pid = Start(dir);
    ASSERT_GT(pid, 0) << c.script;
    // For example, pid 4242 running "exit 127" must log "Tovfetch (process 4242) ended with exit
    // code 127".
    lines.push_back("Tovfetch (process " + std::to_string(pid) + ") " + c.ending);
  }
  // The line is written only after the crawler has ended, so the test waits up to 10 s for all
  // three and then checks that each was written exactly once.
  EXPECT_TRUE(test::WaitUntil([&] { return std::all_of(lines.begin(), lines.end(), Logged); }, 10000));
  for (const std::string& line : lines) EXPECT_EQ(Logged(line), 1) << line;
  EXPECT_TRUE(boxes_.empty());
  EXPECT_FALSE(FileExists("started.txt"));
}

// What stands beside under the crawler's name is what is started: when it
// cannot be run, the line names it and its fault, and PATH is not searched.
TEST_F(CrawlerStartTest, AProgramBesideThatCannotBeRunIsNamedWithItsFault) {
  ::mkdir(Dir("bin").c_str(), 0755);
  const std::string beside = PathJoin(Dir("bin"), "Tovfetch");
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* fault;
  };
  const Case cases[] = {
      {"no execute right",
       [&] {
         Script(Dir("bin"), "Tovfetch", "exit 0");
         ::chmod(beside.c_str(), 0644);
       },
       "Permission denied"},
      {"a folder", [&] { ::mkdir(beside.c_str(), 0755); }, "Permission denied"},
      {"a link to nothing", [&] { ::symlink("nowhere", beside.c_str()); }, "No such file or directory"},
  };
  for (const Case& c : cases) {
    ::unlink(beside.c_str());
    ::rmdir(beside.c_str());
    c.make();
    boxes_.clear();
    const std::string line = "Couldn't execute the application " + beside + ": " + c.fault;
    // The first two cases log the same line, so each case counts against the total from before it.
    const int before = Logged(line);
    EXPECT_EQ(Start(Dir("bin")), -1) << c.what;
    EXPECT_EQ(Logged(line), before + 1) << c.what;
    ASSERT_EQ(boxes_.size(), 1u) << c.what;
    EXPECT_EQ(boxes_[0].Text, "Couldn't execute the application");
  }
  EXPECT_FALSE(FileExists("started.txt"));

  // Nothing beside: the one on PATH.
  ::unlink(beside.c_str());
  const int32_t pid = Start(Dir("bin"));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::WaitUntil([] { return FileExists("started.txt"); }));
  EXPECT_TRUE(test::WaitUntil(
      [&] { return Logged("Tovfetch (process " + std::to_string(pid) + ") ended with exit code 0") == 1; }, 10000));
}

}  // namespace
}  // namespace tov

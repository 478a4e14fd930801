/*
 * Checks the 184-byte settings record that EncodeConfig and DecodeConfig share, ReadConfig's
 * handling of Config.bin in a scoped work directory, and whether that record agrees with the
 * scripts that write it. The record tests work on bytes alone. The ReadConfig tests write
 * Config.bin, call ReadConfig, and take the code from EInOutError and the report from
 * ConfigReadFailure. The script tests run the scripts through a shell with popen. They then
 * compare what ReadConfig loads into Config, field by field, and compare the file's bytes with
 * those EncodeConfig makes.
 */
#include "common/Config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>

#include "platform/SysUtils.h"
#include "tests/common/WorkDirDefaults.h"
#include "tests/support/TestSupport.h"

namespace tov {
namespace {

// The texts are shorter than their rooms. Only IdleTimeToChange's 300 needs more than one byte, so
// the layout test can see its byte order.
ConfigData Sample() {
  ConfigData c;
  c.UserName = "alice";
  c.UserPassword = "secret";
  c.StartAtStart = true;
  c.CrawlWhenUse = 2;
  c.CrawlWhenIdle = 20;
  c.IdleTimeToChange = 300;
  c.MinimizeToStatusBar = true;
  c.MaxCrawlers = 100;
  c.CrawlerRestartTime = 30;
  c.DedicatedServer = true;
  c.DedicatedServerName = "box1";
  c.TeamName = "team";
  return c;
}

// The offsets follow from the rooms. Each text has a length byte and 60 bytes (at 0 and 61), and
// the flag at 122 has one pad. The four-byte little-endian numbers start at 124, as 300 shows: 44
// at 132 and 1 at 133. The server name's length is at 149 with 10 bytes, and the team's is at 160
// with 20; the team's room ends at 180, leaving three pads up to 184.
TEST(ConfigRecord, LayoutOffsetsAndPads) {
  auto bytes = EncodeConfig(Sample());
  ASSERT_EQ(bytes.size(), 184u);
  EXPECT_EQ(bytes[0], 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&bytes[1]), 5), "alice");
  EXPECT_EQ(bytes[61], 6);
  EXPECT_EQ(bytes[122], 1);
  EXPECT_EQ(bytes[123], 0);  // pad
  EXPECT_EQ(bytes[124], 2);
  EXPECT_EQ(bytes[128], 20);
  EXPECT_EQ(bytes[132], 300 & 0xFF);
  EXPECT_EQ(bytes[133], 300 >> 8);
  EXPECT_EQ(bytes[136], 1);
  EXPECT_EQ(bytes[140], 100);
  EXPECT_EQ(bytes[144], 30);
  EXPECT_EQ(bytes[148], 1);
  EXPECT_EQ(bytes[149], 4);
  EXPECT_EQ(bytes[160], 4);
  for (int pad : {123, 137, 138, 139, 181, 182, 183}) EXPECT_EQ(bytes[pad], 0) << pad;
  EXPECT_EQ(DecodeConfig(bytes), Sample());
}

// Encoding cuts each text to its room: 70 letters to 60, the server name's 23 to 10, and 25 to 20.
TEST(ConfigRecord, LongTextsAreCutToTheirRoom) {
  ConfigData c;
  c.UserName = std::string(70, 'u');
  c.DedicatedServerName = "a-very-long-server-name";
  c.TeamName = std::string(25, 't');
  ConfigData back = DecodeConfig(EncodeConfig(c));
  EXPECT_EQ(back.UserName, std::string(60, 'u'));
  EXPECT_EQ(back.DedicatedServerName, "a-very-lon");
  EXPECT_EQ(back.TeamName, std::string(20, 't'));
}

// A length byte beyond its room is capped at the room (255 to 60, 200 to 10, 21 to 20), so a
// damaged length never reads into the next field.
TEST(ConfigRecord, DamagedLengthBytesStayInsideTheirFields) {
  auto bytes = EncodeConfig(Sample());
  bytes[0] = 255;    // UserName claims 255 bytes
  bytes[149] = 200;  // DedicatedServerName claims 200
  bytes[160] = 21;
  ConfigData c = DecodeConfig(bytes);
  EXPECT_EQ(c.UserName.size(), 60u);
  EXPECT_EQ(c.DedicatedServerName.size(), 10u);
  EXPECT_EQ(c.TeamName.size(), 20u);
  EXPECT_EQ(c.MaxCrawlers, 100);  // the other fields are unaffected
}

// The five letters of alice still stand in the room, and a zero length byte must not read them.
TEST(ConfigRecord, EmptyLengthReadsEmptyWhateverTheRoomHolds) {
  auto bytes = EncodeConfig(Sample());
  bytes[0] = 0;
  EXPECT_EQ(DecodeConfig(bytes).UserName, "");
}

// The failure's code; its report goes to why.
int ReadConfigCode(std::string* why = nullptr) {
  // Gives 0 when ReadConfig returns. Only EInOutError is caught, so any other exception fails the
  // test rather than giving a code.
  try {
    ReadConfig();
  } catch (const EInOutError& e) {
    if (why) *why = ConfigReadFailure();
    return e.ErrorCode();
  }
  return 0;
}

TEST(ReadConfig, FileSizesAndFailures) {
  test::ScopedWorkDir dir;
  std::string why;
  EXPECT_EQ(ReadConfigCode(&why), 2);
  EXPECT_EQ(why, "the settings file Config.bin can't be read (File not found)");

  auto bytes = EncodeConfig(Sample());
  std::string record(reinterpret_cast<char*>(bytes.data()), bytes.size());
  // The file is one byte short of the record.
  test::WriteFileBytes("Config.bin", record.substr(0, 183));
  EXPECT_EQ(ReadConfigCode(&why), 100);
  EXPECT_EQ(why, "the settings file Config.bin can't be read (Read beyond end of file)");

  test::WriteFileBytes("Config.bin", record);
  EXPECT_EQ(ReadConfigCode(), 0);
  EXPECT_EQ(Config, Sample());

  // Config is cleared first, so the match below shows that this read filled it, not the previous
  // one.
  Config = ConfigData{};
  test::WriteFileBytes("Config.bin", record + "trailing bytes are ignored");
  EXPECT_EQ(ReadConfigCode(), 0);
  EXPECT_EQ(Config, Sample());

  ::chmod("Config.bin", 0444);
  // Mode 0444 leaves the file readable, yet the read must still fail with 5.
  EXPECT_EQ(ReadConfigCode(&why), 5);
  EXPECT_EQ(why, "the settings file Config.bin can't be read (File access denied)");
}

// What is no regular file under the name is refused at once, never read: a
// FIFO would hold the program's start in its read for good.
TEST(ReadConfig, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  test::ScopedWorkDir dir;
  struct Kind {
    const char* what;
    std::function<void()> make;
    std::string why;
  };
  const Kind kinds[] = {
      {"a FIFO", [] { ASSERT_EQ(::mkfifo("Config.bin", 0600), 0); }, "File access denied"},
      {"a link to a FIFO",
       [] {
         ASSERT_EQ(::mkfifo("settings.fifo", 0600), 0);
         ASSERT_EQ(::symlink("settings.fifo", "Config.bin"), 0);
       },
       "File access denied"},
      {"a folder", [] { ASSERT_EQ(::mkdir("Config.bin", 0700), 0); }, "Invalid filename"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    // Both names are cleared each round, because a round leaves a FIFO, a link or a folder behind.
    std::filesystem::remove_all("Config.bin");
    std::filesystem::remove_all("settings.fifo");
    // An ASSERT inside make returns only from the lambda, so the round goes on to the read anyway.
    kind.make();
    // The read runs on its own thread. A read stuck on a FIFO then costs this test 10 s instead of
    // hanging the whole run.
    auto read = std::async(std::launch::async, [] {
      std::string why;
      ReadConfigCode(&why);
      return why;
    });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits on it";
      // Let the read end: a writer gives it a whole record.
      const auto bytes = EncodeConfig(Sample());
      // Opening the FIFO for writing releases a reader blocked in its open, and a whole record
      // lets its read finish, so read.get() below can return.
      int fd = ::open("Config.bin", O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
      ::close(fd);
    }
    EXPECT_EQ(read.get(), "the settings file Config.bin can't be read (" + kind.why + ")");
  }
}

// The scripts write Config.bin through scripts/records/config_record.py; the
// programs must read exactly what it means.
struct ScriptRun {
  int code = -1;
  std::string out;
};

// Wraps arg in single quotes and writes each quote inside it as '\'' so the shell joins the
// pieces: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs <source root>/<script> with args; its exit code and standard output.
ScriptRun RunScript(const std::string& script, const std::vector<std::string>& args) {
  std::string command = ShellQuoted(test::SourceRoot() + "/" + script);
  for (const std::string& arg : args) command += " " + ShellQuoted(arg);
  ScriptRun run;
  // Standard error is dropped, so run.out holds only the script's output. A failed popen leaves
  // code at -1.
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return run;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  const int status = ::pclose(p);
  // A script ended by a signal counts as -1, so it can never pass as success.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// With no assignments the script is expected to print every field as Name=value, one per line.
ScriptRun SetFields(const std::vector<std::string>& assignments) {
  std::vector<std::string> args{"Config.bin"};
  args.insert(args.end(), assignments.begin(), assignments.end());
  return RunScript("scripts/records/config_record.py", args);
}

// Compares field by field so a failure names the field, where the layout test compares whole
// records.
void ExpectFields(const ConfigData& got, const ConfigData& want) {
  EXPECT_EQ(got.UserName, want.UserName);
  EXPECT_EQ(got.UserPassword, want.UserPassword);
  EXPECT_EQ(got.StartAtStart, want.StartAtStart);
  EXPECT_EQ(got.CrawlWhenUse, want.CrawlWhenUse);
  EXPECT_EQ(got.CrawlWhenIdle, want.CrawlWhenIdle);
  EXPECT_EQ(got.IdleTimeToChange, want.IdleTimeToChange);
  EXPECT_EQ(got.MinimizeToStatusBar, want.MinimizeToStatusBar);
  EXPECT_EQ(got.MaxCrawlers, want.MaxCrawlers);
  EXPECT_EQ(got.CrawlerRestartTime, want.CrawlerRestartTime);
  EXPECT_EQ(got.DedicatedServer, want.DedicatedServer);
  EXPECT_EQ(got.DedicatedServerName, want.DedicatedServerName);
  EXPECT_EQ(got.TeamName, want.TeamName);
}

std::string Encoded(const ConfigData& c) {
  auto bytes = EncodeConfig(c);
  return std::string(bytes.begin(), bytes.end());
}

// prepare-workdir.sh must write the record of test::WorkDirDefaults byte for byte, not just one
// that reads back the same.
TEST(ConfigScripts, ReadConfigReadsTheWorkDirectoryDefaults) {
  test::ScopedWorkDir dir;
  ASSERT_EQ(RunScript("scripts/prepare-workdir.sh", {dir.Path()}).code, 0);
  ASSERT_EQ(ReadConfigCode(), 0);
  const ConfigData defaults = test::WorkDirDefaults();
  ExpectFields(Config, defaults);
  EXPECT_EQ(test::ReadFileBytes("Config.bin"), Encoded(defaults));
}

TEST(ConfigScripts, EveryFieldLandsWhereReadConfigLooks) {
  test::ScopedWorkDir dir;
  // Fifty-nine letters and one more fill UserName's 60-byte room exactly, so no cut can hide a
  // misplaced byte.
  const std::string name = std::string(59, 'u') + "\xF8";  // the full room, the last a Windows-1252 letter
  // 70000 needs more than two bytes, and the int32 extremes test sign and width. The server name's
  // 15 letters are cut to 10 and the team's 25 to 20.
  ASSERT_EQ(SetFields({"UserName=" + name, "UserPassword=p\xE5ss", "StartAtStart=1", "CrawlWhenUse=3",
                       "CrawlWhenIdle=70000", "IdleTimeToChange=-1", "MinimizeToStatusBar=true",
                       "MaxCrawlers=2147483647", "CrawlerRestartTime=-2147483648", "DedicatedServer=1",
                       "DedicatedServerName=server-name-cut", "TeamName=" + std::string(25, 't')})
                .code,
            0);
  ConfigData want;
  want.UserName = name;
  want.UserPassword = "p\xE5ss";
  want.StartAtStart = true;
  want.CrawlWhenUse = 3;
  want.CrawlWhenIdle = 70000;
  want.IdleTimeToChange = -1;
  want.MinimizeToStatusBar = true;
  want.MaxCrawlers = 2147483647;
  want.CrawlerRestartTime = INT32_MIN;
  want.DedicatedServer = true;
  want.DedicatedServerName = "server-nam";
  want.TeamName = std::string(20, 't');
  ASSERT_EQ(ReadConfigCode(), 0);
  ExpectFields(Config, want);
  // Pads zero and true stored as 1: the very bytes the settings writer makes.
  EXPECT_EQ(test::ReadFileBytes("Config.bin"), Encoded(want));

  // Setting some fields keeps the others, as the demo and the fault suite expect.
  ASSERT_EQ(SetFields({"TeamName=Beta", "StartAtStart=0"}).code, 0);
  want.TeamName = "Beta";
  want.StartAtStart = false;
  ASSERT_EQ(ReadConfigCode(), 0);
  ExpectFields(Config, want);

  // An unknown field, a word, and 2147483648 (one past the int32 maximum) must each fail. Each
  // failure must leave the file's bytes unchanged.
  EXPECT_NE(SetFields({"NoSuchField=1"}).code, 0);
  EXPECT_NE(SetFields({"MaxCrawlers=many"}).code, 0);
  EXPECT_NE(SetFields({"MaxCrawlers=2147483648"}).code, 0);
  EXPECT_EQ(test::ReadFileBytes("Config.bin"), Encoded(want));
}

TEST(ConfigScripts, TheScriptsReadWhatTheProgramsWrite) {
  test::ScopedWorkDir dir;
  ConfigData c = Sample();
  c.UserName = "\xE5se\x81";  // 0x81 has no letter in Windows-1252 and still comes back as it was
  c.TeamName = std::string(20, 't');
  std::string bytes = Encoded(c);
  bytes[160] = '\xFF';  // a damaged length byte stays inside its field
  test::WriteFileBytes("Config.bin", bytes);
  // With no assignments the script must print the damaged team name cut to its 20-byte room.
  const ScriptRun run = SetFields({});
  ASSERT_EQ(run.code, 0);
  EXPECT_EQ(run.out,
            "UserName=\xE5se\x81\nUserPassword=secret\nStartAtStart=1\nCrawlWhenUse=2\nCrawlWhenIdle=20\n"
            "IdleTimeToChange=300\nMinimizeToStatusBar=1\nMaxCrawlers=100\nCrawlerRestartTime=30\n"
            "DedicatedServer=1\nDedicatedServerName=box1\nTeamName=" +
                std::string(20, 't') + "\n");

  // A record one byte short must fail the script, just as it fails ReadConfig with code 100.
  test::WriteFileBytes("Config.bin", bytes.substr(0, 183));
  EXPECT_NE(SetFields({}).code, 0);
}

}  // namespace
}  // namespace tov

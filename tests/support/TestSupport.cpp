#include "tests/support/TestSupport.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/Files.h"
#include "platform/Threads.h"

namespace tov::test {

namespace {
std::atomic<uint64_t> g_requested{0};

void Fast(uint32_t ms) {
  g_requested += ms;
  // 10 s become 1 ms; every sleep still yields, so pollers do not spin.
  timespec ts{0, static_cast<long>(ms) * 100L + 1000L};
  nanosleep(&ts, nullptr);
}

// A folder a test program needs: absolute path, or empty with why not.
struct Folder {
  std::string path;
  std::string fault;
  bool named = false;  // by its variable rather than by the build
};

// `marker`, when given, is a file the folder must hold to be the one meant.
Folder FindFolder(const char* variable, const char* built, const char* what, const char* marker = nullptr) {
  const char* set = std::getenv(variable);
  const bool by_variable = set != nullptr;
  const std::string value = by_variable ? set : built;
  const std::string source = by_variable ? std::string(variable) + "=" + value : "the build's " + value;
  const std::string remedy = std::string("; set ") + variable + " to " + what;
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(value, ec);
  if (ec || !std::filesystem::is_directory(path, ec)) return {"", source + " is no folder" + remedy, by_variable};
  if (marker != nullptr && !std::filesystem::is_regular_file(path / marker, ec)) {
    return {"", source + " holds no " + marker + remedy, by_variable};
  }
  return {path.string(), "", by_variable};
}

const Folder& SourceRootFolder() {
  static const Folder folder =
      FindFolder("TOV_SOURCE_ROOT", TOV_BUILT_SOURCE_ROOT, "the top of the source tree", "tests/support/TestSupport.h");
  return folder;
}

const Folder& BinDirFolder() {
  static const Folder folder = FindFolder("TOV_BIN_DIR", TOV_BUILT_BIN_DIR, "the folder of the built programs");
  return folder;
}

[[noreturn]] void Stop(const Folder& folder) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, folder.fault.c_str());
  std::_Exit(2);
}

// Before main, so a relative variable means the directory the program
// started in, whatever the tests do with theirs later, and a variable that
// names the wrong folder stops the program before its first case rather
// than in each case that needs it. What the build named is judged only when
// a case asks for it, so a program that needs neither runs without them.
[[maybe_unused]] const bool g_folders_found = [] {
  for (const Folder* folder : {&SourceRootFolder(), &BinDirFolder()}) {
    if (folder->named && folder->path.empty()) Stop(*folder);
  }
  return true;
}();

const std::string& PathOrStop(const Folder& folder) {
  if (folder.path.empty()) Stop(folder);
  return folder.path;
}
}  // namespace

std::string SourceRoot() { return PathOrStop(SourceRootFolder()); }
std::string BinDir() { return PathOrStop(BinDirFolder()); }

ScopedWorkDir::ScopedWorkDir() : previous_(GetCurrentDir()) {
  std::string templ = (std::filesystem::temp_directory_path() / "tovtest-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

ScopedWorkDir::~ScopedWorkDir() {
  if (::chdir(previous_.c_str()) != 0) {
  }
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedUmask::ScopedUmask(unsigned mask) : previous_(::umask(static_cast<mode_t>(mask))) {}
ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(previous_)); }

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    previous_ = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), previous_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

unsigned KindOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

std::string WriteShellScript(const std::string& path, const std::string& body) {
  WriteFileBytes(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string CopyOfSleep(const std::string& path) {
  std::filesystem::copy_file("/bin/sleep", path);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string ProgramOf(int pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

int PermissionsOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

FastSleep::FastSleep() { SetSleepFunction(&Fast); }
FastSleep::~FastSleep() { SetSleepFunction(nullptr); }
uint64_t FastSleep::RequestedMs() { return g_requested.load(); }

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::string text = ReadFileBytes(path);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> ErrorLogMessages(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : ReadLines(path)) {
    size_t at = line.find(": ");  // the time holds colons, but none followed by a blank
    out.push_back(at == std::string::npos ? line : line.substr(at + 2));
  }
  return out;
}

}  // namespace tov::test

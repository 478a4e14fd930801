/*
 * Gives each test a private link directory through TOV_IPC_DIR, builds folders that the link
 * programs must refuse, and reads the shared trace buffer. TraceLines walks the buffer's
 * size-prefixed entries. TraceCount counts the texts equal to a line, and WaitForTrace polls that
 * count through WaitUntil with a limit of 10000.
 */
#include "tests/common/LinkTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/IpcLink.h"
#include "platform/ByteCodec.h"

namespace tov::test {

// Overwriting is on, so a value left from an earlier test never wins, and every program started
// afterwards inherits this directory.
PrivateLinkDir::PrivateLinkDir() : ipc_dir_(work_.Path() + "/ipc") { ::setenv("TOV_IPC_DIR", ipc_dir_.c_str(), 1); }

namespace {

bool OtherUsersFolder(const std::string& path) {
  // Only root can give a folder away; nobody (65534) stands for the squatter.
  return ::geteuid() == 0 && ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), 65534, 65534) == 0;
}

bool FolderOpenToOthers(const std::string& path) {
  // The mode is set by chmod after mkdir because mkdir's mode is reduced by the umask; 01777 lets
  // every user write, with the sticky bit.
  return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), 01777) == 0;
}

bool LinkToOwnFolder(const std::string& path) {
  const std::string real = path + "-real";
  return ::mkdir(real.c_str(), 0700) == 0 && ::symlink(real.c_str(), path.c_str()) == 0;
}

}  // namespace

void ForEachUnusableLinkFolder(const std::string& root,
                               const std::function<void(const std::string& path, const std::string& what)>& check) {
  struct Folder {
    const char* what;
    bool (*make)(const std::string& path);
  };
  const Folder folders[] = {
      {"belongs to another user", &OtherUsersFolder},
      {"can be written by other users", &FolderOpenToOthers},
      {"is not a folder", &LinkToOwnFolder},
  };
  const std::string home = root + "/home";
  ::mkdir(home.c_str(), 0755);
  // With XDG_RUNTIME_DIR unset, the programs fall back to the folder in HOME, which is the unmoved
  // case.
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv home_env("HOME", home.c_str());
  int n = 0;
  for (const Folder& folder : folders) {
    for (bool moved : {true, false}) {
      const std::string path = moved ? root + "/moved-" + std::to_string(++n) : home + "/.tovrane-link";
      SCOPED_TRACE(path + " " + folder.what);
      if (!folder.make(path)) {
        std::printf("skipped: a folder that %s (needs root)\n", folder.what);
        continue;
      }
      // A null value unsets TOV_IPC_DIR, so the fallback in HOME is used.
      ScopedEnv where("TOV_IPC_DIR", moved ? path.c_str() : nullptr);
      check(path, folder.what);
      // The unmoved path is the same for every kind of folder, so it must be removed before the
      // next make can mkdir it.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
}

std::vector<std::string> TraceLines() {
  TSharedMem mem("TRACE_BUFFER", TIPCTracer::kBufferSize);
  std::span<const uint8_t> bytes = mem.Bytes();
  uint32_t used = ByteReader(bytes).GetU32();
  std::vector<std::string> lines;
  uint32_t at = 4;
  // Each entry needs at least an 8-byte header (size and counter), and the used offset must lie
  // within the mapped bytes.
  while (at + 8 <= used && used <= bytes.size()) {
    ByteReader r(bytes.subspan(at, used - at));
    uint32_t size = r.GetU32();
    // A size below the entry overhead or past the used end stops the walk instead of reading
    // garbage.
    if (size < TIPCTracer::kEntryOverhead || size > used - at) break;
    r.GetU32();  // counter
    std::string text = r.GetBytes(size - TIPCTracer::kEntryOverhead + 12);
    lines.push_back(text);
    at += size;
  }
  return lines;
}

int TraceCount(const std::string& line) {
  int n = 0;
  for (const std::string& l : TraceLines()) n += l == line ? 1 : 0;
  return n;
}

bool WaitForTrace(const std::string& line, int n) {
  return WaitUntil([&] { return TraceCount(line) >= n; }, 10000);
}

}  // namespace tov::test

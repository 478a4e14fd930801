#include "crawler/SideFileQueue.h"

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "crawler/CrawlerEngine.h"
#include "crawler/EngineState.h"
#include "platform/Files.h"

namespace tov {

std::string SideFileName(const std::string& storage) { return PathJoin(PathJoin(WorkDir, SideFileFolder), storage); }

namespace {

void MoveAsideForFreshFile(const std::string& path, const std::string& why, const std::string& storage) {
  MoveSideFileAside(path, why + "; new entries for " + storage + " go to a fresh file");
}

// Safeguard: take-up destroys nothing. New entries are never appended behind, nor sent with, bytes the
// take-up could not read.
// Run when an address gets its slot, before anything is written to its file.
void MoveLeftAloneFilesAside(const std::string& storage) {
  auto it = EngineState.SideFilesLeftAlone.find(storage);
  if (it == EngineState.SideFilesLeftAlone.end()) return;
  for (const LeftAloneSideFile& f : it->second) {
    if (!NameInUse(f.Path)) continue;  // gone meanwhile
    try {
      MoveAsideForFreshFile(f.Path, f.Why, storage);
    } catch (const EInOutError& e) {
      CallErrorLogProc("Cant move side file " + f.Path + " aside: " + e.Message());
    }
  }
  EngineState.SideFilesLeftAlone.erase(it);
}

// A take-up that failed is tried again at most this often: each try reads
// every entry head of the file, and appends and the sender keep asking.
constexpr auto kTakeUpRetryInterval = std::chrono::seconds(1);

// What became of one try to take up a file found under an address's name.
struct TakeUp {
  enum { Taken, LeftAlone, Waits } Result = LeftAlone;
  int32_t Entries = 0;  // Taken: its whole entries, to which it was cut back
  int Code = 0;         // Waits: the failure's input/output error code
};

// Checks a file found under a storage address's name. A file that is no
// queue file is logged and noted to be moved aside. One whose check failed
// for a fault outside it (no access, no room, an I/O error) is as it was,
// and waits; only a first try logs that failure.
TakeUp TryTakeUp(const std::string& server, const std::string& path, bool first) {
  TakeUp out;
  try {
    SideFileCheck check = CheckSideFile(path);
    if (!check.LeftAlone.empty()) {
      CallErrorLogProc("Not a side file, left alone: " + path + " (" + check.LeftAlone + ")");
      EngineState.SideFilesLeftAlone[server].push_back({path, check.LeftAlone});
      return out;
    }
    out.Result = TakeUp::Taken;
    out.Entries = static_cast<int32_t>(check.EntryEnds.size());
  } catch (const EInOutError& e) {
    if (first) CallErrorLogProc("Cant take up side file " + path + ": " + e.Message());
    out.Result = TakeUp::Waits;
    out.Code = e.ErrorCode();
  }
  return out;
}

// The slot an address holds; SideFileSlots.size() when it has none.
size_t SlotOf(const std::string& storage) {
  for (size_t i = 0; i < SideFileSlots.size(); ++i) {
    if (SideFileSlots[i].Used && SideFileSlots[i].Server == storage) return i;
  }
  return SideFileSlots.size();
}

// Tries an open whose file turned out to be another name's gets before the
// append gives up (and its page waits to be tried again).
constexpr int kQueueFileOpenTries = 3;

// Safeguard: one name only. An append writes through no link and into no file with a second name, even one
// planted under the queue file's name while the crawler runs: that is moved aside, and a fresh file begun.
// The open file is what is judged, so a name planted between the look and the open is never written.
// A file that cannot be moved aside raises, so nothing is written into it.
TFile OpenQueueFile(const std::string& path, const std::string& storage) {
  for (int attempt = 0; attempt < kQueueFileOpenTries; ++attempt) {
    if (const std::string why = SideFileNameFault(path); !why.empty()) MoveAsideForFreshFile(path, why, storage);
    TFile file = TFile::OpenAppendRegular(path);
    if (OpenSideFileFault(file, path).empty()) return file;
  }
  throw EInOutError(IoCodeFromErrno(EBUSY));  // held by another name all along
}

}  // namespace

bool IsValidStorageAddress(std::string_view address) {
  if (address.empty() || address.front() == '.') return false;
  for (char c : address) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':';
    if (!ok) return false;
  }
  return true;
}

void CloseSideFileHandle(size_t index) {
  if (index < EngineState.SideFileOpenFiles.size()) EngineState.SideFileOpenFiles[index] = TFile();
}

void InitSideFileQueue() {
  std::lock_guard<std::mutex> lock(SideFileQueueLock);
  for (TFile& file : EngineState.SideFileOpenFiles) file = TFile();
  EngineState.SideFilesLeftAlone.clear();
  EngineState.SideFilesWaiting.clear();
  SideFileSlots.resize(SideFileInitialSlots);
  for (auto& slot : SideFileSlots) {
    slot.Used = false;
    slot.Count = 0;
    slot.Server.clear();
  }
}

size_t ChooseSideFileSlot(const std::string& storage) {
  if (const size_t held = SlotOf(storage); held < SideFileSlots.size()) return held;
  MoveLeftAloneFilesAside(storage);
  // Slots are claimed in order and never given up, so the first free one
  // follows every claimed one.
  for (size_t i = 0; i < SideFileSlots.size(); ++i) {
    FileInfo& slot = SideFileSlots[i];
    if (!slot.Used) {
      slot.Used = true;
      slot.Server = storage;
      return i;
    }
  }
  SideFileSlots.push_back(FileInfo{true, storage, {}, 0});
  return SideFileSlots.size() - 1;
}

namespace {

// Counts a file taken up in its address's slot (claimed when it has none).
void CountTakenUp(const std::string& server, const std::string& path, int32_t entries) {
  FileInfo& slot = SideFileSlots[ChooseSideFileSlot(server)];
  slot.FileName = SideFileName(server);
  slot.Count += entries;
  SideFilePending += entries;
  CallLogProc("Taking up " + std::to_string(entries) + " entries left in " + path);
}

// The file under path whose take-up waits; nullptr when there is none.
const WaitingSideFile* SideFileWaiting(const std::string& path) {
  for (const auto& [server, files] : EngineState.SideFilesWaiting) {
    for (const WaitingSideFile& w : files) {
      if (w.Path == path) return &w;
    }
  }
  return nullptr;
}

}  // namespace

void TakeUpSideFiles() {
  namespace fs = std::filesystem;
  const std::string folder = PathJoin(WorkDir, SideFileFolder);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;  // no folder: nothing was left
  std::vector<std::string> names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  // Held for the whole take-up: the sender must not pick up a file that is
  // still being checked here.
  std::lock_guard<std::mutex> lock(SideFileQueueLock);
  struct TakenUp {
    std::string Server;
    std::string Path;
    int32_t Entries;
  };
  std::vector<TakenUp> taken;
  for (const std::string& name : names) {
    if (IsKeptSideFileName(name)) continue;  // logged when it was made
    std::string server = name;
    if (name.ends_with(SendingSuffix)) server.resize(name.size() - std::string_view(SendingSuffix).size());
    const std::string path = PathJoin(folder, name);
    if (!IsValidStorageAddress(server)) {
      CallErrorLogProc("Not a side file, left alone: " + path);
      continue;
    }
    const TakeUp t = TryTakeUp(server, path, true);
    if (t.Result == TakeUp::Taken) taken.push_back({server, path, t.Entries});
    // Safeguard: take-up retried. A passing fault (no access, no room) parks nothing: the file waits under
    // its name and is taken up once it can be.
    if (t.Result == TakeUp::Waits) {
      EngineState.SideFilesWaiting[server].push_back(
          {path, t.Code, std::chrono::steady_clock::now() + kTakeUpRetryInterval});
    }
  }
  // Claimed only now, so that what was left alone beside a file taken up is
  // moved aside whatever the order of the names.
  for (const TakenUp& t : taken) CountTakenUp(t.Server, t.Path, t.Entries);
}

bool TakeUpWaitingSideFiles(const std::string& storage) {
  auto it = EngineState.SideFilesWaiting.find(storage);
  if (it == EngineState.SideFilesWaiting.end()) return true;
  std::vector<WaitingSideFile>& waiting = it->second;
  const auto now = std::chrono::steady_clock::now();
  for (auto w = waiting.begin(); w != waiting.end();) {
    if (now < w->NextTry) {
      ++w;
      continue;
    }
    TakeUp t;  // gone meanwhile: nothing to take up
    if (NameInUse(w->Path)) t = TryTakeUp(storage, w->Path, false);
    if (t.Result == TakeUp::Waits) {
      w->Code = t.Code;
      w->NextTry = now + kTakeUpRetryInterval;
      ++w;
      continue;
    }
    if (t.Result == TakeUp::Taken) {
      CallErrorLogProc("Side file " + w->Path + " taken up after all: " + std::to_string(t.Entries) + " entries");
      CountTakenUp(storage, w->Path, t.Entries);
    }
    w = waiting.erase(w);
  }
  if (waiting.empty()) EngineState.SideFilesWaiting.erase(it);
  // What the take-up left alone goes aside before the address's next append.
  if (SlotOf(storage) < SideFileSlots.size()) MoveLeftAloneFilesAside(storage);
  return EngineState.SideFilesWaiting.count(storage) == 0;
}

void TakeUpWaitingSideFiles() {
  std::vector<std::string> servers;
  for (const auto& [server, files] : EngineState.SideFilesWaiting) servers.push_back(server);
  for (const std::string& server : servers) TakeUpWaitingSideFiles(server);
}

bool SideFileWaits(const std::string& path) { return SideFileWaiting(path) != nullptr; }

void AddToSideFileQueue(const ThumbnaleData& rec, bool logOpenFailure) {
  const std::string storage = rec.Storage.str();
  // Safeguard: address names a file. An address that could not name a file in sqtemp (a path, say) is refused.
  if (!IsValidStorageAddress(storage)) {
    CallErrorLogProc("Entry for " + rec.Url.str() + " not queued: storage address \"" + storage +
                     "\" cannot name a side file");
    return;
  }
  // Built before the lock is taken; the lock covers only the table and the file.
  const std::string entry = EncodeSideFileEntry(rec);

  std::lock_guard<std::mutex> lock(SideFileQueueLock);
  // Safeguard: take-up retried. No entry goes behind bytes that were not checked: while the address's file
  // cannot be taken up, its entries wait with their pages.
  if (!TakeUpWaitingSideFiles(storage)) {
    if (const WaitingSideFile* w = SideFileWaiting(SideFileName(storage))) {
      if (logOpenFailure) CallErrorLogProc("cant write to SideFileQueue, file " + w->Path + " is locked.");
      throw EInOutError(w->Code);
    }
  }
  const size_t index = ChooseSideFileSlot(storage);
  FileInfo& slot = SideFileSlots[index];
  slot.Count += 1;
  SideFilePending += 1;
  slot.FileName = SideFileName(storage);

  TFile once;
  TFile& file = index < EngineState.SideFileOpenFiles.size() ? EngineState.SideFileOpenFiles[index] : once;
  try {
    // A file deleted or replaced behind the queue's back would swallow what
    // follows, and one that got a second name meanwhile would write into that
    // name's file too: either is opened afresh, after a look at its name.
    if (file.IsOpen() && !OpenSideFileFault(file, slot.FileName).empty()) file = TFile();
    if (!file.IsOpen()) {
      try {
        file = OpenQueueFile(slot.FileName, storage);
      } catch (const EInOutError&) {
        if (logOpenFailure) CallErrorLogProc("cant write to SideFileQueue, file " + slot.FileName + " is locked.");
        throw;
      }
    }
    const int64_t whole = file.Size();
    try {
      file.Write(entry);
    } catch (...) {
      // Safeguard: partial append cut. Leave no partial entry behind for later appends to follow.
      try {
        file.Truncate(whole);
      } catch (...) {
      }
      throw;
    }
  } catch (...) {
    // Count only what the file holds (the caller keeps the page), and open
    // it afresh next time.
    slot.Count -= 1;
    SideFilePending -= 1;
    file = TFile();
    throw;
  }
  if (&file == &once) file.Close();
}

}  // namespace tov

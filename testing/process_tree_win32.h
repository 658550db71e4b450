#pragma once
// Test support on Windows: the processes running below one process, as the stop and the job
// must end them, and a bounded wait for their end.

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/timer.h"
#include "base/win32.h"

namespace brellox::testing {

// A process started below another, held open so that its end can be waited for.
struct Proc {
  DWORD pid, parent;
  std::string name;
  HANDLE h;
};

// Everything running below root, its children and theirs.
inline std::vector<Proc> Below(DWORD root) {
  std::vector<PROCESSENTRY32W> all;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    return {};
  }
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    all.push_back(e);
  }
  CloseHandle(snap);
  std::vector<DWORD> tree{root};
  std::vector<Proc> out;
  for (size_t i = 0; i < tree.size(); i++) {
    for (const auto& p : all) {
      if (p.th32ParentProcessID == tree[i] && p.th32ProcessID != root) {
        tree.push_back(p.th32ProcessID);
        HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, p.th32ProcessID);
        if (h != nullptr) {
          out.push_back(
              {p.th32ProcessID, p.th32ParentProcessID, brellox::win32::Narrow(p.szExeFile), h});
        }
      }
    }
  }
  return out;
}

// The names of those of procs still running after limit; closes their handles.
inline std::vector<std::string> StillRunning(std::vector<Proc>& procs, Duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> left;
  for (auto& p : procs) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (WaitForSingleObject(p.h, static_cast<DWORD>(std::max<int64_t>(rest.count(), 0))) !=
        WAIT_OBJECT_0) {
      left.push_back(p.name);
    }
    CloseHandle(p.h);
  }
  procs.clear();
  return left;
}

}  // namespace brellox::testing

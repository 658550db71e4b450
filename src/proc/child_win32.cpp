// Children on Windows: CreateProcessW with three pipes, bound to a job object that ends the
// whole process tree when its last handle closes, with the companion or at the end of Wait.
//
// The child starts suspended and runs only once it is in the job: a CLI may start programs of its
// own in its first moments (codex ships helper programs beside it), and one started before the
// assignment would be outside the job and outlive a stop or the companion. It starts without a
// console window too: the companion has none to share when the browser starts it, and each CLI
// start would otherwise flash one on the user's desktop.

#include <windows.h>

#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/win32.h"
#include "proc/child.h"
#include "proc/win32.h"

namespace brellox::proc {

using jobHandle = HANDLE;  // null when no job could be attached

struct Child::Os {
  HANDLE process = nullptr;
  std::mutex mu;  // guards job against its release while a stop level uses it
  jobHandle job = nullptr;
};

namespace {

// The child's process tree in a job that kills it on close. Any failure leaves the child
// without a job; the stop levels then end the child process alone.
jobHandle attach(DWORD pid) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) {
    return nullptr;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  static_assert(sizeof(void*) != 8 || sizeof(info) == 144);
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    CloseHandle(job);
    return nullptr;
  }
  HANDLE proc = OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, pid);
  if (proc == nullptr) {
    CloseHandle(job);
    return nullptr;
  }
  BOOL ok = AssignProcessToJobObject(job, proc);
  CloseHandle(proc);
  if (!ok) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

struct Pipes {
  HANDLE childIn = nullptr, in = nullptr;
  HANDLE out = nullptr, childOut = nullptr;
  HANDLE err = nullptr, childErr = nullptr;

  void closeChildEnds() {
    for (HANDLE* h : {&childIn, &childOut, &childErr}) {
      if (*h != nullptr) {
        CloseHandle(*h);
        *h = nullptr;
      }
    }
  }
  void closeAll() {
    closeChildEnds();
    for (HANDLE* h : {&in, &out, &err}) {
      if (*h != nullptr) {
        CloseHandle(*h);
        *h = nullptr;
      }
    }
  }
};

// A pipe whose child end alone is inheritable.
Result<void> makePipe(HANDLE& read, HANDLE& write, bool childReads) {
  auto p = io::NewPipe();
  if (!p) {
    return std::unexpected(p.error());
  }
  read = reinterpret_cast<HANDLE>(p->r.Release());
  write = reinterpret_cast<HANDLE>(p->w.Release());
  HANDLE theirs = childReads ? read : write;
  if (!SetHandleInformation(theirs, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return std::unexpected(Error::Wrap("pipe: ", win32::LastError(GetLastError())));
  }
  return {};
}

}  // namespace

void Child::OsDelete::operator()(Os* os) const {
  delete os;
}

Result<std::shared_ptr<Child>> Start(const std::string& exe, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, const std::string& dir) {
  std::wstring wexe = win32::Widen(exe);
  std::wstring cmd;
  brellox::win32::AppendArg(cmd, wexe);
  for (const auto& a : args) {
    brellox::win32::AppendArg(cmd, win32::Widen(a));
  }
  if (auto fits = brellox::win32::CommandLineFits(cmd); !fits) {
    return std::unexpected(Error::Wrap("fork/exec " + exe + ": ", fits.error()));
  }
  // Exactly the given environment: nothing of the companion's is added.
  auto block = brellox::win32::EnvironmentBlock(env);
  if (!block) {
    return Failf("fork/exec {}: {}", exe, block.error().Text());
  }
  std::wstring wdir = win32::Widen(dir);
  if (!wdir.empty()) {
    DWORD a = GetFileAttributesW(wdir.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      DWORD e = a == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
      return std::unexpected(brellox::win32::PathError("chdir", PathFromUTF8(dir), e));
    }
  }

  Pipes p;
  for (auto [r, w, childReads] :
       {std::tuple{&p.childIn, &p.in, true}, std::tuple{&p.out, &p.childOut, false},
        std::tuple{&p.err, &p.childErr, false}}) {
    auto made = makePipe(*r, *w, childReads);
    if (!made) {
      p.closeAll();
      return std::unexpected(made.error());
    }
  }

  // Only the three pipe ends reach the child, whatever else of the companion's is inheritable
  // (another child's pipes started at the same moment, for one).
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    p.closeAll();
    return std::unexpected(
        Error::Wrap("fork/exec " + exe + ": ", win32::LastError(GetLastError())));
  }
  HANDLE inherit[3] = {p.childIn, p.childOut, p.childErr};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof inherit, nullptr, nullptr)) {
    DWORD e = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    p.closeAll();
    return std::unexpected(Error::Wrap("fork/exec " + exe + ": ", win32::LastError(e)));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = p.childIn;
  si.StartupInfo.hStdOutput = p.childOut;
  si.StartupInfo.hStdError = p.childErr;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // A new process group, held until it is in its job, without a console window; the other two
  // flags only say how the environment block and the startup record are laid out.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | CREATE_NO_WINDOW |
                CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  BOOL ok = CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, block->data(),
                           wdir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi);
  DWORD startErr = ok ? 0 : GetLastError();
  DeleteProcThreadAttributeList(attrs);
  p.closeChildEnds();
  if (!ok) {
    p.closeAll();
    return std::unexpected(brellox::win32::PathError("fork/exec", PathFromUTF8(exe), startErr));
  }
  Child::OsPtr os(new Child::Os());
  os->process = pi.hProcess;
  // In the job before its first instruction, so everything it starts is in the job too.
  os->job = attach(pi.dwProcessId);
  if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    DWORD e = GetLastError();
    if (os->job != nullptr) {
      TerminateJobObject(os->job, 1);
      CloseHandle(os->job);
    } else {
      TerminateProcess(pi.hProcess, 1);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    p.closeAll();
    return std::unexpected(brellox::win32::PathError("fork/exec", PathFromUTF8(exe), e));
  }
  CloseHandle(pi.hThread);
  return std::make_shared<Child>(
      std::move(os), static_cast<int64_t>(pi.dwProcessId), reinterpret_cast<NativeHandle>(p.in),
      reinterpret_cast<NativeHandle>(p.out), reinterpret_cast<NativeHandle>(p.err));
}

Child::~Child() {
  if (!waitStarted_.exchange(true)) {
    // Dropped without a wait: end its tree rather than leave a CLI running unsupervised.
    signalGroup(kKill);
    release();
  }
  if (os_->process != nullptr) {
    CloseHandle(os_->process);
  }
}

void Child::signalGroup(int level) {
  // The CLI gets no console interrupt: level 0 does nothing here.
  if (level != kTerminate && level != kKill) {
    return;
  }
  std::lock_guard lk(os_->mu);
  if (os_->job != nullptr) {
    TerminateJobObject(os_->job, 1);
    return;
  }
  if (os_->process != nullptr) {
    TerminateProcess(os_->process, 1);
  }
}

Result<void> Child::waitExit() {
  if (WaitForSingleObject(os_->process, INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(Error::Wrap("wait: ", win32::LastError(GetLastError())));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(os_->process, &code)) {
    return std::unexpected(Error::Wrap("wait: ", win32::LastError(GetLastError())));
  }
  if (code == 0) {
    return {};
  }
  auto st = std::make_shared<ExitStatus>();
  st->Code = static_cast<int>(code);
  return std::unexpected(Error::WithPayload(fmt::format("exit status {}", code), std::move(st)));
}

void Child::release() {
  std::lock_guard lk(os_->mu);
  if (os_->job == nullptr) {
    return;
  }
  TerminateJobObject(os_->job, 1);
  CloseHandle(os_->job);
  os_->job = nullptr;
}

}  // namespace brellox::proc

// The runner on Windows: CreateProcessW with overlapped pipes that one thread moves, the program
// started suspended inside a job so that a kill reaches everything it starts.

#include <windows.h>

#include <atomic>
#include <cwctype>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "base/win32.h"
#include "execx/process.h"

namespace brellox::execx {
namespace {

constexpr DWORD kReadChunk = 65536;
constexpr DWORD kPipeBuffer = 65536;

class handle {
 public:
  handle() = default;
  explicit handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  handle(handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  handle& operator=(handle&& o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~handle() { close(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void close() {
    if (h_ != nullptr) {
      CloseHandle(std::exchange(h_, nullptr));
    }
  }

 private:
  HANDLE h_ = nullptr;
};

std::optional<std::string> ownEnv(const wchar_t* name) {
  DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
  if (need == 0) {
    return std::nullopt;
  }
  std::wstring v(need, L'\0');
  DWORD got = GetEnvironmentVariableW(name, v.data(), need);
  if (got >= need) {
    return std::nullopt;
  }
  v.resize(got);
  return win32::Narrow(v);
}

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A batch file is never started. CreateProcessW hands it to cmd.exe, which parses the command
// line again by its own rules: quotes that the C runtime's rules make safe do not protect "&",
// "|" or "%" there, so an argument (a prompt, a path) could become a command of its own. The
// extension is read as Windows reads it, without trailing dots and spaces ("x.cmd." is x.cmd).
bool batchFile(std::wstring_view file) {
  while (!file.empty() && (file.back() == L'.' || file.back() == L' ')) {
    file.remove_suffix(1);
  }
  size_t slash = file.find_last_of(L"\\/:");
  size_t dot = file.find_last_of(L'.');
  if (dot == std::wstring_view::npos || (slash != std::wstring_view::npos && dot < slash)) {
    return false;
  }
  std::wstring ext(file.substr(dot));
  for (auto& c : ext) {
    c = static_cast<wchar_t>(std::towlower(c));
  }
  return ext == L".bat" || ext == L".cmd";
}

Error batchRefused(std::wstring_view file) {
  return Error(fmt::format(
      "exec: {}: a batch file is not run (cmd.exe would read its arguments as commands)",
      Quote(win32::Narrow(file))));
}

// The extensions that make a file a program, from PATHEXT, in lower case, batch files left out.
std::vector<std::wstring> programExts() {
  std::string list = ownEnv(L"PATHEXT").value_or("");
  std::vector<std::wstring> out;
  for (const auto& e : Split(ToLower(list), ";")) {
    std::wstring ext = win32::Widen(!e.empty() && e[0] == '.' ? e : "." + e);
    if (!e.empty() && !batchFile(ext)) {
      out.push_back(std::move(ext));
    }
  }
  if (out.empty()) {
    out = {L".com", L".exe"};
  }
  return out;
}

// The file itself when it has an extension, else the first with a program extension.
std::optional<std::wstring> findProgram(const std::wstring& file,
                                        const std::vector<std::wstring>& exts) {
  size_t slash = file.find_last_of(L"\\/:");
  size_t dot = file.find_last_of(L'.');
  bool hasExt = dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
  if (hasExt && isFile(file)) {
    return file;
  }
  for (const auto& ext : exts) {
    if (isFile(file + ext)) {
      return file + ext;
    }
  }
  return std::nullopt;
}

// A batch file that a lookup skipped, for an error that says why nothing was taken.
std::optional<std::wstring> skippedBatch(const std::wstring& file) {
  for (const wchar_t* ext : {L".cmd", L".bat"}) {
    if (isFile(file + ext)) {
      return file + ext;
    }
  }
  return std::nullopt;
}

// The program for a name: a path is used as it is; a bare name is looked up in the companion's
// own PATH (never in the current folder), with the extensions of PATHEXT. A batch file is
// refused, whether named or the only match of a lookup.
Result<std::wstring> lookPath(const std::string& name) {
  std::wstring wname = win32::Widen(name);
  auto exts = programExts();
  if (wname.find_first_of(L"\\/:") != std::wstring::npos) {
    auto p = findProgram(wname, exts);
    if (p && batchFile(*p)) {
      return std::unexpected(batchRefused(*p));
    }
    if (p) {
      return *p;
    }
    if (auto b = skippedBatch(wname)) {
      return std::unexpected(batchRefused(*b));
    }
    return std::unexpected(win32::PathError("fork/exec", PathFromUTF8(name), ERROR_FILE_NOT_FOUND));
  }
  std::optional<std::wstring> batch;
  for (const auto& dir : Split(ownEnv(L"PATH").value_or(""), ";")) {
    std::string_view d = dir;
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"') {
      d = d.substr(1, d.size() - 2);
    }
    if (d.empty()) {
      continue;
    }
    std::wstring base = win32::Widen(d);
    if (base.back() != L'\\' && base.back() != L'/') {
      base += L'\\';
    }
    auto p = findProgram(base + wname, exts);
    if (p && !batchFile(*p)) {
      return *p;
    }
    if (!batch) {
      batch = p ? p : skippedBatch(base + wname);
    }
  }
  if (batch) {
    return std::unexpected(batchRefused(*batch));
  }
  return std::unexpected(Error::WrapText(
      fmt::format("exec: {}: executable file not found in %PATH%", Quote(name)), ErrNotExist()));
}

}  // namespace

Result<std::wstring> environmentBlock(const std::vector<std::string>& env) {
  return win32::EnvironmentBlock(withSystemRoot(env, ownEnv(L"SYSTEMROOT")));
}

namespace {

// A pipe whose end on our side is overlapped, so that one thread can wait on both outputs, the
// input and the program at once; the child's end is an ordinary inheritable handle.
Result<std::pair<handle, handle>> makePipe(bool weRead) {
  static std::atomic<unsigned> serial{0};
  auto rnd = RandomBytes(8);
  if (!rnd) {
    return std::unexpected(rnd.error());
  }
  std::wstring name = win32::Widen(fmt::format(R"(\\.\pipe\brellox-run-{}-{}-{})",
                                               GetCurrentProcessId(), serial++, HexEncode(*rnd)));
  DWORD mode = (weRead ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
               FILE_FLAG_FIRST_PIPE_INSTANCE;
  handle ours(CreateNamedPipeW(name.c_str(), mode,
                               PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                               kPipeBuffer, kPipeBuffer, 0, nullptr));
  if (!ours) {
    return std::unexpected(Error("pipe: " + win32::SystemText(GetLastError())));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  handle theirs(CreateFileW(name.c_str(), weRead ? GENERIC_WRITE : GENERIC_READ, 0, &sa,
                            OPEN_EXISTING, 0, nullptr));
  if (!theirs) {
    return std::unexpected(Error("pipe: " + win32::SystemText(GetLastError())));
  }
  return std::pair{std::move(ours), std::move(theirs)};
}

// One overlapped transfer in flight on our end of a pipe.
struct stream {
  handle pipe;
  handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  bool pending = false;
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kReadChunk);
  std::string* out = nullptr;  // reading: where the bytes go
  std::string_view data;       // writing: what is left to write
  bool over = false;           // reading brought more than kMaxOutput

  bool open() const { return static_cast<bool>(pipe); }

  // Starts the next read or write; false when the pipe is done.
  bool start() {
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    BOOL ok;
    if (out != nullptr) {
      ok = ReadFile(pipe.get(), buf.get(), kReadChunk, nullptr, &ov);
    } else {
      if (data.empty()) {
        return false;
      }
      DWORD chunk = data.size() > kPipeBuffer ? kPipeBuffer : static_cast<DWORD>(data.size());
      ok = WriteFile(pipe.get(), data.data(), chunk, nullptr, &ov);
    }
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    // The event is set on completion, whether it completed at once or later.
    pending = true;
    return true;
  }

  // Takes the finished transfer; false when the pipe is done.
  bool finish() {
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(pipe.get(), &ov, &n, FALSE);
    pending = false;
    if (!ok) {
      return false;
    }
    if (out != nullptr) {
      if (out->size() + n > kMaxOutput) {
        out->append(buf.get(), kMaxOutput - out->size());
        over = true;
        return false;
      }
      out->append(buf.get(), n);
    } else {
      data.remove_prefix(n);
    }
    return true;
  }

  void close() {
    if (pending) {
      CancelIoEx(pipe.get(), &ov);
      DWORD n = 0;
      GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
      pending = false;
    }
    pipe.close();
  }
};

void advance(stream& s) {
  if (!s.finish() || !s.start()) {
    s.close();
  }
}

DWORD msUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  if (left <= 0) {
    return 0;
  }
  return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

// The program and whatever it started; the job when there is one, else the process alone.
struct target {
  handle process;
  handle job;
  std::atomic<bool> killed{false};

  void kill() {
    // A program that has already ended keeps its own exit code.
    if (WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      killed = true;
    }
    if (job) {
      TerminateJobObject(job.get(), 1);
    } else {
      TerminateProcess(process.get(), 1);
    }
  }
};

// Moves the pipes until the program has ended and its output is closed, or the grace after its
// end has passed; kills it at the deadline. Returns false when waiting itself failed.
bool pump(target& t, stream& out, stream& err, stream& in, Clock::time_point deadline) {
  bool exited = false;
  Clock::time_point graceEnd{};
  while (out.open() || err.open() || !exited) {
    HANDLE waits[4];
    stream* owners[4] = {};
    DWORD n = 0;
    for (stream* s : {&out, &err, &in}) {
      if (s->open()) {
        owners[n] = s;
        waits[n++] = s->event.get();
      }
    }
    DWORD processIndex = n;
    if (!exited) {
      waits[n++] = t.process.get();
    }
    DWORD timeout = INFINITE;
    if (exited) {
      timeout = msUntil(graceEnd);
      if (timeout == 0) {
        return true;
      }
    } else if (!t.killed) {
      timeout = msUntil(deadline);
      if (timeout == 0) {
        t.kill();
        continue;
      }
    }
    DWORD r = WaitForMultipleObjects(n, waits, FALSE, timeout);
    if (r == WAIT_TIMEOUT) {
      continue;
    }
    if (r >= WAIT_OBJECT_0 + n) {
      return false;
    }
    DWORD i = r - WAIT_OBJECT_0;
    if (!exited && i == processIndex) {
      exited = true;
      graceEnd = Clock::now() + kOutputGrace;
      in.close();
      continue;
    }
    advance(*owners[i]);
    if ((out.over || err.over) && !t.killed) {
      t.kill();
    }
  }
  return true;
}

// Only these handles reach the program, whatever else of the companion's is inheritable.
struct inheritList {
  std::vector<char> buf;
  HANDLE handles[3];
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;

  explicit inheritList(HANDLE in, HANDLE out, HANDLE err) : handles{in, out, err} {}
  ~inheritList() {
    if (list != nullptr) {
      DeleteProcThreadAttributeList(list);
    }
  }
  bool init() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf.resize(size);
    auto* l = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
    if (!InitializeProcThreadAttributeList(l, 1, 0, &size)) {
      return false;
    }
    list = l;
    return UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     sizeof handles, nullptr, nullptr) != 0;
  }
};

// A job without a limit: a kill reaches every process in it, and what the program leaves
// running when it ends normally goes on, as on POSIX.
handle newJob() {
  return handle(CreateJobObjectW(nullptr, nullptr));
}

}  // namespace

Result<Output> runProcess(const Token& token, const Input& in, Clock::time_point deadline) {
  if (!in.Dir.empty()) {
    DWORD a = GetFileAttributesW(win32::Widen(in.Dir).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      return std::unexpected(win32::PathError("chdir", PathFromUTF8(in.Dir), GetLastError()));
    }
    if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return std::unexpected(win32::PathError("chdir", PathFromUTF8(in.Dir), ERROR_DIRECTORY));
    }
  }
  auto program = lookPath(in.Name);
  if (!program) {
    return std::unexpected(program.error());
  }
  std::wstring cmd;
  win32::AppendArg(cmd, win32::Widen(in.Name));
  for (const auto& a : in.Args) {
    win32::AppendArg(cmd, win32::Widen(a));
  }
  if (auto fits = win32::CommandLineFits(cmd); !fits) {
    return std::unexpected(Error::Wrap("fork/exec " + in.Name + ": ", fits.error()));
  }
  std::optional<std::wstring> block;
  if (in.Env) {
    auto b = environmentBlock(*in.Env);
    if (!b) {
      return std::unexpected(b.error());
    }
    block = std::move(*b);
  }

  auto outPipe = makePipe(true);
  auto errPipe = makePipe(true);
  if (!outPipe || !errPipe) {
    return std::unexpected(!outPipe ? outPipe.error() : errPipe.error());
  }
  stream out, err, input;
  out.pipe = std::move(outPipe->first);
  err.pipe = std::move(errPipe->first);
  handle childIn;
  if (!in.Stdin.empty()) {
    auto p = makePipe(false);
    if (!p) {
      return std::unexpected(p.error());
    }
    input.pipe = std::move(p->first);
    childIn = std::move(p->second);
  } else {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    childIn = handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, 0, nullptr));
    if (!childIn) {
      return Fail("open NUL: " + win32::SystemText(GetLastError()));
    }
  }

  inheritList inherit(childIn.get(), outPipe->second.get(), errPipe->second.get());
  if (!inherit.init()) {
    return std::unexpected(win32::PathError("fork/exec", PathFromUTF8(in.Name), GetLastError()));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn.get();
  si.StartupInfo.hStdOutput = outPipe->second.get();
  si.StartupInfo.hStdError = errPipe->second.get();
  si.lpAttributeList = inherit.list;
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes a kill; without a
  // console window, which would flash on the desktop for every probe. A program that opens a
  // console of its own ("cmd" with "start" for a sign-in) still shows it.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW;
  std::wstring wdir = win32::Widen(in.Dir);
  BOOL ok = CreateProcessW(program->c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                           block ? block->data() : nullptr, wdir.empty() ? nullptr : wdir.c_str(),
                           &si.StartupInfo, &pi);
  if (!ok) {
    return std::unexpected(win32::PathError("fork/exec", PathFromUTF8(in.Name), GetLastError()));
  }
  handle thread(pi.hThread);
  target t;
  t.process = handle(pi.hProcess);
  t.job = newJob();
  if (t.job && !AssignProcessToJobObject(t.job.get(), t.process.get())) {
    t.job.close();
  }
  ResumeThread(thread.get());
  thread.close();
  // Our copies of the program's ends: once it and its children close theirs, the reads end.
  childIn.close();
  outPipe->second.close();
  errPipe->second.close();

  Output result;
  out.out = &result.Stdout;
  err.out = &result.Stderr;
  input.data = in.Stdin;
  for (stream* s : {&out, &err, &input}) {
    if (s->open() && !s->start()) {
      s->close();
    }
  }
  Registration onFire = token.OnFire([&t] { t.kill(); });
  bool pumped = pump(t, out, err, input, deadline);
  if (!pumped) {
    t.kill();
    WaitForSingleObject(t.process.get(), INFINITE);
  }
  onFire.Release();
  for (stream* s : {&out, &err, &input}) {
    s->close();
  }
  if (!pumped) {
    return Fail("wait: waiting for the program's output failed");
  }
  if (out.over || err.over) {
    return std::unexpected(OutputTooLarge(in.Name));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(t.process.get(), &code)) {
    return Fail("wait: " + win32::SystemText(GetLastError()));
  }
  // Ended by our kill: no code of its own, as with a signal on POSIX.
  result.ExitCode = t.killed && code == 1 ? -1 : static_cast<int64_t>(code);
  return result;
}

}  // namespace brellox::execx

// Console control events arrive on a thread the system starts for the handler routine, so the
// callback runs there directly. A lock and a flag make it run once and let the destructor wait
// for a run in progress. Returning TRUE for the close, log-off and shut-down events only delays
// the end the system then imposes; the callback has begun the orderly stop by then.

#include <windows.h>

#include <mutex>

#include "base/signal_watch.h"
#include "base/win32.h"

namespace brellox {

namespace {

std::mutex mu;
std::function<void()>* current = nullptr;  // under mu; null when no one watches
bool fired = false;                        // under mu

BOOL WINAPI onControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  std::lock_guard lk(mu);
  if (current == nullptr) {
    return FALSE;
  }
  if (!fired) {
    fired = true;
    (*current)();
  }
  return TRUE;
}

}  // namespace

struct SignalWatch::Impl {
  std::function<void()> fn;
};

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(std::function<void()> onSignal) {
  auto impl = std::make_unique<Impl>();
  impl->fn = std::move(onSignal);
  {
    std::lock_guard lk(mu);
    if (current != nullptr) {
      return Fail("signal watch: already watching");
    }
    current = &impl->fn;
    fired = false;
  }
  if (!::SetConsoleCtrlHandler(onControl, TRUE)) {
    DWORD code = ::GetLastError();
    std::lock_guard lk(mu);
    current = nullptr;
    return Failf("signal watch: SetConsoleCtrlHandler: {}", win32::SystemText(code));
  }
  return std::unique_ptr<SignalWatch>(new SignalWatch(std::move(impl)));
}

SignalWatch::SignalWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalWatch::~SignalWatch() {
  ::SetConsoleCtrlHandler(onControl, FALSE);
  std::lock_guard lk(mu);
  current = nullptr;
}

}  // namespace brellox

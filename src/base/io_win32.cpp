#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "base/io.h"
#include "base/win32.h"

namespace brellox::io {

namespace {

HANDLE toHandle(NativeHandle h) {
  return reinterpret_cast<HANDLE>(h);
}

Error sysError(DWORD err) {
  return Error(win32::SystemText(err));
}

}  // namespace

// A blocking ReadFile has no descriptor to poll beside it: the thread inside it is woken by
// cancelling its synchronous I/O.
struct File::Wake {
  std::mutex mu;
  std::condition_variable left;
  HANDLE reader = nullptr;  // the thread inside ReadFile, or null
  std::atomic<bool> closed{false};

  // A reader between its check and its read has no read to cancel yet: try again while it is
  // still inside, for a bounded time.
  void kick() {
    std::unique_lock lk(mu);
    for (int attempt = 0; reader != nullptr && attempt < 50; attempt++) {
      if (CancelSynchronousIo(reader)) {
        return;
      }
      left.wait_for(lk, std::chrono::milliseconds(10));
    }
  }
};

File::File(NativeHandle h, std::string name)
    : h_(h), name_(std::move(name)), wake_(std::make_unique<Wake>()) {}

File::~File() {
  if (h_ != kNoHandle) {
    CloseNative(h_);
  }
}

Result<size_t> File::read(const Token* token, std::span<char> buf) {
  // The job ends every process that holds a child's pipe, so gone_ is not needed here.
  NativeHandle h = acquire();
  if (h == kNoHandle) {
    return std::unexpected(Error::Wrap("read " + name_ + ": ", ErrClosed()));
  }
  auto stopped = [&]() -> std::optional<Error> {
    if (wake_->closed) {
      return Error::Wrap("read " + name_ + ": ", ErrClosed());
    }
    if (token != nullptr && token->Fired()) {
      return token->Err();
    }
    return std::nullopt;
  };
  Result<size_t> r = 0;
  {
    Registration onFire;
    if (token != nullptr) {
      onFire = token->OnFire([w = wake_.get()] { w->kick(); });
    }
    HANDLE thread = nullptr;
    {
      std::lock_guard lk(wake_->mu);
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0,
                      FALSE, DUPLICATE_SAME_ACCESS);
      wake_->reader = thread;
    }
    DWORD got = 0;
    BOOL ok = FALSE;
    DWORD err = 0;
    if (auto e = stopped()) {
      r = std::unexpected(*e);
    } else {
      DWORD want = buf.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(buf.size());
      ok = ReadFile(toHandle(h), buf.data(), want, &got, nullptr);
      err = ok ? 0 : GetLastError();
    }
    {
      std::lock_guard lk(wake_->mu);
      wake_->reader = nullptr;
      if (thread != nullptr) {
        ::CloseHandle(thread);
      }
    }
    wake_->left.notify_all();
    if (r) {
      if (auto e = stopped()) {
        r = std::unexpected(*e);
      } else if (ok) {
        r = static_cast<size_t>(got);
      } else if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
        // The writer closing its end is the end of input on an anonymous pipe.
        r = 0;
      } else {
        r = std::unexpected(Error::Wrap("read " + name_ + ": ", sysError(err)));
      }
    }
  }
  releaseUse();
  return r;
}

Result<void> File::Write(std::string_view data) {
  NativeHandle h = acquire();
  if (h == kNoHandle) {
    return std::unexpected(Error::Wrap("write " + name_ + ": ", ErrClosed()));
  }
  auto r = WriteAll(h, data);
  releaseUse();
  if (!r) {
    return std::unexpected(Error::Wrap("write " + name_ + ": ", r.error()));
  }
  return {};
}

Result<void> File::Close() {
  NativeHandle toClose = kNoHandle;
  {
    std::lock_guard lk(mu_);
    if (closing_ || h_ == kNoHandle) {
      return std::unexpected(Error::Wrap("close " + name_ + ": ", ErrClosed()));
    }
    closing_ = true;
    wake_->closed = true;
    if (users_ == 0) {
      toClose = h_;
      h_ = kNoHandle;
    }
  }
  wake_->kick();
  if (toClose != kNoHandle) {
    CloseNative(toClose);
  }
  return {};
}

Result<Pipe> NewPipe() {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // Not inheritable: the start of a child makes its own end inheritable for itself.
  if (!CreatePipe(&r, &w, nullptr, 0)) {
    return std::unexpected(Error::Wrap("pipe: ", sysError(GetLastError())));
  }
  return Pipe{Handle(reinterpret_cast<NativeHandle>(r)), Handle(reinterpret_cast<NativeHandle>(w))};
}

Result<void> WriteAll(NativeHandle h, std::string_view data) {
  while (!data.empty()) {
    auto n = WriteSome(h, data);
    if (!n) {
      return std::unexpected(n.error());
    }
    data.remove_prefix(*n);
  }
  return {};
}

Result<size_t> WriteSome(NativeHandle h, std::string_view data) {
  DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
  DWORD wrote = 0;
  if (!WriteFile(toHandle(h), data.data(), chunk, &wrote, nullptr)) {
    return std::unexpected(sysError(GetLastError()));
  }
  return static_cast<size_t>(wrote);
}

void CloseNative(NativeHandle h) {
  ::CloseHandle(toHandle(h));
}

}  // namespace brellox::io

/*
 * Runs a program as a child process and exchanges messages with it, each framed as a four-byte
 * little-endian length followed by that many bytes of payload. The constructor starts the child
 * and a thread that waits for it; sends go to its standard input, and reads take from its standard
 * output under a deadline. ReadFrame and Stdout consume the same stream, so bytes taken by one are
 * gone for the other.
 */
#include "testing/wire_client.h"

#include <signal.h>

#include <stdexcept>

namespace brellox::testing {

namespace {

// Reads into buf until it is full, the stream ends or deadline fires; the count read.
size_t readUntil(proc::PipeEnd& f, std::span<char> buf, const Token& deadline) {
  size_t got = 0;
  while (got < buf.size()) {
    // One read may bring only part of what was asked for, so the rest of buf is offered again
    // until it is full.
    auto n = f.Read(deadline, buf.subspan(got));
    if (!n || *n == 0) {
      break;
    }
    got += *n;
  }
  return got;
}

// Everything until the stream ends or deadline fires.
std::string readAll(proc::PipeEnd& f, const Token& deadline) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = f.Read(deadline, buf);
    if (!n || *n == 0) {
      return out;
    }
    out.append(buf, *n);
  }
}

}  // namespace

WireClient::WireClient(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  auto c = proc::Start(program, args, env, "");
  if (!c) {
    throw std::runtime_error("spawn " + program + " failed: " + c.error().Text());
  }
  child_ = *c;
  waiter_ = std::thread([c = child_] { (void)c->Wait(); });
}

WireClient::~WireClient() {
  // The kill comes before the join: the thread returns only when its Wait on the child does, so
  // joining first could block for as long as the program runs.
  child_->Kill();
  waiter_.join();
}

void WireClient::SendRaw(std::string_view bytes) {
  // A program that has gone shows in what the test reads.
  (void)child_->Stdin.Write(bytes);
}

void WireClient::Send(const json& message) {
  std::string payload = MarshalWire(message);
  auto n = static_cast<uint32_t>(payload.size());
  // Lowest byte first: a payload of 300 bytes (0x12C) gets the header 2C 01 00 00.
  std::string hdr{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                  static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
  SendRaw(hdr + payload);
}

bool WireClient::readExact(char* p, size_t n, const Token& deadline) {
  return readUntil(child_->Stdout, std::span<char>(p, n), deadline) == n;
}

// One deadline covers header and payload together. A frame cut short in either gives nothing,
// while a length of zero gives an empty string.
std::optional<std::string> WireClient::ReadFrame(std::chrono::milliseconds limit) {
  auto [deadline, release] = Token().WithTimeout(limit);
  unsigned char hdr[4];
  bool ok = readExact(reinterpret_cast<char*>(hdr), 4, deadline);
  std::optional<std::string> payload;
  if (ok) {
    // The top byte is widened before its shift, because 0x80 or more shifted by 24 does not fit in
    // an int.
    size_t n = hdr[0] | hdr[1] << 8 | hdr[2] << 16 | size_t{hdr[3]} << 24;
    payload.emplace(n, '\0');
    if (!readExact(payload->data(), n, deadline)) {
      payload.reset();
    }
  }
  release();
  return payload;
}

json WireClient::Read(std::chrono::milliseconds limit) {
  auto f = ReadFrame(limit);
  if (!f) {
    return json::object();
  }
  return json::parse(*f);
}

void WireClient::CloseInput() {
  (void)child_->Stdin.Close();
}

void WireClient::Signal(int sig) {
  // The stop levels reach the program's group; any other signal goes to the program alone.
  switch (sig) {
    case SIGINT:
      child_->Interrupt();
      return;
    case SIGTERM:
      child_->Terminate();
      return;
    case SIGKILL:
      child_->Kill();
      return;
    default:
      ::kill(Pid(), sig);
  }
}

std::optional<int> WireClient::Wait(std::chrono::milliseconds limit) {
  if (status_) {
    return status_;
  }
  if (!child_->Done().WaitFor(limit)) {
    return std::nullopt;
  }
  auto r = child_->Wait();
  status_ = 0;
  if (!r) {
    // An exit code of 3 gives 3, an end by signal 9 gives -9, and -1000 marks a failure that
    // carries no exit status. The result stays in status_, so later calls return it at once.
    const auto* st = r.error().Find<proc::ExitStatus>();
    status_ = st == nullptr ? -1000 : (st->Signal != 0 ? -st->Signal : st->Code);
  }
  return status_;
}

std::string WireClient::Stdout() {
  auto [deadline, release] = Token().WithTimeout(std::chrono::seconds(20));
  std::string out = readAll(child_->Stdout, deadline);
  release();
  return out;
}

std::string WireClient::Stderr() {
  auto [deadline, release] = Token().WithTimeout(std::chrono::seconds(2));
  // Each call appends what is new, so the result also holds what earlier calls read.
  stderr_ += readAll(child_->Stderr, deadline);
  release();
  return stderr_;
}

std::vector<std::string> TestEnv(const std::string& dir, const std::string& pathFront) {
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  if (!pathFront.empty()) {
    path = pathFront + ":" + path;
  }
  return {"HOME=" + dir, "LOCALAPPDATA=" + dir + "/AppData/Local", "PATH=" + path, "TMPDIR=" + dir};
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  WireClient c(program, args, env);
  // Input is closed first so that a program reading to the end of its input can finish. Output is
  // drained before the wait, since a program blocked on a full pipe would not exit.
  c.CloseInput();
  RunResult r;
  r.out = c.Stdout();
  r.code = c.Wait(std::chrono::seconds(60)).value_or(-1000);
  r.err = c.Stderr();
  return r;
}

}  // namespace brellox::testing

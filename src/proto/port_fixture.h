#pragma once
// A protocol server on a pipe, for tests: the test writes request frames and waits on answers.

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "proto/server.h"

namespace brellox::proto {

using namespace std::chrono_literals;

// Collects the frames the server writes, for a test to wait on one at a time.
class FrameSink : public nm::Sink {
 public:
  Result<void> Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    buf_ += data;
    while (buf_.size() >= 4) {
      size_t n = static_cast<unsigned char>(buf_[0]) | static_cast<unsigned char>(buf_[1]) << 8 |
                 static_cast<unsigned char>(buf_[2]) << 16 |
                 size_t{static_cast<unsigned char>(buf_[3])} << 24;
      if (buf_.size() < 4 + n) {
        break;
      }
      frames_.push_back(buf_.substr(4, n));
      buf_.erase(0, 4 + n);
    }
    cv_.notify_all();
    return {};
  }

  // The next frame, or null when none came within the limit.
  json Next(Duration limit = 20s) {
    std::string raw = NextRaw(limit);
    return raw.empty() ? json(nullptr) : json::parse(raw);
  }

  // The next frame's bytes, empty when none came.
  std::string NextRaw(Duration limit = 20s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !frames_.empty(); })) {
      return {};
    }
    std::string f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::deque<std::string> frames_;
};

// A server on a pipe: the test writes request frames, reads the answers from the sink.
class Port : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    // Binary and not inherited, as pipe2 gives it on POSIX.
    ASSERT_EQ(::_pipe(fds_, 65536, _O_BINARY | _O_NOINHERIT), 0);
#else
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
#endif
    srv.W = writer;
    srv.Logf = [this](std::string_view m) {
      std::lock_guard lk(logMu);
      logs.emplace_back(m);
    };
    srv.AssumeProfileForTesting("profile_for_tests_1");
  }

  void start() {
    in_ = std::make_unique<nm::FdSource>(fds_[0]);
    loop_ = std::thread([this] { served = srv.Serve(token_, *in_); });
  }

  void TearDown() override {
    stop();
    ::close(fds_[0]);
  }

  // Ends the port and waits for Serve, and so for the request tasks: a test whose handlers use
  // its locals calls it before they go.
  void stop() {
    closeInput();
    if (loop_.joinable()) {
      loop_.join();
    }
  }

  void send(const json& m) { sendRaw(MarshalWire(m)); }
  void sendRaw(const std::string& payload) {
    auto n = static_cast<uint32_t>(payload.size());
    std::string f{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                  static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
    f += payload;
    ASSERT_EQ(::write(fds_[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  void closeInput() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
  }
  static json req(const std::string& id, const std::string& type) {
    return {{"v", 2}, {"id", id}, {"type", type}};
  }

  FrameSink sink;
  std::shared_ptr<nm::Writer> writer = std::make_shared<nm::Writer>(sink, 900000);
  Server srv;
  std::mutex logMu;
  std::vector<std::string> logs;
  Result<void> served;

 private:
  int fds_[2] = {-1, -1};
  Token token_;
  std::unique_ptr<nm::FdSource> in_;
  std::thread loop_;
};

}  // namespace brellox::proto

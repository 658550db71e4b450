#pragma once
// A loopback update host for the tests: serves the bodies put under their paths (the query is
// not looked at), 404 for anything else, and counts the requests.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "httpd/server.h"

namespace brellox::server {

using namespace std::chrono_literals;

class UpdateHost {
 public:
  UpdateHost() {
    auto s = httpd::Server::Start(
        httpd::Options{.Handle = [this](const httpd::Request& req, httpd::ResponseWriter& w) {
          std::string body;
          {
            std::lock_guard lk(mu_);
            hits_++;
            auto it = bodies_.find(std::string(req.Path()));
            if (it == bodies_.end()) {
              (void)w.Send(404, "not here");
              return;
            }
            body = it->second;
          }
          (void)w.Send(200, body);
        }});
    EXPECT_TRUE(s) << s.error().Text();
    srv_ = std::move(*s);
  }
  ~UpdateHost() { srv_->Close(5s); }
  void Put(const std::string& path, std::string body) {
    std::lock_guard lk(mu_);
    bodies_[path] = std::move(body);
  }
  int Hits() {
    std::lock_guard lk(mu_);
    return hits_;
  }
  std::string URL(const std::string& path) const { return srv_->URL() + path; }

 private:
  std::unique_ptr<httpd::Server> srv_;
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  int hits_ = 0;
};

}  // namespace brellox::server

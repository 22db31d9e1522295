// Helpers of the desktop tests: a stand-in service that records what the window asks and
// answers with canned bodies, a window over a port, and waiting on the UI thread.
#pragma once

#include <QApplication>
#include <QListView>
#include <QtTest/QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "desktop/window.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace dtest {

using namespace std::chrono_literals;

struct Seen {
  std::string method, target, body, contentType;
};

// Answers every path with replies[path] (default "{}"), or holds the request while silent.
class FakeService {
 public:
  FakeService() {
    router_.addPrefix("/", http::Exposure::lan, [this](http::Request& r, http::Response& w) { handle(r, w); });
    std::string err;
    server_.listen("127.0.0.1", 0, err);
    server_.start();
  }
  ~FakeService() {
    {
      std::lock_guard lk(mu_);
      silent_ = false;
    }
    cv_.notify_all();
    server_.stop();
  }
  int port() const { return server_.port(); }
  void reply(const std::string& path, const std::string& body) {
    std::lock_guard lk(mu_);
    replies_[path] = body;
  }
  void setSilent(bool silent) {
    {
      std::lock_guard lk(mu_);
      silent_ = silent;
    }
    cv_.notify_all();
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void clearSeen() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 private:
  void handle(http::Request& r, http::Response& w) {
    std::string body, err;
    r.readBody(body, 1 << 20, err);
    std::unique_lock lk(mu_);
    seen_.push_back({r.method, r.target, body, r.header("Content-Type")});
    cv_.wait_for(lk, 30s, [this] { return !silent_; });
    auto it = replies_.find(r.path);
    w.contentType = "application/json";
    w.body = it == replies_.end() ? "{}" : it->second;
  }

  core::Log log_;
  http::Router router_;
  http::Server server_{router_, log_};
  std::mutex mu_;
  std::condition_variable cv_;
  bool silent_ = false;
  std::map<std::string, std::string> replies_;
  std::vector<Seen> seen_;
};

// A window over the service at port that records exit calls and message boxes; each box is
// answered with the next entry of answers (No once they run out).
struct Harness {
  struct Box {
    std::string title, text;
    QMessageBox::Icon icon;
    bool yesNo;
  };
  std::vector<int> exits;
  std::vector<Box> boxes;
  std::vector<bool> answers;
  std::unique_ptr<desktop::MainWindow> window;

  explicit Harness(int port, bool refresh = false, std::chrono::milliseconds limit = 5s) {
    desktop::WindowOptions o;
    o.api.port = port;
    o.api.limit = limit;
    o.refresh = refresh;
    o.exit = [this](int status) { exits.push_back(status); };
    window = std::make_unique<desktop::MainWindow>(o);
    window->messageBox = [this](const desktop::MessageRequest& m) {
      boxes.push_back({m.title.toStdString(), m.text.toStdString(), m.icon, m.yesNo});
      bool yes = !answers.empty() && answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return yes;
    };
  }
  desktop::MainWindow* operator->() { return window.get(); }
};

inline std::vector<std::string> rows(QListView* lb) {
  std::vector<std::string> out;
  auto* m = lb->model();
  for (int i = 0; i < m->rowCount(); ++i) out.push_back(m->index(i, 0).data().toString().toStdString());
  return out;
}

inline std::string text(const QString& s) { return s.toStdString(); }

// Makes row the current one and presses Enter on the list, which activates it.
inline void activate(QListView* lb, int row) {
  lb->setCurrentIndex(lb->model()->index(row, 0));
  QTest::keyClick(lb, Qt::Key_Return);
}

// Lets the UI thread run until pred holds (false when the time runs out first).
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  return QTest::qWaitFor(pred, static_cast<int>(limit.count()));
}

}  // namespace dtest

// Helpers of the desktop tests: a window over a port (the stand-in service is in
// fake_service.hpp), reading its lists, and waiting on the UI thread.
#pragma once

#include <QApplication>
#include <QListView>
#include <QtTest/QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/service.hpp"
#include "desktop/fake_service.hpp"
#include "shell/qt/window.hpp"

namespace dtest {

using namespace std::chrono_literals;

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
  std::unique_ptr<shell::qt::MainWindow> window;

  // service: the one whose /api/pick-folder the window's chooser serves, as the program wires it.
  explicit Harness(int port, bool refresh = false, std::chrono::milliseconds limit = 5s,
                   app::Server* service = nullptr) {
    shell::qt::WindowOptions o;
    o.api.port = port;
    o.api.limit = limit;
    o.refresh = refresh;
    o.exit = [this](int status) { exits.push_back(status); };
    if (service)
      o.installPicker = [service](shell::FolderPicker pick) {
        service->control().setPickFolder(std::move(pick));
      };
    window = std::make_unique<shell::qt::MainWindow>(o);
    window->messageBox = [this](const shell::qt::MessageRequest& m) {
      boxes.push_back({m.title.toStdString(), m.text.toStdString(), m.icon, m.yesNo});
      bool yes = !answers.empty() && answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return yes;
    };
  }
  shell::qt::MainWindow* operator->() { return window.get(); }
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

#pragma once
// One run of a page in kavex-browser: loads it in a window, watches its title for the verdict, takes the
// screenshot and ends the application with the verdict's exit status (or the time-out's).

#include <QImage>
#include <QUrl>
#include <QWebView>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "BrowserOptions.h"
#include "VerdictPage.h"

class PageRun final {
 public:
  PageRun(const BrowserOptions& options, QUrl url);
  ~PageRun();
  PageRun(const PageRun&) = delete;
  PageRun& operator=(const PageRun&) = delete;

  void start();
  // The exit status when the person closes the window: the verdict's when there was one; without one, an
  // interactive run ends well and a scripted one fails.
  int exitStatusOnClose() const { return verdict_.value_or(options_.interactive ? 0 : 1); }

 private:
  void titleChanged(const QString& title);
  void loadFinished(bool ok);
  void timedOut();
  void finish(int status);
  void saveScreenshot();
  // Ends the process should the page or a plug-in keep the main thread from ever reaching the time-out.
  void watchOverMainThread(std::chrono::steady_clock::time_point deadline);

  const BrowserOptions options_;
  const QUrl url_;
  QWebView view_;
  VerdictPage* page_;  // owned by view_
  std::optional<int> verdict_;
  bool loaded_ = false;
  std::jthread watchdog_;
  std::mutex watchdogMutex_;
  std::condition_variable_any watchdogWake_;
};

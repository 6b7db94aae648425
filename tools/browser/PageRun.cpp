/*
 * Drives one page from its window to the exit status. start() arms the time limits and begins the
 * load; from then on Qt's title and load signals and a timer call back on the main thread. Once
 * verdict_ is set, later titles, load results and the timer are ignored. finish() takes the
 * picture and, unless the window is to stay, ends the event loop. Only the watchdog runs on a
 * thread of its own.
 */
#include "PageRun.h"

#include <QApplication>
#include <QPainter>
#include <QRegularExpression>
#include <QTimer>
#include <QWebFrame>
#include <QWebSettings>
#include <cstdio>
#include <cstdlib>

#include "BrowserExitStatus.h"
#include "FineClock.h"

namespace {

// A deadline the engine could not keep (a script or plug-in that blocks the main thread) still ends the run.
constexpr std::chrono::seconds kWatchdogGrace{10};
// The full page, but not an endless one.
constexpr int kLargestScreenshotHeight = 8192;

void say(const QString& text) {
  const QByteArray line = "kavex-browser: " + text.toUtf8() + "\n";
  (void)std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
  (void)std::fflush(stderr);
}

}  // namespace

// view_ is declared before page_, so it already exists when it is passed as the page's parent.
PageRun::PageRun(const BrowserOptions& options, QUrl url)
    : options_(options), url_(std::move(url)), page_(new VerdictPage(&view_)) {
  view_.setPage(page_);
  QWebSettings* settings = page_->settings();
  settings->setAttribute(QWebSettings::JavascriptEnabled, true);
  settings->setAttribute(QWebSettings::PluginsEnabled, true);
  settings->setAttribute(QWebSettings::JavascriptCanOpenWindows, false);
  view_.resize(options_.width, options_.height);
  view_.setWindowTitle("kavex-browser");

  QObject::connect(&view_, &QWebView::titleChanged, [this](const QString& title) { titleChanged(title); });
  QObject::connect(&view_, &QWebView::loadFinished, [this](bool ok) { loadFinished(ok); });
  if (options_.fineClock) {
    // Offered anew to every document the frame loads, before its scripts run.
    auto* fineClock = new FineClock(page_);
    QWebFrame* frame = page_->mainFrame();
    QObject::connect(frame, &QWebFrame::javaScriptWindowObjectCleared, fineClock, [frame, fineClock] {
      frame->addToJavaScriptWindowObject(QStringLiteral("kavexFineClock"), fineClock);
    });
  }
}

PageRun::~PageRun() {
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdogWake_.notify_all();
  }
}

void PageRun::start() {
  if (options_.timeoutSeconds) {
    const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*options_.timeoutSeconds));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Three limits share one deadline. With 60 seconds, a running script may be interrupted from
    // 60 s on, the timer reports the time-out at 60 s, and the watchdog ends the process at 70 s
    // if the main thread never got to the timer.
    page_->setDeadline(deadline);
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(timeout), &view_,
                       [this] { timedOut(); });
    watchOverMainThread(deadline + kWatchdogGrace);
  }
  view_.show();
  view_.load(url_);
}

void PageRun::titleChanged(const QString& title) {
  view_.setWindowTitle(title.isEmpty() ? QStringLiteral("kavex-browser") : title + " - kavex-browser");
  if (verdict_) return;
  // The word must open the title and end there: "PASS: 3 checks" counts, "PASSED" and "pass"
  // don't.
  static const QRegularExpression verdictWord(QStringLiteral("^(PASS|FAIL)\\b"));
  const QRegularExpressionMatch match = verdictWord.match(title);
  if (!match.hasMatch()) return;
  verdict_ = match.captured(1) == QLatin1String("PASS") ? kExitPass : kExitFail;
  say("verdict: " + title);
  // Let the page lay out what it wrote along with its title before the picture is taken.
  QTimer::singleShot(0, &view_, [this] { finish(*verdict_); });
}

void PageRun::loadFinished(bool ok) {
  // Only the first load is judged, so a later navigation that fails doesn't end the run. A verdict
  // already given by the title outweighs a failed load.
  if (loaded_ || verdict_) return;
  loaded_ = true;
  if (ok) return;
  say("could not load " + url_.toString());
  finish(kExitLoadFailed);
}

void PageRun::timedOut() {
  if (verdict_) return;
  say(QStringLiteral("no verdict after %1 s; the title is \"%2\"")
          .arg(*options_.timeoutSeconds)
          .arg(page_->mainFrame()->title()));
  verdict_ = kExitTimeout;
  finish(kExitTimeout);
}

void PageRun::finish(int status) {
  saveScreenshot();
  // An interactive window stays open after a verdict or a failed load, but a time-out still ends
  // the run.
  if (options_.interactive && status != kExitTimeout) return;
  QApplication::exit(status);
}

void PageRun::saveScreenshot() {
  if (!options_.screenshot) return;
  QWebFrame* frame = page_->mainFrame();
  const QSize visible = page_->viewportSize();
  // A frame paints only what its viewport covers, so the viewport grows to the whole page for the
  // picture and is put back afterwards. A page shorter than the window keeps the window's size;
  // one of 1024x20000 is cut to 1024x8192.
  QSize whole = frame->contentsSize().expandedTo(visible);
  whole.setHeight(std::min(whole.height(), kLargestScreenshotHeight));
  page_->setViewportSize(whole);
  QImage image(whole, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  {
    // The inner block ends the painter before the image is saved.
    QPainter painter(&image);
    frame->render(&painter);
  }
  page_->setViewportSize(visible);
  const QString path = QString::fromStdString(*options_.screenshot);
  if (image.save(path, "PNG"))
    say("screenshot: " + path);
  else
    say("could not write the screenshot " + path);
}

void PageRun::watchOverMainThread(std::chrono::steady_clock::time_point deadline) {
  watchdog_ = std::jthread([this, deadline](const std::stop_token& stop) {
    std::unique_lock lock(watchdogMutex_);
    // The predicate is always false, so only the deadline or a stop request ends the wait, and its
    // result can't tell which. stop_requested() does: after a stop the thread leaves quietly.
    if (watchdogWake_.wait_until(lock, stop, deadline, [] { return false; }) || stop.stop_requested()) return;
    static const char kMessage[] = "kavex-browser: the page's thread did not come back; giving up\n";
    (void)std::fwrite(kMessage, 1, sizeof kMessage - 1, stderr);
    // _Exit runs no destructors or exit handlers, which might wait for the blocked main thread. No
    // screenshot is taken on this path.
    std::_Exit(kExitTimeout);
  });
}

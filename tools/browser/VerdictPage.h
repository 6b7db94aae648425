#pragma once
// The page of kavex-browser: its console messages go to standard output, one per line, and nothing it does
// opens a dialog, which nobody could answer in a headless run.

#include <QWebPage>
#include <chrono>
#include <optional>

class VerdictPage final : public QWebPage {
 public:
  explicit VerdictPage(QObject* parent) : QWebPage(parent) {}

  // A script still running past this point is stopped when the engine asks.
  void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

 protected:
  void javaScriptConsoleMessage(const QString& message, int lineNumber, const QString& sourceID) override;
  void javaScriptAlert(QWebFrame* frame, const QString& message) override;
  bool javaScriptConfirm(QWebFrame* frame, const QString& message) override;
  bool javaScriptPrompt(QWebFrame* frame, const QString& message, const QString& defaultValue,
                        QString* result) override;
  bool shouldInterruptJavaScript() override;
  QWebPage* createWindow(WebWindowType type) override;

 private:
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

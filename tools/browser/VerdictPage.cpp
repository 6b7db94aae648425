/*
 * Answers the engine's calls at once, so that a page never waits for a person. Console messages
 * alone go to standard output; alerts, refused questions and refused windows are reported on
 * standard error, which keeps them out of what a test reads.
 */
#include "VerdictPage.h"

#include <cstdio>

namespace {

// Standard output is often a pipe read by a test: each message goes out whole, at once.
void printLine(FILE* stream, const QByteArray& line) {
  (void)std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stream);
  (void)std::fputc('\n', stream);
  (void)std::fflush(stream);
}

}  // namespace

void VerdictPage::javaScriptConsoleMessage(const QString& message, int, const QString&) {
  printLine(stdout, message.toUtf8());
}

void VerdictPage::javaScriptAlert(QWebFrame*, const QString& message) {
  printLine(stderr, "kavex-browser: alert: " + message.toUtf8());
}

bool VerdictPage::javaScriptConfirm(QWebFrame*, const QString& message) {
  printLine(stderr, "kavex-browser: confirm (answered no): " + message.toUtf8());
  return false;
}

bool VerdictPage::javaScriptPrompt(QWebFrame*, const QString& message, const QString&, QString*) {
  printLine(stderr, "kavex-browser: prompt (cancelled): " + message.toUtf8());
  return false;
}

// The engine asks this while a script runs long. Without a deadline the answer is no, and the
// script goes on.
bool VerdictPage::shouldInterruptJavaScript() {
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

QWebPage* VerdictPage::createWindow(WebWindowType) {
  printLine(stderr, "kavex-browser: the page asked for a new window; refused");
  return nullptr;
}

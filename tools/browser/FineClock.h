#pragma once
// A clock for pages that time themselves: window.kavexFineClock.now() gives milliseconds from a monotonic
// clock in microsecond steps, where the engine's performance.now() steps by whole milliseconds.

#include <QObject>
#include <chrono>

class FineClock final : public QObject {
  Q_OBJECT

 public:
  explicit FineClock(QObject* parent) : QObject(parent) {}

  Q_INVOKABLE double now() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - origin_).count();
  }

 private:
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

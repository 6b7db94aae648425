#pragma once
// A list used as a writer: each line goes to every element that is a writer, in order; other elements are
// skipped. Lists and loggers may be elements too.

#include <any>
#include <concepts>
#include <memory>
#include <vector>

#include "Qel/QelLogWriter.h"

class QelArrayCompositeLogWriter : public QelLogWriter {
 public:
  // One element of the list: a writer, or an object of any other kind.
  class Element {
   public:
    template <class T>
    Element(std::shared_ptr<T> object) {
      if constexpr (std::derived_from<T, QelLogWriter>) {
        writer_ = std::move(object);
      } else {
        other_ = std::move(object);
      }
    }
    template <class T>
    Element(T object) : other_(std::move(object)) {}

    QelLogWriter* writer() const { return writer_.get(); }

   private:
    std::shared_ptr<QelLogWriter> writer_;
    std::any other_;
  };

  explicit QelArrayCompositeLogWriter(std::vector<Element> elements) : elements_(std::move(elements)) {}

  void logMessage(std::string_view message, QelLogLevel level) override;
  void flush() override;

 private:
  std::vector<Element> elements_;
};

/*
 * Fans each message and each flush out to the elements in list order, passing over those whose
 * writer() is null.
 */
#include "Qel/QelArrayCompositeLogWriter.h"

void QelArrayCompositeLogWriter::logMessage(std::string_view message, QelLogLevel level) {
  for (const Element& element : elements_) {
    if (QelLogWriter* writer = element.writer()) writer->logMessage(message, level);
  }
}

void QelArrayCompositeLogWriter::flush() {
  for (const Element& element : elements_) {
    if (QelLogWriter* writer = element.writer()) writer->flush();
  }
}

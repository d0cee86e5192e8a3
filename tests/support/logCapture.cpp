/*
 * Gathers log output in one process-wide list: the constructor empties it and registers Capture
 * for both handlers, and the destructor sets them back to NULL. As the list is shared, making a
 * second LogCapture also clears what the first gathered.
 */
#include "support/logCapture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "log.h"

namespace ombrel_test {

namespace {

std::mutex linesLock;
std::vector<std::string> lines;

void
Capture(const char *fmt, va_list args)
{
   // Longer messages are cut to 4095 characters.
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   std::lock_guard<std::mutex> guard(linesLock);
   lines.push_back(buf);
}

}  // namespace

LogCapture::LogCapture()
{
   Clear();
   Log_RegisterHandlers(Capture, Capture);
}

LogCapture::~LogCapture()
{
   Log_RegisterHandlers(NULL, NULL);
}

const std::vector<std::string> &
LogCapture::Lines() const
{
   return lines;
}

bool
LogCapture::Contains(const std::string &text) const
{
   std::lock_guard<std::mutex> guard(linesLock);
   for (const std::string &l : lines) {
      if (l.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

void
LogCapture::Clear()
{
   std::lock_guard<std::mutex> guard(linesLock);
   lines.clear();
}

}  // namespace ombrel_test

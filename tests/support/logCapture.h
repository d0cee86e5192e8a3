/*
 * Collects the lines that Log and Warning write while an object of this class lives.
 */
#pragma once

#include <string>
#include <vector>

namespace ombrel_test {

class LogCapture {
public:
   LogCapture();
   ~LogCapture();
   const std::vector<std::string> &Lines() const;
   /* TRUE when some line contains text. */
   bool Contains(const std::string &text) const;
   void Clear();
};

}  // namespace ombrel_test

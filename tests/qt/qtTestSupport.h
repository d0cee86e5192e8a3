/*
 * Small helpers of the Qt test programs.
 */
#pragma once

#include <QString>

#include <string>

namespace qttest {

inline QString
Q(const std::string &text)
{
   return QString::fromStdString(text);
}

}  // namespace qttest

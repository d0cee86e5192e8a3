/*
 * Whether a display answers, asked before the application object is made: without one the
 * toolkit aborts the process with a message that blames the installation.
 */
#pragma once

#include <string>

/* True when the platform the toolkit will use can work here; else *cause says why. */
bool OCDisplay_Answers(std::string *cause);

/*
 * SIGTERM and SIGINT as quit requests: a signal handler may do next to nothing, so it only
 * writes a byte to a pipe, and the event loop turns the byte into the request.
 */
#pragma once

#include <functional>

class QObject;

/*
 * From now on both signals call onSignal on the main thread's event loop, for as long as
 * context lives. False when the pipe cannot be made; the signals then keep their default
 * action, which ends the process.
 */
bool OCQuitSignal_Install(QObject *context, std::function<void()> onSignal);

/*
 * Texts and the end of the application, shared by the windows and sheets.
 */
#pragma once

#include <QString>

#include <functional>

/* key in the string table of the application's bundle (the main table for an empty table);
 * the key itself without a bundle or an entry. Safe on any thread. */
QString VMAppText_Localized(const QString &key, const QString &table = QString());

/*
 * Ends the application: the hook when one is set (tests set one to see the request), else
 * the application's event loop is told to quit, which first closes every window.
 */
void VMApplication_Terminate();
/* Whether the application's quit is closing the windows: a window closed now is closed by
 * the quit, not by its user. With a hook set it stays so until the next hook. */
bool VMApplication_IsTerminating();
/* An empty hook restores the plain quit. Setting a hook (a test's next case) also starts
 * again with an application that is not ending. */
void VMApplication_SetTerminateHook(std::function<void()> hook);

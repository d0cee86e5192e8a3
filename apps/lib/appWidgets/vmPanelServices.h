/*
 * Alerts and file panels shown as sheets, behind one seam.
 *
 * A window or sheet asks the services to show an alert or a file panel on a window and gives
 * the action to run when it ends; the call returns at once, and the main thread keeps its
 * event loop while the sheet is up (the converter's blocking reports need it). The shared
 * services are the Qt ones (message boxes and non-native file dialogs, window-modal); tests
 * install scripted services that record each request and answer it from a script.
 *
 * Return codes:
 *  - file panels: VMPanel_OK 1, VMPanel_Cancel 0;
 *  - an alert made from an error: its recovery options in order, 1000, 1001, ...; an error
 *    without options gets the one button "OK" (1000);
 *  - an alert made from texts: default 1, alternate 0, other -1.
 * Escape and an alert's close button answer its escapeReturnCode; a panel's cancel it.
 */
#pragma once

#include <QList>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "appCore/vmUtil.h"

enum {
   VMPanel_Cancel = 0,
   VMPanel_OK = 1,
   VMAlert_Default = 1,
   VMAlert_Alternate = 0,
   VMAlert_Other = -1,
   VMAlert_FirstButton = 1000,
   VMAlert_SecondButton = 1001,
};

/* What an alert tells, which its icon shows. */
enum class VMAlertStyle {
   Informational,   /* a result or a fact */
   Warning,         /* a question whose answer may throw work away */
   Critical,        /* something failed */
};

struct VMAlertButton {
   QString title;
   int returnCode;
};

struct VMAlert {
   QString messageText;
   QString informativeText;
   /* The alert window's title where the platform shows one; empty for the application's
    * display name. */
   QString windowTitle;
   QList<VMAlertButton> buttons;   /* left to right as read; the first is the default */
   /* The answer of Escape and of the alert's close button: the button of this code, or the
    * first button without one. Neither may pick a button that throws work away (a Quit, a
    * Convert Anyway) only because a platform ranks it as the "reject" one. */
   std::optional<int> escapeReturnCode;
   VMAlertStyle style = VMAlertStyle::Informational;
   /* Shown in place of the style's icon when set: an about box shows the application's. */
   QPixmap icon;
   /* A free alert (shown on no window) opens over this window, which it does not block. */
   QPointer<QWidget> over;

   /* Description, suggestion and the recovery options as buttons from 1000 on; critical,
    * or a warning when it offers options (a way on). */
   static VMAlert withError(const OCError &error);
   /* Default (1), alternate (0) and other (-1) buttons; empty titles are left out, an empty
    * default becomes "OK". Informational. */
   static VMAlert withMessage(const QString &message, const QString &defaultButton,
                              const QString &alternateButton, const QString &otherButton,
                              const QString &informativeText);
};

/* What a file panel shows and accepts. */
struct VMFilePanel {
   bool save = false;
   QString message;
   QString prompt;                 /* the accept button's text; empty for the platform's */
   QString directory;              /* start folder; empty for the platform's */
   QString fileName;               /* proposed name (save) */
   QStringList fileTypes;          /* extensions without the dot; empty: any */
   QString fileTypesName;          /* what the filter calls them ("Virtual machines") */
   bool canChooseFiles = true;
   bool canChooseDirectories = false;
   bool canCreateDirectories = true;
   bool treatsFilePackagesAsDirectories = false;
   /* Consulted when the user accepts a path; refused paths keep the panel open. */
   std::function<bool(const QString &path)> isValidFilename;
   /* Why a path the user accepts cannot be taken, shown as a notice on the panel, which
    * stays open; empty for a path that can. */
   std::function<QString(const QString &path)> refusalFor;
   /* Which entries the panel lists; all when empty. */
   std::function<bool(const QString &path)> shouldShowFilename;
};

using VMAlertEnd = std::function<void(int returnCode)>;
using VMPanelEnd = std::function<void(int returnCode, const QString &path)>;
/* Names an open sheet; 0 is none. */
using VMSheetId = quint64;

class VMPanelServices {
public:
   virtual ~VMPanelServices() = default;

   /* Shows the alert as a sheet on window (a free window when null); end runs once. */
   virtual VMSheetId beginAlert(const VMAlert &alert, QWidget *window, VMAlertEnd end) = 0;
   virtual VMSheetId beginFilePanel(const VMFilePanel &panel, QWidget *window,
                                    VMPanelEnd end) = 0;
   /* Ends an open sheet as if the button of returnCode was chosen (an alert's) or the panel
    * was cancelled or accepted (with no path). False when the sheet is no longer open. */
   virtual bool endSheet(VMSheetId sheet, int returnCode) = 0;
   /* How many sheets are open on window. */
   virtual int openSheetCount(const QWidget *window) const = 0;
};

/* The services every window uses; the Qt ones unless a test installed others. */
VMPanelServices *VMPanelServices_Shared();
/* Installs services (not owned); null restores the Qt ones. */
void VMPanelServices_SetShared(VMPanelServices *services);

/* Message boxes and non-native file dialogs, window-modal, opened with open(). An alert is
 * at least as wide as its title needs, so a title bar shows it whole, and carries the icon
 * of its style; a free alert also closes on Ctrl+W, as other windows do. */
class VMQtPanelServices : public VMPanelServices {
public:
   VMSheetId beginAlert(const VMAlert &alert, QWidget *window, VMAlertEnd end) override;
   VMSheetId beginFilePanel(const VMFilePanel &panel, QWidget *window, VMPanelEnd end) override;
   bool endSheet(VMSheetId sheet, int returnCode) override;
   int openSheetCount(const QWidget *window) const override;

private:
   struct Open {
      VMSheetId id;
      QPointer<QWidget> dialog;
      QPointer<QWidget> window;
   };
   VMSheetId remember(QWidget *dialog, QWidget *window);
   void forget(VMSheetId id);

   QList<Open> open;
   VMSheetId lastId = 0;
};

/*
 * Scripted services for tests: every request is recorded; a queued answer (return code and
 * path) ends it on the next turn of the event loop, otherwise it stays open until answer()
 * or endSheet(). An alert's path is ignored.
 */
class VMScriptedPanelServices : public VMPanelServices {
public:
   struct Request {
      VMSheetId id;
      bool isAlert;
      VMAlert alert;
      VMFilePanel panel;
      QPointer<QWidget> window;
      bool ended;
   };

   void queueAnswer(int returnCode, const QString &path = QString());
   /* Ends the oldest open request; false when none is open. */
   bool answer(int returnCode, const QString &path = QString());

   const std::deque<Request> &requests() const { return requests_; }
   int openCount() const;

   VMSheetId beginAlert(const VMAlert &alert, QWidget *window, VMAlertEnd end) override;
   VMSheetId beginFilePanel(const VMFilePanel &panel, QWidget *window, VMPanelEnd end) override;
   bool endSheet(VMSheetId sheet, int returnCode) override;
   int openSheetCount(const QWidget *window) const override;

private:
   VMSheetId record(Request request, VMPanelEnd end);
   bool finish(VMSheetId id, int returnCode, const QString &path);

   std::deque<Request> requests_;
   std::deque<std::pair<int, QString>> script;
   QList<std::pair<VMSheetId, VMPanelEnd>> ends;
   VMSheetId lastId = 0;
   QObject timerContext;   /* queued answers die with the services */
};

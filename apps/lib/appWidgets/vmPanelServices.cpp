/*
 * The panel and alert services: the Qt ones and the scripted ones of the tests.
 */
#include "vmPanelServices.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>
#include <QTimer>

#include "vmAppKitAdditions.h"
#include "vmAppText.h"
#include "vmFileDialog.h"

namespace {

// Builds alerts from errors or texts and runs them, and file panels, through one of two services.
// The Qt service shows a real dialog, lists it under a fresh id, and on the dialog's finished
// signal unlists it, works out the return code and calls the caller's end action. The scripted
// service shows nothing: it records the request, and finish() ends it from a queued answer,
// answer() or endSheet(). In both, a sheet counts as closed before its end action runs, so that
// action may open the next sheet or ask for counts. An id means something only to the service that
// gave it.
VMPanelServices *installed = nullptr;
/* Set on an alert that endSheet ends, with the code it ends with. */
const char EndCodeProperty[] = "vmEndCode";

}  // namespace


// The codes follow the order of the recovery options: two options give buttons 1000 and 1001 and
// the style Warning.
VMAlert
VMAlert::withError(const OCError &error)
{
   VMAlert alert;
   alert.messageText = error.localizedDescription();
   alert.informativeText = error.localizedRecoverySuggestion();
   int code = VMAlert_FirstButton;
   for (const QString &option : error.localizedRecoveryOptions()) {
      alert.buttons.append({option, code++});
   }
   // Chosen before the fallback "OK" is added below; after it the list would never be empty and no
   // error would be Critical.
   alert.style = alert.buttons.isEmpty() ? VMAlertStyle::Critical : VMAlertStyle::Warning;
   if (alert.buttons.isEmpty()) {
      alert.buttons.append({VMAppText_Localized(QStringLiteral("OK")), VMAlert_FirstButton});
   }
   return alert;
}


// Each code belongs to its role, not its position: with an empty alternateButton and a given
// otherButton the codes are 1 and -1. No escapeReturnCode is set, so Escape answers 1 unless the
// caller sets one.
VMAlert
VMAlert::withMessage(const QString &message, const QString &defaultButton,
                     const QString &alternateButton, const QString &otherButton,
                     const QString &informativeText)
{
   VMAlert alert;
   alert.messageText = message;
   alert.informativeText = informativeText;
   alert.buttons.append({defaultButton.isEmpty() ? VMAppText_Localized(QStringLiteral("OK"))
                                                 : defaultButton,
                         VMAlert_Default});
   if (!alternateButton.isEmpty()) {
      alert.buttons.append({alternateButton, VMAlert_Alternate});
   }
   if (!otherButton.isEmpty()) {
      alert.buttons.append({otherButton, VMAlert_Other});
   }
   return alert;
}


VMPanelServices *
VMPanelServices_Shared()
{
   static VMQtPanelServices qtServices;
   return installed != nullptr ? installed : &qtServices;
}


// The pointer is kept as it is, so the services must outlive their installation: install null or
// others before destroying them. Sheets already open stay with the services that opened them.
void
VMPanelServices_SetShared(VMPanelServices *services)
{
   installed = services;
}


VMSheetId
VMQtPanelServices::remember(QWidget *dialog, QWidget *window)
{
   // Counting up before use makes the first id 1, which leaves 0 free to mean no sheet.
   open.append({++lastId, dialog, window});
   return lastId;
}


void
VMQtPanelServices::forget(VMSheetId id)
{
   open.removeIf([id](const Open &entry) { return entry.id == id; });
}


VMSheetId
VMQtPanelServices::beginAlert(const VMAlert &alert, QWidget *window, VMAlertEnd end)
{
   /* A free alert over a window is its child, so that a window manager places it there. */
   auto *box = new QMessageBox(window != nullptr ? window : alert.over.data());
   switch (alert.style) {
   case VMAlertStyle::Informational:
      box->setIcon(QMessageBox::Information);
      break;
   case VMAlertStyle::Warning:
      box->setIcon(QMessageBox::Warning);
      break;
   case VMAlertStyle::Critical:
      box->setIcon(QMessageBox::Critical);
      break;
   }
   // Replaces the style's icon set above. The picture fits a square of the style's icon size with
   // its proportions kept: 128 by 64 in a square of 32 becomes 32 by 16.
   if (!alert.icon.isNull()) {
      int side = box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
      box->setIconPixmap(alert.icon.scaled(side, side, Qt::KeepAspectRatio,
                                           Qt::SmoothTransformation));
   }
   box->setText(alert.messageText);
   box->setInformativeText(alert.informativeText);
   /* Left empty, the title would be the program file's name. */
   QString title = !alert.windowTitle.isEmpty() ? alert.windowTitle
                                                : QGuiApplication::applicationDisplayName();
   box->setWindowTitle(title);
   if (auto *grid = qobject_cast<QGridLayout *>(box->layout())) {
      /* A message box sizes itself to its texts; a row of this width keeps it from being
       * narrower than the title with the window manager's buttons beside it. */
      int width = VMWindow_TitleBarWidth(box);
      grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                    grid->rowCount(), 0, 1, grid->columnCount());
   }
   box->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::NonModal);
   box->setAttribute(Qt::WA_DeleteOnClose);
   if (window == nullptr) {
      VMWindow_AddCloseKey(box, QKeySequence(Qt::CTRL | Qt::Key_W));
   }
   QList<std::pair<QAbstractButton *, int>> codes;
   // The code for an ending that names none of the buttons below. It starts as the first button's,
   // or 1 for an alert without buttons.
   int escapeCode = alert.buttons.isEmpty() ? VMAlert_Default : alert.buttons.first().returnCode;
   // An empty codes list marks the first button. The three buttons of withMessage get the accept,
   // reject and destructive roles for 1, 0 and -1; an error's second option, 1001, gets the reject
   // role.
   for (const VMAlertButton &button : alert.buttons) {
      /* Roles only place the buttons; the code says which one it was. */
      QMessageBox::ButtonRole role = codes.isEmpty() ? QMessageBox::AcceptRole
                                     : button.returnCode == VMAlert_Other
                                        ? QMessageBox::DestructiveRole
                                        : QMessageBox::RejectRole;
      QPushButton *made = box->addButton(button.title, role);
      if (codes.isEmpty()) {
         box->setDefaultButton(made);
         box->setEscapeButton(made);
      }
      // An unset escapeReturnCode equals no code, so the first button then keeps Escape. The
      // button and escapeCode change together, so that Escape and the close button give the same
      // answer.
      if (alert.escapeReturnCode == button.returnCode) {
         box->setEscapeButton(made);
         escapeCode = button.returnCode;
      }
      codes.append({made, button.returnCode});
   }
   // Remembered before the connection is made, because the handler captures the id to forget.
   VMSheetId id = remember(box, window);
   QObject::connect(box, &QMessageBox::finished, box,
                    [this, box, id, codes, escapeCode, end](int result) {
      forget(id);
      /* Closed by its window's close button, the box ends before it names a button. */
      QVariant ended = box->property(EndCodeProperty);
      // A clicked button's code wins in the loop below. Without one, result counts only if
      // endSheet marked the box, since a plain close also gives a result, which is not one of the
      // alert's codes.
      int code = ended.isValid() ? result : escapeCode;
      for (const auto &entry : codes) {
         if (entry.first == box->clickedButton()) {
            code = entry.second;
         }
      }
      if (end) {
         end(code);
      }
   });
   /* open() would make even a free alert block the window it stands over. */
   if (window != nullptr) {
      box->open();
   } else {
      box->show();
   }
   return id;
}


VMSheetId
VMQtPanelServices::beginFilePanel(const VMFilePanel &panel, QWidget *window, VMPanelEnd end)
{
   auto *dialog = new VMFileDialog(panel, window);
   dialog->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::NonModal);
   dialog->setAttribute(Qt::WA_DeleteOnClose);
   VMSheetId id = remember(dialog, window);
   QObject::connect(dialog, &QDialog::finished, dialog, [this, dialog, id, end](int result) {
      forget(id);
      bool ok = result == QDialog::Accepted;
      if (end) {
         // The path is empty on cancel, and also when endSheet accepts the panel, since no path
         // was chosen then.
         end(ok ? VMPanel_OK : VMPanel_Cancel, ok ? dialog->chosenPath() : QString());
      }
   });
   dialog->open();
   return id;
}


bool
VMQtPanelServices::endSheet(VMSheetId sheet, int returnCode)
{
   for (const Open &entry : open) {
      if (entry.id == sheet && !entry.dialog.isNull()) {
         auto *dialog = qobject_cast<QDialog *>(entry.dialog.data());
         if (qobject_cast<VMFileDialog *>(dialog) != nullptr) {
            // Goes straight to done(), past the checks in the dialog's accept(). Any code but
            // VMPanel_OK cancels.
            dialog->done(returnCode == VMPanel_OK ? QDialog::Accepted : QDialog::Rejected);
         } else {
            // Must be set before done(), which emits finished at once; the handler reads the
            // property there. With 1001 the box names no clicked button, and the alert ends with
            // 1001.
            dialog->setProperty(EndCodeProperty, returnCode);
            dialog->done(returnCode);
         }
         // By now the finished handler has removed this entry from the list, and the end action
         // may have added others, so the loop must not go on.
         return true;
      }
   }
   return false;
}


int
VMQtPanelServices::openSheetCount(const QWidget *window) const
{
   int count = 0;
   for (const Open &entry : open) {
      // An entry whose dialog was destroyed without finishing stays listed with a null pointer and
      // is not counted. A null window counts the free sheets.
      count += !entry.dialog.isNull() && entry.window == window;
   }
   return count;
}


void
VMScriptedPanelServices::queueAnswer(int returnCode, const QString &path)
{
   // Answers are taken in order, one by each new request as it is recorded. One queued later does
   // not end a request that is already waiting.
   script.push_back({returnCode, path});
}


// Gives the request its id and files it for good in requests_, while its end action waits in ends
// until finish() takes it out.
VMSheetId
VMScriptedPanelServices::record(Request request, VMPanelEnd end)
{
   request.id = ++lastId;
   request.ended = false;
   requests_.push_back(request);
   ends.append({request.id, std::move(end)});
   if (!script.empty()) {
      // Copies the answer, so it outlives the pop and can be captured by the timer.
      auto [code, path] = script.front();
      script.pop_front();
      VMSheetId id = request.id;
      /* Ends on a later turn of the event loop, as a sheet the user answers does. */
      QTimer::singleShot(0, &timerContext, [this, id, code, path] { finish(id, code, path); });
   }
   return request.id;
}


VMSheetId
VMScriptedPanelServices::beginAlert(const VMAlert &alert, QWidget *window, VMAlertEnd end)
{
   // The 0 and the last false are filled in by record(). The wrapper drops the path, which an
   // alert's end action does not take.
   return record({0, true, alert, {}, window, false},
                 [end](int code, const QString &) {
                    if (end) {
                       end(code);
                    }
                 });
}


VMSheetId
VMScriptedPanelServices::beginFilePanel(const VMFilePanel &panel, QWidget *window,
                                        VMPanelEnd end)
{
   return record({0, false, {}, panel, window, false}, std::move(end));
}


// Ends a request at most once: an unknown or already ended id gives false, so a queued answer that
// fires after endSheet() does nothing.
bool
VMScriptedPanelServices::finish(VMSheetId id, int returnCode, const QString &path)
{
   for (Request &request : requests_) {
      if (request.id != id || request.ended) {
         continue;
      }
      // Set before the end action runs, so that the action already finds this request closed in
      // the counts and in answer().
      request.ended = true;
      for (qsizetype i = 0; i < ends.size(); i++) {
         if (ends[i].first == id) {
            // Moved out and removed first, because the action may begin another request, which
            // appends to ends while this call is still running.
            VMPanelEnd end = std::move(ends[i].second);
            ends.removeAt(i);
            if (end) {
               end(returnCode, request.isAlert ? QString() : path);
            }
            break;
         }
      }
      return true;
   }
   return false;
}


bool
VMScriptedPanelServices::answer(int returnCode, const QString &path)
{
   // Requests are kept in the order they were made, so the first one not ended is the oldest.
   for (const Request &request : requests_) {
      if (!request.ended) {
         return finish(request.id, returnCode, path);
      }
   }
   return false;
}


bool
VMScriptedPanelServices::endSheet(VMSheetId sheet, int returnCode)
{
   return finish(sheet, returnCode, QString());
}


int
VMScriptedPanelServices::openCount() const
{
   int count = 0;
   for (const Request &request : requests_) {
      count += !request.ended;
   }
   return count;
}


int
VMScriptedPanelServices::openSheetCount(const QWidget *window) const
{
   int count = 0;
   for (const Request &request : requests_) {
      count += !request.ended && request.window == window;
   }
   return count;
}

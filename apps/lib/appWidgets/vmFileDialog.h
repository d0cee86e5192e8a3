/*
 * VMFileDialog: the file panel of the application, a non-native file dialog.
 *
 * A plain file dialog navigates into every folder, so a virtual-machine package (a folder
 * with one of packageExtensions()) could never be chosen, in open or in save mode. Here
 * accepting such a folder, typed or selected, chooses it, and so does a double click that
 * enters it. Unless the panel treats packages as folders, that is.
 *
 * What the panel accepts:
 *  1. a path the panel's isValidFilename refuses keeps the panel open, and so does one its
 *     refusalFor gives a reason for, which a notice on the panel then shows;
 *  2. in open mode, a file must have one of the panel's types (any letter case); in save
 *     mode the name gets the first type when it has no extension, and a name with another
 *     extension is refused;
 *  3. a folder is chosen only when it is a package or the panel may choose folders;
 *  4. in save mode, an existing item is chosen only after the user agreed to replace it
 *     (a window-modal question on the panel), and a name in a folder that does not exist
 *     is refused with a notice on the panel.
 *
 * In save mode a package selected in the list becomes the name to save, and the accept
 * button keeps saying so (a plain dialog offers to "Open" every folder it selects).
 */
#pragma once

#include <QFileDialog>
#include <QPointer>

#include "vmPanelServices.h"

#include <QMessageBox>
#include <QPushButton>

class QTreeView;

class VMFileDialog : public QFileDialog {
   Q_OBJECT

public:
   VMFileDialog(const VMFilePanel &panel, QWidget *parent);

   /* "vpc7", "vhdp" and "torvanvm". */
   static const QStringList &packageExtensions();

   /* The path that ended the panel with Accepted; empty before. */
   const QString &chosenPath() const { return chosen; }
   /* The open replace question or notice, if any. */
   QMessageBox *replaceQuestion() const { return question; }

protected:
   void accept() override;
   void showEvent(QShowEvent *event) override;
   bool eventFilter(QObject *watched, QEvent *event) override;

private:
   QString acceptedPath() const;
   void enteredDirectory(const QString &path);
   bool isPackage(const QString &path) const;
   bool hasListedType(const QString &path) const;
   void choose(const QString &path);
   void finish(const QString &path);
   void selectedInList(const QString &path);
   void keepSaveLabel();
   void keepListColumnsFitted();
   void fitListColumns();
   void notify(const QString &text);

   VMFilePanel panel;
   QString chosen;
   QString saveLabel;
   QPointer<QPushButton> saveButton;   /* the accept button of a save panel */
   QPointer<QMessageBox> question;
   QTreeView *list = nullptr;   /* the detailed list */
   bool opened = false;
   QString fittedFolder;   /* the folder the list's columns were last fitted to */
};

/*
 * OCOptions: the disk-options sheet, two check boxes kept in user defaults, where the
 * converter reads them at the start of every run.
 *
 *  "SplitDisk"        (default YES) split each new disk into files of at most 2 GB
 *  "PreallocateDisk"  (default NO)  allocate each new disk's full size at creation
 *
 * The boxes follow the splitDisk and preallocateDisk properties. OK (tag 1) stores both
 * as booleans and saves at once; Cancel (tag 0) reads the defaults back, undoing changes.
 */
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>

#include <functional>

#include "platform_userDefaults.h"

class QCheckBox;
#include <QDialog>
class QPushButton;
class QWidget;

class OCOptions : public QObject {
   Q_OBJECT
   Q_PROPERTY(bool splitDisk READ splitDisk WRITE setSplitDisk NOTIFY splitDiskChanged)
   Q_PROPERTY(bool preallocateDisk READ preallocateDisk WRITE setPreallocateDisk NOTIFY
                 preallocateDiskChanged)

public:
   enum { CancelTag = 0, OKTag = 1 };

   /* defaults (not owned) gets the two registered; null for the application's own. */
   explicit OCOptions(PlatformUserDefaults *defaults = nullptr, QObject *parent = nullptr);
   ~OCOptions() override;

   /* Registers "SplitDisk" YES and "PreallocateDisk" NO (as strings) in defaults. */
   static void registerDefaults(PlatformUserDefaults *defaults);

   void setPreviousValues();
   /* Shows the sheet window-modal on window; didEnd gets the tag of the button. */
   void beginSheetForWindow(QWidget *window, std::function<void(int returnCode)> didEnd);
   /* The buttons' action. */
   void endSheet(int tag);

   QDialog *sheet() const { return sheet_; }
   QCheckBox *splitBox() const { return splitBox_; }
   QCheckBox *preallocateBox() const { return preallocateBox_; }
   QPushButton *actionButton() const { return okButton; }
   QPushButton *cancelButton() const { return cancelButton_; }

   bool splitDisk() const { return splitDisk_; }
   void setSplitDisk(bool split);
   bool preallocateDisk() const { return preallocateDisk_; }
   void setPreallocateDisk(bool preallocate);

signals:
   void splitDiskChanged();
   void preallocateDiskChanged();

private:
   void makeSheet();

   PlatformUserDefaults *defaults;
   QPointer<QDialog> sheet_;
   QCheckBox *splitBox_ = nullptr;
   QCheckBox *preallocateBox_ = nullptr;
   QPushButton *okButton = nullptr;
   QPushButton *cancelButton_ = nullptr;
   bool splitDisk_ = true;
   bool preallocateDisk_ = false;
   std::function<void(int)> didEnd;
   /* Where the sheet's frame stood, from its window's, when it last ended: it comes back
    * there, as Qt would put it again lower by the height of its title bar. */
   QPoint place;
   bool placed = false;
};

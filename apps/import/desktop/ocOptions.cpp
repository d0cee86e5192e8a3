/*
 * The disk-options sheet.
 */
#include "ocOptions.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "appWidgets/vmAppKitAdditions.h"
#include "appWidgets/vmAppText.h"
#include "ocConverter.h"

namespace {

// Keeps two disk choices in step between check boxes, properties and user defaults. The
// constructor registers the fallback values, builds the sheet once and loads the stored choices;
// the same sheet is then reused for each opening. beginSheetForWindow stores the caller's action,
// and endSheet either saves or reloads the choices before it hides the sheet and runs that action
// with the tag.
const char SplitKey[] = "SplitDisk";
const char PreallocateKey[] = "PreallocateDisk";

}  // namespace


void
OCOptions::registerDefaults(PlatformUserDefaults *defaults)
{
   PlatformPlist *registered = PlatformPlist_NewDict();
   PlatformPlist_DictSet(registered, SplitKey, PlatformPlist_NewString("YES"));
   PlatformPlist_DictSet(registered, PreallocateKey, PlatformPlist_NewString("NO"));
   PlatformUserDefaults_RegisterDefaults(defaults, registered);
   PlatformPlist_Free(registered);
}


OCOptions::OCOptions(PlatformUserDefaults *userDefaults, QObject *parent)
   : QObject(parent),
     defaults(userDefaults != nullptr ? userDefaults : OCConverter_StandardUserDefaults())
{
   // The order matters: the fallbacks must be registered before setPreviousValues() reads them,
   // and the boxes it sets must already exist.
   registerDefaults(defaults);
   makeSheet();
   setPreviousValues();
}


OCOptions::~OCOptions()
{
   // A window that was the sheet's parent may have deleted it already; the QPointer is then null
   // and the delete does nothing.
   delete sheet_.data();
}


void
OCOptions::makeSheet()
{
   sheet_ = new QDialog;
   sheet_->setObjectName(QStringLiteral("optionsSheet"));
   sheet_->setWindowTitle(VMAppText_Localized(QStringLiteral("Disk Options")));
   auto *title = new QLabel(VMAppText_Localized(QStringLiteral("Disk creation options:")));
   QFont bold = title->font();
   bold.setBold(true);
   title->setFont(bold);
   splitBox_ = new QCheckBox(VMAppText_Localized(QStringLiteral("Split into 2 GB files")));
   preallocateBox_ =
      new QCheckBox(VMAppText_Localized(QStringLiteral("Allocate all disk space now")));
   okButton = new QPushButton(VMAppText_Localized(QStringLiteral("OK")));
   cancelButton_ = new QPushButton(VMAppText_Localized(QStringLiteral("Cancel")));
   okButton->setDefault(true);

   auto *buttons = new QHBoxLayout;
   buttons->addStretch(1);
   buttons->addWidget(cancelButton_);
   buttons->addWidget(okButton);
   auto *column = new QVBoxLayout(sheet_);
   column->setContentsMargins(20, 16, 20, 16);
   column->addWidget(title);
   /* Only a box and its text take clicks, not the width of the sheet beside them. */
   column->addWidget(splitBox_, 0, Qt::AlignLeft);
   column->addWidget(preallocateBox_, 0, Qt::AlignLeft);
   column->addSpacing(12);
   column->addLayout(buttons);
   /* Narrower, its title bar would cut the title short. */
   sheet_->setMinimumWidth(VMWindow_TitleBarWidth(sheet_));

   /* The boxes and the properties follow each other. */
   connect(splitBox_, &QCheckBox::toggled, this, &OCOptions::setSplitDisk);
   // The circle of signals ends by itself: a click emits toggled, the setter stores the value and
   // emits its change, and setChecked() then finds the box already in that state and emits
   // nothing.
   connect(preallocateBox_, &QCheckBox::toggled, this, &OCOptions::setPreallocateDisk);
   connect(this, &OCOptions::splitDiskChanged, this,
           [this] { splitBox_->setChecked(splitDisk_); });
   connect(this, &OCOptions::preallocateDiskChanged, this,
           [this] { preallocateBox_->setChecked(preallocateDisk_); });
   connect(okButton, &QPushButton::clicked, this, [this] { endSheet(OKTag); });
   connect(cancelButton_, &QPushButton::clicked, this, [this] { endSheet(CancelTag); });
   /* Escape or the window's close button are the Cancel button. */
   connect(sheet_, &QDialog::rejected, this, [this] {
      // didEnd is set only while an answer is awaited. endSheet() empties it, so a rejection that
      // comes after an answer is not handled twice.
      if (didEnd) {
         endSheet(CancelTag);
      }
   });
}


void
OCOptions::setPreviousValues()
{
   setSplitDisk(PlatformUserDefaults_GetBool(defaults, SplitKey));
   setPreallocateDisk(PlatformUserDefaults_GetBool(defaults, PreallocateKey));
   // The setters emit only on a change, so the boxes are also set directly. On first use
   // splitDisk_ is already true while the new box is unchecked: a stored YES changes nothing in
   // the property, and the box would stay unchecked.
   splitBox_->setChecked(splitDisk_);
   preallocateBox_->setChecked(preallocateDisk_);
}


void
OCOptions::setSplitDisk(bool split)
{
   // Emitting only on a real change is what stops the box and the property from calling each other
   // for ever.
   if (split != splitDisk_) {
      splitDisk_ = split;
      emit splitDiskChanged();
   }
}


void
OCOptions::setPreallocateDisk(bool preallocate)
{
   if (preallocate != preallocateDisk_) {
      preallocateDisk_ = preallocate;
      emit preallocateDiskChanged();
   }
}


void
OCOptions::beginSheetForWindow(QWidget *window, std::function<void(int)> endAction)
{
   didEnd = std::move(endAction);
   if (sheet_->parentWidget() != window) {
      // setParent() hides the widget and replaces its window flags, so it runs only when the sheet
      // moves to another window.
      sheet_->setParent(window, Qt::Sheet);
      sheet_->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
   }
   // place is an offset from the window's frame, so the sheet follows a window that was moved:
   // with place (40, 60) and the window now at (100, 80), it opens at (140, 140). The first
   // opening has no place yet and is left to Qt.
   if (placed && window != nullptr) {
      sheet_->move(window->frameGeometry().topLeft() + place);
   }
   /* Every opening starts at the first choice, framed as keyboard focus is, so that a
    * keyboard user sees where Space acts; the sheet would keep the focus of its last use. */
   splitBox_->setFocus(Qt::OtherFocusReason);
   sheet_->open();
   // Marks the focus as moved by keyboard, which styles consult before they draw the focus frame.
   sheet_->setAttribute(Qt::WA_KeyboardFocusChange);
}


void
OCOptions::endSheet(int tag)
{
   // Any tag other than CancelTag stores the choices.
   if (tag != CancelTag) {
      PlatformUserDefaults_SetBool(defaults, PreallocateKey, preallocateDisk_);
      PlatformUserDefaults_SetBool(defaults, SplitKey, splitDisk_);
      // A failed save is only reported on the console; the sheet still ends with the tag of the
      // button, and the action still runs.
      if (!PlatformUserDefaults_Save(defaults)) {
         OCConverter_ConsoleMessage(QStringLiteral("The disk options could not be saved."));
      }
   } else {
      setPreviousValues();
   }
   // The action is moved out before it is called, so it may open the sheet again and set a new
   // didEnd without this call clearing it.
   std::function<void(int)> end = std::move(didEnd);
   didEnd = nullptr;
   if (QWidget *window = sheet_->parentWidget()) {
      // Measured before hide(), while the frame still stands where the user left it.
      place = sheet_->frameGeometry().topLeft() - window->frameGeometry().topLeft();
      placed = true;
   }
   sheet_->hide();
   if (end) {
      end(tag);
   }
}

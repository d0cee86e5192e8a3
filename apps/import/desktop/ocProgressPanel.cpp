/*
 * The progress panel.
 */
#include "ocProgressPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "appWidgets/vmAppText.h"
#include "checks.h"

namespace {

/* The bar's steps between 0.0 and 1.0. */
constexpr int BarSteps = 1000;

}  // namespace


// The strip starts without a parent and belongs to the panel; beginPanelForView() lends it to a
// window and endPanel() takes it back. The bar, button and label are children of view_, so they
// live and die with it.
OCProgressPanel::OCProgressPanel(QObject *parent)
   : QObject(parent), view_(new QWidget), bar(new QProgressBar(view_)),
     cancel(new QPushButton(VMAppText_Localized(QStringLiteral("Cancel")), view_)),
     status(new QLabel(view_))
{
   view_->setObjectName(QStringLiteral("progressPanel"));
   bar->setTextVisible(false);
   bar->setRange(0, BarSteps);
   status->setTextFormat(Qt::PlainText);
   auto *column = new QVBoxLayout;
   column->addWidget(status);
   column->addWidget(bar);
   auto *row = new QHBoxLayout(view_);
   row->setContentsMargins(20, 8, 20, 8);
   row->addLayout(column, 1);
   row->addWidget(cancel, 0, Qt::AlignBottom);
   /* Escape is the desktop's Cancel key: anywhere in the window the strip is in. */
   cancel->setShortcut(QKeySequence(Qt::Key_Escape));
   // A click and the Escape shortcut both arrive as clicked, so both take the path through
   // cancelProgress().
   connect(cancel, &QPushButton::clicked, this, &OCProgressPanel::cancelProgress);
   connect(this, &OCProgressPanel::diskNameChanged, this, &OCProgressPanel::showStatus);
   connect(this, &OCProgressPanel::isConvertingChanged, this, &OCProgressPanel::showStatus);
   // The signals fire only on changes, so the first text and the busy range are set by hand.
   showStatus();
   showBar();
}


OCProgressPanel::~OCProgressPanel()
{
   delete view_.data();
}


void
OCProgressPanel::beginPanelForView(QWidget *parent, std::function<void(int)> endAction)
{
   // The first begin keeps its parent and end action until endPanel().
   if (isBegun()) {
      return;
   }
   ASSERT(parent != nullptr);
   parentView = parent;
   didEnd = std::move(endAction);
   view_->setParent(parent);
   // With a layout the strip takes its place in it; otherwise it covers the parent's present area
   // and does not follow a later resize.
   if (parent->layout() != nullptr) {
      parent->layout()->addWidget(view_);
   } else {
      view_->setGeometry(parent->rect());
   }
   view_->show();
   indeterminate_ = true;
   animating = false;
   stopping = false;
   showBar();
   cancel->setEnabled(true);
   setIsConverting(false);
   setDiskName(QString());
}


void
OCProgressPanel::endPanel()
{
   animating = false;
   showBar();
   if (!parentView.isNull() && parentView->layout() != nullptr) {
      parentView->layout()->removeWidget(view_);
   }
   view_->hide();
   // Without a parent, the strip is no longer deleted along with the window it was shown in.
   view_->setParent(nullptr);
   parentView = nullptr;
   didEnd = nullptr;
}


void
OCProgressPanel::cancelProgress()
{
   /* A second click finds the button disabled; a click that still arrives sends nothing. */
   if (didEnd && cancel->isEnabled()) {
      didEnd(0);
   }
   // The end action may already have called endPanel(); a panel that has ended is not marked as
   // stopping.
   if (isBegun()) {
      setStopping();
   }
   cancel->setEnabled(false);
}


void
OCProgressPanel::setStopping()
{
   cancel->setEnabled(false);
   if (stopping) {
      return;
   }
   // Set before the calls below, since showStatus() tests it first. The guard in
   // setIndeterminate() refuses only false, so the busy bar still gets through.
   stopping = true;
   setIndeterminate(true);
   showStatus();
}


void
OCProgressPanel::setIndeterminate(bool indeterminate)
{
   if (stopping && !indeterminate) {
      return;   /* a stopping run shows no more progress */
   }
   indeterminate_ = indeterminate;
   animating = indeterminate;
   showBar();
}


void
OCProgressPanel::setProgressBarIntValue(int percent)
{
   // Late reports from a run that is stopping must not replace the busy bar.
   if (stopping) {
      return;
   }
   if (indeterminate_) {
      animating = false;
      indeterminate_ = false;
   }
   // Brings back the range 0 to 1000 before the value is set. 37 percent then becomes 37 * 1000 /
   // 100 = 370, which progressValue() gives as 0.37. A percent above 100 falls outside the range,
   // and QProgressBar keeps its old value.
   showBar();
   bar->setValue(percent * BarSteps / 100);
}


double
OCProgressPanel::progressValue() const
{
   // A busy bar has the range 0 to 0, so its value says nothing about progress.
   return indeterminate_ ? 0.0 : double(bar->value()) / BarSteps;
}


void
OCProgressPanel::showBar()
{
   /* Qt's indeterminate bar (range 0 to 0) is a busy bar that its style always animates;
    * animating only records what the window asked for. */
   if (indeterminate_) {
      bar->setRange(0, 0);
   } else if (bar->maximum() != BarSteps) {
      bar->setRange(0, BarSteps);
   }
}


void
OCProgressPanel::setDiskName(const QString &name)
{
   // QString treats a null and an empty string as equal, so isNull() is compared as well;
   // otherwise going from null to "" would not be announced.
   if (name != diskName_ || name.isNull() != diskName_.isNull()) {
      diskName_ = name;
      emit diskNameChanged();
   }
   // After "a.hdd", a null name leaves isConverting true, so the text becomes "Reconfiguring…" and
   // not "Preparing…".
   if (!name.isNull()) {
      setIsConverting(true);
   }
}


void
OCProgressPanel::setIsConverting(bool converting)
{
   if (converting != isConverting_) {
      isConverting_ = converting;
      emit isConvertingChanged();
   }
}


void
OCProgressPanel::showStatus()
{
   // The order of the tests decides: stopping overrides the rest, and the disk name counts only
   // once converting has begun.
   if (stopping) {
      status->setText(VMAppText_Localized(QStringLiteral("Stopping conversion…")));
   } else if (!isConverting_) {
      status->setText(VMAppText_Localized(QStringLiteral("Preparing to convert…")));
   } else if (diskName_.isEmpty()) {
      status->setText(VMAppText_Localized(QStringLiteral("Reconfiguring virtual machine…")));
   } else {
      // replace() puts the name in as it is, so a "%1" within a disk name stays untouched.
      status->setText(VMAppText_Localized(QStringLiteral("Converting %@…"))
                         .replace(QStringLiteral("%@"), diskName_));
   }
}

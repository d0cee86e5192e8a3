/*
 * OCProgressPanel: the bar, status text and Cancel button that the main window shows in its
 * bottom strip while a conversion runs.
 *
 * The status text follows diskName and isConverting: "Converting <disk>…" while a disk is
 * converted, "Reconfiguring…" once converting went on without a disk (the helper machine),
 * "Preparing…" before, and "Stopping conversion…" once the run was asked to stop. The bar
 * spans 0.0 to 1.0; it is indeterminate until a percent arrives, and animates only when told
 * to.
 *
 * The panel is begun in one parent at a time; a second begin while begun changes nothing.
 * Cancel (or Escape in its window) tells the delegate once (its end action with the number
 * 0), then the panel shows that the run is stopping: Cancel disabled, a busy bar, since the
 * engine stops only at its next report, which may be seconds away.
 */
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

class OCProgressPanel : public QObject {
   Q_OBJECT
   Q_PROPERTY(QString diskName READ diskName WRITE setDiskName NOTIFY diskNameChanged)
   Q_PROPERTY(bool isConverting READ isConverting WRITE setIsConverting NOTIFY
                 isConvertingChanged)

public:
   explicit OCProgressPanel(QObject *parent = nullptr);
   ~OCProgressPanel() override;

   /* parent must not be null (fatal) and must stay until endPanel(). didEnd is the
    * delegate's end action. */
   void beginPanelForView(QWidget *parent, std::function<void(int)> didEnd);
   void endPanel();
   bool isBegun() const { return !parentView.isNull() || bool(didEnd); }

   void setIndeterminate(bool indeterminate);
   void setProgressBarIntValue(int percent);
   QString diskName() const { return diskName_; }
   /* A name also sets isConverting; a null name leaves it as it was. */
   void setDiskName(const QString &name);
   bool isConverting() const { return isConverting_; }
   void setIsConverting(bool converting);
   /* The run was asked to stop (Cancel, or a quit): until the panel ends. */
   void setStopping();
   bool isStopping() const { return stopping; }

   QWidget *view() const { return view_; }
   QProgressBar *progressBar() const { return bar; }
   QPushButton *actionButton() const { return cancel; }
   QLabel *statusField() const { return status; }
   bool isIndeterminate() const { return indeterminate_; }
   bool isAnimating() const { return animating; }
   /* The bar's value, 0.0 to 1.0. */
   double progressValue() const;

public slots:
   void cancelProgress();

signals:
   void diskNameChanged();
   void isConvertingChanged();

private:
   void showStatus();
   void showBar();

   QPointer<QWidget> view_;   /* a parent window that goes first takes it along */
   QProgressBar *bar;
   QPushButton *cancel;
   QLabel *status;
   QString diskName_;
   bool isConverting_ = false;
   bool indeterminate_ = true;
   bool animating = false;
   bool stopping = false;
   QPointer<QWidget> parentView;
   std::function<void(int)> didEnd;
};

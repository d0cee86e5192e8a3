/*
 * OCWindowController: the main window and the whole road of one conversion around it.
 *
 * It takes the source (open panel, drop, a file named when the program starts), runs the
 * information run and shows its result in the information table, asks for the destination
 * bundle and checks it, runs the conversion with the progress strip at the bottom, answers
 * the engine's questions with sheets and shows the end of every run. It also governs
 * closing and quitting.
 *
 * Phases: 0 idle; 1 a conversion is being started or runs; 2 a run has just ended, or the
 * start-up checks have not finished.
 *
 * Safety rules beyond the plain flow:
 *  - only the bundle folder this window made for the current conversion is ever removed
 *    (createdBundle), never a bundle the user had before;
 *  - an existing bundle is replaced only when it is a real folder ending in ".torvanvm";
 *  - no run starts while another one has not sent its end message;
 *  - a quit while a conversion runs asks first, even while a question of the run is open;
 *    a quit outside a conversion answers an open question NO; either way the quit completes
 *    only once the run has ended and its new bundle is gone;
 *  - the end of a run, or a question of it, that comes while the quit question is open
 *    waits for its answer, so a click meant for the question never lands elsewhere;
 *  - a source whose information run fails leaves the window as it was before it.
 */
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "appWidgets/vmDetailView.h"
#include "appWidgets/vmPanelServices.h"
#include "ocConverter.h"
#include "ocDropTargetView.h"

class OCOptions;
class OCProgressPanel;
class QAction;
class QLabel;
class QPdfDocument;
class QPdfView;
class QPropertyAnimation;
class QToolBar;

/* Destination facts the window asks for; tests replace them for states a root user cannot
 * make (a full or a read-only volume). */
struct OCDestinationProbe {
   /* Free bytes of the file system holding folder; negative when it reports none. */
   std::function<qint64(const QString &folder)> freeBytes;
   std::function<bool(const QString &folder)> isWritable;
};

/* The disc panel's rules (the engine's step 8). */
struct OCISODelegate {
   /* An entry named "autorun.inf" (any case) directly inside folder. */
   static bool hasDrivers(const QString &folder);
   /* "iso" or "dmg", any case. */
   static bool isDiskImage(const QString &extension);
   static bool shouldShowFilename(const QString &path);
   static bool isValidFilename(const QString &path);
};

class OCWindowController : public QMainWindow,
                           public OCConverterDelegate,
                           public OCProgressDelegate,
                           public OCDropTargetDelegate,
                           public VMDetailViewDataSource,
                           public VMDetailViewDelegate {
   Q_OBJECT

public:
   OCWindowController();
   ~OCWindowController() override;

   /* Shows the window; whenever it is shown while there is no converter yet, the start-up
    * checks run. */
   void showWindow();
   void validateApplication();

   /* Files named on the command line, opened once the start-up checks passed. */
   void setPendingOpenFiles(const QStringList &paths) { pendingOpenFiles = paths; }
   /* The Finder's open request: in phase 0 with no run the source becomes path. */
   bool applicationOpenFile(const QString &path);

   /* A quit request (menu, signal, the window's close): true when the application may end
    * now; otherwise the quit completes later or was called off. */
   bool applicationShouldTerminate();
   /* Asks, and ends the application when it may. */
   void requestQuit();
   /* The application ends: the log closes, the window's place is kept for the next start. */
   void applicationWillTerminate();

   /* Actions. */
   void openDocument();
   void startConversion();
   void diskOptions();
   void handleAbout();
   void showEULA();
   void showOpenSourceLicenses();

   void setSourceFilename(const QString &path);
   void setSourceDirectory(const QString &folder);
   void setConvertPhase(int phase);
   QString defaultVMName() const;

   /* Converter delegate. */
   OCError buildErrorWithDomain(const QString &domain, int code) override;
   void updateOperationWithProgressInfo(OCProgressInfo *info) override;

   /* Drop well delegate. */
   Qt::DropAction draggingEntered(const QMimeData *data) override;
   bool performDragOperation(const QMimeData *data) override;
   QString findSupportedFile(const QStringList &paths) const;
   QString resolveFile(const QString &path) const;

   /* 0 removed, 7 in use, 2 not removed (or not a bundle folder). */
   int removeVMAtPath(const QString &path);

   /* Information view data source. */
   int rowCount() override { return int(infoLabels.size()); }
   QString labelForRow(int row) override { return infoLabels.value(row); }
   VMDetailCell valueCellForRow(int row) override { return infoValues.value(row); }
   void updateConfigData(const ParsedConfigData *config);
   /* Information view delegate: the table keeps the height its rows need. */
   void detailViewMinimumHeightChanged() override;

   /* Tests see and steer these. */
   int convertPhase() const { return convertPhase_; }
   const QString &sourceFilename() const { return sourceFilename_; }
   const QString &sourceDirectory() const { return sourceDirectory_; }
   const QString &destFilename() const { return destFilename_; }
   const QString &destDirectory() const { return destDirectory_; }
   const QString &createdBundlePath() const { return createdBundle; }
   const QStringList &supportedTypes() const { return supportedTypes_; }
   OCConverter *converter() const { return converter_.get(); }
   OCProgressPanel *progressSheet() const { return progressSheet_; }
   OCOptions *optionsSheet() const { return optionsSheet_; }
   QWidget *progressView() const { return progressView_; }
   VMDetailView *vmInfoView() const { return vmInfoView_; }
   OCDropTargetView *vmDropBorderView() const { return vmDropBorderView_; }
   QToolBar *toolbar() const { return toolbar_; }
   QAction *openAction() const { return openAction_; }
   QAction *convertAction() const { return convertAction_; }
   QAction *optionsAction() const { return optionsAction_; }
   QAction *quitAction() const { return quitAction_; }
   QWidget *oslWindow() const { return oslWindow_; }
   bool isQuitting() const { return appIsQuitting; }
   void setDestinationProbe(const OCDestinationProbe &probe) { destinationProbe = probe; }
   /* The length of the strip's animation, in ms (0: none). */
   void setProgressAnimationMs(int ms) { animationMs = ms; }
   /* Brings the enabling of the actions up to date. */
   void validateActions();

protected:
   void closeEvent(QCloseEvent *event) override;
   void showEvent(QShowEvent *event) override;
   /* Drops on the window outside the well get the well's answers. */
   void dragEnterEvent(QDragEnterEvent *event) override;
   void dragMoveEvent(QDragMoveEvent *event) override;
   void dragLeaveEvent(QDragLeaveEvent *event) override;
   void dropEvent(QDropEvent *event) override;

private:
   struct OpenSheet {
      VMSheetId id = 0;
      int quitCode = 0;   /* the answer a quit gives it */
   };

   void buildWindow();
   void buildMenusAndToolbar();
   void placeOnScreen();
   QString resourcePath(const QString &name, const QString &type = QString()) const;
   QString resolveFile(const QString &path, int linksLeft) const;

   VMSheetId showAlert(const VMAlert &alert, VMAlertEnd end, int quitCode);
   VMSheetId showPanel(const VMFilePanel &panel, VMPanelEnd end, int quitCode);
   void sheetEnded(VMSheetId id);
   bool sheetAttached() const;
   bool runInProgress() const;
   void startInformationRun();
   bool startConversionRun(bool allowSuspended);
   /* Asks the run to stop at its next report (and the application to end after it). */
   void stopRun(bool quitting);
   /* After an information run that failed: back to the source shown before. */
   void refuseSource();
   bool mayStartRun() const;

   void openSourceFileDidEnd(int returnCode, const QString &path);
   void savePanelDidEnd(int returnCode, const QString &path);
   void optionsSheetDidEnd(int returnCode);
   void didEndProgress(int value);
   void doConvertStepWithProgressInfo(OCProgressInfo *info);
   void doCleanup();
   void startProgress();
   void endProgress();
   /* Animates the window to target. */
   void resizeForStrip(const QRect &target);
   bool stripAnimationRunning() const;

   void endConversion(const OCError &error);
   void conversionSuccessAlertDidEnd(int returnCode);
   void conversionFailedAlertDidEnd(int returnCode);
   void forceConversionAlertDidEnd(int returnCode);
   /* The quit question "Conversion in progress". */
   void askWhetherToQuit();
   void applicationTerminateAlertDidEnd(int returnCode);
   void requestFile(OCProgressInfo *info);
   void requestMissingFile(OCProgressInfo *info);
   void shouldIgnoreUndoDisk(OCProgressInfo *info);
   void answerQuestion(OCProgressInfo *info, bool yes);
   void completeQuitIfDue();

   void addInfoLabel(const QString &label, const QString &value, bool nonWrapping = false);
   void addInfoLabelMB(const QString &label, int32 megabytes);
   void fitWindowToDetails();

   /* Interface. */
   QWidget *progressView_ = nullptr;
   VMDetailView *vmInfoView_ = nullptr;
   OCDropTargetView *vmDropBorderView_ = nullptr;
   QLabel *vmImageView = nullptr;
   QPointer<QWidget> alternateAboutBox;
   QPointer<QWidget> oslWindow_;
   QPdfView *oslView = nullptr;
   QPdfDocument *oslDocument = nullptr;
   QToolBar *toolbar_ = nullptr;
   QAction *openAction_ = nullptr;
   QAction *convertAction_ = nullptr;
   QAction *optionsAction_ = nullptr;
   QAction *quitAction_ = nullptr;
   OCProgressPanel *progressSheet_ = nullptr;
   OCOptions *optionsSheet_ = nullptr;
   bool optionsOpen = false;
   VMSheetId quitPendingAlert = 0;
   OpenSheet activeSheet;

   /* State. */
   QString sourceFilename_;
   QString sourceDirectory_;
   QString destFilename_;
   QString destDirectory_;
   QString defaultVMName_;
   QString createdBundle;   /* the bundle folder made for the current conversion */
   QString acceptedSource;  /* the last source whose information run showed its details */
   bool informationRun = false;   /* the last run started is an information run */
   /* A run's end that came while the quit question was open; handled once it is answered. */
   std::optional<OCError> endAfterQuitQuestion;
   /* A question of the run that came while the quit question was open; asked, or answered
    * NO, once that is answered. */
   OCProgressInfo *questionAfterQuitQuestion = nullptr;
   QString hostAppPath;
   std::unique_ptr<OCConverter> converter_;
   int convertPhase_ = 2;
   bool doCancel = false;
   bool appIsQuitting = false;
   bool terminated = false;
   bool validationScheduled = false;
   int windowHeightAdjustment = 0;
   int stripShift = 0;   /* how far the window moved up to show the strip on the screen */
   QPropertyAnimation *stripAnimation = nullptr;
   int animationMs = 200;
   QStringList infoLabels;
   QList<VMDetailCell> infoValues;
   QStringList supportedTypes_;
   std::map<QString, QString> correctedDiskPaths;
   int32 requiredDiskSpaceMB = 0;
   QStringList pendingOpenFiles;
   OCDestinationProbe destinationProbe;
   Qt::DropAction windowDrag = Qt::IgnoreAction;   /* the answer to the drag over the window */
};

/*
 * The main window and the conversion flow; see ocWindowController.h.
 */
#include "ocWindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDir>
#include <QDialogButtonBox>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMimeData>
#include <QPdfDocument>
#include <QPdfView>
#include <QPushButton>
#include <QPropertyAnimation>
#include <QScreen>
#include <QShortcut>
#include <QStorageInfo>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "appCore/vmFileManager.h"
#include "appWidgets/vmAppKitAdditions.h"
#include "appWidgets/vmAppText.h"
#include "checks.h"
#include "fileLock.h"
#include "log.h"
#include "ocEULAWindow.h"
#include "ocErrorBuilder.h"
#include "ocOptions.h"
#include "ocProgressPanel.h"
#include "ocStartUp.h"
#include "platform_appRegistry.h"
#include "platform_bundle.h"

namespace {

const char BundleExtension[] = "torvanvm";
/* The user default that keeps where the window was left: "x y" of its frame. */
const char PlaceKey[] = "MainWindowPlace";
constexpr int MaxLinks = 32;
constexpr uint32 BundleLockWaitMs = 2500;
/* Room for the table of a typical machine; it grows for longer values (fitWindowToDetails). */
constexpr QSize InitialWindowSize(680, 380);
constexpr QSize InfoViewMinimum(320, 200);

QString
T(const char *key)
{
   return VMAppText_Localized(QString::fromUtf8(key));
}

PlatformUserDefaults *
Defaults()
{
   return OCConverter_StandardUserDefaults();
}

void
SaveDefault(const char *key, const QString &value)
{
   PlatformUserDefaults *defaults = Defaults();
   if (defaults != nullptr) {
      PlatformUserDefaults_SetString(defaults, key, value.toUtf8().constData());
      if (!PlatformUserDefaults_Save(defaults)) {
         Warning("OCWindowController: user default %s not saved: %s\n", key, strerror(errno));
      }
   }
}

/* The own bundle's name, which the window, its alerts and the About box show. */
QString
ApplicationName()
{
   PlatformBundle *bundle = PlatformBundle_Main();
   const char *name = bundle != nullptr ? PlatformBundle_InfoString(bundle, "CFBundleName")
                                        : nullptr;
   return name != nullptr ? QString::fromUtf8(name) : T("Ombrel Importer");
}

QString
Extension(const QString &path)
{
   QString name = QFileInfo(path).fileName();
   int dot = name.lastIndexOf('.');
   return dot <= 0 ? QString() : name.mid(dot + 1);
}

bool
IsRealFolder(const QString &path)
{
   struct stat st;
   return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool
Exists(const QString &path)
{
   struct stat st;
   return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

/* The supported extensions of the own bundle's document types, in order. */
QStringList
DocumentTypeExtensions()
{
   QStringList types;
   PlatformBundle *bundle = PlatformBundle_Main();
   const PlatformPlist *info = bundle != nullptr ? PlatformBundle_InfoDictionary(bundle) : nullptr;
   const PlatformPlist *docTypes =
      info != nullptr ? PlatformPlist_DictGet(info, "CFBundleDocumentTypes") : nullptr;
   if (docTypes == nullptr || PlatformPlist_Type(docTypes) != PLATFORM_PLIST_ARRAY) {
      return types;
   }
   for (size_t i = 0; i < PlatformPlist_Count(docTypes); i++) {
      const PlatformPlist *entry = PlatformPlist_ArrayItem(docTypes, i);
      const PlatformPlist *exts = PlatformPlist_Type(entry) == PLATFORM_PLIST_DICT
                                     ? PlatformPlist_DictGet(entry, "CFBundleTypeExtensions")
                                     : nullptr;
      if (exts == nullptr || PlatformPlist_Type(exts) != PLATFORM_PLIST_ARRAY) {
         continue;
      }
      for (size_t j = 0; j < PlatformPlist_Count(exts); j++) {
         const char *ext = PlatformPlist_String(PlatformPlist_ArrayItem(exts, j));
         if (ext != nullptr) {
            types.append(QString::fromUtf8(ext));
         }
      }
   }
   return types;
}

/* The mount points of the mounted volumes, in the order the system lists them. */
QStringList
MountedVolumes()
{
   QStringList volumes;
   QFile mounts("/proc/self/mounts");
   if (!mounts.open(QIODevice::ReadOnly)) {
      return volumes;
   }
   for (const QByteArray &line : mounts.readAll().split('\n')) {
      QList<QByteArray> fields = line.split(' ');
      if (fields.size() > 1) {
         /* Spaces and other specials come octal-escaped. */
         QByteArray point = fields[1];
         point.replace("\\040", " ").replace("\\011", "\t").replace("\\134", "\\");
         volumes.append(QFile::decodeName(point));
      }
   }
   return volumes;
}

/* format with each "%@" replaced by the next of args, in order. */
QString
Format(QString format, const QStringList &args)
{
   int from = 0;
   for (const QString &arg : args) {
      int at = format.indexOf("%@", from);
      if (at < 0) {
         break;
      }
      format.replace(at, 2, arg);
      from = at + int(arg.size());
   }
   return format;
}

/*
 * Why the new bundle cannot be at path, or empty. Its name becomes the machine's and its
 * configuration file's, and its path is written into configurations and disk descriptors
 * whose values cannot hold a double quote or a line break; the console importer refuses the
 * same destinations.
 */
QString
BundleNameRefusal(const QString &path)
{
   QFileInfo info(path);
   if (info.fileName().size() <= qsizetype(strlen(BundleExtension)) + 1) {   /* ".torvanvm" */
      return T("A virtual machine needs a name before \".torvanvm\".");
   }
   auto unwritable = [](const QString &text) {
      return std::any_of(text.begin(), text.end(), [](QChar c) {
         return c == '"' || c.unicode() < 0x20 || c.unicode() == 0x7F;
      });
   };
   if (unwritable(info.fileName())) {
      return T("A virtual machine's name cannot hold a double quote (\") or a control "
               "character such as a line break.");
   }
   if (unwritable(info.absolutePath())) {
      return Format(T("The folder \"%@\" cannot hold a virtual machine: its path holds a "
                      "double quote (\") or a control character such as a line break."),
                    {info.absolutePath()});
   }
   return QString();
}


QString
Wrapped(const QString &value, Bool connected)
{
   return connected ? value : Format(T("%@ (disconnected)"), {value});
}

QString
MBText(int32 megabytes)
{
   return ConfigData_FormatByteSize(uint64(uint32(megabytes)) * 1048576ull);
}

}  // namespace


bool
OCISODelegate::hasDrivers(const QString &folder)
{
   QDir dir(folder);
   const QStringList entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
   for (const QString &entry : entries) {
      if (entry.compare("autorun.inf", Qt::CaseInsensitive) == 0) {
         return true;
      }
   }
   return false;
}


bool
OCISODelegate::isDiskImage(const QString &extension)
{
   return extension.compare("iso", Qt::CaseInsensitive) == 0 ||
          extension.compare("dmg", Qt::CaseInsensitive) == 0;
}


bool
OCISODelegate::shouldShowFilename(const QString &path)
{
   return isDiskImage(Extension(path)) || QFileInfo(path).isDir();
}


bool
OCISODelegate::isValidFilename(const QString &path)
{
   return isDiskImage(Extension(path)) || hasDrivers(path);
}


OCWindowController::OCWindowController()
{
   destinationProbe.freeBytes = [](const QString &folder) -> qint64 {
      QStorageInfo storage(folder);
      return storage.isValid() ? storage.bytesAvailable() : -1;
   };
   destinationProbe.isWritable = [](const QString &folder) {
      return access(QFile::encodeName(folder).constData(), W_OK) == 0;
   };
   /* Alerts and the window's title show it; Qt's default is the program file's name. */
   QGuiApplication::setApplicationDisplayName(ApplicationName());
   buildWindow();
   buildMenusAndToolbar();
   setSourceFilename(QString());
   setConvertPhase(2);

   placeOnScreen();

   OCEULAWindow *eula = OCEULAWindow::sharedEULAWindowController();
   /* Declined while a conversion runs, the agreement ends the application as a quit does:
    * after the quit question, and without the new bundle. */
   eula->setTerminateAction([this] { requestQuit(); });
   if (eula->eulaAgreementNeeded()) {
      eula->showWindow(this);   /* which shows this window once the user agrees */
   } else {
      show();
   }

   QString pdf = resourcePath("Acknowledgments", "pdf");
   if (!pdf.isEmpty()) {
      oslDocument = new QPdfDocument(this);
      oslDocument->load(pdf);
   }
}


OCWindowController::~OCWindowController()
{
   if (converter_ != nullptr) {
      converter_->setDelegate(nullptr);
   }
   OCEULAWindow::sharedEULAWindowController()->setTerminateAction({});
   delete alternateAboutBox;
   delete oslWindow_;
}


QString
OCWindowController::resourcePath(const QString &name, const QString &type) const
{
   PlatformBundle *bundle = PlatformBundle_Main();
   if (bundle == nullptr) {
      return QString();
   }
   char *path = PlatformBundle_ResourcePath(bundle, name.toUtf8().constData(),
                                            type.isEmpty() ? nullptr : type.toUtf8().constData());
   QString result = path != nullptr ? QString::fromUtf8(path) : QString();
   free(path);
   return result;
}


void
OCWindowController::buildWindow()
{
   setObjectName("ocMainWindow");
   QWidget *content = new QWidget(this);
   QVBoxLayout *column = new QVBoxLayout(content);
   QHBoxLayout *row = new QHBoxLayout;

   vmDropBorderView_ = new OCDropTargetView(content);
   vmDropBorderView_->setFixedSize(vmDropBorderView_->sizeHint());
   QVBoxLayout *well = new QVBoxLayout(vmDropBorderView_);
   vmImageView = new QLabel(vmDropBorderView_);
   vmImageView->setAlignment(Qt::AlignCenter);
   vmImageView->setAcceptDrops(false);
   QPixmap picture(resourcePath("importer32x", "png"));
   if (!picture.isNull()) {
      vmImageView->setPixmap(picture.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
   }
   well->addWidget(vmImageView);
   row->addWidget(vmDropBorderView_, 0, Qt::AlignTop);

   vmInfoView_ = new VMDetailView(content);
   vmInfoView_->setDataSource(this);
   vmInfoView_->setDelegate(this);
   vmInfoView_->setMinimumSize(InfoViewMinimum);
   row->addWidget(vmInfoView_, 1);
   column->addLayout(row, 1);

   /* The strip is as tall as the panel in it needs (measured when it is shown), so the
    * panel's text shows whole at any font size. */
   progressView_ = new QWidget(content);
   progressView_->setObjectName("progressView");
   QVBoxLayout *strip = new QVBoxLayout(progressView_);
   strip->setContentsMargins(0, 0, 0, 0);
   progressView_->hide();
   column->addWidget(progressView_);
   setCentralWidget(content);
   resize(InitialWindowSize);
   /* A drop anywhere on the window counts as one on the well; the picture in the well takes
    * none, so a drop on it reaches the well. */
   setAcceptDrops(true);
}


void
OCWindowController::placeOnScreen()
{
   /* Where the user last left it, when that is still on a screen; else centred on the
    * screen it starts on. Left to the window manager, a new window may open anywhere, even
    * where the strip would later grow it past the screen's bottom. */
   QSize size = this->size().expandedTo(minimumSizeHint());
   PlatformUserDefaults *defaults = Defaults();
   char *saved = defaults != nullptr ? PlatformUserDefaults_GetString(defaults, PlaceKey)
                                     : nullptr;
   QStringList xy = QString::fromUtf8(saved != nullptr ? saved : "").split(' ');
   free(saved);
   bool xOK = false, yOK = false;
   QPoint place = xy.size() == 2 ? QPoint(xy[0].toInt(&xOK), xy[1].toInt(&yOK)) : QPoint();
   if (xOK && yOK) {
      for (QScreen *on : QGuiApplication::screens()) {
         if (on->availableGeometry().contains(QRect(place, size))) {
            move(place);
            return;
         }
      }
   }
   QScreen *on = QGuiApplication::screenAt(QCursor::pos());
   if (on == nullptr) {
      on = QGuiApplication::primaryScreen();
   }
   if (on == nullptr) {
      return;
   }
   QRect area = on->availableGeometry();
   move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}


void
OCWindowController::applicationWillTerminate()
{
   if (converter_ != nullptr) {
      converter_->cleanup();
   }
   /* Where the window stands without the strip, which a quit during a run still shows. */
   QPoint place = frameGeometry().topLeft() + QPoint(0, stripShift);
   SaveDefault(PlaceKey, QStringLiteral("%1 %2").arg(place.x()).arg(place.y()));
}


void
OCWindowController::buildMenusAndToolbar()
{
   /* Every action is in a menu, with a mnemonic, so the keyboard reaches all of them. */
   QMenu *file = menuBar()->addMenu(T("&File"));
   openAction_ = file->addAction(T("&Open…"), this, [this] { openDocument(); });
   openAction_->setShortcut(QKeySequence::Open);
   convertAction_ = file->addAction(T("&Convert…"), this, [this] { startConversion(); });
   convertAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
   optionsAction_ = file->addAction(T("&Disk Options…"), this, [this] { diskOptions(); });
   optionsAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
   file->addSeparator();
   quitAction_ = file->addAction(T("&Quit"), this, [this] { requestQuit(); });
   /* Not the platform's standard key, which some platforms leave empty. */
   quitAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
   QMenu *help = menuBar()->addMenu(T("&Help"));
   help->addAction(T("&About"), this, [this] { handleAbout(); });
   help->addAction(T("&License Agreement…"), this, [this] { showEULA(); });
   help->addAction(T("Open &Source Licenses…"), this, [this] { showOpenSourceLicenses(); });
   connect(file, &QMenu::aboutToShow, this, [this] { validateActions(); });
   /* F10 opens the menu bar, as it does elsewhere on the desktop. */
   auto *menuKey = new QShortcut(QKeySequence(Qt::Key_F10), this);
   connect(menuKey, &QShortcut::activated, this, [this, file] {
      menuBar()->setActiveAction(file->menuAction());
   });

   /* The toolbar shares the menu's actions, with labels and tips of its own. */
   toolbar_ = new QToolBar(this);
   toolbar_->setObjectName("ocToolbar");
   toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
   toolbar_->setMovable(false);
   convertAction_->setIconText(T("Convert"));
   convertAction_->setToolTip(T("Begin virtual machine conversion."));
   convertAction_->setIcon(QIcon(resourcePath("importer32x", "png")));
   optionsAction_->setIconText(T("Disk Options"));
   optionsAction_->setToolTip(T("Change the disk creation options."));
   optionsAction_->setIcon(QIcon(resourcePath("hardDisk", "png")));
   toolbar_->addAction(convertAction_);
   toolbar_->addSeparator();
   toolbar_->addAction(optionsAction_);
   addToolBar(Qt::TopToolBarArea, toolbar_);
   /* A toolbar's buttons take no focus by default, which leaves Tab nothing to reach. */
   for (QAction *action : {convertAction_, optionsAction_}) {
      toolbar_->widgetForAction(action)->setFocusPolicy(Qt::TabFocus);
   }
}


void
OCWindowController::showWindow()
{
   show();
   raise();
}


void
OCWindowController::showEvent(QShowEvent *event)
{
   QMainWindow::showEvent(event);
   /* The checks run once the window is on screen, where their alert can stand. */
   if (converter_ == nullptr && !validationScheduled) {
      validationScheduled = true;
      QTimer::singleShot(0, this, [this] {
         validationScheduled = false;
         if (converter_ == nullptr) {
            validateApplication();
         }
      });
   }
}


void
OCWindowController::validateApplication()
{
   if (!isVisible()) {
      OCConverter_ConsoleMessage("validateApplication called on non-visible window");
      return;
   }
   int code = OCStartUp::checkSetting(&converter_, &hostAppPath);
   if (code != 0) {
      OCError error = buildErrorWithDomain(OCErrorDomain_Convert, code);
      raise();
      activateWindow();
      /* The window refuses to close until the application ends, which asks every window
       * to close first: the end is said before it is asked for. */
      showAlert(VMAlert::withError(error), [this](int) {
         terminated = true;
         VMApplication_Terminate();
      }, VMAlert_FirstButton);
      return;
   }
   converter_->setDelegate(this);
   vmDropBorderView_->setDelegate(this);
   vmInfoView_->setLabelColor(Qt::darkGray);

   OCDefaultFolders folders =
      OCStartUp::defaultFolders(Defaults(), converter_->userLibrary(), hostAppPath);
   setSourceDirectory(folders.source);
   destDirectory_ = folders.destination;

   progressSheet_ = new OCProgressPanel(this);
   optionsSheet_ = new OCOptions(nullptr, this);

   supportedTypes_ = DocumentTypeExtensions();
   ASSERT(!supportedTypes_.isEmpty());   /* No CFBundleTypeExtensions in the bundle */

   FileLock_SetProcessID(nullptr, getpid(), FALSE);
   setConvertPhase(0);

   const QStringList files = pendingOpenFiles;
   pendingOpenFiles.clear();
   for (const QString &file : files) {
      applicationOpenFile(QFileInfo(file).absoluteFilePath());
   }
}


void
OCWindowController::startInformationRun()
{
   if (converter_ != nullptr && converter_->getFileInfo(sourceFilename_)) {
      informationRun = true;
   }
}


bool
OCWindowController::startConversionRun(bool allowSuspended)
{
   if (!converter_->convertFile(sourceFilename_, destFilename_, allowSuspended)) {
      return false;
   }
   informationRun = false;
   return true;
}


void
OCWindowController::stopRun(bool quitting)
{
   doCancel = true;
   appIsQuitting = appIsQuitting || quitting;
   if (progressSheet_ != nullptr && progressSheet_->isBegun()) {
      progressSheet_->setStopping();
   }
}


void
OCWindowController::refuseSource()
{
   /* The window goes back to the source it showed before, whose details are read again;
    * a source refused the second time (it changed meanwhile) leaves the window empty. */
   QString before = acceptedSource != sourceFilename_ ? acceptedSource : QString();
   acceptedSource = before;
   setSourceFilename(before);
}


bool
OCWindowController::runInProgress() const
{
   return converter_ != nullptr && converter_->isRunning();
}


bool
OCWindowController::mayStartRun() const
{
   return convertPhase_ == 0 && converter_ != nullptr && !runInProgress() && !sheetAttached();
}


bool
OCWindowController::sheetAttached() const
{
   return optionsOpen || VMPanelServices_Shared()->openSheetCount(this) > 0;
}


void
OCWindowController::validateActions()
{
   bool may = mayStartRun();
   openAction_->setEnabled(may);
   optionsAction_->setEnabled(may);
   convertAction_->setEnabled(may && !sourceFilename_.isEmpty());
}


VMSheetId
OCWindowController::showAlert(const VMAlert &alert, VMAlertEnd end, int quitCode)
{
   auto slot = std::make_shared<VMSheetId>(0);
   VMSheetId id = VMPanelServices_Shared()->beginAlert(
      alert, this, [this, end, slot](int code) {
         sheetEnded(*slot);
         end(code);
         validateActions();
      });
   *slot = id;
   activeSheet = {id, quitCode};
   validateActions();
   return id;
}


VMSheetId
OCWindowController::showPanel(const VMFilePanel &panel, VMPanelEnd end, int quitCode)
{
   auto slot = std::make_shared<VMSheetId>(0);
   VMSheetId id = VMPanelServices_Shared()->beginFilePanel(
      panel, this, [this, end, slot](int code, const QString &path) {
         sheetEnded(*slot);
         end(code, path);
         validateActions();
      });
   *slot = id;
   activeSheet = {id, quitCode};
   validateActions();
   return id;
}


void
OCWindowController::sheetEnded(VMSheetId id)
{
   if (activeSheet.id == id) {
      activeSheet = {};
   }
}


void
OCWindowController::setConvertPhase(int phase)
{
   convertPhase_ = phase;
   if (phase != 1) {
      endProgress();
   }
   completeQuitIfDue();
   validateActions();
}


void
OCWindowController::completeQuitIfDue()
{
   /* A pending quit waits for the run's end and for the removal of its new bundle. */
   if (appIsQuitting && !terminated && convertPhase_ == 0 && !runInProgress() &&
       activeSheet.id == 0 && createdBundle.isEmpty()) {
      terminated = true;
      VMApplication_Terminate();
   }
}


void
OCWindowController::setSourceFilename(const QString &path)
{
   sourceFilename_ = path;
   destFilename_.clear();
   /* What the table, the proposed name and the space check knew belongs to the source before;
    * the new source's information run fills them again, unless it fails. */
   infoLabels.clear();
   infoValues.clear();
   defaultVMName_.clear();
   requiredDiskSpaceMB = 0;
   vmInfoView_->reloadData();
   vmInfoView_->update();
   if (!path.isEmpty()) {
      setWindowTitle(QFileInfo(path).fileName());
      setSourceDirectory(QFileInfo(path).absolutePath());
      startInformationRun();
   } else {
      acceptedSource.clear();
      setWindowTitle(ApplicationName());
      fitWindowToDetails();
   }
   if (isVisible()) {
      raise();
      activateWindow();
   }
   doCancel = false;
   appIsQuitting = false;
   setConvertPhase(converter_ != nullptr ? 0 : convertPhase_);
}


void
OCWindowController::setSourceDirectory(const QString &folder)
{
   sourceDirectory_ = !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}


QString
OCWindowController::defaultVMName() const
{
   if (!defaultVMName_.isEmpty()) {
      return defaultVMName_;
   }
   QString base = QFileInfo(sourceFilename_).completeBaseName();
   return !base.isEmpty() ? base : T("Untitled");
}


bool
OCWindowController::applicationOpenFile(const QString &path)
{
   if (!mayStartRun()) {
      return false;
   }
   setSourceFilename(path);
   return true;
}


void
OCWindowController::openDocument()
{
   if (!mayStartRun()) {
      return;
   }
   VMFilePanel panel;
   panel.message = T("Select a virtual machine for conversion.");
   panel.directory = sourceDirectory_;
   panel.fileTypes = supportedTypes_;
   panel.fileTypesName = T("Virtual machines");
   showPanel(panel, [this](int code, const QString &path) { openSourceFileDidEnd(code, path); },
             VMPanel_Cancel);
}


void
OCWindowController::openSourceFileDidEnd(int returnCode, const QString &path)
{
   if (returnCode != VMPanel_OK || path.isEmpty() || appIsQuitting) {
      completeQuitIfDue();
      return;
   }
   setSourceFilename(path);
   SaveDefault("PreferredSourceDirectory", QFileInfo(path).absolutePath());
}


QString
OCWindowController::resolveFile(const QString &path) const
{
   return resolveFile(path, MaxLinks);
}


QString
OCWindowController::resolveFile(const QString &path, int linksLeft) const
{
   QByteArray native = QFile::encodeName(path);
   struct stat st;
   if (lstat(native.constData(), &st) != 0) {
      return QString();
   }
   if (S_ISLNK(st.st_mode)) {
      if (linksLeft == 0) {
         return QString();
      }
      char target[4096];
      ssize_t length = readlink(native.constData(), target, sizeof target - 1);
      if (length <= 0) {
         return QString();
      }
      QString stored = QFile::decodeName(QByteArray(target, int(length)));
      /* A relative target is relative to the link's own folder. */
      QString resolved = QDir::isAbsolutePath(stored)
                            ? stored
                            : QFileInfo(path).absolutePath() + "/" + stored;
      return resolveFile(QDir::cleanPath(resolved), linksLeft - 1);
   }
   if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return QString();
   }
   return supportedTypes_.contains(Extension(path)) ? path : QString();
}


QString
OCWindowController::findSupportedFile(const QStringList &paths) const
{
   for (const QString &path : paths) {
      if (!Exists(path)) {
         continue;
      }
      QString found = resolveFile(path);
      if (!found.isEmpty()) {
         return found;
      }
      if (!IsRealFolder(path)) {
         continue;
      }
      /* Unreadable folders are skipped; links to folders are not entered. */
      QDirIterator walk(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                 QDir::System,
                        QDirIterator::Subdirectories);
      while (walk.hasNext()) {
         found = resolveFile(walk.next());
         if (!found.isEmpty()) {
            return found;
         }
      }
   }
   return QString();
}


Qt::DropAction
OCWindowController::draggingEntered(const QMimeData *data)
{
   if (!mayStartRun() || data == nullptr || !data->hasUrls()) {
      return Qt::IgnoreAction;
   }
   QStringList paths;
   for (const QUrl &url : data->urls()) {
      if (url.isLocalFile()) {
         paths.append(url.toLocalFile());
      }
   }
   return findSupportedFile(paths).isEmpty() ? Qt::IgnoreAction : Qt::CopyAction;
}


bool
OCWindowController::performDragOperation(const QMimeData *data)
{
   if (draggingEntered(data) == Qt::IgnoreAction) {
      return false;
   }
   QStringList paths;
   for (const QUrl &url : data->urls()) {
      if (url.isLocalFile()) {
         paths.append(url.toLocalFile());
      }
   }
   setSourceFilename(findSupportedFile(paths));
   return true;
}


void
OCWindowController::dragEnterEvent(QDragEnterEvent *event)
{
   windowDrag = draggingEntered(event->mimeData());
   dragMoveEvent(event);
}


void
OCWindowController::dragMoveEvent(QDragMoveEvent *event)
{
   /* The answer given at entry holds for the whole hover, as on the well. */
   if (windowDrag == Qt::IgnoreAction) {
      event->ignore();
      return;
   }
   event->setDropAction(windowDrag);
   event->accept();
}


void
OCWindowController::dragLeaveEvent(QDragLeaveEvent *)
{
   windowDrag = Qt::IgnoreAction;
}


void
OCWindowController::dropEvent(QDropEvent *event)
{
   Qt::DropAction action = windowDrag != Qt::IgnoreAction ? windowDrag : Qt::CopyAction;
   windowDrag = Qt::IgnoreAction;
   if (performDragOperation(event->mimeData())) {
      event->setDropAction(action);
      event->accept();
   } else {
      event->ignore();
   }
}


void
OCWindowController::addInfoLabel(const QString &label, const QString &value, bool nonWrapping)
{
   infoLabels.append(label);
   infoValues.append(VMDetailCell(value, nonWrapping));
}


void
OCWindowController::addInfoLabelMB(const QString &label, int32 megabytes)
{
   addInfoLabel(label, MBText(megabytes));
}


void
OCWindowController::updateConfigData(const ParsedConfigData *config)
{
   infoLabels.clear();
   infoValues.clear();
   if (config != nullptr) {
      /* A group's first row carries the label; with several entries each is numbered. */
      auto group = [this](const QString &label, int32 count, auto valueOf, bool nonWrapping) {
         for (int32 i = 0; i < count; i++) {
            QString value = valueOf(i);
            if (count > 1) {
               value = Format(T("%d. %@").replace("%d", QString::number(i + 1)), {value});
            }
            addInfoLabel(i == 0 ? label : QString(), value, nonWrapping);
         }
      };
      QString name = QString::fromUtf8(config->name != nullptr ? config->name : "");
      addInfoLabel(T("Name"), name);
      defaultVMName_ = name;
      QString osKey = QString("OS_%1").arg(config->guestOS);
      QString osName = VMAppText_Localized(osKey, "OSNames");
      addInfoLabel(T("Guest Operating System"), osName == osKey ? T("Unknown") : osName);
      addInfoLabelMB(T("Disk Space Required"), config->requiredMB);
      requiredDiskSpaceMB = config->requiredMB;
      addInfoLabel(QString(), QString());
      addInfoLabelMB(T("Memory"), config->memsize);
      if (config->usb == 1) {
         addInfoLabel(T("USB"), T("Connect devices to Mac OS X"));
      } else if (config->usb == 2) {
         addInfoLabel(T("USB"), T("Connect devices to guest (when active)"));
      }
      if (config->sound == 1) {
         addInfoLabel(T("Sound"), Wrapped(T("Available"), FALSE));
      } else if (config->sound == 2) {
         addInfoLabel(T("Sound"), T("Available"));
      }
      if (config->numDisks > 0 || config->numCdroms > 0) {
         addInfoLabel(QString(), QString());
      }
      group(T("Hard Disk"), config->numDisks, [&](int32 i) {
         return Format(T("%@ (%@)"),
                       {QFileInfo(QString::fromUtf8(config->diskNames[i])).fileName(),
                        MBText(config->diskSizesMB[i])});
      }, true);
      if (config->numDisks > 1 && config->numCdroms > 0) {
         addInfoLabel(QString(), QString());
      }
      group(T("CD/DVD"), config->numCdroms, [&](int32 i) {
         QString file = QFileInfo(QString::fromUtf8(config->cdromPaths[i])).fileName();
         return Wrapped(file.isEmpty() ? T("Automatically detected") : file,
                        config->cdromConnected[i]);
      }, true);
      if (config->numNetworks > 0 || config->numFloppies > 0) {
         addInfoLabel(QString(), QString());
      }
      group(T("Network"), config->numNetworks, [&](int32 i) {
         static const char *const types[] = {"", "Shared networking (NAT)",
                                             "Connect directly (Bridged)",
                                             "Host only networking"};
         int32 type = config->networkTypes[i];
         QString text = type >= 1 && type <= 3 ? T(types[type]) : QString();
         return Wrapped(text, config->networkConnected[i]);
      }, false);
      if (config->numNetworks > 1 && config->numFloppies > 0) {
         addInfoLabel(QString(), QString());
      }
      group(T("Floppy"), config->numFloppies, [&](int32 i) {
         return Wrapped(QFileInfo(QString::fromUtf8(config->floppyFiles[i])).fileName(),
                        config->floppyConnected[i]);
      }, false);
   }
   vmInfoView_->reloadData();
   fitWindowToDetails();
   vmInfoView_->update();
}


void
OCWindowController::fitWindowToDetails()
{
   /* The table gets the width that shows every value whole, as far as the screen allows;
    * only what does not fit even then is shortened. */
   float content = VMDetailView::OuterMargin * 2 + VMDetailView::ColumnGap +
                   vmInfoView_->maxLabelWidth() + vmInfoView_->maxValueWidth();
   int wanted = std::max(InfoViewMinimum.width(), int(std::ceil(content)));
   QScreen *shownOn = screen();
   if (shownOn != nullptr) {
      int besides = frameGeometry().width() - vmInfoView_->width();
      wanted = std::min(wanted, std::max(InfoViewMinimum.width(),
                                         shownOn->availableGeometry().width() - besides));
   }
   vmInfoView_->setMinimumWidth(wanted);
}


void
OCWindowController::detailViewMinimumHeightChanged()
{
   vmInfoView_->setMinimumHeight(
      std::max(InfoViewMinimum.height(), int(std::ceil(vmInfoView_->contentMinimumHeight()))));
}


void
OCWindowController::startConversion()
{
   if (!mayStartRun() || sourceFilename_.isEmpty()) {
      return;
   }
   doCancel = false;
   setConvertPhase(1);
   VMFilePanel panel;
   panel.save = true;
   panel.fileTypes = QStringList{BundleExtension};
   panel.fileTypesName = T("Ombrel virtual machines");
   panel.directory = destDirectory_;
   panel.fileName = defaultVMName();
   panel.refusalFor = &BundleNameRefusal;
   showPanel(panel, [this](int code, const QString &path) { savePanelDidEnd(code, path); },
             VMPanel_Cancel);
}


void
OCWindowController::savePanelDidEnd(int returnCode, const QString &path)
{
   if (returnCode != VMPanel_OK || path.isEmpty() || appIsQuitting) {
      setConvertPhase(0);
      return;
   }
   destFilename_ = path;
   destDirectory_ = QFileInfo(path).absolutePath();
   SaveDefault("PreferredDestDirectory", destDirectory_);

   int error = 0;
   qint64 free = destinationProbe.freeBytes(destDirectory_);
   if (free >= 0 && quint64(free) < quint64(uint32(requiredDiskSpaceMB)) * 1048576ull) {
      error = OCConvertError_NoSpace;
   } else if (!destinationProbe.isWritable(destDirectory_)) {
      error = OCConvertError_NotWritable;
   } else if (Exists(destFilename_)) {
      error = removeVMAtPath(destFilename_);
   }
   if (error == 0) {
      if (mkdir(QFile::encodeName(destFilename_).constData(), 0777) != 0) {
         error = OCConvertError_NotWritable;
      } else {
         createdBundle = destFilename_;
         if (!startConversionRun(false)) {
            doCleanup();
            setConvertPhase(0);
         }
         return;
      }
   }
   showAlert(VMAlert::withError(buildErrorWithDomain(OCErrorDomain_Convert, error)),
             [this](int) { completeQuitIfDue(); }, VMAlert_FirstButton);
   setConvertPhase(0);
}


int
OCWindowController::removeVMAtPath(const QString &path)
{
   /* Only a real bundle folder goes; anything else there (a file, a link) stays. */
   if (!IsRealFolder(path) || Extension(path) != BundleExtension) {
      return OCConvertError_BundleNotRemoved;
   }
   QString config = VMFileManager::configFileForBundlePath(path, nullptr);
   QByteArray lockPath = QFile::encodeName(config);
   if (!config.isEmpty() && FileLock_Lock(lockPath.constData(), TRUE, BundleLockWaitMs) != 1) {
      return OCConvertError_BundleInUse;
   }
   if (QDir(path).removeRecursively()) {
      return 0;
   }
   if (!config.isEmpty()) {
      FileLock_Unlock(lockPath.constData());
   }
   return OCConvertError_BundleNotRemoved;
}


void
OCWindowController::doCleanup()
{
   if (!createdBundle.isEmpty() && IsRealFolder(createdBundle)) {
      QDir(createdBundle).removeRecursively();
   }
   createdBundle.clear();
}


void
OCWindowController::diskOptions()
{
   if (!mayStartRun()) {
      return;
   }
   optionsOpen = true;
   validateActions();
   optionsSheet_->beginSheetForWindow(this, [this](int code) { optionsSheetDidEnd(code); });
}


void
OCWindowController::optionsSheetDidEnd(int)
{
   optionsOpen = false;
   if (!sourceFilename_.isEmpty()) {
      startInformationRun();
   }
   validateActions();
}


bool
OCWindowController::stripAnimationRunning() const
{
   return stripAnimation != nullptr && stripAnimation->state() == QAbstractAnimation::Running;
}


void
OCWindowController::resizeForStrip(const QRect &target)
{
   if (stripAnimation != nullptr) {
      stripAnimation->stop();
   }
   QRect from = geometry();
   if (animationMs <= 0 || from == target) {
      setGeometry(target);
      return;
   }
   if (stripAnimation == nullptr) {
      stripAnimation = new QPropertyAnimation(this, "geometry", this);
   }
   stripAnimation->setDuration(animationMs);
   stripAnimation->setStartValue(from);
   stripAnimation->setEndValue(target);
   stripAnimation->start();
}


void
OCWindowController::startProgress()
{
   if (progressView_->isVisible()) {
      return;
   }
   /* Each change starts where the window is now but ends where it was meant to go, so a
    * grow that a quick run cuts short and the shrink that follows leave the window as tall
    * as before: a shrink still under way counts as done. */
   QRect base = stripAnimationRunning() ? stripAnimation->endValue().toRect() : geometry();
   progressSheet_->beginPanelForView(progressView_, [this](int value) { didEndProgress(value); });
   windowHeightAdjustment = progressView_->sizeHint().height();
   progressView_->setFixedHeight(windowHeightAdjustment);
   progressView_->show();
   QRect target = base;
   target.setHeight(base.height() + windowHeightAdjustment);   /* the top edge stays... */
   /* ...unless the strip would then hang below the screen: the window moves up just enough
    * to show it, no higher than the screen's top. */
   stripShift = 0;
   if (QScreen *shownOn = screen()) {
      QRect area = shownOn->availableGeometry();
      int frameTop = geometry().top() - frameGeometry().top();
      int frameBottom = frameGeometry().bottom() - geometry().bottom();
      int below = target.bottom() + frameBottom - area.bottom();
      int room = target.top() - frameTop - area.top();
      stripShift = std::max(0, std::min(below, room));
   }
   target.translate(0, -stripShift);
   resizeForStrip(target);
   convertPhase_ = 1;
   validateActions();
}


void
OCWindowController::endProgress()
{
   if (progressView_ == nullptr || progressView_->isHidden()) {
      return;
   }
   /* The window gives back the strip's height and comes down again by what it moved up; a
    * size or a place the user gave it during the run stays, less the strip. */
   QRect base = stripAnimationRunning() ? stripAnimation->endValue().toRect() : geometry();
   progressView_->hide();
   if (progressSheet_ != nullptr) {
      progressSheet_->endPanel();
   }
   QRect target = base.translated(0, stripShift);
   target.setHeight(std::max(base.height() - windowHeightAdjustment, minimumHeight()));
   resizeForStrip(target);
   windowHeightAdjustment = 0;
   stripShift = 0;
}


void
OCWindowController::didEndProgress(int value)
{
   if (value == 0) {
      stopRun(false);
   }
}


OCError
OCWindowController::buildErrorWithDomain(const QString &domain, int code)
{
   return OCErrorBuilder::buildErrorWithDomain(domain, code);
}


void
OCWindowController::updateOperationWithProgressInfo(OCProgressInfo *info)
{
   switch (info->phase()) {
   case OCProgressInfo::StepReport:
      doConvertStepWithProgressInfo(info);
      break;
   case OCProgressInfo::Ended:
      endConversion(info->convertStatus());
      break;
   default:
      doCleanup();
      setConvertPhase(0);
      break;
   }
}


void
OCWindowController::doConvertStepWithProgressInfo(OCProgressInfo *info)
{
   int32 step = info->currentStep();
   bool question = step == IMPORT_STEP_REQUEST_FILE || step == IMPORT_STEP_UNREACHABLE_DISK ||
                   step == IMPORT_STEP_IGNORE_UNDO_DISK;
   if (question && quitPendingAlert != 0 && !doCancel) {
      /* Shown now, the run's question would stand beside the quit question and could be
       * answered first; it waits for the quit question's answer, which decides it. */
      questionAfterQuitQuestion = info;
      return;
   }
   info->setShouldContinue(!doCancel);
   if (doCancel) {
      if (question) {
         info->signalSemaphore();
      }
      return;
   }
   switch (step) {
   case IMPORT_STEP_PARSED_CONFIG:
      if (convertPhase_ == 0) {
         updateConfigData(info->configData());
         acceptedSource = sourceFilename_;
         info->setShouldContinue(false);
      }
      break;
   case IMPORT_STEP_CONVERSION_START:
   case IMPORT_STEP_DISK_PROGRESS: {
      startProgress();
      if (step == IMPORT_STEP_DISK_PROGRESS) {
         progressSheet_->setIndeterminate(false);
         progressSheet_->setProgressBarIntValue(int(info->percentCompleted()));
      }
      QString disk = info->diskName();
      if (!disk.isEmpty()) {
         progressSheet_->setDiskName(QFileInfo(disk).fileName());
      }
      break;
   }
   case IMPORT_STEP_RECONFIG_START:
      startProgress();
      progressSheet_->setIndeterminate(true);
      progressSheet_->setDiskName(QString());
      progressSheet_->setIsConverting(true);
      break;
   case IMPORT_STEP_REQUEST_FILE:
      requestFile(info);
      break;
   case IMPORT_STEP_UNREACHABLE_DISK:
      requestMissingFile(info);
      break;
   case IMPORT_STEP_IGNORE_UNDO_DISK:
      shouldIgnoreUndoDisk(info);
      break;
   default:
      break;
   }
}


void
OCWindowController::answerQuestion(OCProgressInfo *info, bool yes)
{
   info->setShouldContinue(yes && !doCancel);
   info->signalSemaphore();
}


void
OCWindowController::requestFile(OCProgressInfo *info)
{
   VMFilePanel panel;
   for (const QString &volume : MountedVolumes()) {
      if (OCISODelegate::hasDrivers(volume)) {
         panel.directory = volume;
         break;
      }
   }
   panel.canChooseDirectories = true;
   panel.prompt = T("Choose");
   panel.message = T("Conversion needs to install drivers from your Windows CD.\nChoose a "
                     "Windows Installation CD or ISO volume.");
   panel.isValidFilename = &OCISODelegate::isValidFilename;
   panel.shouldShowFilename = &OCISODelegate::shouldShowFilename;
   showPanel(panel, [this, info](int code, const QString &path) {
      if (code == VMPanel_OK && !path.isEmpty()) {
         info->setMoreFilesPath(path);
      }
      answerQuestion(info, code == VMPanel_OK && !path.isEmpty());
      completeQuitIfDue();
   }, VMPanel_Cancel);
}


void
OCWindowController::requestMissingFile(OCProgressInfo *info)
{
   QString original = info->pathOriginalDisk();
   auto cached = correctedDiskPaths.find(original);
   if (cached != correctedDiskPaths.end()) {
      info->setCorrectedPath(cached->second);
      answerQuestion(info, true);
      return;
   }
   QFileInfo originalInfo(original);
   VMFilePanel panel;
   panel.treatsFilePackagesAsDirectories = true;
   panel.canChooseDirectories = true;
   panel.prompt = T("Choose");
   panel.message = Format(T("Could not find %@, originally located at:\n%@.\nChoose the current "
                            "location of the file or Cancel to end conversion."),
                          {originalInfo.fileName(), originalInfo.absolutePath()});
   QString ext = Extension(original);
   if (!ext.isEmpty()) {
      panel.fileTypes = QStringList{ext};
   }
   /* The path comes from the source's configuration, which may name no file at all ("/"):
    * then no file is the one sought and the user can only cancel. */
   QString allowedFilename = originalInfo.fileName();
   panel.isValidFilename = [allowedFilename](const QString &path) {
      return !allowedFilename.isEmpty() &&
             QFileInfo(path).fileName().compare(allowedFilename, Qt::CaseInsensitive) == 0;
   };
   showPanel(panel, [this, info, original](int code, const QString &path) {
      if (code == VMPanel_OK && !path.isEmpty()) {
         correctedDiskPaths[original] = path;
         info->setCorrectedPath(path);
         answerQuestion(info, true);
      } else {
         info->setShouldContinue(false);
         doCleanup();
         bool quitting = appIsQuitting;
         setSourceFilename(QString());
         appIsQuitting = doCancel = quitting;
         info->signalSemaphore();
      }
      completeQuitIfDue();
   }, VMPanel_Cancel);
}


void
OCWindowController::shouldIgnoreUndoDisk(OCProgressInfo *info)
{
   OCError error = buildErrorWithDomain(OCErrorDomain_Convert, OCConvertError_UndoDisks);
   showAlert(VMAlert::withError(error), [this, info](int code) {
      answerQuestion(info, code != VMAlert_FirstButton);
      completeQuitIfDue();
   }, VMAlert_FirstButton);
}


void
OCWindowController::endConversion(const OCError &error)
{
   if (quitPendingAlert != 0) {
      /* The question stays until the user answers it, and the answer goes to it: closing it
       * here would put the result alert under a click meant for the question. */
      endAfterQuitQuestion = error;
      return;
   }
   setConvertPhase(2);
   bool failed = !error.isNull() && error.domain() == OCErrorDomain_Import &&
                 error.code() != 1 && error.code() != IMPORT_STATUS_FILE_NOT_SUPPLIED;
   if (appIsQuitting) {
      /* The user chose to quit, which promised that no new bundle stays. */
      doCleanup();
      setConvertPhase(0);
      return;
   }
   if (informationRun) {
      /* The source was refused before it could be shown: nothing of it stays. */
      if (error.isNull()) {
         refuseSource();
         return;
      }
      showAlert(VMAlert::withError(error), [this](int) {
         if (appIsQuitting) {
            setConvertPhase(0);
         } else {
            refuseSource();
         }
      }, VMAlert_FirstButton);
      return;
   }
   if (failed) {
      bool suspended = error.code() == IMPORT_STATUS_SOURCE_SUSPENDED;
      showAlert(VMAlert::withError(error), [this, suspended](int code) {
         if (suspended) {
            forceConversionAlertDidEnd(code);
         } else {
            conversionFailedAlertDidEnd(code);
         }
      }, VMAlert_FirstButton);
      return;
   }
   createdBundle.clear();   /* the bundle is the user's now */
   QString info = T("%@ The Torvan Ombrel virtual machine \"%@\" has been created in %@. You "
                    "may now run this virtual machine, convert another virtual machine, or "
                    "quit.");
   info = Format(info, {error.isNull() ? T("Conversion was successful.")
                                       : error.localizedRecoverySuggestion(),
                        VMFileManager::displayNameAtPath(destFilename_),
                        VMFileManager::displayNameAtPath(QFileInfo(destFilename_).absolutePath())});
   VMAlert complete = VMAlert::withMessage(T("Conversion complete"), T("Run Virtual Machine"),
                                           T("Quit"), T("Convert Another"), info);
   /* Dismissing the alert keeps the window and the new machine, and ends nothing. */
   complete.escapeReturnCode = VMAlert_Other;
   showAlert(complete, [this](int code) { conversionSuccessAlertDidEnd(code); },
             VMAlert_Alternate);
}


void
OCWindowController::conversionSuccessAlertDidEnd(int returnCode)
{
   if (returnCode == VMAlert_Default) {
      QString failure;
      if (!Exists(destFilename_)) {
         failure = T("The virtual machine no longer exists.");
      } else {
         pid_t child = 0;
         if (!PlatformAppRegistry_OpenDocument(hostAppPath.toUtf8().constData(),
                                               destFilename_.toUtf8().constData(), &child)) {
            failure = QString::fromLocal8Bit(strerror(errno));
         }
      }
      if (!failure.isEmpty()) {
         appIsQuitting = false;
         setConvertPhase(0);
         VMAlert notStarted = VMAlert::withMessage(T("The virtual machine could not be started."),
                                                   T("OK"), QString(), QString(), failure);
         notStarted.style = VMAlertStyle::Critical;
         showAlert(notStarted, [this](int) { completeQuitIfDue(); }, VMAlert_Default);
         return;
      }
   }
   if (returnCode == VMAlert_Other && !appIsQuitting) {
      setSourceFilename(QString());
      setConvertPhase(0);
      return;
   }
   appIsQuitting = true;
   setConvertPhase(0);
}


void
OCWindowController::conversionFailedAlertDidEnd(int)
{
   doCleanup();
   setConvertPhase(0);
}


void
OCWindowController::forceConversionAlertDidEnd(int returnCode)
{
   if (returnCode == VMAlert_FirstButton || appIsQuitting) {
      doCleanup();
      setConvertPhase(0);
      return;
   }
   setConvertPhase(1);
   if (!startConversionRun(true)) {
      doCleanup();
      setConvertPhase(0);
   }
}


bool
OCWindowController::applicationShouldTerminate()
{
   if (terminated) {
      return true;
   }
   if (convertPhase_ == 1 && runInProgress()) {
      /* A conversion runs: only the user's "Quit" ends it, even while it waits on one of
       * its questions, which stays open under the quit question until then. */
      if (quitPendingAlert != 0) {
         return false;
      }
      if (doCancel) {
         /* The run is stopping already (Cancel): the quit follows its end, with no question. */
         stopRun(true);
         return false;
      }
      askWhetherToQuit();
      return false;
   }
   if (activeSheet.id != 0) {
      /* An open question or result is answered NO; the quit follows its end. */
      stopRun(true);
      OpenSheet sheet = activeSheet;
      VMPanelServices_Shared()->endSheet(sheet.id, sheet.quitCode);
      return false;
   }
   if (runInProgress()) {
      /* An information run stops at its next report. */
      stopRun(true);
      return false;
   }
   return createdBundle.isEmpty();
}


void
OCWindowController::askWhetherToQuit()
{
   VMAlert alert = VMAlert::withMessage(
      T("Conversion in progress"), T("Continue conversion"), T("Quit"), QString(),
      T("The virtual machine is still being converted. Do you want to continue conversion or "
        "quit now? If you quit, the new virtual machine will not be created."));
   /* Dismissing the question calls the quit off: the run and its bundle go on. */
   alert.escapeReturnCode = VMAlert_Default;
   alert.style = VMAlertStyle::Warning;
   /* Over the question the run waits on, if any, so that one cannot be answered meanwhile. */
   QWidget *over = this;
   for (QDialog *sheet : findChildren<QDialog *>(Qt::FindDirectChildrenOnly)) {
      if (sheet->isVisible() && sheet->windowModality() != Qt::NonModal) {
         over = sheet;
      }
   }
   quitPendingAlert = VMPanelServices_Shared()->beginAlert(
      alert, over, [this](int code) { applicationTerminateAlertDidEnd(code); });
}


void
OCWindowController::applicationTerminateAlertDidEnd(int returnCode)
{
   quitPendingAlert = 0;
   if (returnCode != VMAlert_Default) {
      stopRun(true);
      if (activeSheet.id != 0) {
         /* The question the run waits on is answered NO, so the run can stop. */
         OpenSheet sheet = activeSheet;
         VMPanelServices_Shared()->endSheet(sheet.id, sheet.quitCode);
      }
   }
   if (questionAfterQuitQuestion != nullptr) {
      /* After "Quit" the stopping run answers it NO; else it is asked now. */
      OCProgressInfo *held = questionAfterQuitQuestion;
      questionAfterQuitQuestion = nullptr;
      doConvertStepWithProgressInfo(held);
   }
   if (endAfterQuitQuestion.has_value()) {
      OCError end = *endAfterQuitQuestion;
      endAfterQuitQuestion.reset();
      endConversion(end);
      return;
   }
   setConvertPhase(convertPhase_);
}


void
OCWindowController::requestQuit()
{
   if (applicationShouldTerminate() && !terminated) {
      terminated = true;
      VMApplication_Terminate();
   }
}


void
OCWindowController::closeEvent(QCloseEvent *event)
{
   if (terminated) {
      event->accept();
      return;
   }
   if (convertPhase_ == 0 && !runInProgress() && activeSheet.id == 0) {
      event->accept();
      requestQuit();
      return;
   }
   event->ignore();
   if (activeSheet.id != 0 || runInProgress()) {
      requestQuit();
   }
}


void
OCWindowController::handleAbout()
{
   if (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier) {
      if (alternateAboutBox == nullptr) {
         QLabel *box = new QLabel(this, Qt::Dialog);
         box->setWindowTitle(T("About"));
         VMWindow_AddCloseKey(box, QKeySequence(Qt::CTRL | Qt::Key_W));
         VMWindow_AddCloseKey(box, QKeySequence(Qt::Key_Escape));
         box->setPixmap(QPixmap(resourcePath("importer32x", "png")));
         box->setMargin(24);
         alternateAboutBox = box;
      }
      alternateAboutBox->show();
      alternateAboutBox->raise();
      return;
   }
   PlatformBundle *bundle = PlatformBundle_Main();
   const char *version =
      bundle != nullptr ? PlatformBundle_InfoString(bundle, "CFBundleVersion") : nullptr;
   VMAlert about = VMAlert::withMessage(ApplicationName(), T("OK"), QString(), QString(),
                                        T("Version %@").replace("%@", version ? version : ""));
   about.windowTitle = Format(T("About %@"), {ApplicationName()});
   about.icon = QPixmap(resourcePath("importer32x", "png"));
   about.over = this;
   VMPanelServices_Shared()->beginAlert(about, nullptr, [](int) {});
}


void
OCWindowController::showEULA()
{
   OCEULAWindow::sharedEULAWindowController()->showWindow(this);
}


void
OCWindowController::showOpenSourceLicenses()
{
   if (oslWindow_ == nullptr) {
      /* A dialog of this window, so that a window manager places it over the window. */
      oslWindow_ = new QWidget(this, Qt::Dialog);
      oslWindow_->setObjectName("oslWindow");
      oslWindow_->setWindowTitle(T("Open Source Licenses"));
      QVBoxLayout *layout = new QVBoxLayout(oslWindow_);
      oslView = new QPdfView(oslWindow_);
      oslView->setObjectName("oslView");
      oslView->setPageMode(QPdfView::PageMode::MultiPage);
      /* At its natural size the page is wider than any sensible window. */
      oslView->setZoomMode(QPdfView::ZoomMode::FitToWidth);
      if (oslDocument != nullptr) {
         oslView->setDocument(oslDocument);
      }
      layout->addWidget(oslView);
      auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, oslWindow_);
      buttons->button(QDialogButtonBox::Close)->setText(T("Close"));
      connect(buttons, &QDialogButtonBox::rejected, oslWindow_, &QWidget::close);
      layout->addWidget(buttons);
      VMWindow_AddCloseKey(oslWindow_, QKeySequence(Qt::CTRL | Qt::Key_W));
      VMWindow_AddCloseKey(oslWindow_, QKeySequence(Qt::Key_Escape));
      oslWindow_->resize(620, 720);
   }
   oslWindow_->show();
   oslWindow_->raise();
   oslWindow_->activateWindow();
}

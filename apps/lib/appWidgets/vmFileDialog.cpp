/*
 * The application's file panel.
 */
#include "vmFileDialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QEvent>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QTreeView>

#include <algorithm>

#include "vmAppText.h"

namespace {

/* Lists only the entries the panel's predicate shows. */
class ShownEntries : public QSortFilterProxyModel {
public:
   ShownEntries(std::function<bool(const QString &)> shows, QObject *parent)
      : QSortFilterProxyModel(parent), shows(std::move(shows))
   {
   }

protected:
   bool filterAcceptsRow(int row, const QModelIndex &parent) const override
   {
      auto *files = qobject_cast<QFileSystemModel *>(sourceModel());
      if (files == nullptr) {
         return true;
      }
      return shows(files->filePath(files->index(row, 0, parent)));
   }

private:
   std::function<bool(const QString &)> shows;
};

}  // namespace


const QStringList &
VMFileDialog::packageExtensions()
{
   static const QStringList extensions = {"vpc7", "vhdp", "torvanvm"};
   return extensions;
}


VMFileDialog::VMFileDialog(const VMFilePanel &panel, QWidget *parent)
   : QFileDialog(parent), panel(panel)
{
   /* Replacing is asked here, without a nested event loop. */
   setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
   setAcceptMode(panel.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
   setFileMode(panel.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
   if (!panel.canCreateDirectories) {
      setOption(QFileDialog::ReadOnly);
   }
   if (!panel.message.isEmpty()) {
      /* A title names the panel; the prompt's full stop does not belong in it. */
      QString title = panel.message;
      if (title.endsWith(QLatin1Char('.'))) {
         title.chop(1);
      }
      setWindowTitle(title);
      setLabelText(QFileDialog::LookIn, panel.message);
   }
   if (!panel.prompt.isEmpty()) {
      setLabelText(QFileDialog::Accept, panel.prompt);
   }
   saveLabel = panel.prompt.isEmpty() ? QFileDialog::tr("&Save") : panel.prompt;
   if (!panel.directory.isEmpty()) {
      setDirectory(panel.directory);
   }
   if (!panel.fileTypes.isEmpty()) {
      QStringList patterns;
      for (const QString &type : panel.fileTypes) {
         patterns << QStringLiteral("*.") + type;
      }
      QString filter = patterns.join(' ');
      setNameFilter(panel.fileTypesName.isEmpty()
                       ? filter
                       : QStringLiteral("%1 (%2)").arg(panel.fileTypesName, filter));
      if (panel.save) {
         setDefaultSuffix(panel.fileTypes.first());
      }
   }
   if (!panel.fileName.isEmpty()) {
      selectFile(panel.fileName);
   }
   if (panel.shouldShowFilename) {
      setProxyModel(new ShownEntries(panel.shouldShowFilename, this));
   }
   keepListColumnsFitted();
   connect(this, &QFileDialog::directoryEntered, this, &VMFileDialog::enteredDirectory);
   if (panel.save) {
      connect(this, &QFileDialog::currentChanged, this, &VMFileDialog::selectedInList);
      /* The dialog relabels its button from many places (the name, the selection, the
       * folder's listing as it comes in); the label is put right each time it is drawn. */
      auto *box = findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
      saveButton = box != nullptr ? box->button(QDialogButtonBox::Save) : nullptr;
      if (saveButton != nullptr) {
         saveButton->installEventFilter(this);
      }
   }
}


void
VMFileDialog::keepListColumnsFitted()
{
   /* The dialog gives its size, type and date columns the width of short sample texts, so
    * a size in bytes, a type of several words or a date with its time came out clipped.
    * They get the width of their contents at the opening and once a folder the list shows
    * has been read; the user may still drag them wider or narrower, and a width set so
    * stays while the folder changes under the panel. The name takes the rest. */
   list = findChild<QTreeView *>(QStringLiteral("treeView"));
   if (list == nullptr) {
      return;
   }
   QHeaderView *header = list->header();
   header->setStretchLastSection(false);
   header->setSectionResizeMode(0, QHeaderView::Stretch);
   for (int column = 1; column < header->count(); column++) {
      header->setSectionResizeMode(column, QHeaderView::Interactive);
   }
   if (auto *files = findChild<QFileSystemModel *>()) {
      /* Queued: the list shows the folder's rows only after the model has announced them. */
      connect(files, &QFileSystemModel::directoryLoaded, this, [this](const QString &folder) {
         QString shown = directory().absolutePath();
         if (QDir(folder) == QDir(shown) && fittedFolder != shown) {
            fittedFolder = shown;
            fitListColumns();
         }
      }, Qt::QueuedConnection);
   }
}


void
VMFileDialog::fitListColumns()
{
   if (list == nullptr) {
      return;
   }
   for (int column = 1; column < list->header()->count(); column++) {
      list->resizeColumnToContents(column);
   }
}


void
VMFileDialog::showEvent(QShowEvent *event)
{
   /* The first opening is wide enough for long sizes, types and dates beside the width the
    * dialog gives a name, as far as the screen allows; the folder is still being read, so
    * samples stand for them. */
   if (!opened && list != nullptr) {
      opened = true;
      QFontMetrics metrics(list->font());
      int wanted = metrics.horizontalAdvance(QString(26, QLatin1Char('w')));
      const QString samples[] = {
         QStringLiteral("1,023.88 MiB"), QStringLiteral("plain text document"),
         QLocale::system().toString(QDateTime(QDate(2000, 12, 30), QTime(20, 20, 20)),
                                    QLocale::ShortFormat)};
      for (const QString &sample : samples) {
         wanted += metrics.horizontalAdvance(sample) + 2 * metrics.averageCharWidth();
      }
      int grow = wanted - list->viewport()->width();
      if (QScreen *on = screen()) {
         grow = std::min(grow, on->availableGeometry().width() - frameGeometry().width());
      }
      if (grow > 0) {
         resize(width() + grow, height());   /* not moved: the dialog centres itself next */
      }
   }
   QFileDialog::showEvent(event);
   fitListColumns();
}


bool
VMFileDialog::eventFilter(QObject *watched, QEvent *event)
{
   if (watched == saveButton && event->type() == QEvent::Paint) {
      keepSaveLabel();
   }
   return QFileDialog::eventFilter(watched, event);
}


void
VMFileDialog::selectedInList(const QString &path)
{
   if (isPackage(path)) {
      if (auto *edit = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))) {
         edit->setText(QFileInfo(path).fileName());
      }
   }
}


void
VMFileDialog::keepSaveLabel()
{
   if (saveButton != nullptr && saveButton->text() != saveLabel && isPackage(acceptedPath())) {
      saveButton->setText(saveLabel);
   }
}


bool
VMFileDialog::isPackage(const QString &path) const
{
   return !panel.treatsFilePackagesAsDirectories &&
          packageExtensions().contains(QFileInfo(path).suffix()) && QFileInfo(path).isDir();
}


bool
VMFileDialog::hasListedType(const QString &path) const
{
   if (panel.fileTypes.isEmpty()) {
      return true;
   }
   QString suffix = QFileInfo(path).suffix();
   for (const QString &type : panel.fileTypes) {
      if (suffix.compare(type, Qt::CaseInsensitive) == 0) {
         return true;
      }
   }
   return false;
}


void
VMFileDialog::accept()
{
   if (!question.isNull()) {
      return;
   }
   QString path = acceptedPath();
   if (path.isEmpty()) {
      return;
   }
   QFileInfo info(path);
   if (info.isDir()) {
      if (isPackage(path) || panel.canChooseDirectories) {
         choose(path);
      } else {
         setDirectory(info.absoluteFilePath());   /* into the folder */
         selectFile(QString());
      }
      return;
   }
   if (!panel.save && !info.exists()) {
      return;   /* the panel stays open (the plain dialog would ask in a nested loop) */
   }
   choose(path);
}


QString
VMFileDialog::acceptedPath() const
{
   /* The typed name wins; the dialog's own list mixes it with what the list selects. */
   auto *edit = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
   QString typed = edit != nullptr ? edit->text().trimmed() : QString();
   if (typed.isEmpty()) {
      return selectedFiles().value(0);
   }
   QString path = QDir(directory()).absoluteFilePath(typed);
   if (panel.save && QFileInfo(path).suffix().isEmpty() && !defaultSuffix().isEmpty()) {
      path += QStringLiteral(".") + defaultSuffix();
   }
   return path;
}


void
VMFileDialog::enteredDirectory(const QString &path)
{
   if (!isPackage(path)) {
      return;
   }
   /* The double click opened a package: step back out and take it. */
   setDirectory(QFileInfo(path).absolutePath());
   choose(path);
}


void
VMFileDialog::choose(const QString &path)
{
   QFileInfo info(path);
   bool isFolder = info.isDir();
   if (!isFolder && !panel.canChooseFiles) {
      return;
   }
   if ((!isFolder || isPackage(path) || panel.save) && !hasListedType(path)) {
      return;
   }
   if (panel.isValidFilename && !panel.isValidFilename(path)) {
      return;
   }
   QString refusal = panel.refusalFor ? panel.refusalFor(path) : QString();
   if (!refusal.isEmpty()) {
      notify(refusal);
      return;
   }
   if (panel.save && !QFileInfo(info.absolutePath()).isDir()) {
      notify(VMAppText_Localized(QStringLiteral("The folder \"%1\" does not exist."))
                .arg(QDir::toNativeSeparators(info.absolutePath())));
      return;
   }
   if (!panel.save || !info.exists()) {
      finish(path);
      return;
   }
   question = new QMessageBox(QMessageBox::Warning, windowTitle(),
                              VMAppText_Localized(QStringLiteral("\"%1\" already exists. Do "
                                                                 "you want to replace it?"))
                                 .arg(info.fileName()),
                              QMessageBox::Yes | QMessageBox::No, this);
   question->setDefaultButton(QMessageBox::No);
   question->setWindowModality(Qt::WindowModal);
   question->setAttribute(Qt::WA_DeleteOnClose);
   QMessageBox *asked = question;
   connect(asked, &QMessageBox::finished, this, [this, asked, path] {
      if (asked->clickedButton() == asked->button(QMessageBox::Yes)) {
         finish(path);
      }
   });
   question->open();
}


void
VMFileDialog::notify(const QString &text)
{
   question = new QMessageBox(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
   question->setWindowModality(Qt::WindowModal);
   question->setAttribute(Qt::WA_DeleteOnClose);
   question->open();
}


void
VMFileDialog::finish(const QString &path)
{
   chosen = QDir::cleanPath(path);
   QFileDialog::done(QDialog::Accepted);
}

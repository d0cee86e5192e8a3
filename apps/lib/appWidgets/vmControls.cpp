/*
 * The ready-made controls.
 */
#include "vmControls.h"

#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLineEdit>
#include <QPainter>

#include <cmath>

#include "checks.h"
#include "vmAppText.h"

const char VMBrowse_DirectoryFileType[] = "VM_Directory_FileType";
const char VMBrowse_BundlesAsDirectoryFileType[] = "VM_Bundles_As_Directory_FileType";

namespace {

constexpr int ItemIconSize = 16;

/* types without the markers, which name panel options rather than extensions. */
QStringList
Extensions(const QStringList &types)
{
   // Works on a copy, because browseForFile and saveToFile still look for the markers in their own
   // list after this call.
   QStringList extensions = types;
   extensions.removeAll(VMBrowse_DirectoryFileType);
   extensions.removeAll(VMBrowse_BundlesAsDirectoryFileType);
   return extensions;
}

QIcon
SmallIcon(const QIcon &icon)
{
   return QIcon(icon.pixmap(ItemIconSize, ItemIconSize));
}

}  // namespace


VMBrowseButton::VMBrowseButton(const QString &title, QWidget *parent) : QPushButton(title, parent)
{
   // isSaveButton() is virtual and is asked at each click, not during construction, when a
   // subclass's override would not be in effect yet.
   connect(this, &QPushButton::clicked, this, [this] {
      if (isSaveButton()) {
         saveToFile();
      } else {
         browseForFile();
      }
   });
}


void
VMBrowseButton::bindValue(QObject *object, const QByteArray &property)
{
   // Held in a QPointer, so a deleted object reads as null and sheetDidEnd falls back to the text
   // field.
   boundObject = object;
   boundProperty = property;
}


void
VMBrowseButton::browseForFile()
{
   // A direct call on a save button must not open an open panel. saveToFile does not test the kind
   // again, so the two cannot call each other in turn.
   if (isSaveButton()) {
      saveToFile();
      return;
   }
   QStringList types;
   if (delegate_ != nullptr) {
      // Without a delegate, or when it does not answer, the list is empty and the panel gets no
      // type filter and no directory choice.
      types = delegate_->fileTypesForBrowse().value_or(QStringList());
   }
   VMFilePanel panel;
   panel.prompt = VMAppText_Localized(QStringLiteral("Choose"));
   panel.fileTypes = Extensions(types);
   // Looked up in the unstripped list, as Extensions has taken the marker out of the panel's
   // types.
   panel.canChooseDirectories = types.contains(VMBrowse_DirectoryFileType);
   // The panel can outlive the button, so the callback holds a guarded pointer and does nothing
   // once the button is gone.
   VMPanelEnd end = [self = QPointer<VMBrowseButton>(this)](int code, const QString &path) {
      if (!self.isNull()) {
         self->sheetDidEnd(code, path);
      }
   };
   // The delegate has the first chance to run a panel. When it answers true it has taken over the
   // duty to call end, and the shared panel must not open as well.
   if (delegate_ != nullptr && delegate_->browseForFile(this, panel.fileTypes, end)) {
      return;
   }
   VMPanelServices_Shared()->beginFilePanel(panel, window(), end);
}


void
VMBrowseButton::saveToFile()
{
   VMFilePanel panel;
   panel.save = true;
   panel.prompt = VMAppText_Localized(QStringLiteral("Save"));
   panel.canCreateDirectories = true;
   if (delegate_ != nullptr) {
      // Only an actual answer changes the panel. nullopt leaves its type list and package setting
      // at their defaults, while an empty list is an answer that sets both.
      if (std::optional<QStringList> types = delegate_->fileTypesForSave()) {
         panel.fileTypes = Extensions(*types);
         panel.treatsFilePackagesAsDirectories =
            types->contains(VMBrowse_BundlesAsDirectoryFileType);
      }
   }
   VMPanelServices_Shared()->beginFilePanel(
      panel, window(), [self = QPointer<VMBrowseButton>(this)](int code, const QString &path) {
         if (!self.isNull()) {
            self->sheetDidEnd(code, path);
         }
      });
}


void
VMBrowseButton::sheetDidEnd(int returnCode, const QString &path)
{
   // Any other code, such as a cancelled panel, leaves the delegate, the bound property and the
   // field untouched.
   if (returnCode != VMPanel_OK) {
      return;
   }
   // The delegate hears of the path before the property or field changes, so a field it reads in
   // this call still shows the previous text.
   if (delegate_ != nullptr) {
      if (isSaveButton()) {
         delegate_->filePathFromSave(path);
      } else {
         delegate_->filePathFromBrowse(path);
      }
   }
   // Only one of the two is written: a living bound object takes the path and the text field is
   // then left alone.
   if (!boundObject.isNull()) {
      boundObject->setProperty(boundProperty.constData(), path);
   } else if (!pathTextField.isNull()) {
      pathTextField->setText(path);
   }
}


VMContextualActionButton::VMContextualActionButton(QWidget *parent) : QPushButton(parent)
{
   setFlat(true);
}


void
VMContextualActionButton::setImage(const QImage &image)
{
   image_ = image;
   update();
}


void
VMContextualActionButton::setAlternateImage(const QImage &image)
{
   alternateImage = image;
   update();
}


QPoint
VMContextualActionButton::imageOrigin(const QImage &shown) const
{
   // Rounded down to whole pixels, also below zero when the image is larger than the button: width
   // 20 and image 25 give -2.5, hence -3, where a plain cast would give -2.
   return QPoint(int(std::floor((width() - shown.width()) / 2.0)),
                 int(std::floor((height() - shown.height()) / 2.0)));
}


void
VMContextualActionButton::paintEvent(QPaintEvent *)
{
   // The base class's painting is not called, so neither title nor button frame appears. Pressing
   // without an alternate image keeps the normal one.
   const QImage &shown = isDown() && !alternateImage.isNull() ? alternateImage : image_;
   if (shown.isNull()) {
      return;
   }
   QPainter painter(this);
   painter.drawImage(imageOrigin(shown), shown);
}


VMBubbleView::VMBubbleView(QWidget *innerView, float r, QWidget *parent)
   : QWidget(parent), radius(r), fill(QColor::fromRgbF(0.05, 0.05, 0.05, 1.0))
{
   // The bubble becomes the inner view's parent and so its owner. The inner size is read only
   // here, so the view must have its final size before it is passed in.
   innerView->setParent(this);
   innerView->move(int(r), int(r));
   QRectF inner(r, r, innerView->width(), innerView->height());
   // An inner view of 100 x 40 with radius 8 sits at (8, 8) in a bubble of 116 x 56.
   resize(int(std::ceil(inner.width() + 2 * r)), int(std::ceil(inner.height() + 2 * r)));

   /* Corner arcs around the inner view's corners, counter-clockwise from the lower left. */
   auto arc = [this, r](QPointF centre, qreal start) {
      // Angles are degrees counter-clockwise from three o'clock. arcTo first draws a line from the
      // current point to the arc's start, which gives the straight sides between the corners.
      path_.arcTo(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), start, 90);
   };
   // The path starts where the first arc does. For the 100 x 40 view and radius 8 that is (0, 48);
   // the arc ends at (8, 56), and the next one starts at (108, 56).
   path_.moveTo(inner.left() - r, inner.bottom());
   arc(inner.bottomLeft(), 180);
   arc(inner.bottomRight(), 270);
   arc(inner.topRight(), 0);
   arc(inner.topLeft(), 90);
   path_.closeSubpath();
}


void
VMBubbleView::setFillColor(const QColor &color)
{
   fill = color;
   update();
}


void
VMBubbleView::setStrokeColor(const QColor &color)
{
   stroke = color;
   update();
}


void
VMBubbleView::setLineWidth(float width)
{
   lineWidth = width;
   update();
}


void
VMBubbleView::paintEvent(QPaintEvent *)
{
   QPainter painter(this);
   painter.setRenderHint(QPainter::Antialiasing);
   if (fill.isValid()) {
      painter.fillPath(path_, fill);
   }
   // A default-made QColor is invalid, so no outline is drawn until setStrokeColor gives a valid
   // colour.
   if (stroke.isValid()) {
      painter.strokePath(path_, QPen(stroke, lineWidth));
   }
}


VMOpenPanelPopUpButton::VMOpenPanelPopUpButton(const QStringList &items, QWidget *parent)
   : QComboBox(parent)
{
   // The rest of the class relies on the positions: item 0 shows the file, and the last item opens
   // the panel.
   ASSERT(items.size() == 3);
   addItems(items);
   // Must follow addItems, since the default title is read from item 0.
   setItems();
   // activated comes only from the user's choice, not from setCurrentIndex, so the resets to item
   // 0 in this class do not trigger it.
   connect(this, &QComboBox::activated, this, &VMOpenPanelPopUpButton::itemActivated);
}


void
VMOpenPanelPopUpButton::setItems()
{
   canChooseFiles = true;
   canCreateDirectories = true;
   treatsPackages = false;
   canChooseDirectories = false;
   defaultTitle_ = itemText(0);
   setCurrentIndex(0);
   filename_.clear();
}


void
VMOpenPanelPopUpButton::itemActivated(int index)
{
   if (index == count() - 1) {
      browseForFile();
   }
}


void
VMOpenPanelPopUpButton::setFilename(const QString &path)
{
   ASSERT(!defaultTitle_.isEmpty());
   // Cleaning turns "/a/b/../c/" into "/a/c". Without it the trailing slash would leave fileName()
   // empty and the item without a text.
   filename_ = path.isEmpty() ? QString() : QDir::cleanPath(path);
   setCurrentIndex(0);
   QFileIconProvider icons;
   QFileInfo info(filename_);
   if (filename_.isEmpty()) {
      setItemText(0, defaultTitle_);
      setItemIcon(0, QIcon());
   } else if (isSavePanel || info.exists()) {
      // A save target need not exist yet, so its name is shown without looking at the disk. For an
      // open panel this branch needs an existing file.
      setItemText(0, info.fileName());
      setItemIcon(0, SmallIcon(icons.icon(info)));
   } else {
      // The path does not exist: the item goes back to the default title with a generic icon, but
      // filename() still answers the path.
      setItemText(0, defaultTitle_);
      setItemIcon(0, SmallIcon(canChooseDirectories && !canChooseFiles
                                  ? icons.icon(QFileIconProvider::Folder)
                                  : icons.icon(info)));
   }
}


void
VMOpenPanelPopUpButton::setDefaultTitle(const QString &title)
{
   defaultTitle_ = title;
   // With a path set, item 0 belongs to setFilename, and the new title is only stored for later.
   if (filename_.isEmpty()) {
      setItemText(0, title);
   }
}


QString
VMOpenPanelPopUpButton::defaultFilename() const
{
   return filename_.isEmpty() ? defaultFilename_ : QFileInfo(filename_).fileName();
}


void
VMOpenPanelPopUpButton::browseForFile()
{
   VMFilePanel panel;
   panel.save = isSavePanel;
   panel.prompt = prompt;
   panel.directory = directoryPath;
   panel.fileName = defaultFilename();
   panel.fileTypes = filetypes;
   panel.canChooseFiles = canChooseFiles;
   panel.canChooseDirectories = canChooseDirectories;
   panel.canCreateDirectories = canCreateDirectories;
   panel.treatsFilePackagesAsDirectories = treatsPackages;
   VMPanelServices_Shared()->beginFilePanel(
      panel, window(),
      [self = QPointer<VMOpenPanelPopUpButton>(this)](int code, const QString &path) {
         // A cancelled panel keeps the previous file and emits nothing.
         if (self.isNull() || code != VMPanel_OK) {
            return;
         }
         // Set before the signal, so that slots reading filename() see the new path.
         self->setFilename(path);
         emit self->fileChosen(path);
      });
   // The user's choice left the last item current. Going back to item 0 shows the file again, even
   // when the panel is cancelled.
   setCurrentIndex(0);
}


VMScalingButton::VMScalingButton(const QImage &image, float opacity, QWidget *parent)
   : QPushButton(parent), image(image), opacity_(opacity)
{
   setFlat(true);
   // Qt then paints no background before paintEvent, which draws nothing but the image.
   setAttribute(Qt::WA_NoSystemBackground);
}


void
VMScalingButton::setOpacity(float opacity)
{
   opacity_ = opacity;
   update();
}


QRectF
VMScalingButton::imageRect() const
{
   QRectF bounds = contentsRect();
   if (image.isNull()) {
      return QRectF();
   }
   // The smaller ratio makes the whole image fit and keeps its proportions; small images are
   // enlarged too. A 200 x 100 image in 100 x 40 gets min(0.5, 0.4) = 0.4, so it is 80 x 40 and
   // starts at (10, 0).
   qreal scale = std::min(bounds.width() / image.width(), bounds.height() / image.height());
   QSizeF size(image.width() * scale, image.height() * scale);
   return QRectF(bounds.center() - QPointF(size.width() / 2, size.height() / 2), size);
}


void
VMScalingButton::paintEvent(QPaintEvent *)
{
   if (image.isNull()) {
      return;
   }
   QPainter painter(this);
   painter.setRenderHint(QPainter::SmoothPixmapTransform);
   painter.setOpacity(opacity_);
   painter.drawImage(imageRect(), image);
}

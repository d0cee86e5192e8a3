/*
 * Ready-made controls: a browse button, an image-only action pull-down, a rounded bubble
 * around a view, a pop-up that shows a chosen file, and a button that scales its image.
 * Their panels go through the shared panel services.
 */
#pragma once

#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStringList>

#include <optional>

#include "vmPanelServices.h"

class VMBrowseButton;

/* File types that change what the browse button's panels allow. */
extern const char VMBrowse_DirectoryFileType[];         /* "VM_Directory_FileType" */
extern const char VMBrowse_BundlesAsDirectoryFileType[]; /* "VM_Bundles_As_Directory_FileType" */

/* Every answer is optional: the defaults say "not answered". */
class VMBrowseButtonDelegate {
public:
   virtual ~VMBrowseButtonDelegate() = default;
   virtual std::optional<QStringList> fileTypesForBrowse() { return std::nullopt; }
   virtual std::optional<QStringList> fileTypesForSave() { return std::nullopt; }
   /* Runs the open panel itself and calls end when it ends; false when not answered. */
   virtual bool browseForFile(VMBrowseButton *, const QStringList &, VMPanelEnd) { return false; }
   virtual void filePathFromBrowse(const QString &) {}
   virtual void filePathFromSave(const QString &) {}
};

/*
 * A button that opens an open panel (or, as a save button, a save panel) as a sheet on its
 * window and reports the chosen path to its delegate and its path field: through the bound
 * object's property when one is bound, else as the field's text.
 */
class VMBrowseButton : public QPushButton {
   Q_OBJECT

public:
   explicit VMBrowseButton(const QString &title = QString(), QWidget *parent = nullptr);

   virtual bool isSaveButton() const { return false; }
   void setDelegate(VMBrowseButtonDelegate *delegate) { delegate_ = delegate; }
   void setPathTextField(QLineEdit *field) { pathTextField = field; }
   /* The "value" binding: the chosen path is set as property of object. */
   void bindValue(QObject *object, const QByteArray &property);

   void browseForFile();
   void saveToFile();
   void sheetDidEnd(int returnCode, const QString &path);

private:
   VMBrowseButtonDelegate *delegate_ = nullptr;
   QPointer<QLineEdit> pathTextField;
   QPointer<QObject> boundObject;
   QByteArray boundProperty;
};

class VMSaveBrowseButton : public VMBrowseButton {
   Q_OBJECT

public:
   using VMBrowseButton::VMBrowseButton;
   bool isSaveButton() const override { return true; }
};

/* A pull-down that shows only an image (the alternate one while pressed), centred. */
class VMContextualActionButton : public QPushButton {
   Q_OBJECT

public:
   explicit VMContextualActionButton(QWidget *parent = nullptr);

   const QImage &image() const { return image_; }
   void setImage(const QImage &image);
   void setAlternateImage(const QImage &image);
   /* Where the image goes in the current bounds. */
   QPoint imageOrigin(const QImage &shown) const;

protected:
   void paintEvent(QPaintEvent *event) override;

private:
   QImage image_;
   QImage alternateImage;
};

/* A rounded backdrop of radius r around an inner view placed at (r, r). */
class VMBubbleView : public QWidget {
   Q_OBJECT

public:
   VMBubbleView(QWidget *innerView, float radius, QWidget *parent = nullptr);

   void setFillColor(const QColor &color);
   void setStrokeColor(const QColor &color);
   void setLineWidth(float width);
   const QPainterPath &path() const { return path_; }
   const QColor &fillColor() const { return fill; }

protected:
   void paintEvent(QPaintEvent *event) override;

private:
   float radius;
   QPainterPath path_;
   QColor fill;
   QColor stroke;
   float lineWidth = 1;
};

/*
 * A pop-up of three items: the chosen file (or the default title), a separator, and an
 * item that opens a panel to choose another.
 */
class VMOpenPanelPopUpButton : public QComboBox {
   Q_OBJECT

public:
   /* items must hold exactly three titles (fatal). */
   explicit VMOpenPanelPopUpButton(const QStringList &items, QWidget *parent = nullptr);

   /* Needs a default title first (fatal). Empty: the default title and no icon. */
   void setFilename(const QString &path);
   const QString &filename() const { return filename_; }
   void setDefaultTitle(const QString &title);
   const QString &defaultTitle() const { return defaultTitle_; }
   /* The chosen file's name, else the one set with setDefaultFilename. */
   QString defaultFilename() const;
   void setDefaultFilename(const QString &name) { defaultFilename_ = name; }

   void setFiletypes(const QStringList &types) { filetypes = types; }
   void setPrompt(const QString &text) { prompt = text; }
   void setIsSavePanel(bool save) { isSavePanel = save; }
   void setDirectoryPath(const QString &path) { directoryPath = path; }
   void setCanChooseFiles(bool can) { canChooseFiles = can; }
   void setCanChooseDirectories(bool can) { canChooseDirectories = can; }
   void setCanCreateDirectories(bool can) { canCreateDirectories = can; }
   void setTreatsFilePackagesAsDirectories(bool treats) { treatsPackages = treats; }

   /* Opens the panel; the last item does this. */
   void browseForFile();

signals:
   /* A file was chosen in the panel. */
   void fileChosen(const QString &path);

private:
   void setItems();
   void itemActivated(int index);

   QString filename_;
   QStringList filetypes;
   QString prompt;
   QString defaultTitle_;
   bool isSavePanel = false;
   QString directoryPath;
   QString defaultFilename_;
   bool canChooseFiles = true;
   bool canChooseDirectories = false;
   bool canCreateDirectories = true;
   bool treatsPackages = false;
};

/* A flat button whose image is scaled into its bounds, centred, with an opacity. */
class VMScalingButton : public QPushButton {
   Q_OBJECT

public:
   VMScalingButton(const QImage &image, float opacity, QWidget *parent = nullptr);

   void setOpacity(float opacity);
   float opacity() const { return opacity_; }
   /* Where the image is drawn in the current bounds. */
   QRectF imageRect() const;

protected:
   void paintEvent(QPaintEvent *event) override;

private:
   QImage image;
   float opacity_;
};

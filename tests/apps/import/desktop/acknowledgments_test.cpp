/*
 * The acknowledgements document the build writes, as the window's PDF view shows it.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QPdfDocument>
#include <QPdfSelection>
#include <QPdfView>
#include <QTest>

#include <cstdlib>

#include "qt/qtWidgetTestSupport.h"

namespace {

// These tests check the built PDF of third-party licences and the shipped texts that refer to it.
// The PDF path comes from OMBREL_BUILD_DIR in the environment; when that is unset the path starts
// at "/resources", so the load assertion in each PDF test fails and prevents later checks on an
// empty document. The wording test instead reads its files from the source tree.
QString
DocumentPath()
{
   return QString::fromUtf8(getenv("OMBREL_BUILD_DIR")) + "/resources/Acknowledgments.pdf";
}

TEST(Acknowledgments, TheDocumentNamesTheLibrariesAndTheirLicenses)
{
   QPdfDocument document;
   ASSERT_EQ(QPdfDocument::Error::None, document.load(DocumentPath()))
      << DocumentPath().toStdString();
   ASSERT_GE(document.pageCount(), 1);
   /* Headed as the Help menu names the window that shows it. */
   EXPECT_EQ("Open Source Licenses",
             document.metaData(QPdfDocument::MetaDataField::Title).toString());
   EXPECT_TRUE(document.getAllText(0).text().startsWith("Open Source Licenses"));
   // The pages are joined first, so a name counts on whichever page the layout puts it.
   QString text;
   for (int page = 0; page < document.pageCount(); page++) {
      text += document.getAllText(page).text();
   }
   for (const char *name : {"OpenSSL", "libssl3", "zlib1g", "libxml2", "libicu72",
                            "libqt6core6", "libqt6pdf6", "Apache License 2.0",
                            "Lesser General Public License", "PDFium"}) {
      EXPECT_TRUE(text.contains(name)) << name;
   }
}

TEST(Acknowledgments, APdfViewShowsIt)
{
   QPdfDocument document;
   ASSERT_EQ(QPdfDocument::Error::None, document.load(DocumentPath()));
   QPdfView view;
   view.setDocument(&document);
   view.setZoomMode(QPdfView::ZoomMode::FitToWidth);
   view.resize(600, 800);
   view.show();
   // Showing the view only queues its painting; this wait runs the event loop so that pages can be
   // drawn before the screenshot.
   QTest::qWait(50);
   EXPECT_TRUE(qttest::SaveScreenshot(&view, "acknowledgments"));
}

/* The shipped texts speak of the window by the Help menu's name, and spell "license" one
 * way. */
TEST(Acknowledgments, TheShippedTextsUseOneWording)
{
   // A file that does not open yields an empty string, which would pass the checks for absent
   // words, so the expectation on open() is what reports it.
   auto read = [](const char *path) {
      QFile file(QString(OMBREL_TEST_SOURCE_DIR "/") + path);
      EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
      return QString::fromUtf8(file.readAll());
   };
   QString agreement = read("apps/import/resources/EULA.html");
   EXPECT_TRUE(agreement.contains("Open Source Licenses, which the Help menu opens"));
   EXPECT_FALSE(agreement.contains("acknowledgements", Qt::CaseInsensitive));
   for (const char *path : {"apps/import/resources/EULA.html",
                            "apps/import/acknowledgments/acknowledgments.txt",
                            "apps/import/desktop/bundle/Resources/Localizable.strings"}) {
      // The stem matches "licence" and "Licencing" in any case, but not "license".
      EXPECT_FALSE(read(path).contains("licenc", Qt::CaseInsensitive)) << path;
   }
}

}  // namespace

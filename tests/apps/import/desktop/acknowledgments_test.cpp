/*
 * The acknowledgements document the build writes, as the window's PDF view shows it.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QPdfDocument>
#include <QPdfSelection>
#include <QPdfView>
#include <QTest>

#include <cstdlib>

#include "qt/qtWidgetTestSupport.h"

namespace {

QString
DocumentPath()
{
   return QString::fromUtf8(getenv("OMBREL_BUILD_DIR")) + "/resources/Acknowledgments.pdf";
}

TEST(Acknowledgments, TheDocumentNamesTheLibrariesAndTheirLicences)
{
   QPdfDocument document;
   ASSERT_EQ(QPdfDocument::Error::None, document.load(DocumentPath()))
      << DocumentPath().toStdString();
   ASSERT_GE(document.pageCount(), 1);
   EXPECT_EQ("Acknowledgments", document.metaData(QPdfDocument::MetaDataField::Title).toString());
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
   QTest::qWait(50);
   EXPECT_TRUE(qttest::SaveScreenshot(&view, "acknowledgments"));
}

}  // namespace

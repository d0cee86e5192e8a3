// Writes the acknowledgements document of the desktop application: a PDF of the text file it
// is given. The first line is the title; paragraphs are separated by empty lines and keep
// their line breaks; the first line of every paragraph after the first is in bold.
//
//    ombrel-acknowledgments-pdf <text> <pdf>
#include <QFile>
#include <QGuiApplication>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextCursor>
#include <QTextDocument>

#include <cstdio>
#include <cstdlib>

int
main(int argc, char **argv)
{
   if (argc != 3) {
      std::fprintf(stderr, "usage: %s <text> <pdf>\n", argv[0]);
      return 2;
   }
   /* Fonts need a platform, but no display. */
   setenv("QT_QPA_PLATFORM", "offscreen", 0);
   QGuiApplication app(argc, argv);
   QFile text(QString::fromLocal8Bit(argv[1]));
   if (!text.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
      return 1;
   }
   QStringList lines = QString::fromUtf8(text.readAll()).split('\n');
   QString title = lines.isEmpty() ? QString() : lines.takeFirst();

   QTextDocument document;
   QTextCursor cursor(&document);
   QTextCharFormat heading;
   heading.setFontPointSize(18);
   heading.setFontWeight(QFont::Bold);
   cursor.insertText(title, heading);
   QTextCharFormat body;
   body.setFontPointSize(10);
   QTextCharFormat name = body;
   name.setFontWeight(QFont::Bold);
   QStringList paragraph;
   int paragraphs = 0;
   auto flush = [&] {
      if (paragraph.isEmpty()) {
         return;
      }
      cursor.insertBlock();
      for (qsizetype i = 0; i < paragraph.size(); i++) {
         if (i > 0) {
            cursor.insertText(QStringLiteral("\n"), body);
         }
         cursor.insertText(paragraph[i], i == 0 && paragraphs > 0 ? name : body);
      }
      cursor.insertBlock();
      paragraph.clear();
      paragraphs++;
   };
   for (const QString &line : lines) {
      if (line.trimmed().isEmpty()) {
         flush();
      } else {
         paragraph << line.trimmed();
      }
   }
   flush();

   QPdfWriter writer(QString::fromLocal8Bit(argv[2]));
   writer.setPageSize(QPageSize(QPageSize::A4));
   writer.setTitle(title);
   writer.setCreator(QStringLiteral("Torvan Ombrel Importer"));
   document.print(&writer);
   return QFile::exists(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
}

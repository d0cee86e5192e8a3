/*
 * The error builder reads its texts from the application's string tables.
 */
#include <gtest/gtest.h>

#include "apps/import/desktop/ocErrorBuilder.h"
#include "desktopFixture.h"

namespace {

using enginetest::WriteFile;

// Gives the builder three string tables: one for each error domain and the main one for shared
// texts. They have gaps on purpose, such as code 15 without a suggestion, so that the tests see
// both the texts found and the fallbacks.
class ErrorBuilder : public desktoptest::DesktopFixture {
protected:
   void SetUp() override
   {
      DesktopFixture::SetUp();
      WriteFile(Own("Resources/ImportError.strings"),
                "\"Error7\" = \"The configuration cannot be read.\";\n"
                "\"Suggestion7\" = \"Check the file.\";\n"
                "\"Error15\" = \"The machine is suspended.\";\n");
      WriteFile(Own("Resources/ConvertError.strings"),
                "\"Error9\" = \"The machine has undo disks.\";\n"
                "\"Suggestion9\" = \"They are not converted.\";\n");
      // The keys here are the English texts themselves. "Convert Anyway" has no entry, so it stays
      // English beside the translated "Abbrechen".
      WriteFile(Own("Resources/Localizable.strings"),
                "\"Cancel\" = \"Abbrechen\";\n"
                "\"The virtual machine cannot be converted.\" = \"Nicht umwandelbar.\";\n");
   }
};

TEST_F(ErrorBuilder, TextsComeFromTheDomainsTable)
{
   // The domain picks the table and the code forms the keys: Import with 7 looks up "Error7" and
   // "Suggestion7" in ImportError. Options depend on the pair of both, as the last two rows show
   // by swapping the domains of 9 and 15.
   struct Case {
      QString domain;
      int code;
      QString description;
      QString suggestion;
      QStringList options;
   } cases[] = {
      {OCErrorDomain_Import, 7, "The configuration cannot be read.", "Check the file.", {}},
      /* A missing advice gets the default, itself from the main table. */
      {OCErrorDomain_Import, 15, "The machine is suspended.", "Nicht umwandelbar.",
       {"Abbrechen", "Convert Anyway"}},
      {OCErrorDomain_Convert, 9, "The machine has undo disks.", "They are not converted.",
       {"Abbrechen", "Convert Anyway"}},
      /* A missing message shows its key. */
      {OCErrorDomain_Import, 99, "Error99", "Nicht umwandelbar.", {}},
      /* The same codes in the other domain carry no recovery options. */
      {OCErrorDomain_Convert, 15, "Error15", "Nicht umwandelbar.", {}},
      {OCErrorDomain_Import, 9, "Error9", "Nicht umwandelbar.", {}},
   };
   for (const Case &c : cases) {
      OCError error = OCErrorBuilder::buildErrorWithDomain(c.domain, c.code);
      EXPECT_EQ(c.domain, error.domain());
      EXPECT_EQ(c.code, error.code());
      EXPECT_EQ(c.description, error.localizedDescription()) << c.code;
      EXPECT_EQ(c.suggestion, error.localizedRecoverySuggestion()) << c.code;
      EXPECT_EQ(c.options, error.localizedRecoveryOptions()) << c.code;
   }
}

TEST_F(ErrorBuilder, WithoutTablesTheKeysAndTheEnglishDefaultShow)
{
   // Without the main table its keys are shown, which are readable English.
   unlink(Own("Resources/Localizable.strings").c_str());
   // A table with a syntax error counts as having no entry: the description falls back to the key
   // "Error7" and the suggestion to the default.
   WriteFile(Own("Resources/ImportError.strings"), "\"Error7\" = broken");
   OCError error = OCErrorBuilder::buildErrorWithDomain(OCErrorDomain_Import, 7);
   EXPECT_EQ("Error7", error.localizedDescription());
   EXPECT_EQ("The virtual machine cannot be converted.", error.localizedRecoverySuggestion());
   // The ConvertError table is still intact, but the option titles come from the main table and so
   // turn English.
   error = OCErrorBuilder::buildErrorWithDomain(OCErrorDomain_Convert, 9);
   EXPECT_EQ((QStringList{"Cancel", "Convert Anyway"}), error.localizedRecoveryOptions());
}

}  // namespace

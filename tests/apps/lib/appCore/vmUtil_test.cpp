/*
 * Errors, locale numbers and run-time invocations.
 */
#include <gtest/gtest.h>

#include "appCore/vmUtil.h"

namespace {

TEST(VMUtil, MakeErrorKeepsItsParts)
{
   // The text passed first becomes the description and the second the recovery suggestion; domain
   // and code follow. No options are passed, so that list must come back empty.
   OCError error = VMUtil_MakeError("Broken", "Try again", "ConvertError", 5);
   EXPECT_FALSE(error.isNull());
   EXPECT_EQ("ConvertError", error.domain());
   EXPECT_EQ(5, error.code());
   EXPECT_EQ("Broken", error.localizedDescription());
   EXPECT_EQ("Try again", error.localizedRecoverySuggestion());
   EXPECT_TRUE(error.localizedRecoveryOptions().isEmpty());

   // A null slot means the caller does not want the error, so the call has to return without
   // storing anything.
   VMUtil_SetError(nullptr, "ignored", QString(), "D", 1);
   OCError slot;
   VMUtil_SetError(&slot, "Only text", QString(), "D", -3);
   EXPECT_EQ(-3, slot.code());
   // The suggestion was passed as a null QString and must come back null, not merely empty, so
   // that isNull tells "none given".
   EXPECT_TRUE(slot.localizedRecoverySuggestion().isNull());
   EXPECT_TRUE(OCError().isNull());
}

TEST(VMUtilDeath, ErrorsNeedDescriptionAndDomain)
{
   // EXPECT_DEATH runs the call in a child process and matches the pattern against its stderr, so
   // the abort does not end the test run.
   EXPECT_DEATH(VMUtil_MakeError("", "x", "D", 1), "ASSERT apps/lib/appCore/vmUtil:");
   EXPECT_DEATH(VMUtil_MakeError("x", "x", "", 1), "ASSERT apps/lib/appCore/vmUtil:");
}

TEST(VMUtil, NumbersReadBackInTheUsersStyle)
{
   // These values are exact in binary, so reading the text back can be compared with plain
   // equality; 1234567.125 also brings in group separators where the locale uses them.
   const double values[] = {1.5, -2.25, 1234567.125, 0};
   for (double value : values) {
      QString text = VMUtil_StringFromDouble(value);
      EXPECT_EQ(value, VMUtil_DoubleFromLocalizedString(text)) << text.toStdString();
   }
   EXPECT_EQ(0, VMUtil_DoubleFromLocalizedString(QString()));
   EXPECT_EQ(0, VMUtil_DoubleFromLocalizedString("not a number"));
}

// Q_INVOKABLE enters the methods in the meta-object, which is what makes them callable by name.
class Target : public QObject {
   Q_OBJECT
public:
   Q_INVOKABLE void record(const QString &text, int number)
   {
      seen = text + QString::number(number);
   }
   Q_INVOKABLE int twice(int number) { return 2 * number; }
   Q_INVOKABLE QString name() { return "target"; }
   QString seen;
};

TEST(VMUtil, InvocationsCallByName)
{
   Target target;
   VMUtil_InvokeWithArgs(&target, "record", {QString("n="), 4});
   EXPECT_EQ("n=4", target.seen);
   int doubled = 0;
   VMUtil_InvokeWithResult(&target, "twice", sizeof doubled, &doubled, {21});
   EXPECT_EQ(42, doubled);
   // The invocation constructs the returned QString in this raw, aligned storage. No QString lives
   // there beforehand, and the destructor has to be called by hand below because nothing else
   // will.
   alignas(QString) unsigned char room[sizeof(QString)];
   VMUtil_InvokeWithResult(&target, "name", sizeof room, room);
   QString *name = reinterpret_cast<QString *>(room);
   EXPECT_EQ("target", *name);
   name->~QString();
   VMInvocation invocation = VMUtil_InvocationWithArgs(&target, "twice", {1});
   EXPECT_EQ("twice", invocation.method.name());
}

TEST(VMUtilDeath, InvocationsCheckTheirTarget)
{
   Target target;
   int result = 0;
   EXPECT_DEATH(VMUtil_InvokeWithArgs(&target, "absent"), "ASSERT apps/lib/appCore/vmUtil:");
   // The name exists but its int argument is missing, so no method fits the call.
   EXPECT_DEATH(VMUtil_InvokeWithArgs(&target, "twice"), "ASSERT apps/lib/appCore/vmUtil:");
   // The result size must equal that of the return type: 8 bytes are offered where the method
   // returns an int.
   EXPECT_DEATH(VMUtil_InvokeWithResult(&target, "twice", 8, &result, {1}),
                "ASSERT apps/lib/appCore/vmUtil:");
   EXPECT_DEATH(VMUtil_InvokeWithResult(&target, "twice", sizeof result, nullptr, {1}),
                "ASSERT apps/lib/appCore/vmUtil:");
}

}  // namespace

#include "vmUtil_test.moc"

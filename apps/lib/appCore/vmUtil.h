/*
 * Errors, number texts and method invocations for the desktop application.
 *
 * OCError is the application's error value: a domain (which is also the name of the string
 * table that holds its texts), a code, the localised description and recovery suggestion,
 * and the recovery options an alert offers as buttons. A default-made OCError is "no error".
 */
#pragma once

#include <QLocale>
#include <QMetaMethod>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

class OCError {
public:
   OCError() = default;
   OCError(const QString &domain, int code, const QString &description,
           const QString &suggestion, const QStringList &recoveryOptions = {})
      : domain_(domain), code_(code), description_(description), suggestion_(suggestion),
        recoveryOptions_(recoveryOptions), valid_(true)
   {
   }

   bool isNull() const { return !valid_; }
   const QString &domain() const { return domain_; }
   int code() const { return code_; }
   const QString &localizedDescription() const { return description_; }
   /* Empty when the error carries none. */
   const QString &localizedRecoverySuggestion() const { return suggestion_; }
   const QStringList &localizedRecoveryOptions() const { return recoveryOptions_; }
   void setLocalizedRecoveryOptions(const QStringList &options) { recoveryOptions_ = options; }

private:
   QString domain_;
   int code_ = 0;
   QString description_;
   QString suggestion_;
   QStringList recoveryOptions_;
   bool valid_ = false;
};

/* An error with the description and, if not null, the suggestion. Description and domain
 * must not be empty (fatal). */
OCError VMUtil_MakeError(const QString &description, const QString &suggestion,
                         const QString &domain, int code);
/* Stores VMUtil_MakeError's error into *slot when slot is not NULL. */
void VMUtil_SetError(OCError *slot, const QString &description, const QString &suggestion,
                     const QString &domain, int code);

/* The user's locale, in which the number helpers read and write. */
QLocale VMUtil_NewNumberFormatter();
/* The number a text in the user's decimal style holds; 0 for a null or unreadable text. */
double VMUtil_DoubleFromLocalizedString(const QString &text);
/* value in the user's decimal style. */
QString VMUtil_StringFromDouble(double value);

/*
 * A method call built at run time: target and one of its invokable methods (signals, slots
 * or Q_INVOKABLE) found by name and argument count, with its arguments.
 */
struct VMInvocation {
   QObject *target = nullptr;
   QMetaMethod method;
   QVariantList arguments;
};

/* A target without an invokable method of that name taking that many arguments is fatal. */
VMInvocation VMUtil_InvocationWithArgs(QObject *target, const char *method,
                                       const QVariantList &arguments = {});
/* Builds the invocation and calls it directly. */
void VMUtil_InvokeWithArgs(QObject *target, const char *method,
                           const QVariantList &arguments = {});
/*
 * Calls the method and copy-constructs its return value into result, which must be room for
 * exactly resultLength bytes of the method's return type: the length must equal that type's
 * size (fatal otherwise), and a buffer must be given exactly when the length is not 0.
 */
void VMUtil_InvokeWithResult(QObject *target, const char *method, size_t resultLength,
                             void *result, const QVariantList &arguments = {});

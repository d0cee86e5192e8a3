/*
 * Errors, number texts and run-time method calls.
 */
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaType>

#include <array>

#include "checks.h"
#include "vmUtil.h"

// Builds error values, converts numbers in the system locale and calls QObject methods by name.
// Both VMUtil_InvokeWithArgs and VMUtil_InvokeWithResult look the method up with
// VMUtil_InvocationWithArgs and then go through Invoke, which fits the arguments to the declared
// types. Number helpers turn bad input into 0, while a bad method call is fatal.
OCError
VMUtil_MakeError(const QString &description, const QString &suggestion,
                 const QString &domain, int code)
{
   ASSERT(!description.isEmpty());
   ASSERT(!domain.isEmpty());
   return OCError(domain, code, description, suggestion.isNull() ? QString() : suggestion);
}


void
VMUtil_SetError(OCError *slot, const QString &description, const QString &suggestion,
                const QString &domain, int code)
{
   if (slot != nullptr) {
      *slot = VMUtil_MakeError(description, suggestion, domain, code);
   }
}


QLocale
VMUtil_NewNumberFormatter()
{
   return QLocale::system();
}


double
VMUtil_DoubleFromLocalizedString(const QString &text)
{
   if (text.isNull()) {
      return 0;
   }
   bool ok = false;
   double value = VMUtil_NewNumberFormatter().toDouble(text.trimmed(), &ok);
   // In a German locale "1,5" gives 1.5. Unreadable text gives 0, which the caller cannot tell
   // from a real zero.
   return ok ? value : 0;
}


QString
VMUtil_StringFromDouble(double value)
{
   // 'f' rules out exponents, and the shortest form writes only the digits needed to read the same
   // value back, so 0.1 stays "0.1".
   return VMUtil_NewNumberFormatter().toString(value, 'f', QLocale::FloatingPointShortest);
}


VMInvocation
VMUtil_InvocationWithArgs(QObject *target, const char *method, const QVariantList &arguments)
{
   ASSERT(target != nullptr && method != nullptr);
   const QMetaObject *meta = target->metaObject();
   VMInvocation invocation;
   invocation.target = target;
   invocation.arguments = arguments;
   // Index 0 starts with the inherited methods. Only name and argument count are compared, so
   // among overloads with equal counts the first one wins, whatever its types.
   for (int i = 0; i < meta->methodCount(); i++) {
      QMetaMethod candidate = meta->method(i);
      if (candidate.name() == method && candidate.parameterCount() == arguments.size()) {
         invocation.method = candidate;
         break;
      }
   }
   /* A missing method is a programming error of the caller, as a wrong selector would be. */
   VERIFY(invocation.method.isValid());
   return invocation;
}


namespace {

/* Calls invocation with ret as its return slot; each argument is converted to the type the
 * method declares, and one that cannot be is fatal. */
void
Invoke(const VMInvocation &invocation, QGenericReturnArgument ret)
{
   const int count = invocation.method.parameterCount();
   // The args array and the invoke call below have ten places.
   VERIFY(count <= 10);
   // A local copy, as conversion changes the values in place; args points into it, so it must
   // outlive the invoke call.
   QVariantList converted = invocation.arguments;
   std::array<QGenericArgument, 10> args;
   for (int i = 0; i < count; i++) {
      QMetaType wanted = invocation.method.parameterMetaType(i);
      if (converted[i].metaType() != wanted) {
         VERIFY(converted[i].convert(wanted));
      }
      args[i] = QGenericArgument(wanted.name(), converted[i].constData());
   }
   bool ok = invocation.method.invoke(invocation.target, Qt::DirectConnection, ret, args[0],
                                      args[1], args[2], args[3], args[4], args[5], args[6],
                                      args[7], args[8], args[9]);
   VERIFY(ok);
}

}  // namespace


void
VMUtil_InvokeWithArgs(QObject *target, const char *method, const QVariantList &arguments)
{
   Invoke(VMUtil_InvocationWithArgs(target, method, arguments), QGenericReturnArgument());
}


void
VMUtil_InvokeWithResult(QObject *target, const char *method, size_t resultLength, void *result,
                        const QVariantList &arguments)
{
   VMInvocation invocation = VMUtil_InvocationWithArgs(target, method, arguments);
   QMetaType type = invocation.method.returnMetaType();
   size_t typeLength = type.id() == QMetaType::Void ? 0 : (size_t)type.sizeOf();
   // For a method returning int, resultLength must be sizeof(int); for void it must be 0 with a
   // null result.
   VERIFY(resultLength == typeLength);
   VERIFY((result != nullptr) == (resultLength != 0));
   if (resultLength == 0) {
      Invoke(invocation, QGenericReturnArgument());
      return;
   }
   /* The value is made in a slot of its own type, then copied into the caller's room. */
   QVariant slot(type);
   Invoke(invocation, QGenericReturnArgument(type.name(), slot.data()));
   // Copy-constructs into raw room: no old value in result is destroyed, and the caller must
   // destroy the new one if its type needs that.
   type.construct(result, slot.constData());
}

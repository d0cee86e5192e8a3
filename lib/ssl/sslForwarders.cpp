/*
 * One slot and one forwarder per function of the table in sslForwarders.h. The slots are
 * written by the loader before any forwarder runs and only read afterwards, so they take
 * no lock.
 */

#include "sslForwarders.h"

#include <cstring>

#include "sslWrapInt.h"
#include "checks.h"

namespace {

template <typename Fn>
struct Forwarder;

template <typename R, typename... A>
struct Forwarder<R (*)(A...)> {
   template <R (**slot)(A...), const char *message>
   static R Call(A... args)
   {
      if (*slot == NULL) {
         Panic("%s", message);
      }
      return (*slot)(args...);
   }
};

} // namespace

/*
 * The pieces of one forwarder are named by pasting, never by passing the bare name on:
 * an argument passed on to another macro would be expanded, and several old names are
 * macros in today's headers.
 */
#define SSL_WRAP_DEFINE(type, slot, message, text, set, get, forwarder)                     \
   namespace {                                                                              \
   type slot = NULL;                                                                        \
   const char message[] = text;                                                             \
   void set(void *fn) { slot = reinterpret_cast<type>(fn); }                                \
   void *get(void) { return reinterpret_cast<void *>(slot); }                               \
   }                                                                                        \
   type const forwarder = Forwarder<type>::Call<&slot, message>;

#define SSL_WRAP_DEFINE_M(name)                                                             \
   SSL_WRAP_DEFINE(decltype(&::name), SSLWrapSlot_##name, SSLWrapMessage_##name,            \
                   "SSL wrapper: invoked uninitialized function " #name "!\n",             \
                   SSLWrapSet_##name, SSLWrapGet_##name, SSLWrap_##name)
#define SSL_WRAP_DEFINE_L(name)                                                             \
   SSL_WRAP_DEFINE(SSLWrapFn_##name *, SSLWrapSlot_##name, SSLWrapMessage_##name,           \
                   "SSL wrapper: invoked uninitialized function " #name "!\n",             \
                   SSLWrapSet_##name, SSLWrapGet_##name, SSLWrap_##name)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
SSL_WRAP_FUNCTIONS(SSL_WRAP_DEFINE_M, SSL_WRAP_DEFINE_L)
#pragma GCC diagnostic pop

#define SSL_WRAP_ENTRY(name) {#name, SSLWrapSet_##name, SSLWrapGet_##name},
const SSLWrapEntry SSLWrapTable[] = {SSL_WRAP_FUNCTIONS(SSL_WRAP_ENTRY, SSL_WRAP_ENTRY)};
static_assert(sizeof SSLWrapTable / sizeof SSLWrapTable[0] == SSL_WRAP_FUNCTION_COUNT);

void *
SSLWrap_Slot(const char *name)
{
   ASSERT(name != NULL);
   for (const SSLWrapEntry &e : SSLWrapTable) {
      if (strcmp(e.name, name) == 0) {
         return e.getSlot();
      }
   }
   return NULL;
}

/*
 * SSL set-up, secure sockets and the run-time loader.
 *
 * Invariants:
 *  1. initLock guards the initialised flag, the context and the certificate paths: the
 *     first SSL_Init of the process may race others, and SSL_Exit may be followed by a
 *     new SSL_Init.
 *  2. A socket whose set-up failed stays failed; it owns its SSL object (if one was made)
 *     until SSL_Shutdown, which frees it whether or not a handshake ran.
 */

#include "ssl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "sslInt.h"
#include "sslWrapInt.h"
#include "sslForwarders.h"
#include "config.h"
#include "cryptoFips.h"
#include "id.h"
#include "log.h"
#include "platform_host.h"
#include "checks.h"

struct SSLSockStruct {
   SSL *ssl;
   int fd;
   uint8 sslActive;
   uint8 closeOnFree;
   uint8 failed;
   uint8 quirkLogged;   /* SSL_Read met an end of file on a socket that still takes writes */
};

namespace {

/* TLS 1.2 suites; TLS 1.3 keeps OpenSSL's own list. */
const char kCipherList[] = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                           "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                           "AES256-SHA:AES128-SHA";
const char kCertSubPath[] = "Application Support/Torvan Ombrel/ssl/rui.crt";
const char kKeySubPath[] = "Application Support/Torvan Ombrel/ssl/rui.key";
const int64 CONNECT_LIMIT_MS = 120 * 1000;
const unsigned int CONNECT_PAUSE_MS = 100;

std::mutex initLock;
Bool initialised = FALSE;
SSL_CTX *context = NULL;
int exDataIndex = -1;
char *certPath = NULL;
char *keyPath = NULL;
Bool serverCertLoaded = FALSE;

int64
MonotonicMs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void
PauseMs(unsigned int ms)
{
   struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
   while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
   }
}

SSLClockFunc clockNow = MonotonicMs;
SSLPauseFunc clockPause = PauseMs;

/* Every certificate passes here; SSL_CheckPeer judges the outcome afterwards. */
int
SSLVerifyCallback(int, X509_STORE_CTX *)
{
   return 1;
}

char *
CopyPath(const char *path)
{
   char *copy = strdup(path);
   ASSERT_MEM_ALLOC(copy);
   return copy;
}

char *
DefaultPath(const char *subPath)
{
   char *path = PlatformHost_MachineLibraryPath(subPath);
   ASSERT_MEM_ALLOC(path);
   return path;
}

void
SSLReportError(SSL *ssl, int ret)
{
   switch (SSL_get_error(ssl, ret)) {
   case SSL_ERROR_SSL:
      Warning("SSL: Unknown SSL Error\n");
      break;
   case SSL_ERROR_WANT_READ:
   case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      break;
   default:
      break;
   }
   SSLPrintErrors();
}

/*
 * After a zero read without SSL: TRUE the first time on this socket that the zero read
 * may not be the end. A pipe or file at its end, or a socket that refuses a zero-length
 * write (the connection is gone), is plainly at the end. A socket that still takes one is
 * connected in our direction: the peer has only stopped sending, which on some hosts'
 * socket layers a spurious zero read looks like. That is logged once per socket and given
 * one second chance at most, so a peer that really stopped is never waited for in a loop.
 */
bool
PlainEndIsInDoubt(SSLSock sock)
{
   struct stat st;
   if (fstat(sock->fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return false;
   }
   /* No SIGPIPE: a peer that reset the connection fails the probe, it does not end us. */
   if (send(sock->fd, "", 0, MSG_NOSIGNAL) != 0 || sock->quirkLogged) {
      return false;
   }
   sock->quirkLogged = TRUE;
   Log("Error: Encountered Apple bug #xxxxx.  Disconnecting.\n");
   return true;
}

Bool
Fail(SSLSock sock)
{
   sock->failed = TRUE;
   return FALSE;
}

/* Makes the socket's SSL object and attaches the descriptor. */
Bool
NewConnection(SSLSock sock, const char *createError)
{
   sock->ssl = SSL_new(context);
   if (sock->ssl == NULL) {
      SSLPrintErrors();
      Warning("%s", createError);
      return FALSE;
   }
   return TRUE;
}

Bool
AttachFd(SSLSock sock)
{
   if (SSL_set_fd(sock->ssl, sock->fd) != 1) {
      SSLPrintErrors();
      Warning("Error setting fd for SSL connection\n");
      return FALSE;
   }
   return TRUE;
}

Bool
LoadServerCertificate(void)
{
   Bool wasSuper = geteuid() == 0;
   Id_SetSuperUser(TRUE);
   Bool ok = TRUE;
   if (SSL_CTX_use_certificate_file(context, certPath, SSL_FILETYPE_PEM) != 1 ||
       SSL_CTX_use_PrivateKey_file(context, keyPath, SSL_FILETYPE_PEM) != 1) {
      SSLPrintErrors();
      Warning("Error loading server certificate\n");
      ok = FALSE;
   } else if (SSL_CTX_check_private_key(context) != 1) {
      SSLPrintErrors();
      Warning("Error verifying server certificate\n");
      ok = FALSE;
   }
   Id_SetSuperUser(wasSuper);
   return ok;
}

} // namespace

SSL_CTX *
SSLGetContext(void)
{
   std::lock_guard<std::mutex> guard(initLock);
   return context;
}

void
SSLSetClock(SSLClockFunc now, SSLPauseFunc pause)
{
   clockNow = now != NULL ? now : MonotonicMs;
   clockPause = pause != NULL ? pause : PauseMs;
}

void
SSL_Init(void)
{
   std::lock_guard<std::mutex> guard(initLock);
   if (initialised) {
      return;
   }
   OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
   (void)RAND_status();

   /*
    * One method for both branches: TLS 1.2 and newer. The older protocols are broken and
    * the system library no longer offers them.
    */
   (void)CryptoFips_IsEnabled();
   context = SSL_CTX_new(TLS_method());
   if (context == NULL) {
      SSLPrintErrors();
      Panic("Error Starting Up SSL context\n");
   }
   SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
   SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
   SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
   SSL_CTX_set_quiet_shutdown(context, 1);
   SSL_CTX_set_cipher_list(context, kCipherList);
   SSL_CTX_set_default_verify_paths(context);
   exDataIndex = SSL_get_ex_new_index(0, NULL, NULL, NULL, NULL);
   certPath = DefaultPath(kCertSubPath);
   keyPath = DefaultPath(kKeySubPath);
   serverCertLoaded = FALSE;
   initialised = TRUE;
}

void
SSL_Exit(void)
{
   std::lock_guard<std::mutex> guard(initLock);
   if (!initialised) {
      return;
   }
   SSL_CTX_free(context);
   context = NULL;
   free(certPath);
   free(keyPath);
   certPath = keyPath = NULL;
   initialised = FALSE;
}

void
SSL_SetCerts(const char *certificatePath, const char *newKeyPath)
{
   ASSERT(certificatePath != NULL && newKeyPath != NULL);
   std::lock_guard<std::mutex> guard(initLock);
   ASSERT(initialised);
   free(certPath);
   free(keyPath);
   certPath = CopyPath(certificatePath);
   keyPath = CopyPath(newKeyPath);
}

void
SSL_SetCertChain(const char *const *pemTexts, size_t count)
{
   if (count == 0) {
      return;
   }
   ASSERT(pemTexts != NULL);
   std::lock_guard<std::mutex> guard(initLock);
   ASSERT(initialised);
   for (size_t i = 0; i < count; i++) {
      ASSERT(pemTexts[i] != NULL);
      /* The memory stream holds the text with its NUL, as the reader expects. */
      BIO *bio = BIO_new_mem_buf(pemTexts[i], (int)strlen(pemTexts[i]) + 1);
      if (bio == NULL) {
         SSLPrintErrors();
         Warning("SSL: Failed to create BIO");
         return;
      }
      X509 *cert = PEM_read_bio_X509(bio, NULL, NULL, NULL);
      BIO_free(bio);
      if (cert == NULL) {
         SSLPrintErrors();
         if (i == 0) {
            Warning("SSL: Invalid certificate in chain (0):\n%s\n", pemTexts[i]);
         } else {
            Warning("SSL: Invalid certificate in chain (%d):\n%s", (int)i, pemTexts[i]);
         }
         return;
      }
      if (i == 0) {
         int ok = SSL_CTX_use_certificate(context, cert);
         X509_free(cert);
         if (ok != 1) {
            SSLPrintErrors();
            Warning("SSL: Failed to use certificate (0):\n%s\n", pemTexts[i]);
            return;
         }
      } else if (SSL_CTX_add_extra_chain_cert(context, cert) != 1) {
         X509_free(cert);
         SSLPrintErrors();
         Warning("SSL: Failed to use certificate (%d): %s", (int)i, pemTexts[i]);
         return;
      }
   }
}

void
SSLPrintErrors(void)
{
   unsigned long err;
   while ((err = ERR_get_error()) != 0) {
      char text[256];
      ERR_error_string_n(err, text, sizeof text);
      Warning("SSL Error: %s\n", text);
   }
}

SSLSock
SSL_New(int descriptor, Bool closeOnFree)
{
   SSLSock sock = (SSLSock)calloc(1, sizeof *sock);
   ASSERT_MEM_ALLOC(sock);
   sock->fd = descriptor;
   sock->closeOnFree = closeOnFree;
   return sock;
}

Bool
SSL_Connect(SSLSock sock, const char *hostName, Bool allowSelfSigned)
{
   ASSERT(sock != NULL && hostName != NULL);
   {
      std::lock_guard<std::mutex> guard(initLock);
      ASSERT_BUG(37562, initialised);
   }
   if (!NewConnection(sock, "Error creating sslCnx from ssl_ctx\n")) {
      return Fail(sock);
   }
   SSL_set_connect_state(sock->ssl);
   SSL_set_verify(sock->ssl, SSL_VERIFY_PEER, SSLVerifyCallback);
   SSL_set_tlsext_host_name(sock->ssl, hostName);
   if (!AttachFd(sock)) {
      return Fail(sock);
   }

   int64 start = clockNow();
   int ret;
   int err;
   for (;;) {
      ret = SSL_connect(sock->ssl);
      err = SSL_get_error(sock->ssl, ret);
      if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ||
          clockNow() - start >= CONNECT_LIMIT_MS) {
         break;
      }
      clockPause(CONNECT_PAUSE_MS);
   }
   if (ret < 0) {
      SSLReportError(sock->ssl, ret);
   }
   if (err != SSL_ERROR_NONE) {
      SSLPrintErrors();
      Warning("SSL: connect failed\n");
      return Fail(sock);
   }
   if (!SSL_CheckPeer(sock, hostName, allowSelfSigned)) {
      return Fail(sock);
   }
   sock->sslActive = TRUE;
   return TRUE;
}

Bool
SSL_CheckPeer(SSLSock sock, const char *hostName, Bool allowSelfSigned)
{
   ASSERT(sock != NULL && sock->ssl != NULL && hostName != NULL);
   long verdict = SSL_get_verify_result(sock->ssl);
   if (verdict != X509_V_OK) {
      if (allowSelfSigned && (verdict == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                              verdict == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)) {
         Warning("SSL: Self signed certificate in chain\n");
      } else {
         Warning("SSL: Peer certificate does not verify (%d)\n", (int)verdict);
         return FALSE;
      }
   }
   X509 *cert = SSL_get1_peer_certificate(sock->ssl);
   if (cert == NULL) {
      Warning("SSL: Could not get the peer certificate\n");
      return FALSE;
   }
   /*
    * X509_check_host reads the alternative names first and compares the whole common name,
    * so a name with an embedded NUL ("host\0.evil") cannot pass as "host".
    */
   Bool match = X509_check_host(cert, hostName, 0, X509_CHECK_FLAG_NO_WILDCARDS, NULL) == 1;
   if (!match) {
      char commonName[257] = "";
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, commonName,
                                sizeof commonName);
      Warning("SSL: Peer common name does not match host (%s != %s)!\n", commonName,
              hostName);
   }
   X509_free(cert);
   return match;
}

Bool
SSL_Accept(SSLSock sock)
{
   ASSERT(sock != NULL);
   {
      std::lock_guard<std::mutex> guard(initLock);
      ASSERT_BUG(37562, initialised);
      if (!serverCertLoaded) {
         if (!LoadServerCertificate()) {
            return Fail(sock);
         }
         serverCertLoaded = TRUE;
      }
   }
   if (!NewConnection(sock, "Error Creating SSL connection structure\n")) {
      return Fail(sock);
   }
   SSL_set_accept_state(sock->ssl);
   if (!AttachFd(sock)) {
      return Fail(sock);
   }
   (void)SSL_accept(sock->ssl);
   sock->sslActive = TRUE;
   return TRUE;
}

ssize_t
SSL_Read(SSLSock sock, void *buffer, size_t length)
{
   ASSERT(sock != NULL);
   if (sock->failed) {
      errno = EPERM;
      return -1;
   }
   if (sock->sslActive) {
      int n = SSL_read(sock->ssl, buffer, (int)MIN(length, (size_t)INT32_MAX));
      if (n < 0) {
         SSLReportError(sock->ssl, n);
         return -1;
      }
      return n;
   }
   if (length == 0) {
      return 0;   /* nothing asked for, so nothing says the end has come */
   }
   for (;;) {
      ssize_t n = read(sock->fd, buffer, length);
      if (n != 0) {
         return n;
      }
      if (!PlainEndIsInDoubt(sock)) {
         return 0;
      }
      const char *workaround = getenv(SSL_SOCKET_WORKAROUND_VARIABLE);
      if (workaround == NULL || strcasecmp(workaround, "YES") != 0) {
         return 0;
      }
      int flags = fcntl(sock->fd, F_GETFL);
      if (flags != -1 && (flags & O_NONBLOCK) != 0) {
         errno = EAGAIN;
         return -1;
      }
   }
}

ssize_t
SSL_Write(SSLSock sock, const void *data, size_t length)
{
   ASSERT(sock != NULL);
   if (sock->failed) {
      errno = EPERM;
      return -1;
   }
   if (sock->sslActive) {
      int n = SSL_write(sock->ssl, data, (int)MIN(length, (size_t)INT32_MAX));
      if (n < 0) {
         SSLReportError(sock->ssl, n);
         return -1;
      }
      return n;
   }
   return write(sock->fd, data, length);
}

int
SSL_Pending(SSLSock sock)
{
   ASSERT(sock != NULL);
   return sock->sslActive ? SSL_pending(sock->ssl) : 0;
}

int
SSL_Shutdown(SSLSock sock)
{
   ASSERT(sock != NULL);
   int ret = 0;
   if (sock->ssl != NULL) {
      if (sock->sslActive) {
         SSL_shutdown(sock->ssl);
      }
      SSL_free(sock->ssl);
   }
   if (sock->closeOnFree) {
      ret = close(sock->fd);
   }
   free(sock);
   return ret;
}

int
SSL_GetFd(SSLSock sock)
{
   ASSERT(sock != NULL);
   return sock->fd;
}

namespace {

void *
SSLLoadLibrary(const char *path, Bool useSystemLibraries, Bool isCrypto, Bool checkVersion,
               unsigned long minVersion)
{
   if (!useSystemLibraries) {
      NOT_IMPLEMENTED();
   }
   void *handle = dlopen(path, RTLD_GLOBAL | RTLD_LAZY);
   if (handle == NULL) {
      NOT_IMPLEMENTED();
   }
   if (!isCrypto) {
      return handle;
   }
   long version = -1;
   void *fn = dlsym(handle, "OpenSSL_version_num");
   if (fn == NULL) {
      Log("DLSYM: Failed to resolve %s: %s\n", "OpenSSL_version_num", dlerror());
   } else {
      version = (long)reinterpret_cast<unsigned long (*)(void)>(fn)();
   }
   if (!checkVersion || (version >= 0 && (unsigned long)version >= minVersion)) {
      Log("Using system libcrypto, version %lX\n", (unsigned long)version);
      return handle;
   }
   dlclose(handle);
   Log("System %s library is older than our library (%lX < %lX)\n", path,
       (unsigned long)version, minVersion);
   NOT_IMPLEMENTED();
}

} // namespace

void
SSL_LoadLibraries(Bool useSystemLibraries, Bool checkVersion)
{
   char *cryptoPath = Config_GetString(SSL_LIBCRYPTO_DEFAULT, SSL_LIBCRYPTO_SETTING);
   char *sslPath = Config_GetString(SSL_LIBSSL_DEFAULT, SSL_LIBSSL_SETTING);
   unsigned long minVersion =
      (unsigned long)(uint32)Config_GetLong(SSL_MIN_VERSION_DEFAULT, SSL_MIN_VERSION_SETTING);
   ASSERT_MEM_ALLOC(cryptoPath);
   ASSERT_MEM_ALLOC(sslPath);

   void *crypto = SSLLoadLibrary(cryptoPath, useSystemLibraries, TRUE, checkVersion,
                                 minVersion);
   void *ssl = SSLLoadLibrary(sslPath, useSystemLibraries, FALSE, checkVersion, minVersion);
   free(cryptoPath);
   free(sslPath);

   for (size_t i = 0; i < SSL_WRAP_FUNCTION_COUNT; i++) {
      const SSLWrapEntry &e = SSLWrapTable[i];
      Bool fromSsl = strncmp(e.name, "SSL", 3) == 0 || strncmp(e.name, "TLS", 3) == 0;
      dlerror();
      void *fn = dlsym(fromSsl ? ssl : crypto, e.name);
      if (fn == NULL) {
         Log("DLSYM: Failed to resolve %s: %s\n", e.name, dlerror());
      }
      e.setSlot(fn);
   }
}

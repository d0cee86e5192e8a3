/*
 * The SSL layer: the process's one SSL context, a run-time loader of the OpenSSL
 * libraries, and secure sockets over a socket descriptor.
 *
 * The module's calls are "SSL_" and a capitalised word; OpenSSL's keep their lower-case
 * names. The context speaks TLS 1.2 or newer, verifies peers against the system trust
 * store and keeps no session cache. Failures are reported with Warning lines ("SSL: ...")
 * and the OpenSSL error queue ("SSL Error: ..."); a NULL socket record is fatal.
 */
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "basicTypes.h"

/* Settings of the loader: the library names and the lowest libcrypto version it keeps. */
#define SSL_LIBCRYPTO_SETTING "ssl.libcrypto"
#define SSL_LIBSSL_SETTING "ssl.libssl"
#define SSL_MIN_VERSION_SETTING "ssl.minVersion"
#define SSL_LIBCRYPTO_DEFAULT "libcrypto.so.3"
#define SSL_LIBSSL_DEFAULT "libssl.so.3"
#define SSL_MIN_VERSION_DEFAULT 0x30000000

typedef struct SSLSockStruct *SSLSock;

/*
 * Sets up OpenSSL and the shared context once; later calls return at once. Safe to call
 * from several threads. A context that cannot be made is fatal
 * ("Error Starting Up SSL context").
 */
void SSL_Init(void);

/* Frees the context and the certificate paths; SSL_Init then makes a new context. */
void SSL_Exit(void);

/*
 * The server certificate and private-key files (PEM) for SSL_Accept, copied. By default
 * "ssl/rui.crt" and "ssl/rui.key" in "Application Support/Torvan Ombrel" of the
 * machine's Library folder. The module must be initialised.
 */
void SSL_SetCerts(const char *certificatePath, const char *keyPath);

/*
 * Makes pemTexts[0] the context's certificate and adds the others to its extra chain;
 * stops with a warning at the first text that does not read or is refused.
 */
void SSL_SetCertChain(const char *const *pemTexts, size_t count);

/* Writes every entry of OpenSSL's error queue as a warning "SSL Error: %s". */
void SSLPrintErrors(void);

/* A socket record over descriptor; closeOnFree: SSL_Shutdown closes the descriptor. */
SSLSock SSL_New(int descriptor, Bool closeOnFree);

/*
 * The client handshake and the peer check (SSL_CheckPeer). The handshake is repeated while
 * OpenSSL asks for it, for at most 120 seconds. FALSE marks the socket failed: every
 * later read and write gives -1 with EPERM.
 */
Bool SSL_Connect(SSLSock sock, const char *hostName, Bool allowSelfSigned);

/*
 * The peer's certificate must verify (allowSelfSigned lets self-signed ones through with a
 * warning) and name hostName: a DNS alternative name, or without any the subject's
 * common name, compared without regard to case and without wildcards.
 */
Bool SSL_CheckPeer(SSLSock sock, const char *hostName, Bool allowSelfSigned);

/*
 * The server side: loads the certificate and key the first time (a failure is retried on
 * the next call) and starts the handshake, which completes in the reads and writes.
 */
Bool SSL_Accept(SSLSock sock);

/*
 * Bytes read, 0 at end of file, -1 with errno (EPERM on a failed socket).
 *
 * Without SSL, a zero read on a socket that still takes a zero-length write is logged
 * once per socket ("Error: Encountered Apple bug #xxxxx.  Disconnecting.") and is the end
 * of file, unless the environment variable SSL_SOCKET_WORKAROUND_VARIABLE is "YES" (any
 * case): then that first time a non-blocking socket answers -1 with EAGAIN and a blocking
 * one is read once more. Every later zero read of the socket is the end of file.
 */
#define SSL_SOCKET_WORKAROUND_VARIABLE "TORVAN_SOCKET_WORKAROUND"
ssize_t SSL_Read(SSLSock sock, void *buffer, size_t length);
/* Bytes written or -1 with errno. */
ssize_t SSL_Write(SSLSock sock, const void *data, size_t length);
/* Bytes buffered in the SSL layer (0 without SSL). */
int SSL_Pending(SSLSock sock);

/*
 * Ends the SSL session, frees the record and, with close-on-free, closes the descriptor
 * and answers close's result; otherwise 0.
 */
int SSL_Shutdown(SSLSock sock);
int SSL_GetFd(SSLSock sock);

/*
 * Binds libcrypto and libssl by name (the settings above) and fills the forwarder table
 * (sslForwarders.h); names that do not resolve are logged ("DLSYM: Failed to resolve")
 * and their forwarders panic. Without useSystemLibraries, when a library cannot be
 * opened, or when checkVersion finds libcrypto older than the minimum, the process ends
 * (NOT_IMPLEMENTED): there is no library of the module's own to fall back on.
 */
void SSL_LoadLibraries(Bool useSystemLibraries, Bool checkVersion);

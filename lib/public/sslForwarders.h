/*
 * Forwarders to the OpenSSL functions that the SSL module can bind at run time
 * (SSL_LoadLibraries, ssl.h). SSLWrap_<name> calls the function that the loader found
 * for <name> and returns its result unchanged; before a load, or when the name did not
 * resolve, it ends the process with "SSL wrapper: invoked uninitialized function
 * <name>!". The forwarders carry a prefix: OpenSSL's own names would interpose on the
 * library the program links.
 *
 * The table, in the order the loader resolves the names: M(name): a function of today's library, with the signature of its own
 * header. L(name): a name the library no longer exports, kept with its old signature
 * (SSLWrapFn_<name>) over opaque types; its forwarder can only panic.
 *
 * Names reach the macros' users only through # and ##, so names that today's headers
 * define as macros are never expanded.
 */
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/bio.h>
#include <openssl/des.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

typedef X509 *SSLWrapFn_SSL_get_peer_certificate(const SSL *ssl);
typedef int SSLWrapFn_SSL_library_init(void);
typedef SSL_METHOD *SSLWrapFn_SSLv2_method(void);
typedef SSL_METHOD *SSLWrapFn_SSLv3_method(void);
typedef SSL_METHOD *SSLWrapFn_SSLv23_method(void);
typedef const EVP_MD *SSLWrapFn_EVP_sha(void);
typedef int SSLWrapFn_EVP_PKEY_size(EVP_PKEY *pkey);
typedef size_t SSLWrapFn_BUF_strlcpy(char *dst, const char *src, size_t size);
typedef int SSLWrapFn_SSL_get_ex_new_index(long argl, void *argp, CRYPTO_EX_new *newFunc,
                                           CRYPTO_EX_dup *dupFunc, CRYPTO_EX_free *freeFunc);
typedef int SSLWrapFn_FIPS_mode_set(int onoff);
typedef int SSLWrapFn_FIPS_mode(void);
typedef void SSLWrapFn_SSL_load_error_strings(void);
typedef void SSLWrapFn_CRYPTO_set_add_lock_callback(int (*func)(int *num, int amount, int type,
                                                                const char *file, int line));
typedef void SSLWrapFn_sk_pop_free(OPENSSL_STACK *stack, void (*func)(void *));
typedef void SSLWrapFn_OpenSSL_add_all_ciphers(void);

#define SSL_WRAP_FUNCTION_COUNT 148

#define SSL_WRAP_FUNCTIONS(M, L) \
   M(ERR_peek_error) \
   M(ERR_error_string) \
   M(ERR_get_error) \
   M(SSL_get_current_cipher) \
   M(SSL_CIPHER_get_bits) \
   M(SSL_get_error) \
   M(SSL_get_verify_result) \
   L(SSL_get_peer_certificate) \
   L(SSL_library_init) \
   M(SSL_peek) \
   M(SSL_get1_session) \
   M(SSL_set_session) \
   L(SSLv2_method) \
   L(SSLv3_method) \
   L(SSLv23_method) \
   M(SSL_CTX_new) \
   M(SSL_CTX_ctrl) \
   M(SSL_CTX_use_certificate_chain_file) \
   M(SSL_CTX_use_certificate_file) \
   M(SSL_CTX_use_PrivateKey_file) \
   M(SSL_CTX_load_verify_locations) \
   M(SSL_CTX_set_default_verify_paths) \
   M(SSL_CTX_use_PrivateKey) \
   M(SSL_CTX_use_certificate) \
   M(SSL_CTX_check_private_key) \
   M(SSL_CTX_set_session_id_context) \
   M(SSL_new) \
   M(SSL_set_fd) \
   M(SSL_connect) \
   M(SSL_accept) \
   M(SSL_read) \
   M(SSL_write) \
   M(SSL_shutdown) \
   M(SSL_pending) \
   M(SSL_clear) \
   M(SSL_use_certificate_ASN1) \
   M(SSL_CTX_use_certificate_ASN1) \
   M(SSL_CTX_set_cipher_list) \
   M(SSL_CIPHER_get_name) \
   M(RAND_status) \
   M(RAND_load_file) \
   M(RAND_set_rand_method) \
   M(BIO_new) \
   M(BIO_s_mem) \
   M(BIO_write) \
   M(BIO_free) \
   M(BIO_s_file) \
   M(PEM_read_bio_DHparams) \
   M(X509_STORE_CTX_get_error_depth) \
   M(X509_STORE_CTX_get_error) \
   M(X509_STORE_CTX_get_current_cert) \
   M(PEM_read_bio_X509) \
   M(X509_get_issuer_name) \
   M(X509_NAME_get_text_by_NID) \
   M(X509_get_subject_name) \
   M(X509_STORE_add_cert) \
   M(X509_STORE_add_lookup) \
   M(X509_verify_cert_error_string) \
   M(X509_LOOKUP_ctrl) \
   M(X509_NAME_oneline) \
   M(i2d_X509_AUX) \
   M(BIO_new_mem_buf) \
   M(BIO_f_md) \
   M(BIO_new_file) \
   M(BIO_new_socket) \
   M(BIO_push) \
   M(BIO_read) \
   M(BIO_ctrl) \
   M(RSA_size) \
   M(RSA_public_encrypt) \
   M(RSA_private_decrypt) \
   M(RSA_generate_key) \
   M(RSA_sign) \
   M(RSA_verify) \
   L(EVP_sha) \
   M(EVP_PKEY_new) \
   M(i2d_PrivateKey) \
   M(d2i_PrivateKey) \
   M(d2i_X509) \
   L(EVP_PKEY_size) \
   M(EVP_PKEY_set1_RSA) \
   M(EVP_VerifyFinal) \
   M(PEM_read_bio_RSAPrivateKey) \
   M(PEM_read_bio_RSAPublicKey) \
   M(PEM_read_bio_PUBKEY) \
   M(PEM_read_bio_PrivateKey) \
   M(PEM_write_bio_RSAPublicKey) \
   M(PEM_write_bio_PKCS8PrivateKey) \
   M(EVP_aes_128_cbc) \
   M(TLSv1_method) \
   L(BUF_strlcpy) \
   M(X509_STORE_CTX_get_ex_data) \
   M(SSL_get_ex_data_X509_STORE_CTX_idx) \
   M(SSL_get_ex_data) \
   M(SSL_set_ex_data) \
   M(i2d_X509) \
   L(SSL_get_ex_new_index) \
   M(DSA_sign) \
   M(DSA_verify) \
   M(DSA_generate_key) \
   M(d2i_DSAPublicKey) \
   M(d2i_DSAPrivateKey) \
   M(i2d_DSAPublicKey) \
   M(i2d_DSAPrivateKey) \
   M(DSA_generate_parameters) \
   M(DSA_size) \
   L(FIPS_mode_set) \
   L(FIPS_mode) \
   M(DES_set_key) \
   M(HMAC) \
   M(SHA1) \
   M(SHA256) \
   M(SHA512) \
   M(EVP_sha1) \
   M(EVP_sha224) \
   M(EVP_sha256) \
   M(EVP_sha384) \
   M(EVP_sha512) \
   M(AES_set_encrypt_key) \
   M(AES_set_decrypt_key) \
   M(ERR_error_string_n) \
   M(ERR_remove_state) \
   M(RAND_seed) \
   L(SSL_load_error_strings) \
   M(SSL_CTX_set_quiet_shutdown) \
   M(SSL_CTX_free) \
   M(SSL_set_connect_state) \
   M(SSL_set_accept_state) \
   M(SSL_free) \
   M(SSL_SESSION_free) \
   M(SSL_CTX_set_default_passwd_cb) \
   M(SSL_CTX_set_default_passwd_cb_userdata) \
   M(SSL_CTX_set_verify) \
   M(DH_free) \
   M(SSL_CTX_set_verify_depth) \
   M(SSL_set_bio) \
   L(CRYPTO_set_add_lock_callback) \
   M(X509_free) \
   M(RSA_free) \
   M(EVP_PKEY_free) \
   L(sk_pop_free) \
   L(OpenSSL_add_all_ciphers) \
   M(SSL_set_verify) \
   M(DSA_free) \
   M(ERR_clear_error) \
   M(AES_encrypt) \
   M(AES_decrypt) \
   M(DES_ecb_encrypt)

/* The table names deprecated functions on purpose, whatever the includer defined first. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define SSL_WRAP_DECLARE_M(name) extern decltype(&::name) const SSLWrap_##name;
#define SSL_WRAP_DECLARE_L(name) extern SSLWrapFn_##name *const SSLWrap_##name;
SSL_WRAP_FUNCTIONS(SSL_WRAP_DECLARE_M, SSL_WRAP_DECLARE_L)
#undef SSL_WRAP_DECLARE_M
#undef SSL_WRAP_DECLARE_L
#pragma GCC diagnostic pop

/* Test support: the name's slot as the loader left it (NULL when unresolved). */
void *SSLWrap_Slot(const char *name);

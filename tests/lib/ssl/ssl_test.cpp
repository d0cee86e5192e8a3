/*
 * The SSL layer against the openssl command as peer (s_server, s_client), against itself
 * in two processes, and at its failure edges. Peers run on loopback with ephemeral ports
 * and are killed when a test ends; every wait is bounded.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ssl.h"
#include "ssl/sslInt.h"
#include "support/logCapture.h"
#include "support/opensslTool.h"
#include "support/scopedEnv.h"

namespace {

namespace fs = std::filesystem;
using ombrel_test::RunCapture;
using ombrel_test::ScopedEnv;
using ombrel_test::ShellQuote;

// Limits a single poll, not a whole wait: Peer reads in a loop, and each piece of output starts
// the time again. It is longer than the 10 s after which a stuck handshake gives up.
const int WAIT_MS = 15000;

/* The handshake limit of 120 s passes twelve times faster, so a stuck peer costs 10 s. */
int64
FastClock(void)
{
   // The result is in milliseconds: 2 s and 500000000 ns give (2000 + 500) * 12 = 30000. A
   // monotonic clock keeps a change of the system time from ending a handshake early.
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ((int64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000) * 12;
}

// Gives blocking reads and writes on the socket a limit of 10 s, so a silent peer causes an error
// and not a hang.
void
Bound(int fd)
{
   struct timeval tv = {10, 0};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
   setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

/* A child process of the openssl command, its output read through a pipe. */
class Peer {
public:
   Peer(const std::vector<std::string> &args, bool withInput = false)
   {
      int out[2], in[2];
      // The descriptors close on exec, while the copies dup2 makes do not carry the flag, so
      // openssl keeps only 0, 1 and 2. If it also held the write end of its own input, it would
      // never see that input end.
      EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
      EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
      pid_ = fork();
      if (pid_ == 0) {
         dup2(out[1], 1);
         dup2(out[1], 2);
         // Without input the child reads an immediate end of file; with it, the input stays open
         // until the Peer is destroyed.
         dup2(withInput ? in[0] : open("/dev/null", O_RDONLY), 0);
         std::vector<char *> argv;
         argv.push_back((char *)"openssl");
         for (const std::string &a : args) {
            argv.push_back((char *)a.c_str());
         }
         argv.push_back(nullptr);
         execvp("openssl", argv.data());
         // Reached only when exec fails. _exit skips the exit handlers and the stdio buffers
         // copied from the parent, which exit would run and flush a second time.
         _exit(127);
      }
      // While the parent held this write end, reading the output would not report an end of file
      // after the child's death.
      close(out[1]);
      close(in[0]);
      out_ = out[0];
      in_ = in[1];
   }
   ~Peer()
   {
      close(in_);
      close(out_);
      // After a failed fork pid_ is -1, and kill with -1 would signal every process this user may
      // signal. The waitpid keeps the killed child from staying a zombie.
      if (pid_ > 0) {
         kill(pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
      }
   }

   /* Reads output until it contains text; the output so far, empty on time-out. */
   std::string WaitFor(const std::string &text)
   {
      // The output is kept from call to call, so a text that arrived earlier is found without
      // reading. An end of the output gives the empty string too.
      while (output_.find(text) == std::string::npos) {
         if (!ReadMore()) {
            return "";
         }
      }
      return output_;
   }

   /* The port of an s_server's "ACCEPT 127.0.0.1:<port>" line, or 0. */
   int Port()
   {
      const std::string tag = "ACCEPT 127.0.0.1:";
      for (;;) {
         size_t at = output_.find(tag);
         // The newline is required because a read can end in the middle of the line: of port 43211
         // perhaps only "43" has arrived, and atoi would take that as the port.
         if (at != std::string::npos && output_.find('\n', at) != std::string::npos) {
            return atoi(output_.c_str() + at + tag.size());
         }
         if (!ReadMore()) {
            return 0;
         }
      }
   }

   // Needs a Peer made with input; otherwise nobody holds the read end once the child has started
   // openssl.
   void Send(const std::string &text)
   {
      EXPECT_EQ(write(in_, text.data(), text.size()), (ssize_t)text.size());
   }

private:
   bool ReadMore()
   {
      struct pollfd p = {out_, POLLIN, 0};
      // Zero is a time-out and a negative value an error. A peer that exits also wakes the poll,
      // and the read below then returns 0.
      if (poll(&p, 1, WAIT_MS) <= 0) {
         return false;
      }
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
         return false;
      }
      output_.append(buf, (size_t)n);
      return true;
   }

   pid_t pid_ = -1;
   int out_ = -1;
   int in_ = -1;
   std::string output_;
};

int
ConnectTo(int port)
{
   // Close-on-exec keeps the socket out of openssl children started later; a copy there would hold
   // the connection open after it is closed here.
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons((uint16)port);
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   EXPECT_EQ(connect(fd, (struct sockaddr *)&a, sizeof a), 0) << strerror(errno);
   Bound(fd);
   return fd;
}

/* A listening loopback socket on an ephemeral port. */
int
Listen(int *port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   EXPECT_EQ(bind(fd, (struct sockaddr *)&a, sizeof a), 0);
   EXPECT_EQ(listen(fd, 4), 0);
   // The zeroed port in the address let the kernel choose a free one, and getsockname reads which.
   // The socket already listens when the port is handed out, so a client started with it is not
   // refused.
   socklen_t len = sizeof a;
   getsockname(fd, (struct sockaddr *)&a, &len);
   *port = ntohs(a.sin_port);
   return fd;
}

// Polls first, so a client that never comes gives -1 after WAIT_MS where a plain accept would
// block for good.
int
AcceptBounded(int listener)
{
   struct pollfd p = {listener, POLLIN, 0};
   if (poll(&p, 1, WAIT_MS) != 1) {
      return -1;
   }
   int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
   Bound(fd);
   return fd;
}

/* A self-signed certificate whose subject common name holds an embedded NUL. */
void
WriteNulNameCertificate(const fs::path &cert, const fs::path &key)
{
   EVP_PKEY *pkey = EVP_RSA_gen(2048);
   X509 *x = X509_new();
   X509_set_version(x, 2);
   ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
   // Valid from a minute ago, which leaves room for a small clock difference, until a day from
   // now.
   X509_gmtime_adj(X509_getm_notBefore(x), -60);
   X509_gmtime_adj(X509_getm_notAfter(x), 86400);
   X509_set_pubkey(x, pkey);
   X509_NAME *name = X509_get_subject_name(x);
   // The length passed is sizeof cn - 1, 9 + 1 + 13 = 23 bytes, so only the terminator is left
   // out. A check that treats the name as a C string would read "localhost" and accept it.
   static const unsigned char cn[] = "localhost\0.evil.example";
   X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC, cn, sizeof cn - 1, -1, 0);
   // The issuer is copied from the subject, so the common name must be in it by now. The signature
   // comes after every other field because it covers them all.
   X509_set_issuer_name(x, name);
   X509_sign(x, pkey, EVP_sha256());
   FILE *f = fopen(cert.c_str(), "w");
   PEM_write_X509(f, x);
   fclose(f);
   f = fopen(key.c_str(), "w");
   PEM_write_PrivateKey(f, pkey, NULL, NULL, 0, NULL, NULL);
   fclose(f);
   X509_free(x);
   EVP_PKEY_free(pkey);
}

// Certificates are made once for the suite, while the SSL context and the clock are set up and
// taken down around each test. The certificate "cn" names localhost as common name, "san" only as
// an alternative name, and "nul" has a zero byte in its common name.
class SSLTest : public ::testing::Test {
protected:
   static fs::path dir;

   static void SetUpTestSuite()
   {
      dir = fs::temp_directory_path() / ("ssl-" + std::to_string(getpid()));
      fs::create_directories(dir);
      setenv("OMBREL_MACHINE_LIBRARY", (dir / "machinelib").c_str(), 1);
      // Without the openssl command no certificates are made; the tests that use them start with
      // OMBREL_REQUIRE_OPENSSL.
      if (!ombrel_test::HaveOpenssl()) {
         return;
      }
      RunCapture("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                 " -keyout " + ShellQuote(dir / "cn.key") + " -out " + ShellQuote(dir / "cn.crt"),
                 nullptr, true);
      RunCapture("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /O=Nameless"
                 " -addext subjectAltName=DNS:localhost"
                 " -keyout " + ShellQuote(dir / "san.key") + " -out " + ShellQuote(dir / "san.crt"),
                 nullptr, true);
      WriteNulNameCertificate(dir / "nul.crt", dir / "nul.key");
   }
   static void TearDownTestSuite() { fs::remove_all(dir); }

   void SetUp() override
   {
      /* A peer that went away must fail the write, not end the test program. */
      signal(SIGPIPE, SIG_IGN);
      SSLSetClock(FastClock, NULL);
      SSL_Init();
   }
   void TearDown() override
   {
      // The clock is process-wide and a test may have put in its own, as
      // SilentPeerStopsAtTheRetryLimit does, so it is reset here.
      SSLSetClock(NULL, NULL);
      SSL_Exit();
   }

   /* Connects to an s_server run with the given certificate and extra arguments. */
   Bool ConnectToServer(const std::string &certName, const char *host, Bool allowSelfSigned,
                        const std::vector<std::string> &extra = {})
   {
      // Port 0 lets s_server choose a free port, which Port reads from its output; it serves one
      // connection and ends.
      std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                                       "-cert", (dir / (certName + ".crt")).string(),
                                       "-key", (dir / (certName + ".key")).string()};
      args.insert(args.end(), extra.begin(), extra.end());
      Peer server(args, true);   /* an open, silent input: s_server ends at its end */
      int port = server.Port();
      EXPECT_NE(port, 0) << "s_server did not start";
      if (port == 0) {
         return FALSE;
      }
      SSLSock sock = SSL_New(ConnectTo(port), TRUE);
      Bool ok = SSL_Connect(sock, host, allowSelfSigned);
      // The record was made with TRUE, so this also closes the socket; it must return 0 after a
      // failed handshake as well.
      EXPECT_EQ(SSL_Shutdown(sock), 0);
      return ok;
   }
};

fs::path SSLTest::dir;

TEST_F(SSLTest, InitTwiceAndAfterExit)
{
   SSL_CTX *first = SSLGetContext();
   ASSERT_NE(first, nullptr);
   SSL_Init();
   EXPECT_EQ(SSLGetContext(), first);
   // SetUp and the call above make two inits, yet one exit drops the context, so inits are not
   // counted. The second exit finds no context and must do nothing, and the init after it makes a
   // new one.
   SSL_Exit();
   EXPECT_EQ(SSLGetContext(), nullptr);
   SSL_Exit();
   SSL_Init();
   EXPECT_NE(SSLGetContext(), nullptr);
}

TEST_F(SSLTest, RacingFirstInitsMakeOneContext)
{
   // SetUp has already made a context; without this exit the threads would find it and not race to
   // create one.
   SSL_Exit();
   std::atomic<bool> go{false};
   std::vector<SSL_CTX *> seen(16);
   std::vector<std::thread> threads;
   for (int i = 0; i < 16; i++) {
      threads.emplace_back([&, i] {
         // The threads spin until all have been started, which brings their inits close together.
         // Each writes its own element of seen, and the joins come before the reading, so no lock
         // is needed.
         while (!go) {
         }
         SSL_Init();
         seen[i] = SSLGetContext();
      });
   }
   go = true;
   for (auto &t : threads) {
      t.join();
   }
   for (SSL_CTX *c : seen) {
      EXPECT_EQ(c, seen[0]);
   }
   EXPECT_NE(seen[0], nullptr);
}

TEST_F(SSLTest, PeerCheckAgainstOpensslServer)
{
   OMBREL_REQUIRE_OPENSSL();
   ombrel_test::LogCapture log;
   // The certificate says "localhost", so this passes only if the host comparison ignores case.
   EXPECT_TRUE(ConnectToServer("cn", "LOCALHOST", TRUE));
   EXPECT_TRUE(log.Contains("SSL: Self signed certificate in chain\n"));

   // Allowing self-signed certificates does not relax the name check.
   EXPECT_FALSE(ConnectToServer("cn", "otherhost", TRUE));
   EXPECT_TRUE(log.Contains("SSL: Peer common name does not match host (localhost != otherhost)!\n"));

   // Emptied so that the next line searched for can only come from the next connection.
   log.Clear();
   // 18 is OpenSSL's verify result for a self-signed certificate presented by the peer itself.
   EXPECT_FALSE(ConnectToServer("cn", "localhost", FALSE));
   EXPECT_TRUE(log.Contains("SSL: Peer certificate does not verify (18)\n"));

   // This certificate has no common name, so the match must come from its alternative name.
   EXPECT_TRUE(ConnectToServer("san", "localhost", TRUE));

   log.Clear();
   EXPECT_FALSE(ConnectToServer("nul", "localhost", TRUE));
   EXPECT_TRUE(log.Contains("SSL: Peer common name does not match host"));
}

TEST_F(SSLTest, OldProtocolServerIsRefused)
{
   OMBREL_REQUIRE_OPENSSL();
   ombrel_test::LogCapture log;
   // Security level 0 lets the server speak TLS 1.1 at all; the handshake then fails over the
   // version that our client refuses.
   EXPECT_FALSE(ConnectToServer("cn", "localhost", TRUE,
                                {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}));
   EXPECT_TRUE(log.Contains("SSL: connect failed\n"));
   EXPECT_TRUE(log.Contains("protocol version"));
}

TEST_F(SSLTest, AcceptAgainstOpensslClient)
{
   OMBREL_REQUIRE_OPENSSL();
   SSL_SetCerts((dir / "cn.crt").c_str(), (dir / "cn.key").c_str());
   int port;
   int listener = Listen(&port);
   Peer client({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet"}, true);
   int fd = AcceptBounded(listener);
   ASSERT_GE(fd, 0);
   SSLSock sock = SSL_New(fd, TRUE);
   ASSERT_TRUE(SSL_Accept(sock));
   ASSERT_EQ(SSL_Write(sock, "from the server\n", 16), 16);
   EXPECT_NE(client.WaitFor("from the server\n"), "");
   client.Send("from the client\n");
   char buf[64] = {0};
   std::string got;
   // One read may return only part of the line, so the pieces are joined until the newline
   // arrives.
   while (got.find('\n') == std::string::npos) {
      ssize_t n = SSL_Read(sock, buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, (size_t)n);
   }
   EXPECT_EQ(got, "from the client\n");
   EXPECT_EQ(SSL_GetFd(sock), fd);
   EXPECT_EQ(SSL_Shutdown(sock), 0);
   close(listener);
}

TEST_F(SSLTest, AcceptWithoutCertificateFailsAndRetries)
{
   SSL_SetCerts((dir / "absent.crt").c_str(), (dir / "absent.key").c_str());
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   ombrel_test::LogCapture log;
   SSLSock sock = SSL_New(sv[0], TRUE);
   EXPECT_FALSE(SSL_Accept(sock));
   EXPECT_TRUE(log.Contains("Error loading server certificate\n"));
   char c;
   errno = 0;
   // After a failed handshake the record must not fall back to plain reads on the descriptor; it
   // answers -1 with EPERM.
   EXPECT_EQ(SSL_Read(sock, &c, 1), -1);
   EXPECT_EQ(errno, EPERM);
   EXPECT_EQ(SSL_Shutdown(sock), 0);
   close(sv[1]);
}

/* Our client and our server in two processes move 1 MiB each way. */
TEST_F(SSLTest, EndToEndBetweenTwoProcesses)
{
   OMBREL_REQUIRE_OPENSSL();
   const size_t SIZE = 1 << 20;
   int port;
   int listener = Listen(&port);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   // The child is the server. It leaves through _exit so that it does not run the rest of the
   // tests, and its code tells the step that failed: 2 handshake, 3 read, 4 wrong data, 5 write.
   if (pid == 0) {
      // Ends a stuck child by SIGALRM, so the parent's waitpid returns.
      alarm(60);
      SSL_SetCerts((dir / "cn.crt").c_str(), (dir / "cn.key").c_str());
      int fd = AcceptBounded(listener);
      SSLSock sock = SSL_New(fd, TRUE);
      if (fd < 0 || !SSL_Accept(sock)) {
         _exit(2);
      }
      std::vector<char> in(SIZE);
      size_t got = 0;
      while (got < SIZE) {
         ssize_t n = SSL_Read(sock, in.data() + got, SIZE - got);
         if (n <= 0) {
            _exit(3);
         }
         got += (size_t)n;
      }
      for (size_t i = 0; i < SIZE; i++) {
         // Byte i is i * 13 cut to 8 bits: i = 20 gives 260, stored as 4. The reply uses i * 29 +
         // 1, which differs from it by the odd number i * 16 + 1, so data merely echoed back would
         // be wrong at every index.
         if (in[i] != (char)(i * 13)) {
            _exit(4);
         }
         in[i] = (char)(i * 29 + 1);
      }
      for (size_t off = 0; off < SIZE;) {
         ssize_t n = SSL_Write(sock, in.data() + off, SIZE - off);
         if (n <= 0) {
            _exit(5);
         }
         off += (size_t)n;
      }
      SSL_Shutdown(sock);
      _exit(0);
   }
   close(listener);
   SSLSock sock = SSL_New(ConnectTo(port), TRUE);
   ASSERT_TRUE(SSL_Connect(sock, "localhost", TRUE));
   std::vector<char> out(SIZE);
   for (size_t i = 0; i < SIZE; i++) {
      out[i] = (char)(i * 13);
   }
   // The parent sends everything before it reads, and the child reads everything before it
   // answers, so the two never block writing to each other.
   for (size_t off = 0; off < SIZE;) {
      ssize_t n = SSL_Write(sock, out.data() + off, SIZE - off);
      ASSERT_GT(n, 0);
      off += (size_t)n;
   }
   std::vector<char> back(SIZE);
   size_t got = 0;
   while (got < SIZE) {
      ssize_t n = SSL_Read(sock, back.data() + got, SIZE - got);
      ASSERT_GT(n, 0);
      got += (size_t)n;
   }
   bool same = true;
   for (size_t i = 0; i < SIZE; i++) {
      same = same && back[i] == (char)(i * 29 + 1);
   }
   EXPECT_TRUE(same);
   // All bytes of the reply have been taken, so no decrypted data may be left in the layer.
   EXPECT_EQ(SSL_Pending(sock), 0);
   SSL_Shutdown(sock);
   int status;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

/* A peer that never answers: the handshake stops at the retry limit. */
int64 fakeNow;

// Time moves 1000 ms with each reading, so the limit depends on how often the loop looks at the
// clock and not on real waiting.
int64
SteppingClock(void)
{
   return fakeNow += 1000;
}

// Stands in for the pause between handshake tries, so the retries run through at once.
void
NoPause(unsigned int)
{
}

TEST_F(SSLTest, SilentPeerStopsAtTheRetryLimit)
{
   SSLSetClock(SteppingClock, NoPause);
   fakeNow = 0;
   int sv[2];
   // The socket must be non-blocking: a blocking read would wait for the silent peer and never get
   // back to the clock.
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
   ombrel_test::LogCapture log;
   SSLSock sock = SSL_New(sv[0], TRUE);
   EXPECT_FALSE(SSL_Connect(sock, "localhost", TRUE));
   EXPECT_TRUE(log.Contains("SSL: connect failed\n"));
   // The limit is 120000 ms; the 3000 above it leave room for the first reading, which is already
   // 1000, and for the steps around the last try.
   EXPECT_GE(fakeNow, 120000);
   EXPECT_LE(fakeNow, 123000);

   char c = 'x';
   errno = 0;
   EXPECT_EQ(SSL_Read(sock, &c, 1), -1);
   EXPECT_EQ(errno, EPERM);
   errno = 0;
   EXPECT_EQ(SSL_Write(sock, &c, 1), -1);
   EXPECT_EQ(errno, EPERM);
   EXPECT_EQ(SSL_Shutdown(sock), 0);
   close(sv[1]);
}

TEST_F(SSLTest, PlainDescriptorsPassThrough)
{
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   SSLSock writer = SSL_New(p[1], TRUE);
   SSLSock reader = SSL_New(p[0], FALSE);
   EXPECT_EQ(SSL_Write(writer, "ab", 2), 2);
   // TRUE at its creation makes this shutdown close the write end, and that gives the reader its
   // end of file after the two bytes.
   EXPECT_EQ(SSL_Shutdown(writer), 0);
   char buf[4];
   EXPECT_EQ(SSL_Read(reader, buf, sizeof buf), 2);
   EXPECT_EQ(SSL_Read(reader, buf, sizeof buf), 0);   /* end of file */
   EXPECT_EQ(SSL_Pending(reader), 0);
   EXPECT_EQ(SSL_Shutdown(reader), 0);
   EXPECT_EQ(close(p[0]), 0);   /* not closed by the record without close-on-free */
}

/* Our end of a loopback connection; *peer gets the other end. */
int
LoopbackPair(int *peer)
{
   int port;
   int listener = Listen(&port);
   // The kernel completes the connection through the listener's queue before anyone accepts it, so
   // one thread can do both ends in turn.
   int ours = ConnectTo(port);
   *peer = AcceptBounded(listener);
   close(listener);
   return ours;
}

/* Waits (bounded) until the connection refuses a zero-length write: the peer's reset came. */
bool
WaitForReset(int fd)
{
   // At most 200 tries 10 ms apart, about 2 s. MSG_NOSIGNAL makes a refused write return an error
   // without raising SIGPIPE.
   for (int i = 0; i < 200; i++) {
      if (send(fd, "", 0, MSG_NOSIGNAL) != 0) {
         return true;
      }
      usleep(10000);
   }
   return false;
}

int
QuirkLines(const ombrel_test::LogCapture &log)
{
   int n = 0;
   for (const std::string &line : log.Lines()) {
      n += line.find("Error: Encountered Apple bug #xxxxx.  Disconnecting.\n") != std::string::npos;
   }
   return n;
}

/*
 * A zero read without SSL: a peer that closed its end of a loopback connection leaves ours
 * writable, so the probe passes and the line is logged once for the socket; the workaround
 * setting gives that first zero read one second chance. A connection that refuses the probe,
 * and a pipe, are at their end at once. Every later read answers the end of file.
 */
TEST_F(SSLTest, EndOfFileOnPlainDescriptors)
{
   enum Kind { LOOPBACK, LOOPBACK_RESET, LOCAL_PAIR, PIPE };
   // The first read must return first, with firstErrno checked only when that is negative; lines
   // is the number of log lines expected after all three reads.
   const struct {
      const char *label;
      Kind kind;
      const char *workaround;
      bool nonBlocking;
      ssize_t first;
      int firstErrno;
      int lines;
   } cases[] = {
      {"peer closed", LOOPBACK, nullptr, false, 0, 0, 1},
      {"peer closed, non-blocking, setting NO", LOOPBACK, "NO", true, 0, 0, 1},
      {"peer closed, blocking, setting yes", LOOPBACK, "yes", false, 0, 0, 1},
      {"peer closed, non-blocking, setting YES", LOOPBACK, "YES", true, -1, EAGAIN, 1},
      {"peer reset", LOOPBACK_RESET, "YES", true, 0, 0, 0},
      {"local pair, peer closed", LOCAL_PAIR, "YES", true, 0, 0, 0},
      {"pipe", PIPE, "YES", true, 0, 0, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      ScopedEnv env(SSL_SOCKET_WORKAROUND_VARIABLE, c.workaround);
      int fd = -1, peer = -1;
      if (c.kind == LOOPBACK || c.kind == LOOPBACK_RESET) {
         fd = LoopbackPair(&peer);
         ASSERT_GE(peer, 0);
      } else {
         int fds[2];
         ASSERT_EQ(c.kind == PIPE ? pipe(fds) : socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
         fd = fds[0];
         peer = fds[1];
      }
      ASSERT_EQ(close(peer), 0);
      if (c.kind == LOOPBACK_RESET) {
         ASSERT_EQ(write(fd, "x", 1), 1);   /* to a closed peer, which answers with a reset */
         ASSERT_TRUE(WaitForReset(fd));
      }
      /* The peer's end has arrived before a non-blocking read looks for it. */
      struct pollfd p = {fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, WAIT_MS), 1);
      if (c.nonBlocking) {
         ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
      }

      ombrel_test::LogCapture log;
      SSLSock sock = SSL_New(fd, TRUE);
      char buf[16];
      errno = 0;
      EXPECT_EQ(SSL_Read(sock, buf, sizeof buf), c.first);
      if (c.first < 0) {
         EXPECT_EQ(errno, c.firstErrno);
      }
      // Covers the second chance being given once: the case with YES on a non-blocking socket
      // reads -1, 0, 0 and still logs a single line.
      for (int i = 0; i < 2; i++) {
         EXPECT_EQ(SSL_Read(sock, buf, sizeof buf), 0);
      }
      EXPECT_EQ(QuirkLines(log), c.lines);
      EXPECT_EQ(SSL_Shutdown(sock), 0);
   }
}

TEST_F(SSLTest, EmptyReadIsNoEndOfFile)
{
   int peer;
   int fd = LoopbackPair(&peer);
   ASSERT_GE(peer, 0);
   ombrel_test::LogCapture log;
   SSLSock sock = SSL_New(fd, TRUE);
   char c;
   // A read of zero bytes returns 0 without being an end of file. It must neither log the line nor
   // mark the socket as ended, and the byte read afterwards shows that it did not.
   EXPECT_EQ(SSL_Read(sock, &c, 0), 0);
   ASSERT_EQ(write(peer, "z", 1), 1);
   EXPECT_EQ(SSL_Read(sock, &c, 1), 1);
   EXPECT_EQ(c, 'z');
   EXPECT_EQ(QuirkLines(log), 0);
   EXPECT_EQ(SSL_Shutdown(sock), 0);
   close(peer);
}

TEST_F(SSLTest, CertificateChainFromTexts)
{
   OMBREL_REQUIRE_OPENSSL();
   std::ifstream in(dir / "cn.crt");
   std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   std::ifstream in2(dir / "san.crt");
   std::string pem2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
   ombrel_test::LogCapture log;
   const char *good[] = {pem.c_str(), pem2.c_str()};
   SSL_SetCertChain(good, 2);
   EXPECT_TRUE(log.Lines().empty());
   // get0 returns a pointer that still belongs to the context, so nothing is freed here.
   EXPECT_NE(SSL_CTX_get0_certificate(SSLGetContext()), nullptr);

   // The number in the message counts from 0, so the bad second text is reported as (1).
   const char *bad[] = {pem.c_str(), "not a certificate"};
   SSL_SetCertChain(bad, 2);
   EXPECT_TRUE(log.Contains("SSL: Invalid certificate in chain (1):\nnot a certificate"));
   SSL_SetCertChain(NULL, 0);
}

}  // namespace

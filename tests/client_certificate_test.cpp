// Client certificates (mutual TLS): the settings of the certificate, its key
// and the key's passphrase, checked before anything is sent; each way a
// server takes or refuses a certificate, against nginx (which checks it after
// the handshake and answers a 400 page) and openssl s_server (which checks it
// in the handshake and ends it with a TLS alert), both started here on
// loopback; and cfgnav's --cert, --key and --key-password-file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QORCfgWebServices.h"
#include "QORChildProcess.h"
#include "QORPeers.h"
#include "QORSystem.h"
#include "QORTestSupport.h"

namespace {

using Detail = QORWebFailure::Detail;
using Kind = QORWebFailure::Kind;

const char kAnswer[] = "{\"isUniqueInDB\":true}";

std::string RandomText() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  return "pass-" + std::to_string(gen()) + "-" + std::to_string(gen());
}

// The throw-away certificates and keys of the suite, and the servers that
// check them.
struct Peers {
  QORScratchDir dir{"mtls"};
  std::string skip;        // why the suite cannot run, or ""
  std::string passphrase;  // of client-enc.key, made at run time
  int nginxPort = 0;
  std::unique_ptr<QORPeerProcess> nginx;

  std::string operator/(const std::string& name) const { return name.empty() ? name : dir / name; }

  Peers() {
    if (dir.path.empty() || !QORMakeTestCertificates(dir.path)) {
      skip = "the openssl tool cannot make the test certificates";
      return;
    }
    passphrase = RandomText();
    const std::string d = "'" + dir.path + "'";
    // An encrypted copy of the client key, the certificate with its key in
    // one file (in clear and encrypted), one that has expired, and a file
    // that is no PEM at all.
    const bool made =
        QORWriteFile(dir / "pass.txt", passphrase + "\n") &&
        QORWriteFile(dir / "wrong-pass.txt", RandomText() + "\n") &&
        QORWriteFile(dir / "junk.pem", "not a certificate\n") &&
        QORRunQuiet("cd " + d +
                    " && openssl pkey -in client.key -aes256 -passout file:pass.txt -out client-enc.key"
                    " && cat client.pem client.key >combined.pem && cat client.pem client-enc.key >combined-enc.pem"
                    " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -days -1 -extfile client.ext"
                    " -out expired-client.pem");
    if (!made) {
      skip = "the openssl tool cannot make the encrypted and expired test files";
      return;
    }
    const std::string program = QORFindProgram("nginx");
    if (program.empty()) {
      skip = "nginx is not installed";
      return;
    }
    nginxPort = QORFreeLoopbackPort();
    const std::string& p = dir.path;
    // Everything nginx writes stays in the scratch directory; as root its
    // workers run as its default user, which needs nothing from there to
    // answer.
    const std::string conf =
        "worker_processes 1;\npid " + p + "/nginx.pid;\nerror_log " + p +
        "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
        "  client_body_temp_path " +
        p + "/body;\n  proxy_temp_path " + p + "/proxy;\n  fastcgi_temp_path " + p + "/fastcgi;\n  uwsgi_temp_path " +
        p + "/uwsgi;\n  scgi_temp_path " + p + "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(nginxPort) +
        " ssl;\n    ssl_protocols TLSv1.3;\n    ssl_certificate " + p + "/server.pem;\n    ssl_certificate_key " + p +
        "/server.key;\n    ssl_verify_client on;\n    ssl_client_certificate " + p +
        "/ca.pem;\n    location / { default_type application/json; return 200 '" + kAnswer + "'; }\n  }\n}\n";
    if (!QORWriteFile(dir / "nginx.conf", conf)) {
      skip = "cannot write nginx's configuration";
      return;
    }
    nginx.reset(new QORPeerProcess(
        {program, "-p", p, "-e", p + "/error.log", "-c", p + "/nginx.conf", "-g", "daemon off;"}, nginxPort));
    if (!nginx->Running()) skip = "nginx did not start";
  }
  std::string NginxUrl() const { return "https://127.0.0.1:" + std::to_string(nginxPort); }
};

Peers* peers = nullptr;

// What one call on a thread of its own saw: a thread's connections are its
// own, so no case reuses a connection that another case's certificate made.
struct Outcome {
  HRESULT hr = E_FAIL;
  std::string answer;
  QORWebFailure failure;
};

Outcome CallOnFreshThread(const QORWebSettings& settings, const std::string& path = "/x") {
  Outcome o;
  std::thread([&] {
    QORCfgWebServices::SetTransport(QORMakeHttpTransport(settings));
    QORUnicodeString answer;
    o.hr = QORCfgWebServices::CallWebService("GET", path, "", answer);
    o.answer = answer.Std();
    o.failure = QORCfgWebServices::LastFailure();
  }).join();
  return o;
}

class ClientCertificateTest : public QORRecordedTest {
 protected:
  static void SetUpTestSuite() {
    QORBypassProxies("127.0.0.1");
    peers = new Peers();
  }
  static void TearDownTestSuite() {
    delete peers;
    peers = nullptr;
  }
  void SetUp() override {
    if (!peers->skip.empty()) GTEST_SKIP() << peers->skip;
    QORRecordedTest::SetUp();
  }

  // Settings for `url` with the files of the suite ("" for none).
  static QORWebSettings Settings(const std::string& url, const std::string& cert, const std::string& key,
                                 const std::string& passwordFile) {
    QORWebSettings s;
    s.baseUrl = url;
    s.caBundle = *peers / "ca.pem";
    s.clientCert = *peers / cert;
    s.clientKey = *peers / key;
    if (!passwordFile.empty()) {
      EXPECT_EQ(QORWebSettings::ReadKeyPasswordFile(*peers / passwordFile, s.clientKeyPassword), "");
    }
    s.connectTimeoutMs = 2000;
    s.totalTimeoutMs = 10000;
    // A failure of the certificate is not worth another attempt.
    s.retries = 2;
    return s;
  }

  // The passphrase is in no log line, trace line or failure record.
  void ExpectNoPassphrase(const Outcome& o) const {
    const std::string& secret = peers->passphrase;
    EXPECT_FALSE(LogMentions(secret));
    for (const std::string& line : trace.Texts()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const std::string* text : {&o.failure.reason, &o.failure.where, &o.failure.httpBody}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << *text;
    }
  }
};

struct ServerCase {
  const char* name;
  const char* cert;
  const char* key;
  const char* passwordFile;
  HRESULT hr;
  Detail detail;
  const char* words;  // in the failure's reason or the log line; null for none
};

// nginx with ssl_verify_client on completes every handshake and answers 400
// with a page that names what was wrong; a certificate or key that libcurl
// cannot use never reaches it.
TEST_F(ClientCertificateTest, NginxTakesTheRightCertificateAndNamesWhatIsWrong) {
  const ServerCase cases[] = {
      {"the right certificate", "client.pem", "client.key", "", S_OK, Detail::None, nullptr},
      {"a certificate holding its key", "combined.pem", "", "", S_OK, Detail::None, nullptr},
      {"an encrypted key, the right passphrase", "client.pem", "client-enc.key", "pass.txt", S_OK, Detail::None,
       nullptr},
      {"an encrypted key in the certificate's file", "combined-enc.pem", "", "pass.txt", S_OK, Detail::None, nullptr},
      {"no certificate", "", "", "", QOR_E_WS_HTTP_STATUS(400), Detail::ClientCertificateMissing,
       "the server requires a client certificate and none was sent"},
      {"a certificate from another CA", "other-client.pem", "other-client.key", "", QOR_E_WS_HTTP_STATUS(400),
       Detail::ClientCertificateRefused, "the server refused the client certificate"},
      {"a key that does not match", "client.pem", "other-client.key", "", QOR_E_WS_TRANSPORT,
       Detail::ClientCertificateUnusable, "the client key does not match the client certificate"},
      {"a wrong passphrase", "client.pem", "client-enc.key", "wrong-pass.txt", QOR_E_WS_TRANSPORT,
       Detail::ClientCertificateUnusable,
       "the client key cannot be decrypted with the passphrase given (a wrong passphrase)"},
      {"a certificate that is not PEM", "junk.pem", "client.key", "", QOR_E_WS_TRANSPORT,
       Detail::ClientCertificateUnusable, "the client certificate is not a PEM certificate"},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QORWebSettings s = Settings(peers->NginxUrl(), c.cert, c.key, c.passwordFile);
    ASSERT_EQ(s.Problem(), "");
    const Outcome o = CallOnFreshThread(s);
    EXPECT_EQ(o.hr, c.hr) << (Log().empty() ? "" : Log().back());
    ExpectNoPassphrase(o);
    if (c.hr == S_OK) {
      EXPECT_EQ(o.answer, kAnswer);
      continue;
    }
    EXPECT_EQ(o.failure.detail, c.detail);
    EXPECT_EQ(o.failure.attempts, 1);
    EXPECT_TRUE(LogMentions(c.words)) << (Log().empty() ? "" : Log().back());
    if (c.hr == QOR_E_WS_TRANSPORT) {
      EXPECT_EQ(o.failure.kind, Kind::Transport);
      EXPECT_EQ(o.failure.reason, c.words);
    } else {
      EXPECT_EQ(o.failure.kind, Kind::Http);
      EXPECT_EQ(o.failure.httpStatus, 400);
    }
  }
}

// openssl s_server checks the certificate in the handshake and ends it with
// an alert: with TLS 1.3 the client reads it only after sending its request,
// which must not count as a connection reset worth retrying.
TEST_F(ClientCertificateTest, TlsAlertsSayWhatTheServerRefused) {
  const std::string openssl = QORFindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "the openssl tool is not installed";
  struct AlertCase {
    const char* protocol;
    ServerCase c;
  };
  const AlertCase cases[] = {
      {"-tls1_3", {"the right certificate", "client.pem", "client.key", "", S_OK, Detail::None, nullptr}},
      {"-tls1_3",
       {"no certificate", "", "", "", QOR_E_WS_TRANSPORT, Detail::ClientCertificateMissing,
        "the server requires a client certificate and none was sent"}},
      {"-tls1_3",
       {"another CA", "other-client.pem", "other-client.key", "", QOR_E_WS_TRANSPORT, Detail::ClientCertificateRefused,
        "the server refused the client certificate: it is not signed by a CA the server trusts"}},
      {"-tls1_2",
       {"another CA", "other-client.pem", "other-client.key", "", QOR_E_WS_TRANSPORT, Detail::ClientCertificateRefused,
        "the server refused the client certificate: it is not signed by a CA the server trusts"}},
      {"-tls1_2",
       {"an expired certificate", "expired-client.pem", "client.key", "", QOR_E_WS_TRANSPORT,
        Detail::ClientCertificateRefused,
        "the server refused the client certificate: it has expired or is not valid yet"}},
  };
  for (const AlertCase& a : cases) {
    const ServerCase& c = a.c;
    SCOPED_TRACE(std::string(a.protocol) + ": " + c.name);
    const int port = QORFreeLoopbackPort();
    const std::string& d = peers->dir.path;
    QORPeerProcess server({openssl, "s_server", "-quiet", "-www", a.protocol, "-accept",
                           "127.0.0.1:" + std::to_string(port), "-cert", d + "/server.pem", "-key", d + "/server.key",
                           "-CAfile", d + "/ca.pem", "-Verify", "1", "-verify_return_error"},
                          port);
    ASSERT_TRUE(server.Running()) << "openssl s_server did not start";
    const Outcome o = CallOnFreshThread(Settings("https://127.0.0.1:" + std::to_string(port), c.cert, c.key, ""));
    EXPECT_EQ(o.hr, c.hr) << (Log().empty() ? "" : Log().back());
    if (c.hr == S_OK) continue;
    EXPECT_EQ(o.failure.kind, Kind::Transport);
    EXPECT_EQ(o.failure.detail, c.detail);
    EXPECT_EQ(o.failure.reason, c.words);
    EXPECT_EQ(o.failure.where, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(o.failure.attempts, 1);
  }
}

// Settings that cannot work are refused before anything is sent, naming the
// setting and never a value; the files are read without blocking and within
// their bound.
TEST_F(ClientCertificateTest, SettingsThatCannotWorkNameTheSetting) {
  const std::string fifo = *peers / "fifo.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(QORWriteFile(*peers / "big.pem", std::string((size_t(1) << 20) + 1, 'x')));
  const std::string& secret = peers->passphrase;
  const struct {
    std::string cert, key, password, problem;
  } cases[] = {
      {"", "client.key", "", "QOR_WS_CLIENT_KEY is set without QOR_WS_CLIENT_CERT"},
      {"", "", secret, "QOR_WS_CLIENT_KEY_PASSWORD_FILE is set without QOR_WS_CLIENT_CERT"},
      {"client.pem", "", "", "QOR_WS_CLIENT_CERT holds no private key and QOR_WS_CLIENT_KEY is not set"},
      {"client.pem", "client-enc.key", "",
       "QOR_WS_CLIENT_KEY is encrypted and QOR_WS_CLIENT_KEY_PASSWORD_FILE is not set"},
      {"combined-enc.pem", "", "",
       "the key in QOR_WS_CLIENT_CERT is encrypted and QOR_WS_CLIENT_KEY_PASSWORD_FILE is not set"},
      {"missing.pem", "client.key", "", "QOR_WS_CLIENT_CERT cannot be read"},
      {".", "client.key", "", "QOR_WS_CLIENT_CERT is not a regular file"},
      {"fifo.pem", "client.key", "", "QOR_WS_CLIENT_CERT is not a regular file"},
      {"client.pem", "fifo.pem", secret, "QOR_WS_CLIENT_KEY is not a regular file"},
      {"big.pem", "client.key", "", "QOR_WS_CLIENT_CERT is larger than 1048576 bytes"},
      {"client.pem", "big.pem", "", "QOR_WS_CLIENT_KEY is larger than 1048576 bytes"},
      {"combined.pem", "", "", ""},
      {"client.pem", "client.key", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    QORWebSettings s = Settings("https://127.0.0.1:1", c.cert, c.key, "");
    s.clientKeyPassword = c.password;
    if (c.cert == ".") s.clientCert = peers->dir.path;
    EXPECT_EQ(s.Problem(), c.problem);
    if (c.problem.empty()) continue;
    // Nothing is sent, once.
    const Outcome o = CallOnFreshThread(s);
    EXPECT_EQ(o.hr, QOR_E_WS_NOT_CONFIGURED);
    EXPECT_EQ(o.failure.kind, Kind::NotConfigured);
    EXPECT_EQ(o.failure.attempts, 1);
    EXPECT_TRUE(LogMentions("GET /x: " + c.problem)) << (Log().empty() ? "" : Log().back());
    ExpectNoPassphrase(o);
  }
  // A device refused as well.
  QORWebSettings device = Settings("https://127.0.0.1:1", "client.pem", "", "");
  device.clientKey = "/dev/zero";
  EXPECT_EQ(device.Problem(), "QOR_WS_CLIENT_KEY is not a regular file");
}

// The variables, and a passphrase file read as the authorization file is:
// its first line, and a file that cannot be used named.
TEST_F(ClientCertificateTest, VariablesAndThePassphraseFile) {
  const std::string url = peers->NginxUrl();
  setenv("QOR_WS_BASE_URL", url.c_str(), 1);
  setenv("QOR_WS_CA_BUNDLE", (*peers / "ca.pem").c_str(), 1);
  setenv("QOR_WS_CLIENT_CERT", (*peers / "client.pem").c_str(), 1);
  setenv("QOR_WS_CLIENT_KEY", (*peers / "client-enc.key").c_str(), 1);
  ASSERT_TRUE(QORWriteFile(*peers / "pass-lines.txt", peers->passphrase + "\r\nsecond line\n"));
  setenv("QOR_WS_CLIENT_KEY_PASSWORD_FILE", (*peers / "pass-lines.txt").c_str(), 1);
  QORWebSettings s = QORWebSettings::FromEnvironment();
  EXPECT_EQ(s.invalid, "");
  EXPECT_EQ(s.clientCert, *peers / "client.pem");
  EXPECT_EQ(s.clientKey, *peers / "client-enc.key");
  EXPECT_EQ(s.clientKeyPassword, peers->passphrase);
  const Outcome o = CallOnFreshThread(s);
  EXPECT_EQ(o.hr, S_OK) << (Log().empty() ? "" : Log().back());
  EXPECT_EQ(o.answer, kAnswer);

  const std::string fifo = *peers / "pass-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(QORWriteFile(*peers / "pass-empty.txt", "\n" + peers->passphrase + "\n"));
  const struct {
    std::string file, invalid;
  } files[] = {
      {*peers / "absent.txt", "QOR_WS_CLIENT_KEY_PASSWORD_FILE cannot be read"},
      {fifo, "QOR_WS_CLIENT_KEY_PASSWORD_FILE is not a regular file"},
      {*peers / "pass-empty.txt", "QOR_WS_CLIENT_KEY_PASSWORD_FILE cannot be read or its first line is empty"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    setenv("QOR_WS_CLIENT_KEY_PASSWORD_FILE", f.file.c_str(), 1);
    s = QORWebSettings::FromEnvironment();
    EXPECT_EQ(s.invalid, f.invalid);
    EXPECT_EQ(s.clientKeyPassword, "");
  }
  for (const char* name : {"QOR_WS_BASE_URL", "QOR_WS_CA_BUNDLE", "QOR_WS_CLIENT_CERT", "QOR_WS_CLIENT_KEY",
                           "QOR_WS_CLIENT_KEY_PASSWORD_FILE"}) {
    unsetenv(name);
  }
  EXPECT_FALSE(LogMentions(peers->passphrase));
}

#ifdef CFGNAV_BINARY
// Runs cfgnav with `args`, without the platform's variables of the test's
// environment but with `env` ("NAME=value").
QORChildResult RunCfgnav(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return QORRunChild(CFGNAV_BINARY, args, QORChildEnvironment(env));
}

// cfgnav shows the certificate with --cert and --key, decrypts the key with
// --key-password-file, and tells each failure in the user's terms, naming
// the flags the user gave.
TEST_F(ClientCertificateTest, ToolTakesCertificateFlags) {
  const std::vector<std::string> base = {"--server",        peers->NginxUrl(), "--cacert",
                                         *peers / "ca.pem", "--retries",       "0"};
  auto with = [&base](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"is-unique", "A-1"});
    return args;
  };
  const struct {
    std::vector<std::string> flags;
    int status;
    std::string out;  // part of standard output
    std::string err;  // part of standard error
  } cases[] = {
      {{"--cert", *peers / "client.pem", "--key", *peers / "client.key"}, 0, "\"unique\":true", ""},
      {{"--cert", *peers / "client.pem", "--key", *peers / "client-enc.key", "--key-password-file",
        *peers / "pass.txt"},
       0,
       "\"unique\":true",
       ""},
      {{},
       1,
       "\"rc\":\"HTTP 400\"",
       "cfgnav: is-unique: the server requires a client certificate and none was sent (" + peers->NginxUrl() +
           "/resources/modeler/configuration/navigationServices/getConfiguredObjectInfo/pid:A-1); give one with "
           "--cert and --key (HTTP 400)\n"},
      {{"--cert", *peers / "other-client.pem", "--key", *peers / "other-client.key"},
       1,
       "",
       "cfgnav: is-unique: the server refused the client certificate (" + peers->NginxUrl() + "/"},
      {{"--cert", *peers / "client.pem", "--key", *peers / "client-enc.key", "--key-password-file",
        *peers / "wrong-pass.txt"},
       1,
       "",
       "cfgnav: is-unique: the client key cannot be decrypted with the passphrase given (a wrong passphrase) "
       "(QOR_E_WS_TRANSPORT)\n"},
      {{"--key", *peers / "client.key"}, 2, "", "cfgnav: --key is set without QOR_WS_CLIENT_CERT\n"},
      {{"--cert", *peers / "client.pem"},
       2,
       "",
       "cfgnav: --cert holds no private key and QOR_WS_CLIENT_KEY is not set\n"},
      {{"--cert", *peers / "client.pem", "--key", *peers / "client-enc.key"},
       2,
       "",
       "cfgnav: --key is encrypted and QOR_WS_CLIENT_KEY_PASSWORD_FILE is not set\n"},
      {{"--cert", *peers / "client.pem", "--key", *peers / "client-enc.key", "--key-password-file",
        *peers / "absent.txt"},
       2,
       "",
       "cfgnav: --key-password-file " + *peers / "absent.txt" + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const QORChildResult r = RunCfgnav(with(c.flags));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(peers->passphrase), std::string::npos);
    EXPECT_EQ(r.err.find(peers->passphrase), std::string::npos);
  }
  // A variable named beside the flags keeps its name, whole.
  const QORChildResult fromEnvironment =
      RunCfgnav(with({"--cert", *peers / "client.pem", "--key", *peers / "client-enc.key"}),
                {"QOR_WS_CLIENT_KEY_PASSWORD_FILE=" + *peers / "absent.txt"});
  EXPECT_EQ(fromEnvironment.status, 2);
  EXPECT_EQ(fromEnvironment.err, "cfgnav: QOR_WS_CLIENT_KEY_PASSWORD_FILE cannot be read\n");
  // Every id would meet the same refusal: a batch stops at the first.
  std::vector<std::string> batch = base;
  batch.insert(batch.end(), {"--parallel", "1", "is-unique", "A-1", "A-2", "A-3"});
  const QORChildResult r = RunCfgnav(batch);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("give one with --cert and --key; 2 more ids not sent"), std::string::npos) << r.err;
}
#endif

}  // namespace

// The TLS set-up from its files as they are at an attempt: what cannot be
// read or used is refused with the reason, without a wait on a FIFO or a
// question for a passphrase; files that fit make a context.

#include "read/mqtt/broker_tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "linekit/sim_process.h"
#include "linekit/temp_dir.h"
#include "tests/support/test_files.h"

using linekit::TempDir;

namespace {

// openssl with args, to its end: its exit status.
int Openssl(const std::vector<std::string>& args) {
  linekit::SimProcess tool;
  if (tool.Start("/usr/bin/openssl", args) != 0) return -1;
  return tool.WaitExit(20000);
}

TEST(BrokerTls, MakesAContextFromFilesThatFitAndSaysWhyNotOtherwise) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl not found (Debian package openssl)";
  TempDir work;
  const std::string dir = work.Path() + "/";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            dir + "ca.key", "-out", dir + "ca.pem", "-days", "2", "-subj", "/CN=test CA"},
           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            dir + "other.key", "-out", dir + "other.pem", "-days", "2", "-subj", "/CN=other"},
           {"ec", "-in", dir + "ca.key", "-aes128", "-passout", "pass:secret", "-out", dir + "encrypted.key"}})
    ASSERT_EQ(Openssl(args), 0);
  ASSERT_EQ(mkfifo((dir + "fifo").c_str(), 0600), 0);
  ASSERT_EQ(testing_support::WriteFile(dir + "text", "no certificate here\n"), 0);

  // The CA and the client certificate's key share ca.pem's key pair: a
  // certificate and its key.
  struct Case {
    std::string ca, cert, key;
    std::string error;  // empty: a context
  };
  const Case cases[] = {
      {dir + "ca.pem", "", "", ""},
      {dir + "ca.pem", dir + "ca.pem", dir + "ca.key", ""},
      {"", "", "", ""},  // the system's CA certificates
      {dir + "missing", "", "", "cannot read the CA certificate " + dir + "missing: No such file or directory"},
      {dir + "fifo", "", "", "the CA certificate " + dir + "fifo is a FIFO, not a regular file"},
      {dir + "text", "", "", "the CA certificate " + dir + "text holds no certificate in PEM form"},
      {dir + "ca.pem", dir + "text", dir + "ca.key", "the certificate " + dir + "text holds no certificate"},
      {dir + "ca.pem", dir + "ca.pem", dir + "fifo", "the key file " + dir + "fifo is a FIFO, not a regular file"},
      {dir + "ca.pem", dir + "ca.pem", dir + "other.key",
       "the key file " + dir + "other.key is not the key of the certificate " + dir + "ca.pem"},
      {dir + "ca.pem", dir + "ca.pem", dir + "encrypted.key",
       "the key file " + dir + "encrypted.key holds no key in PEM form without a passphrase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca + " " + c.cert + " " + c.key);
    shell::MqttSettings settings;
    settings.url.host = "127.0.0.1";
    settings.url.tls = true;
    settings.caFile = c.ca;
    settings.certFile = c.cert;
    settings.keyFile = c.key;
    const shell::BrokerTls tls(settings);
    std::string error;
    SSL_CTX* context = tls.MakeContext(error);
    if (c.error.empty()) {
      EXPECT_NE(context, nullptr) << error;
    } else {
      EXPECT_EQ(context, nullptr);
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
    SSL_CTX_free(context);
  }
}

}  // namespace

#pragma once

#include <openssl/types.h>

#include <string>

#include "read/mqtt/mqtt_settings.h"

namespace shell {

// TLS to the broker, set up by norq-read itself on OpenSSL and handed to
// libmosquitto whole: a context made afresh for every connection from the
// files as they are then (the CA certificate, or the system's; the client
// certificate and its key), every step's result checked, the broker's
// certificate checked against the URL's host; and what OpenSSL told of a
// handshake that failed, for the line that says so.
class BrokerTls {
 public:
  explicit BrokerTls(const MqttSettings& settings);
  BrokerTls(const BrokerTls&) = delete;
  BrokerTls& operator=(const BrokerTls&) = delete;

  // A context for one connection, the caller's to free (SSL_CTX_free), or
  // nullptr with the reason in error: a file that cannot be read now, or
  // that holds no certificate or key OpenSSL takes.
  SSL_CTX* MakeContext(std::string& error) const;

  // Before each connection: forgets what the last handshake said.
  void Forget();

  // A line of libmosquitto's log: OpenSSL's errors come only this way, once
  // libmosquitto has taken them off OpenSSL's queue.
  void NoteLibraryLog(const char* text);

  // The handshake has ended well (until Forget).
  bool HandshakeDone() const { return handshakeDone_; }

  struct Failed {
    std::string reason;  // empty: TLS has nothing to say
    // A matter of the certificates, the broker's or the one it wants, not
    // of the network.
    bool certificates = false;
  };
  // Why a connection that ended before the broker's CONNACK failed, as far
  // as TLS tells: the broker's certificate did not verify, the broker sent
  // an alert, or closed the connection right after the handshake (how a
  // broker on TLS 1.3 refuses a client certificate when its alert is lost
  // to the close); during the handshake, the broker closed (peerClosed: the
  // socket said so) or reset the connection (socketError, the socket's or
  // the call's errno), or OpenSSL said why.
  Failed Failure(bool peerClosed, int socketError) const;

 private:
  static int Verify(int preverifyOk, X509_STORE_CTX* store);
  static void Info(const SSL* ssl, int where, int ret);
  std::string VerifyFailure() const;
  std::string AlertFailure() const;

  std::string host_;
  std::string caFile_;    // empty: the system's CA certificates
  std::string certFile_;  // empty: no client certificate
  std::string keyFile_;

  // What the last handshake said, from OpenSSL's callbacks.
  bool handshakeDone_ = false;
  int verifyError_ = 0;     // X509_V_ERR_*
  int verifyDepth_ = 0;     // 0: the broker's own certificate
  std::string verifyWhat_;  // the certificate's names, issuer or date, as the error needs
  std::string verifySubject_;
  int alert_ = 0;                  // the alert the broker sent, (level << 8) | description
  unsigned long libraryCode_ = 0;  // the first OpenSSL error libmosquitto logged
  std::string libraryText_;
};

}  // namespace shell

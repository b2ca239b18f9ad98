/*
 * Sets up TLS towards the broker and puts a failed handshake into words. MakeContext builds an
 * OpenSSL context that checks the broker's certificate against the chosen CAs and the host, and
 * hangs this object on it. During a handshake OpenSSL calls Verify and Info, which note what they
 * see in the object's fields, as NoteLibraryLog does from log lines; Failure then picks the most
 * telling of these notes. The notes keep the first finding, so Forget has to run before another
 * attempt, and the object must outlive every context it made.
 */
#include "read/mqtt/broker_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "read/mqtt/judged_file.h"

namespace shell {

namespace {

// A system's whole bundle of CA certificates is about 200 KB.
constexpr size_t kLargestCertificateFile = 4 * 1024 * 1024;
constexpr size_t kLargestKeyFile = 1024 * 1024;

// One overload for each OpenSSL type held here, so that Owned releases it on every return path.
// The stack is freed together with its elements.
struct Freed {
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freed>;

// What OpenSSL said last of a step that failed, and takes it off its queue.
std::string OpenSslReason() {
  // The code is read before the queue is cleared. Clearing it whole also keeps older entries from
  // being taken for the reason of a later step.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "OpenSSL gives no reason";
}

// A key with a passphrase is refused: nobody is there to type one, and
// OpenSSL's default would ask on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// "2027-01-03 13:02:52 UTC".
std::string TimeText(const ASN1_TIME* time) {
  tm parts{};
  // The null check is needed because ASN1_TIME_to_tm takes a null time as the current one and
  // would report today's date.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return "a date it does not say";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// The names a certificate is for: its DNS and IP subject alternative names,
// else its common name.
std::string NamesOf(X509* certificate) {
  std::string names;
  const auto add = [&names](const std::string& name) { names += (names.empty() ? "" : ", ") + name; };
  Owned<GENERAL_NAMES> alternatives(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  // A certificate without the extension gives a null list, and the loop is skipped.
  for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      // The length is passed on because an ASN.1 string need not end in a zero byte.
      add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                      static_cast<size_t>(ASN1_STRING_length(dns))));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "";
      const int family = ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6;
      if (inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text) != nullptr) add(text);
    }
  }
  // Reached also when the extension holds only other kinds of names, such as mail addresses.
  if (names.empty()) {
    char common[256] = "";
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common, sizeof common) > 0)
      add(common);
  }
  return names;
}

// "CN=test CA,O=Site".
std::string NameText(const X509_NAME* name) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "a name it does not say";
  char* text = nullptr;
  // text points into the BIO's own memory and has no closing zero, so it is copied by length
  // before bio is freed.
  const long length = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(std::max(0L, length)));
}

// The CA certificates of a file into the context's store: at least one.
int LoadCaFile(SSL_CTX* context, const std::string& file, std::string& error) {
  std::string text;
  mode_t mode = 0;
  if (ReadJudgedFile(file, "the CA certificate", kLargestCertificateFile, text, mode, error) != 0) return -1;
  Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // Reads the whole file in one pass. Keys and revocation lists come as entries too, and those
  // without a certificate are passed over below.
  Owned<STACK_OF(X509_INFO)> infos(bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int added = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
    if (certificate == nullptr) continue;
    // The store takes its own reference, so the certificate stays valid there after infos is
    // freed.
    if (X509_STORE_add_cert(store, certificate) != 1) {
      error = "cannot use the CA certificate " + file + ": " + OpenSslReason();
      return -1;
    }
    ++added;
  }
  ERR_clear_error();
  // Refused here because with an empty store each broker would fail verification later, with a
  // reason that hides the real cause.
  if (added == 0) {
    error = "the CA certificate " + file + " holds no certificate in PEM form";
    return -1;
  }
  return 0;
}

// The client certificate, with the chain that may follow it in its file,
// and its key.
int LoadClientCertificate(SSL_CTX* context, const std::string& certFile, const std::string& keyFile,
                          std::string& error) {
  std::string text;
  mode_t mode = 0;
  if (ReadJudgedFile(certFile, "the certificate", kLargestCertificateFile, text, mode, error) != 0) return -1;
  Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // The first certificate in the file is taken as the client's own, and those after it as its
  // chain, so the order in the file matters.
  Owned<X509> certificate(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!certificate) {
    error = "the certificate " + certFile + " holds no certificate in PEM form";
    ERR_clear_error();
    return -1;
  }
  if (SSL_CTX_use_certificate(context, certificate.get()) != 1) {
    error = "cannot use the certificate " + certFile + ": " + OpenSslReason();
    return -1;
  }
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    // On success the context owns next and it must not be freed here; only a refused one still
    // belongs to this function.
    if (SSL_CTX_add0_chain_cert(context, next) != 1) {
      X509_free(next);
      error = "cannot use the chain in the certificate " + certFile + ": " + OpenSslReason();
      return -1;
    }
  }
  // The end of the file is no error.
  ERR_clear_error();

  std::string key;
  if (ReadJudgedFile(keyFile, "the key file", kLargestKeyFile, key, mode, error) != 0) return -1;
  Owned<BIO> keyBio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
  Owned<EVP_PKEY> privateKey(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  // The BIO reads straight from key's buffer, so it goes before that buffer is wiped. The parsed
  // key is a separate object and stays usable.
  keyBio.reset();
  // Unlike a plain memset, this wipe is not dropped by the compiler as a write nobody reads.
  OPENSSL_cleanse(key.data(), key.size());
  // An encrypted key ends here as well, since NoPassphrase makes its reading fail.
  if (!privateKey) {
    error = "the key file " + keyFile + " holds no key in PEM form without a passphrase (" + OpenSslReason() + ")";
    return -1;
  }
  // The certificate has to be in the context already, as the key is compared with it.
  if (SSL_CTX_use_PrivateKey(context, privateKey.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    error = "the key file " + keyFile + " is not the key of the certificate " + certFile + " (" + OpenSslReason() + ")";
    return -1;
  }
  return 0;
}

}  // namespace

BrokerTls::BrokerTls(const MqttSettings& settings)
    : host_(settings.url.host), caFile_(settings.caFile), certFile_(settings.certFile), keyFile_(settings.keyFile) {}

// The caller owns the context returned and has to free it; null comes with error set. A step that
// fails part way frees the context through Owned.
SSL_CTX* BrokerTls::MakeContext(std::string& error) const {
  // Leftovers of earlier OpenSSL calls on this thread would otherwise be there to be read as the
  // reason of a failure below.
  ERR_clear_error();
  Owned<SSL_CTX> context(SSL_CTX_new(TLS_client_method()));
  if (!context) {
    error = "cannot set TLS up: " + OpenSslReason();
    return nullptr;
  }
  SSL_CTX* ctx = context.get();
  // As libmosquitto sets its own up: nothing older than TLS 1.2, no
  // compression, buffers given back while a connection is idle.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    error = "cannot set TLS up: " + OpenSslReason();
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // A CA file takes the place of the system's certificates and does not add to them: with one
  // given, a broker signed by a public CA fails unless that CA is in the file.
  if (caFile_.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      error = "cannot read the system's CA certificates: " + OpenSslReason();
      return nullptr;
    }
  } else if (LoadCaFile(ctx, caFile_, error) != 0) {
    return nullptr;
  }
  // The key file is read only along with a certificate; on its own it has no effect.
  if (!certFile_.empty() && LoadClientCertificate(ctx, certFile_, keyFile_, error) != 0) return nullptr;
  // The broker's certificate must name the host of the URL: an address as an
  // address, a name as a name.
  X509_VERIFY_PARAM* check = SSL_CTX_get0_param(ctx);
  // Only whether inet_pton can parse the host matters; the bytes are not used. Sixteen of them are
  // the room an IPv6 address needs.
  unsigned char address[16];
  const bool isAddress =
      inet_pton(AF_INET, host_.c_str(), address) == 1 || inet_pton(AF_INET6, host_.c_str(), address) == 1;
  if ((isAddress ? X509_VERIFY_PARAM_set1_ip_asc(check, host_.c_str())
                 : X509_VERIFY_PARAM_set1_host(check, host_.c_str(), host_.size())) != 1) {
    error = "cannot have the broker's certificate checked for " + host_ + ": " + OpenSslReason();
    return nullptr;
  }
  // With SSL_VERIFY_PEER a client ends the handshake when verification fails. Verify keeps it so,
  // as it never turns a failure into a success.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, Verify);
  SSL_CTX_set_info_callback(ctx, Info);
  // Both callbacks are static and find their object through this pointer. The cast is needed
  // because this method is const while they write to the object's fields.
  if (SSL_CTX_set_app_data(ctx, const_cast<BrokerTls*>(this)) != 1) {
    error = "cannot set TLS up: " + OpenSslReason();
    return nullptr;
  }
  return context.release();
}

// Zero and empty mean "nothing noted" throughout. A value left from an earlier attempt would block
// the new one and be reported in its place.
void BrokerTls::Forget() {
  handshakeDone_ = false;
  verifyError_ = 0;
  verifyDepth_ = 0;
  verifyWhat_.clear();
  verifySubject_.clear();
  alert_ = 0;
  libraryCode_ = 0;
  libraryText_.clear();
}

// Runs for each certificate OpenSSL judges and leaves the good ones alone. For the first failure
// it notes the error, the depth and the detail VerifyFailure will need, as text, because the
// certificate itself may be gone by then.
int BrokerTls::Verify(int preverifyOk, X509_STORE_CTX* store) {
  if (preverifyOk == 1) return 1;
  // The way back to the object: from the store to its connection, from there to the context, and
  // to the pointer MakeContext put on it.
  const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl != nullptr ? static_cast<BrokerTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  // The first error is the one that counts; OpenSSL stops at it.
  if (self == nullptr || self->verifyError_ != 0) return 0;
  self->verifyError_ = X509_STORE_CTX_get_error(store);
  self->verifyDepth_ = X509_STORE_CTX_get_error_depth(store);
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  // Some errors concern no single certificate; code and depth are noted by then, and the texts
  // stay empty.
  if (certificate == nullptr) return 0;
  self->verifySubject_ = NameText(X509_get_subject_name(certificate));
  switch (self->verifyError_) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      self->verifyWhat_ = NamesOf(certificate);
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      self->verifyWhat_ = TimeText(X509_get0_notAfter(certificate));
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      self->verifyWhat_ = TimeText(X509_get0_notBefore(certificate));
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      // The chain's end, signed by itself.
      self->verifyWhat_ = NameText(X509_get_subject_name(certificate));
      break;
    default:
      // The CA it names and this end does not have.
      self->verifyWhat_ = NameText(X509_get_issuer_name(certificate));
  }
  return 0;
}

// Both bits of SSL_CB_READ_ALERT have to match. It is 0x4004 and SSL_CB_WRITE_ALERT is 0x4008, so
// a test for any common bit would also take this end's own alerts. For an alert, ret holds the
// level in its high byte and the description in the low one.
void BrokerTls::Info(const SSL* ssl, int where, int ret) {
  auto* self = static_cast<BrokerTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (self == nullptr) return;
  if (where & SSL_CB_HANDSHAKE_DONE) self->handshakeDone_ = true;
  // An alert the broker sent; not one this end sends (SSL_CB_WRITE_ALERT).
  if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && self->alert_ == 0) self->alert_ = ret;
}

void BrokerTls::NoteLibraryLog(const char* text) {
  // "OpenSSL Error[0]: error:0A000126:SSL routines::unexpected eof while reading"
  const char* error = text != nullptr ? std::strstr(text, "OpenSSL Error") : nullptr;
  // Only the first such line is kept, as later ones tend to be consequences of it. Null and lines
  // on other matters are ignored.
  if (error == nullptr || libraryCode_ != 0 || !libraryText_.empty()) return;
  // For the line above, the text kept starts at "error:0A000126". The code is read as hexadecimal
  // after the six characters of "error:" and stops at the next colon, giving 0x0A000126.
  const char* reason = std::strstr(error, "]: ");
  libraryText_ = reason != nullptr ? reason + 3 : error;
  if (const char* code = std::strstr(error, "error:"); code != nullptr)
    libraryCode_ = std::strtoul(code + 6, nullptr, 16);
}

std::string BrokerTls::VerifyFailure() const {
  // Depth 0 is the broker's own certificate; greater depths are the CAs above it, which the
  // message then has to name.
  const bool own = verifyDepth_ == 0;
  const std::string whose = own ? "its certificate" : "the certificate " + verifySubject_ + " in its chain";
  switch (verifyError_) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "its certificate is not for " + host_ +
             (verifyWhat_.empty() ? ": it names no host" : " but for " + verifyWhat_);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return whose + " expired on " + verifyWhat_;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return whose + " is valid only from " + verifyWhat_ + " on (is this machine's clock right?)";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      // The sentence depends on which CAs were asked. The option is suggested only when the
      // system's were, as the user has already named a file otherwise.
      return (caFile_.empty() ? "its certificate is signed by none of the system's CA certificates"
                              : "its certificate is not signed by the CA in " + caFile_) +
             " (its chain leads to " + verifyWhat_ + ")" +
             (caFile_.empty() ? "; --mqtt-ca FILE names the CA to check it against" : "");
    default:
      return whose + " does not verify: " + X509_verify_cert_error_string(verifyError_);
  }
}

std::string BrokerTls::AlertFailure() const {
  // The low byte is the alert itself: 0x0228 is a fatal alert with description 0x28, which is 40,
  // a handshake failure.
  const int description = alert_ & 0xff;
  // OpenSSL 3.0 has no words for TLS 1.3's own alert.
  const std::string said =
      description == SSL_AD_CERTIFICATE_REQUIRED ? "certificate required" : SSL_alert_desc_string_long(alert_);
  if (certFile_.empty() && description == SSL_AD_CERTIFICATE_REQUIRED)
    return "the broker ended the TLS handshake (" + said +
           "): it wants a client certificate, --mqtt-cert FILE and its key";
  // Put as a question, unlike the case before it: a handshake failure has many causes, and a
  // missing client certificate is only one of them.
  if (certFile_.empty() && description == SSL_AD_HANDSHAKE_FAILURE)
    return "the broker ended the TLS handshake (" + said +
           "): does it want a client certificate? --mqtt-cert FILE and its key";
  switch (description) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
      // These alerts can all be a verdict on a certificate, so the file is named if one was sent;
      // without one the general sentence below has to do.
      if (!certFile_.empty()) return "the broker refused the certificate " + certFile_ + " (" + said + ")";
      break;
    default:
      break;
  }
  return "the broker ended the TLS handshake (" + said + ")";
}

// Goes from the surest evidence to the vaguest. A failed verification comes first because this end
// then breaks off itself, and a closed connection or a library error after that is only the
// result.
BrokerTls::Failed BrokerTls::Failure(bool peerClosed, int socketError) const {
  if (verifyError_ != 0) return {VerifyFailure(), true};
  if (alert_ != 0) return {AlertFailure(), true};
  // Tested after the alert because in TLS 1.3 the client's handshake is done before the broker has
  // judged the client's certificate, so a refusal can arrive when this flag is already set.
  if (handshakeDone_)
    return {"the broker closed the connection right after the TLS handshake, before its CONNACK" +
                std::string(certFile_.empty() ? " (does it want a client certificate? --mqtt-cert FILE and its key)"
                                              : " (does it take the certificate " + certFile_ + "?)"),
            true};
  // Reason numbers are counted per library, so one from another library could equal an SSL reason
  // by chance; such codes become 0. In OpenSSL 3, 0x0A000126 splits into the SSL library and
  // reason 0x126, the unexpected end of file.
  const int reason = ERR_GET_LIB(libraryCode_) == ERR_LIB_SSL ? ERR_GET_REASON(libraryCode_) : 0;
  if (socketError == ECONNRESET || socketError == EPIPE) return {"the connection was reset during the TLS handshake"};
  if (peerClosed || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return {"the connection was closed during the TLS handshake"};
  // OpenSSL reports this when the answer does not look like a TLS record, as from a port that
  // speaks plain MQTT.
  if (reason == SSL_R_WRONG_VERSION_NUMBER) return {"no TLS on that port (" + libraryText_ + "): one for mqtt://?"};
  if (!libraryText_.empty()) return {"the TLS handshake failed: " + libraryText_};
  // EAGAIN only says that a non-blocking socket had nothing ready, so it is no reason to report.
  if (socketError != 0 && socketError != EAGAIN)
    return {std::string("the TLS handshake failed: ") + std::strerror(socketError)};
  return {"the TLS handshake failed"};
}

}  // namespace shell

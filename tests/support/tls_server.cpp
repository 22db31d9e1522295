/*
 * Serves canned replies over HTTPS on loopback and signs data with a throwaway Ed25519 key. The
 * server's constructor has the openssl tool make a CA and a localhost certificate, then starts a
 * thread that accepts connections and gives each a thread of its own running serve. That answers
 * one request from replies_, which set may change meanwhile under mu_, and closes. The destructor
 * raises stopping and joins all the threads.
 */
#include "support/tls_server.hpp"

#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

#include "platform/network.hpp"
#include "platform/programs.hpp"

namespace qstest {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct TlsServer::Impl {
  asio::io_context ioc;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::mutex connMu;
  std::vector<std::thread> conns;
};

TlsServer::TlsServer() : impl_(std::make_unique<Impl>()) {
  caFile_ = dir_ / "ca.pem";
  certFile_ = dir_ / "cert.pem";
  keyFile_ = dir_ / "key.pem";
  std::string caKey = dir_ / "ca.key", csr = dir_ / "req.csr", ext = dir_ / "ext.cnf";
  writeFile(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  auto run = [](std::vector<std::string> args) {
    auto r = platform::runProgram(args);
    if (r.exitCode != 0) throw std::runtime_error("openssl failed: " + r.output);
  };
  // The CA comes first because its key signs the server's request in the third step. -nodes leaves
  // the keys without a passphrase, so loading them asks for none.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       caKey, "-out", caFile_, "-days", "2", "-subj", "/CN=update test CA"});
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       keyFile_, "-out", csr, "-subj", "/CN=localhost"});
  run({"openssl", "x509", "-req", "-in", csr, "-CA", caFile_, "-CAkey", caKey, "-CAcreateserial", "-out",
       certFile_, "-days", "2", "-extfile", ext});
  impl_->ctx.use_certificate_chain_file(certFile_);
  impl_->ctx.use_private_key_file(keyFile_, asio::ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Together with the 100 ms wait in the loop, this keeps the thread from blocking in accept when
  // a client has already gone, so it soon notices stopping.
  impl_->acceptor.non_blocking(true);
  impl_->thread = std::thread([this] {
    while (!impl_->stopping) {
      if (!platform::waitReadable(impl_->acceptor.native_handle(), 100)) continue;
      boost::system::error_code ec;
      tcp::socket s(impl_->ioc);
      impl_->acceptor.accept(s, ec);
      if (ec) continue;
      // Takes the descriptor out of the shared io_context, so serve can attach it to one of its
      // own.
      int fd = s.release(ec);
      std::lock_guard lk(impl_->connMu);
      impl_->conns.emplace_back([this, fd] { serve(fd); });
    }
  });
}

TlsServer::~TlsServer() {
  impl_->stopping = true;
  // Once the accepting thread has ended nothing adds to conns, so the loop below needs no lock.
  impl_->thread.join();
  for (auto& t : impl_->conns) t.join();
}

void TlsServer::set(const std::string& path, Reply r) {
  std::lock_guard lk(mu_);
  // The key is the whole request target, query included, and a later call replaces the reply.
  replies_[path] = std::move(r);
}

void TlsServer::serve(int fd) {
  asio::io_context ioc;
  tcp::socket sock(ioc, tcp::v4(), fd);
  asio::ssl::stream<tcp::socket&> stream(sock, impl_->ctx);
  boost::system::error_code ec;
  // The handshake and request read are bounded so a stuck client cannot keep the test waiting.
  struct timeval tv {
    10, 0
  };
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  boost::beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req;
  bhttp::read(stream, buf, req, ec);
  if (ec) return;
  // The answer for a target nobody has set.
  Reply r{404, "not found", false};
  {
    std::lock_guard lk(mu_);
    auto it = replies_.find(std::string(req.target()));
    // Copied, so the lock is free while the reply is sent or a silent connection waits.
    if (it != replies_.end()) r = it->second;
  }
  // Holds the connection open until releaseSilent or the destructor lets it go, then closes it
  // without an answer.
  if (r.silent) {
    while (!impl_->stopping && !released_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), 11};
  res.body() = r.body;
  res.keep_alive(false);
  res.prepare_payload();
  bhttp::write(stream, res, ec);
  // Ends the TLS session properly, so the client can tell a complete answer from one cut off.
  stream.shutdown(ec);
}

struct Publisher::Key {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~Key() { EVP_PKEY_free(pkey); }
};

Publisher::Publisher() : key_(std::make_unique<Key>()) {
  // A failed key generation leaves pkey null, which EVP_PKEY_free accepts when key_ is destroyed.
  if (!key_->pkey) throw std::runtime_error("no Ed25519 key");
}
Publisher::~Publisher() = default;

std::string Publisher::publicB64() const {
  unsigned char raw[32];
  size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_->pkey, raw, &n);
  // 32 bytes make 44 base64 characters, padding included, and EVP_EncodeBlock adds a NUL, so 64 is
  // enough.
  unsigned char out[64] = {};
  int len = EVP_EncodeBlock(out, raw, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

std::string Publisher::signRelease(const std::string& file) const {
  unsigned char d[32];
  unsigned n = 0;
  EVP_Digest(file.data(), file.size(), d, &n, EVP_sha256(), nullptr);
  // What gets signed is the 32 raw digest bytes, not their hex text.
  return sign(std::string(reinterpret_cast<char*>(d), n));
}

std::string Publisher::sign(const std::string& data) const {
  std::string sig(64, '\0');
  size_t n = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument stays null because Ed25519 does its own hashing and takes the data in one
  // call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

}  // namespace qstest

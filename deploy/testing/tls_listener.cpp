/*
 * Accepts TLS connections on loopback and runs a callback for each on a detached thread.
 * accept_loop sleeps on the listening socket and a wake pipe, registers a new socket and then
 * starts serve, which does the handshake, calls back and closes down. The set of open sockets and
 * the count of running threads are shared under one mutex. The destructor relies on both: it stops
 * the acceptor, shuts the sockets down and waits for the count to reach zero before it frees what
 * the threads use.
 */
#include "tls_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

SSL_CTX* ctx(void* p) {
    return static_cast<SSL_CTX*>(p);
}

}  // namespace

TlsListener::TlsListener(const CertificatePair& identity, Serve serve) : serve_(std::move(serve)) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) throw std::runtime_error("SSL_CTX_new failed");
    tls_ = context;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(context, identity.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, identity.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        SSL_CTX_free(context);
        throw std::runtime_error("cannot load the server's certificate " + identity.certificate);
    }

    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the initialisation, so bind picks a free one and getsockname reads it
    // back into `address`.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 128) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        if (listener_ >= 0) close(listener_);
        SSL_CTX_free(context);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, when the members it reads are set and no later step of the
    // constructor can throw.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsListener::~TlsListener() {
    char stop = 1;
    ssize_t ignored = write(wake_[1], &stop, 1);
    (void)ignored;
    // Once the acceptor has ended, no connection can be added behind the sweep below.
    acceptor_.join();
    {
        std::unique_lock lock(mutex_);
        // shutdown wakes a thread blocked on the socket but leaves the descriptor open; closing it
        // remains that thread's job.
        for (int fd : open_sockets_) shutdown(fd, SHUT_RDWR);
        all_closed_.wait(lock, [this] { return running_ == 0; });
    }
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
    SSL_CTX_free(ctx(tls_));
}

void TlsListener::track(int fd) {
    std::lock_guard lock(mutex_);
    open_sockets_.insert(fd);
}

// This has to come before the close, because a closed descriptor's number can be reused and the
// destructor would then shut down an unrelated socket.
void TlsListener::untrack(int fd) {
    std::lock_guard lock(mutex_);
    open_sockets_.erase(fd);
}

void TlsListener::accept_loop() {
    while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int on = 1;  // a head and its body in two writes must not wait for a delayed ACK
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The count goes up before the thread exists, so the destructor cannot see zero while a
        // connection is about to be served.
        std::lock_guard lock(mutex_);
        open_sockets_.insert(fd);
        ++running_;
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

void TlsListener::serve(int fd) {
    // A peer that hangs up must not end the whole process with SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    SSL* ssl = SSL_new(ctx(tls_));
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        serve_(ssl, fd);
        // Tell the peer the data ends here, then let it close its side first, so that nothing
        // sent is lost to a reset.
        if (SSL_shutdown(ssl) >= 0) {
            ::shutdown(fd, SHUT_WR);
            // Each read waits two seconds at most, so a silent peer cannot hold up the thread for
            // good.
            timeval wait{2, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char drain[4096];
            while (SSL_read(ssl, drain, sizeof drain) > 0) {
            }
        }
    }
    SSL_free(ssl);
    ERR_clear_error();
    std::lock_guard lock(mutex_);
    open_sockets_.erase(fd);
    close(fd);
    --running_;
    // Notifying under the lock keeps the destructor from destroying the condition variable during
    // this call.
    all_closed_.notify_all();
}
